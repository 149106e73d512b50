// The web UI in Debian's chromium, driven by puppeteer-core, against the real service
// importing the bundled recording. Every value the page shows is compared with what the
// API answers for the same model. Run by CTest (label browser) or by hand:
//   QV_SOURCE_DIR=. QV_BINARY_DIR=build node --test tests/webui/browser.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { createRequire } from 'node:module';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync, readdirSync, existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import { createHash } from 'node:crypto';
import os from 'node:os';
import path from 'node:path';
import { sleep, stopChild, freePort } from './children.mjs';
import { announce, identityOf, pcap, ptpFrame, stamp } from './frames.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(process.env.QV_SOURCE_DIR || path.join(here, '../..'));
const binary = path.resolve(process.env.QV_BINARY_DIR || path.join(source, 'build'));
const puppeteer = createRequire(path.join(source, 'webui/package.json'))('puppeteer-core');
const chromium = process.env.QV_CHROMIUM || '/usr/bin/chromium';
const shots = path.join(binary, 'webui-screenshots');
const user = 'quorvane';
const password = 'vemp';
const basic = 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64');

let base;
let service;
let serviceLog = '';
let work;
let browser;



// The API as a plain client sees it.
async function api(p, options = {}) {
  const response = await fetch(base + p, { ...options, headers: { Authorization: basic, ...(options.headers || {}) } });
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : null };
}

async function waitFor(what, check, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}\n--- service log ---\n${serviceLog.slice(-3000)}`);
    await sleep(100);
  }
}

before(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'qv-webui-'));
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  writeFileSync(path.join(work, 'config.json'), JSON.stringify({
    capture: { file: path.join(source, 'examples/ptp-demo.pcap') },
    logging: { standardStreams: { enabled: true, severity: 'info' } },
    // Relative, as the demo configures it: links to exports must still resolve.
    api: { http: { enabled: true, port }, fileServer: { enabled: true, directory: 'files' } },
  }));
  service = spawn(path.join(binary, 'quorvane-service'), ['-c', 'config.json'], { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
  service.stdout.on('data', (d) => { serviceLog += d; });
  service.stderr.on('data', (d) => { serviceLog += d; });
  // The recording is imported when its capture has stopped.
  await waitFor('the imported recording', async () => {
    const events = await api('/api/events');
    return events.status === 200 && events.body.some((e) => e.event === 'Capture Stopped');
  });
  mkdirSync(shots, { recursive: true });
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--js-flags=--expose-gc'],
  });
});

// Further services, each importing one recording in a directory of its own; sections
// given are set besides.
const extraServices = [];
async function startService(recording, sections = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'qv-webui-extra-'));
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  writeFileSync(path.join(dir, 'config.json'), JSON.stringify({
    capture: { file: recording },
    logging: { standardStreams: { enabled: true, severity: 'info' } },
    api: { http: { enabled: true, port }, fileServer: { enabled: false } },
    ...sections,
  }));
  const child = spawn(path.join(binary, 'quorvane-service'), ['-c', 'config.json'], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  const extra = { url, child, dir, log: '' };
  child.stdout.on('data', (d) => { extra.log += d; });
  child.stderr.on('data', (d) => { extra.log += d; });
  extraServices.push(extra);
  extra.api = async (p) => {
    const response = await fetch(url + p, { headers: { Authorization: basic } });
    const body = await response.text();
    return { status: response.status, body: body ? JSON.parse(body) : null };
  };
  await waitFor(`the import of ${path.basename(recording)}`, async () => {
    const events = await extra.api('/api/events');
    return events.status === 200 && events.body.some((e) => e.event === 'Capture Stopped');
  });
  return extra;
}

async function logInAt(page, url) {
  await page.goto(url + '/');
  await page.waitForSelector('input[name=username]');
  await page.type('input[name=username]', user);
  await page.type('input[name=password]', password);
  await page.click('button[type=submit]');
}

after(async () => {
  for (const extra of extraServices) {
    await stopChild(extra.child);
    rmSync(extra.dir, { recursive: true, force: true });
  }
  if (browser) await browser.close().catch(() => {});
  await stopChild(service);
  if (work) rmSync(work, { recursive: true, force: true });
});

// The service answers 504 while its model stays busy past its bound, and the page asks again
// (after 0.5, 1 and 2 s): on a loaded machine that is no fault of the page.
const busy = /status of 504 |^status 504: /;

// A page that records every console error, uncaught exception, policy violation, failed
// request, error status and dialog. Expected failures are allowed by pattern.
async function openPage() {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 860 });
  const problems = [];
  const allowed = [];
  const note = (text) => { if (!busy.test(text) && !allowed.some((re) => re.test(text))) problems.push(text); };
  page.on('console', (m) => { if (m.type() === 'error') note('console: ' + m.text()); });
  page.on('pageerror', (e) => note('exception: ' + e.message));
  page.on('requestfailed', (r) => note(`request failed: ${r.url()} ${r.failure() && r.failure().errorText}`));
  page.on('response', (r) => { if (r.status() >= 400) note(`status ${r.status()}: ${r.url()}`); });
  page.on('dialog', async (d) => { problems.push('dialog: ' + d.message()); await d.dismiss(); });
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (e) => console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`));
  });
  return {
    page,
    allow(re) { allowed.push(re); },
    clearAllowed() { allowed.length = 0; },
    check() { assert.deepEqual(problems.splice(0), [], 'the page had problems'); },
  };
}

async function logIn(page, name = user, pass = password) {
  await page.goto(base + '/');
  await page.waitForSelector('input[name=username]');
  await page.type('input[name=username]', name);
  await page.type('input[name=password]', pass);
  await page.click('button[type=submit]');
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent.trim());
const texts = (page, selector) => page.$$eval(selector, (list) => list.map((e) => e.textContent.trim()));

async function waitText(page, selector, expected) {
  await page.waitForFunction((s, want) => {
    const e = document.querySelector(s);
    return e && e.textContent.trim() === want;
  }, { timeout: 15000 }, selector, String(expected)).catch(async () => {
    const got = await page.$(selector) ? await text(page, selector) : '(missing)';
    assert.fail(`${selector}: expected "${expected}", page shows "${got}"`);
  });
}

// A command's output. Never run a child synchronously here: the services' logs are read by
// this process's event loop, and a service whose log pipe is full stops in its next log line,
// before it answers the very request the child waits for.
const output = async (file, args) => (await promisify(execFile)(file, args, { encoding: 'buffer' })).stdout.toString();

test('every embedded file is served with its type and the default headers', async () => {
  const table = [
    ...readFileTable(),
    ['/', 200, 'text/html'],
    ['/css/app.css?v=2', 200, 'text/css'],
    ['/Index.html', 404, null],
    ['/img/', 404, null],
  ];
  assert.equal(table.length, 34);
  for (const [p, status, type] of table) {
    const out = await output('curl', ['-sS', '-D', '-', '-o', path.join(work, 'body'), '-w', '%{size_download}',
      '-H', 'Accept-Encoding: gzip, deflate, br', base + p]);
    const [head, size] = [out.slice(0, out.lastIndexOf('\r\n\r\n')), Number(out.slice(out.lastIndexOf('\r\n\r\n') + 4))];
    const lines = head.split('\r\n');
    const header = (name) => {
      const line = lines.find((l) => l.toLowerCase().startsWith(name + ':'));
      return line ? line.slice(name.length + 1).trim() : null;
    };
    assert.match(lines[0], new RegExp(` ${status} `), p);
    assert.equal(header('content-encoding'), null, p);
    assert.equal(header('x-content-type-options'), 'nosniff', p);
    assert.equal(header('x-frame-options'), 'SAMEORIGIN', p);
    assert.equal(header('cache-control'), 'max-age=0, no-cache, no-store, must-revalidate', p);
    assert.equal(header('pragma'), 'no-cache', p);
    assert.equal(header('x-xss-protection'), '1; mode=block', p);
    assert.equal(header('strict-transport-security'), 'max-age=31536000; includeSubDomains', p);
    assert.match(header('content-security-policy') || '', /^default-src 'self' /, p);
    if (status === 200) {
      assert.equal(header('content-type'), type, p);
      assert.ok(size > 0, p);
    } else {
      assert.equal(size, 0, `${p} has an empty body`);
    }
  }
});

// Paths and types as the page expects them, in table order.
function readFileTable() {
  const thumbs = ['analysis_events', 'analysis_statistics', 'captured_packets', 'devices_map', 'devices_vendors',
    'scopes_overview', 'scopes_segment', 'traffic_history', 'traffic_overview', 'traffic_statistics'];
  return [
    ['/css/app.css', 200, 'text/css'],
    ['/fonts/MaterialIcons-Regular.eot', 200, 'application/vnd.ms-fontobject'],
    ['/fonts/MaterialIcons-Regular.ttf', 200, 'application/x-font-ttf'],
    ['/fonts/MaterialIcons-Regular.woff', 200, 'application/font-woff'],
    ['/fonts/MaterialIcons-Regular.woff2', 200, 'application/font-woff2'],
    ...['Bold', 'BoldItalic', 'Regular', 'RegularItalic'].map((s) => [`/fonts/Metropolis-${s}.otf`, 200, 'application/x-font-opentype']),
    ...thumbs.map((t) => [`/img/card_thumb_${t}.png`, 200, 'image/png']),
    ...['logo', 'zelmar_logo', 'oops_sad', 'polygon', 'vendors/zelmar', 'vendors/oregano', 'vendors/quorvane', 'vendors/unknown']
      .map((n) => [`/img/${n}.png`, 200, 'image/png']),
    ['/js/app.js', 200, 'application/javascript'],
    ['/favicon.ico', 200, 'image/x-icon'],
    ['/index.html', 200, 'text/html'],
  ];
}

test('a wrong password shows the service message and keeps the log-in form', async () => {
  const { page, allow, check } = await openPage();
  allow(/status 401: .*\/api\/commands\/login|status of 401/);
  await logIn(page, user, 'wrong');
  await page.waitForSelector('#login-error');
  assert.equal(await text(page, '#login-error'),
    'error_outline Could not find any active account matching the username and password you entered.');
  assert.equal(await page.$eval('input[name=password]', (e) => e.value), '', 'the password field is emptied');
  assert.equal(await page.evaluate(() => sessionStorage.length), 0);
  check();
  await page.close();
});

test('the views show the values the API gives for the same model', async (t) => {
  const { page, check } = await openPage();
  const started = Date.now();
  await logIn(page);
  await page.waitForSelector('.scope-card .gm-id');
  t.diagnostic(`log-in to scopes view with data: ${Date.now() - started} ms`);
  const session = await page.evaluate(() => JSON.parse(sessionStorage.getItem('quorvane.session')));
  assert.equal(session.username, user);
  assert.equal(await page.evaluate(() => localStorage.length + document.cookie.length), 0, 'no token outside sessionStorage');

  const scopes = (await api('/api/current/scopes')).body;
  const instances = (await api('/api/current/instances')).body;
  const devices = (await api('/api/current/devices')).body;
  const gm = instances.find((i) => i.stepsRemoved === 0).grandmasterQuality.clockID;
  assert.deepEqual(await texts(page, '.scope-card .gm-id'), [gm]);
  await waitText(page, '[data-stat=scopes] .stat-value', scopes.length);
  await waitText(page, '[data-stat=instances] .stat-value', instances.length);
  assert.deepEqual(await texts(page, '.scope-card .state'), instances.map((i) => i.state));
  await page.screenshot({ path: path.join(shots, 'scopes.png') });

  await page.goto(base + '/#/instances');
  await waitText(page, '#instance-count', instances.length);

  await page.goto(base + '/#/map');
  await page.waitForSelector('.map .node');
  assert.equal((await page.$$('.map .node')).length, devices.length);
  assert.deepEqual((await texts(page, '.map .link text')).sort(),
    instances.filter((i) => i.parentDevice !== null && i.parentDevice !== undefined).map((i) => i.state).sort());

  const events = (await api('/api/events')).body;
  await page.goto(base + '/#/events');
  await waitText(page, '#event-count', events.length);

  const count = (await api('/api/current/packets/count')).body;
  await page.goto(base + '/#/traffic');
  await waitText(page, '[data-stat=packets-total] .stat-value', count.total);
  assert.equal(await text(page, '[data-stat=packets-rate] .stat-label'), 'Packets per second (mean over the recording)');
  for (const kind of ['sync', 'announce', 'delayReq', 'management'])
    await waitText(page, `[data-kind=${kind}]`, count[kind]);

  // The receiver's capture time offsets are plotted.
  const plotted = instances.find((i) => i.ctoCount > 0);
  assert.ok(plotted, 'an instance with capture time offsets');
  const cto = (await api(`/api/current/instances/$${plotted.id}/statistics/cto`)).body;
  await page.goto(base + '/#/instances/' + plotted.id);
  await page.waitForSelector('figure.plot canvas');
  const points = await page.$$eval('figure.plot', (list) => list.map((f) => Number(f.dataset.points)));
  assert.ok(points.includes(cto.length), `a plot with the ${cto.length} cto samples: ${points}`);

  const newest = (await api('/api/current/packets/[-1,1]')).body[0];
  await page.goto(base + '/#/packets');
  await page.waitForSelector('table[aria-label=Packets] tbody tr');
  assert.equal(await text(page, 'table[aria-label=Packets] tbody tr td'), String(newest.id));

  // The API's message filter: the newest announce messages.
  const announces = (await api('/api/current/packets/[-1,50]?messageFilter=announce')).body;
  await page.select('form.filters select', 'announce');
  await page.waitForFunction((want) => [...document.querySelectorAll('table[aria-label=Packets] tbody tr td:first-child')]
    .map((e) => e.textContent).join() === want, { timeout: 10000 }, announces.map((p) => p.id).reverse().join());

  await page.goto(base + '/#/vendors');
  await page.waitForSelector('.vendor-logo');
  assert.deepEqual(await page.$$eval('.vendor-logo', (l) => l.map((e) => e.getAttribute('src'))),
    [...new Set(devices.map((d) => d.vendor))].map((v) => devices.find((d) => d.vendor === v)._links.vendorImage));

  const details = (await api(`/api/current/packets/$${newest.id}/details`)).body;
  await page.goto(base + '/#/packets/' + newest.id);
  await page.waitForSelector('.tree > li');
  assert.equal((await page.$$('.tree > li')).length, Object.keys(details).filter((k) => k !== 'raw').length);
  check();
  await page.close();
});

