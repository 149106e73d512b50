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

function flatten(value, prefix, out) {
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    for (const [k, v] of Object.entries(value)) flatten(v, prefix ? `${prefix}.${k}` : k, out);
  } else out.push([prefix, value]);
  return out;
}

function setPath(object, path, value) {
  const keys = path.split('.');
  let o = object;
  for (const k of keys.slice(0, -1)) o = o[k];
  o[keys[keys.length - 1]] = value;
}

function Field({ path, value, onChange, messages }) {
  const id = 'cfg-' + path.replace(/\W/g, '-');
  let input;
  if (typeof value === 'boolean') {
    input = html`<input id=${id} type="checkbox" checked=${value} onChange=${(e) => onChange(e.currentTarget.checked)} />`;
  } else if (typeof value === 'number') {
    input = html`<input id=${id} type="text" inputmode="numeric" value=${String(value)}
      onChange=${(e) => { const t = e.currentTarget.value.trim(); const n = Number(t); onChange(t !== '' && !Number.isNaN(n) ? n : t); }} />`;
  } else if (typeof value === 'string') {
    input = html`<input id=${id} type="text" value=${value} onChange=${(e) => onChange(e.currentTarget.value)} />`;
  } else {
    input = html`<textarea id=${id} rows="4" onChange=${(e) => { try { onChange(JSON.parse(e.currentTarget.value)); } catch { onChange(e.currentTarget.value); } }}>${JSON.stringify(value, null, 2)}</textarea>`;
  }
  return html`<div class=${'field-row' + (messages ? ' invalid' : '')}>
    <label for=${id}>${path}</label>${input}
    ${messages && html`<p class="field-error" role="alert">${messages.join(' ')}</p>`}</div>`;
}

export function Config() {
  const [section, setSection] = useState('capture');
  const [draft, setDraft] = useState(null);
  const [result, setResult] = useState(null);
  const { data, error, reload } = usePoll(() => get('/api/config'), 0);
  const doc = draft || data;
  const writable = session.value && session.value.writeAccess;
  const part = doc ? doc[section] : undefined;
  const fields = part && typeof part === 'object' && !Array.isArray(part) ? flatten(part, '', []) : [['', part]];
  const placed = result && result.messages ? placeMessages(result.messages, fields.map(([p]) => p)) : null;
  const change = (path, value) => {
    const next = JSON.parse(JSON.stringify(doc));
    if (path === '') next[section] = value;
    else setPath(next[section], path, value);
    setDraft(next);
  };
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
      ${placed && placed.general.length > 0 && html`<div class="error" role="alert" id="config-errors">${placed.general.map((m) => html`<p>${m}</p>`)}</div>`}
      ${part === undefined ? html`<p class="muted">This section is not set; the service uses its defaults.</p>
        <button type="button" onClick=${() => change('', {})}>Add the section</button>`
        : fields.map(([path, value]) => html`<${Field} key=${section + path} path=${path} value=${value}
          messages=${placed && placed.byPath.get(path)} onChange=${(v) => change(path, v)} />`)}
      ${result && result.ok && html`<p class="ok" role="status">${result.ok}</p>`}
      <div class="actions">
        <button type="submit" disabled=${!writable || !draft}>Save</button>
        <button type="button" disabled=${!draft} onClick=${() => { setDraft(null); setResult(null); }}>Discard changes</button>
      </div>
      ${!writable && html`<p class="muted">Your account may read but not change the configuration.</p>`}
    </form>`}
  </${Page}>`;
}
