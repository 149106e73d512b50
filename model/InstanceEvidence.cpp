// What a port's state rests on, and the one rule that ends it. The evidence is the port's own
// traffic of the kind its state ages by, its own answers (management, monitoring), another
// port's report of it, or a record from outside; it lapses once it has been silent for its
// limit over time its capture watched, or, for answers to our management cycles, once the
// port left two cycles of ours unanswered that its capture sent and others answered. A stop,
// a restart, a stall or a loss of the monitor's own, or another capture's cycles, are never
// the port's silence.
#include "model/Instance.h"

#include <algorithm>
#include <limits>

#include "capture/ManagementSender.h"
#include "model/Scope.h"

namespace qv2::model {

namespace {

// Our answers may pause this many management intervals of asking (lost answers, or late
// cycles, are no silence) before the state they gave no longer rests on them, when nobody
// answers: the relaying boundary clock may have gone.
constexpr std::int64_t answerIntervals = 3;

// Cycles of ours that others answered and the port did not before its answered state ends:
// one lost or late cycle is no silence, as one lost Announce is none for a PTP port. The
// second counts at its end, when its latest answers are in.
constexpr std::uint64_t missedCycles = 2;

// a * b and a + b, the nearest that fits.
std::int64_t times(std::int64_t a, std::int64_t b)
{
    std::int64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::int64_t>::max() : product;
}
std::int64_t plus(std::int64_t a, std::int64_t b)
{
    return nanosecondsAfter(a, b);
}

// How long after a cycle's first answers a port that has not answered yet may still: the
// cycle's requests go out over a while, each transport in turn. At least a second (the
// answers of a short cycle meet a busy processing thread).
std::int64_t cycleSettle(std::int64_t interval)
{
    const std::int64_t seconds = std::min<std::int64_t>(interval / nanosPerSecond, 0xFFFFFFFF);
    return std::max<std::int64_t>(capture::managementCycleSpreadMs(static_cast<std::uint32_t>(seconds)), 1000) *
           1000000;
}

// span, and no less than the kind's own limit when both are known.
std::int64_t atLeast(std::int64_t span, std::int64_t own)
{
    return span != noLimit && own != noLimit ? std::max(span, own) : span;
}

} // namespace

bool isActiveState(std::int32_t state)
{
    return inState(state, {PortState::preMaster, PortState::master, PortState::uncalibrated, PortState::slave,
                           PortState::client, PortState::server, PortState::clientServer});
}

std::int64_t arrivalTime(const Packet& packet, const capture::Arrival& arrival)
{
    return arrival.time != 0 ? arrival.time : arrivalTime(packet);
}

capture::CaptureWatch* Instance::judgedThrough() const
{
    return evidence.through ? evidence.through.get() : heardThrough.get();
}

std::int64_t Instance::silence(std::int64_t from, std::int64_t to) const
{
    const capture::CaptureWatch* watch = judgedThrough();
    return watch ? watch->watched(from, to) : nanosecondsBetween(from, to);
}

void Instance::notePortAnswer(const Packet& packet, const capture::Arrival& arrival)
{
    evidence.word = Evidence::Word::answer;
    evidence.at = std::max<std::int64_t>(arrivalTime(packet, arrival), 1);
    evidence.through = arrival.watch ? arrival.watch->weak_from_this().lock() : nullptr;
    // Answers to requests we did not send pause for as long as whoever asks likes: the rule
    // for a kind of unknown interval.
    const bool ours = arrival.cycle != 0 && packet.interval != 0;
    evidence.cycle = ours ? arrival.cycle : 0;
    evidence.interval = ours ? times(std::int64_t{packet.interval}, nanosPerSecond) : 0;
    evidence.span = noLimit;
    portAnswerSequence = packet.sequenceId();
    portAnswerTime = nanosecondsOf(packet.captureTimestamp());  // pairs it with parent data (dataset)
}

void Instance::applyMonitoringState(std::int32_t state, const Packet& packet, const capture::Arrival& arrival)
{
    // Each response states the port's state anew. Were it not to rest on them, a port that
    // sends no Announce would be aged to Passive at the watchdog's next tick and made Master
    // again by the next response, once a second for as long as it is asked.
    setPortState(state, true, true, 0);
    evidence.word = Evidence::Word::monitoring;
    evidence.at = std::max<std::int64_t>(arrivalTime(packet, arrival), 1);
    evidence.through = arrival.watch ? arrival.watch->weak_from_this().lock() : nullptr;
    evidence.span = runs.limit(MessageKind::monitoringResp);
}

void Instance::noteAnswer(const Packet& packet, const capture::Arrival& arrival)
{
    answerSequence = packet.sequenceId();
    answerTime = nanosecondsOf(packet.captureTimestamp());
    if (!scope || arrival.cycle == 0 || packet.interval == 0)
        return;
    scope->noteCycleAnswer(arrival);
    // Any data set answers the cycle: the state the port last reported stands while it
    // answers. An answer to an older cycle leaves the count where it was.
    if (evidence.word == Evidence::Word::answer && evidence.cycle != 0 && evidence.through.get() == arrival.watch &&
        arrival.cycle >= evidence.cycle) {
        evidence.cycle = arrival.cycle;
        evidence.at = std::max(evidence.at, arrivalTime(packet, arrival));
    }
}

void Instance::noteReport(const Packet& packet, const capture::Arrival& arrival)
{
    // Only a receiver state the report itself gave rests on it.
    if (portState != PortState::slave || evidence.external())
        return;
    evidence.word = Evidence::Word::report;
    evidence.at = std::max<std::int64_t>(arrivalTime(packet, arrival), 1);
    evidence.through = arrival.watch ? arrival.watch->weak_from_this().lock() : nullptr;
}

void Instance::leaveAnsweredMaster()
{
    // A port that leaves Master for a parent is Uncalibrated first (IEEE 1588 9.2.5); its
    // next answer tells whether it is Slave yet. Until then the state rests on the answer
    // it ends, so the master's Delay_Resp does not guess Slave meanwhile.
    const Evidence answer = evidence;
    setPortState(PortState::uncalibrated, true, true, evidence.holdUntil);
    evidence = answer;
}

bool Instance::isAnswerOutdatedBy(std::int64_t at) const
{
    // Processed after the answer, so no earlier than it: equal times come from one capture.
    return evidence.answered() && at >= evidence.at;
}

bool Instance::heldAt(std::int64_t now) const
{
    if (evidence.holdUntil <= 0)
        return false;
    // The hold lasts to the end of its second.
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / nanosPerSecond - 1;
    const std::int64_t until = evidence.holdUntil >= limit ? std::numeric_limits<std::int64_t>::max()
                                                           : evidence.holdUntil * nanosPerSecond + nanosPerSecond - 1;
    return now < until;
}

bool Instance::answersStopped(std::int32_t kind, std::int64_t now) const
{
    const std::int64_t answered = evidence.at;
    const std::int64_t own = runs.limit(kind);
    // Its own traffic was alive when it answered: the answer is one more sign of life, and
    // the state ends as that traffic's would, counted from the newer of the two.
    if (runs.heard(kind) && !silenceTimesOut(silence(runs.newest(kind), answered), own))
        return silenceTimesOut(silence(std::max(runs.newest(kind), answered), now), own);
    const std::int64_t quiet = silence(answered, now);
    // Monitoring responses and answers to another tool's requests come at their own pace.
    if (evidence.word == Evidence::Word::monitoring)
        return silenceTimesOut(quiet, atLeast(evidence.span, own));
    if (evidence.cycle == 0)
        return silenceTimesOut(quiet, noLimit);
    // Answers to our cycles: two later cycles of its capture others answered and it did not,
    // and never sooner than an interval and the settle after its answer.
    const capture::CaptureWatch* watch = judgedThrough();
    const std::int64_t interval = evidence.interval;
    if (scope && watch && quiet >= plus(interval, cycleSettle(interval)) &&
        scope->cyclesMissedSince(*watch, evidence.cycle, now) >= missedCycles)
        return true;
    // Nobody answers: three intervals in which we asked (a cycle not sent is no cycle
    // missed), never before the port's own time-out.
    const std::int64_t asked = watch ? watch->asked(answered, now) : quiet;
    return silenceTimesOut(asked, atLeast(times(answerIntervals, interval), own));
}

bool Instance::evidenceLapsed(std::int64_t now) const
{
    if (!isActiveState(portState) || heldAt(now))
        return false;
    const std::int32_t kind = watchedKind();
    bool lapsed = false;
    if (evidence.answered())
        lapsed = answersStopped(kind, now);
    else if (runs.heard(kind))
        lapsed = silenceTimesOut(silence(runs.newest(kind), now), runs.limit(kind));
    else if (inState(portState, {PortState::preMaster, PortState::master}))
        lapsed = true;  // nothing of its own: only the ports that follow it may keep it
    else if (inState(portState, {PortState::uncalibrated, PortState::slave}))
        // Known only from its masters' responses: it ages with them, by the rule for a kind
        // of unknown interval.
        lapsed = evidence.word == Evidence::Word::report && evidence.at != 0 &&
                 silenceTimesOut(silence(evidence.at, now), noLimit);
    // A unicast partner left keeps a client or server.
    return lapsed && (!inState(portState, {PortState::client, PortState::server, PortState::clientServer}) ||
                      peers.empty());
}

bool Instance::parentRestsOnOwnAnswer(std::int64_t now) const
{
    return parent && parentFromOwnWord && evidence.answered() && !answersStopped(watchedKind(), now);
}

} // namespace qv2::model
