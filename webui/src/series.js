// What the page can tell of an instance's measurement series from its earlier looks. The
// model empties a series when the port changes state or its samples stop, and then
// answers as for a series that never had a sample (count 0, no newest time): only an
// earlier look shows that it restarted, and after which sample.

// The series the plots show.
export const seriesNames = ['reportedOffset', 'measuredOffset', 'reportedDelay', 'measuredDelay', 'cto'];

// How many samples the service keeps of a series: "maxEntries" of its "statistics" section
// (an unsigned number; 300 otherwise), and always the newest one.
export function maxEntriesOf(config) {
  const n = config && config.statistics && config.statistics.maxEntries;
  return Number.isInteger(n) && n >= 0 ? Math.max(n, 1) : 300;
}

export const newMemory = () => ({ newest: new Map(), restarts: new Map() });

const holds = (samples, sample) => samples.some((s) => s.time === sample.time && s.value === sample.value);

// Takes one answer of the instance's "statistics" (series name -> samples, oldest first)
// into memory and gives the restarts seen so far: series name -> {after, resumed}, the
// time of the newest sample seen before the restart and of the first sample after it
// (null while the series is empty). A series restarted when it had samples and has none,
// or when the newest sample seen before is no longer in it while it holds fewer samples
// than the service keeps: short of that bound, samples only ever leave all at once.
export function noteSeries(memory, stats, maxEntries) {
  for (const name of seriesNames) {
    const samples = stats && Array.isArray(stats[name]) ? stats[name] : [];
    const before = memory.newest.get(name);
    if (before && !samples.length) memory.restarts.set(name, { after: before.time, resumed: null });
    else if (before && samples.length < maxEntries && !holds(samples, before))
      memory.restarts.set(name, { after: before.time, resumed: samples[0].time });
    if (samples.length) memory.newest.set(name, samples[samples.length - 1]);
  }
  return memory.restarts;
}
