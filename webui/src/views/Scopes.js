import { html, Page, ErrorBox, Loading, VirtualTable, State, scopeName, Stat, FilterBox, filterRows } from '../ui.js';
import { useState } from 'preact/hooks';
import { get, getColumns, eventRows, eventTotal } from '../api.js';
import { usePoll } from '../poll.js';

import { isGrandmasterCandidate, rankCandidates, isMasterState, isPassiveState, isPlaceholder, silenceLimitSeconds, captureSeconds, captureNow, stepsRemovedOf } from '../model.js';

const alarmSeverities = ['Warning', 'Error', 'Critical', 'Alert', 'Emergency'];
const alarmWindow = 500;

// The newest capture time a packet list answers, in seconds; null without packets.
async function lastHeard(params) {
  const list = await get('/api/current/packets/[-1,1]', params);
  return Array.isArray(list) && list.length ? captureSeconds(list[0].captureTimestamp) : null;
}

// What the cards need: scopes, instances, the devices the API counts, the time "now" is
// (the newest packet of a recording, the clock while a capture runs) and when each port
// that could be a grandmaster was last heard.
// Only the keys the cards show of every instance, each poll; what rarely changes (the
// grandmaster quality and the intervals) every 30 s, and at once when a port changed its
// state or steps removed (a new master announces another grandmaster). The card itself
// takes identity, quality and port from one answer: its grandmaster port, fetched whole.
const cardKeys = ['id', 'scope', 'state', 'stepsRemoved', 'address', 'device', 'port', 'packetCount/total'];
// Of the grandmaster quality only what ranks the masters, as short columns.
const qualityKeys = ['valid', 'clockID', 'priority1', 'clockClass', 'clockAccuracyValue', 'clockVariance', 'priority2'];
const slowKeys = [...qualityKeys.map((k) => `grandmasterQuality/${k}`), 'intervals', 'announceReceiptTimeout'];
const slowOnly = ['grandmasterQuality', 'intervals', 'announceReceiptTimeout'];
const slowPeriod = 30000;
// The slow columns with the state and steps removed they were read under, and what follows
// from them alone: each port's silence limit and, per scope, its possible grandmaster
// ports best first; worked out once per read, not on every poll.
let slow = { at: 0, byId: new Map(), limits: new Map(), ranked: new Map() };
const slowStale = (listed) => Date.now() - slow.at > slowPeriod || listed.some((i) => {
  const s = slow.byId.get(i.id);
  return !s || s.state !== i.state || s.stepsRemoved !== i.stepsRemoved;
});
const yieldTask = () => new Promise((resolve) => setTimeout(resolve, 0));

const readSlow = () => getColumns('instances', slowKeys);

async function slowFrom(rows, listed) {
  // The state each quality was read under is taken as the one listed with it: a change
  // meanwhile differs from it on the next poll and reads the columns again.
  const listedById = new Map(listed.map((i) => [i.id, i]));
  const byId = new Map();
  for (const r of rows) {
    const l = listedById.get(r.id);
    if (!l) continue;
    const s = { intervals: r.intervals, announceReceiptTimeout: r.announceReceiptTimeout, state: l.state, stepsRemoved: l.stepsRemoved };
    if (r['grandmasterQuality/clockID'] !== undefined) {
      s.grandmasterQuality = {};
      for (const k of qualityKeys) s.grandmasterQuality[k] = r[`grandmasterQuality/${k}`];
    }
    byId.set(r.id, s);
  }
  await yieldTask();
  const limits = new Map();
  const byScope = new Map();
  for (const l of listed) {
    const s = byId.get(l.id);
    if (!s) continue;
    limits.set(l.id, silenceLimitSeconds(s));
    if (!isMasterState(l.state)) continue;
    if (!byScope.has(l.scope)) byScope.set(l.scope, []);
    byScope.get(l.scope).push({ ...l, ...s });
  }
  const ranked = new Map([...byScope].map(([scope, own]) => [scope, rankCandidates(own)]));
  return { at: Date.now(), byId, limits, ranked };
}

// The newest events (only their scope and severity), fetched again only when the newest
// one changed.
let eventWindow = { newest: undefined, list: [] };
async function newestEvents() {
  const newest = await get('/api/events/0/id').catch(() => null);
  if (typeof newest !== 'number') return [];
  if (newest !== eventWindow.newest) eventWindow = { newest, list: await eventRows(0, alarmWindow, ['scope', 'severity']) };
  return eventWindow.list;
}

// Per instance: its packet count and when that last grew (live captures).
const growth = new Map();
// When each port of a recording was last heard, with the packet count it was read at: a
// recording does not change.
let heardInRecording = new Map();

