import { useState } from 'preact/hooks';
import { html, Page, ErrorBox, Loading, deviceName, scopeName } from '../ui.js';
import { get, getColumns, put, session } from '../api.js';
import { usePoll } from '../poll.js';
import { WindowedList } from '../windowed.js';

// Editable custom data of one object: its "custom" object as JSON text, or the named
// fields of a segment.
function Editor({ label, path, value, onSaved }) {
  const [text, setText] = useState(JSON.stringify(value, null, 2));
  const [state, setState] = useState(null);
  const writable = session.value && session.value.writeAccess;
  const save = async (e) => {
    e.preventDefault();
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      setState({ error: { message: 'This is not valid JSON.' } });
      return;
    }
    try {
      await put(path, body);
      setState({ ok: true });
      onSaved();
    } catch (err) {
      setState({ error: err });
    }
  };
  return html`<form class="custom-editor" onSubmit=${save}>
    <label>${label}<textarea rows="5" readOnly=${!writable} title=${writable ? undefined : 'Your account may read but not change this'} onInput=${(e) => setText(e.currentTarget.value)}>${text}</textarea></label>
    <button type="submit" disabled=${!writable}>Save</button>
    ${state && state.ok && html`<span class="ok">Saved.</span>`}
    <${ErrorBox} error=${state && state.error} />
  </form>`;
}

// The picker lists names only (long lists as a few columns); the chosen entry is fetched
// whole for its editor.
const kinds = {
  devices: { title: 'Devices', name: deviceName, path: (o) => `/api/current/devices/$${o.id}/custom`, value: (o) => o.custom,
    list: () => getColumns('devices', ['id', 'alias', 'custom/alias', 'clockID']) },
  scopes: { title: 'Scopes', name: scopeName, path: (o) => `/api/current/scopes/$${o.id}/custom`, value: (o) => o.custom },
  instances: { title: 'Instances', name: (o) => `#${o.id} ${o.address}`, path: (o) => `/api/current/instances/$${o.id}/custom`,
    value: (o) => o.custom, list: () => getColumns('instances', ['id', 'address']) },
  segments: { title: 'Segments', name: (o) => o.name || `Segment #${o.id}`, path: (o) => `/api/current/segments/$${o.id}`,
    value: (o) => ({ id: o.id, name: o.name || '', description: o.description || '' }) },
};

const pickerRow = 36;
const pickerHeight = 480;

export function Custom() {
  const [kind, setKind] = useState('devices');
  const [selected, setSelected] = useState(null);
  const k = kinds[kind];
  const { data, error, reload } = usePoll(() => (k.list ? k.list() : get(`/api/current/${kind}`)), 0, [kind]);
  const chosen = usePoll(() => (selected === null ? Promise.resolve(null) : get(`/api/current/${kind}/$${selected}`)), 0, [kind, selected]);
  const object = chosen.data && chosen.data.id === selected ? chosen.data : null;
  const list = data || [];
  const entry = (n) => {
    const o = list[n];
    return html`<li key=${o.id} style=${{ height: pickerRow + 'px' }}><button type="button" class=${o.id === selected ? 'active' : ''}
      onClick=${() => setSelected(o.id)}>${k.name(o, list)}</button></li>`;
  };
  return html`<${Page} title="Customisation">
    <nav class="tabs">${Object.entries(kinds).map(([name, v]) => html`<button type="button"
      class=${name === kind ? 'tab active' : 'tab'} onClick=${() => { setKind(name); setSelected(null); }}>${v.title}</button>`)}</nav>
    <${ErrorBox} error=${error || chosen.error} />
    ${!data ? html`<${Loading} />` : html`<div class="cols">
      <${WindowedList} key=${kind} id="picker" cls="picker" label=${k.title} count=${list.length} rowHeight=${pickerRow} height=${pickerHeight} renderRow=${entry} />
      ${object ? html`<${Editor} key=${kind + object.id} label=${'Custom data of ' + k.name(object, list)} path=${k.path(object)}
        value=${k.value(object)} onSaved=${() => { reload(); chosen.reload(); }} />` : html`<p class="muted">Choose an entry.</p>`}
    </div>`}
  </${Page}>`;
}
