// Figures of the web UI on a live capture of many clocks, for the bundle of this tree
// ("after") and of an earlier commit ("before", built from git into a temporary
// directory and served in place of the embedded one), side by side in one run:
// per view, the longest main-thread task from log-in on, megabytes per minute once filled,
// the number of DOM elements and the time from log-in to the filled view. quorvane-service
// captures one end of a veth pair in a network namespace; bench/ptp-clocks.py plays CLOCKS clocks into the other end;
// chromium runs inside the service's namespace.
//   sudo node bench/webui-live.mjs
// Environment: BUILD_DIR (default build), CLOCKS (default 2000), SECONDS_PER_VIEW
// (default 30), BEFORE_REF (default main; empty: "after" only), VIEWS (route names, comma
// separated; default every view), QV_CHROMIUM.
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, writeFileSync, rmSync, chmodSync, readFileSync, symlinkSync, mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import os from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.env.BUILD_DIR || path.join(root, 'build'));
const clocks = Number(process.env.CLOCKS || 2000);
const seconds = Number(process.env.SECONDS_PER_VIEW || 30);
const beforeRef = process.env.BEFORE_REF === undefined ? 'main' : process.env.BEFORE_REF;
const chromium = process.env.QV_CHROMIUM || '/usr/bin/chromium';
const puppeteer = createRequire(path.join(root, 'webui/package.json'))('puppeteer-core');
const tag = `qvui${process.pid}`;
const nsA = `${tag}-a`;
const nsB = `${tag}-b`;
const base = 'http://127.0.0.1:8080';
const views = (process.env.VIEWS || 'home,scopes,segments,instances,map,vendors,packets,events,eventanalysis,' +
  'traffic,history,statistics,analysis,supervision,custom,config,files,commands,account').split(',');
// What shows that a view is filled: its heading with nothing loading, and for the lists
// of every clock their rows (run in the page).
const isFilled = (view, n) => {
  const main = document.querySelector('main');
  if (!main || !main.querySelector('.page h1') || main.textContent.includes('Loading…')) return false;
  if (view === 'instances') return Number(document.querySelector('#instance-count')?.textContent) >= n;
  if (view === 'map') return !!main.querySelector('svg.map g.node');
  if (view === 'vendors') return !!main.querySelector('.vendor-card td');
  if (view === 'custom') return !!main.querySelector('.picker button');
  return true;
};

if (process.getuid() !== 0) {
  console.error('needs root: network namespaces and packet sockets');
  process.exit(1);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sh = (command) => execFileSync('sh', ['-c', command], { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
const work = mkdtempSync(path.join(os.tmpdir(), 'qv-webui-live-'));
const children = [];
let browser;

function cleanup() {
  for (const c of children) try { c.kill('SIGTERM'); } catch { /* gone */ }
  for (const ns of [nsA, nsB]) try { sh(`ip netns pids ${ns} | xargs -r kill -9; ip netns del ${ns}`); } catch { /* gone */ }
  rmSync(work, { recursive: true, force: true });
}
process.on('exit', cleanup);
process.on('SIGINT', () => process.exit(130));

// The earlier bundle, built by its own build script against this tree's packages.
function buildBefore() {
  if (!beforeRef) return null;
  const dir = path.join(work, 'before');
  mkdirSync(dir);
  sh(`git -C ${root} archive ${beforeRef} webui/src webui/build.mjs webui/index.html | tar -x -C ${dir}`);
  symlinkSync(path.join(root, 'webui/node_modules'), path.join(dir, 'webui/node_modules'));
  execFileSync('node', [path.join(dir, 'webui/build.mjs'), path.join(dir, 'dist')]);
  return { js: readFileSync(path.join(dir, 'dist/js/app.js')), css: readFileSync(path.join(dir, 'dist/css/app.css')) };
}

function api(p) {
  return JSON.parse(execFileSync('ip', ['netns', 'exec', nsA, 'curl', '-sg', '-u', 'quorvane:vemp', base + p]).toString());
}

async function measure(variant, files) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 860 });
  await page.setRequestInterception(true);
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (files && p === '/js/app.js') return r.respond({ status: 200, contentType: 'application/javascript', body: files.js });
    if (files && p === '/css/app.css') return r.respond({ status: 200, contentType: 'text/css', body: files.css });
    return r.continue();
  });
  await page.evaluateOnNewDocument(() => {
    window.qvLongest = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.qvLongest = Math.max(window.qvLongest, e.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  let bytes = 0;
  cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength; });

  const rows = [];
  for (const view of views) {
    // Each view from a fresh log-in: the time until it is filled is what a user waits.
    await page.goto('about:blank');
    await page.goto(`${base}/#/${view}`);
    await page.evaluate(() => sessionStorage.clear());
    await page.reload();
    await page.waitForSelector('input[name=username]');
    await page.type('input[name=username]', 'quorvane');
    await page.type('input[name=password]', 'vemp');
    await page.evaluate(() => { window.qvLongest = 0; });
    const start = Date.now();
    await page.click('button[type=submit]');
    const filled = await page.waitForFunction(isFilled, { timeout: 60000, polling: 50 }, view, Math.floor(clocks * 0.9))
      .then(() => true, () => false);
    const login = Date.now() - start;
    await sleep(3000);
    bytes = 0;
    await sleep(seconds * 1000);
    const longest = await page.evaluate(() => window.qvLongest);
    const elements = await page.evaluate(() => document.getElementsByTagName('*').length);
    const row = { view, longest: Math.round(longest), mbPerMinute: (bytes / 1e6) * (60 / seconds), elements, login, filled };
    console.log(`# ${variant} ${view}: ${JSON.stringify(row)}`);
    rows.push(row);
  }
  await page.close();
  return { variant, rows };
}

