// The web UI with thousands of clocks: the service imports a generated recording of
// `clocks` grandmasters (two vendors' address blocks), and the long lists (vendors, map,
// customisation picker) must keep a small DOM, fetch no collection whole, and show later
// entries once scrolled to. Counts elements and requests, never times. Run by CTest
// (label browser) or by hand:
//   QV_SOURCE_DIR=. QV_BINARY_DIR=build node --test tests/webui/browser-scale.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import os from 'node:os';
import path from 'node:path';
import { sleep, stopChild, freePort } from './children.mjs';
import { announce, pcap, ptpFrame, stamp } from './frames.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(process.env.QV_SOURCE_DIR || path.join(here, '../..'));
const binary = path.resolve(process.env.QV_BINARY_DIR || path.join(source, 'build'));
const puppeteer = createRequire(path.join(source, 'webui/package.json'))('puppeteer-core');
const chromium = process.env.QV_CHROMIUM || '/usr/bin/chromium';
const basic = 'Basic ' + Buffer.from('quorvane:vemp').toString('base64');
const clocks = 3000;
// At most this many elements in a page with any of the long lists: a few hundred rows
// of chrome and rows in sight, far below one element per clock.
const domBudget = 1500;

let base;
let service;
let serviceLog = '';
let work;
let browser;

// Each clock its own grandmaster: an Announce, a two-step Sync and its Follow_Up a
// second, for three seconds; the first half in one address block, the rest in another.
function recording() {
  const records = [];
  for (let s = 0; s < 3; ++s) {
    for (let n = 0; n < clocks; ++n) {
      const mac = Buffer.from([0x02, n < clocks / 2 ? 0x71 : 0x72, 0x00, 0, n >> 8, n & 0xff]);
      const t = 1800000000 + s;
      const usec = Math.floor((n * 1e6) / clocks);
      for (const f of [announce(mac, s, t), ptpFrame(mac, 0, s, Buffer.alloc(10), { flags: 0x0200 }), ptpFrame(mac, 8, s, stamp(t))])
        records.push([t, usec, f]);
    }
  }
  return pcap(records);
}

async function api(p) {
  const response = await fetch(base + p, { headers: { Authorization: basic } });
  return response.json();
}

before(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'qv-webui-scale-'));
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  writeFileSync(path.join(work, 'clocks.pcap'), recording());
  writeFileSync(path.join(work, 'config.json'), JSON.stringify({
    capture: { file: path.join(work, 'clocks.pcap') },
    logging: { standardStreams: { enabled: true, severity: 'warning' } },
    api: { http: { enabled: true, port }, fileServer: { enabled: false } },
  }));
  service = spawn(path.join(binary, 'quorvane-service'), ['-c', 'config.json'], { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
  service.stdout.on('data', (d) => { serviceLog += d; });
  service.stderr.on('data', (d) => { serviceLog += d; });
  for (let n = 0; ; ++n) {
    const events = await api('/api/events/*/event').catch(() => []);
    if (Array.isArray(events) && events.includes('Capture Stopped')) break;
    if (n > 1200) throw new Error(`the recording was not imported\n${serviceLog.slice(-2000)}`);
    await sleep(100);
  }
  browser = await puppeteer.launch({ executablePath: chromium, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  await stopChild(service);
  if (work) rmSync(work, { recursive: true, force: true });
});

// A logged-in page on a view; every API path it asks for is kept. intercept, when given,
// answers or continues every request from the first on: interception turned on while the
// view's requests are on their way loses some of them from the count (puppeteer waits for
// a pause that a request sent before it was turned on never gets), so it is never turned
// on later.
async function openView(view, intercept) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 860 });
  const requests = [];
  const problems = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) requests.push(decodeURIComponent(new URL(r.url()).pathname)); });
  if (intercept) {
    await page.setRequestInterception(true);
    page.on('request', intercept);
  }
  page.on('pageerror', (e) => problems.push(e.message));
  // The service answers 504 while its model stays busy past its bound, and the page asks
  // again: on a loaded machine that is no fault of the page.
  page.on('console', (m) => { if (m.type() === 'error' && !/status of 504 /.test(m.text())) problems.push(m.text()); });
  await page.goto(`${base}/#/${view}`);
  await page.waitForSelector('input[name=username]');
  await page.type('input[name=username]', 'quorvane');
  await page.type('input[name=password]', 'vemp');
  await page.click('button[type=submit]');
  return { page, requests, problems };
}

