// The one place that talks to the service: the "webUI" authorisation header, the
// session, 401 handling and back-off when the service is busy (504, or its own 503).
import { signal } from '@preact/signals';
import { sha256 } from '@noble/hashes/sha256';
import { utf8ToBytes } from '@noble/hashes/utils';

const storageKey = 'quorvane.session';
export const idleExpirySeconds = 900;

function loadSession() {
  try {
    const s = JSON.parse(sessionStorage.getItem(storageKey) || 'null');
    return s && typeof s.token === 'string' && typeof s.username === 'string' ? s : null;
  } catch {
    return null;
  }
}

// {token, username, writeAccess} or null when logged out.
export const session = signal(loadSession());
// Time of the last answered request: the session expires 900 s after it.
export const lastUse = signal(Date.now());
// Set when the service ended the session (401): the log-in view shows why.
export const sessionNote = signal('');

function setSession(value) {
  session.value = value;
  if (value) sessionStorage.setItem(storageKey, JSON.stringify(value));
  else sessionStorage.removeItem(storageKey);
}

// busy: the service's own refusal while it is busy (its 503 or 504): it answers, and the
// same request may be asked again later.
export class ApiError extends Error {
  constructor(status, message, body, busy = false) {
    super(message);
    this.status = status;
    this.body = body;
    this.busy = busy;
  }
}

function base64(bytes) {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text);
}

// Base64 of SHA-256 of a text: the client form of a password, and the log-in identifier.
export function hashText(text) {
  return base64(sha256(utf8ToBytes(text)));
}

