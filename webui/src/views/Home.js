import { html, Page } from '../ui.js';

export const cards = [
  ['scopes', 'scopes_overview', 'Scopes overview'],
  ['segments', 'scopes_segment', 'Scopes per segment'],
  ['map', 'devices_map', 'Devices map'],
  ['vendors', 'devices_vendors', 'Devices by vendor'],
  ['traffic', 'traffic_overview', 'Traffic overview'],
  ['history', 'traffic_history', 'Traffic history'],
  ['statistics', 'traffic_statistics', 'Traffic statistics'],
  ['analysis', 'analysis_statistics', 'Analysis statistics'],
  ['eventanalysis', 'analysis_events', 'Analysis of events'],
  ['packets', 'captured_packets', 'Captured packets'],
];

export function Home() {
  return html`<${Page} title="Views">
    <div class="cards thumbs">${cards.map(([route, thumb, title]) => html`<a class="card thumb" href=${'#/' + route}>
      <img src=${`/img/card_thumb_${thumb}.png`} alt="" width="320" height="180" loading="lazy" />
      <span>${title}</span></a>`)}</div>
  </${Page}>`;
}
