import { useState } from 'preact/hooks';
import { html, Page, ErrorBox, Loading } from '../ui.js';
import { get, put, session } from '../api.js';
import { usePoll } from '../poll.js';

const sections = ['capture', 'api', 'event', 'statistics', 'supervision', 'memory', 'logging', 'evaluation',
  'remote', 'terminology', 'users'];

// Validator messages are sentences joined by blanks.
const splitMessages = (text) => String(text || '').split(/(?<=\.)\s+(?=[A-Z])/).filter(Boolean);
const words = (key) => key.replace(/([a-z])([A-Z])/g, '$1 $2').toLowerCase().replace(/[^a-z0-9 ]/g, '');

// Each message goes next to the field whose name words it mentions most; the rest above.
export function placeMessages(messages, paths) {
  const byPath = new Map();
  const general = [];
  for (const m of messages) {
    const lower = m.toLowerCase();
    let best = null;
    let bestScore = 0;
    for (const p of paths) {
      const parts = p.split('.').map(words);
      let score = 0;
      parts.forEach((w, i) => { if (new RegExp(`\\b${w}\\b`).test(lower)) score += i === parts.length - 1 ? 2 : 1; });
      if (score > bestScore) { best = p; bestScore = score; }
    }
    if (best && bestScore >= 2) {
      if (!byPath.has(best)) byPath.set(best, []);
      byPath.get(best).push(m);
    } else general.push(m);
  }
  return { byPath, general };
}

// The section as rows: a field per value; an array as a heading with "Add", and each of
// its elements as a heading with "Remove" followed by the element's fields.
function flatten(value, prefix, out) {
  if (Array.isArray(value)) {
    out.push({ kind: 'array', path: prefix, value });
    value.forEach((v, i) => {
      const path = prefix ? `${prefix}.${i}` : String(i);
      out.push({ kind: 'element', path, value: v });
      // An object element shows its fields; anything else is one field of its own.
      if (v && typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length) flatten(v, path, out);
      else out.push({ kind: 'field', path, value: v });
    });
  } else if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) flatten(v, prefix ? `${prefix}.${k}` : k, out);
  } else out.push({ kind: 'field', path: prefix, value });
  return out;
}

function getPath(object, path) {
  return path === '' ? object : path.split('.').reduce((o, k) => (o === undefined || o === null ? o : o[k]), object);
}

function setPath(object, path, value) {
  const keys = path.split('.');
  let o = object;
  for (const k of keys.slice(0, -1)) o = o[k];
  o[keys[keys.length - 1]] = value;
}

// A new element shaped like the first one, its values emptied; a blank text without one.
function blankLike(value) {
  if (Array.isArray(value)) return [];
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, blankLike(v)]));
  if (typeof value === 'number') return 0;
  if (typeof value === 'boolean') return false;
  return '';
}

// Read-only accounts see every field but cannot type into it.
function Field({ path, value, onChange, messages, readOnly }) {
  const id = 'cfg-' + path.replace(/\W/g, '-');
  let input;
  if (typeof value === 'boolean') {
    input = html`<input id=${id} type="checkbox" checked=${value} disabled=${readOnly} onChange=${(e) => onChange(e.currentTarget.checked)} />`;
  } else if (typeof value === 'number') {
    input = html`<input id=${id} type="text" inputmode="numeric" value=${String(value)} readOnly=${readOnly}
      onChange=${(e) => { const t = e.currentTarget.value.trim(); const n = Number(t); onChange(t !== '' && !Number.isNaN(n) ? n : t); }} />`;
  } else if (typeof value === 'string') {
    input = html`<input id=${id} type="text" value=${value} readOnly=${readOnly} onChange=${(e) => onChange(e.currentTarget.value)} />`;
  } else {
    input = html`<textarea id=${id} rows="4" readOnly=${readOnly} onChange=${(e) => { try { onChange(JSON.parse(e.currentTarget.value)); } catch { onChange(e.currentTarget.value); } }}>${JSON.stringify(value, null, 2)}</textarea>`;
  }
  return html`<div class=${'field-row' + (messages ? ' invalid' : '')}>
    <label for=${id}>${path}</label>${input}
    ${messages && html`<p class="field-error" role="alert">${messages.join(' ')}</p>`}</div>`;
}

// A draft outlives the view: left unsaved, it is there again on the way back, and closing or
// reloading the tab asks first, whichever view is open then.
let keptDraft = null;
const askBeforeUnload = (e) => {
  e.preventDefault();
  e.returnValue = '';
};
function keepDraft(draft) {
  if (draft && !keptDraft) window.addEventListener('beforeunload', askBeforeUnload);
  if (!draft && keptDraft) window.removeEventListener('beforeunload', askBeforeUnload);
  keptDraft = draft;
}

