// The page tells the service's own refusals while it is busy from a proxy's 502 and 503 by
// the JSON message, whatever the headers say, and asks again after the wait the service
// gives (1 s when it gives none).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { busyRetryMs } from '../../webui/src/api.js';

test("the service's refusal is told by its message, not by Retry-After alone", () => {
  const json = (message) => JSON.stringify({ message });
  const cases = [
    // status, Retry-After, body, wait (null: not the service's refusal)
    [503, '2', json('Too many uploads at once; try again later'), 2000],
    [503, null, json('Too many uploads at once; try again later'), 1000],
    [503, '1', json('Too many downloads at once; try again later'), 1000],
    [503, '60', json('Too many large replies at once; try again later'), 10000],
    [503, '0', json('Too many large replies at once; try again later'), 500],
    [503, 'Wed, 21 Oct 2015 07:28:00 GMT', json('Too many uploads at once; try again later'), 1000],
    [503, '5', '<html><body><h1>503 Service Unavailable</h1></body></html>', null],
    [503, '5', json('Service Unavailable'), null],
    [503, null, '', null],
    [502, null, json('Too many uploads at once; try again later'), null],
    [500, null, json('Too many uploads at once; try again later'), null],
  ];
  for (const [status, after, body, wait] of cases) {
    const response = { status, headers: new Headers(after === null ? {} : { 'Retry-After': after }) };
    assert.equal(busyRetryMs(response, body), wait, `${status} ${after} ${body}`);
  }
});
