import { memo } from 'preact/compat';
import { html, Page, ErrorBox, Loading, Table, deviceName, stateClass } from '../ui.js';
import { get, getColumns } from '../api.js';
import { usePoll } from '../poll.js';

const mapKeys = ['id', 'device', 'parentDevice', 'stepsRemoved', 'state', 'scope'];
const deviceKeys = ['id', 'type', 'alias', 'custom/alias', 'clockID'];
const loadDevices = async () => {
  const [devices, instances] = await Promise.all([getColumns('devices', deviceKeys), getColumns('instances', mapKeys)]);
  return { devices, instances };
};

const boxWidth = 190;
const rowGap = 100;
const perRow = 8;

// One band per scope (a device in several scopes is drawn in its first); in a band,
// levels by steps removed, grandmasters on top; a level wraps after perRow devices and
// lists receivers in the order of their parents, so each stands under its parent.
export function layout(devices, instances) {
  const byDevice = new Map();
  for (const i of instances) {
    if (!byDevice.has(i.device)) byDevice.set(i.device, []);
    byDevice.get(i.device).push(i);
  }
  const scopeOf = (d) => {
    const own = byDevice.get(d.id) || [];
    return own.length ? Math.min(...own.map((i) => i.scope ?? 1e9)) : 1e9;
  };
  const levelOf = (d) => {
    const steps = (byDevice.get(d.id) || []).map((i) => (typeof i.stepsRemoved === 'number' ? i.stepsRemoved : 99));
    let l = steps.length ? Math.min(...steps) : 99;
    if (/transparent/i.test(d.type)) l = Math.max(0.5, l - 0.5);
    return l;
  };
  const parentOf = (d) => {
    const own = (byDevice.get(d.id) || []).find((i) => i.parentDevice !== null && i.parentDevice !== undefined);
    return own ? own.parentDevice : null;
  };
  const bands = new Map();
  for (const d of devices) {
    const s = scopeOf(d);
    if (!bands.has(s)) bands.set(s, []);
    bands.get(s).push(d);
  }
  const pos = new Map();
  const groups = [];
  let y = 40;
  const width = Math.max(640, Math.min(perRow, Math.max(1, ...[...bands.values()].map((b) => b.length))) * boxWidth);
  for (const [scope, members] of [...bands].sort((a, b) => a[0] - b[0])) {
    const top = y;
    const levels = [...new Set(members.map(levelOf))].sort((a, b) => a - b);
    for (const l of levels) {
      const row = members.filter((d) => levelOf(d) === l);
      row.sort((a, b) => (pos.get(parentOf(a))?.x ?? 0) - (pos.get(parentOf(b))?.x ?? 0) || a.id - b.id);
      for (let n = 0; n < row.length; n += perRow) {
        const line = row.slice(n, n + perRow);
        y += 40;
        line.forEach((d, x) => pos.set(d.id, { x: ((x + 0.5) * width) / Math.min(perRow, Math.max(line.length, 1)), y }));
        y += rowGap - 40;
      }
    }
    groups.push({ scope, top, bottom: y, count: members.length });
    y += 30;
  }
  const links = [];
  for (const i of instances)
    if (i.parentDevice !== null && i.parentDevice !== undefined && pos.has(i.parentDevice) && pos.has(i.device))
      links.push({ from: pos.get(i.parentDevice), to: pos.get(i.device), state: i.state, id: i.id });
  return { pos, links, width, height: y + 10, groups };
}

const nodeClass = (type) => /grandmaster/i.test(type) ? 'node gm' : /boundary/i.test(type) ? 'node bc'
  : /transparent/i.test(type) ? 'node tc' : 'node';

// The drawing, made again only when what it shows changed.
const MapDrawing = memo(({ data }) => {
  const { pos, links, width, height, groups } = layout(data.devices, data.instances);
  return html`<div class="map-wrap"><svg class="map" viewBox=${`0 0 ${width} ${height}`} width=${width} height=${height} role="group" aria-label="Clock hierarchy by scope">
      ${groups.map((g) => html`<g class="scope-band"><rect x="4" y=${g.top} width=${width - 8} height=${g.bottom - g.top} rx="10" />
        <text x="14" y=${g.top + 18}>Scope ${g.scope === 1e9 ? '–' : g.scope} · ${g.count} devices</text></g>`)}
      ${links.map((l) => html`<g class=${'link ' + stateClass(l.state).replace('state', '').trim()}><line x1=${l.from.x} y1=${l.from.y + 22} x2=${l.to.x} y2=${l.to.y - 22} />
        <text x=${(l.from.x + l.to.x) / 2 + 6} y=${(l.from.y + l.to.y) / 2}>${l.state}</text></g>`)}
      ${data.devices.map((d) => { const p = pos.get(d.id); return html`<a href=${'#/devices/' + d.id} aria-label=${`Device ${deviceName(d)}, ${d.type}`}><g class=${nodeClass(d.type)} data-device=${d.id}>
        <rect x=${p.x - 80} y=${p.y - 22} width="160" height="44" rx="8" />
        <text x=${p.x} y=${p.y - 4} text-anchor="middle">${deviceName(d)}</text>
        <text class="sub" x=${p.x} y=${p.y + 13} text-anchor="middle">${d.type}</text></g></a>`; })}
    </svg></div>`;
}, (a, b) => a.signature === b.signature);

const signatureOf = (data) => data.devices.map((d) => `${d.id}/${d.type}/${deviceName(d)}`).join() + '|' +
  data.instances.map((i) => `${i.id}/${i.device}/${i.parentDevice}/${i.state}/${i.scope}/${i.stepsRemoved}`).join();

export function DevicesMap() {
  const { data, error } = usePoll(loadDevices, 3000);
  if (!data) return html`<${Page} title="Devices map"><${ErrorBox} error=${error} /><${Loading} /></${Page}>`;
  return html`<${Page} title="Devices map"><${ErrorBox} error=${error} />
    <${MapDrawing} data=${data} signature=${signatureOf(data)} />
    <p class="muted">Boxes are devices, grouped by scope; lines run from a parent port to its receiver and carry the receiver's port state.</p>
  </${Page}>`;
}

const deviceFields = [['clockID', 'Clock identity'], ['type', 'Type'], ['vendor', 'Vendor'], ['modelName', 'Model'],
  ['location', 'Location'], ['firmwareRevision', 'Firmware'], ['softwareRevision', 'Software'], ['hardwareRevision', 'Hardware']];
// A value the user customised stands before the one the device reported.
const shownValue = (d, k) => {
  const custom = d.custom && d.custom[k];
  return custom !== undefined && custom !== null && custom !== '' ? custom : d[k];
};

export function DeviceDetail({ id }) {
  const { data, error } = usePoll(() => get(`/api/current/devices/$${id}`), 3000, [id]);
  return html`<${Page} title=${'Device ' + (data ? deviceName(data) : '#' + id)}><${ErrorBox} error=${error} />
    ${data ? html`<dl class="kv">${deviceFields
      .map(([k, label]) => html`<div><dt>${label}</dt><dd data-field=${k}>${String(shownValue(data, k) ?? '–')}</dd></div>`)}</dl>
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