test('every view renders without problems; a screenshot of each is kept', async () => {
  const { page, check } = await openPage();
  await logIn(page);
  await page.waitForSelector('.scope-card');
  const views = ['home', 'scopes', 'segments', 'map', 'vendors', 'instances', 'traffic', 'history', 'statistics',
    'analysis', 'events', 'eventanalysis', 'packets', 'config', 'commands', 'files', 'custom', 'supervision', 'account'];
  for (const view of views) {
    await page.goto(`${base}/#/${view}`);
    await page.waitForSelector('.page h1');
    await page.waitForFunction(() => !document.body.textContent.includes('Loading…'), { timeout: 10000 });
    await page.screenshot({ path: path.join(shots, `${view}.png`) });
    check();
  }
  await page.close();
});

test('a configuration with a bad value shows the validator message next to the field and changes nothing', async (t) => {
  const probe = await api('/api/config', { method: 'PUT', body: JSON.stringify({ api: 5 }), headers: { 'Content-Type': 'application/json' } });
  const before = (await api('/api/config')).body;
  const { page, allow, check } = await openPage();
  allow(/status 400: .*\/api\/config|status of 400/);
  if (probe.status !== 400) {
    // Without the route in this build the page gets the reply the validator gives.
    t.diagnostic(`PUT /api/config answers ${probe.status} in this build: its 400 reply is simulated`);
    await page.setRequestInterception(true);
    page.on('request', (r) => {
      if (r.method() !== 'PUT' || !r.url().endsWith('/api/config')) return r.continue();
      const doc = JSON.parse(r.postData());
      doc.message = 'HTTP port must be an integer between 1 and 65535. Users part of the configuration must be an array.';
      return r.respond({ status: 400, contentType: 'application/json', body: JSON.stringify(doc) });
    });
  }
  await logIn(page);
  await page.waitForSelector('.scope-card');
  await page.goto(base + '/#/config');
  await page.waitForSelector('button.tab');
  await page.click('button.tab:nth-child(2)'); // api
  const field = '#cfg-http-port';
  await page.waitForSelector(field);
  await page.$eval(field, (e) => { e.value = ''; });
  await page.type(field, '-7');
  await page.$eval(field, (e) => e.dispatchEvent(new Event('change', { bubbles: true })));
  await page.click('form.config button[type=submit]');
  await page.waitForSelector('.field-error');
  const next = await page.$eval(field, (e) => e.closest('.field-row').querySelector('.field-error')?.textContent || '');
  assert.match(next, /^HTTP port must be an integer between 1 and 65535\./);
  assert.deepEqual((await api('/api/config')).body, before);
  check();
  await page.close();
});

test('an export shows its progress and the file appears in the files view', async (t) => {
  // A body that is no JSON is refused before any export starts: 400 where the command exists.
  const probe = await api('/api/commands/export', { method: 'POST', body: '{', headers: { 'Content-Type': 'application/json' } });
  const { page, check } = await openPage();
  if (probe.status === 404) {
    t.diagnostic('the export command is not served in this build: its replies are simulated');
    let progress = 0;
    await page.setRequestInterception(true);
    page.on('request', async (r) => {
      const url = new URL(r.url());
      if (url.pathname === '/api/commands/export') return r.respond({ status: 200, body: '' });
      if (url.pathname === '/api/exportProgress') {
        progress = Math.min(100, progress + 40);
        return r.respond({ status: 200, contentType: 'application/json', body: JSON.stringify({ exportProgress: progress }) });
      }
      if (url.pathname === '/api/files' && progress >= 100) {
        const list = (await api('/api/files')).body;
        list.capture.push({ filename: 'browser-export.pcap', apiPath: '/api/files/capture/browser-export.pcap', localPath: '', size: 24 });
        return r.respond({ status: 200, contentType: 'application/json', body: JSON.stringify(list) });
      }
      return r.continue();
    });
  }
  await logIn(page);
  await page.waitForSelector('.scope-card');
  await page.goto(base + '/#/commands');
  await page.waitForSelector('#cmd-export');
  await page.type('input[placeholder="trace.pcap"]', 'browser-export.pcap');
  await page.click('#cmd-export');
  await page.waitForSelector('#export-progress');
  await page.waitForFunction(() => document.querySelector('#export-progress').value >= 100, { timeout: 20000 });
  assert.match(await text(page, '.progress-row span'), /Export finished/);
  if (probe.status !== 404) {
    // The export and its link lie in the file server's top directory, which the list leaves out.
    const file = await fetch(base + '/api/files/browser-export.pcap', { headers: { Authorization: basic } });
    assert.equal(file.status, 200);
    const bytes = Buffer.from(await file.arrayBuffer());
    assert.ok(bytes.length > 24);
    // The page offers the file itself, and the browser saves the same bytes.
    const saved = path.join(work, 'downloads');
    mkdirSync(saved, { recursive: true });
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: saved });
    await page.click('#export-download');
    const target = path.join(saved, 'browser-export.pcap');
    await waitFor('the downloaded export', async () => existsSync(target) &&
      !readdirSync(saved).some((n) => n.endsWith('.crdownload')) && readFileSync(target).length === bytes.length);
    assert.ok(readFileSync(target).equals(bytes));
    // Once the Commands view is left, the Files view still offers it.
    await page.goto(base + '/#/files');
    await page.waitForFunction(() => [...document.querySelectorAll('table[aria-label=exports] .filename')]
      .some((e) => e.textContent === 'browser-export.pcap'), { timeout: 15000 });
    check();
    await page.close();
    return;
  }
  await page.goto(base + '/#/files');
  await page.waitForFunction(() => [...document.querySelectorAll('.filename')].some((e) => e.textContent === 'browser-export.pcap'),
    { timeout: 15000 });
  check();
  await page.close();
});

test('stored texts are shown as text, never run', async (t) => {
  const payloads = ['<img src=x onerror=alert(1)>', '"><svg onload=alert(2)>'];
  // Quotes in a multipart file name are escaped by the client, so the image name has none.
  const imageName = '<svg onload=alert(3)>.png';
  const form = new FormData();
  form.append('file', new Blob(['x']), payloads[0] + '.pcap');
  const uploaded = await fetch(base + '/api/files/capture', { method: 'POST', headers: { Authorization: basic }, body: form });
  const form2 = new FormData();
  form2.append('file', new Blob(['x']), imageName);
  await fetch(base + '/api/files/img', { method: 'POST', headers: { Authorization: basic }, body: form2 });
  const json = { 'Content-Type': 'application/json' };
  const scope = await api('/api/current/scopes/$0/custom', { method: 'PUT', body: JSON.stringify({ name: payloads[1], connectionColor: '' }), headers: json });
  const device = await api('/api/current/devices/$0/custom', { method: 'PUT', body: JSON.stringify({ alias: payloads[0] }), headers: json });

  const { page, check } = await openPage();
  // Routes this build does not serve yet are answered with the stored texts they would give.
  const simulate = {};
  if (uploaded.status !== 200) simulate['/api/files'] = (list) => {
    list.capture.push({ filename: payloads[0] + '.pcap', apiPath: '', localPath: '', size: 1 });
    list.img.push({ filename: imageName, apiPath: '', localPath: '', size: 1 });
    return list;
  };
  if (scope.status !== 200) simulate['/api/current/scopes'] = (list) => list.map((s) => ({ ...s, custom: { ...s.custom, name: payloads[1] } }));
  if (device.status !== 200) simulate['/api/current/devices'] = (list) => list.map((d) => ({ ...d, alias: payloads[0] }));
  if (Object.keys(simulate).length) {
    t.diagnostic(`simulated in this build: ${Object.keys(simulate).join(', ')}`);
    await page.setRequestInterception(true);
    page.on('request', async (r) => {
      const change = simulate[new URL(r.url()).pathname];
      if (!change) return r.continue();
      const body = change((await api(new URL(r.url()).pathname)).body);
      return r.respond({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
    });
  }
  await logIn(page);
  await page.waitForFunction((name) => document.querySelector('.scope-card h2')?.textContent.includes(name), { timeout: 10000 }, payloads[1]);
  await page.goto(base + '/#/map');
  await page.waitForFunction((name) => document.querySelector('.map')?.textContent.includes(name), { timeout: 10000 }, payloads[0]);
  await page.goto(base + '/#/files');
  await page.waitForFunction((names) => names.every((n) => [...document.querySelectorAll('.filename')].some((e) => e.textContent === n)),
    { timeout: 15000 }, [payloads[0] + '.pcap', imageName]);
  assert.equal(await page.$$eval('img[src=x], svg[onload]', (l) => l.length), 0, 'no element was made from the texts');
  await sleep(500);
  check(); // an alert would be a dialog
  await page.close();
});

test('a session ended by the service returns the page to log-in', async () => {
  const { page, allow, check } = await openPage();
  await logIn(page);
  await page.waitForSelector('.scope-card');
  const s = await page.evaluate(() => JSON.parse(sessionStorage.getItem('quorvane.session')));
  allow(/status 401|status of 401/);
  const out = await fetch(base + '/api/commands/logout', { method: 'POST', headers: { Authorization: `webUI ${s.token};${s.username}` } });
  assert.equal(out.status, 200);
  await page.waitForSelector('input[name=username]', { timeout: 15000 });
  assert.match(await text(page, '.note'), /session has ended/);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('quorvane.session')), null);
  check();
  await page.close();
});

test('log-out returns to log-in and the old token is refused', async () => {
  const { page, check } = await openPage();
  await logIn(page);
  await page.waitForSelector('.scope-card');
  const s = await page.evaluate(() => JSON.parse(sessionStorage.getItem('quorvane.session')));
  await page.click('#logout');
  await page.waitForSelector('input[name=username]');
  const reply = await fetch(base + '/api/info', { headers: { Authorization: `webUI ${s.token};${s.username}` } });
  assert.equal(reply.status, 401);
  assert.equal(await page.evaluate(() => sessionStorage.length), 0);
  check();
  await page.close();
});

