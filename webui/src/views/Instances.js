import { useEffect, useRef, useState } from 'preact/hooks';
import uPlot from 'uplot';
import { html, Page, ErrorBox, Loading, NotInModel, VirtualTable, State, fmtNs, fmtTime, KeyValues, FilterBox, filterRows } from '../ui.js';
import { get, getById, getColumns } from '../api.js';
import { intervalSeconds, stepsRemovedOf, silenceLimitSeconds, captureSeconds, captureNow } from '../model.js';
import { fmtRate, measuredRate, minIntervals, minSpanSeconds } from '../rates.js';
import { usePoll } from '../poll.js';
import { maxEntriesOf, newMemory, noteSeries } from '../series.js';

// The keys the list shows, fetched as columns rather than the instances whole.
const listKeys = ['id', 'address', 'port', 'portIdentity', 'state', 'scope', 'reportedOffsetReal', 'ctoReal', 'packetCount/total'];
const loadInstanceList = () => getColumns('instances', listKeys);
const clockOf = (i) => (i.portIdentity && typeof i.portIdentity === 'object' ? i.portIdentity.clockID : '') || '';

export function InstanceList() {
  const { data, error } = usePoll(loadInstanceList, 3000);
  const [query, setQuery] = useState('');
  const rows = data ? filterRows(data, query, (i) => `${i.address} ${clockOf(i)} ${i.state} scope ${i.scope} #${i.id}`) : [];
  return html`<${Page} title="Instances"><${ErrorBox} error=${error} />
    ${!data ? html`<${Loading} />` : html`<div class="filters">
      <${FilterBox} id="instance-filter" label="Filter" value=${query} onInput=${setQuery} /></div>
    <p class="muted"><span id="instance-count">${data.length}</span> instances${query ? html`, <span id="instance-matches">${rows.length}</span> match` : ''}</p>
    <${VirtualTable} label="Instances" rows=${rows} rowKey=${(i) => i.id} columns=${[
      { title: 'Id', sort: (i) => i.id, cell: (i) => html`<a href=${'#/instances/' + i.id}>#${i.id}</a>` },
      { title: 'Address', sort: (i) => i.address, cell: (i) => i.address },
      { title: 'Clock id', sort: clockOf, cell: clockOf },
      { title: 'Port', sort: (i) => i.port, cell: (i) => i.port },
      { title: 'State', sort: (i) => i.state, cell: (i) => html`<${State} value=${i.state} />` },
      { title: 'Scope', sort: (i) => i.scope, cell: (i) => i.scope },
      { title: 'Offset (reported)', cls: 'num', sort: (i) => i.reportedOffsetReal, cell: (i) => fmtNs(i.reportedOffsetReal) },
      { title: 'CTO', cls: 'num', sort: (i) => i.ctoReal, cell: (i) => fmtNs(i.ctoReal) },
      { title: 'Packets', cls: 'num', sort: (i) => i['packetCount/total'] ?? i.packetCount?.total ?? 0,
        cell: (i) => i['packetCount/total'] ?? i.packetCount?.total ?? 0 },
    ]} />`}
  </${Page}>`;
}

const metricNames = {
  offset: ['reportedOffset', 'measuredOffset'],
  delay: ['reportedDelay', 'measuredDelay'],
  cto: ['cto'],
};
const colours = ['#166eaa', '#c2410c', '#15803d'];

// One unit for a whole axis, chosen by its largest value: ticks in mixed units misread.
const units = [[1e9, 's'], [1e6, 'ms'], [1e3, 'µs'], [1, 'ns']];
export function axisUnit(min, max) {
  const a = Math.max(Math.abs(min || 0), Math.abs(max || 0));
  return units.find(([div]) => a >= div) || units[units.length - 1];
}

// Room for the longest tick label as the canvas draws it, so no digit is clipped.
function axisSize(u, values, axisIdx, cycleNum) {
  const axis = u.axes[axisIdx];
  if (cycleNum > 1) return axis._size;
  let size = axis.ticks.size + axis.gap;
  const longest = (values || []).reduce((a, v) => (String(v).length > a.length ? String(v) : a), '');
  if (longest) {
    u.ctx.font = axis.font[0];
    size += u.ctx.measureText(longest).width / devicePixelRatio;
  }
  return Math.ceil(size) + 4;
}

