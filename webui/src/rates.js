// Message rates as an instance's page shows them: measured over the current run of a kind,
// and written in the data sets' own form ("8/s", "1/2s").

// A rate needs a few intervals over a real span: packets of one burst would give thousands
// per second.
export const minIntervals = 4;
export const minSpanSeconds = 1;

// The rate of a run ({messages, span}) per second, or null when there is none to give: too
// few messages, too short a span, or a run whose port has been silent longer than limit
// seconds (last: its newest message, now: the capture's present, both in seconds).
export function measuredRate(run, last, now, limit) {
  if (!run) return null;
  const intervals = run.messages - 1;
  if (!(intervals >= minIntervals && run.span >= minSpanSeconds)) return null;
  if (typeof last === 'number' && typeof now === 'number' && now - last > limit) return null;
  return intervals / run.span;
}

// One decimal below 10, whole numbers from 10 on. A rate is written per second once it
// rounds to 1 or more, so that 0.995/s reads "1/s", not "1/1s".
const trim = (x) => String(Number(x.toFixed(x >= 10 ? 0 : 1)));
export function fmtRate(r) {
  if (r === null || r === undefined || !(r > 0)) return '–';
  const perSecond = trim(r);
  return Number(perSecond) >= 1 ? `${perSecond}/s` : `1/${trim(1 / r)}s`;
}
