import { html, Page, ErrorBox, Loading } from '../ui.js';
import { get } from '../api.js';
import { usePoll } from '../poll.js';

export function Supervision() {
  const { data, error } = usePoll(() => get('/api/supervision'), 5000);
  const off = error && error.status === 404;
  const appliances = (data && (data.appliances || data)) || [];
  return html`<${Page} title="Supervision">
    ${off ? html`<p class="muted">No supervisor runs: no switches or time servers are configured for polling.</p>` : html`<${ErrorBox} error=${error} />`}
    ${!data && !error && html`<${Loading} />`}
    ${Array.isArray(appliances) && appliances.map((a) => html`<article class="card"><h2>${a.name || a.host || a.address || 'Appliance'}</h2>
      <dl class="kv small">${Object.entries(a).filter(([, v]) => v === null || typeof v !== 'object')
        .map(([k, v]) => html`<div><dt>${k}</dt><dd>${String(v)}</dd></div>`)}</dl></article>`)}
  </${Page}>`;
}
