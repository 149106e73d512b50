// How long a port state from the port's own answers (PORT_DATA_SET, monitoring responses)
// rests on them: while they come, and while the port's own traffic that they vouch for
// lasts. Newer traffic of the port outranks the answer.
#include "model/Instance.h"

#include <algorithm>

#include "capture/ManagementSender.h"
#include "model/Scope.h"

namespace qv2::model {

namespace {

// Management answers may pause this many management intervals (lost answers, or late
// cycles, are no silence) before the state they gave no longer rests on them, when nobody
// answers: the relaying boundary clock may have gone.
constexpr std::int64_t answerIntervals = 3;

// Cycles of ours that others answered and the port did not, one after the other, before
// its answered state ends: one lost or late cycle is no silence, as one lost Announce is
// none for a PTP port.
constexpr std::uint64_t missedCycles = 2;

// How long after a cycle's first answer a port that has not answered it yet may still: the
// cycle's requests go out over a while, each transport in turn. At least a second (the
// answers of a short cycle meet a busy processing thread).
std::int64_t cycleSettle(std::uint32_t interval)
{
    return std::max<std::int64_t>(capture::managementCycleSpreadMs(interval), 1000) * 1000000;
}

} // namespace

void Instance::notePortAnswer(const Packet& packet)
{
    // Answers to requests we did not send pause for as long as whoever asks likes: the rule
    // for a kind of unknown interval.
    const std::int64_t at = std::max<std::int64_t>(arrivalTime(packet), 1);
    if (answersOurCycle(packet)) {
        const std::int64_t interval = std::int64_t{packet.interval} * nanosPerSecond;
        const std::int64_t settle = cycleSettle(packet.interval);
        stateAnswer = {at, answerIntervals * interval, settle, interval + settle};
    } else {
        stateAnswer = {at, noLimit, 0, 0};
    }
    portAnswerSequence = packet.sequenceId();
    portAnswerTime = nanosecondsOf(packet.captureTimestamp());  // pairs it with parent data (dataset)
}

void Instance::applyMonitoringState(std::int32_t state, const Packet& packet)
{
    // Each response states the port's state anew. Were it not to rest on them, a port that
    // sends no Announce would be aged to Passive at the watchdog's next tick and made Master
    // again by the next response, once a second for as long as it is asked.
    setPortState(state, true, true, 0);
    stateAnswer = {std::max<std::int64_t>(arrivalTime(packet), 1),
                   runs.limit(MessageKind::monitoringResp)};
}

void Instance::noteAnswer(const Packet& packet)
{
    answerSequence = packet.sequenceId();
    answerTime = nanosecondsOf(packet.captureTimestamp());
    if (scope && answersOurCycle(packet)) {
        scope->noteCycleAnswer(packet);
        // An answer to an older cycle than the latest two leaves the count where it was.
        answerCycle = std::max(answerCycle, scope->cycleOf(answerSequence, answerTime));
    }
}

void Instance::leaveAnsweredMaster()
{
    // A port that leaves Master for a parent is Uncalibrated first (IEEE 1588 9.2.5); its
    // next answer tells whether it is Slave yet. Until then the state rests on the answer
    // it ends, so the master's Delay_Resp does not guess Slave meanwhile.
    const OwnAnswer answer = stateAnswer;
    setPortState(PortState::uncalibrated, true, true, stateHoldUntil);
    stateAnswer = answer;
}

bool Instance::isAnswerOutdatedBy(const Packet& packet) const
{
    if (!stateExternal || stateAnswer.time == 0)
        return false;
    // Processed after the answer, so no earlier than it: equal times come from one capture.
    return arrivalTime(packet) >= stateAnswer.time;
}

bool Instance::answersStopped(std::int32_t kind, std::int64_t now) const
{
    const std::int64_t answered = stateAnswer.time;
    // Its own traffic was alive when it answered: the answer is one more sign of life, and
    // the state ends as that traffic's would, counted from the newer of the two.
    if (runs.heard(kind) && !runs.timedOut(kind, answered))
        return silenceTimesOut(nanosecondsBetween(std::max(runs.newest(kind), answered), now), runs.limit(kind));
    // Known from its answers alone: they must stop for their span (no earlier than the
    // port's own time-out for the kind), or the port left two later cycles of ours
    // unanswered (any data set of it is an answer) that others answered, and no sooner
    // than an interval and the settle after its answer.
    const std::int64_t own = runs.limit(kind);
    const std::int64_t span = stateAnswer.span;
    const std::int64_t silence = nanosecondsBetween(answered, now);
    if (stateAnswer.settle != 0 && scope && silence >= stateAnswer.least &&
        scope->cyclesAnsweredSince(answerCycle, stateAnswer.settle, now) >= missedCycles)
        return true;
    return silenceTimesOut(silence, span != noLimit && own != noLimit ? std::max(span, own) : span);
}

bool Instance::parentRestsOnOwnAnswer(std::int64_t now) const
{
    return parent && parentFromOwnWord && stateAnswer.time != 0 && !answersStopped(watchedKind(), now);
}

} // namespace qv2::model
