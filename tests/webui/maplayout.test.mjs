// The devices map's drawing plan: links side by side with their labels clear of every line
// and box, band titles clear of the boxes, and which grandmasters are former ones.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { layout, formerGrandmasters, box, label } from '../../webui/src/maplayout.js';

const device = (id, type) => ({ id, type, clockID: `c${id}` });
const port = (id, dev, more) => ({ id, device: dev, scope: 0, state: 'timeReceiver', stepsRemoved: 1, ...more });

// Rectangles as {left, top, right, bottom}.
const boxOf = (p) => ({ left: p.x - box.halfWidth, top: p.y - box.halfHeight, right: p.x + box.halfWidth, bottom: p.y + box.halfHeight });
const labelOf = (l) => ({ left: l.label.x, top: l.label.y - label.above, right: l.label.x + l.label.width, bottom: l.label.y + label.below });
// The band title as drawn: bold 12 px, about 7.5 px a character.
const titleOf = (g) => ({ left: g.title.x, top: g.title.y - 11, right: g.title.x + `Scope ${g.scope} · ${g.count} devices`.length * 7.5,
  bottom: g.title.y + 3 });
const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// Whether the segment crosses the rectangle (Liang-Barsky clipping).
function segmentCrosses([x1, y1], [x2, y2], r) {
  let t0 = 0;
  let t1 = 1;
  const dx = x2 - x1;
  const dy = y2 - y1;
  for (const [p, q] of [[-dx, x1 - r.left], [dx, r.right - x1], [-dy, y1 - r.top], [dy, r.bottom - y1]]) {
    if (p === 0) {
      if (q < 0) return false;
    } else {
      const t = q / p;
      if (p < 0) t0 = Math.max(t0, t);
      else t1 = Math.min(t1, t);
    }
  }
  return t0 < t1;
}
const crosses = (path, r) => path.slice(1).some((p, n) => segmentCrosses(path[n], p, r));

// Every label clear of every line and box and of the other labels; every title clear of
// every box.
function assertClear(plan, what) {
  const boxes = [...plan.pos].map(([id, p]) => ({ id, ...boxOf(p) }));
  for (const l of plan.links) {
    const r = labelOf(l);
    for (const other of plan.links)
      assert.ok(!crosses(other.path, r), `${what}: the label of link ${l.id} is crossed by the line of link ${other.id}`);
    for (const b of boxes) assert.ok(!overlap(r, b), `${what}: the label of link ${l.id} lies on the box of device ${b.id}`);
    for (const other of plan.links)
      if (other !== l) assert.ok(!overlap(r, labelOf(other)), `${what}: the labels of links ${l.id} and ${other.id} overlap`);
  }
  for (const g of plan.groups)
    for (const b of boxes) assert.ok(!overlap(titleOf(g), b), `${what}: the title of scope ${g.scope} lies under device ${b.id}`);
}

// A grandmaster (device 1) and receivers 2.. with their numbers of links to it.
function fan(linksPerReceiver, { passive = false, level = 1 } = {}) {
  const devices = [device(1, 'Grandmaster Clock')];
  const instances = [port(10, 1, { state: 'timeTransmitter', stepsRemoved: 0 })];
  linksPerReceiver.forEach((k, n) => {
    devices.push(device(n + 2, 'Receiver Clock'));
    for (let m = 0; m < k; ++m)
      instances.push(port(100 * (n + 2) + m, n + 2, { parentDevice: 1, stepsRemoved: level, state: passive && m ? 'passive' : 'uncalibrated' }));
  });
  return { devices, instances };
}

