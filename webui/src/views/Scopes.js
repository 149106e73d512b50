import { html, Page, ErrorBox, Loading, Table, State, scopeName, Stat } from '../ui.js';
import { get } from '../api.js';
import { usePoll } from '../poll.js';

const alarmSeverities = new Set(['Warning', 'Error', 'Critical', 'Alert', 'Emergency']);

async function loadScopes() {
  const [scopes, instances, events] = await Promise.all([
    get('/api/current/scopes'), get('/api/current/instances'), get('/api/events/[0,500]'),
  ]);
  return { scopes, instances, events };
}

// Per scope: its instances, the grandmaster most of them follow, and open alarms.
export function summarise({ scopes, instances, events }) {
  return scopes.map((scope) => {
    const own = instances.filter((i) => i.scope === scope.id);
    const votes = new Map();
    for (const i of own) if (i.grandmaster !== null && i.grandmaster !== undefined)
      votes.set(i.grandmaster, (votes.get(i.grandmaster) || 0) + 1);
    let gmId = null;
    for (const [id, n] of votes) if (gmId === null || n > votes.get(gmId)) gmId = id;
    const gm = instances.find((i) => i.id === gmId) || null;
    const winner = own.filter((i) => i.stepsRemoved === 0 && /transmitter|master/i.test(i.state || ''))[0] || gm;
    const alarms = events.filter((e) => e.scope === scope.id && alarmSeverities.has(e.severity)).length;
    return { scope, own, gm, winner, devices: new Set(own.map((i) => i.device)).size, alarms };
  });
}

const quality = (q) => q ? `class ${q.clockClass}, ${q.clockAccuracyText || q.clockAccuracy}, variance ${q.clockVariance}, P1 ${q.priority1}, P2 ${q.priority2}` : '–';

export function Scopes() {
  const { data, error } = usePoll(loadScopes, 3000);
  const rows = data ? summarise(data) : [];
  return html`<${Page} title="Scopes overview">
    <${ErrorBox} error=${error} />
    ${!data ? html`<${Loading} />` : html`
      <div class="stats">
        <${Stat} id="scopes" label="Scopes" value=${data.scopes.length} />
        <${Stat} id="instances" label="Instances" value=${data.instances.length} />
        <${Stat} id="devices" label="Devices" value=${new Set(data.instances.map((i) => i.device)).size} />
      </div>
      <div class="cards">${rows.map((r) => html`<article class="card scope-card" data-scope=${r.scope.id}>
        <h2>${scopeName(r.scope)}</h2>
        <dl class="kv">
          <div><dt>Grandmaster</dt><dd class="gm-id">${r.gm ? r.gm.grandmasterQuality?.clockID || '–' : '–'}</dd></div>
          <div><dt>Quality</dt><dd>${quality(r.gm && r.gm.grandmasterQuality)}</dd></div>
          <div><dt>BMCA winner</dt><dd>${r.winner ? html`<a href=${'#/instances/' + r.winner.id}>#${r.winner.id} ${r.winner.address}</a>` : '–'}</dd></div>
          <div><dt>Devices</dt><dd class="scope-devices">${r.devices}</dd></div>
          <div><dt>Ports</dt><dd class="scope-ports">${r.own.length}</dd></div>
          <div><dt>Alarms</dt><dd class=${r.alarms ? 'alarm' : ''}>${r.alarms}</dd></div>
        </dl>
        <${Table} label="Ports" columns=${[
          { title: 'Instance', cell: (i) => html`<a href=${'#/instances/' + i.id}>#${i.id}</a>` },
          { title: 'Address', cell: (i) => i.address },
          { title: 'State', cell: (i) => html`<${State} value=${i.state} />` },
          { title: 'Steps', cell: (i) => i.stepsRemoved ?? '–' },
        ]} rows=${r.own} rowKey=${(i) => i.id} />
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
