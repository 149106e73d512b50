// Measured message rates as an instance's page writes them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fmtRate, measuredRate } from '../../webui/src/rates.js';

test('a rate reads per second once it rounds to one or more, else as one per interval', () => {
  const cases = [
    [8, '8/s'], [16.04, '16/s'], [9.96, '10/s'], [1, '1/s'], [0.995, '1/s'], [0.96, '1/s'], [0.94, '1/1.1s'],
    [0.5, '1/2s'], [0.2501, '1/4s'], [1 / 16, '1/16s'], [null, '–'], [undefined, '–'], [0, '–'],
  ];
  for (const [rate, text] of cases) assert.equal(fmtRate(rate), text, String(rate));
});

test('a run gives no rate when too short, or once its port has been silent past its limit', () => {
  const run = { messages: 17, span: 2 };
  const cases = [
    // run, newest message, now, limit (all s), rate
    [run, 100, 101, 4, 8],
    [run, 100, 104, 4, 8],
    [run, 100, 104.5, 4, null],
    [run, 100, 280, 4, null],
    [run, null, 280, 4, 8],  // when its newest message is not known, the run stands
    [{ messages: 4, span: 3 }, 100, 100, 4, null],
    [{ messages: 5, span: 0.5 }, 100, 100, 4, null],
    [{ messages: 5, span: 4 }, 100, 100, 4, 1],
    [null, 100, 100, 4, null],
  ];
  for (const [r, last, now, limit, rate] of cases)
    assert.equal(measuredRate(r, last, now, limit), rate, JSON.stringify([r, last, now, limit]));
});
