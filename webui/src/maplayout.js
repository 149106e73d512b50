// Where the devices map draws each device and link: bands by scope, levels by steps removed.
import { stepsRemovedOf } from './model.js';

const boxWidth = 190;
// A device's box, about its centre.
export const box = { halfWidth: 80, halfHeight: 22 };
export const rowGap = 100;
const perRow = 8;
// Room above a band's first row for its title.
const bandHead = 16;
// The least gap between two lines of boxes.
const leastGap = rowGap - 2 * box.halfHeight;
// Link labels: 11 px text, one line each, at most this wide per character; the lines into
// one device this far apart.
export const label = { line: 13, above: 10, below: 3, charWidth: 6.5, space: 5 };
const lineSpacing = 12;
// Between a receiver's box and the nearest label of its links.
const labelClearance = 5;
// Height of the slanting part of a link above the straight part into its receiver.
const slant = 40;

const labelWidth = (text) => String(text || '').length * label.charWidth;
// What one stack of k labels takes from a receiver's edge.
const stackHeight = (k) => labelClearance + label.below + label.line * (k - 1) + label.above;
const stack = (k) => (k ? stackHeight(k) : 0);
// A link runs straight into its receiver over the height of the receiver line's largest
// stack of labels: there the lines of a row are as far apart as its boxes (boxWidth), and
// the labels beside them cross none. Beyond that it slants from the parent. Between two
// lines of boxes: the stacks under the upper one's (links from below) and over the lower
// one's, and room to slant.
const gapBetween = (upper, lower) => Math.max(leastGap, stack(upper.below) + stack(lower.above) + slant);

// One band per scope (a device in several scopes is drawn in its first); in a band,
// levels by steps removed, grandmasters on top; a level wraps after perRow devices and
// lists receivers in the order of their parents, so each stands under its parent.
// Links run from the parent's box to the receiver's, those into one device side by side,
// their labels stacked beside them near the receiver, clear of the lines and boxes.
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
  // First the lines of boxes, each device's x and line; the heights follow from the links.
  const pos = new Map();
  const lineOf = new Map();
  const lines = [];  // {band}
  const width = Math.max(640, Math.min(perRow, Math.max(1, ...[...bands.values()].map((b) => b.length))) * boxWidth);
  const bandList = [...bands].sort((a, b) => a[0] - b[0]);
  bandList.forEach(([, members], band) => {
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
        line.forEach((d, x) => {
          pos.set(d.id, { x: ((x + 0.5) * width) / Math.min(perRow, Math.max(line.length, 1)), y: 0 });
          lineOf.set(d.id, lines.length);
        });
        lines.push({ band, above: 0, below: 0 });
      }
    }
  });
  // The links into one device from one side (over it, under it, or its own line) are drawn
  // side by side, those from parents further left on the left, and their labels stack at
  // it, which widens the gap on that side of its line.
  const links = [];
  const pairs = new Map();
  const into = new Map();  // receiver and side → its links
  for (const i of instances)
    if (i.parentDevice !== null && i.parentDevice !== undefined && pos.has(i.parentDevice) && pos.has(i.device)) {
      const pair = `${i.parentDevice}>${i.device}`;
      const [from, to] = [lineOf.get(i.parentDevice), lineOf.get(i.device)];
      const link = { parentDevice: i.parentDevice, device: i.device, pair, state: i.state, id: i.id, nth: pairs.get(pair) || 0,
        end: `${i.device}${to > from ? 'v' : to < from ? '^' : '-'}` };
      pairs.set(pair, link.nth + 1);
      links.push(link);
      if (!into.has(link.end)) into.set(link.end, []);
      into.get(link.end).push(link);
    }
  for (const own of into.values()) {
    own.sort((a, b) => pos.get(a.parentDevice).x - pos.get(b.parentDevice).x || a.parentDevice - b.parentDevice || a.nth - b.nth);
    own.forEach((l, n) => { l.slot = n; l.slots = own.length; });
    const [from, to] = [lineOf.get(own[0].parentDevice), lineOf.get(own[0].device)];
    if (to > from) lines[to].above = Math.max(lines[to].above, own.length);
    else if (to < from) lines[to].below = Math.max(lines[to].below, own.length);
  }
  const groups = [];
  let y = 40;
  bandList.forEach(([scope, members], band) => {
    const top = y;
    let centre = top + bandHead;
    let previous = null;
    // Labels of links from another band stack over a first line or under a last one too.
    for (const line of lines) {
      if (line.band !== band) continue;
      centre += previous === null ? 2 * box.halfHeight + stack(line.above)
        : 2 * box.halfHeight + gapBetween(previous, line);
      line.y = centre;
      previous = line;
    }
    for (const d of members) pos.get(d.id).y = lines[lineOf.get(d.id)].y;
    y = centre + box.halfHeight + Math.max(rowGap - 3 * box.halfHeight, stack(previous.below) + labelClearance);
    groups.push({ scope, top, bottom: y, count: members.length, title: { x: 14, y: top + 18 } });
    y += 30;
  });
  for (const l of links) {
    const line = lines[lineOf.get(l.device)];
    place(l, pos.get(l.parentDevice), pos.get(l.device), line);
  }
  chooseSides(into.values(), links, pos, width);
  return { pos, links, pairs, width, height: y + 10, groups, former: formerGrandmasters(devices, instances) };
}

