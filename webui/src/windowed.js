// Lists too long to draw whole: only the rows in sight, and a few either side, are in the
// DOM, and the view learns which rows those are, so that it fetches only them.
import { useState } from 'preact/hooks';
import { html } from './ui.js';

// Rows [first, last) of count rows of rowHeight pixels that a box of height pixels,
// scrolled down by top pixels, shows; spare rows either side keep a quick scroll drawn.
export function windowOf(top, count, rowHeight, height, spare = 4) {
  const first = Math.min(count, Math.max(0, Math.floor(top / rowHeight) - spare));
  const last = Math.min(count, Math.ceil((top + height) / rowHeight) + spare);
  return { first, last: Math.max(first, last) };
}

// The scroll position of a box, and the rows it shows.
export function useWindow(count, rowHeight, height) {
  const [top, setTop] = useState(0);
  const onScroll = (e) => setTop(e.currentTarget.scrollTop);
  return { top, onScroll, ...windowOf(top, count, rowHeight, height) };
}

// A list of count entries in a scroll box, of which renderRow (index) draws those in sight.
export function WindowedList({ count, rowHeight, height, renderRow, label, id, cls, win }) {
  const own = useWindow(count, rowHeight, height);
  const { first, last, onScroll } = win || own;
  const rows = [];
  for (let n = first; n < last; ++n) rows.push(renderRow(n));
  return html`<div class=${'windowed ' + (cls || '')} id=${id} style=${{ maxHeight: height + 'px' }} onScroll=${onScroll}>
    <ul aria-label=${label} style=${{ paddingTop: first * rowHeight + 'px', paddingBottom: (count - last) * rowHeight + 'px' }}>${rows}</ul>
  </div>`;
}

// Index runs that cover the wanted indices: neighbours less than gap apart share one run,
// so a window of rows costs a few range requests ("[start,count]"), not one per row.
export function runsOf(indices, gap = 8, most = 10000) {
  const sorted = [...new Set(indices)].sort((a, b) => a - b);
  const runs = [];
  for (const i of sorted) {
    const run = runs[runs.length - 1];
    if (run && i - (run.start + run.count) < gap && i - run.start < most) run.count = i - run.start + 1;
    else runs.push({ start: i, count: 1 });
  }
  return runs;
}
