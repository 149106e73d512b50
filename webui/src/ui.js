// Shared building blocks of the views. Text always goes in as text: htm escapes it.
import { h } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import htm from 'htm';

export const html = htm.bind(h);

export const Icon = ({ name }) => html`<span class="icon" aria-hidden="true">${name}</span>`;

export function ErrorBox({ error }) {
  if (!error) return null;
  return html`<p class="error" role="alert"><${Icon} name="error_outline" /> ${error.message || String(error)}</p>`;
}

export function Page({ title, children, actions }) {
  return html`<section class="page">
    <header class="page-head"><h1>${title}</h1>${actions}</header>
    ${children}
  </section>`;
}

export const Loading = () => html`<p class="muted">Loading…</p>`;

// What a page for a model object says once the model no longer holds it: events and links
// keep naming a port the model replaced (a placeholder, after a changeover) or dropped.
// An id past any the model has given was never in it.
export const NotInModel = ({ what, never }) => html`<p class="note" id="not-in-model" role="status">${never
  ? `${what} has never been in the model.`
  : html`${what} is no longer in the model.${' '}<span class="muted">Events and links made before it left still name it.</span>`}</p>`;

// Nanoseconds as a readable interval.
export function fmtNs(value) {
  if (value === null || value === undefined || Number.isNaN(value)) return '–';
  const a = Math.abs(value);
  if (a >= 1e9) return (value / 1e9).toFixed(3) + ' s';
  if (a >= 1e6) return (value / 1e6).toFixed(3) + ' ms';
  if (a >= 1e3) return (value / 1e3).toFixed(3) + ' µs';
  return value + ' ns';
}

export function fmtTime(seconds) {
  if (!seconds) return '–';
  return new Date(seconds * 1000).toISOString().replace('T', ' ').replace(/\.\d+Z$/, '');
}

export function fmtBytes(n) {
  if (n >= 1 << 20) return (n / (1 << 20)).toFixed(1) + ' MiB';
  if (n >= 1024) return (n / 1024).toFixed(1) + ' KiB';
  return n + ' B';
}

export { scopeName, deviceName } from './names.js';

export function stateClass(state) {
  const s = String(state || '').toLowerCase();
  if (s.includes('uncalibrated')) return 'state uncal';
  if (s.includes('pre')) return 'state pre';
  if (s.includes('transmitter') || s.includes('master')) return 'state tx';
  if (s.includes('receiver') || s.includes('slave')) return 'state rx';
  if (s.includes('passive')) return 'state passive';
  if (s.includes('fault') || s.includes('disabled')) return 'state bad';
  return 'state';
}

export const State = ({ value }) => html`<span class=${stateClass(value)}>${value || 'unknown'}</span>`;

// Rows in the order a column's sort key gives, ascending or descending.
export function sortRows(rows, columns, sort) {
  const column = sort && columns[sort.col];
  if (!column || !column.sort) return rows;
  const key = column.sort;
  const dir = sort.dir;
  return [...rows].sort((a, b) => {
    const x = key(a);
    const y = key(b);
    if (x === y) return 0;
    if (x === undefined || x === null) return 1;
    if (y === undefined || y === null) return -1;
    return (x < y ? -1 : 1) * dir;
  });
}

// Column headings: those with a sort key are buttons that sort by them.
function Head({ columns, sort, setSort }) {
  return html`<thead><tr>${columns.map((c, n) => {
    if (!c.sort || !setSort) return html`<th scope="col">${c.title}</th>`;
    const active = sort && sort.col === n;
    return html`<th scope="col" aria-sort=${active ? (sort.dir > 0 ? 'ascending' : 'descending') : 'none'}>
      <button type="button" class="sort" onClick=${() => setSort({ col: n, dir: active ? -sort.dir : 1 })}>
        ${c.title}${active ? (sort.dir > 0 ? ' ▲' : ' ▼') : ''}</button></th>`;
  })}</tr></thead>`;
}

