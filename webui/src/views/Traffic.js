import { useEffect, useRef, useState } from 'preact/hooks';
import uPlot from 'uplot';
import { html, Page, ErrorBox, Loading, Table, VirtualTable, Stat, fmtBytes, fmtNs, scopeName, FilterBox, filterRows } from '../ui.js';
import { get, getColumns } from '../api.js';
import { usePoll } from '../poll.js';
import { utcTicks, axisTitles } from './Instances.js';

const kinds = ['sync', 'followUp', 'delayReq', 'delayResp', 'pDelayReq', 'pDelayResp', 'pDelayRespFollowUp',
  'announce', 'signalling', 'management', 'monitoringReq', 'monitoringResp'];

export function TrafficOverview() {
  const { data, error } = usePoll(async () => {
    const [count, perSecond, captures] = await Promise.all([get('/api/current/packets/count'),
      get('/api/current/packets/perSecond'), get('/api/captures').catch(() => [])]);
    // Rates of an import are its packets over its whole span, not what arrives now.
    const list = Array.isArray(captures) ? captures : [];
    const imported = list.length > 0 && list.every((c) => c.type === 'file');
    return { count, perSecond, imported };
  }, 2000);
  return html`<${Page} title="Traffic overview"><${ErrorBox} error=${error} />
    ${!data ? html`<${Loading} />` : html`
      <div class="stats">
        <${Stat} id="packets-total" label="Packets" value=${data.count.total} />
        <${Stat} id="packets-store" label="In memory" value=${data.count.inStore} />
        <${Stat} id="packets-bytes" label="Bytes" value=${fmtBytes(data.count.bytes || 0)} />
        <${Stat} id="packets-rate" label=${data.imported ? 'Packets per second (mean over the recording)' : 'Packets per second'}
          value=${(data.perSecond.total || 0).toFixed(1)} />
      </div>
      ${data.imported && html`<p class="muted" id="rate-note">Imported from a recording: each rate is a mean over the whole file, not the current traffic.</p>`}
      <${Table} label="Packets per kind" columns=${[
        { title: 'Kind', cell: (k) => k },
        { title: 'Count', cls: 'num', cell: (k) => html`<span data-kind=${k}>${data.count[k] ?? 0}</span>` },
        { title: 'Per second', cls: 'num', cell: (k) => (data.perSecond[k] || 0).toFixed(2) },
      ]} rows=${kinds} />`}
  </${Page}>`;
}

export function TrafficHistory() {
  const { data, error } = usePoll(() => get('/api/current/packets/statistics'), 2000);
  const box = useRef(null);
  const fig = useRef(null);
  const plot = useRef(null);
  const entries = (data && data.data) || [];
  // A history sample is [time, total, v1, v2_0, v2_1, announce, sync, followUp, bytes].
  const shown = [['total', 1], ['sync', 6], ['followUp', 7], ['announce', 5], ['PTPv1', 2]];
  const columns = [entries.map((e) => e[0]), ...shown.map(([, i]) => entries.map((e) => e[i]))];
  useEffect(() => {
    if (!box.current || plot.current) return;
    plot.current = new uPlot({
      width: Math.min(900, box.current.clientWidth || 700), height: 260,
      // UTC, as every other time on the page, and titled axes.
      tzDate: (seconds) => uPlot.tzDate(new Date(seconds * 1000), 'Etc/UTC'),
      scales: { x: { time: true } },
      axes: [{ label: 'Time (UTC)', values: (u, ticks, axisIdx, space, incr) => utcTicks(ticks, incr) },
        { label: 'Packets per second' }],
      hooks: { draw: [(u) => {
        if (!fig.current) return;
        fig.current.dataset.axisTitles = axisTitles(u).join('|');
        fig.current.dataset.xTicks = (u.axes[0]._values || []).join('|');
      }] },
      series: [{ value: (u, v) => (v === null || v === undefined ? '–' : new Date(v * 1000).toISOString().replace('T', ' ').slice(0, 19)) }, ...shown.map(([k], i) => ({ label: k, stroke: ['#0f172a', '#166eaa', '#15803d', '#c2410c', '#7c3aed'][i] }))],
    }, columns, box.current);
  });
  useEffect(() => () => { if (plot.current) plot.current.destroy(); plot.current = null; }, []);
  useEffect(() => { if (plot.current) plot.current.setData(columns); });
  return html`<${Page} title="Traffic history"><${ErrorBox} error=${error} />
    ${!data && html`<${Loading} />`}
    <figure class="plot" ref=${fig} data-points=${entries.length}><figcaption>Packets per second by kind (${data ? data.interval : '–'} s steps)</figcaption><div ref=${box}></div></figure>
    ${data && !entries.length && html`<p class="muted">No history yet: it fills while a live capture runs.</p>`}
  </${Page}>`;
}

