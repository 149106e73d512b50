// The web UI on a live capture: two ptp4l clocks (free running, software time stamps) in
// network namespaces of their own, quorvane-service capturing in the receiver's namespace,
// and chromium started inside that namespace too (puppeteer talks to it over a pipe).
// Needs root, ip and ptp4l; the namespaces go with every process in them, however the
// test ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, writeFileSync, rmSync, chmodSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import os from 'node:os';
import path from 'node:path';
import { sleep } from './children.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(process.env.QV_SOURCE_DIR || path.join(here, '../..'));
const binary = path.resolve(process.env.QV_BINARY_DIR || path.join(source, 'build'));
const puppeteer = createRequire(path.join(source, 'webui/package.json'))('puppeteer-core');
const chromium = process.env.QV_CHROMIUM || '/usr/bin/chromium';
const tag = `qvweb${process.pid}`;
const nsA = `${tag}-a`;
const nsB = `${tag}-b`;
const port = 8080;
const base = `http://127.0.0.1:${port}`;

const skip = (() => {
  if (process.getuid && process.getuid() !== 0) return 'network namespaces need root';
  for (const tool of ['ip', 'ptp4l', 'curl']) {
    try { execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' }); } catch { return `${tool} is missing`; }
  }
  return false;
})();
// On a CI machine a live path that cannot run has failed.
const ci = process.env.CI && !['false', '0'].includes(process.env.CI);
if (skip && ci) throw new Error(`CI=true, so this skip fails: ${skip}`);

let work;
let browser;
const clocks = {};
let serviceLog = '';
const sh = (command) => execFileSync('sh', ['-c', command], { stdio: ['ignore', 'pipe', 'pipe'] }).toString();

function removeNamespaces() {
  for (const ns of [nsA, nsB]) {
    try { sh(`ip netns pids ${ns} 2>/dev/null | xargs -r kill -9 2>/dev/null; ip netns del ${ns} 2>/dev/null`); } catch { /* gone */ }
  }
}

const startClock = (node) => {
  clocks[node] = spawn('ip', ['netns', 'exec', node === 'a' ? nsA : nsB, 'ptp4l', '-i', `e-${node}`, '-S', '-2', '-f',
    path.join(work, `${node}.cfg`)], { stdio: 'ignore' });
};

// The API from inside the receiver's namespace.
function api(p) {
  const out = execFileSync('ip', ['netns', 'exec', nsB, 'curl', '-sg', '-u', 'quorvane:vemp', base + p]).toString();
  return JSON.parse(out);
}

before(async () => {
  if (skip) return;
  work = mkdtempSync(path.join(os.tmpdir(), 'qv-webui-live-'));
  for (const [node, priority, slave] of [['a', 10, 0], ['b', 200, 1]])
    writeFileSync(path.join(work, `${node}.cfg`), `[global]\nfree_running 1\ntime_stamping software\nlogSyncInterval -2\n` +
      `logAnnounceInterval -1\nlogMinDelayReqInterval -2\nannounceReceiptTimeout 3\npriority1 ${priority}\n` +
      `slaveOnly ${slave}\nuds_address /run/${tag}-${node}\n`);
  writeFileSync(path.join(work, 'config.json'), JSON.stringify({
    logging: { standardStreams: { enabled: true, severity: 'info' } },
    api: { http: { enabled: true, port }, fileServer: { enabled: false } },
    capture: { interfaces: [{ name: 'e-b', captureTimeOffsets: true }], initDuration: 2 },
  }));
  sh(`set -e
    ip netns add ${nsA}; ip netns add ${nsB}
    ip link add e-a netns ${nsA} type veth peer name e-b netns ${nsB}
    ip -n ${nsA} link set lo up; ip -n ${nsB} link set lo up
    ip -n ${nsA} link set e-a up; ip -n ${nsB} link set e-b up`);
  startClock('a');
  startClock('b');
  const service = spawn('ip', ['netns', 'exec', nsB, path.join(binary, 'quorvane-service'), '-c', 'config.json'],
    { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
  service.stdout.on('data', (d) => { serviceLog += d; });
  service.stderr.on('data', (d) => { serviceLog += d; });
  const wrapper = path.join(work, 'chromium-in-netns');
  writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${nsB} ${chromium} "$@"\n`);
  chmodSync(wrapper, 0o755);
  browser = await puppeteer.launch({ executablePath: wrapper, pipe: true, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  removeNamespaces();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('the views follow a live capture of two ptp4l clocks', { skip }, async (t) => {
  // The transmitter in the model, with capture time offsets of its syncs.
  let instances;
  const end = Date.now() + 60000;
  for (;;) {
    try {
      instances = api('/api/current/instances');
      if (instances.some((i) => i.stepsRemoved === 0 && i.ctoCount > 0)) break;
    } catch { /* not up yet */ }
    if (Date.now() > end) assert.fail('no live model within 60 s\n' + JSON.stringify(instances).slice(0, 3000));
    await sleep(250);
  }
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('exception: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('requestfailed', (r) => problems.push('request failed: ' + r.url()));
  await page.setViewport({ width: 1280, height: 860 });
  await page.goto(base + '/');
  await page.waitForSelector('input[name=username]');
  await page.type('input[name=username]', 'quorvane');
  await page.type('input[name=password]', 'vemp');
  await page.click('button[type=submit]');
  await page.waitForSelector('.scope-card .gm-id');
  const gm = instances.find((i) => i.stepsRemoved === 0).grandmasterQuality.clockID;
  assert.deepEqual(await page.$$eval('.scope-card .gm-id', (l) => l.map((e) => e.textContent)), [gm]);
  const states = api('/api/current/instances').map((i) => i.state).sort();
  await page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('.scope-card .state')]
    .map((e) => e.textContent).sort()) === want, { timeout: 10000 }, JSON.stringify(states));

  // The transmitter's plot grows as samples arrive.
  const transmitter = instances.find((i) => i.stepsRemoved === 0);
  await page.goto(`${base}/#/instances/${transmitter.id}`);
  await page.waitForSelector('figure.plot canvas');
  const points = () => page.$$eval('figure.plot', (l) => Math.max(...l.map((f) => Number(f.dataset.points))));
  const first = await points();
  await page.waitForFunction((n) => Math.max(...[...document.querySelectorAll('figure.plot')]
    .map((f) => Number(f.dataset.points))) > n, { timeout: 15000 }, first);
  t.diagnostic(`plot grew from ${first} to ${await points()} points`);
  await page.screenshot({ path: path.join(binary, 'webui-screenshots', 'live-instance.png') }).catch(() => {});
  // When it was last heard and the origin time of its last Sync are read together: the one
  // never lags the other by a poll of its own. Over 12 s their difference stays within a
  // second (the clocks' Syncs are a quarter of a second apart).
  const seconds = (text) => Date.parse(text.replace(' ', 'T').replace(/(\.\d{3})\d*$/, '$1') + 'Z') / 1000;
  const gaps = [];
  for (const stop = Date.now() + 12000; Date.now() < stop; await sleep(250)) {
    const [heard, origin] = await page.evaluate(() => ['#last-heard', '#origin-time'].map((s) => document.querySelector(s).textContent));
    gaps.push(seconds(heard) - seconds(origin));
  }
  t.diagnostic(`last heard minus the last Sync's origin time: ${Math.min(...gaps).toFixed(3)} to ${Math.max(...gaps).toFixed(3)} s`);
  assert.ok(Math.max(...gaps) - Math.min(...gaps) < 1, `last heard and the last Sync's origin time read apart: ${gaps.join(' ')}`);

  // The traffic history fills once a second while the capture runs.
  await page.goto(`${base}/#/history`);
  // The ticks come with the draw that follows the points: wait for both.
  await page.waitForFunction(() => {
    const plot = document.querySelector('figure.plot');
    return Number(plot?.dataset.points) > 2 && Boolean(plot.dataset.xTicks);
  }, { timeout: 20000 });
  // Titled axes, the time in UTC as everywhere else.
  const history = await page.$eval('figure.plot', (f) => ({ ...f.dataset }));
  assert.equal(history.axisTitles, 'Time (UTC)|Packets per second');
  // Ticks as 24-hour UTC times, no US dates.
  assert.ok(history.xTicks.split('|').every((x) => /^\d\d:\d\d(:\d\d(\.\d{3})?)?$/.test(x)), `UTC ticks: ${history.xTicks}`);
  await page.screenshot({ path: path.join(binary, 'webui-screenshots', 'history-live.png') }).catch(() => {});

  // The grandmaster stops: its port is marked silent, and the card never pairs the dead
  // clock's identity with another port (nor the other way round).
  await page.goto(`${base}/#/scopes`);
  await page.waitForSelector('.scope-card .gm-id');
  clocks.a.kill('SIGKILL');
  const card = () => page.$eval('.scope-card', (c) => ['.gm-id', '.gm-quality', '.gm-port', '.scope-silent']
    .map((s) => c.querySelector(s).textContent.trim()));
  const end2 = Date.now() + 60000;
  for (;;) {
    const [id, q, port, silent] = await card();
    if (id === 'none heard') {
      assert.deepEqual([q, port], ['–', '–'], 'no quality nor port without a grandmaster');
      if (silent === '1') break;
    } else {
      assert.equal(id, gm, 'only the clock that was grandmaster');
      assert.equal(port.startsWith(`#${transmitter.id} `), true, `its own port: ${port}`);
    }
    if (Date.now() > end2) assert.fail(`the card still reads ${JSON.stringify(await card())}`);
    await sleep(250);
  }

  // Its capture time offsets are emptied (the model answers them as a series that never
  // had a sample) and its page, which saw the earlier ones, says the series restarted.
  const end3 = Date.now() + 60000;
  while (api(`/api/current/instances/$${transmitter.id}/ctoCount`) !== 0) {
    if (Date.now() > end3) assert.fail('the capture time offsets of the dead grandmaster were never emptied');
    await sleep(250);
  }
  await page.goto(`${base}/#/instances/${transmitter.id}`);
  await page.waitForFunction(() => /restarted after its sample at .* UTC;\s+it resumes with the next sample/
    .test(document.querySelector('.series-restarted[data-series=cto]')?.textContent), { timeout: 20000 });
  assert.ok(await page.$('#series-restarted'), 'the page says so above the plots');
  // It comes back: the series starts again, and the page says from when; the model holds
  // only samples after the one named.
  startClock('a');
  const note = await page.waitForFunction(() => {
    const n = document.querySelector('.series-restarted[data-series=cto]');
    return n && n.textContent.includes('shown from') && Number(n.closest('figure').dataset.points) > 0 && n.textContent;
  }, { timeout: 60000 }).then((h) => h.jsonValue());
  const utc = (text) => Date.parse(text.replace(' ', 'T') + 'Z') / 1000;
  const [, after, from] = /after its sample at (\S+ \S+) UTC;\s+shown from its new first sample at (\S+ \S+) UTC/.exec(note) || [];
  assert.ok(after && from, note);
  const cto = api(`/api/current/instances/$${transmitter.id}/statistics/cto`);
  assert.ok(cto.length > 0 && cto[0].time > utc(after) && cto[0].time >= utc(from), `${note}\nthe model's first sample: ${JSON.stringify(cto[0])}`);
  t.diagnostic(note.replace(/\s+/g, ' '));
  assert.deepEqual(problems, []);
  await page.close();
});

// Made-up clock identities from the other namespace, under a small memory setting: once
// new clocks are refused, the header says so, as /api/memory does. Quiet made-up ports are
// removed while new clocks are refused, so they keep coming until the page has shown it.
test('the header shows when new clocks are refused', { skip }, async () => {
  const config = api('/api/config');
  config.memory = { ...config.memory, percentage: 0.01 };
  writeFileSync(path.join(work, 'small.json'), JSON.stringify(config));
  sh(`ip netns exec ${nsB} curl -sf -X PUT -u quorvane:vemp -H 'Content-Type: application/json' --data @${path.join(work, 'small.json')} ${base}/api/config`);
  let memory;
  const applied = Date.now() + 30000;
  while (!((memory = api('/api/memory')).modelLimit && memory.modelLimit.allows < 1000)) {
    if (Date.now() > applied) assert.fail('memory setting not applied: ' + JSON.stringify(memory));
    await sleep(250);
  }
  const page = await browser.newPage();
  await page.goto(base + '/');
  await page.waitForSelector('input[name=username]');
  await page.type('input[name=username]', 'quorvane');
  await page.type('input[name=password]', 'vemp');
  await page.click('button[type=submit]');
  await page.waitForSelector('#service-status');
  writeFileSync(path.join(work, 'spoof.py'), `import socket, struct, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(('e-a', 0))
end = time.monotonic() + 90
i = 0
while time.monotonic() < end:
    for _ in range(${memory.modelLimit.allows * 2}):
        clock = bytes.fromhex('0a0b') + struct.pack('>I', i)[0:4] + b'\\xfe\\xfe'
        header = struct.pack('>BBHBBH8sI8sHHBb', 0x0b, 0x02, 64, 7, 0, 0, b'\\0' * 8, 0, clock[:8], 1, 0, 5, 0x7f)
        body = b'\\0' * 10 + struct.pack('>hBBBBHB8sHB', 37, 0, 128, 248, 0xfe, 0xffff, 128, clock[:8], 0, 0xa0)
        s.send(bytes.fromhex('011b19000000025100000002') + b'\\x88\\xf7' + header + body)
        i += 1
    time.sleep(0.5)
`);
  const spoofer = spawn('ip', ['netns', 'exec', nsA, 'python3', path.join(work, 'spoof.py')], { stdio: 'ignore' });
  try {
    await page.waitForSelector('#clocks-refused', { timeout: 60000 });
    assert.equal(await page.$eval('#clocks-refused', (e) => e.textContent),
      `New PTP clocks are refused: the memory setting allows ${memory.modelLimit.allows}`);
  } finally {
    spoofer.kill('SIGKILL');
  }
  await page.close();
});

