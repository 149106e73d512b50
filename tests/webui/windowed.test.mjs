// Which rows a scroll box shows, and the index runs that fetch them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { windowOf, runsOf } from '../../webui/src/windowed.js';

test('the window covers the rows in sight and a few either side, never past the list', () => {
  const cases = [
    // top, count, row height, box height, expected [first, last)
    [0, 5000, 32, 560, [0, 22]],
    [3200, 5000, 32, 560, [96, 122]],
    [5000 * 32, 5000, 32, 560, [4996, 5000]],
    [0, 3, 32, 560, [0, 3]],
    [0, 0, 32, 560, [0, 0]],
    [999999, 10, 32, 560, [10, 10]],
  ];
  for (const [top, count, row, height, [first, last]] of cases)
    assert.deepEqual(windowOf(top, count, row, height), { first, last }, `top ${top} of ${count}`);
});

test('near indices share a run; far ones, repeats and long spans do not merge wrongly', () => {
  const cases = [
    [[], []],
    [[5], [{ start: 5, count: 1 }]],
    [[3, 1, 2, 2], [{ start: 1, count: 3 }]],
    [[0, 7, 100, 104], [{ start: 0, count: 8 }, { start: 100, count: 5 }]],
    [[0, 8], [{ start: 0, count: 9 }]],
    [[0, 9], [{ start: 0, count: 1 }, { start: 9, count: 1 }]],
  ];
  for (const [indices, runs] of cases) assert.deepEqual(runsOf(indices), runs, String(indices));
  // A run never grows beyond the selectors' limit.
  const long = runsOf(Array.from({ length: 25000 }, (_, n) => n));
  assert.ok(long.every((r) => r.count <= 10000));
  assert.equal(long.reduce((sum, r) => sum + r.count, 0), 25000);
});