test('the password is changed through the account view; the current one is refused', async () => {
  const { page, allow, check } = await openPage();
  allow(/status 400: .*changePassword|status of 400/);
  const change = async (first, second) => {
    await page.goto(base + '/#/account');
    await page.waitForSelector('input[name=password]');
    await page.type('input[name=password]', first);
    await page.type('input[name=repeat]', second);
    // The message of the previous change stays in the page until the answer to this one.
    await page.$$eval('.page .ok, .page .error', (l) => l.forEach((e) => { e.dataset.stale = '1'; }));
    await page.click('form.narrow button[type=submit]');
    const fresh = '.page .ok:not([data-stale]), .page .error:not([data-stale])';
    await page.waitForSelector(fresh);
    return text(page, fresh);
  };
  const changed = 'Basic ' + Buffer.from(`${user}:vemp2`).toString('base64');
  try {
    await logIn(page);
    await page.waitForSelector('.scope-card');
    assert.match(await change('vemp', 'vemp'), /This password matches the current password\./);
    assert.match(await change('vemp2', 'vemp2'), /has been changed/);
    assert.equal(await page.$eval('input[name=password]', (e) => e.value), '');
    assert.equal((await fetch(base + '/api/info', { headers: { Authorization: basic } })).status, 401);
    assert.equal((await fetch(base + '/api/info', { headers: { Authorization: changed } })).status, 200);
    assert.match(await change('vemp', 'vemp'), /has been changed/);
    check();
  } finally {
    // The later tests log in with the first password, whatever happened here.
    if ((await fetch(base + '/api/info', { headers: { Authorization: changed } })).status === 200) {
      const hashed = createHash('sha256').update('vemp').digest('base64');
      await fetch(base + '/api/commands/changePassword', { method: 'POST',
        headers: { Authorization: changed, 'Content-Type': 'application/json' }, body: JSON.stringify({ password: hashed }) });
    }
    await page.close();
  }
});

test('the page needs no inline script or style under a strict policy', async () => {
  const { page, check } = await openPage();
  await page.setRequestInterception(true);
  page.on('request', async (request) => {
    if (request.resourceType() !== 'document') return request.continue();
    const reply = await fetch(request.url());
    const headers = Object.fromEntries(reply.headers);
    headers['content-security-policy'] = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:";
    return request.respond({ status: reply.status, headers, body: Buffer.from(await reply.arrayBuffer()) });
  });
  await logIn(page);
  await page.waitForSelector('.scope-card');
  const receiver = (await api('/api/current/instances')).body.find((i) => i.stepsRemoved === 1);
  for (const view of ['map', 'instances/' + receiver.id, 'events', 'packets', 'config']) {
    await page.goto(`${base}/#/${view}`);
    await page.waitForFunction(() => !document.body.textContent.includes('Loading…'), { timeout: 10000 });
    await sleep(300);
  }
  check();
  await page.close();
});

test('figures: bundle sizes, requests per minute and heap while polling', async (t) => {
  const sizes = [];
  for (const p of ['/js/app.js', '/css/app.css', '/index.html']) {
    sizes.push(Number(await output('curl', ['-sS', '-o', '/dev/null', '-w', '%{size_download}', base + p])));
    t.diagnostic(`${p}: ${sizes[sizes.length - 1]} bytes`);
  }
  assert.ok(sizes[0] + sizes[1] < 200 * 1024, 'app.js and app.css stay under 200 KB');
  const { page, check } = await openPage();
  await logIn(page);
  await page.waitForSelector('.scope-card');
  const seconds = Number(process.env.QV_BROWSER_SOAK || 20);
  for (const view of ['scopes', 'instances/1']) {
    await page.goto(`${base}/#/${view}`);
    await sleep(1000);
    let requests = 0;
    const count = (r) => { if (r.url().includes('/api/')) requests += 1; };
    page.on('request', count);
    await page.evaluate(() => window.gc && window.gc());
    const heap0 = (await page.metrics()).JSHeapUsedSize;
    await sleep(seconds * 1000);
    await page.evaluate(() => window.gc && window.gc());
    const heap1 = (await page.metrics()).JSHeapUsedSize;
    page.off('request', count);
    t.diagnostic(`${view}: ${Math.round((requests * 60) / seconds)} API requests per minute; JS heap ${heap0} -> ${heap1} bytes over ${seconds} s`);
  }
  // A model of 2,000 instances: the list renders only the rows in sight.
  const one = (await api('/api/current/instances')).body[0];
  const list = Array.from({ length: 2000 }, (_, k) => ({ ...one, id: k, _index: k }));
  const many = JSON.stringify(list);
  // The list whole, or one key of a range of elements ("[start,count]/key"), as the service answers them.
  const column = (key) => JSON.stringify(list.map((i) => key.split('/').reduce((v, k) => (v === undefined || v === null ? v : v[k]), i) ?? null));
  await page.setRequestInterception(true);
  page.on('request', (r) => {
    const p = decodeURIComponent(new URL(r.url()).pathname);
    if (p === '/api/current/instances') return r.respond({ status: 200, contentType: 'application/json', body: many });
    const m = /^\/api\/current\/instances\/\[(\d+),(\d+)\]\/(.+)$/.exec(p);
    if (m) {
      const values = JSON.parse(column(m[3])).slice(Number(m[1]), Number(m[1]) + Number(m[2]));
      return r.respond({ status: 200, contentType: 'application/json', body: JSON.stringify(values) });
    }
    return r.continue();
  });
  const start = Date.now();
  await page.goto(`${base}/#/instances`);
  await waitText(page, '#instance-count', 2000);
  const rendered = await page.$$eval('table[aria-label=Instances] tbody tr:not(.spacer)', (l) => l.length);
  t.diagnostic(`2,000 instances listed in ${Date.now() - start} ms with ${rendered} rows in the page`);
  assert.ok(rendered < 100);
  const scrolled = Date.now();
  await page.$eval('.vtable', (e) => { e.scrollTop = 1000 * 32; });
  await page.waitForFunction(() => [...document.querySelectorAll('table[aria-label=Instances] a')].some((a) => a.textContent === '#1000'));
  t.diagnostic(`scrolling to row 1,000 shown in ${Date.now() - scrolled} ms`);
  check();
  await page.close();
});

let p2pShared = null;
const p2pService = async () => (p2pShared ||= await startService(path.join(source, 'tests/fixtures/ptp-l2-p2p.pcap')));

test('an instance without samples answers 200 {} and its page says "No samples"', async () => {
  const p2p = await p2pService();
  const instances = (await p2p.api('/api/current/instances')).body;
  let bare = null;
  for (const i of instances) {
    const stats = await p2p.api(`/api/current/instances/$${i.id}/statistics`);
    assert.notEqual(stats.status, 413, `instance ${i.id}`);
    if (stats.status === 200 && Object.keys(stats.body).length === 0) bare = i;
  }
  assert.ok(bare, 'the recording has an instance without series');
  assert.equal((await p2p.api('/api/current/instances/[0,10001]')).status, 413);
  const { page, check } = await openPage();
  await logInAt(page, p2p.url);
  await page.waitForSelector('.scope-card');
  await page.goto(`${p2p.url}/#/instances/${bare.id}`);
  await page.waitForSelector('#no-samples');
  assert.match(await text(page, '#no-samples'), /^No samples/);
  // The P2P kinds make the rates table wide: it must not widen the page.
  for (const width of [1280, 390]) {
    await page.setViewport({ width, height: 860 });
    await page.waitForSelector('table[aria-label="Message rates"]');
    await sleep(300);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= width, `a P2P instance page is ${wide} px wide at ${width} px`);
  }
  await sleep(2500); // a second poll of the series
  check(); // no 413 nor any other error status
  await page.close();
});

// Series served by the test: cto samples of one instance, one per second from t0 (and
// count.from seconds), as many as the test says; a plot shows them as the service would
// give them. Each answer served counts in count.served.
async function servedSeries(page, id, count) {
  const t0 = 1700000000;
  await page.setRequestInterception(true);
  page.on('request', (r) => {
    if (new URL(r.url()).pathname !== `/api/current/instances/$${id}/statistics`) return r.continue();
    const from = t0 + (count.from || 0);
    const cto = Array.from({ length: count.value }, (_, k) => ({ time: from + k, value: 250000 + 1000 * (k % 7) }));
    count.served = (count.served || 0) + 1;
    return r.respond({ status: 200, contentType: 'application/json', body: JSON.stringify(cto.length ? { cto } : {}) });
  });
  return t0;
}

const figure = (page) => page.$eval('figure.plot[data-x-max]', (f) => ({ ...f.dataset }));

const utcText = (seconds) => new Date(seconds * 1000).toISOString().replace('T', ' ').slice(0, 19);

test('a series emptied and then refilled says it restarted, after which sample and from when', async () => {
  // An emptied series is answered as one that never had a sample: no samples, count 0.
  const receiver = (await api('/api/current/instances')).body.find((i) => i.ctoCount > 0);
  const { page, check } = await openPage();
  const served = { value: 30 };
  const t0 = await servedSeries(page, receiver.id, served);
  await logIn(page);
  await page.waitForSelector('.scope-card');
  await page.goto(`${base}/#/instances/${receiver.id}`);
  const points = (n) => page.waitForFunction((want) => document.querySelector('figure.plot[data-x-max]')?.dataset.points === want,
    { timeout: 10000 }, String(n));
  await points(30);
  assert.equal(await page.$('.series-restarted'), null, 'no restart while the series grows');
  served.value = 0;
  await page.waitForSelector('#series-restarted', { timeout: 10000 });
  assert.match(await text(page, '#series-restarted'), new RegExp(`restarted after its sample at ${utcText(t0 + 29)} UTC`));
  assert.equal(await page.$('#no-samples'), null);
  assert.match(await text(page, '.series-restarted[data-series=cto]'), new RegExp(`${utcText(t0 + 29)} UTC; +it resumes with the next sample`));
  // Refilled: the plot is back, and still says where its samples start.
  Object.assign(served, { from: 100, value: 5 });
  await points(5);
  assert.equal(await page.$('#series-restarted'), null);
  assert.match(await text(page, '.series-restarted[data-series=cto]'),
    new RegExp(`after its sample at ${utcText(t0 + 29)} UTC; +shown from its new first sample at ${utcText(t0 + 100)} UTC`));
  check();
  await page.close();
});

test('a far threshold does not set the y range: samples in µs stay in µs', async () => {
  const receiver = (await api('/api/current/instances')).body.find((i) => i.ctoCount > 0);
  const config = (await api('/api/config')).body;
  const { page, check } = await openPage();
  await page.setRequestInterception(true);
  page.on('request', (r) => {
    const where = new URL(r.url()).pathname;
    if (where === `/api/current/instances/$${receiver.id}/statistics`)
      return r.respond({ status: 200, contentType: 'application/json',
        body: JSON.stringify({ cto: Array.from({ length: 30 }, (_, k) => ({ time: 1700000000 + k, value: 250000 + 1000 * (k % 7) })) }) });
    if (where === '/api/config' && r.method() === 'GET')
      return r.respond({ status: 200, contentType: 'application/json',
        body: JSON.stringify({ ...config, statistics: { ...config.statistics, thresholds: [{ metric: 'cto', threshold: 10000000 }] } }) });
    return r.continue();
  });
  await logIn(page);
  await page.waitForSelector('.scope-card');
  await page.goto(`${base}/#/instances/${receiver.id}`);
  await page.waitForSelector('figure.plot[data-x-max]');
  assert.ok(await page.$$eval('figure.plot[data-x-max] .u-legend .u-label', (l) => l.some((e) => e.textContent === 'threshold 10.000 ms')),
    'the threshold is in the legend');
  const f = await figure(page);
  assert.equal(f.yUnit, 'µs');
  assert.ok(f.yTicks.split('|').every((y) => Number(y) >= 240 && Number(y) <= 262), `ticks around the samples: ${f.yTicks}`);
  check();
  await page.close();
});

test('a plot follows new samples until zoomed; double-click follows again', async () => {
  const receiver = (await api('/api/current/instances')).body.find((i) => i.ctoCount > 0);
  const { page, check } = await openPage();
  await page.emulateTimezone('Asia/Kolkata'); // +05:30: the axes must still read UTC
  const count = { value: 1 };
  const t0 = await servedSeries(page, receiver.id, count);
  await logIn(page);
  await page.waitForSelector('.scope-card');
  await page.goto(`${base}/#/instances/${receiver.id}`);
  await page.waitForSelector('figure.plot[data-x-max]');
  // One sample: a minute around it, not days.
  let f = await figure(page);
  assert.equal(Number(f.xMax) - Number(f.xMin), 60);
  assert.equal(f.yUnit, 'µs');
  const ticks = f.xTicks.split('|');
  assert.ok(ticks.length > 1 && ticks.every((x) => /^22:1[2-4]:\d\d$/.test(x)), `UTC ticks around 22:13: ${f.xTicks}`);
  assert.ok(f.yTicks.split('|').every((y) => /^\d+(\.\d+)?$/.test(y)), `plain numbers in one unit: ${f.yTicks}`);

  count.value = 40;
  await page.waitForFunction((want) => Number(document.querySelector('figure.plot[data-x-max]').dataset.xMax) === want,
    { timeout: 10000 }, t0 + 39);
  count.value = 60;
  await page.waitForFunction((want) => Number(document.querySelector('figure.plot[data-x-max]').dataset.xMax) === want,
    { timeout: 10000 }, t0 + 59);
  f = await figure(page);
  assert.equal(Number(f.xMin), t0, 'the whole series is in view');
  assert.equal(f.following, 'true');

  // Zoom in by dragging across the middle: the range stays while samples arrive.
  const over = await page.$('figure.plot[data-x-max] .u-over');
  await over.evaluate((e) => e.scrollIntoView({ block: 'center' }));
  const box = await over.boundingBox();
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  await page.waitForFunction(() => document.querySelector('figure.plot[data-x-max]').dataset.following === 'false');
  const zoomed = await figure(page);
  assert.ok(Number(zoomed.xMin) > t0 && Number(zoomed.xMax) < t0 + 59, `zoomed to ${zoomed.xMin}..${zoomed.xMax}`);
  count.value = 90;
  await page.waitForFunction(() => Number(document.querySelector('figure.plot[data-x-max]').dataset.points) === 90, { timeout: 10000 });
  await sleep(300);
  f = await figure(page);
  assert.deepEqual([f.xMin, f.xMax], [zoomed.xMin, zoomed.xMax], 'the zoomed range is kept');

  // Double-click: all samples again, and the newest ones followed.
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { clickCount: 2 });
  await page.waitForFunction((want) => Number(document.querySelector('figure.plot[data-x-max]').dataset.xMax) === want,
    { timeout: 10000 }, t0 + 89);
  count.value = 120;
  await page.waitForFunction((want) => Number(document.querySelector('figure.plot[data-x-max]').dataset.xMax) === want,
    { timeout: 10000 }, t0 + 119);
  assert.equal((await figure(page)).following, 'true');
  // The unit is in the axis title, which is short enough to be seen whole.
  assert.equal((await figure(page)).axisTitles, 'Time (UTC)|CTO (µs)');
  check();
  await page.close();
});