function authHeader() {
  const s = session.value;
  return s ? { Authorization: `webUI ${s.token};${s.username}` } : {};
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The body of an answer as JSON, or as its text when it is none.
function parseBody(text) {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// Set while the service does not answer at all (no connection, no answer in time, or a
// proxy's 502/503): {since, next} in ms. Meanwhile one request at a time probes it, the first after 2 s,
// then at growing spacing up to 8 s; every other request fails at once without being
// sent, so that open tabs do not flood a restarting service.
export const serviceDown = signal(null);
const probeSpacing = [2000, 4000, 8000];
let probes = 0;
let probing = false;
export class DownError extends Error {
  constructor() {
    super('The service is not answering.');
    this.status = 0;
  }
}

// A failure that asking again later may mend: no answer, a proxy's 502 or 503, or the
// service busy.
export const isTransient = (error) => !!error && (error.status === 0 || error.status === 502 || error.status === 503 ||
  !!error.busy);

// Counts the times the service answered again after requests had failed for no fault of
// theirs (no answer, or busy): a view asks again then for what it failed to get.
export const serviceBack = signal(0);
let troubled = false;
function settled() {
  if (!troubled) return;
  troubled = false;
  ++serviceBack.value;
}
// probe: the request was sent while the service was known to be down. Requests that were
// already on their way when it went down do not stretch the spacing.
function noAnswer(probe) {
  if (serviceDown.value && !probe) return;
  const now = Date.now();
  const since = serviceDown.value ? serviceDown.value.since : now;
  serviceDown.value = { since, next: now + probeSpacing[Math.min(probes, probeSpacing.length - 1)] };
  ++probes;
}
function answered() {
  probes = 0;
  if (serviceDown.value) serviceDown.value = null;
}
// How long a request may wait for its answer to begin: a service that is stopped, or a path
// that drops its packets, refuses nothing, and one request left hanging would stop its
// poller for good. The service itself answers far sooner (1 s for its locks, then 504).
// What goes on the wire, a body sent or an answer's body, gets time besides at the slowest
// rate the service accepts (64 KiB a second); a body of unknown length as for 8 MiB.
const answerLimitMs = 15000;
const wireRate = (64 * 1024) / 1000;
const unknownLength = 8 << 20;

// The answer whole: its text, or a Blob. A hang counts as no answer. The body is read whole,
// not as a stream: the browser's network log shows a fetch read as a stream as aborted.
async function send(url, init, { sentBytes = 0, blob = false } = {}) {
  const down = serviceDown.value;
  if (down && (probing || Date.now() < down.next)) throw new DownError();
  probing = !!down;
  const abort = new AbortController();
  let timer = setTimeout(() => abort.abort(), answerLimitMs + sentBytes / wireRate);
  try {
    const response = await fetch(url, { ...init, signal: abort.signal });
    const gateway = response.status === 502 || response.status === 503;
    if (!gateway) answered();
    clearTimeout(timer);
    const length = Number(response.headers.get('Content-Length'));
    timer = setTimeout(() => abort.abort(), answerLimitMs + (length > 0 ? length : unknownLength) / wireRate);
    const body = blob && response.ok ? await response.blob() : await response.text();
    // A proxy's 502 or 503: the service behind it does not answer. The service's own 503
    // refuses this one request while it is busy: it is no outage.
    if (gateway) {
      if (busyRetryMs(response, body) === null) noAnswer(!!down);
      else answered();
    }
    return { response, body };
  } catch {
    noAnswer(!!down);
    throw new DownError();
  } finally {
    clearTimeout(timer);
    if (down) probing = false;
  }
}

// The service refuses while busy with a 503 whose JSON message says what it has too many of
// ("Too many uploads at once; try again later"); a proxy's 503 says nothing of the kind,
// whatever its headers.
const busyMessage = /^Too many [^;]+ at once; try again later$/;
function serviceRefusal(status, data) {
  return status === 503 && !!data && typeof data === 'object' && typeof data.message === 'string' &&
    busyMessage.test(data.message);
}

// The wait the service asks for in its own 503: its Retry-After within 0.5 to 10 s, 1 s
// without one; null for any other answer, a proxy's 503 among them.
export function busyRetryMs(response, text) {
  if (!serviceRefusal(response.status, typeof text === 'string' ? parseBody(text) : null)) return null;
  const after = response.headers.get('Retry-After');
  const seconds = after !== null && /^\s*\d+\s*$/.test(after) ? Number(after) : 1;
  return Math.min(10000, Math.max(500, seconds * 1000));
}

// One request. JSON bodies are sent as JSON, FormData as a multipart form. A 504 is
// tried again after 0.5, 1 and 2 s, the service's own 503 after the wait it asks for,
// unless retry is false (an upload: the user asks again, not the page); a 401 on an
// authorised request ends the session.
// blob: a successful answer comes as a Blob (files), else as its JSON.
export async function request(method, path, { body, params, blob, retry = true } = {}) {
  let url = path;
  if (params) {
    const query = new URLSearchParams();
    for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== '') query.set(k, v);
    const text = query.toString();
    if (text) url += '?' + text;
  }
  const headers = { ...authHeader() };
  let payload;
  let sentBytes = 0;
  if (body instanceof FormData) {
    payload = body;
    for (const [, v] of body.entries()) sentBytes += typeof v === 'string' ? v.length : v.size;
  } else if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(body);
    sentBytes = payload.length;
  }
  for (let attempt = 0; ; ++attempt) {
    let sent;
    try {
      sent = await send(url, { method, headers, body: payload, credentials: 'omit' }, { sentBytes, blob });
    } catch (error) {
      troubled = true;
      throw error;
    }
    const { response, body: answer } = sent;
    const busy = response.status === 504 ? 500 << attempt : busyRetryMs(response, answer);
    if (busy !== null && attempt < 3 && retry) {
      await sleep(busy);
      continue;
    }
    if (busy !== null || response.status === 502 || response.status === 503) troubled = true;
    else settled();
    if (response.status === 401 && session.value && !path.startsWith('/api/commands/log')) {
      sessionNote.value = 'Your session has ended. Please log in again.';
      setSession(null);
    }
    if (response.ok) lastUse.value = Date.now();
    if (blob && response.ok) return answer;
    const data = parseBody(answer);
    if (!response.ok) {
      const message = data && typeof data === 'object' && typeof data.message === 'string'
        ? data.message : `${response.status} ${response.statusText}`;
      throw new ApiError(response.status, message, data, busy !== null);
    }
    return data;
  }
}

export const get = (path, params) => request('GET', path, { params });