// A table that renders only the rows in sight. Rows may wrap, so each drawn row's height is
// measured and kept by its key; rows not yet drawn count as the mean measured height. The
// spacers then hold the true height of the rows above and below, and every row can be
// scrolled to at any width. Columns with a sort key sort by it when their heading is pressed.
const rowHeight = 32;
const overscanPx = 160;
export function VirtualTable({ columns, rows, height = 520, rowKey, label }) {
  const [top, setTop] = useState(0);
  const [sort, setSort] = useState(null);
  const [, setMeasured] = useState(0);
  const box = useRef(null);
  const heights = useRef({ width: 0, byKey: new Map(), sum: 0 });
  const sorted = sortRows(rows, columns, sort);
  const keyOf = (row, n) => (rowKey ? rowKey(row) : n);
  const known = heights.current;
  const guess = known.byKey.size ? known.sum / known.byKey.size : rowHeight;
  // Offsets of the rows in sight only; the rest is summed without keeping it.
  let first = 0;
  let offset = 0;
  for (; first < sorted.length; ++first) {
    const h = known.byKey.get(keyOf(sorted[first], first)) ?? guess;
    if (offset + h > top - overscanPx) break;
    offset += h;
  }
  const above = offset;
  let last = first;
  for (; last < sorted.length && offset < top + height + overscanPx; ++last)
    offset += known.byKey.get(keyOf(sorted[last], last)) ?? guess;
  let below = 0;
  for (let n = last; n < sorted.length; ++n) below += known.byKey.get(keyOf(sorted[n], n)) ?? guess;
  const slice = sorted.slice(first, last);
  useLayoutEffect(() => {
    const root = box.current;
    if (!root) return;
    // Another width wraps rows anew: what was measured before no longer holds.
    if (root.clientWidth !== known.width) {
      known.width = root.clientWidth;
      known.byKey.clear();
      known.sum = 0;
    }
    let changed = false;
    root.querySelectorAll('tbody > tr[data-row]').forEach((tr, n) => {
      const key = keyOf(slice[n], first + n);
      const h = tr.getBoundingClientRect().height;
      const old = known.byKey.get(key);
      if (old !== undefined && Math.abs(old - h) < 0.5) return;
      known.sum += h - (old ?? 0);
      known.byKey.set(key, h);
      changed = true;
    });
    if (changed) setMeasured((m) => m + 1);
  });
  useLayoutEffect(() => {
    const root = box.current;
    if (!root || typeof ResizeObserver !== 'function') return undefined;
    const watch = new ResizeObserver(() => { if (root.clientWidth !== known.width) setMeasured((m) => m + 1); });
    watch.observe(root);
    return () => watch.disconnect();
  }, []);
  return html`<div class="vtable" ref=${box} style=${{ maxHeight: height + 'px' }}
      onScroll=${(e) => setTop(e.currentTarget.scrollTop)}>
    <table aria-label=${label} aria-rowcount=${sorted.length}>
      <${Head} columns=${columns} sort=${sort} setSort=${setSort} />
      <tbody>
        ${first > 0 && html`<tr class="spacer" style=${{ height: above + 'px' }}></tr>`}
        ${slice.map((row, i) => html`<tr key=${keyOf(row, first + i)} data-row=${keyOf(row, first + i)} style=${{ height: rowHeight + 'px' }}>
          ${columns.map((c) => html`<td class=${c.cls || ''}>${c.cell(row)}</td>`)}</tr>`)}
        ${last < sorted.length && html`<tr class="spacer" style=${{ height: below + 'px' }}></tr>`}
      </tbody>
    </table>
  </div>`;
}

// A text filter over rows: every word must occur in the row's text (case ignored).
export function filterRows(rows, query, textOf) {
  const words = String(query || '').toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return rows;
  return rows.filter((row) => {
    const t = textOf(row).toLowerCase();
    return words.every((w) => t.includes(w));
  });
}

export function FilterBox({ value, onInput, label, id }) {
  return html`<label class="filter-box">${label}
    <input type="search" id=${id} value=${value} placeholder="address, clock id, state, scope"
      onInput=${(e) => onInput(e.currentTarget.value)} /></label>`;
}

export function Table({ columns, rows, label, rowKey }) {
  return html`<div class="table-wrap"><table aria-label=${label}>
    <${Head} columns=${columns} />
    <tbody>${rows.map((row, i) => html`<tr key=${rowKey ? rowKey(row) : i}>
      ${columns.map((c) => html`<td class=${c.cls || ''}>${c.cell(row)}</td>`)}</tr>`)}</tbody>
  </table></div>`;
}

export function KeyValues({ data, keys }) {
  return html`<dl class="kv">${keys.map(([label, value]) => html`<div><dt>${label}</dt><dd>${value}</dd></div>`)}</dl>`;
}

export function Stat({ label, value, id }) {
  return html`<div class="stat" data-stat=${id}><div class="stat-value">${value}</div><div class="stat-label">${label}</div></div>`;
}

// An in-page question before something that cannot be undone. Escape, or a click
// elsewhere, answers No; Tab and Shift+Tab stay on its two buttons until it is answered.
// However it closes, the focus goes back to the control that opened it (to the view when
// that control is gone), unless the user or an answer has put it somewhere else.
export function Confirm({ question, onYes, onNo, opener }) {
  const box = useRef(null);
  // Taken while rendering, before No takes the focus.
  const [from] = useState(() => opener || document.activeElement);
  const no = useRef(onNo);
  no.current = onNo;
  useLayoutEffect(() => {
    const root = box.current;
    // Once: a later drawing of the view must not move the focus from Yes back to No.
    root.querySelector('.confirm-no').focus();
    // In the capture phase, before the clicked control's own handler, which may ask anew.
    const away = (e) => { if (!root.contains(e.target)) no.current(); };
    document.addEventListener('click', away, true);
    return () => {
      document.removeEventListener('click', away, true);
      // A click on no control leaves the focus on the page or on the view that holds it.
      const view = document.getElementById('content');
      const at = document.activeElement;
      if (at && at !== document.body && at !== view && !root.contains(at)) return;
      if (from && from.isConnected && !from.disabled && from !== document.body) from.focus();
      else view?.focus();
    };
  }, []);
  const keys = (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      onNo();
    } else if (e.key === 'Tab') {
      const buttons = [...e.currentTarget.querySelectorAll('button')];
      const at = buttons.indexOf(document.activeElement);
      e.preventDefault();
      buttons[(at + (e.shiftKey ? buttons.length - 1 : 1)) % buttons.length].focus();
    }
  };
  return html`<div class="confirm" role="alertdialog" aria-label="Confirm" ref=${box} onKeyDown=${keys}>
    <span>${question}</span>
    <button type="button" class="danger confirm-yes" onClick=${onYes}>Yes</button>
    <button type="button" class="tab confirm-no" onClick=${onNo}>No</button></div>`;
}