test('after the grandmaster is killed the Scopes card names the new one and marks the old one silent', async () => {
  const failover = await startService(path.join(source, 'tests/fixtures/ptp-failover.pcap'));
  const instances = (await failover.api('/api/current/instances')).body;
  // :01 was killed, :03 took over; the model still holds both as transmitters.
  const standby = instances.find((i) => i.stepsRemoved === 0 && i.grandmasterQuality?.clockID?.endsWith('000003'));
  const dead = instances.find((i) => i.stepsRemoved === 0 && i.grandmasterQuality?.clockID?.endsWith('000001'));
  assert.ok(standby && dead, `both masters in the model: ${JSON.stringify(instances.map((i) => [i.id, i.state, i.grandmasterQuality?.clockID]))}`);
  const { page, check } = await openPage();
  await logInAt(page, failover.url);
  await page.waitForSelector('.scope-card .gm-id');
  await waitText(page, '.scope-card .gm-id', standby.grandmasterQuality.clockID);
  const rows = await page.$$eval('.scope-card table tbody tr', (list) => list.map((tr) => ({
    id: tr.querySelector('a').textContent, silent: !!tr.querySelector('.silent') })));
  assert.deepEqual(rows.find((r) => r.id === '#' + dead.id), { id: '#' + dead.id, silent: true });
  assert.deepEqual(rows.find((r) => r.id === '#' + standby.id), { id: '#' + standby.id, silent: false });
  const devices = (await failover.api('/api/current/devices')).body;
  await waitText(page, '[data-stat=devices] .stat-value', devices.length);
  await page.screenshot({ path: path.join(shots, 'scopes-failover.png') });
  check();
  await page.close();
});

// Recordings with a known grandmaster: [file, its clock identity, the steps removed of the
// port it is heard through, the addresses of master ports silent at the end].
const grandmasterCases = [
  ['ptp-changeover.pcap', '025100fffe000001', 0, ['02:51:00:00:00:03']],
  ['ptp-failover.pcap', '025100fffe000003', 0, ['02:51:00:00:00:01']],
  ['ptp-boundary.pcap', '025100fffe000001', 1, []],
];
const recordingServices = new Map();
const recordingService = async (file) => {
  if (!recordingServices.has(file)) recordingServices.set(file, await startService(path.join(source, 'tests/fixtures', file)));
  return recordingServices.get(file);
};
const qualityText = (q) => `class ${q.clockClass}, ${q.clockAccuracyText || q.clockAccuracy}, variance ${q.clockVariance}, P1 ${q.priority1}, P2 ${q.priority2}`;

test('the Scopes card names the grandmaster its masters announce, through a boundary clock too, and marks every silent master', async (t) => {
  for (const [file, gm, steps, silent] of grandmasterCases) {
    const service = await recordingService(file);
    const instances = (await service.api('/api/current/instances')).body;
    const port = instances.find((i) => i.state === 'timeTransmitter' && i.port !== 65534 && i.stepsRemoved === steps &&
      i.grandmasterQuality?.clockID === gm);
    assert.ok(port, `${file}: a master port announcing ${gm}: ${JSON.stringify(instances.map((i) => [i.id, i.state, i.port, i.stepsRemoved]))}`);
    const placeholders = instances.filter((i) => i.port === 65534);
    if (steps > 0) assert.ok(placeholders.length > 0, `${file}: the model holds a placeholder for the grandmaster`);
    const { page, check } = await openPage();
    await logInAt(page, service.url);
    await page.waitForSelector('.scope-card .gm-id');
    await waitText(page, '.scope-card .gm-id', gm);
    assert.equal(await text(page, '.scope-card .gm-quality'), qualityText(port.grandmasterQuality), file);
    assert.equal(await text(page, '.scope-card .gm-port'), `#${port.id} ${port.address}`, file);
    assert.equal(await page.$('.scope-card .gm-via') ? await text(page, '.scope-card .gm-via') : null,
      steps ? `a boundary clock, ${steps} step${steps > 1 ? 's' : ''} removed` : null, file);
    await waitText(page, '.scope-card .scope-silent', silent.length);
    const marked = await page.$$eval('.scope-card table tbody tr:not(.spacer)', (list) => list.filter((tr) => tr.querySelector('.silent'))
      .map((tr) => tr.children[1].textContent));
    assert.deepEqual(marked.sort(), [...silent].sort(), `${file}: the silent ports`);
    // A placeholder is no port of the scope: neither listed nor counted; the grandmaster's
    // device it stands for still counts among the scope's devices.
    const own = instances.filter((i) => i.scope === port.scope);
    const ports = own.filter((i) => i.port !== 65534).map((i) => '#' + i.id);
    assert.equal(await text(page, '.scope-card .scope-ports'), String(ports.length), file);
    assert.deepEqual((await texts(page, '.scope-card table tbody tr:not(.spacer) td:first-child')).sort(), ports.sort(), file);
    assert.equal(await text(page, '.scope-card .scope-devices'), String(new Set(own.map((i) => i.device)).size), file);
    t.diagnostic(`${file}: grandmaster ${gm}, ${silent.length} silent, ${placeholders.length} placeholder(s) not counted`);
    await page.screenshot({ path: path.join(shots, `scopes-${file.replace('.pcap', '')}.png`) });
    check();
    await page.close();
  }
});

test('an address and scope the model learns after the port appeared show on the next polls', async () => {
  // The receiver behind the boundary clock, answered at first as a port not yet placed:
  // no address, no scope. Then the recording's own answers.
  const service = await recordingService('ptp-boundary.pcap');
  const instances = (await service.api('/api/current/instances')).body;
  const late = instances.find((i) => i.state === 'timeReceiver');
  assert.ok(late && late.address && typeof late.scope === 'number', JSON.stringify(instances));
  const { page, check } = await openPage();
  await page.setRequestInterception(true);
  let hidden = true;
  let polls = 0;
  page.on('request', async (r) => {
    const where = decodeURIComponent(new URL(r.url()).pathname);
    if (/^\/api\/current\/instances\/\[\d+,\d+\]\/state$/.test(where)) ++polls;
    const column = /^\/api\/current\/instances\/\[(\d+),\d+\]\/(address|scope)$/.exec(where);
    if (!column || !hidden) return r.continue();
    const real = (await service.api(where)).body;
    const at = late._index - Number(column[1]);
    if (at >= 0 && at < real.length) real[at] = column[2] === 'address' ? '' : null;
    return r.respond({ status: 200, contentType: 'application/json', body: JSON.stringify(real) });
  });
  const row = () => page.$$eval('table[aria-label=Instances] tbody tr:not(.spacer)', (list, id) => {
    const tr = list.find((x) => x.children[0].textContent === id);
    return tr ? [tr.children[1].textContent, tr.children[5].textContent] : null;
  }, '#' + late.id);
  const cardPorts = () => texts(page, '.scope-card table tbody tr:not(.spacer) td:nth-child(2)');
  // Three polls at most, however slow each is: a key fetched once a minute fails here.
  const withinPolls = async (what, check) => {
    const start = polls;
    await waitFor(what, async () => (await check()) || polls >= start + 3, 60000);
    return check();
  };
  await logInAt(page, service.url);
  await waitText(page, '.scope-card .scope-ports', instances.filter((i) => i.scope === late.scope && i.port !== 65534).length - 1);
  await page.goto(service.url + '/#/instances');
  await waitText(page, '#instance-count', instances.length);
  assert.deepEqual(await row(), ['', '']);
  hidden = false;
  const shown = [late.address, String(late.scope)];
  assert.deepEqual(await withinPolls('the address and scope in the list', async () => JSON.stringify(await row()) === JSON.stringify(shown)), true,
    `the list shows ${JSON.stringify(await row())}`);
  await page.goto(service.url + '/#/scopes');
  assert.ok(await withinPolls('the port in its scope\'s card', async () => (await cardPorts()).includes(late.address)),
    `the card lists ${JSON.stringify(await cardPorts())}`);
  check();
  await page.close();
});

test('identity, quality and port of the Scopes card come from one answer even when the quality column is stale', async () => {
  // The quality column as it was before the failover: every port announcing the first
  // grandmaster. The card must not pair that identity with the new grandmaster's port.
  const service = await recordingService('ptp-failover.pcap');
  const instances = (await service.api('/api/current/instances')).body;
  const dead = instances.find((i) => i.stepsRemoved === 0 && i.address === '02:51:00:00:00:01');
  const standby = instances.find((i) => i.stepsRemoved === 0 && i.address === '02:51:00:00:00:03');
  const { page, check } = await openPage();
  await page.setRequestInterception(true);
  let staleAnswers = 0;
  page.on('request', async (r) => {
    const where = decodeURIComponent(new URL(r.url()).pathname);
    // The column whole or one key of it.
    const column = /^\/api\/current\/instances\/\[\d+,\d+\]\/grandmasterQuality(?:\/(\w+))?$/.exec(where);
    if (!column) return r.continue();
    const real = await service.api(where);
    const stale = column[1] ? dead.grandmasterQuality[column[1]] : dead.grandmasterQuality;
    ++staleAnswers;
    return r.respond({ status: 200, contentType: 'application/json',
      body: JSON.stringify(real.body.map((q) => (q !== null && q !== undefined ? stale : q))) });
  });
  await logInAt(page, service.url);
  await waitText(page, '.scope-card .gm-id', standby.grandmasterQuality.clockID);
  assert.equal(await text(page, '.scope-card .gm-quality'), qualityText(standby.grandmasterQuality));
  assert.equal(await text(page, '.scope-card .gm-port'), `#${standby.id} ${standby.address}`);
  assert.ok(staleAnswers > 0, 'the stale column was served');
  check();
  await page.close();
});

test('every event that names a packet shows that packet\'s capture time, also when another event names it', async () => {
  const service = await recordingService('ptp-changeover.pcap');
  const events = (await service.api('/api/events')).body.filter((e) => e.packet !== undefined);
  const named = new Map();
  for (const e of events) named.set(e.packet, (named.get(e.packet) || 0) + 1);
  assert.ok([...named.values()].some((n) => n > 1), 'a packet named by two events');
  assert.ok(events.length <= 12, 'every row in view');
  const { page, check } = await openPage();
  await logInAt(page, service.url);
  await page.waitForSelector('.scope-card');
  await page.goto(service.url + '/#/events');
  for (const [id, n] of named) {
    const packet = (await service.api(`/api/current/packets/$${id}`)).body;
    const want = packet.captureTimestamp.replace('T', ' ').slice(0, 23);
    await page.waitForFunction((sel, count, time) => {
      const links = [...document.querySelectorAll(sel)];
      return links.length === count && links.every((a) => a.textContent === time);
    }, { timeout: 10000 }, `a.event-time[data-packet="${id}"]`, n, want).catch(async () => {
      assert.fail(`packet ${id}: ${n} rows at ${want}; the page shows ${await page.$$eval('a.event-time, span.event-time',
        (l) => JSON.stringify(l.map((a) => [a.dataset.packet, a.textContent])))}`);
    });
  }
  assert.equal(await page.$('#events-dropped'), null, 'no note while the list is below its cap');
  check();
  // A list at its cap of 4096 says that older events were dropped.
  const capped = await openPage();
  await capped.page.setRequestInterception(true);
  capped.page.on('request', async (r) => {
    if (decodeURIComponent(new URL(r.url()).pathname) !== '/api/events/-1') return r.continue();
    const oldest = (await service.api('/api/events/-1')).body;
    return r.respond({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...oldest, _index: 4095 }) });
  });
  await logInAt(capped.page, service.url);
  await capped.page.waitForSelector('.scope-card');
  await capped.page.goto(service.url + '/#/events');
  await capped.page.waitForSelector('#events-dropped');
  assert.match(await text(capped.page, '#events-dropped'), /cap of 4,096 events: older events were dropped/);
  capped.check();
  await capped.page.close();
  await page.close();
});

