import { useState } from 'preact/hooks';
import { html, Page, ErrorBox, Loading, Table } from '../ui.js';
import { get } from '../api.js';
import { usePoll } from '../poll.js';

const kinds = ['', 'sync', 'followUp', 'delayReq', 'delayResp', 'pDelayReq', 'pDelayResp', 'pDelayRespFollowUp',
  'announce', 'signalling', 'management'];
const pageSize = 50;

// The newest page first; "older" moves the window back by ids.
export function PacketList() {
  const [filter, setFilter] = useState({ messageFilter: '', scopeFilter: '', instanceFilter: '' });
  const [start, setStart] = useState(null);
  const selector = start === null ? `[-1,${pageSize}]` : `[$${start},${pageSize}]`;
  const { data, error } = usePoll(() => get(`/api/current/packets/${selector}`, filter), start === null ? 2000 : 0,
    [selector, filter.messageFilter, filter.scopeFilter, filter.instanceFilter]);
  const rows = Array.isArray(data) ? [...data].reverse() : [];
  const set = (key) => (e) => { setStart(null); setFilter({ ...filter, [key]: e.currentTarget.value.trim() }); };
  const oldest = rows.length ? rows[rows.length - 1].id : null;
  return html`<${Page} title="Captured packets">
    <form class="filters" onSubmit=${(e) => e.preventDefault()}>
      <label>Message kind<select onChange=${set('messageFilter')}>${kinds.map((k) => html`<option value=${k}>${k || 'all'}</option>`)}</select></label>
      <label>Scope id<input size="6" inputmode="numeric" onChange=${set('scopeFilter')} /></label>
      <label>Instance id<input size="6" inputmode="numeric" onChange=${set('instanceFilter')} /></label>
      <button type="button" disabled=${oldest === null || oldest === 0} onClick=${() => setStart(Math.max(0, oldest - pageSize))}>Older</button>
      <button type="button" disabled=${start === null} onClick=${() => setStart(null)}>Newest</button>
    </form>
    <${ErrorBox} error=${error} />
    ${data === undefined ? html`<${Loading} />` : html`<${Table} label="Packets" rowKey=${(p) => p.id} columns=${[
      { title: 'Id', cell: (p) => html`<a href=${'#/packets/' + p.id}>${p.id}</a>` },
      { title: 'Captured', cell: (p) => (p.captureTimestamp || '').replace('T', ' ') },
      { title: 'Message', cell: (p) => p.message },
      { title: 'Source', cell: (p) => p.sourcePortIdentity || p.sourceAddress },
      { title: 'Seq', cls: 'num', cell: (p) => p.sequenceID },
      { title: 'Domain', cls: 'num', cell: (p) => p.domain },
      { title: 'Length', cls: 'num', cell: (p) => p.len },
    ]} rows=${rows} />`}
  </${Page}>`;
}

const isMeta = (k) => k.startsWith('_') || k === 'value';

// One dissection node: its title, its byte range, its value and its children.
function Node({ name, node, depth }) {
  if (node === null || typeof node !== 'object' || Array.isArray(node)) {
    return html`<li><span class="field">${name}</span>: <span class="value">${Array.isArray(node) ? JSON.stringify(node) : String(node)}</span></li>`;
  }
  const children = Object.keys(node).filter((k) => !isMeta(k))
    .sort((a, b) => (node[a]?._pos ?? 1e9) - (node[b]?._pos ?? 1e9));
  const range = node._offset !== undefined ? ` [${node._offset}+${node._len ?? '?'}]` : '';
  const label = html`<span class="field">${node._title || name}</span>${node.value !== undefined && html`: <span class="value">${String(node.value)}</span>`}<span class="muted">${range}</span>`;
  if (!children.length) return html`<li>${label}</li>`;
  return html`<li><details open=${depth < 1}><summary>${label}</summary>
    <ul>${children.map((k) => html`<${Node} key=${k} name=${k} node=${node[k]} depth=${depth + 1} />`)}</ul></details></li>`;
}

export function PacketDetail({ id }) {
  const { data, error } = usePoll(() => get(`/api/current/packets/$${id}/details`), 0, [id]);
  const raw = data && data.raw;
  const tree = data ? Object.fromEntries(Object.entries(data).filter(([k]) => k !== 'raw')) : {};
  return html`<${Page} title=${'Packet ' + id} actions=${html`<a class="button" href="#/packets">Back to the list</a>`}>
    <${ErrorBox} error=${error} />
    ${data === undefined ? html`<${Loading} />` : html`<ul class="tree" aria-label="Dissection">
      ${Object.keys(tree).sort((a, b) => (tree[a]?._pos ?? 1e9) - (tree[b]?._pos ?? 1e9))
        .map((k) => html`<${Node} key=${k} name=${k} node=${tree[k]} depth=${0} />`)}</ul>
      ${raw && html`<h2>Bytes (${raw.len})</h2><pre class="hex">${hexDump(raw.data)}</pre>`}`}
  </${Page}>`;
}

function hexDump(text) {
  const hex = String(text || '').replace(/^0x/, '');
  const lines = [];
  for (let i = 0; i < hex.length; i += 32) {
    const bytes = hex.slice(i, i + 32).match(/../g) || [];
    lines.push((i / 2).toString(16).padStart(4, '0') + '  ' + bytes.join(' '));
  }
  return lines.join('\n');
}
