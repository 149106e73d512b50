import { html, Page, ErrorBox, Loading, VirtualTable, State, scopeName, Stat, FilterBox, filterRows } from '../ui.js';
import { useState } from 'preact/hooks';
import { get, getColumns, eventTotal } from '../api.js';
import { usePoll } from '../poll.js';

import { grandmasterOf, isMasterState, isPassiveState, isPlaceholder, silenceLimitSeconds, captureSeconds } from '../model.js';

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
const slowKeys = ['state', 'stepsRemoved', 'grandmasterQuality', 'intervals', 'announceReceiptTimeout'];
const slowPeriod = 30000;
let slow = { at: 0, byId: new Map() };
const slowStale = (listed) => Date.now() - slow.at > slowPeriod || listed.some((i) => {
  const s = slow.byId.get(i.id);
  return !s || s.state !== i.state || s.stepsRemoved !== i.stepsRemoved;
});
// The newest events, fetched again only when the newest one changed.
let eventWindow = { newest: undefined, list: [] };
async function newestEvents() {
  const newest = await get('/api/events/0/id').catch(() => null);
  if (typeof newest !== 'number') return [];
  if (newest !== eventWindow.newest) eventWindow = { newest, list: await get(`/api/events/[0,${alarmWindow}]`) };
  return eventWindow.list;
}

// Per instance: its packet count and when that last grew (live captures).
const growth = new Map();
// When each port of a recording was last heard: a recording does not change.
const heardInRecording = new Map();
const lookUpsAtOnce = 8;

async function loadScopes() {
  const [scopes, listed, deviceIds, info, captures, newest, events, totalEvents] = await Promise.all([
    get('/api/current/scopes'), getColumns('instances', cardKeys),
    get('/api/current/devices/*/id').catch(() => null),
    get('/api/info'), get('/api/captures').catch(() => []), lastHeard(), newestEvents(), eventTotal(),
  ]);
  if (slowStale(listed)) {
    const slowRows = await getColumns('instances', slowKeys);
    slow = { at: Date.now(), byId: new Map(slowRows.map((r) => [r.id, r])) };
  }
  // While a live capture runs "now" is the clock; a recording ends with its newest packet.
  const live = info && info.running && Array.isArray(captures) && captures.some((c) => c.type && c.type !== 'file');
  const now = live ? Math.max(Date.now() / 1000, newest || 0) : newest;
  const instances = listed.map((i) => ({ ...slow.byId.get(i.id), ...i }));
  const heard = new Map();
  for (const i of instances) {
    const count = i['packetCount/total'];
    const seen = growth.get(i.id);
    if (!seen || seen.count !== count) growth.set(i.id, { count, at: Date.now() / 1000 });
    // Live, a port was heard when its count last grew (or, at the latest, when first seen).
    if (live) heard.set(i.id, growth.get(i.id).at);
  }
  if (!live) {
    // Every master port is looked up once per packet count, whether or not it is the
    // best: any of them may have fallen silent before the recording ended. A few at a time.
    const masters = instances.filter((i) => isMasterState(i.state) && !isPlaceholder(i));
    const keyOf = (c) => `${c.id}:${c['packetCount/total']}`;
    const missing = masters.filter((c) => !heardInRecording.has(keyOf(c)));
    for (let n = 0; n < missing.length; n += lookUpsAtOnce)
      await Promise.all(missing.slice(n, n + lookUpsAtOnce).map(async (c) =>
        heardInRecording.set(keyOf(c), await lastHeard({ instanceFilter: `[${c.id}]` }))));
    for (const c of masters) heard.set(c.id, heardInRecording.get(keyOf(c)));
  }
  const data = { scopes, instances, deviceIds, now, heard, events, totalEvents };
  // Each card's grandmaster port as one answer, so that its identity, quality and port
  // never mix two clocks; a port that has gone since counts as none.
  const chosen = summarise(data).map((r) => r.gm).filter(Boolean);
  const fresh = await Promise.all(chosen.map((g) => get(`/api/current/instances/$${g.id}`).catch(() => null)));
  data.gmAnswers = new Map(chosen.map((g, n) => [g.id, fresh[n]]));
  return data;
}

// A port is silent once aged to Passive or, when it is known when it was last heard,
// after its announce receipt timeout without a packet.
export function silentTest({ now, heard }) {
  return (i) => {
    if (isPlaceholder(i)) return false;
    if (isPassiveState(i.state)) return true;
    const last = heard.get(i.id);
    if (last === undefined || now === null || now === undefined) return false;
    return last === null || now - last > silenceLimitSeconds(i);
  };
}

// Per scope: its instances, the port its grandmaster is heard through (with that port's
// own answer when fetched), and how many devices.
export function summarise(data) {
  const silent = silentTest(data);
  return data.scopes.map((scope) => {
    const own = data.instances.filter((i) => i.scope === scope.id);
    const alarms = data.events.filter((e) => e.scope === scope.id && alarmSeverities.includes(e.severity)).length;
    const gm = grandmasterOf(own, silent);
    const answer = gm && data.gmAnswers ? data.gmAnswers.get(gm.id) : null;
    const card = answer && answer.grandmasterQuality && answer.grandmasterQuality.valid ? answer : null;
    return { scope, own, gm, card, silent, devices: new Set(own.map((i) => i.device)).size, alarms };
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
      { title: 'Steps', sort: (i) => i.stepsRemoved, cell: (i) => i.stepsRemoved ?? '–' },
    ]} rows=${rows} rowKey=${(i) => i.id} />`;
}

export function Scopes() {
  const { data, error } = usePoll(loadScopes, 3000);
  const rows = data ? summarise(data) : [];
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
        <h2>${scopeName(r.scope)}</h2>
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
          <div><dt>Silent ports</dt><dd class=${'scope-silent' + (r.own.some(r.silent) ? ' alarm' : '')}>${r.own.filter(r.silent).length}</dd></div>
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
      <ul>${scopes.map((s) => html`<li>${scopeName(s)} — ${s.packetCount?.total ?? 0} packets</li>`)}</ul></article>`)}
  </${Page}>`;
}
