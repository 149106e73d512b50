import { html, Page, ErrorBox, Loading } from '../ui.js';
import { get } from '../api.js';
import { usePoll } from '../poll.js';

export function Supervision() {
  // Asked only while the configuration names appliances: without a supervisor the
  // route answers 404.
  const { data, error } = usePoll(async () => {
    const config = await get('/api/config');
    const appliances = config.supervision && config.supervision.appliances;
    return Array.isArray(appliances) && appliances.length ? get('/api/supervision') : null;
  }, 5000);
  const off = data === null || (error && error.status === 404);
  const appliances = (data && (data.appliances || data)) || [];
  return html`<${Page} title="Supervision">
    ${off ? html`<p class="muted">No supervisor runs: no switches or time servers are configured for polling.</p>` : html`<${ErrorBox} error=${error} />`}
    ${data === undefined && !error && html`<${Loading} />`}
    ${Array.isArray(appliances) && appliances.map((a) => html`<article class="card"><h2>${a.name || a.host || a.address || 'Appliance'}</h2>
      <dl class="kv small">${Object.entries(a).filter(([, v]) => v === null || typeof v !== 'object')
        .map(([k, v]) => html`<div><dt>${k}</dt><dd>${String(v)}</dd></div>`)}</dl></article>`)}
  </${Page}>`;
}