sh(`set -e
  ip netns add ${nsA}; ip netns add ${nsB}
  ip link add e-a netns ${nsA} type veth peer name e-b netns ${nsB}
  for ns in ${nsA} ${nsB}; do ip -n $ns link set lo up; done
  ip -n ${nsA} link set e-a addrgenmode none; ip -n ${nsB} link set e-b addrgenmode none
  ip -n ${nsA} link set e-a up; ip -n ${nsB} link set e-b up`);
writeFileSync(path.join(work, 'config.json'), JSON.stringify({
  capture: { interfaces: ['e-a'], initDuration: 1 },
  logging: { standardStreams: { enabled: true, severity: 'warning' }, syslog: { enabled: false } },
  api: { http: { enabled: true, port: 8080 }, fileServer: { enabled: false } },
}));
children.push(spawn('ip', ['netns', 'exec', nsA, path.join(build, 'quorvane-service'), '-c', 'config.json'],
  { cwd: work, stdio: 'ignore' }));
const before = buildBefore();
children.push(spawn('ip', ['netns', 'exec', nsB, 'python3', path.join(root, 'bench/ptp-clocks.py'), 'e-b',
  '--clocks', String(clocks), '--seconds', '100000'], { stdio: 'ignore' }));
let count = 0;
for (let n = 0; n < 240 && count < clocks; ++n) {
  await sleep(500);
  try { count = api('/api/current/instances/*/id').length; } catch { /* not up yet */ }
}
console.log(`# ${count} instances of ${clocks} clocks; ${seconds} s per view`);
const wrapper = path.join(work, 'chromium-in-netns');
writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${nsA} ${chromium} "$@"\n`);
chmodSync(wrapper, 0o755);
browser = await puppeteer.launch({ executablePath: wrapper, pipe: true, headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
const results = [];
if (before) results.push(await measure(`before (${beforeRef})`, before));
results.push(await measure('after (this tree)', null));
await browser.close();

console.log(['view', ...results.flatMap((r) => [`${r.variant}: longest task ms`, 'MB/min', 'DOM elements', 'log-in to filled ms'])].join(' | '));
views.forEach((view, n) => {
  console.log([view, ...results.flatMap((r) => [String(r.rows[n].longest), r.rows[n].mbPerMinute.toFixed(2),
    String(r.rows[n].elements), r.rows[n].filled ? String(r.rows[n].login) : 'never filled'])].join(' | '));
});
process.exit(0);