// One model object by its id. An id the model no longer holds answers 404, or an empty list
// once the whole list is empty: either way an ApiError 404 here.
// The error then tells whether the id was ever given: ids grow, so one past the list's last
// id never was (never: true). An empty list tells nothing.
export async function getById(collection, id) {
  const answer = await get(`/api/current/${collection}/$${id}`).catch((error) => {
    if (error.status !== 404) throw error;
    return null;
  });
  if (answer && typeof answer === 'object' && !Array.isArray(answer) && answer.id === Number(id)) return answer;
  const missing = new ApiError(404, 'Not Found');
  const last = await get(`/api/current/${collection}/-1`).catch(() => null);
  missing.never = !/^\d+$/.test(String(id)) || (!!last && typeof last.id === 'number' && last.id < Number(id));
  throw missing;
}

// Only the keys a view shows, one key selection per key ("[start,count]/key", which
// answers null where an element lacks the key), joined into one object per element: a
// few short arrays instead of every element whole, 10000 elements a page.
const columnPage = 10000;
async function columnOf(collection, key) {
  const values = [];
  for (let start = 0; ; start += columnPage) {
    const page = await get(`/api/current/${collection}/[${start},${columnPage}]/${key}`).catch((error) => {
      if (error.status === 404 && start > 0) return [];  // the list ended on a page boundary
      throw error;
    });
    if (!Array.isArray(page)) return null;
    values.push(...page);
    if (page.length < columnPage) return values;
  }
}

// A cheap mark of which elements a collection holds: its length and last id, read from its
// last element. Lists only grow at the end and shrink, so while the mark stays the same
// the elements are the same.
export async function listMark(collection) {
  const last = await get(`/api/current/${collection}/-1`);
  return last && typeof last._index === 'number' ? `${last._index + 1}/${last.id}` : '0';
}

// Keys an element keeps for life: kept with the ids and fetched again only when the list's
// mark changed or a minute passed, not on every poll. An instance's address and scope are
// not among them: the model learns them from its later packets and may change them.
const lastingKeys = { instances: ['port', 'portIdentity', 'device'], devices: ['clockID', 'vendor'] };
const lastingMs = 60000;
const lasting = new Map();

// The columns, checked by the list's mark before and after: when the list changed in
// between they are fetched again, and after three tries read as a growing list.
export async function getColumns(collection, keys) {
  const wanted = keys.includes('id') ? keys : ['id', ...keys];
  const keep = new Set(['id', ...(lastingKeys[collection] || [])]);
  for (let attempt = 0; attempt < 3; ++attempt) {
    const mark = await listMark(collection);
    const old = lasting.get(collection);
    const kept = old && old.mark === mark && Date.now() - old.at < lastingMs ? old : { mark, at: Date.now(), columns: new Map() };
    const fetch = wanted.filter((k) => !keep.has(k) || !kept.columns.has(k));
    const fetched = await Promise.all(fetch.map((k) => columnOf(collection, k)));
    if (fetched.some((c) => !Array.isArray(c))) break;
    if ((await listMark(collection)) !== mark) continue;
    const columns = new Map(kept.columns);
    fetch.forEach((k, n) => columns.set(k, fetched[n]));
    const ids = columns.get('id');
    if (wanted.some((k) => columns.get(k).length !== ids.length)) {
      lasting.delete(collection);  // what was kept no longer fits: all afresh
      continue;
    }
    for (const k of fetch) if (keep.has(k)) kept.columns.set(k, columns.get(k));
    lasting.set(collection, kept);
    // Column by column: short loops that the engine optimises soon.
    const rows = ids.map(() => ({}));
    for (const k of wanted) {
      const column = columns.get(k);
      for (let n = 0; n < rows.length; ++n) if (column[n] !== undefined && column[n] !== null) rows[n][k] = column[n];
    }
    return rows;
  }
  return growingColumns(collection, wanted);
}

// A list that keeps changing while it is read: elements are only appended, so while the ids
// read after the columns begin with those read before, the first elements of every column
// belong together. Otherwise the list comes whole.
async function growingColumns(collection, wanted) {
  const columns = await Promise.all(wanted.map((k) => columnOf(collection, k)));
  const ids = columns[wanted.indexOf('id')];
  const after = await columnOf(collection, 'id');
  if (columns.some((c) => !Array.isArray(c)) || !Array.isArray(after) || ids.some((id, n) => after[n] !== id))
    return get(`/api/current/${collection}`);
  const count = Math.min(...columns.map((c) => c.length));
  const rows = Array.from({ length: count }, () => ({}));
  wanted.forEach((k, c) => {
    for (let n = 0; n < count; ++n) if (columns[c][n] !== undefined && columns[c][n] !== null) rows[n][k] = columns[c][n];
  });
  return rows;
}