test('two links between one pair of devices are told apart; links of different pairs are not shifted', () => {
  const devices = [device(1, 'Grandmaster Clock'), device(2, 'Receiver Clock'), device(3, 'Receiver Clock')];
  const instances = [port(10, 1, { state: 'timeTransmitter', stepsRemoved: 0 }),
    port(20, 2, { parentDevice: 1 }), port(21, 2, { parentDevice: 1, state: 'passive' }), port(30, 3, { parentDevice: 1 })];
  const { links, pairs } = layout(devices, instances);
  const byId = new Map(links.map((l) => [l.id, l]));
  assert.equal(pairs.get(byId.get(20).pair), 2);
  assert.deepEqual([byId.get(20).nth, byId.get(21).nth, byId.get(30).nth], [0, 1, 0]);
  assert.equal(pairs.get(byId.get(30).pair), 1);
  assert.notEqual(byId.get(20).path[0][0], byId.get(21).path[0][0], 'side by side');
  assert.ok(byId.get(20).label.y < byId.get(21).label.y, 'labels in the order of the links');
});

test('labels stay clear of every line and box, and band titles of every box', () => {
  const cases = {
    'one pair, 2 links': fan([2]),
    'one pair, 3 links': fan([3]),
    'one pair, 4 links': fan([4], { passive: true }),
    'one pair, 6 links': fan([6]),
    'four receivers of 1 to 4 links': fan([1, 2, 3, 4]),
    'eight receivers, two links each': fan([2, 2, 2, 2, 2, 2, 2, 2]),
    'nine receivers: the level wraps': fan([1, 2, 1, 2, 1, 2, 1, 2, 3]),
    'two grandmasters in the top row': {
      devices: [device(1, 'Grandmaster Clock'), device(2, 'Grandmaster Clock'), device(3, 'Receiver Clock')],
      instances: [port(10, 1, { stepsRemoved: 0 }), port(20, 2, { stepsRemoved: 0 }), port(30, 3, { parentDevice: 1 }),
        port(31, 3, { parentDevice: 1 }), port(32, 3, { parentDevice: 2 })],
    },
    'a boundary clock between, three levels': {
      devices: [device(1, 'Grandmaster Clock'), device(2, 'Boundary Clock'), device(3, 'Receiver Clock'), device(4, 'Receiver Clock'),
        device(5, 'Receiver Clock')],
      instances: [port(10, 1, { stepsRemoved: 0 }), port(20, 2, { parentDevice: 1 }), port(21, 2, { parentDevice: 1 }),
        port(22, 2, { parentDevice: 1, state: 'passive' }), port(23, 2, { stepsRemoved: 1, state: 'timeTransmitter' }),
        port(30, 3, { parentDevice: 2, stepsRemoved: 2 }), port(31, 3, { parentDevice: 2, stepsRemoved: 2 }),
        port(40, 4, { parentDevice: 2, stepsRemoved: 2 }), port(50, 5, { parentDevice: 2, stepsRemoved: 2 })],
    },
    // Device 3 is one step from a grandmaster elsewhere, and hears 2 below it.
    'a receiver over its parent': {
      devices: [device(1, 'Grandmaster Clock'), device(2, 'Boundary Clock'), device(3, 'Receiver Clock'), device(4, 'Boundary Clock')],
      instances: [port(10, 1, { stepsRemoved: 0 }), port(40, 4, { parentDevice: 1 }), port(20, 2, { parentDevice: 4, stepsRemoved: 2 }),
        port(30, 3, { parentDevice: 2, stepsRemoved: 1 }), port(31, 3, { parentDevice: 2, stepsRemoved: 1 })],
    },
    'two scopes, a receiver drawn in the first': {
      devices: [device(1, 'Grandmaster Clock'), device(2, 'Receiver Clock'), device(3, 'Grandmaster Clock'), device(4, 'Receiver Clock')],
      instances: [port(10, 1, { stepsRemoved: 0 }), port(20, 2, { parentDevice: 1 }), port(21, 2, { parentDevice: 3, scope: 1 }),
        port(30, 3, { stepsRemoved: 0, scope: 1 }), port(40, 4, { parentDevice: 3, scope: 1 }), port(41, 4, { parentDevice: 3, scope: 1 })],
    },
  };
  for (const [what, { devices, instances }] of Object.entries(cases)) {
    const plan = layout(devices, instances);
    assert.equal(plan.links.length, instances.filter((i) => i.parentDevice).length, what);
    assertClear(plan, what);
  }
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
