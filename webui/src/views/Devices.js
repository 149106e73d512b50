import { useEffect, useMemo, useRef } from 'preact/hooks';
import { html, Page, ErrorBox, Loading, NotInModel, deviceName, stateClass } from '../ui.js';
import { get, getById, getColumns, listMark } from '../api.js';
import { usePoll } from '../poll.js';
import { layout, rowGap, box } from '../maplayout.js';
import { useWindow, runsOf } from '../windowed.js';

const mapKeys = ['id', 'device', 'parentDevice', 'grandmasterDevice', 'stepsRemoved', 'state', 'scope'];
const deviceKeys = ['id', 'type', 'alias', 'custom/alias', 'clockID'];
// The map's columns are fetched again at once when a list gained or lost elements (a check
// of two elements), else every mapRefreshMs, as states and types change in place.
const mapRefreshMs = 10000;
const sameRows = (a, b, keys) => a.length === b.length && a.every((r, n) => keys.every((k) => r[k] === b[n][k]));
function mapLoader() {
  let last = null;
  return async () => {
    const mark = (await Promise.all([listMark('devices'), listMark('instances')])).join();
    if (last && last.mark === mark && Date.now() - last.at < mapRefreshMs) return last.data;
    const [devices, instances] = await Promise.all([getColumns('devices', deviceKeys), getColumns('instances', mapKeys)]);
    // The same answer as before keeps the same object: nothing is laid out or drawn again.
    const same = last && sameRows(last.data.devices, devices, deviceKeys) && sameRows(last.data.instances, instances, mapKeys);
    last = { mark, at: Date.now(), data: same ? last.data : { devices, instances } };
    return last.data;
  };
}

const nodeClass = (type, former) => former ? 'node former' : /grandmaster/i.test(type) ? 'node gm' : /boundary/i.test(type) ? 'node bc'
  : /transparent/i.test(type) ? 'node tc' : 'node';

// The drawing: laid out again only when what it shows changed, and of it only the part in
// sight (and half a box height either side) is in the DOM.
const mapHeight = 640;
function MapDrawing({ data }) {
  const shape = useMemo(() => layout(data.devices, data.instances), [data]);
  const { pos, links, width, height, groups, former } = shape;
  const { top, onScroll } = useWindow(0, 1, mapHeight);
  const lo = top - rowGap;
  const hi = top + mapHeight + rowGap;
  const inSight = (y1, y2) => Math.max(y1, y2) >= lo && Math.min(y1, y2) <= hi;
  const nodes = data.devices.filter((d) => inSight(pos.get(d.id).y, pos.get(d.id).y));
  return html`<div class="map-wrap" id="map-box" style=${{ maxHeight: mapHeight + 'px' }} onScroll=${onScroll}>
    <svg class="map" viewBox=${`0 0 ${width} ${height}`} width=${width} height=${height} role="group"
      aria-label=${`Clock hierarchy by scope, ${data.devices.length} devices`} data-devices=${data.devices.length}>
      ${groups.filter((g) => inSight(g.top, g.bottom)).map((g) => html`<g class="scope-band" key=${'s' + g.scope}>
        <rect x="4" y=${g.top} width=${width - 8} height=${g.bottom - g.top} rx="10" />
        <text x=${g.title.x} y=${Math.max(g.top, Math.min(top, g.bottom - 30)) - g.top + g.title.y}>Scope ${g.scope === 1e9 ? '–' : g.scope} · ${
          g.count} ${g.count === 1 ? 'device' : 'devices'}</text></g>`)}
      ${links.filter((l) => inSight(l.path[0][1], l.path[l.path.length - 1][1])).map((l) => html`<g key=${'l' + l.id}
          class=${'link ' + stateClass(l.state).replace('state', '').trim()} data-link=${l.id}>
        <polyline points=${l.path.map((p) => p.join(',')).join(' ')} />
        <text x=${l.label.x} y=${l.label.y}>${l.state}</text></g>`)}
      ${nodes.map((d) => { const p = pos.get(d.id); return html`<a key=${'d' + d.id} href=${'#/devices/' + d.id} aria-label=${`Device ${deviceName(d)}, ${d.type}${former.has(d.id) ? ', no longer the grandmaster' : ''}`}><g class=${nodeClass(d.type, former.has(d.id))} data-device=${d.id}>
        <rect x=${p.x - box.halfWidth} y=${p.y - box.halfHeight} width=${2 * box.halfWidth} height=${2 * box.halfHeight} rx="8" />
        <text x=${p.x} y=${p.y - 4} text-anchor="middle">${deviceName(d)}</text>
        <text class="sub" x=${p.x} y=${p.y + 13} text-anchor="middle">${former.has(d.id) ? `${d.type} (former)` : d.type}</text></g></a>`; })}
    </svg></div>`;
}