// A link's path between the facing edges of its two boxes, shifted sideways by its slot
// among the links into its receiver from that side: straight into the receiver over the
// height of its line's largest stack (the stack of the `above` or `below` links), slanting
// beyond that. Its label goes beside the outermost of these lines on the right or the left
// (chooseSides), the labels one under another in the slots' order.
function place(link, from, to, line) {
  const k = link.slots;
  const shift = (link.slot - (k - 1) / 2) * lineSpacing;
  const last = ((k - 1) / 2) * lineSpacing;
  const w = labelWidth(link.state);
  if (from.y === to.y) {
    // Side by side in one line: a level line between the boxes, the labels over its middle.
    const dir = from.x < to.x ? 1 : -1;
    link.path = [[from.x + dir * box.halfWidth, from.y + shift], [to.x - dir * box.halfWidth, to.y + shift]];
    const base = from.y - last - labelClearance - label.below - label.line * (k - 1 - link.slot);
    link.label = { x: (from.x + to.x) / 2 - w / 2, y: base, width: w, sides: [] };
    return;
  }
  const down = to.y > from.y ? 1 : -1;
  const edge = to.y - down * box.halfHeight;
  const straight = stackHeight(down > 0 ? line.above : line.below);
  const x = to.x + shift;
  link.path = [[from.x + shift, from.y + down * box.halfHeight], [x, edge - down * straight], [x, edge]];
  // Baselines: going down, upwards from the receiver's top edge; going up, downwards from
  // its bottom edge.
  const base = down > 0 ? edge - labelClearance - label.below - label.line * (k - 1 - link.slot)
    : edge + labelClearance + label.above + label.line * link.slot;
  const right = to.x + last + label.space;
  const left = to.x - last - label.space - w;
  link.label = { x: right, y: base, width: w, sides: [right, left] };
}

// What is drawn where, in square cells, so that a label is tried against what lies near it.
// A cell that many lines cross is crowded: no label is kept clear there, and it costs no more
// to find that out.
const cell = 64;
const crowded = 32;
class Grid {
  constructor() {
    this.cells = new Map();
    this.checks = 0;
  }

  put(key, item) {
    const list = this.cells.get(key);
    if (!list) this.cells.set(key, [item]);
    else if (list.length < crowded) list.push(item);
  }

  addRect(r) {
    const item = { rect: r, seen: 0 };
    for (let cx = Math.floor(r.left / cell); cx <= Math.floor(r.right / cell); ++cx)
      for (let cy = Math.floor(r.top / cell); cy <= Math.floor(r.bottom / cell); ++cy) this.put(cx * 1e6 + cy, item);
  }