const elements = (page) => page.evaluate(() => document.getElementsByTagName('*').length);
const wholeLists = (requests) => requests.filter((p) => /^\/api\/current\/(devices|instances)\/?$/.test(p));

async function until(what, check) {
  for (let n = 0; !check(); ++n) {
    if (n > 600) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

async function scrollToEnd(page, selector) {
  await page.$eval(selector, (box) => { box.scrollTop = box.scrollHeight; box.dispatchEvent(new Event('scroll')); });
}

test('the model holds every generated clock', async () => {
  const ids = await api(`/api/current/devices/[0,${clocks}]/id`);
  assert.equal(ids.length, clocks);
});

test('vendors: one row per device in sight, later devices once scrolled to, no whole list fetched', async () => {
  const { page, requests, problems } = await openView('vendors');
  await page.waitForFunction((n) => document.querySelector('#vendor-devices')?.textContent === String(n), { timeout: 60000 }, clocks);
  assert.equal(await page.$eval('#vendor-count', (e) => e.textContent), '2');
  const first = await api('/api/current/devices/0');
  await page.waitForFunction((name) => [...document.querySelectorAll('#vendor-box td a')].some((a) => a.textContent === name),
    { timeout: 30000 }, first.clockID);
  assert.match(await page.$eval('#vendor-box .vendor-head', (h) => h.textContent), new RegExp(`_Unknown · ${clocks / 2} devices`));
  const rows = await page.$$eval('#vendor-box tbody tr:not(.spacer)', (list) => list.length);
  assert.ok(rows > 10 && rows < 60, `rows drawn: ${rows}`);
  assert.ok(await elements(page) < domBudget, `DOM elements: ${await elements(page)}`);

  // The last vendor's heading and its last device, named as the API names them.
  await scrollToEnd(page, '#vendor-box');
  const last = await api('/api/current/devices/-1');
  await page.waitForFunction((name, type) => [...document.querySelectorAll('#vendor-box tr')]
    .some((tr) => tr.querySelector('a')?.textContent === name && tr.children[1].textContent === type),
  { timeout: 30000 }, last.clockID, last.type);
  assert.ok(await elements(page) < domBudget);
  assert.deepEqual(wholeLists(requests), []);
  // Rows in sight come in ranges, not one device per request.
  assert.ok(requests.filter((p) => /^\/api\/current\/devices\/\$/.test(p)).length === 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test('map: only the boxes in sight are drawn, the last device once scrolled to', async () => {
  const { page, requests, problems } = await openView('map');
  await page.waitForSelector('svg.map g.node', { timeout: 60000 });
  assert.equal(await page.$eval('svg.map', (s) => s.dataset.devices), String(clocks));
  const nodes = await page.$$eval('svg.map g.node', (n) => n.length);
  assert.ok(nodes >= 8 && nodes < 200, `boxes drawn: ${nodes}`);
  assert.ok(await elements(page) < domBudget, `DOM elements: ${await elements(page)}`);
  const last = await api('/api/current/devices/-1');
  assert.equal(await page.$(`svg.map g.node[data-device="${last.id}"]`), null);
  await scrollToEnd(page, '#map-box');
  await page.waitForSelector(`svg.map g.node[data-device="${last.id}"]`, { timeout: 30000 });
  assert.equal(await page.$eval(`svg.map g.node[data-device="${last.id}"] text`, (t) => t.textContent), last.clockID);
  assert.ok(await page.$$eval('svg.map g.node', (n) => n.length) < 200);
  assert.deepEqual(wholeLists(requests), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('customisation: the picker draws the entries in sight; the last one opens its own custom data', async () => {
  const { page, requests, problems } = await openView('custom');
  await page.waitForSelector('#picker button', { timeout: 60000 });
  const buttons = await page.$$eval('#picker button', (b) => b.length);
  assert.ok(buttons > 5 && buttons < 40, `picker buttons: ${buttons}`);
  assert.ok(await elements(page) < domBudget, `DOM elements: ${await elements(page)}`);
  await scrollToEnd(page, '#picker');
  const last = await api('/api/current/devices/-1');
  await page.waitForFunction((name) => [...document.querySelectorAll('#picker button')].some((b) => b.textContent === name),
    { timeout: 30000 }, last.clockID);
  await page.evaluate((name) => [...document.querySelectorAll('#picker button')].find((b) => b.textContent === name).click(), last.clockID);
  await page.waitForFunction((name) => document.querySelector('.custom-editor label')?.textContent.includes(name), { timeout: 30000 }, last.clockID);
  const shown = JSON.parse(await page.$eval('.custom-editor textarea', (t) => t.value));
  assert.deepEqual(shown, last.custom);
  assert.deepEqual(wholeLists(requests), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('list columns an element keeps for life are fetched again only when the list changed; address and scope every poll', async () => {
  // The list's mark (its last element) as the service gives it, or with a new last id.
  let changed = false;
  const last = await api('/api/current/instances/-1');
  const { page, requests, problems } = await openView('instances', (r) => {
    if (decodeURIComponent(new URL(r.url()).pathname) !== '/api/current/instances/-1') return r.continue();
    return r.respond({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...last, id: last.id + (changed ? 1 : 0) }) });
  });
  const count = (key) => requests.filter((p) => p === `/api/current/instances/[0,10000]/${key}`).length;
  // The model may learn or change a port's address and scope at any packet.
  await until('four polls of the states, addresses and scopes', () => ['state', 'address', 'scope'].every((k) => count(k) >= 4));
  assert.equal(count('portIdentity'), 1, 'fetched once over four polls of the states');
  changed = true;
  await until('the columns fetched again', () => count('portIdentity') >= 2);
  assert.equal(await page.$eval('#instance-count', (e) => e.textContent), String(clocks));
  assert.deepEqual(wholeLists(requests), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('events: the list comes as a few keys per event, not every event whole', async () => {
  const { page, requests, problems } = await openView('events');
  const total = (await api('/api/events/-1'))._index + 1;
  await page.waitForFunction(() => Number(document.querySelector('#event-count')?.textContent) > 0, { timeout: 60000 });
  assert.match(await page.$eval('#event-window', (e) => e.textContent), new RegExp(`newest 1000 of ${total}`));
  const newest = await api('/api/events/0');
  assert.ok(await page.$$eval('table[aria-label=Events] td', (cells, brief) => cells.some((c) => c.textContent === brief), newest.brief));
  assert.deepEqual(requests.filter((p) => /^\/api\/events\/\[\d+,\d+\]$/.test(p)), [], 'no range of whole events');
  assert.ok(await elements(page) < domBudget);
  assert.deepEqual(problems, []);
  await page.close();
});

test('events: every one of 1,000 wrapped rows is fully shown at some step of paging through the list', async () => {
  const { page, problems } = await openView('events');
  // Narrow enough that descriptions wrap onto two lines.
  await page.setViewport({ width: 1000, height: 860 });
  await page.waitForFunction(() => Number(document.querySelector('#event-count')?.textContent) >= 1000, { timeout: 60000 });
  // A row is known by its event and description, which tell every event of this recording apart.
  const [kinds, briefs] = await Promise.all([api('/api/events/[0,1000]/event'), api('/api/events/[0,1000]/brief')]);
  const expected = new Set(kinds.map((k, n) => `${k}|${briefs[n]}`));
  assert.equal(expected.size, 1000);
  // One page step per call, each short however slow the machine: the rows fully in sight
  // once the list has settled (drawn, measured and drawn again), then a page further down.
  // The scroll event is sent at once rather than with the next frame.
  const look = () => page.evaluate(async () => {
    const box = document.querySelector('.vtable');
    // Timers, not frames: a starved renderer may put frames off for long.
    const frame = () => new Promise((r) => setTimeout(r, 50));
    const state = () => [box.scrollTop, box.scrollHeight, ...[...box.querySelectorAll('tbody tr')].map((tr) => tr.offsetHeight)].join();
    let before = state();
    let same = 0;
    for (let n = 0; same < 3 && n < 40; ++n) {
      await frame();
      const now = state();
      same = now === before ? same + 1 : 0;
      before = now;
    }
    if (same < 3) return { settled: false };
    const head = box.querySelector('thead').getBoundingClientRect();
    const bottom = box.getBoundingClientRect().top + box.clientTop + box.clientHeight;
    const shown = [];
    let wrapped = 0;
    for (const tr of box.querySelectorAll('tbody tr:not(.spacer)')) {
      const r = tr.getBoundingClientRect();
      if (r.height > 40) ++wrapped;
      if (r.top >= head.bottom - 0.5 && r.bottom <= bottom + 0.5) shown.push(`${tr.cells[2].textContent}|${tr.cells[3].textContent}`);
    }
    const end = box.scrollTop + box.clientHeight >= box.scrollHeight - 1;
    // One page: what lies under the heading row.
    if (!end) {
      box.scrollTop += box.clientHeight - head.height;
      box.dispatchEvent(new Event('scroll'));
    }
    return { settled: true, shown, wrapped, end };
  });
  const seen = new Set();
  let tall = 0;
  let steps = 0;
  for (let end = false; !end && steps < 2000; ++steps) {
    let step = await look();
    for (let tries = 1; !step.settled; ++tries) {
      assert.ok(tries < 10, `at step ${steps} the rows keep moving`);
      step = await look();
    }
    step.shown.forEach((k) => seen.add(k));
    tall += step.wrapped;
    end = step.end;
  }
  assert.ok(tall > 0, 'some rows wrap');
  const missed = [...expected].filter((k) => !seen.has(k));
  assert.equal(missed.length, 0, `${missed.length} of 1000 rows never fully shown in ${steps} page steps: ${missed.slice(0, 3).join(", ")}`);
  assert.deepEqual(problems, []);
  mkdirSync(path.join(binary, 'webui-screenshots'), { recursive: true });
  await page.screenshot({ path: path.join(binary, 'webui-screenshots', 'events-wrapped.png') });
  await page.close();
});

test('a list that changes at every look is read as columns all the same, never whole', async () => {
  // Each look at the list's last element finds a new one, as while clocks keep appearing.
  let looks = 0;
  const last = await api('/api/current/instances/-1');
  const { page, requests, problems } = await openView('instances', (r) => {
    if (decodeURIComponent(new URL(r.url()).pathname) !== '/api/current/instances/-1') return r.continue();
    looks += 1;
    return r.respond({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...last, id: last.id + looks }) });
  });
  const states = () => requests.filter((p) => p === '/api/current/instances/[0,10000]/state').length;
  const before = states();
  await until('two polls while the list moves', () => states() >= before + 6);
  assert.equal(await page.$eval('#instance-count', (e) => e.textContent), String(clocks));
  assert.deepEqual(wholeLists(requests), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('scopes: the grandmaster from thousands of masters in a few requests, events as two keys, the quality column not on every poll', async (t) => {
  const { page, requests, problems } = await openView('scopes');
  // Every clock is its own grandmaster with the same quality: the lowest identity wins.
  const ids = await api(`/api/current/instances/[0,${clocks}]/grandmasterQuality/clockID`);
  const best = ids.filter((id) => typeof id === 'string').sort()[0];
  await page.waitForFunction((id) => document.querySelector('.scope-card .gm-id')?.textContent === id, { timeout: 120000 }, best);
  // When each master was last heard comes as one column, not a request per master port.
  t.diagnostic(`${requests.length} requests until the card showed`);
  assert.ok(requests.length < 100, `${requests.length} requests until the card showed`);
  assert.equal(await page.$eval('.scope-card .scope-silent', (e) => e.textContent), '0', 'every master heard to the end');
  assert.equal(await page.$eval('.scope-card .scope-ports', (e) => e.textContent), String(clocks));
  const polls = () => requests.filter((p) => p === '/api/current/scopes').length;
  const quality = () => requests.filter((p) => p === '/api/current/instances/[0,10000]/grandmasterQuality/clockID').length;
  const start = polls();
  await until('five more polls', () => polls() >= start + 5);
  // Once on opening and at most once more by its 30 s period: not once per poll.
  assert.ok(quality() >= 1 && quality() <= 2, `quality column fetched ${quality()} times in ${polls()} polls`);
  assert.deepEqual(requests.filter((p) => /^\/api\/events\/\[\d+,\d+\]$/.test(p)), [], 'no range of whole events');
  assert.ok(requests.includes('/api/events/[0,500]/severity'));
  assert.ok(await elements(page) < domBudget, `DOM elements: ${await elements(page)}`);
  assert.deepEqual(wholeLists(requests), []);
  assert.deepEqual(problems, []);
  await page.close();
});
