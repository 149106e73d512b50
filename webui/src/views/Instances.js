import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import { html, Page, ErrorBox, Loading, VirtualTable, State, fmtNs, fmtTime, KeyValues } from '../ui.js';
import { get } from '../api.js';
import { usePoll } from '../poll.js';

export function InstanceList() {
  const { data, error } = usePoll(() => get('/api/current/instances'), 3000);
  return html`<${Page} title="Instances"><${ErrorBox} error=${error} />
    ${!data ? html`<${Loading} />` : html`<p class="muted"><span id="instance-count">${data.length}</span> instances</p>
    <${VirtualTable} label="Instances" rows=${data} rowKey=${(i) => i.id} columns=${[
      { title: 'Id', cell: (i) => html`<a href=${'#/instances/' + i.id}>#${i.id}</a>` },
      { title: 'Address', cell: (i) => i.address },
      { title: 'Port', cell: (i) => i.port },
      { title: 'State', cell: (i) => html`<${State} value=${i.state} />` },
      { title: 'Scope', cell: (i) => i.scope },
      { title: 'Offset (reported)', cls: 'num', cell: (i) => fmtNs(i.reportedOffsetReal) },
      { title: 'CTO', cls: 'num', cell: (i) => fmtNs(i.ctoReal) },
      { title: 'Packets', cls: 'num', cell: (i) => i.packetCount?.total ?? 0 },
    ]} />`}
  </${Page}>`;
}

const metricNames = {
  offset: ['reportedOffset', 'measuredOffset'],
  delay: ['reportedDelay', 'measuredDelay'],
  cto: ['cto'],
};
const colours = ['#166eaa', '#c2410c', '#15803d'];

// One uPlot per chart, created once and fed new arrays; threshold lines as flat series.
function Plot({ title, series, thresholds }) {
  const box = useRef(null);
  const plot = useRef(null);
  const names = Object.keys(series).filter((k) => series[k].length);
  const key = names.join(',') + '|' + thresholds.length;
  // Samples carry whole seconds; several in one second are spread evenly across it.
  const spread = names.map((n) => {
    const perSecond = new Map();
    for (const s of series[n]) perSecond.set(s.time, (perSecond.get(s.time) || 0) + 1);
    const seen = new Map();
    return series[n].map((s) => {
      const k = seen.get(s.time) || 0;
      seen.set(s.time, k + 1);
      return [s.time + k / perSecond.get(s.time), s.value];
    });
  });
  const times = [...new Set(spread.flatMap((pts) => pts.map((p) => p[0])))].sort((a, b) => a - b);
  const columns = spread.map((pts) => {
    const byTime = new Map(pts);
    return times.map((t) => (byTime.has(t) ? byTime.get(t) : null));
  });
  const data = [times, ...columns, ...thresholds.map((t) => times.map(() => t.threshold))];
  useEffect(() => {
    if (!box.current || !names.length) return undefined;
    plot.current = new uPlot({
      width: Math.min(900, box.current.clientWidth || 700), height: 220,
      cursor: { drag: { x: true, y: false } },
      scales: { x: { time: true, range: (u, lo, hi) => (lo === hi ? [lo - 30, hi + 30] : [lo, hi]) } },
      axes: [{}, { values: (u, ticks) => ticks.map(fmtNs), size: 80 }],
      series: [{}, ...names.map((n, i) => ({ label: n, stroke: colours[i % 3], spanGaps: true, value: (u, v) => fmtNs(v) })),
        ...thresholds.map((t) => ({ label: `threshold ${fmtNs(t.threshold)}`, stroke: '#b91c1c', dash: [6, 4], points: { show: false } }))],
    }, data, box.current);
    return () => plot.current && plot.current.destroy();
  }, [key]);
  useEffect(() => {
    if (plot.current && names.length) plot.current.setData(data, false);
  });
  return html`<figure class="plot" data-points=${times.length}><figcaption>${title}</figcaption>
    ${names.length ? html`<div ref=${box}></div>` : html`<p class="muted">No samples.</p>`}</figure>`;
}

export function InstanceDetail({ id }) {
  const inst = usePoll(() => get(`/api/current/instances/$${id}`), 2000, [id]);
  const stats = usePoll(() => get(`/api/current/instances/$${id}/statistics`), 2000, [id]);
  const config = usePoll(() => get('/api/config'), 0);
  const i = inst.data;
  const thresholds = (config.data?.statistics?.thresholds || []).filter((t) =>
    !t.instances || !t.instances.length || (i && t.instances.includes(i.address)));
  const s = stats.data || {};
  const pick = (group) => Object.fromEntries(metricNames[group].map((n) => [n, s[n] || []]));
  const th = (group) => thresholds.filter((t) => metricNames[group].includes(t.metric));
  return html`<${Page} title=${'Instance #' + id}>
    <${ErrorBox} error=${inst.error || stats.error} />
    ${!i ? html`<${Loading} />` : html`
      <${KeyValues} keys=${[
        ['Address', i.address], ['Port', i.port], ['State', html`<${State} value=${i.state} />`],
        ['Device', html`<a href=${'#/devices/' + i.device}>#${i.device}</a>`], ['Scope', i.scope],
        ['Parent', i.parent !== null && i.parent !== undefined ? html`<a href=${'#/instances/' + i.parent}>#${i.parent}</a>` : '–'],
        ['Grandmaster', i.grandmasterQuality?.clockID || '–'], ['Steps removed', i.stepsRemoved ?? '–'],
        ['Delay mechanism', i.delayMechanism], ['Time stamping', i.timestampMechanism],
        ['Time source', i.timeSource || '–'], ['Last packet', i.latestTimestamp?.value || '–'],
      ]} />
      <h2>Data sets</h2>
      <div class="cols">
        <${QualityBox} title="Local quality" q=${i.localQuality} />
        <${QualityBox} title="Grandmaster quality" q=${i.grandmasterQuality} />
        <div><h3>Message rates</h3><dl class="kv small">${Object.entries(i.intervals || {}).filter(([, v]) => v !== 'n/a')
          .map(([k, v]) => html`<div><dt>${k}</dt><dd>${v}</dd></div>`)}</dl></div>
      </div>
      <h2>Series</h2>
      <p class="muted">Drag across a plot to zoom in; double-click to zoom out. Last sample ${fmtTime(i.ctoLatest || i.reportedOffsetLatest)}.</p>
      <${Plot} title="Offset" series=${pick('offset')} thresholds=${th('offset')} />
      <${Plot} title="Mean path delay" series=${pick('delay')} thresholds=${th('delay')} />
      <${Plot} title="Capture time offset (correction applied)" series=${pick('cto')} thresholds=${th('cto')} />`}
  </${Page}>`;
}

function QualityBox({ title, q }) {
  if (!q) return html`<div><h3>${title}</h3><p class="muted">–</p></div>`;
  return html`<div><h3>${title}</h3><dl class="kv small">
    ${[['Clock ID', q.clockID], ['Class', q.clockClass], ['Accuracy', q.clockAccuracyText || q.clockAccuracy],
      ['Variance', q.clockVariance], ['Priority 1', q.priority1], ['Priority 2', q.priority2]]
      .map(([k, v]) => html`<div><dt>${k}</dt><dd>${String(v)}</dd></div>`)}</dl></div>`;
}