  // Every cell a path's segments pass through: row by row of cells, the cells its x range
  // in that row covers.
  addPath(path) {
    const item = { path, seen: 0 };
    for (let n = 1; n < path.length; ++n) {
      const [x1, y1] = path[n - 1];
      const [x2, y2] = path[n];
      const [top, bottom] = [Math.min(y1, y2), Math.max(y1, y2)];
      const xAt = (y) => (y2 === y1 ? x1 : x1 + ((x2 - x1) * (y - y1)) / (y2 - y1));
      for (let cy = Math.floor(top / cell); cy <= Math.floor(bottom / cell); ++cy) {
        const a = xAt(Math.max(top, cy * cell));
        const b = y2 === y1 ? x2 : xAt(Math.min(bottom, (cy + 1) * cell));
        for (let cx = Math.floor(Math.min(a, b) / cell); cx <= Math.floor(Math.max(a, b) / cell); ++cx) this.put(cx * 1e6 + cy, item);
      }
    }
  }

  // Whether r is clear of every rectangle and path in the cells it covers, and none of them
  // is crowded.
  clear(r) {
    const stamp = ++this.checks;
    const [x0, x1, y0, y1] = [Math.floor(r.left / cell), Math.floor(r.right / cell), Math.floor(r.top / cell), Math.floor(r.bottom / cell)];
    for (let cx = x0; cx <= x1; ++cx)
      for (let cy = y0; cy <= y1; ++cy) if ((this.cells.get(cx * 1e6 + cy) || noItems).length >= crowded) return false;
    for (let cx = x0; cx <= x1; ++cx)
      for (let cy = y0; cy <= y1; ++cy)
        for (const item of this.cells.get(cx * 1e6 + cy) || noItems) {
          if (item.seen === stamp) continue;
          item.seen = stamp;
          if (item.rect ? overlaps(item.rect, r) : pathCrosses(item.path, r)) return false;
        }
    return true;
  }
}
const noItems = [];

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// Whether the segment crosses the rectangle (Liang-Barsky clipping), without allocating:
// it runs for every line near every label.
function segmentCrosses(x1, y1, x2, y2, r) {
  let t0 = 0;
  let t1 = 1;
  const clip = (p, q) => {
    if (p === 0) return q >= 0;
    const t = q / p;
    if (p < 0) t0 = Math.max(t0, t);
    else t1 = Math.min(t1, t);
    return true;
  };
  const dx = x2 - x1;
  const dy = y2 - y1;
  return clip(-dx, x1 - r.left) && clip(dx, r.right - x1) && clip(-dy, y1 - r.top) && clip(dy, r.bottom - y1) && t0 < t1;
}
function pathCrosses(path, r) {
  for (let n = 1; n < path.length; ++n)
    if (segmentCrosses(path[n - 1][0], path[n - 1][1], path[n][0], path[n][1], r)) return true;
  return false;
}

const labelRect = (l) => ({ left: l.label.x, top: l.label.y - label.above, right: l.label.x + l.label.width,
  bottom: l.label.y + label.below });

// The most grid cells the lines may cross for the labels to be placed clear of them: past
// it the map is too dense for that (as a grandmaster's thousands of receivers, wrapped into
// hundreds of lines, are), and it costs no more than drawing them.
const cellBudget = 40000;

// The labels of the links into one receiver from one side go on the first side of their
// lines (right, then left) where they cross no line, box or label placed before them and
// stay inside the map; else on the right.
function chooseSides(stacks, links, pos, width) {
  let cells = 0;
  for (const { path } of links)
    for (let n = 1; n < path.length; ++n)
      cells += (Math.abs(path[n][0] - path[n - 1][0]) + Math.abs(path[n][1] - path[n - 1][1])) / cell + 2;
  if (cells > cellBudget) return;
  const grid = new Grid();
  for (const p of pos.values())
    grid.addRect({ left: p.x - box.halfWidth, top: p.y - box.halfHeight, right: p.x + box.halfWidth, bottom: p.y + box.halfHeight });
  for (const l of links) grid.addPath(l.path);
  for (const own of stacks) {
    const sides = own[0].label.sides.length;
    const fits = (side) => own.every((l) => {
      l.label.x = l.label.sides[side];
      const r = labelRect(l);
      return r.left >= 0 && r.right <= width && grid.clear(r);
    });
    let side = 0;
    while (side < sides && !fits(side)) ++side;
    for (const l of own) {
      if (sides) l.label.x = l.label.sides[side < sides ? side : 0];
      grid.addRect(labelRect(l));
    }
  }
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