const scopeKinds = ['sync', 'followUp', 'delayReq', 'delayResp', 'pDelayReq', 'pDelayResp', 'pDelayRespFollowUp',
  'announce', 'signalling', 'management', 'monitoringReq', 'monitoringResp'];

// The usual kinds, and any other kind a scope has seen.
function kindsIn(scopes) {
  const extra = new Set();
  for (const s of scopes) for (const [k, n] of Object.entries(s.packetCount || {}))
    if (n && k !== 'total' && k !== 'inStore' && !scopeKinds.includes(k)) extra.add(k);
  return [...scopeKinds, ...extra];
}

export function TrafficStatistics() {
  const { data, error } = usePoll(() => get('/api/current/scopes'), 3000);
  return html`<${Page} title="Traffic statistics"><${ErrorBox} error=${error} />
    ${!data ? html`<${Loading} />` : html`<${Table} label="Packets per scope" columns=${[
      { title: 'Scope', cell: (s) => scopeName(s, data) },
      { title: 'total', cls: 'num', cell: (s) => html`<span data-count="total">${s.packetCount?.total ?? 0}</span>` },
      // Every kind the model counts, so the columns add up to the total on E2E and P2P alike.
      ...kindsIn(data).map((k) => ({ title: k, cls: 'num', cell: (s) => html`<span data-count=${k}>${s.packetCount?.[k] ?? 0}</span>` })),
    ]} rows=${data} rowKey=${(s) => s.id} />`}
  </${Page}>`;
}

const seriesKeys = ['id', 'address', 'reportedOffsetReal', 'reportedOffsetCount', 'reportedDelayReal', 'reportedDelayCount',
  'measuredOffsetReal', 'measuredOffsetCount', 'ctoReal', 'ctoCount'];

export function AnalysisStatistics() {
  const { data, error } = usePoll(() => getColumns('instances', seriesKeys), 5000);
  const [query, setQuery] = useState('');
  const rows = data ? filterRows(data, query, (i) => `${i.address} #${i.id}`) : [];
  const series = (name, title) => ({ title, cls: 'num', sort: (i) => i[name + 'Real'],
    cell: (i) => `${fmtNs(i[name + 'Real'])} (${i[name + 'Count'] ?? 0})` });
  return html`<${Page} title="Analysis statistics"><${ErrorBox} error=${error} />
    ${!data ? html`<${Loading} />` : html`<div class="filters"><${FilterBox} label="Filter" value=${query} onInput=${setQuery} /></div>
    <${VirtualTable} label="Series per instance" columns=${[
      { title: 'Instance', sort: (i) => i.id, cell: (i) => html`<a href=${'#/instances/' + i.id}>#${i.id} ${i.address}</a>` },
      series('reportedOffset', 'Reported offset'), series('reportedDelay', 'Reported delay'),
      series('measuredOffset', 'Measured offset'), series('cto', 'Capture time offset'),
    ]} rows=${rows} rowKey=${(i) => i.id} />`}
  </${Page}>`;
}