// A range of the event list (newest first) as rows of only the given keys, one range
// selection per key; the ids fetched before and after tell a list that moved meanwhile,
// which is then read again.
export async function eventRows(start, count, keys) {
  const range = `/api/events/[${start},${count}]`;
  const wanted = keys.filter((k) => k !== 'id');
  for (let attempt = 0; ; ++attempt) {
    const [ids, ...columns] = await Promise.all([get(`${range}/id`), ...wanted.map((k) => get(`${range}/${k}`))]);
    const after = await get(`${range}/id`);
    if (attempt < 3 && (String(ids) !== String(after) || columns.some((c) => !Array.isArray(c) || c.length !== ids.length))) continue;
    return ids.map((id, n) => {
      const row = { id };
      wanted.forEach((k, c) => {
        const v = columns[c] && columns[c][n];
        if (v !== undefined && v !== null) row[k] = v;
      });
      return row;
    });
  }
}

// How many events the service holds: the oldest one's list position plus one (the list
// is newest first and a selection carries "_index").
export async function eventTotal() {
  try {
    const oldest = await get('/api/events/-1');
    return oldest && typeof oldest._index === 'number' ? oldest._index + 1 : 0;
  } catch (error) {
    if (error.status === 404) return 0;
    throw error;
  }
}
export const put = (path, body) => request('PUT', path, { body });
export const post = (path, body) => request('POST', path, { body });
export const del = (path) => request('DELETE', path);

// The password is hashed here and not kept: only its client hash leaves this function.
export async function login(username, password) {
  const timestamp = Date.now();
  const reply = await request('POST', '/api/commands/login', {
    body: {
      username,
      password: hashText(password),
      timestamp,
      identifier: hashText(`PTP Quorvane ### ${username} ### ${timestamp}`),
    },
  });
  const s = reply && reply.session;
  if (!s || typeof s.token !== 'string') throw new ApiError(500, 'The service answered without a session.');
  sessionNote.value = '';
  lastUse.value = Date.now();
  setSession({ token: s.token, username: s.username, writeAccess: !!s.writeAccess });
}

export async function logout() {
  try {
    await request('POST', '/api/commands/logout');
  } catch {
    // The session is dropped on this side whatever the service says.
  }
  setSession(null);
}

export function changePassword(password) {
  return request('POST', '/api/commands/changePassword', { body: { password: hashText(password) } });
}

// Files below /api/files need credentials: fetched with the header, saved through a
// blob link.
export async function download(apiPath, filename) {
  const url = URL.createObjectURL(await request('GET', apiPath, { blob: true }));
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// The size of a file below /api/files, or null when there is none: a HEAD request, so
// nothing of the file is sent.
export async function fileSize(apiPath) {
  const { response } = await send(apiPath, { method: 'HEAD', headers: authHeader(), credentials: 'omit' });
  if (response.status === 404) return null;
  if (!response.ok) throw new ApiError(response.status, `${response.status} ${response.statusText}`);
  const length = Number(response.headers.get('Content-Length'));
  return Number.isFinite(length) ? length : null;
}

// Exports are written at the top of the file server, which the file list does not cover:
// the names of the exports made from this browser are remembered until they are gone.
const exportsKey = 'quorvane.exports';
export const defaultExport = 'quorvane_export.pcap';
export function exportNames() {
  try {
    const names = JSON.parse(localStorage.getItem(exportsKey) || '[]');
    return Array.isArray(names) ? names.filter((n) => typeof n === 'string') : [];
  } catch {
    return [];
  }
}
function keepExports(names) {
  try {
    localStorage.setItem(exportsKey, JSON.stringify(names.slice(0, 20)));
  } catch {
    // Without storage the exports are not listed.
  }
}
export const rememberExport = (name) => keepExports([name, ...exportNames().filter((n) => n !== name)]);
export const forgetExport = (name) => keepExports(exportNames().filter((n) => n !== name));

export function upload(directory, file) {
  const form = new FormData();
  form.append('file', file, file.name);
  return request('POST', `/api/files/${directory}`, { body: form, retry: false });
}
