import { useState } from 'preact/hooks';
import { html, Page, ErrorBox, Loading, VirtualTable, Table } from '../ui.js';
import { get } from '../api.js';
import { usePoll } from '../poll.js';

const severities = ['Debug', 'Info', 'Notice', 'Warning', 'Error', 'Critical', 'Alert', 'Emergency'];
const rank = (s) => { const i = severities.indexOf(s); return i < 0 ? 1 : i; };

// The newest 1000 events; the list index 0 is the newest.
const loadEvents = () => get('/api/events/[0,1000]');

export function Events() {
  const [min, setMin] = useState('Debug');
  const { data, error } = usePoll(loadEvents, 3000);
  const rows = (data || []).filter((e) => rank(e.severity) >= rank(min));
  return html`<${Page} title="Events" actions=${html`<label class="inline">Severity at least
      <select value=${min} onChange=${(e) => setMin(e.currentTarget.value)}>${severities.map((s) => html`<option>${s}</option>`)}</select></label>`}>
    <${ErrorBox} error=${error} />
    ${!data ? html`<${Loading} />` : html`<p class="muted"><span id="event-count">${rows.length}</span> events shown</p>
    <${VirtualTable} label="Events" rows=${rows} rowKey=${(e) => e.id} columns=${[
      { title: 'Time', cell: (e) => (e.timestamp || '').replace('T', ' ').slice(0, 23) },
      { title: 'Severity', cell: (e) => html`<span class=${'sev sev-' + String(e.severity).toLowerCase()}>${e.severity}</span>` },
      { title: 'Event', cell: (e) => e.event },
      { title: 'Description', cls: 'wide', cell: (e) => e.brief },
      { title: 'Instance', cell: (e) => (e.instance !== undefined ? html`<a href=${'#/instances/' + e.instance}>#${e.instance}</a>` : '–') },
    ]} />`}
  </${Page}>`;
}

export function EventAnalysis() {
  const { data, error } = usePoll(loadEvents, 5000);
  const counts = new Map();
  for (const e of data || []) {
    const row = counts.get(e.event) || { event: e.event, total: 0 };
    row.total += 1;
    row[e.severity] = (row[e.severity] || 0) + 1;
    counts.set(e.event, row);
  }
  const rows = [...counts.values()].sort((a, b) => b.total - a.total);
  return html`<${Page} title="Analysis of events"><${ErrorBox} error=${error} />
    ${!data ? html`<${Loading} />` : html`<${Table} label="Events per kind" columns=${[
      { title: 'Event', cell: (r) => r.event },
      { title: 'Total', cls: 'num', cell: (r) => r.total },
      ...['Info', 'Notice', 'Warning', 'Error', 'Critical'].map((s) => ({ title: s, cls: 'num', cell: (r) => r[s] || 0 })),
    ]} rows=${rows} />`}
  </${Page}>`;
}