export function DevicesMap() {
  const load = useMemo(mapLoader, []);
  const { data, error } = usePoll(load, 3000);
  if (!data) return html`<${Page} title="Devices map"><${ErrorBox} error=${error} /><${Loading} /></${Page}>`;
  return html`<${Page} title="Devices map"><${ErrorBox} error=${error} />
    <${MapDrawing} data=${data} />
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
  const { data: answer, error } = usePoll(() => getById('devices', id), 3000, [id]);
  const gone = error && error.status === 404;
  const data = !gone && answer;
  return html`<${Page} title=${'Device ' + (data ? deviceName(data) : '#' + id)}><${ErrorBox} error=${gone ? null : error} />
    ${gone ? html`<${NotInModel} what=${'Device #' + id} never=${error.never} />` : data ? html`<dl class="kv">${deviceFields
      .map(([k, label]) => html`<div><dt>${label}</dt><dd data-field=${k}>${String(shownValue(data, k) ?? '–')}</dd></div>`)}</dl>
      <h2>Ports</h2><ul>${(data.instances || []).map((i) => html`<li><a href=${'#/instances/' + i}>Instance #${i}</a></li>`)}</ul>`
    : html`<${Loading} />`}</${Page}>`;
}

// The vendor list: one row per vendor heading and per device. Which device has which
// vendor is fetched as two columns, again only when the device list gained or lost
// elements or a minute passed; the devices in sight are fetched whole each poll, in index
// runs.
function vendorRows(list) {
  const groups = new Map();
  list.forEach((d, index) => {
    const v = d.vendor || 'Unknown';
    if (!groups.has(v)) groups.set(v, []);
    groups.get(v).push({ index, id: d.id });
  });
  const rows = [];
  for (const [vendor, devices] of groups) rows.push({ vendor, count: devices.length, first: devices[0] }, ...devices);
  return { rows, vendors: groups.size, devices: list.length };
}

const vendorRowHeight = 32;
const vendorHeight = 560;
const vendorIndexMs = 60000;
function vendorLoader(win) {
  let index = null;
  const details = new Map();
  return async () => {
    const mark = await listMark('devices');
    if (!index || index.mark !== mark || Date.now() - index.at > vendorIndexMs) {
      const list = mark === '0' ? [] : await getColumns('devices', ['id', 'vendor']);
      index = { mark, at: Date.now(), ...vendorRows(list) };
    }
    // Before the first drawing, the rows a box at the top shows.
    const { first, last } = win.current.last > win.current.first ? win.current
      : { first: 0, last: Math.ceil(vendorHeight / vendorRowHeight) + 4 };
    const shown = index.rows.slice(first, last).map((r) => (r.vendor ? r.first : r));
    const pages = await Promise.all(runsOf(shown.map((r) => r.index))
      .map((r) => get(`/api/current/devices/[${r.start},${r.count}]`).catch(() => [])));
    if (details.size > 2000) details.clear();
    const idAt = new Map();
    for (const d of pages.flat()) {
      details.set(d.id, d);
      idAt.set(d._index, d.id);
    }
    // A device no longer where the index has it: the index is fetched again next time.
    if (shown.some((r) => idAt.get(r.index) !== r.id)) index.at = 0;
    return { ...index, details };
  };
}

export function DevicesVendors() {
  const win = useRef({ first: 0, last: 0 });
  const load = useMemo(() => vendorLoader(win), []);
  const { data, error, reload } = usePoll(load, 5000);
  const w = useWindow(data ? data.rows.length : 0, vendorRowHeight, vendorHeight);
  win.current = { first: w.first, last: w.last };
  // Rows scrolled into sight are fetched once the scrolling rests.
  useEffect(() => {
    if (!data) return undefined;
    const t = setTimeout(reload, 150);
    return () => clearTimeout(t);
  }, [w.first, w.last, !!data]);
  if (!data) return html`<${Page} title="Devices by vendor"><${ErrorBox} error=${error} /><${Loading} /></${Page}>`;
  const height = { height: vendorRowHeight + 'px' };
  const row = (r) => {
    if (r.vendor) {
      const image = data.details.get(r.first.id)?._links?.vendorImage || '/img/vendors/unknown.png';
      return html`<tr key=${'v' + r.vendor} class="vendor-head" style=${height}><th colspan="3" scope="colgroup">
        <img class="vendor-logo" src=${image} alt="" width="24" height="24" /> ${r.vendor} · ${r.count} devices</th></tr>`;
    }
    const d = data.details.get(r.id);
    return html`<tr key=${r.id} style=${height}><td><a href=${'#/devices/' + r.id}>${d ? deviceName(d) : '#' + r.id}</a></td>
      <td>${d ? d.type : '…'}</td><td>${d ? d.modelName || '–' : '…'}</td></tr>`;
  };
  const { first, last } = w;
  return html`<${Page} title="Devices by vendor"><${ErrorBox} error=${error} />
    <p class="muted"><span id="vendor-count">${data.vendors}</span> vendors, <span id="vendor-devices">${data.devices}</span> devices</p>
    <article class="card vendor-card"><div class="vtable" id="vendor-box" style=${{ maxHeight: vendorHeight + 'px' }} onScroll=${w.onScroll}>
      <table aria-label="Devices by vendor" aria-rowcount=${data.rows.length}>
        <thead><tr><th scope="col">Device</th><th scope="col">Type</th><th scope="col">Model</th></tr></thead>
        <tbody>
          ${first > 0 && html`<tr class="spacer" style=${{ height: first * vendorRowHeight + 'px' }}></tr>`}
          ${data.rows.slice(first, last).map(row)}
          ${last < data.rows.length && html`<tr class="spacer" style=${{ height: (data.rows.length - last) * vendorRowHeight + 'px' }}></tr>`}
        </tbody>
      </table></div></article>
  </${Page}>`;
}
