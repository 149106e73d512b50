// Where the devices map draws each device and link: bands by scope, levels by steps removed.
import { stepsRemovedOf } from './model.js';

const boxWidth = 190;
export const rowGap = 100;
const perRow = 8;

// One band per scope (a device in several scopes is drawn in its first); in a band,
// levels by steps removed, grandmasters on top; a level wraps after perRow devices and
// lists receivers in the order of their parents, so each stands under its parent.
export function layout(devices, instances) {
  const byDevice = new Map();
  for (const i of instances) {
    if (!byDevice.has(i.device)) byDevice.set(i.device, []);
    byDevice.get(i.device).push(i);
  }
  const scopeOf = (d) => {
    const own = byDevice.get(d.id) || [];
    return own.length ? Math.min(...own.map((i) => i.scope ?? 1e9)) : 1e9;
  };
  const levelOf = (d) => {
    const steps = (byDevice.get(d.id) || []).map((i) => stepsRemovedOf(i) ?? 99);
    let l = steps.length ? Math.min(...steps) : 99;
    if (/transparent/i.test(d.type)) l = Math.max(0.5, l - 0.5);
    return l;
  };
  const parentOf = (d) => {
    const own = (byDevice.get(d.id) || []).find((i) => i.parentDevice !== null && i.parentDevice !== undefined);
    return own ? own.parentDevice : null;
  };
  const level = new Map(devices.map((d) => [d.id, levelOf(d)]));
  const parent = new Map(devices.map((d) => [d.id, parentOf(d)]));
  const bands = new Map();
  for (const d of devices) {
    const s = scopeOf(d);
    if (!bands.has(s)) bands.set(s, []);
    bands.get(s).push(d);
  }
  const pos = new Map();
  const groups = [];
  let y = 40;
  const width = Math.max(640, Math.min(perRow, Math.max(1, ...[...bands.values()].map((b) => b.length))) * boxWidth);
  for (const [scope, members] of [...bands].sort((a, b) => a[0] - b[0])) {
    const top = y;
    const rows = new Map();
    for (const d of members) {
      if (!rows.has(level.get(d.id))) rows.set(level.get(d.id), []);
      rows.get(level.get(d.id)).push(d);
    }
    for (const [, row] of [...rows].sort((a, b) => a[0] - b[0])) {
      const under = new Map(row.map((d) => [d.id, pos.get(parent.get(d.id))?.x ?? 0]));
      row.sort((a, b) => under.get(a.id) - under.get(b.id) || a.id - b.id);
      for (let n = 0; n < row.length; n += perRow) {
        const line = row.slice(n, n + perRow);
        y += 40;
        line.forEach((d, x) => pos.set(d.id, { x: ((x + 0.5) * width) / Math.min(perRow, Math.max(line.length, 1)), y }));
        y += rowGap - 40;
      }
    }
    groups.push({ scope, top, bottom: y, count: members.length });
    y += 30;
  }
  // Links between one pair of devices are drawn side by side, their labels one under another.
  const links = [];
  const pairs = new Map();
  for (const i of instances)
    if (i.parentDevice !== null && i.parentDevice !== undefined && pos.has(i.parentDevice) && pos.has(i.device)) {
      const pair = `${i.parentDevice}>${i.device}`;
      const link = { from: pos.get(i.parentDevice), to: pos.get(i.device), pair, state: i.state, id: i.id, nth: pairs.get(pair) || 0 };
      pairs.set(pair, link.nth + 1);
      links.push(link);
    }
  return { pos, links, pairs, width, height: y + 10, groups, former: formerGrandmasters(devices, instances) };
}

// Devices of grandmaster type that no receiver of their scopes names as its grandmaster while
// others do: a grandmaster that has gone (a changeover, or the end of its recording) keeps its
// type in the model, but is drawn as the grandmaster no longer.
export function formerGrandmasters(devices, instances) {
  const named = new Map();  // scope → devices its receivers name as grandmaster
  const scopes = new Map();  // device → its scopes
  for (const i of instances) {
    if (!scopes.has(i.device)) scopes.set(i.device, new Set());
    scopes.get(i.device).add(i.scope);
    if (i.grandmasterDevice !== null && i.grandmasterDevice !== undefined && i.grandmasterDevice !== i.device) {
      if (!named.has(i.scope)) named.set(i.scope, new Set());
      named.get(i.scope).add(i.grandmasterDevice);
    }
  }
  const former = new Set();
  for (const d of devices) {
    if (!/grandmaster/i.test(d.type)) continue;
    const own = [...(scopes.get(d.id) || [])].filter((s) => named.has(s));
    if (own.length && own.every((s) => !named.get(s).has(d.id))) former.add(d.id);
  }
  return former;
}