test('while the service does not answer, the header says so and each tab sends at most one request every few seconds', async (t) => {
  const service = await startService(path.join(source, 'tests/fixtures/ptp-changeover.pcap'));
  const tabs = [];
  for (let n = 0; n < 2; ++n) {
    const tab = await openPage();
    tab.allow(/ERR_CONNECTION_REFUSED|request failed|Failed to load resource/);
    tab.requests = 0;
    tab.page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) ++tab.requests; });
    await logInAt(tab.page, service.url);
    await tab.page.waitForSelector('.scope-card');
    tabs.push(tab);
  }
  await tabs[1].page.goto(service.url + '/#/instances');
  await tabs[1].page.waitForSelector('#instance-count');
  service.child.kill('SIGKILL');
  await new Promise((r) => (service.child.exitCode !== null ? r() : service.child.once('exit', r)));
  for (const tab of tabs) {
    await tab.page.waitForSelector('#not-answering', { timeout: 20000 });
    assert.equal(await text(tab.page, '#not-answering'), 'Service not answering');
    assert.equal(await tab.page.$('#service-status .ok'), null, 'no green capture state beside it');
  }
  const windowMs = 20000;
  for (const tab of tabs) tab.requests = 0;
  await sleep(windowMs);
  const counts = tabs.map((tab) => tab.requests);
  t.diagnostic(`requests in ${windowMs / 1000} s without an answer: ${counts.join(' and ')}`);
  // Probes 2, 4 and then 8 s apart: 4 or 5 in the window; a poller per view would send dozens.
  for (const n of counts) assert.ok(n <= 8, `${n} requests in ${windowMs / 1000} s`);
  await tabs[0].page.screenshot({ path: path.join(shots, 'not-answering.png') });
  for (const tab of tabs) {
    tab.check();
    await tab.page.close();
  }
});

test('a service that stops answering without refusing is shown as not answering, and the page goes on when it does', async (t) => {
  // Stopped, the service's kernel still takes connections and requests: nothing is refused,
  // nothing is answered.
  const service = await startService(path.join(source, 'tests/fixtures/ptp-changeover.pcap'));
  const tab = await openPage();
  // Requests cut off by their time-out.
  tab.allow(/net::ERR_ABORTED|Failed to load resource/);
  const { page } = tab;
  let sent = 0;
  let answered = 0;
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) ++sent; });
  page.on('response', (r) => { if (new URL(r.url()).pathname === '/api/current/scopes' && r.status() === 200) ++answered; });
  await logInAt(page, service.url);
  await page.waitForSelector('.scope-card');
  await page.waitForSelector('#service-status .muted');
  service.child.kill('SIGSTOP');
  const stoppedAt = Date.now();
  try {
    await page.waitForSelector('#not-answering', { timeout: 120000 });
    t.diagnostic(`"Service not answering" ${Date.now() - stoppedAt} ms after the stop`);
    await page.waitForSelector('#stale-note', { timeout: 60000 });
    assert.match(await text(page, '#stale-note'), /^No answer from the service since \d\d:\d\d:\d\d UTC: figures are stale$/);
    assert.equal(await page.$('#service-status .ok'), null, 'no capture state beside it');
    // The pollers go on: the page keeps probing the stopped service.
    const probes = sent;
    await waitFor('a request sent while the service is stopped', async () => sent > probes, 60000);
  } finally {
    service.child.kill('SIGCONT');
  }
  await page.waitForFunction(() => !document.querySelector('#not-answering') && !document.querySelector('#stale-note'),
    { timeout: 60000 });
  // The view polls again: two answers after the service went on.
  const before = answered;
  await waitFor('two polls of the view answered', async () => answered >= before + 2, 60000);
  assert.equal(await page.$('.page .error'), null, 'the view shows no error once answered');
  tab.check();
  await page.close();
});

test("the service's own 503 is asked again after its Retry-After, and the page does not call it an outage", async () => {
  // A real refusal: two downloads held open from this address take its download slots, so
  // the page's download of another file is answered 503 with Retry-After and a JSON message.
  const dir = path.join(work, 'files', 'capture');
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'held.pcap'), Buffer.alloc(48 << 20));
  writeFileSync(path.join(dir, 'wanted.pcap'), Buffer.alloc(4096, 7));
  const holders = [];
  try {
    for (let n = 0; n < 2; ++n) {
      await new Promise((resolve, reject) => {
        const req = http.get(`${base}/api/files/capture/held.pcap`, { headers: { Authorization: basic } }, (res) => {
          // Read slowly, above the least rate the service takes, so the slot stays held.
          res.on('data', () => { res.pause(); setTimeout(() => res.resume(), 200); });
          res.on('error', () => {});
          if (res.statusCode === 200) resolve(); else reject(new Error(`holder answered ${res.statusCode}`));
        });
        req.on('error', () => {});
        holders.push(req);
      });
    }
    const refused = await fetch(`${base}/api/files/capture/wanted.pcap`, { headers: { Authorization: basic } });
    assert.equal(refused.status, 503, 'both slots held');
    assert.equal(refused.headers.get('Retry-After'), '1');
    assert.equal(typeof (await refused.json()).message, 'string');

    const { page, allow, check } = await openPage();
    allow(/status 503: .*wanted\.pcap|status of 503/);
    const answers = [];
    page.on('response', (r) => { if (r.url().endsWith('/wanted.pcap')) answers.push({ status: r.status(), at: Date.now() }); });
    await logIn(page);
    await page.waitForSelector('.scope-card');
    await page.goto(base + '/#/files');
    await page.waitForFunction(() => [...document.querySelectorAll('.filename')].some((e) => e.textContent === 'wanted.pcap'));
    await page.evaluate(() => {
      window.outageShown = false;
      new MutationObserver(() => { if (document.querySelector('#not-answering')) window.outageShown = true; })
        .observe(document.body, { childList: true, subtree: true });
    });
    await page.$$eval('table[aria-label=capture] tr', (rows) => rows.find((r) => r.textContent.includes('wanted.pcap'))
      .querySelector('button').click());
    await waitFor('the refusal of the page\'s download', async () => answers.some((a) => a.status === 503));
    for (const req of holders) req.destroy();
    await waitFor('the download asked again and answered', async () => answers.some((a) => a.status === 200));
    const refusedAt = answers.find((a) => a.status === 503).at;
    const retried = answers.find((a) => a.at > refusedAt);
    assert.ok(retried.at - refusedAt >= 900, `asked again ${retried.at - refusedAt} ms after the 503, before its Retry-After`);
    assert.equal(await page.evaluate(() => window.outageShown), false, '"Service not answering" was shown');
    assert.equal(await page.$('.page .error'), null, 'the view shows no error');
    await page.screenshot({ path: path.join(shots, 'busy-503-files.png') });
    check();
    await page.close();
  } finally {
    for (const req of holders) req.destroy();
    for (const name of ['held.pcap', 'wanted.pcap']) rmSync(path.join(dir, name), { force: true });
  }
});