const utc = (seconds) => uPlot.tzDate(new Date(seconds * 1000), 'Etc/UTC');

// Time ticks in UTC, as precise as their spacing needs: dates, minutes, seconds or ms.
export function utcTicks(ticks, incr) {
  return ticks.map((t) => {
    const text = new Date(t * 1000).toISOString();
    if (incr >= 86400) return text.slice(0, 10);
    if (incr >= 60) return text.slice(11, 16);
    if (incr >= 1) return text.slice(11, 19);
    return text.slice(11, 23);
  });
}

// The axis titles as drawn (on the canvas, so not in the page's text).
export const axisTitles = (u) => u.axes.map((a) => (typeof a.label === 'function' ? a.label(u) : a.label) || '');

// Samples carry whole seconds; several in one second are spread evenly across it.
function plotData(series, names, thresholds) {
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
  return [times, ...columns, ...thresholds.map((t) => times.map(() => t.threshold))];
}

// The y range of the samples with a tenth of margin; a flat series gets ±1 of its unit.
export function sampleRange(columns) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const c of columns) for (const v of c) if (v !== null && v !== undefined) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  if (lo === Infinity) return [0, 1];
  const pad = hi > lo ? (hi - lo) / 10 : Math.max(1, axisUnit(lo, hi)[0]);
  return [lo - pad, hi + pad];
}

// One uPlot per chart, created once and fed new arrays; threshold lines as flat series.
// The x range follows new samples until the user zooms in (drag); double-click shows all
// samples again and so follows them once more.
function Plot({ title, axisTitle, series, thresholds, restarts }) {
  const box = useRef(null);
  const fig = useRef(null);
  const plot = useRef(null);
  const follow = useRef(true);
  const names = Object.keys(series).filter((k) => series[k].length);
  const key = names.join(',') + '|' + thresholds.length;
  const data = plotData(series, names, thresholds);
  const times = data[0];
  const showRange = (u) => {
    const f = fig.current;
    if (!f) return;
    f.dataset.xMin = String(u.scales.x.min);
    f.dataset.xMax = String(u.scales.x.max);
    f.dataset.following = String(follow.current);
    f.dataset.yUnit = axisUnit(u.scales.y.min, u.scales.y.max)[1];
  };
  // The tick texts drawn, for whoever reads the figure without seeing the canvas.
  const showTicks = (u) => {
    const f = fig.current;
    if (!f) return;
    f.dataset.xTicks = (u.axes[0]._values || []).join('|');
    f.dataset.yTicks = (u.axes[1]._values || []).join('|');
    f.dataset.axisTitles = axisTitles(u).join('|');
  };
  useEffect(() => {
    if (!box.current || !names.length) return undefined;
    follow.current = true;
    plot.current = new uPlot({
      width: Math.min(900, box.current.clientWidth || 700), height: 240,
      tzDate: utc,
      cursor: { drag: { x: true, y: false } },
      // One sample: a minute around it (uPlot would open a day per millisecond unit).
      scales: { x: { time: true, range: (u, lo, hi) => {
        const x = u.data[0];
        if (x.length === 1 || lo === hi) return [x.length ? x[0] - 30 : lo - 30, x.length ? x[0] + 30 : hi + 30];
        return [lo, hi];
      } },
      // The samples set the y range; a threshold far away must not flatten them.
      y: { range: (u) => sampleRange(u.data.slice(1, 1 + names.length)) } },
      axes: [
        { label: 'Time (UTC)', values: (u, ticks, axisIdx, space, incr) => utcTicks(ticks, incr) },
        {
          label: (u) => `${axisTitle || title} (${axisUnit(u.scales.y.min, u.scales.y.max)[1]})`,
          values: (u, ticks) => {
            const [div] = axisUnit(u.scales.y.min, u.scales.y.max);
            const step = ticks.length > 1 ? Math.abs(ticks[1] - ticks[0]) / div : 1;
            const digits = Math.min(3, Math.max(0, -Math.floor(Math.log10(step || 1))));
            return ticks.map((t) => (t / div).toFixed(digits));
          },
          size: axisSize,
        },
      ],
      series: [{ value: (u, v) => (v === null || v === undefined ? '–' : new Date(v * 1000).toISOString().slice(11, 23)) },
        ...names.map((n, i) => ({ label: n, stroke: colours[i % 3], spanGaps: true, value: (u, v) => fmtNs(v) })),
        ...thresholds.map((t) => ({ label: `threshold ${fmtNs(t.threshold)}`, stroke: '#b91c1c', dash: [6, 4], points: { show: false } }))],
      hooks: {
        draw: [showTicks],
        // Zoomed in when the x range leaves out samples; all shown again means following.
        setScale: [(u, scale) => {
          if (scale !== 'x') return;
          const x = u.data[0];
          if (x.length) follow.current = u.scales.x.min <= x[0] && u.scales.x.max >= x[x.length - 1];
          showRange(u);
        }],
      },
    }, data, box.current);
    showRange(plot.current);
    return () => {
      if (plot.current) plot.current.destroy();
      plot.current = null;
    };
  }, [key]);
  useEffect(() => {
    if (!plot.current || !names.length) return;
    const following = follow.current;
    plot.current.setData(data, following);
    follow.current = following;
    showRange(plot.current);
  });
  // Per series of this plot that restarted: after which sample, and from when it shows.
  const restarted = Object.keys(series).filter((n) => restarts.has(n)).map((n) => {
    const r = restarts.get(n);
    const since = r.resumed === null ? 'it resumes with the next sample' : `shown from its new first sample at ${fmtTime(r.resumed)} UTC`;
    return html`<p class="note series-restarted" data-series=${n}>${`${seriesLabels[n]} restarted after its sample at ${fmtTime(r.after)} UTC; ${since}.`}</p>`;
  });
  return html`<figure class="plot" ref=${fig} data-points=${times.length}><figcaption>${title}</figcaption>
    ${restarted}${names.length ? html`<div ref=${box}></div>` : restarted.length ? '' : html`<p class="muted">No samples.</p>`}</figure>`;
}