export function Config() {
  const [section, setSection] = useState('capture');
  const user = session.value && session.value.username;
  // Another user of the tab does not get it.
  const [draft, setDraftState] = useState(() => (keptDraft && keptDraft.user === user ? keptDraft.doc : null));
  const [restored] = useState(() => !!(keptDraft && keptDraft.user === user));
  const setDraft = (next) => {
    keepDraft(next ? { user, doc: next } : null);
    setDraftState(next);
  };
  const [result, setResult] = useState(null);
  const { data, error, reload } = usePoll(() => get('/api/config'), 0);
  const doc = draft || data;
  const writable = session.value && session.value.writeAccess;
  const part = doc ? doc[section] : undefined;
  const rows = part && typeof part === 'object' ? flatten(part, '', []) : [{ kind: 'field', path: '', value: part }];
  const placed = result && result.messages ? placeMessages(result.messages, rows.filter((r) => r.kind === 'field').map((r) => r.path)) : null;
  const edit = (fn) => {
    const next = JSON.parse(JSON.stringify(doc));
    fn(next);
    setDraft(next);
  };
  const change = (path, value) => edit((next) => {
    if (path === '') next[section] = value;
    else setPath(next[section], path, value);
  });
  const add = (path) => edit((next) => {
    const list = getPath(next[section], path);
    list.push(list.length ? blankLike(list[0]) : '');
  });
  const remove = (path) => edit((next) => {
    const keys = path.split('.');
    const list = getPath(next[section], keys.slice(0, -1).join('.'));
    list.splice(Number(keys[keys.length - 1]), 1);
  });
  const label = (path) => path.replace(/^\./, '') || section;
  const save = async () => {
    setResult(null);
    try {
      const body = { ...doc };
      delete body.message;
      await put('/api/config', body);
      setDraft(null);
      setResult({ ok: 'Saved. The service applies the new configuration in a second.' });
      reload();
    } catch (err) {
      const messages = err.status === 400 && err.body && err.body.message ? splitMessages(err.body.message) : null;
      setResult({ messages, error: messages ? null : err });
    }
  };
  return html`<${Page} title="Configuration">
    <${ErrorBox} error=${error || (result && result.error)} />
    <div class="tabs" role="tablist" aria-label="Sections">${sections.map((s) => html`<button type="button" role="tab"
      aria-selected=${s === section ? 'true' : 'false'} class=${s === section ? 'tab active' : 'tab'} onClick=${() => setSection(s)}>${s}</button>`)}</div>
    ${!doc ? html`<${Loading} />` : html`<form class="config" onSubmit=${(e) => { e.preventDefault(); save(); }}>
      ${draft && html`<p class="note" id="config-draft" role="status">${restored
        ? 'Unsaved changes from your last visit to this view are kept here: save or discard them.'
        : 'Unsaved changes: they stay while you look at other views, until you save or discard them.'}</p>`}
      ${!writable && html`<p class="note" id="read-only-note">Your account may read but not change the configuration: its fields are read-only.</p>`}
      ${placed && placed.general.length > 0 && html`<div class="error" role="alert" id="config-errors">${placed.general.map((m) => html`<p>${m}</p>`)}</div>`}
      ${part === undefined ? html`<p class="muted">This section is not set; the service uses its defaults.</p>
        <button type="button" disabled=${!writable} onClick=${() => change('', {})}>Add the section</button>`
        : rows.map((r) => (r.kind === 'array' ? html`<div class="array-head" key=${section + r.path + '#'}>
            <strong>${label(r.path)}</strong> <span class="muted">(${r.value.length})</span>
            <button type="button" class="tab array-add" disabled=${!writable} onClick=${() => add(r.path)}>Add</button></div>`
          : r.kind === 'element' ? html`<div class="element-head" key=${section + r.path + '#'}>
            <span>${label(r.path)}</span>
            <button type="button" class="tab array-remove" disabled=${!writable} onClick=${() => remove(r.path)}>Remove</button></div>`
          : html`<${Field} key=${section + r.path} path=${r.path} value=${r.value}
          messages=${placed && placed.byPath.get(r.path)} readOnly=${!writable} onChange=${(v) => change(r.path, v)} />`))}
      ${result && result.ok && html`<p class="ok" role="status">${result.ok}</p>`}
      <div class="actions">
        <button type="submit" disabled=${!writable || !draft}>Save</button>
        <button type="button" disabled=${!draft} onClick=${() => { setDraft(null); setResult(null); }}>Discard changes</button>
      </div>
    </form>`}
  </${Page}>`;
}