// Uploads from this address that hold its upload slots: a multipart head, then bytes at twice
// the least rate the service takes, so that none is cut or made to give way. Held once an
// upload of ours is refused for them.
async function holdUploadSlots(count = 2) {
  const holders = [];
  for (let n = 0; n < count; ++n) {
    const boundary = 'qvheld';
    const req = http.request(`${base}/api/files/capture`, { method: 'POST', headers: { Authorization: basic,
      'Content-Type': `multipart/form-data; boundary=${boundary}`, 'Content-Length': 64 << 20 } });
    req.on('error', () => {});
    req.write(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="held${n}.pcap"\r\n` +
      'Content-Type: application/octet-stream\r\n\r\n');
    req.write(Buffer.from([0xd4, 0xc3, 0xb2, 0xa1]));
    holders.push({ req, timer: setInterval(() => req.write(Buffer.alloc(64 << 10)), 500) });
  }
  const release = () => {
    for (const h of holders) {
      clearInterval(h.timer);
      h.req.destroy();
    }
  };
  try {
    await waitFor('uploads refused while the slots are held', async () => {
      const form = new FormData();
      form.append('file', new Blob([Buffer.from([0xd4, 0xc3, 0xb2, 0xa1])]), 'probe.pcap');
      const answer = await fetch(`${base}/api/files/capture`, { method: 'POST', body: form, headers: { Authorization: basic } });
      const reply = await answer.json();
      if (answer.status === 200) rmSync(reply.filename, { force: true });
      return answer.status === 503;
    }, 30000);
  } catch (error) {
    release();
    throw error;
  }
  return release;
}

test('a refused upload says so in the Files view, is not sent again unasked, and is no outage', async () => {
  const mine = path.join(work, 'mine.pcap');
  writeFileSync(mine, readFileSync(path.join(source, 'tests/fixtures/ptp-l2-e2e.pcap')));
  const { page, allow, check } = await openPage();
  allow(/status 503: .*\/api\/files\/capture|status of 503/);
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/files/capture') posts.push(Date.now()); });
  await logIn(page);
  await page.waitForSelector('.scope-card');
  await page.goto(base + '/#/files');
  await page.waitForSelector('label.upload input[type=file]');
  await page.evaluate(() => {
    window.outageShown = false;
    new MutationObserver(() => { if (document.querySelector('#not-answering, #stale-note')) window.outageShown = true; })
      .observe(document.body, { childList: true, subtree: true });
  });
  const release = await holdUploadSlots();
  try {
    await (await page.$('label.upload input[type=file]')).uploadFile(mine);
    await page.waitForSelector('#upload-refused', { timeout: 20000 });
    assert.match(await text(page, '#upload-refused'),
      /^error_outline mine\.pcap was not uploaded into capture: Too many uploads at once; try again later Try again$/);
    // Longer than the Retry-After the refusal carries: the page does not send the file again.
    await sleep(3000);
    assert.equal(posts.length, 1, 'the refused upload was sent again');
    assert.equal(await page.evaluate(() => window.outageShown), false, 'the refusal was taken for an outage');
    await page.screenshot({ path: path.join(shots, 'upload-refused.png') });
  } finally {
    release();
  }
  // Asked again by the user, with the file chosen before.
  await page.click('#upload-again');
  await page.waitForFunction(() => [...document.querySelectorAll('table[aria-label=capture] .filename')].some((e) => e.textContent === 'mine.pcap'),
    { timeout: 20000 });
  assert.equal(await page.$('#upload-refused'), null);
  assert.equal(posts.length, 2);
  rmSync(path.join(work, 'files', 'capture', 'mine.pcap'), { force: true });
  check();
  await page.close();
});

test('views opened while the service is stopped fill themselves once it goes on, without a reload', async (t) => {
  // A threshold on the capture time offset: the instance page draws it once it has the
  // configuration.
  const service = await startService(path.join(source, 'examples/ptp-demo.pcap'),
    { statistics: { thresholds: [{ metric: 'cto', severity: 'Warning', threshold: 5000000 }] } });
  const receiver = (await service.api('/api/current/instances')).body.find((i) => i.ctoCount > 0);
  const packet = (await service.api('/api/current/packets/[-1,1]')).body[0].id;
  const views = {
    config: { hash: 'config', whole: () => !!document.querySelector('form.config .field-row') },
    custom: { hash: 'custom', whole: () => !!document.querySelector('#picker li') },
    packet: { hash: `packets/${packet}`, whole: () => !!document.querySelector('ul.tree li') },
    instance: { hash: `instances/${receiver.id}`, whole: () => [...document.querySelectorAll('.u-legend .u-label')]
      .some((e) => e.textContent.startsWith('threshold ')) },
  };
  // A tab per view, logged in while the service answers, on a view that polls nothing. Only
  // one tab is in front: the others are watched at intervals, not at animation frames.
  const tabs = {};
  for (const name of Object.keys(views)) {
    const tab = await openPage();
    tab.allow(/net::ERR_ABORTED|Failed to load resource/);
    await logInAt(tab.page, service.url);
    await tab.page.waitForSelector('.scope-card');
    await tab.page.evaluate(() => { location.hash = '#/account'; });
    await tab.page.waitForSelector('#account-name');
    tabs[name] = tab;
  }
  service.child.kill('SIGSTOP');
  let continued;
  try {
    for (const [name, v] of Object.entries(views)) await tabs[name].page.evaluate((h) => { location.hash = '#/' + h; }, v.hash);
    // Each view has failed what it asked for: it was not answered.
    for (const [name, v] of Object.entries(views)) {
      const { page } = tabs[name];
      await page.waitForFunction(() => /The service is not answering\./.test(document.querySelector('main').textContent),
        { timeout: 60000, polling: 250 }).catch(async () => assert.fail(`${name} shows no failure while the service is stopped: ${await text(page, 'main')}`));
      assert.equal(await page.evaluate(v.whole), false, `${name}: whole while the service is stopped`);
    }
  } finally {
    service.child.kill('SIGCONT');
    continued = Date.now();
  }
  for (const [name, v] of Object.entries(views)) {
    const { page } = tabs[name];
    await page.waitForFunction(v.whole, { timeout: 30000, polling: 250 }).catch(async () =>
      assert.fail(`${name} is not whole after the service went on: ${await text(page, 'main')}`));
    await page.waitForFunction(() => !document.querySelector('.page .error'), { timeout: 10000, polling: 250 });
    t.diagnostic(`${name} whole ${Date.now() - continued} ms after the service went on`);
    await page.bringToFront();  // a tab behind others draws nothing to take
    await page.screenshot({ path: path.join(shots, `after-stop-${name}.png`), fullPage: true });
  }
  for (const tab of Object.values(tabs)) {
    tab.check();
    await tab.page.close();
  }
});

test('closing the tab asks first while a configuration draft is unsaved, whichever view is open', async () => {
  const page = await browser.newPage();
  const dialogs = [];
  page.on('dialog', async (d) => {
    dialogs.push(d.type());
    await d.accept();
  });
  await logIn(page);
  await page.waitForSelector('.scope-card');
  await page.goto(base + '/#/config');
  const field = 'form.config input[type=text]';
  await page.waitForSelector(field);
  await page.type(field, 'x');
  await page.$eval(field, (e) => e.dispatchEvent(new Event('change', { bubbles: true })));
  await page.waitForSelector('#config-draft');
  // Another view: the draft stays, and so does the question.
  await page.evaluate(() => { location.hash = '#/scopes'; });
  await page.waitForSelector('.scope-card');
  await page.close({ runBeforeUnload: true });
  await waitFor('the question before the tab closes', async () => dialogs.length > 0);
  assert.deepEqual(dialogs, ['beforeunload']);
});

// A recording for the map: grandmasters A and B side by side in domain 0, a receiver R whose
// ports 1 to `ports` each take their delay from A (so as many links between A and R), and a
// lone grandmaster D in domain 1. Ethernet, a second apart for 12 s.
function pairsRecording(ports) {
  const [A, B, R, D] = [1, 2, 3, 4].map((n) => Buffer.from([0x02, 0x52, 0, 0, 0, n]));
  const records = [];
  for (let s = 0; s < 12; ++s) {
    const t = 1800000000 + s;
    records.push([t, 0, announce(A, s, t, { priority1: 100 })], [t, 1000, announce(B, s, t, { priority1: 110 })],
      [t, 2000, announce(D, s, t, { priority1: 100, domain: 1 })]);
    for (const [mac, domain, usec] of [[A, 0, 3000], [D, 1, 4000]])
      records.push([t, usec, ptpFrame(mac, 0, s, Buffer.alloc(10), { domain, flags: 0x0200 })],
        [t, usec + 100, ptpFrame(mac, 8, s, stamp(t), { domain })]);
    for (let p = 1; p <= ports; ++p) {
      const requester = Buffer.alloc(10);
      identityOf(R).copy(requester, 0);
      requester.writeUInt16BE(p, 8);
      records.push([t, 10000 + p * 1000, ptpFrame(R, 1, s, Buffer.alloc(10), { port: p })],
        [t, 10000 + p * 1000 + 200, ptpFrame(A, 9, s, Buffer.concat([stamp(t), requester]))]);
    }
  }
  return pcap(records);
}

test('on the map, link labels lie clear of every line and box, and band titles clear of the boxes', async () => {
  const recording = path.join(work, 'pairs.pcap');
  writeFileSync(recording, pairsRecording(4));
  const service = await startService(recording);
  const links = (await service.api('/api/current/instances')).body.filter((i) => i.parentDevice !== null);
  assert.equal(links.length, 4, 'four links between one pair');
  const { page, check } = await openPage();
  await logInAt(page, service.url);
  await page.waitForSelector('.scope-card');
  await page.goto(`${service.url}/#/map`);
  await page.waitForFunction(() => document.querySelectorAll('svg.map g.link').length === 4);
  // What is drawn, in the drawing's own units: text boxes as laid out by the browser.
  const drawn = await page.evaluate(() => {
    const rect = (b) => ({ left: b.x, top: b.y, right: b.x + b.width, bottom: b.y + b.height });
    return {
      labels: [...document.querySelectorAll('svg.map g.link')].map((g) => ({ id: g.dataset.link, ...rect(g.querySelector('text').getBBox()) })),
      paths: [...document.querySelectorAll('svg.map g.link polyline')].map((l) => [...l.points].map((p) => [p.x, p.y])),
      boxes: [...document.querySelectorAll('svg.map g.node rect')].map((r) => rect(r.getBBox())),
      titles: [...document.querySelectorAll('svg.map .scope-band text')].map((e) => ({ text: e.textContent, ...rect(e.getBBox()) })),
    };
  });
  const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  // A segment crosses a box where one of its points 1 unit apart lies inside it.
  const crosses = (pathPoints, r) => pathPoints.slice(1).some(([x2, y2], n) => {
    const [x1, y1] = pathPoints[n];
    const steps = Math.ceil(Math.hypot(x2 - x1, y2 - y1));
    for (let i = 0; i <= steps; ++i) {
      const [x, y] = [x1 + ((x2 - x1) * i) / steps, y1 + ((y2 - y1) * i) / steps];
      if (x > r.left && x < r.right && y > r.top && y < r.bottom) return true;
    }
    return false;
  });
  for (const l of drawn.labels) {
    drawn.paths.forEach((p, n) => assert.ok(!crosses(p, l), `the label of link ${l.id} is crossed by line ${n}`));
    for (const b of drawn.boxes) assert.ok(!overlap(l, b), `the label of link ${l.id} lies on a box`);
    for (const o of drawn.labels) if (o !== l) assert.ok(!overlap(l, o), `labels of links ${l.id} and ${o.id} overlap`);
  }
  for (const t of drawn.titles) for (const b of drawn.boxes) assert.ok(!overlap(t, b), `"${t.text}" lies under a box`);
  assert.deepEqual(drawn.titles.map((t) => t.text), ['Scope 0 · 3 devices', 'Scope 1 · 1 device']);
  await page.screenshot({ path: path.join(shots, 'map-links.png') });
  check();
  await page.close();
});

test('during an outage an instance keeps its last heard time and measured rates, marked stale', async () => {
  const service = await startService(path.join(source, 'examples/ptp-demo.pcap'));
  const master = (await service.api('/api/current/instances')).body.find((i) => i.state === 'timeTransmitter');
  assert.ok(master);
  const { page, allow, check } = await openPage();
  allow(/ERR_CONNECTION_REFUSED|request failed|Failed to load resource/);
  await logInAt(page, service.url);
  await page.waitForSelector('.scope-card');
  await page.goto(`${service.url}/#/instances/${master.id}`);
  await waitText(page, 'tr[data-kind=sync] td:last-child', master.intervals.sync);
  const read = () => page.evaluate(() => ({
    heard: document.querySelector('#last-heard').textContent.trim(),
    rates: [...document.querySelectorAll('table[aria-label="Message rates"] tbody tr')].map((r) => r.lastElementChild.textContent.trim()),
  }));
  const before = await read();
  assert.match(before.heard, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/);
  service.child.kill('SIGKILL');
  await new Promise((r) => (service.child.exitCode !== null ? r() : service.child.once('exit', r)));
  // The instance's own poll fails first, then the rates': the note names what is stale.
  await page.waitForFunction(() => /^Last heard and measured rates as read at/.test(document.querySelector('#traffic-stale')?.textContent),
    { timeout: 60000 });
  assert.match(await text(page, '#traffic-stale'),
    /^Last heard and measured rates as read at \d\d:\d\d:\d\d UTC: stale, the service has not answered since\.$/);
  assert.deepEqual(await read(), before, 'the last values stay');
  assert.ok(await page.$eval('#origin-time', (e) => e.classList.contains('stale-value')));
  assert.ok(await page.$eval('#last-heard', (e) => e.classList.contains('stale-value')));
  assert.ok(await page.$eval('tr[data-kind=sync] td:last-child', (e) => e.classList.contains('stale-value')));
  await page.screenshot({ path: path.join(shots, 'instance-stale.png') });
  check();
  await page.close();
});

test('a packet or instance the service never held, and a route that names no view, say so', async () => {
  const { page, allow, check } = await openPage();
  allow(/status 404: |status of 404/);
  await logIn(page);
  await page.waitForSelector('.scope-card');
  await page.goto(base + '/#/packets/999999999');
  await waitText(page, '#packet-missing', 'No packet with this id has been captured.');
  assert.ok(!(await text(page, 'main')).includes('Loading…'));
  assert.equal(await page.$('.page .error'), null);
  await page.screenshot({ path: path.join(shots, 'packet-missing.png') });
  await page.goto(base + '/#/instances/999999');
  await waitText(page, '#not-in-model', 'Instance #999999 has never been in the model.');
  await page.goto(base + '/#/nonsense');
  await waitText(page, '#not-found', 'There is no view "nonsense". All views');
  assert.equal(await page.$('.scope-card'), null, 'not the Scopes view');
  check();
  await page.close();
});

test('a page for an instance or device the model no longer holds says so, and is not left loading', async (t) => {
  // A scope deleted while the page of one of its instances is open: the instance leaves the
  // model, and so does a device with no other instance. The API answers a missing id with
  // 404, or with an empty list once the whole list is empty.
  for (const recording of ['ptp-two-domains.pcap', 'ptp-changeover.pcap']) {
    const service = await startService(path.join(source, 'tests/fixtures', recording));
    const instances = (await service.api('/api/current/instances')).body;
    const leaving = instances[0];
    const { page, allow, check } = await openPage();
    allow(/status 404: |status of 404/);
    await logInAt(page, service.url);
    await page.waitForSelector('.scope-card');
    await page.goto(`${service.url}/#/instances/${leaving.id}`);
    await page.waitForSelector('table[aria-label="Message rates"]');
    const deleted = await fetch(`${service.url}/api/current/scopes/$${leaving.scope}`, { method: 'DELETE', headers: { Authorization: basic } });
    assert.equal(deleted.status, 200, recording);
    const answer = await service.api(`/api/current/instances/$${leaving.id}`);
    t.diagnostic(`${recording}: the instance's path answers ${answer.status} ${JSON.stringify(answer.body)}`);
    const gone = (what) => page.waitForFunction((want) => {
      const note = document.querySelector('#not-in-model');
      return note && note.textContent.startsWith(want) && !document.body.textContent.includes('Loading…') &&
        !document.querySelector('.page .error');
    }, { timeout: 20000 }, `${what} is no longer in the model.`).catch(async () =>
      assert.fail(`${recording}: the page shows ${await text(page, 'main')}`));
    await gone(`Instance #${leaving.id}`);
    assert.equal(await text(page, '#not-in-model'),
      `Instance #${leaving.id} is no longer in the model. Events and links made before it left still name it.`);
    assert.equal(await text(page, '.page h1'), `Instance #${leaving.id}`);
    assert.equal(await page.$('table[aria-label="Message rates"]'), null, `${recording}: nothing of it is shown as current`);
    const left = new Set(((await service.api('/api/current/devices')).body || []).map((d) => d.id));
    const device = instances.find((i) => i.scope === leaving.scope && !left.has(i.device)).device;
    await page.goto(`${service.url}/#/devices/${device}`);
    await gone(`Device #${device}`);
    check();
    await page.close();
  }
});

// The recording with a silence in its middle: every packet from at seconds on comes gap
// seconds later (a nanosecond pcap, as the bundled ones are).
function withSilence(recording, at, gap) {
  assert.equal(recording.readUInt32LE(0), 0xa1b23c4d, 'a nanosecond pcap');
  const out = Buffer.from(recording);
  const first = out.readUInt32LE(24);
  for (let o = 24; o < out.length; o += 16 + out.readUInt32LE(o + 8))
    if (out.readUInt32LE(o) - first >= at) out.writeUInt32LE(out.readUInt32LE(o) + gap, o);
  return out;
}

test('measured rates leave out a silence: a master back after three minutes reads its configured rates', async () => {
  const file = path.join(work, 'demo-silence.pcap');
  writeFileSync(file, withSilence(readFileSync(path.join(source, 'examples/ptp-demo.pcap')), 5, 180));
  const service = await startService(file);
  const instances = (await service.api('/api/current/instances')).body;
  const master = instances.find((i) => i.state === 'timeTransmitter');
  assert.ok(master, JSON.stringify(instances.map((i) => i.state)));
  // Over every packet in memory, the silence included, its syncs would read far slower.
  const syncs = (await service.api(`/api/current/packets/[0,10000]?instanceFilter=[${master.id}]&messageFilter=sync`)).body;
  const span = (p) => Date.parse(p.captureTimestamp.slice(0, 19) + 'Z') / 1000;
  assert.ok((syncs.length - 1) / (span(syncs[syncs.length - 1]) - span(syncs[0])) < 1, 'the memory spans the silence');
  const { page, check } = await openPage();
  await logInAt(page, service.url);
  await page.waitForSelector('.scope-card');
  await page.goto(`${service.url}/#/instances/${master.id}`);
  for (const kind of ['sync', 'announce']) {
    assert.match(master.intervals[kind], /^\d+\/s$/, kind);
    await waitText(page, `tr[data-kind=${kind}] td:last-child`, master.intervals[kind]);
    assert.equal(await text(page, `tr[data-kind=${kind}] td:nth-child(3)`), master.intervals[kind], `${kind} configured`);
  }
  check();
  await page.close();
});

test('a master silent past its time-out when the recording ends has no measured rate; the one heard to the end has', async () => {
  const service = await startService(path.join(source, 'tests/fixtures/ptp-changeover.pcap'));
  const masters = (await service.api('/api/current/instances')).body.filter((i) => i.state === 'timeTransmitter');
  const { page, check } = await openPage();
  await logInAt(page, service.url);
  await page.waitForSelector('.scope-card');
  const measured = [];
  for (const m of masters) {
    // The model still holds the silent one's run: only the page can tell it is over.
    assert.ok((await service.api(`/api/current/instances/$${m.id}/currentRun`)).body.sync.messages >= 5);
    await page.goto(`${service.url}/#/instances/${m.id}`);
    // Its rates are read apart from the instance: "…" until then.
    await page.waitForFunction(() => /^[^…]+$/.test(document.querySelector('tr[data-kind=sync] td:last-child')?.textContent || '…'),
      { timeout: 20000 });
    measured.push([m.address, await text(page, 'tr[data-kind=sync] td:last-child'), await text(page, 'tr[data-kind=sync] td:nth-child(3)')]);
    await page.goto(`${service.url}/#/scopes`);
  }
  measured.sort();
  assert.deepEqual(measured.map(([, rate, configured]) => [rate === '–' ? '–' : 'a rate', configured]),
    [['a rate', '4/s'], ['–', '4/s']], JSON.stringify(measured));
  check();
  await page.close();
});

test('a port without steps removed shows "–" in its scope card, as on its own page', async () => {
  const p2p = await p2pService();
  const instances = (await p2p.api('/api/current/instances')).body.filter((i) => i.port !== 65534);
  const unknown = instances.find((i) => i.stepsRemoved === undefined);
  assert.ok(unknown, 'the recording has a port that never said its steps removed');
  // The key selection answers 0xFFFF where the instance itself leaves the key out.
  assert.equal((await p2p.api(`/api/current/instances/[${unknown._index},1]/stepsRemoved`)).body[0], 65535);
  const { page, check } = await openPage();
  await logInAt(page, p2p.url);
  await page.waitForSelector('.scope-card table tbody tr td');
  const steps = await page.$$eval('.scope-card table tbody tr:not(.spacer)', (rows) =>
    Object.fromEntries(rows.map((tr) => [tr.children[0].textContent, tr.children[3].textContent])));
  assert.deepEqual(steps, Object.fromEntries(instances.map((i) => ['#' + i.id, String(i.stepsRemoved ?? '–')])));
  await page.goto(`${p2p.url}/#/instances/${unknown.id}`);
  await page.waitForFunction(() => [...document.querySelectorAll('dl.kv dt')].some((dt) => dt.textContent === 'Steps removed'),
    { timeout: 10000 });
  assert.equal(await page.$$eval('dl.kv > div', (l) => l.find((d) => d.children[0].textContent === 'Steps removed').children[1].textContent), '–');
  check();
  await page.close();
});

test("a P2P scope's traffic statistics add up to its total", async () => {
  const p2p = await p2pService();
  const scopes = (await p2p.api('/api/current/scopes')).body;
  const { page, check } = await openPage();
  await logInAt(page, p2p.url);
  await page.waitForSelector('.scope-card');
  await page.goto(p2p.url + '/#/statistics');
  await page.waitForSelector('table[aria-label="Packets per scope"] tbody tr');
  const shown = await page.$$eval('table[aria-label="Packets per scope"] tbody tr', (list) => list.map((tr) =>
    Object.fromEntries([...tr.querySelectorAll('[data-count]')].map((e) => [e.dataset.count, Number(e.textContent)]))));
  assert.equal(shown.length, scopes.length);
  shown.forEach((row, n) => {
    const { total, ...kinds } = row;
    assert.equal(total, scopes[n].packetCount.total);
    assert.equal(Object.values(kinds).reduce((a, b) => a + b, 0), total, JSON.stringify(row));
    assert.ok(row.pDelayReq > 0 && row.pDelayResp > 0, 'the peer delay messages are shown');
  });
  check();
  await page.close();
});

test('"Older" pages through a filtered packet list without repeating a row', async () => {
  // The packets one instance sent, named by its address as the user sees it: their ids
  // interleave with the other instance's, so ids are no page arithmetic.
  const instances = (await api('/api/current/instances')).body;
  const busiest = instances.reduce((a, b) => (a.packetCount.total >= b.packetCount.total ? a : b));
  const all = (await api(`/api/current/packets/[0,10000]?instanceFilter=[${busiest.id}]`)).body.map((p) => p.id);
  assert.ok(all.length > 100, `more than two pages of packets: ${all.length}`);
  const { page, check } = await openPage();
  await logIn(page);
  await page.waitForSelector('.scope-card');
  await page.goto(base + '/#/packets');
  await page.waitForSelector('table[aria-label=Packets] tbody tr');
  await page.type('#packets-instance', busiest.address);
  await page.keyboard.press('Tab');
  const ids = () => page.$$eval('table[aria-label=Packets] tbody tr td:first-child', (l) => l.map((e) => Number(e.textContent)));
  await page.waitForFunction((want) => [...document.querySelectorAll('table[aria-label=Packets] tbody tr td:first-child')]
    .map((e) => e.textContent).join() === want, { timeout: 10000 }, all.slice(-50).reverse().join());
  const seen = [];
  for (let pageNo = 0; pageNo < 100; ++pageNo) {
    const shown = await ids();
    seen.push(...shown);
    if (await page.$eval('#packets-older', (b) => b.disabled)) break;
    const oldest = shown[shown.length - 1];
    await page.click('#packets-older');
    await page.waitForFunction((o) => {
      const first = document.querySelector('table[aria-label=Packets] tbody tr td');
      return first && Number(first.textContent) < o;
    }, { timeout: 10000 }, oldest);
  }
  assert.equal(new Set(seen).size, seen.length, 'no row twice');
  assert.deepEqual(seen, [...all].reverse(), 'every packet of the instance once, newest first');
  // A clock identity as tshark writes it, and one that names nothing.
  const clock = (await api(`/api/current/instances/$${busiest.id}/portIdentity`)).body.clockID;
  const ofClock = (await api('/api/current/instances/*/portIdentity')).body.map((p, n) => [p, instances[n].id])
    .filter(([p]) => p && p.clockID === clock).map(([, id]) => id);
  const newest = (await api(`/api/current/packets/[-1,1]?instanceFilter=${JSON.stringify(ofClock)}`)).body[0];
  const retype = async (value) => {
    await page.$eval('#packets-instance', (e) => { e.value = ''; });
    await page.type('#packets-instance', value);
    await page.keyboard.press('Tab');
  };
  await page.click('#packets-newest').catch(() => {});
  await retype(`${clock.slice(0, 6)}.${clock.slice(6, 10)}.${clock.slice(10)}`);
  await page.waitForFunction((want) => document.querySelector('table[aria-label=Packets] tbody tr td')?.textContent === want,
    { timeout: 10000 }, String(newest.id));
  assert.equal(await page.$('#packets-none'), null);
  await retype('ffffff.fffe.ffffff');
  await page.waitForSelector('#packets-none', { timeout: 10000 });
  assert.equal(await text(page, '#packets-none'), 'No packet matches this filter.');
  check();
  await page.close();
});

test('events show packet capture times linked to their packets, and say which window they show', async () => {
  const events = (await api('/api/events')).body;
  const withPacket = events.find((e) => e.packet !== undefined);
  assert.ok(withPacket, 'an event with a packet');
  const packet = (await api(`/api/current/packets/$${withPacket.packet}`)).body;
  const { page, check } = await openPage();
  await logIn(page);
  await page.waitForSelector('.scope-card');
  await page.goto(base + '/#/events');
  await waitText(page, '#event-window', `newest ${events.length} of ${events.length}`);
  const link = `a.event-time[data-packet="${withPacket.packet}"]`;
  await page.waitForSelector(link, { timeout: 10000 });
  assert.equal(await text(page, link), packet.captureTimestamp.replace('T', ' ').slice(0, 23));
  assert.equal(await page.$eval(link, (a) => a.getAttribute('href')), `#/packets/${withPacket.packet}`);
  await page.goto(base + '/#/eventanalysis');
  await waitText(page, '#analysis-counted', `all ${events.length} events`);
  const totals = await page.$$eval('table[aria-label="Events per kind"] tbody tr', (l) => l.map((tr) => Number(tr.children[1].textContent)));
  assert.equal(totals.reduce((a, b) => a + b, 0), events.length);
  check();
  await page.close();
});

test('an instance shows when it was last heard and rates only for kinds it sent', async () => {
  const instances = (await api('/api/current/instances')).body;
  const receiver = instances.find((i) => i.stepsRemoved === 1 && i.packetCount?.delayReq > 0) || instances[0];
  const newest = (await api(`/api/current/packets/[-1,1]?instanceFilter=[${receiver.id}]`)).body[0];
  const { page, check } = await openPage();
  await logIn(page);
  await page.waitForSelector('.scope-card');
  await page.goto(`${base}/#/instances/${receiver.id}`);
  await waitText(page, '#last-heard', newest.captureTimestamp.replace('T', ' ').slice(0, 23));
  const kinds = await page.$$eval('table[aria-label="Message rates"] tbody tr', (l) => l.map((tr) => tr.dataset.kind));
  const sent = Object.entries(receiver.packetCount).filter(([k, n]) => n > 0 && k !== 'total' && k !== 'inStore').map(([k]) => k);
  assert.deepEqual(kinds.sort(), sent.sort());
  // Measured rates in the configured column's form, and none over fewer than five packets.
  await page.waitForFunction(() => [...document.querySelectorAll('table[aria-label="Message rates"] tbody tr td:last-child')]
    .every((td) => td.textContent !== '…'), { timeout: 15000 });
  assert.ok(await page.$$eval('table[aria-label="Message rates"] tbody tr td:last-child', (l) => l.some((td) => td.textContent !== '–')),
    'a measured rate');
  const rates = await page.$$eval('table[aria-label="Message rates"] tbody tr', (l) => l.map((tr) => [tr.dataset.kind, tr.lastElementChild.textContent]));
  for (const [kind, rate] of rates) {
    assert.match(rate, /^(–|\d+(\.\d)?\/s|1\/\d+(\.\d)?s)$/, `${kind}: ${rate}`);
    if (receiver.packetCount[kind] < 5) assert.equal(rate, '–', `${kind}: ${receiver.packetCount[kind]} packets`);
  }
  // pmc's five GETs leave within a millisecond: a burst has no rate (it read thousands per second).
  const mgmt = await recordingService('ptp-mgmt.pcap');
  const asker = (await mgmt.api('/api/current/instances')).body.find((i) => i.packetCount?.management >= 5);
  await logInAt(page, mgmt.url);
  await page.waitForSelector('.scope-card');
  await page.goto(`${mgmt.url}/#/instances/${asker.id}`);
  await page.waitForSelector('tr[data-kind=management]');
  await page.waitForFunction(() => document.querySelector('tr[data-kind=management] td:last-child').textContent !== '…',
    { timeout: 10000 });
  assert.equal(await text(page, 'tr[data-kind=management] td:last-child'), '–');
  check();
  await page.close();
});

test('the instance list filters by address, clock id and state, and sorts by a column', async () => {
  const instances = (await api('/api/current/instances')).body;
  const { page, check } = await openPage();
  await logIn(page);
  await page.waitForSelector('.scope-card');
  await page.goto(base + '/#/instances');
  await waitText(page, '#instance-count', instances.length);
  const shownIds = () => page.$$eval('table[aria-label=Instances] tbody tr:not(.spacer) td:first-child', (l) => l.map((e) => e.textContent));
  const target = instances[instances.length - 1];
  await page.type('#instance-filter', target.address);
  await page.waitForFunction((want) => [...document.querySelectorAll('table[aria-label=Instances] tbody tr:not(.spacer) td:first-child')]
    .map((e) => e.textContent).join() === want, { timeout: 5000 },
  instances.filter((i) => `${i.address}`.toLowerCase().includes(target.address.toLowerCase())).map((i) => '#' + i.id).join());
  await page.$eval('#instance-filter', (e) => { e.value = ''; e.dispatchEvent(new Event('input', { bubbles: true })); });
  // Sorted by id, descending on the second press.
  const idHeading = 'table[aria-label=Instances] th button.sort';
  await page.click(idHeading);
  await page.click(idHeading);
  await page.waitForFunction(() => document.querySelector('table[aria-label=Instances] th')?.getAttribute('aria-sort') === 'descending');
  assert.deepEqual(await shownIds(), instances.map((i) => '#' + i.id).sort((a, b) => Number(b.slice(1)) - Number(a.slice(1))));
  check();
  await page.close();
});

test('on a phone (390 x 844) no view overflows sideways and the views are in a menu', async () => {
  const { page, check } = await openPage();
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
  await logIn(page);
  await page.waitForSelector('.scope-card');
  const receiver = (await api('/api/current/instances')).body.find((i) => i.ctoCount > 0);
  for (const view of ['scopes', 'map', 'instances', `instances/${receiver.id}`, 'statistics', 'events', 'packets', 'config', 'commands', 'files']) {
    await page.goto(`${base}/#/${view}`);
    await page.waitForSelector('.page h1');
    await page.waitForFunction(() => !document.body.textContent.includes('Loading…'), { timeout: 10000 });
    await sleep(300);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, `${view}: the page is ${width} px wide`);
    if (view === 'config' || view === 'instances') await page.screenshot({ path: path.join(shots, `phone-${view}.png`) });
  }
  assert.equal(await page.$eval('nav.side', (n) => getComputedStyle(n).display), 'none');
  await page.click('.menu-button');
  assert.notEqual(await page.$eval('nav.side', (n) => getComputedStyle(n).display), 'none');
  check();
  await page.close();
});

