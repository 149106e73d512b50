import { useRef, useState } from 'preact/hooks';
import { html, Page, ErrorBox, Loading, Table } from '../ui.js';
import { get, getColumns } from '../api.js';
import { usePoll } from '../poll.js';

const kinds = ['', 'sync', 'followUp', 'delayReq', 'delayResp', 'pDelayReq', 'pDelayResp', 'pDelayRespFollowUp',
  'announce', 'signalling', 'management'];
const pageSize = 50;

// The newest page first; "Older" asks for the page before the oldest row shown by its
// position in the (filtered) list, which the reply carries, and keeps only older ids, so
// a page never repeats a row whatever ids the filter leaves out.
export function PacketList() {
  const [filter, setFilter] = useState({ messageFilter: '', scopeFilter: '', instanceFilter: '' });
  const [before, setBefore] = useState(null);  // {index, id} of the oldest row of the page shown
  const selector = before === null ? `[-1,${pageSize}]` : `[${Math.max(0, before.index - pageSize)},${Math.min(pageSize, before.index)}]`;
  const { data, error } = usePoll(() => get(`/api/current/packets/${selector}`, filter), before === null ? 2000 : 0,
    [selector, before && before.id, filter.messageFilter, filter.scopeFilter, filter.instanceFilter]);
  const rows = Array.isArray(data) ? data.filter((p) => before === null || p.id < before.id).reverse() : [];
  const set = (key) => (e) => { setBefore(null); setFilter({ ...filter, [key]: e.currentTarget.value.trim() }); };
  // A scope id is a number: any other text is said to be wrong, not dropped unseen.
  const [scopeError, setScopeError] = useState(null);
  const setScope = (e) => {
    const text = e.currentTarget.value.trim();
    if (text !== '' && !/^\d+$/.test(text)) {
      setScopeError({ message: `Scope id "${text}" is not a number: packets of every scope are shown.` });
      setBefore(null);
      setFilter((f) => ({ ...f, scopeFilter: '' }));
      return;
    }
    setScopeError(null);
    set('scopeFilter')(e);
  };
  // What the user sees: an id, or an address or clock identity, which names the instances
  // that have it (none: a filter that selects no packet).
  const [lookupError, setLookupError] = useState(null);
  // Look-ups of earlier texts may answer after the last one: only the newest may set the filter.
  const lookup = useRef(0);
  const setInstance = async (e) => {
    const text = e.currentTarget.value.trim();
    const mine = ++lookup.current;
    setBefore(null);
    setLookupError(null);
    if (text === '' || /^\d+$/.test(text)) return setFilter((f) => ({ ...f, instanceFilter: text }));
    try {
      const list = await getColumns('instances', ['id', 'address', 'portIdentity']);
      if (mine !== lookup.current) return;
      // tshark writes a clock identity as "020000.fffe.040003".
      const t = /^[0-9a-f]{6}\.[0-9a-f]{4}\.[0-9a-f]{6}$/i.test(text) ? text.replace(/\./g, '').toLowerCase() : text.toLowerCase();
      const ids = list.filter((i) => String(i.address || '').toLowerCase() === t ||
        String(i.portIdentity?.clockID || '').toLowerCase() === t || String(i.portIdentity?.value || '').toLowerCase() === t).map((i) => i.id);
      setFilter((f) => ({ ...f, instanceFilter: JSON.stringify(ids.length ? ids : [-1]) }));
    } catch (error) {
      if (mine === lookup.current) setLookupError(error);
    }
  };
  const oldest = rows.length ? rows[rows.length - 1] : null;
  const older = oldest && typeof oldest._index === 'number' && oldest._index > 0 ? { index: oldest._index, id: oldest.id } : null;
  return html`<${Page} title="Captured packets">
    <form class="filters" onSubmit=${(e) => e.preventDefault()}>
      <label>Message kind<select onChange=${set('messageFilter')}>${kinds.map((k) => html`<option value=${k}>${k || 'all'}</option>`)}</select></label>
      <label>Scope id<input id="packets-scope" size="6" inputmode="numeric" aria-invalid=${scopeError ? 'true' : undefined}
        onChange=${setScope} /></label>
      <label>Instance (id, address or clock id)<input id="packets-instance" size="24" onChange=${setInstance} /></label>
      <button type="button" id="packets-older" disabled=${older === null} onClick=${() => setBefore(older)}>Older</button>
      <button type="button" id="packets-newest" disabled=${before === null} onClick=${() => setBefore(null)}>Newest</button>
    </form>
    <${ErrorBox} error=${error || lookupError || scopeError} />
    ${data === undefined ? html`<${Loading} />` : html`<${Table} label="Packets" rowKey=${(p) => p.id} columns=${[
      { title: 'Id', cell: (p) => html`<a href=${'#/packets/' + p.id}>${p.id}</a>` },
      { title: 'Captured', cell: (p) => (p.captureTimestamp || '').replace('T', ' ') },
      { title: 'Message', cell: (p) => p.message },
      { title: 'Source', cell: (p) => p.sourcePortIdentity || p.sourceAddress },
      { title: 'Seq', cls: 'num', cell: (p) => p.sequenceID },
      { title: 'Domain', cls: 'num', cell: (p) => p.domain },
      { title: 'Length', cls: 'num', cell: (p) => p.len },
    ]} rows=${rows} />
    ${!rows.length && html`<p class="muted" id="packets-none">${filter.messageFilter || filter.scopeFilter || filter.instanceFilter
      ? 'No packet matches this filter.' : 'No packets yet.'}</p>`}`}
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

// A packet's dissection, or {missing} when the service holds no packet of that id: "$id"
// answers the first packet from the id on, so only an answer of the same id is this packet.
// Missing, the newest id tells one never captured from one dropped from memory.
async function loadPacket(id) {
  const missing = (error) => {
    if (error.status === 404) return null;
    throw error;
  };
  const [summary, details] = await Promise.all([get(`/api/current/packets/$${id}`).catch(missing),
    get(`/api/current/packets/$${id}/details`).catch(missing)]);
  if (summary && summary.id === Number(id) && details) return { details };
  const newest = await get('/api/current/packets/[-1,1]');
  const last = Array.isArray(newest) && newest.length ? newest[0].id : null;
  return { missing: last === null || Number(id) > last ? 'never' : 'dropped' };
}

const missingText = {
  never: 'No packet with this id has been captured.',
  dropped: 'This packet is no longer in memory: the oldest packets are dropped to make room for new ones.',
};

export function PacketDetail({ id }) {
  const valid = /^\d+$/.test(id);
  const { data: answer, error } = usePoll(() => (valid ? loadPacket(id) : Promise.resolve({ missing: 'never' })), 0, [id]);
  const data = answer && answer.details;
  const raw = data && data.raw;
  const tree = data ? Object.fromEntries(Object.entries(data).filter(([k]) => k !== 'raw')) : {};
  return html`<${Page} title=${'Packet ' + id} actions=${html`<a class="button" href="#/packets">Back to the list</a>`}>
    <${ErrorBox} error=${error} />
    ${answer && answer.missing ? html`<p class="note" id="packet-missing" role="status">${missingText[answer.missing]}</p>`
    : answer === undefined ? (error ? '' : html`<${Loading} />`) : html`<ul class="tree" aria-label="Dissection">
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