// Kinds whose interval the data sets announce; the others are never configured.
const configuredKinds = new Set(['sync', 'delayReq', 'pDelayReq', 'announce']);

// Per kind the instance sent, the rate over the newest messages of its current run as the
// model holds them: a run ends where the port fell silent for longer than the kind's
// time-out, so no rate spans a gap. A kind the port has not sent for longer than its
// silence limit (or four of its own intervals) has no rate: its run is over, whether or not
// the model has ended it yet. An unanswered request fails the whole, so that the page keeps
// what it had.
const newestOf = async (params) => {
  const list = await get('/api/current/packets/[-1,1]', params);
  return Array.isArray(list) && list.length ? list[0] : null;
};
async function loadTraffic(id, instance) {
  const filter = { instanceFilter: `[${id}]` };
  const [runs, newest, info, captures] = await Promise.all([
    get(`/api/current/instances/$${id}/currentRun`), newestOf(), get('/api/info'), get('/api/captures').catch(() => [])]);
  const { now } = captureNow(info, captures, newest ? captureSeconds(newest.captureTimestamp) : null);
  const kinds = Object.entries(runs || {}).filter(([, run]) => run);
  const lastOf = await Promise.all(kinds.map(([kind]) => newestOf({ ...filter, messageFilter: kind })));
  const rates = {};
  kinds.forEach(([kind, run], n) => {
    const interval = run.messages > 1 && run.span > 0 ? run.span / (run.messages - 1) : 0;
    const limit = Math.max(instance ? silenceLimitSeconds(instance) : 10, 4 * interval);
    rates[kind] = measuredRate(run, lastOf[n] ? captureSeconds(lastOf[n].captureTimestamp) : null, now, limit);
  });
  return { rates, at: Date.now() };
}

const seriesLabels = { reportedOffset: 'Reported offset', measuredOffset: 'Measured offset', reportedDelay: 'Reported delay',
  measuredDelay: 'Measured delay', cto: 'Capture time offset' };