test('keyboard only: the skip link leads to the view, whose first control is within three Tab stops', async () => {
  const { page, check } = await openPage();
  await logIn(page);
  await page.waitForSelector('.scope-card');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'content', 'after log-in the focus is on the view');
  // A confirmation keeps the focus on its buttons and Escape answers No.
  await page.goto(base + '/#/commands');
  await page.waitForSelector('#cmd-reset');
  await page.click('#cmd-reset');
  await page.waitForSelector('.confirm');
  for (let n = 0; n < 4; ++n) {
    await page.keyboard.press('Tab');
    assert.ok(await page.evaluate(() => !!document.activeElement.closest('.confirm')), 'the focus stays in the confirmation');
  }
  await page.keyboard.down('Shift');
  await page.keyboard.press('Tab');
  await page.keyboard.up('Shift');
  assert.ok(await page.evaluate(() => !!document.activeElement.closest('.confirm')), 'Shift+Tab stays in it too');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.confirm'), { timeout: 5000 });
  await page.goto(base + '/#/instances');
  await page.waitForSelector('#instance-filter');
  assert.match(await page.title(), /^Instances – /);
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  const steps = [];
  for (let n = 0; n < 3; ++n) {
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => document.activeElement.id || document.activeElement.className || document.activeElement.tagName);
    steps.push(focused);
    if (focused === 'skip') await page.keyboard.press('Enter');
    if (focused === 'instance-filter') break;
  }
  assert.equal(steps[steps.length - 1], 'instance-filter', `Tab stops: ${steps.join(' > ')}`);
  // Config tabs say which one is selected.
  await page.goto(base + '/#/config');
  await page.waitForSelector('button.tab');
  assert.deepEqual(await page.$$eval('[role=tab]', (l) => l.filter((b) => b.getAttribute('aria-selected') === 'true').length), 1);
  check();
  await page.close();
});