async function loadScopes() {
  // The first read needs the slow columns anyway: fetched alongside the rest.
  const first = slow.at === 0 ? readSlow() : null;
  const [scopes, listed, deviceIds, info, captures, newest, events, totalEvents, read] = await Promise.all([
    get('/api/current/scopes'), getColumns('instances', cardKeys),
    get('/api/current/devices/*/id').catch(() => null),
    get('/api/info'), get('/api/captures').catch(() => []), lastHeard(), newestEvents(), eventTotal(), first,
  ]);
  if (read) slow = await slowFrom(read, listed);
  else if (slowStale(listed)) slow = await slowFrom(await readSlow(), listed);
  await yieldTask();
  // While a live capture runs "now" is the clock; a recording ends with its newest packet.
  const { live, now } = captureNow(info, captures, newest);
  // The rows are this poll's own: the slow keys go into them, without copying each row.
  const instances = listed;
  for (const i of instances) {
    const s = slow.byId.get(i.id);
    if (!s) continue;
    for (const k of slowOnly) if (s[k] !== undefined) i[k] = s[k];
  }
  const heard = new Map();
  for (const i of instances) {
    const count = i['packetCount/total'];
    const seen = growth.get(i.id);
    if (!seen || seen.count !== count) growth.set(i.id, { count, at: Date.now() / 1000 });
    // Live, a port was heard when its count last grew (or, at the latest, when first seen).
    if (live) heard.set(i.id, growth.get(i.id).at);
  }
  if (!live) {
    // When every master port was last heard, whether or not it is the best: any of them may
    // have fallen silent before the recording ended. One column of every port, read again
    // only when a master's packet count changed.
    const masters = instances.filter((i) => isMasterState(i.state) && !isPlaceholder(i));
    if (masters.some((c) => heardInRecording.get(c.id)?.count !== c['packetCount/total'])) {
      const column = await getColumns('instances', ['lastHeard']);
      const counts = new Map(instances.map((i) => [i.id, i['packetCount/total']]));
      heardInRecording = new Map(column.map((r) => [r.id, { count: counts.get(r.id), at: captureSeconds(r.lastHeard) }]));
    }
    for (const c of masters) heard.set(c.id, heardInRecording.get(c.id)?.at ?? null);
  }
  const data = { scopes, instances, deviceIds, now, heard, events, totalEvents, limits: slow.limits, ranked: slow.ranked };
  await yieldTask();
  // Each card's grandmaster port as one answer, so that its identity, quality and port
  // never mix two clocks; a port that has gone since counts as none.
  data.rows = summarise(data);
  const chosen = data.rows.map((r) => r.gm).filter(Boolean);
  const fresh = await Promise.all(chosen.map((g) => get(`/api/current/instances/$${g.id}`).catch(() => null)));
  const answers = new Map(chosen.map((g, n) => [g.id, fresh[n]]));
  for (const r of data.rows) r.card = cardOf(r.gm && answers.get(r.gm.id));
  return data;
}

const cardOf = (answer) => answer && answer.grandmasterQuality && answer.grandmasterQuality.valid ? answer : null;

// A port is silent once aged to Passive or, when it is known when it was last heard,
// after its announce receipt timeout without a packet.
export function silentTest({ now, heard, limits }) {
  return (i) => {
    if (isPlaceholder(i)) return false;
    if (isPassiveState(i.state)) return true;
    const last = heard.get(i.id);
    if (last === undefined || now === null || now === undefined) return false;
    return last === null || now - last > ((limits && limits.get(i.id)) ?? silenceLimitSeconds(i));
  };
}

// Per scope: its ports, the port its grandmaster is heard through, which ports are silent
// and how many devices. With the ports ranked beforehand the grandmaster is the first of
// them that is not silent and is still a candidate as listed now. A placeholder is no
// port: it stands for a grandmaster heard only through a boundary clock, whose device
// the scope still counts.
export function summarise(data) {
  const test = silentTest(data);
  const silentIds = new Set();
  const byScope = new Map(data.scopes.map((s) => [s.id, []]));
  const devicesOf = new Map(data.scopes.map((s) => [s.id, new Set()]));
  for (const i of data.instances) {
    const own = byScope.get(i.scope);
    if (!own) continue;
    devicesOf.get(i.scope).add(i.device);
    if (isPlaceholder(i)) continue;
    own.push(i);
    if (test(i)) silentIds.add(i.id);
  }
  const silent = (i) => silentIds.has(i.id);
  const alarmsOf = new Map();
  for (const e of data.events) if (alarmSeverities.includes(e.severity)) alarmsOf.set(e.scope, (alarmsOf.get(e.scope) || 0) + 1);
  const byId = new Map(data.instances.map((i) => [i.id, i]));
  return data.scopes.map((scope) => {
    const own = byScope.get(scope.id);
    let gm = null;
    for (const c of data.ranked.get(scope.id) || []) {
      const i = byId.get(c.id);
      if (i && i.scope === scope.id && isGrandmasterCandidate(i) && !silent(i)) { gm = i; break; }
    }
    const devices = devicesOf.get(scope.id).size;
    return { scope, own, gm, card: null, silent, silentCount: own.filter(silent).length, devices, alarms: alarmsOf.get(scope.id) || 0 };
  });
}

const steps = (n) => `${n} step${n === 1 ? '' : 's'} removed`;