// What this page has seen of each instance's series, kept while it is open in this tab, so
// that a restart shows also after a look at another view. A port that an id names no
// longer (the model was reset) starts afresh.
const seen = new Map();
const seenMost = 1000;
function memoryOf(id, identity) {
  let m = seen.get(id);
  if (!m || m.identity !== identity) {
    seen.delete(id);
    if (seen.size >= seenMost) seen.delete(seen.keys().next().value);
    m = { identity, ...newMemory() };
    seen.set(id, m);
  }
  return m;
}

export function InstanceDetail({ id }) {
  // The configuration, once: its thresholds, and how many samples a series keeps. Its poll
  // and the instance's share one answer; a failed one is asked again.
  const configAsked = useRef(null);
  const askConfig = () => {
    if (!configAsked.current)
      configAsked.current = get('/api/config').catch((error) => {
        configAsked.current = null;
        throw error;
      });
    return configAsked.current;
  };
  const config = usePoll(askConfig, 0);
  // The instance, when it was last heard and its series in one poll, so that the series are
  // taken into what this page has seen of that port, and "Last heard" is read with the
  // origin time of its last Sync. A 404 of a key is the instance's own, which getById tells
  // in full (gone, or never there), or a key without a value.
  const inst = usePoll(async () => {
    const orNull = (e) => (e.status === 404 ? null : Promise.reject(e));
    const [instance, lastHeard, series, cfg] = await Promise.all([getById('instances', id),
      get(`/api/current/instances/$${id}/lastHeard`).catch(orNull),
      get(`/api/current/instances/$${id}/statistics`).catch(orNull),
      askConfig().catch(() => null)]);
    const memory = memoryOf(id, instance && instance.portIdentity ? instance.portIdentity.value : '');
    return { instance, lastHeard, series, restarts: new Map(noteSeries(memory, series, maxEntriesOf(cfg))), at: Date.now() };
  }, 2000, [id]);
  const latest = useRef(null);
  latest.current = inst.data ? inst.data.instance : null;
  const traffic = usePoll(() => loadTraffic(id, latest.current), 10000, [id]);
  // Unanswered, the last values stay, marked as of when they were read.
  const heardStale = !!inst.error && !!inst.data && inst.error.status !== 404;
  const ratesStale = !!traffic.error && !!traffic.data;
  const heardCls = heardStale ? 'stale-value' : '';
  const ratesCls = ratesStale ? 'stale-value' : '';
  const staleNote = () => {
    const readAt = Math.min(...[heardStale && inst.data.at, ratesStale && traffic.data.at].filter(Boolean));
    const what = heardStale && ratesStale ? 'Last heard and measured rates' : heardStale ? 'Last heard' : 'Measured rates';
    const why = (heardStale ? inst.error : traffic.error).busy ? 'the service has been busy since' : 'the service has not answered since';
    return `${what} as read at ${new Date(readAt).toISOString().slice(11, 19)} UTC: stale, ${why}.`;
  };
  // An id that events and links still name after the model replaced or dropped its port.
  const gone = inst.error && inst.error.status === 404;
  const i = !gone && inst.data && inst.data.instance;
  const restarts = inst.data ? inst.data.restarts : new Map();
  const thresholds = (config.data?.statistics?.thresholds || []).filter((t) =>
    !t.instances || !t.instances.length || (i && t.instances.includes(i.address)));
  const s = (inst.data && inst.data.series) || {};
  const noSamples = inst.data !== undefined && !Object.values(s).some((v) => Array.isArray(v) && v.length);
  const lastRestart = Math.max(0, ...[...restarts.values()].map((r) => r.after));
  const pick = (group) => Object.fromEntries(metricNames[group].map((n) => [n, s[n] || []]));
  const th = (group) => thresholds.filter((t) => metricNames[group].includes(t.metric));
  return html`<${Page} title=${'Instance #' + id}>
    <${ErrorBox} error=${gone ? null : inst.error} />
    ${gone ? html`<${NotInModel} what=${'Instance #' + id} never=${inst.error.never} />` : !i ? html`<${Loading} />` : html`
      <${KeyValues} keys=${[
        ['Address', i.address], ['Port', i.port], ['State', html`<${State} value=${i.state} />`],
        ['Device', html`<a href=${'#/devices/' + i.device}>#${i.device}</a>`], ['Scope', i.scope],
        ['Parent', i.parent !== null && i.parent !== undefined ? html`<a href=${'#/instances/' + i.parent}>#${i.parent}</a>` : '–'],
        ['Grandmaster', i.grandmasterQuality?.clockID || '–'], ['Steps removed', stepsRemovedOf(i) ?? '–'],
        ['Delay mechanism', i.delayMechanism], ['Time stamping', i.timestampMechanism],
        ['Time source', i.timeSource || '–'],
        ['Last heard (UTC)', html`<span id="last-heard" class=${heardCls}>${inst.data.lastHeard ? inst.data.lastHeard.replace('T', ' ').slice(0, 23) : '–'}</span>`],
        ['Origin time of its last Sync', html`<span id="origin-time" class=${heardCls}>${i.latestTimestamp?.value || '–'}</span>`],
      ]} />
      <h2>Data sets</h2>
      <div class="cols">
        <${QualityBox} title="Local quality" q=${i.localQuality} />
        <${QualityBox} title="Grandmaster quality" q=${i.grandmasterQuality} />
        <div><h3>Messages it sent</h3>
          <table class="rates" aria-label="Message rates"><thead><tr><th scope="col">Kind</th><th scope="col">Packets</th>
            <th scope="col">Configured</th><th scope="col">Measured</th></tr></thead>
          <tbody>${Object.entries(i.packetCount || {}).filter(([k, n]) => n > 0 && k !== 'total' && k !== 'inStore')
            .map(([k, n]) => html`<tr data-kind=${k}><td>${k}</td><td class="num">${n}</td>
              <td>${configuredKinds.has(k) && intervalSeconds(i.intervals?.[k]) !== null ? i.intervals[k] : '–'}</td>
              <td class=${'num ' + ratesCls}>${traffic.data ? fmtRate(traffic.data.rates[k]) : '…'}</td></tr>`)}</tbody></table>
          ${(heardStale || ratesStale) && html`<p class="stale small" id="traffic-stale" role="status">${staleNote()}</p>`}
          <p class="muted small">Configured: the interval its data sets announce. Measured: over its newest messages of that
            kind (up to 16) since it last fell silent, once at least ${minIntervals + 1} span ${minSpanSeconds} s or more.</p></div>
      </div>
      <h2>Series</h2>
      ${noSamples && restarts.size ? html`<p class="note" id="series-restarted">${`The measurement series restarted after its sample at ${
        fmtTime(lastRestart)} UTC: a series is emptied when the port changes state (now ${i.state}) or its samples stop coming. New samples start it again.`}</p>`
      : noSamples ? html`<p class="note" id="no-samples">No samples: this instance holds no measurement series now.</p>` : html`
      <p class="muted">Drag across a plot to zoom in; double-click to see all samples and follow new ones. Times in UTC.
        Last sample ${fmtTime(i.ctoLatest || i.reportedOffsetLatest)}.</p>`}
      <${Plot} title="Offset" series=${pick('offset')} thresholds=${th('offset')} restarts=${restarts} />
      <${Plot} title="Mean path delay" axisTitle="Delay" series=${pick('delay')} thresholds=${th('delay')} restarts=${restarts} />
      <${Plot} title="Capture time offset (correction applied)" axisTitle="CTO" series=${pick('cto')} thresholds=${th('cto')}
        restarts=${restarts} />`}
  </${Page}>`;
}

function QualityBox({ title, q }) {
  if (!q) return html`<div><h3>${title}</h3><p class="muted">–</p></div>`;
  return html`<div><h3>${title}</h3><dl class="kv small">
    ${[['Clock ID', q.clockID], ['Class', q.clockClass], ['Accuracy', q.clockAccuracyText || q.clockAccuracy],
      ['Variance', q.clockVariance], ['Priority 1', q.priority1], ['Priority 2', q.priority2]]
      .map(([k, v]) => html`<div><dt>${k}</dt><dd>${String(v)}</dd></div>`)}</dl></div>`;
}