test('however a confirmation closes, the focus goes back to the control that asked it', async () => {
  // A file to delete here, and a service of its own whose capture may be stopped.
  const name = 'focus-return.pcap';
  const form = new FormData();
  form.append('file', new Blob([readFileSync(path.join(source, 'tests/fixtures/ptp-v1.pcap'))]), name);
  assert.equal((await fetch(base + '/api/files/capture', { method: 'POST', headers: { Authorization: basic }, body: form })).status, 200);
  const own = await startService(path.join(source, 'tests/fixtures/ptp-changeover.pcap'));
  const deleteOf = (page) => page.evaluateHandle((n) => [...document.querySelectorAll('table[aria-label=capture] tr')]
    .find((tr) => tr.querySelector('.filename')?.textContent === n)?.querySelectorAll('button')[1], name);
  const tabToYes = async (page) => {
    await page.keyboard.press('Tab');
    assert.ok(await page.evaluate(() => document.activeElement.classList.contains('confirm-yes')), 'Tab from No reaches Yes');
  };
  const answers = {
    'Escape': (page) => page.keyboard.press('Escape'),
    'Enter on No': (page) => page.keyboard.press('Enter'),
    'a click on No': (page) => page.click('.confirm-no'),
    'Space on No, Tab twice': async (page) => { await tabToYes(page); await page.keyboard.press('Tab'); await page.keyboard.press('Space'); },
    'a click away': (page) => page.click('.page h2'),
    // Another control asks its own question: closed, that one gives it the focus.
    'another question': async (page) => {
      await page.click('#cmd-stop');
      await page.waitForFunction(() => document.querySelector('.confirm span')?.textContent.startsWith('Stop capturing?'));
      assert.ok(await page.evaluate(() => document.activeElement.classList.contains('confirm-no')));
      await page.keyboard.press('Escape');
    },
    'Enter on Yes': async (page) => { await tabToYes(page); await page.keyboard.press('Enter'); },
    // After a poll of the list has drawn it anew the focus is still on Yes; the row goes
    // with the file, so the focus goes to its list.
    'Enter on Yes after a poll': async (page) => {
      await tabToYes(page);
      for (let n = 0; n < 2; ++n) await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/files');
      assert.ok(await page.evaluate(() => document.activeElement.classList.contains('confirm-yes')), 'still on Yes after a poll');
      await page.keyboard.press('Enter');
      await page.waitForFunction((n) => ![...document.querySelectorAll('.filename')].some((e) => e.textContent === n), { timeout: 10000 }, name);
    },
  };
  const cases = [
    // where, the control that asks, asked by, answered by, where the focus ends (null: that control)
    ['commands', '#cmd-reset', 'click', 'Escape', null],
    ['commands', '#cmd-stop', 'Enter', 'Enter on No', null],
    ['commands', '#cmd-reset', 'Enter', 'a click on No', null],
    ['commands', '#cmd-reset', 'click', 'Space on No, Tab twice', null],
    ['commands', '#cmd-reset', 'click', 'a click away', null],
    ['commands', '#cmd-reset', 'click', 'another question', '#cmd-stop'],
    ['own commands', '#cmd-stop', 'Enter', 'Enter on Yes', null],
    ['files', deleteOf, 'click', 'Escape', null],
    ['files', deleteOf, 'Enter', 'Enter on Yes after a poll', '#files-capture'],
  ];
  const pages = new Map();
  for (const [where, opener, asked, answer, focus] of cases) {
    const [url, view] = where === 'own commands' ? [own.url, 'commands'] : [base, where];
    if (!pages.has(url)) {
      const tab = await openPage();
      await logInAt(tab.page, url);
      await tab.page.waitForSelector('.scope-card');
      pages.set(url, tab);
    }
    const { page } = pages.get(url);
    await page.bringToFront();  // a tab in the background draws nothing, and clicks wait for drawing
    const label = `${where}: ${typeof opener === 'string' ? opener : 'Delete'} asked by ${asked}, answered by ${answer}`;
    await page.goto(`${url}/#/${view}`);
    const control = typeof opener === 'string' ? await page.waitForSelector(opener) : await waitFor('the file listed', async () =>
      ((await deleteOf(page)).asElement()));
    await page.evaluate((e) => {
      document.querySelectorAll('[data-asks]').forEach((x) => delete x.dataset.asks);
      e.dataset.asks = '1';
    }, control);
    if (asked === 'click') await control.click();
    else {
      await control.focus();
      await page.keyboard.press('Enter');
    }
    await page.waitForSelector('.confirm');
    assert.ok(await page.evaluate(() => document.activeElement.classList.contains('confirm-no')), `${label}: No has the focus`);
    await answers[answer](page);
    await page.waitForFunction(() => !document.querySelector('.confirm'), { timeout: 5000 });
    await page.waitForFunction((want) => (want ? document.activeElement.matches(want) : document.activeElement.dataset.asks === '1'),
      { timeout: 5000 }, focus).catch(async () => {
      assert.fail(`${label}: the focus is on ${await page.evaluate(() => document.activeElement.outerHTML.slice(0, 120))}`);
    });
  }
  assert.match(await text(pages.get(own.url).page, '.ok'), /^stop: done/);
  for (const { page, check } of pages.values()) {
    check();
    await page.close();
  }
});

test('a read-only account cannot type into configuration fields, and the page says why', async () => {
  const { page, check } = await openPage();
  // The same log-in, answered as for an account without write access.
  await page.setRequestInterception(true);
  page.on('request', async (r) => {
    if (new URL(r.url()).pathname !== '/api/commands/login') return r.continue();
    const reply = await api('/api/commands/login', { method: 'POST', body: r.postData(), headers: { 'Content-Type': 'application/json' } });
    reply.body.session.writeAccess = false;
    return r.respond({ status: reply.status, contentType: 'application/json', body: JSON.stringify(reply.body) });
  });
  await logIn(page);
  await page.waitForSelector('.scope-card');
  await page.goto(base + '/#/config');
  await page.waitForSelector('form.config .field-row input');
  assert.match(await text(page, '#read-only-note'), /may read but not change/);
  const editable = await page.$$eval('form.config input, form.config textarea', (l) => l.filter((e) => !e.readOnly && !e.disabled).map((e) => e.id));
  assert.deepEqual(editable, []);
  const field = await page.$('form.config input[type=text]');
  const before = await field.evaluate((e) => e.value);
  await field.type('123');
  assert.equal(await field.evaluate((e) => e.value), before, 'typing changes nothing');
  check();
  await page.close();
});

test('configuration arrays are edited with add and remove, not as raw JSON', async () => {
  const config = (await api('/api/config')).body;
  const users = config.users;
  assert.ok(Array.isArray(users) && users.length > 0, 'the users section is an array');
  const { page, check } = await openPage();
  await logIn(page);
  await page.waitForSelector('.scope-card');
  await page.goto(base + '/#/config');
  await page.waitForSelector('button.tab');
  const tabs = await page.$$('button.tab');
  for (const tab of tabs) if ((await tab.evaluate((b) => b.textContent)) === 'users') await tab.click();
  await page.waitForSelector('.array-head');
  const heads = () => page.$$eval('.element-head', (l) => l.length);
  assert.equal(await heads(), users.length);
  assert.equal(await page.$$eval('form.config textarea', (l) => l.length), 0, 'no raw JSON for the users');
  await page.click('.array-add');
  await page.waitForFunction((n) => document.querySelectorAll('.element-head').length === n, {}, users.length + 1);
  // The new user's fields are there to fill, shaped like the first one's.
  const firstKey = Object.keys(users[0])[0];
  assert.ok(await page.$(`#cfg-${users.length}-${firstKey}`), `a field for ${firstKey} of the new user`);
  const removes = await page.$$('.array-remove');
  await removes[removes.length - 1].click();
  await page.waitForFunction((n) => document.querySelectorAll('.element-head').length === n, {}, users.length);
  check();
  await page.close();
});
