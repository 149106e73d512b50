// The devices map's drawing plan: links side by side, and which grandmasters are former ones.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { layout, formerGrandmasters } from '../../webui/src/maplayout.js';

const device = (id, type) => ({ id, type, clockID: `c${id}` });
const port = (id, dev, more) => ({ id, device: dev, scope: 0, state: 'timeReceiver', stepsRemoved: 1, ...more });

test('two links between one pair of devices are told apart; links of different pairs are not shifted', () => {
  const devices = [device(1, 'Grandmaster Clock'), device(2, 'Receiver Clock'), device(3, 'Receiver Clock')];
  const instances = [port(10, 1, { state: 'timeTransmitter', stepsRemoved: 0 }),
    port(20, 2, { parentDevice: 1 }), port(21, 2, { parentDevice: 1, state: 'passive' }), port(30, 3, { parentDevice: 1 })];
  const { links, pairs } = layout(devices, instances);
  const byId = new Map(links.map((l) => [l.id, l]));
  assert.equal(pairs.get(byId.get(20).pair), 2);
  assert.deepEqual([byId.get(20).nth, byId.get(21).nth, byId.get(30).nth], [0, 1, 0]);
  assert.equal(pairs.get(byId.get(30).pair), 1);
});

test('a grandmaster that no receiver of its scope names any more is a former one', () => {
  const cases = [
    // devices, instances, former ids
    [[device(1, 'Grandmaster Clock'), device(2, 'Receiver Clock'), device(3, 'Grandmaster Clock')],
      [port(10, 1, { stepsRemoved: 0 }), port(20, 2, { grandmasterDevice: 1 }), port(30, 3, { stepsRemoved: 0 })], [3]],
    // No receiver names any grandmaster: nothing is known, none is former.
    [[device(1, 'Grandmaster Clock'), device(2, 'Receiver Clock')], [port(10, 1), port(20, 2)], []],
    // A receiver of another scope does not speak for this one.
    [[device(1, 'Grandmaster Clock'), device(2, 'Receiver Clock')],
      [port(10, 1, { scope: 0 }), port(20, 2, { scope: 1, grandmasterDevice: 7 })], []],
    // A grandmaster that names itself is not named by a receiver.
    [[device(1, 'Grandmaster Clock'), device(2, 'Grandmaster Clock'), device(3, 'Receiver Clock')],
      [port(10, 1, { grandmasterDevice: 1 }), port(20, 2, { grandmasterDevice: 2 }), port(30, 3, { grandmasterDevice: 2 })], [1]],
  ];
  for (const [devices, instances, former] of cases)
    assert.deepEqual([...formerGrandmasters(devices, instances)], former, JSON.stringify(instances));
});
