import { html, Page, ErrorBox, Loading, VirtualTable, State, scopeName, Stat, FilterBox, filterRows } from '../ui.js';
import { useState } from 'preact/hooks';
import { get, getColumns, eventTotal } from '../api.js';
import { usePoll } from '../poll.js';

import { grandmasterOf, isMasterState, isPassiveState, silenceLimitSeconds, captureSeconds, compareMasters } from '../model.js';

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
// grandmaster quality and the intervals) every 30 s.
const cardKeys = ['id', 'scope', 'state', 'stepsRemoved', 'address', 'device', 'port', 'packetCount/total'];
const slowKeys = ['grandmasterQuality', 'intervals', 'announceReceiptTimeout'];
const slowPeriod = 30000;
let slow = { at: 0, byId: new Map() };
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

async function loadScopes() {
  const refresh = Date.now() - slow.at > slowPeriod;
  const [scopes, listed, slowRows, deviceIds, info, captures, newest, events, totalEvents] = await Promise.all([
    get('/api/current/scopes'), getColumns('instances', cardKeys), refresh ? getColumns('instances', slowKeys) : null,
    get('/api/current/devices/*/id').catch(() => null),
    get('/api/info'), get('/api/captures').catch(() => []), lastHeard(), newestEvents(), eventTotal(),
  ]);
  if (slowRows) slow = { at: Date.now(), byId: new Map(slowRows.map((r) => [r.id, r])) };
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
    // Only the ports that could be grandmaster are looked up, best first, until one is
    // heard: that one is the grandmaster, the better ones before it are silent.
    const byScope = new Map();
    for (const i of instances.filter((c) => c.stepsRemoved === 0 && isMasterState(c.state) && c.grandmasterQuality?.valid)) {
      if (!byScope.has(i.scope)) byScope.set(i.scope, []);
      byScope.get(i.scope).push(i);
    }
    for (const candidates of byScope.values()) {
      candidates.sort(compareMasters);
      for (const c of candidates) {
        const key = `${c.id}:${c['packetCount/total']}`;
        if (!heardInRecording.has(key)) heardInRecording.set(key, await lastHeard({ instanceFilter: `[${c.id}]` }));
        heard.set(c.id, heardInRecording.get(key));
        const last = heard.get(c.id);
        if (last !== null && now - last <= silenceLimitSeconds(c)) break;
      }
    }
  }
  return { scopes, instances, deviceIds, now, heard, events, totalEvents };
}

// A port is silent once aged to Passive or, when it is known when it was last heard,
// after its announce receipt timeout without a packet.
export function silentTest({ now, heard }) {
  return (i) => {
    if (isPassiveState(i.state)) return true;
    const last = heard.get(i.id);
    if (last === undefined || now === null || now === undefined) return false;
    return last === null || now - last > silenceLimitSeconds(i);
  };
}

// Per scope: its instances, its grandmaster as the model picks it, and how many devices.
export function summarise(data) {
  const silent = silentTest(data);
  return data.scopes.map((scope) => {
    const own = data.instances.filter((i) => i.scope === scope.id);
    const alarms = data.events.filter((e) => e.scope === scope.id && alarmSeverities.includes(e.severity)).length;
    return { scope, own, gm: grandmasterOf(own, silent), silent, devices: new Set(own.map((i) => i.device)).size, alarms };
  });
}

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
          <div><dt>Grandmaster</dt><dd class="gm-id">${r.gm ? r.gm.grandmasterQuality.clockID : 'none heard'}</dd></div>
          <div><dt>Quality</dt><dd>${quality(r.gm && r.gm.grandmasterQuality)}</dd></div>
          <div><dt>Grandmaster port</dt><dd class="gm-port">${r.gm ? html`<a href=${'#/instances/' + r.gm.id}>#${r.gm.id} ${r.gm.address}</a>` : '–'}</dd></div>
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
