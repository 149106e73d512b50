// What the views derive from the model's JSON the way the model itself decides it: the
// grandmaster of a scope, when a port counts as silent, message intervals in seconds.

const norm = (state) => String(state || '').toLowerCase().replace(/[\s_-]/g, '');
export const isMasterState = (state) => ['master', 'timetransmitter'].includes(norm(state));
export const isPassiveState = (state) => norm(state) === 'passive';

// "8/s" or "1/4s" (the data set's message rate) as seconds between messages; null when unknown.
export function intervalSeconds(rate) {
  const m = /^(\d+)\/(\d*)s$/.exec(String(rate || ''));
  if (!m) return null;
  return m[2] === '' ? 1 / Number(m[1]) : Number(m[2]) / Number(m[1]);
}

// How long a port may stay unheard before it counts as silent: its announce receipt
// timeout (3 when unknown) in announce intervals, plus one interval of slack; a port
// without a known interval gets 10 s.
export function silenceLimitSeconds(instance) {
  const iv = instance.intervals || {};
  const s = intervalSeconds(iv.announce) ?? intervalSeconds(iv.sync);
  if (s === null) return 10;
  // 255 stands for "not learned".
  const t = Number(instance.announceReceiptTimeout);
  const timeout = t > 0 && t < 255 ? t : 3;
  return s * (timeout + 1);
}

// The capture's present in seconds: the clock while a live capture runs (a capture is live
// when the service runs one that reads no file), else the newest packet of the recording.
export function captureNow(info, captures, newest) {
  const live = !!(info && info.running && Array.isArray(captures) && captures.some((c) => c.type && c.type !== 'file'));
  return { live, now: live ? Math.max(Date.now() / 1000, newest || 0) : newest };
}

// Capture time text ("2026-01-02T03:04:05.123456789") as seconds.
export function captureSeconds(text) {
  if (!text) return null;
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?/.exec(text);
  if (!m) return null;
  return Date.parse(m[1] + 'Z') / 1000 + (m[2] ? Number('0' + m[2]) : 0);
}

// Steps removed, or null while not known: a key selection answers 0xFFFF where the whole
// instance leaves the key out.
export const stepsRemovedOf = (i) => (typeof i.stepsRemoved === 'number' && i.stepsRemoved < 0xffff ? i.stepsRemoved : null);

// The model's order: priority1, class, accuracy, variance, priority2, identity, then
// steps removed and port number. Negative when a is the better master.
const qualityKeys = ['priority1', 'clockClass', 'clockAccuracyValue', 'clockVariance', 'priority2'];
export function compareMasters(a, b) {
  const qa = a.grandmasterQuality;
  const qb = b.grandmasterQuality;
  for (const k of qualityKeys) if (qa[k] !== qb[k]) return qa[k] < qb[k] ? -1 : 1;
  if (qa.clockID !== qb.clockID) return qa.clockID < qb.clockID ? -1 : 1;
  if ((a.stepsRemoved ?? 0) !== (b.stepsRemoved ?? 0)) return (a.stepsRemoved ?? 0) - (b.stepsRemoved ?? 0);
  return (a.port ?? 0) - (b.port ?? 0);
}

// A placeholder: the instance the model makes for a grandmaster known only from other
// ports' Announces (port 0xFFFE). It sends nothing itself, so it is never heard nor silent.
export const isPlaceholder = (instance) => instance.port === 0xfffe || instance.port === '?';

// The ports through which a scope's grandmaster may be heard, best first: its ports that
// are Master with a valid quality and are not placeholders, by the grandmaster their
// Announces name, then by steps removed (the grandmaster's own port before a boundary
// clock's). The grandmaster is heard through the first of them that is not silent; the
// order depends on neither the clock nor silence, so it is worked out once per read.
export const isGrandmasterCandidate = (i) => isMasterState(i.state) && !isPlaceholder(i) &&
  stepsRemovedOf(i) !== null && !!i.grandmasterQuality && !!i.grandmasterQuality.valid;
export const rankCandidates = (own) => own.filter(isGrandmasterCandidate).sort(compareMasters);
