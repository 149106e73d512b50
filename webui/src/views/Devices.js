import { html, Page, ErrorBox, Loading, Table, deviceName } from '../ui.js';
import { get } from '../api.js';
import { usePoll } from '../poll.js';

const loadDevices = async () => {
  const [devices, instances] = await Promise.all([get('/api/current/devices'), get('/api/current/instances')]);
  return { devices, instances };
};

// Levels by steps removed: grandmasters on top, their receivers below.
function layout(devices, instances) {
  const level = new Map();
  for (const d of devices) {
    const own = instances.filter((i) => i.device === d.id);
    const steps = own.map((i) => (typeof i.stepsRemoved === 'number' ? i.stepsRemoved : 99));
    let l = steps.length ? Math.min(...steps) : 99;
    if (/transparent/i.test(d.type)) l = Math.max(0.5, l - 0.5);
    level.set(d.id, l);
  }
  const levels = [...new Set(level.values())].sort((a, b) => a - b);
  const rows = levels.map((l) => devices.filter((d) => level.get(d.id) === l));
  const width = Math.max(640, Math.max(...rows.map((r) => r.length), 1) * 190);
  const pos = new Map();
  rows.forEach((row, y) => row.forEach((d, x) => pos.set(d.id, { x: ((x + 0.5) * width) / row.length, y: 60 + y * 130 })));
  const links = [];
  for (const i of instances)
    if (i.parentDevice !== null && i.parentDevice !== undefined && pos.has(i.parentDevice) && pos.has(i.device))
      links.push({ from: pos.get(i.parentDevice), to: pos.get(i.device), state: i.state, id: i.id });
  return { pos, links, width, height: 60 + rows.length * 130 };
}

const nodeClass = (type) => /grandmaster/i.test(type) ? 'node gm' : /boundary/i.test(type) ? 'node bc'
  : /transparent/i.test(type) ? 'node tc' : 'node';

export function DevicesMap() {
  const { data, error } = usePoll(loadDevices, 3000);
  if (!data) return html`<${Page} title="Devices map"><${ErrorBox} error=${error} /><${Loading} /></${Page}>`;
  const { pos, links, width, height } = layout(data.devices, data.instances);
  return html`<${Page} title="Devices map"><${ErrorBox} error=${error} />
    <div class="map-wrap"><svg class="map" viewBox=${`0 0 ${width} ${height}`} width=${width} height=${height} role="img" aria-label="Clock hierarchy">
      ${links.map((l) => html`<g class="link"><line x1=${l.from.x} y1=${l.from.y + 22} x2=${l.to.x} y2=${l.to.y - 22} />
        <text x=${(l.from.x + l.to.x) / 2 + 6} y=${(l.from.y + l.to.y) / 2}>${l.state}</text></g>`)}
      ${data.devices.map((d) => { const p = pos.get(d.id); return html`<a href=${'#/devices/' + d.id}><g class=${nodeClass(d.type)} data-device=${d.id}>
        <rect x=${p.x - 80} y=${p.y - 22} width="160" height="44" rx="8" />
        <text x=${p.x} y=${p.y - 4} text-anchor="middle">${deviceName(d)}</text>
        <text class="sub" x=${p.x} y=${p.y + 13} text-anchor="middle">${d.type}</text></g></a>`; })}
    </svg></div>
    <p class="muted">Boxes are devices, lines run from a parent port to its receiver and carry the receiver's port state.</p>
  </${Page}>`;
}

export function DeviceDetail({ id }) {
  const { data, error } = usePoll(() => get(`/api/current/devices/$${id}`), 3000, [id]);
  return html`<${Page} title=${'Device ' + (data ? deviceName(data) : '#' + id)}><${ErrorBox} error=${error} />
    ${data ? html`<dl class="kv">${['clockID', 'type', 'vendor', 'modelName', 'location', 'firmwareRevision', 'softwareRevision', 'hardwareRevision']
      .map((k) => html`<div><dt>${k}</dt><dd>${String(data[k] ?? '–')}</dd></div>`)}</dl>
      <h2>Ports</h2><ul>${(data.instances || []).map((i) => html`<li><a href=${'#/instances/' + i}>Instance #${i}</a></li>`)}</ul>`
    : html`<${Loading} />`}</${Page}>`;
}

export function DevicesVendors() {
  const { data, error } = usePoll(() => get('/api/current/devices'), 5000);
  if (!data) return html`<${Page} title="Devices by vendor"><${ErrorBox} error=${error} /><${Loading} /></${Page}>`;
  const groups = new Map();
  for (const d of data) {
    const v = d.vendor || 'Unknown';
    if (!groups.has(v)) groups.set(v, []);
    groups.get(v).push(d);
  }
  return html`<${Page} title="Devices by vendor"><${ErrorBox} error=${error} />
    <div class="cards">${[...groups].map(([vendor, devices]) => html`<article class="card vendor-card">
      <h2><img class="vendor-logo" src=${devices[0]._links?.vendorImage || '/img/vendors/unknown.png'} alt="" width="32" height="32" /> ${vendor}</h2>
      <${Table} label=${'Devices of ' + vendor} columns=${[
        { title: 'Device', cell: (d) => html`<a href=${'#/devices/' + d.id}>${deviceName(d)}</a>` },
        { title: 'Type', cell: (d) => d.type },
        { title: 'Model', cell: (d) => d.modelName || '–' },
      ]} rows=${devices} rowKey=${(d) => d.id} />
    </article>`)}</div>
  </${Page}>`;
}
