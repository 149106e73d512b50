// What two looks at an instance's series tell of a restart: the model answers an emptied
// series as one that never had a sample.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { newMemory, noteSeries, maxEntriesOf } from '../../webui/src/series.js';

const t0 = 1700000000;
// count samples one a second from start, values by position.
const run = (start, count, base = 0) => Array.from({ length: count }, (_, k) => ({ time: start + k, value: base + k }));

test('a series that lost its samples at once restarted; one that grew or was trimmed at its bound did not', () => {
  const cases = [
    // name, looks at the cto series in order, the bound, the restart the last look gives
    ['first look', [run(t0, 30)], 300, undefined],
    ['grows', [run(t0, 30), run(t0, 40)], 300, undefined],
    ['never had samples', [[], []], 300, undefined],
    ['emptied', [run(t0, 30), []], 300, { after: t0 + 29, resumed: null }],
    ['emptied, still empty', [run(t0, 30), [], []], 300, { after: t0 + 29, resumed: null }],
    ['emptied, then refilled', [run(t0, 30), [], run(t0 + 100, 3, 7)], 300, { after: t0 + 29, resumed: t0 + 100 }],
    ['emptied and refilled between two looks', [run(t0, 30), run(t0 + 40, 5, 7)], 300, { after: t0 + 29, resumed: t0 + 40 }],
    ['refilled, then grows', [run(t0, 30), run(t0 + 40, 5, 7), run(t0 + 40, 9, 7)], 300, { after: t0 + 29, resumed: t0 + 40 }],
    ['trimmed at the bound', [run(t0, 300), run(t0 + 400, 300, 400)], 300, undefined],
    ['trimmed at a smaller bound', [run(t0, 50), run(t0 + 80, 50, 80)], 50, undefined],
    ['restarted below a larger bound', [run(t0, 300), run(t0 + 400, 300, 400)], 1000, { after: t0 + 299, resumed: t0 + 400 }],
  ];
  for (const [name, looks, bound, restart] of cases) {
    const memory = newMemory();
    let restarts;
    for (const cto of looks) restarts = noteSeries(memory, { cto }, bound);
    assert.deepEqual(restarts.get('cto'), restart, name);
    assert.deepEqual([...restarts.keys()].filter((k) => k !== 'cto'), [], `${name}: no other series`);
  }
});

test('each series is judged on its own; a series the answer leaves out is empty', () => {
  const memory = newMemory();
  noteSeries(memory, { reportedOffset: run(t0, 10), cto: run(t0, 10) }, 300);
  const restarts = noteSeries(memory, { cto: run(t0, 11) }, 300);
  assert.deepEqual([...restarts], [['reportedOffset', { after: t0 + 9, resumed: null }]]);
});

test('the bound is the configured one, else the service default', () => {
  const cases = [[undefined, 300], [{}, 300], [{ statistics: {} }, 300], [{ statistics: { maxEntries: 50 } }, 50],
    [{ statistics: { maxEntries: 0 } }, 1], [{ statistics: { maxEntries: -1 } }, 300], [{ statistics: { maxEntries: '50' } }, 300]];
  for (const [config, bound] of cases) assert.equal(maxEntriesOf(config), bound, JSON.stringify(config));
});