const quality = (q) => q ? `class ${q.clockClass}, ${q.clockAccuracyText || q.clockAccuracy}, variance ${q.clockVariance}, P1 ${q.priority1}, P2 ${q.priority2}` : '–';

// A scope's ports: filtered by what the user types, sorted by a column, rows in view only.
function PortTable({ r }) {
  const [query, setQuery] = useState('');
  const rows = filterRows(r.own, query, (i) => `${i.address} ${i.state} #${i.id} ${i.grandmasterQuality?.clockID || ''}${r.silent(i) ? ' silent' : ''}`);
  return html`${r.own.length > 8 && html`<${FilterBox} label="Filter ports" value=${query} onInput=${setQuery} />`}
    <${VirtualTable} label="Ports" height=${Math.min(320, 40 + rows.length * 32)} columns=${[
      { title: 'Instance', sort: (i) => i.id, cell: (i) => html`<a href=${'#/instances/' + i.id}>#${i.id}</a>` },
      { title: 'Address', sort: (i) => i.address, cell: (i) => i.address },
      { title: 'State', sort: (i) => i.state, cell: (i) => html`<${State} value=${i.state} />${r.silent(i) ? html` <span class="silent" title="No packet for several intervals, or aged to Passive">silent</span>` : ''}` },
      { title: 'Steps', sort: stepsRemovedOf, cell: (i) => stepsRemovedOf(i) ?? '–' },
    ]} rows=${rows} rowKey=${(i) => i.id} />`;
}

export function Scopes() {
  const { data, error } = usePoll(loadScopes, 3000);
  const rows = data ? data.rows : [];
  const devices = data ? (Array.isArray(data.deviceIds) ? data.deviceIds.length : new Set(data.instances.map((i) => i.device)).size) : 0;
  return html`<${Page} title="Scopes overview">
    <${ErrorBox} error=${error} />
    ${!data ? html`<${Loading} />` : html`
      <div class="stats">
        <${Stat} id="scopes" label="Scopes" value=${data.scopes.length} />
        <${Stat} id="instances" label="Instances" value=${data.instances.length} />
        <${Stat} id="devices" label="Devices" value=${devices} />
      </div>
      <div class="cards">${rows.map((r) => html`<article class="card scope-card" data-scope=${r.scope.id}>
        <h2>${scopeName(r.scope, data.scopes)}</h2>
        <dl class="kv">
          <div><dt>Grandmaster</dt><dd class="gm-id">${r.card ? r.card.grandmasterQuality.clockID : 'none heard'}</dd></div>
          <div><dt>Quality</dt><dd class="gm-quality">${quality(r.card && r.card.grandmasterQuality)}</dd></div>
          ${r.card && r.card.stepsRemoved > 0 ? html`<div><dt>Heard through</dt><dd class="gm-via">a boundary clock, ${steps(r.card.stepsRemoved)}</dd></div>` : ''}
          <div><dt>${r.card && r.card.stepsRemoved > 0 ? 'Nearest master port' : 'Grandmaster port'}</dt><dd class="gm-port">${r.card
            ? html`<a href=${'#/instances/' + r.card.id}>#${r.card.id} ${r.card.address}</a>` : '–'}</dd></div>
          <div><dt>Devices</dt><dd class="scope-devices">${r.devices}</dd></div>
          <div><dt>Ports</dt><dd class="scope-ports">${r.own.length}</dd></div>
          <div><dt>Warnings and worse</dt><dd class=${'scope-alarms' + (r.alarms ? ' alarm' : '')}
            title=${`Among the newest ${data.events.length} of ${data.totalEvents} events`}>${r.alarms}
            <span class="muted"> in newest ${data.events.length} of ${data.totalEvents} events</span></dd></div>
          <div><dt>Silent ports</dt><dd class=${'scope-silent' + (r.silentCount ? ' alarm' : '')}>${r.silentCount}</dd></div>
        </dl>
        <${PortTable} r=${r} />
      </article>`)}</div>`}
  </${Page}>`;
}

export function Segments() {
  const { data, error } = usePoll(async () => {
    const [scopes, segments] = await Promise.all([get('/api/current/scopes'), get('/api/current/segments')]);
    return { scopes, segments };
  }, 5000);
  if (!data) return html`<${Page} title="Scopes per segment"><${ErrorBox} error=${error} /><${Loading} /></${Page}>`;
  const groups = new Map();
  for (const s of data.scopes) {
    const id = s.segmentID ?? 0xffff;
    if (!groups.has(id)) groups.set(id, []);
    groups.get(id).push(s);
  }
  const segName = (id) => {
    const seg = data.segments.find((g) => g.id === id);
    return seg && seg.name ? seg.name : id === 0xffff ? 'No Segment' : `Segment #${id}`;
  };
  return html`<${Page} title="Scopes per segment"><${ErrorBox} error=${error} />
    ${[...groups].map(([id, scopes]) => html`<article class="card"><h2>${segName(id)}</h2>
      <ul>${scopes.map((s) => html`<li>${scopeName(s, data.scopes)} — ${s.packetCount?.total ?? 0} packets</li>`)}</ul></article>`)}
  </${Page}>`;
}
