import { useState, useEffect } from 'preact/hooks';
import { signal } from '@preact/signals';
import { html, Page, ErrorBox, Loading, VirtualTable, Table } from '../ui.js';
import { get, eventTotal, eventRows, isTransient, serviceBack } from '../api.js';
import { usePoll } from '../poll.js';

const severities = ['Debug', 'Info', 'Notice', 'Warning', 'Error', 'Critical', 'Alert', 'Emergency'];
const rank = (s) => { const i = severities.indexOf(s); return i < 0 ? 1 : i; };

// The newest 1000 events (the list index 0 is the newest) and how many there are.
const shownEvents = 1000;
const eventKeys = ['id', 'timestamp', 'severity', 'event', 'brief', 'instance', 'packet'];
// The list is fetched again only when its newest event or its length changed.
let lastEvents = null;
const loadEvents = async () => {
  const [newest, total] = await Promise.all([get('/api/events/0/id').catch(() => null), eventTotal()]);
  if (lastEvents && lastEvents.newest === newest && lastEvents.total === total) return lastEvents;
  const list = total ? await eventRows(0, shownEvents, eventKeys) : [];
  lastEvents = { list, total, newest };
  return lastEvents;
};

// Capture times of the packets events refer to, looked up for the rows in view only, once
// per packet, and again once the service answers again when it did not answer. Several
// events may name one packet (New Device beside New Instance): every row that shows it
// redraws when the answer comes, through the signal it reads. An imported event's own time
// is the import's; its packet's is when it happened.
const packetTimes = new Map();
const packetTimesChanged = signal(0);
function lookUpPacket(id) {
  if (packetTimes.has(id)) return;
  packetTimes.set(id, null);
  const done = (value) => { packetTimes.set(id, value); packetTimesChanged.value += 1; };
  // "$id" answers the first packet from that id on: only the same id is this packet.
  get(`/api/current/packets/$${id}`).then((p) => done(p && p.id === id ? p.captureTimestamp : ''),
    (error) => (isTransient(error) ? packetTimes.delete(id) : done('')));
}
function EventTime({ e }) {
  packetTimesChanged.value;  // subscribes this row to every answer
  const back = serviceBack.value;  // and to the service answering again
  const known = e.packet !== undefined ? packetTimes.get(e.packet) : undefined;
  useEffect(() => {
    if (e.packet !== undefined) lookUpPacket(e.packet);
  }, [e.packet, back]);
  const own = (e.timestamp || '').replace('T', ' ').slice(0, 23);
  if (known) return html`<a class="event-time" data-packet=${e.packet} href=${'#/packets/' + e.packet}
    title=${'Captured; event raised ' + own}>${known.replace('T', ' ').slice(0, 23)}</a>`;
  return html`<span class="event-time" title=${e.packet !== undefined ? 'The packet is no longer in memory' : ''}>${own}</span>`;
}

// The service keeps the newest 4096 events; past that each new one drops the oldest.
const eventCap = 4096;

export function Events() {
  const [min, setMin] = useState('Debug');
  const { data, error } = usePoll(loadEvents, 3000);
  const rows = (data ? data.list : []).filter((e) => rank(e.severity) >= rank(min));
  return html`<${Page} title="Events" actions=${html`<label class="inline">Severity at least
      <select value=${min} onChange=${(e) => setMin(e.currentTarget.value)}>${severities.map((s) => html`<option>${s}</option>`)}</select></label>`}>
    <${ErrorBox} error=${error} />
    ${!data ? html`<${Loading} />` : html`<p class="muted"><span id="event-count">${rows.length}</span> events shown
      (<span id="event-window">newest ${data.list.length} of ${data.total}</span>). Times are packet capture times (UTC) where an event has a packet.</p>
    ${data.total >= eventCap && html`<p class="note" id="events-dropped">The list is at the service's cap of ${eventCap.toLocaleString('en')} events: older events were dropped to make room.</p>`}
    <${VirtualTable} label="Events" rows=${rows} rowKey=${(e) => e.id} columns=${[
      { title: 'Time (UTC)', cell: (e) => html`<${EventTime} e=${e} />` },
      { title: 'Severity', cell: (e) => html`<span class=${'sev sev-' + String(e.severity).toLowerCase()}>${e.severity}</span>` },
      { title: 'Event', cell: (e) => e.event },
      { title: 'Description', cls: 'wide', cell: (e) => e.brief },
      { title: 'Instance', cell: (e) => (e.instance !== undefined ? html`<a href=${'#/instances/' + e.instance}>#${e.instance}</a>` : '–') },
    ]} />`}
  </${Page}>`;
}

// Every event's kind and severity, in pages of key selections (small replies), up to a
// bound; the view says when it counted fewer than the service holds.
const analysisPage = 5000;
const analysisLimit = 100000;
async function loadEventKinds() {
  const total = await eventTotal();
  const kinds = [];
  const severitiesOf = [];
  for (let start = 0; start < Math.min(total, analysisLimit); start += analysisPage) {
    const [k, v] = await Promise.all([get(`/api/events/[${start},${analysisPage}]/event`), get(`/api/events/[${start},${analysisPage}]/severity`)]);
    if (!Array.isArray(k) || !k.length) break;
    kinds.push(...k);
    severitiesOf.push(...v);
  }
  return { kinds, severities: severitiesOf, total };
}

export function EventAnalysis() {
  const { data, error } = usePoll(loadEventKinds, 10000);
  const counts = new Map();
  const kinds = data ? data.kinds : [];
  kinds.forEach((kind, n) => {
    const severity = data.severities[n];
    const row = counts.get(kind) || { event: kind, total: 0 };
    row.total += 1;
    row[severity] = (row[severity] || 0) + 1;
    counts.set(kind, row);
  });
  const rows = [...counts.values()].sort((a, b) => b.total - a.total);
  return html`<${Page} title="Analysis of events"><${ErrorBox} error=${error} />
    ${!data ? html`<${Loading} />` : html`<p class="muted">Counted: <span id="analysis-counted">${kinds.length === data.total
      ? `all ${data.total} events` : `the newest ${kinds.length} of ${data.total} events`}</span>.</p>
    <${Table} label="Events per kind" columns=${[
      { title: 'Event', cell: (r) => r.event },
      { title: 'Total', cls: 'num', cell: (r) => r.total },
      ...['Info', 'Notice', 'Warning', 'Error', 'Critical'].map((s) => ({ title: s, cls: 'num', cell: (r) => r[s] || 0 })),
    ]} rows=${rows} />`}
  </${Page}>`;
}
