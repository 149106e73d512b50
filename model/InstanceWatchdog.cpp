// The instance watchdog of "current": ages the port state once a second and asks for the
// removal of placeholders nobody needs any more. Its steps are run by the dataset's
// WatchdogPool.
#include <cmath>
#include <ctime>
#include <limits>

#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "foundation/WallClock.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/Scope.h"

namespace qv2::model {

namespace {

constexpr std::int64_t nanosPerSecond = 1000000000;
// A kind with fewer than 16 messages in memory ages after this much silence.
constexpr std::int64_t quietLimit = 150 * nanosPerSecond;
// A unicast partner whose interval or capture time is unknown goes after this long.
constexpr std::int64_t unknownPeerLimit = 2 * nanosPerSecond;
constexpr std::int8_t minLogInterval = -7;

std::int64_t toNanoseconds(const TimeValue& time)
{
    return time.seconds * nanosPerSecond + time.nanoseconds;
}

bool isActiveState(std::int32_t state)
{
    switch (state) {
    case PortState::preMaster:
    case PortState::master:
    case PortState::uncalibrated:
    case PortState::slave:
    case PortState::client:
    case PortState::server:
    case PortState::clientServer:
        return true;
    default:
        return false;
    }
}

// The periodic kind whose silence ages a port in this state; -1 none (a monitor ages by
// its requests of either kind, watchdogPass says how).
std::int32_t agingKind(std::int32_t state, bool v1, std::uint32_t delayMechanism)
{
    switch (state) {
    case PortState::preMaster:
    case PortState::master:
        return v1 ? MessageKind::sync : MessageKind::announce;
    case PortState::uncalibrated:
    case PortState::slave:
        return delayMechanism == DelayMechanism::e2e   ? MessageKind::delayReq
               : delayMechanism == DelayMechanism::p2p ? MessageKind::pDelayReq
                                                       : -1;
    case PortState::client:
    case PortState::server:
    case PortState::clientServer:
        return MessageKind::sync;
    default:
        return -1;
    }
}

} // namespace

std::int64_t intervalTimeout(std::int8_t logInterval)
{
    // Below 2^-7 s no PTP port sends: such a value (-8 "none learned", or -128 from a
    // management answer) would age a port whose traffic flows, so it gives no limit.
    if (logInterval < minLogInterval)
        return std::numeric_limits<std::int64_t>::max();
    const double seconds = std::ldexp(1.0, logInterval);
    const double factor = seconds < 2.0 ? 10.0 : 5.0;
    const double base = std::trunc(seconds * 1e9);
    // Beyond 2^30 s the limit leaves the 64-bit range: such a kind never ages.
    if (factor * base >= 9.2e18)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(factor) * static_cast<std::int64_t>(base);
}

void scheduleInstanceRemoval(Quorvane* service, Instance* instance)
{
    if (!service || !instance || !instance->dataset)
        return;
    service->queueInstanceRemoval(instance->dataset, instance->id, instance->dataset->generation);
}

void Instance::startWatchdog()
{
    // The dataset's pool serves every watchdog from one thread; it logs when it cannot run.
    threadRunning = dataset && dataset->watchdogs.add(this);
}

void Instance::stopThread()
{
    auto lock = lockData();
    threadRunning = false;
    if (dataset)
        dataset->watchdogs.remove(this);
}

bool Instance::isThreadRunning()
{
    auto lock = lockData();
    return threadRunning;
}

bool Instance::isCapturePaused()
{
    auto lock = lockData();
    return capturesStopped;
}

void Instance::watchdogStart()
{
    applyEnforcedParent();
    if (device && device->type == DeviceType::transparentClock)
        setPortState(PortState::enabled, false, false, 0);
}

bool Instance::watchdogStartupOver() const
{
    // Start-up: give the port up to 10 s, or 10 packets, before ageing anything.
    return packetCount > 9;
}

void Instance::pauseForLostCapture(std::int64_t now)
{
    if (captureLostSince == 0)
        captureLostSince = std::max<std::int64_t>(now, 1);
}

void Instance::resumeAfterLostCapture(std::int64_t now)
{
    if (captureLostSince == 0)
        return;
    const std::int64_t gap = std::max<std::int64_t>(now - captureLostSince, 0);
    const auto later = [gap](TimeValue& time) {
        if (time.seconds == 0 && time.nanoseconds == 0)
            return;
        const std::int64_t moved = toNanoseconds(time) + gap;
        time = {moved / nanosPerSecond, moved % nanosPerSecond};
    };
    for (auto& kind : arrivalTimes)
        for (TimeValue& time : kind)
            later(time);
    for (PeerEntry& peer : peers) {
        later(peer.data);
        later(peer.time);
    }
    reset(true);
}

bool Instance::hasActiveDependant() const
{
    if (!dataset)
        return false;
    for (const Instance* other : dataset->instances.items())
        if (other != this && (other->parent == this || other->grandmaster == this) && isActiveState(other->portState))
            return true;
    return false;
}

void Instance::watchdogPass(std::int64_t now)
{
    // Stopped captures bring no traffic: nothing may age meanwhile; nor while the capture
    // this port is heard through is gone with its interface, or its link is down.
    if (capturesStopped)
        return;
    Quorvane* service = Quorvane::getInstance();
    if (captureLostSince != 0 && (!service || service->waitsForOwnLink(*this)))
        return;
    applyEnforcedParent();
    if (portNumber == PortIdentity::placeholderPort) {
        if (hasActiveDependant()) {
            setPortState(PortState::master, true, true, 0);
        } else {
            setPortState(PortState::unknown, true, true, 0);
            scheduleInstanceRemoval(Quorvane::getInstance(), this);
        }
        return;
    }
    ageSeries(now / nanosPerSecond);

    if (portState != PortState::notEvaluated && portState != PortState::unknown && stateHoldUntil > 0) {
        const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / nanosPerSecond - 1;
        const std::int64_t until = stateHoldUntil >= limit ? std::numeric_limits<std::int64_t>::max()
                                                           : stateHoldUntil * nanosPerSecond + nanosPerSecond - 1;
        if (now < until && !answeredMasterFellSilent(now))
            return;
        stateHoldUntil = 0;
    }

    const std::int32_t aged = agingKind(portState, scope && scope->version == PtpVersion::v1, delayMechanism);
    std::int32_t next = portState;
    switch (portState) {
    case PortState::preMaster:
    case PortState::master:
        if (kindTimedOut(aged, now))
            next = PortState::passive;
        break;
    case PortState::uncalibrated:
    case PortState::slave:
        if (aged >= 0 && kindTimedOut(aged, now))
            next = PortState::unknown;
        break;
    case PortState::monitor:
        if (kindTimedOut(MessageKind::monitoringReq, now) && kindTimedOut(MessageKind::management, now))
            next = PortState::unknown;
        break;
    case PortState::client:
    case PortState::server:
    case PortState::clientServer:
        prunePeers(now);
        if (kindTimedOut(aged, now) && peers.empty())
            next = PortState::unknown;
        break;
    default:
        break;
    }
    // The silence may be the monitor's own link, gone down before its notice was handled.
    if (next != portState && !(service && service->waitsForOwnLink(*this))) {
        // Whatever the port sends next of the kind it aged by starts a new run: no interval
        // spans the silence.
        setPortState(next, true, false, 0);
        if (aged >= 0)
            runLengths[static_cast<std::size_t>(aged)] = 0;
    }
    // While new clocks are refused, a port that has gone quiet makes room for them.
    if (dataset && dataset->refusing() && evictable())
        scheduleInstanceRemoval(Quorvane::getInstance(), this);
}

bool Instance::evictable() const
{
    return portNumber != PortIdentity::placeholderPort &&
           (portState == PortState::passive || portState == PortState::unknown) && !hasActiveDependant();
}

bool Instance::kindTimedOut(std::int32_t kind, std::int64_t now) const
{
    const std::uint32_t n = packetsByKind[kind].size();
    if (n == 0) {
        if (portState == PortState::preMaster || portState == PortState::master)
            return !hasActiveDependant();
        return portState == PortState::monitor && kind == MessageKind::management;
    }
    const std::int64_t age = now - newestArrival(kind);
    if (portState == PortState::monitor)
        return age > quietLimit;
    return silenceTimesOut(kind, age);
}

bool Instance::silenceTimesOut(std::int32_t kind, std::int64_t silence) const
{
    const std::int64_t limit = kindLimit(kind);
    return limit != std::numeric_limits<std::int64_t>::max() ? silence >= limit : silence > quietLimit;
}

std::int64_t Instance::newestArrival(std::int32_t kind) const
{
    // The slots fill from the front and then shift; the newest is the latest time held.
    std::int64_t newest = 0;
    for (const TimeValue& time : arrivalTimes[kind])
        newest = std::max(newest, toNanoseconds(time));
    return newest;
}

std::int64_t Instance::kindLimit(std::int32_t kind) const
{
    // 16 messages of one run measure the interval well; before that, the one the port states
    // in its messages counts, so a master that lived only a short while, or came back after
    // a silence, ages as fast as any other. A kind with no usable interval has no limit here
    // (the 150 s rule).
    const std::int64_t none = std::numeric_limits<std::int64_t>::max();
    const std::int64_t limit = runLengths[kind] >= 16 ? intervalTimeout(logIntervals[kind]) : none;
    if (limit == none && isDeclarableInterval(declaredIntervals[kind]))
        return intervalTimeout(declaredIntervals[kind]);
    return limit;
}

bool Instance::answeredMasterFellSilent(std::int64_t now) const
{
    // A Master's own answer is one more sign of life, not a warrant for 1.5 management
    // intervals: when its announces, counted from that answer on, have timed out, the hold
    // ends. Holds from supervision or the enforced parent carry no answer time.
    if (stateAnswerTime == 0 || (portState != PortState::master && portState != PortState::preMaster))
        return false;
    const std::int32_t kind = agingKind(portState, scope && scope->version == PtpVersion::v1, delayMechanism);
    if (packetsByKind[kind].size() == 0)
        return false;
    const std::int64_t limit = kindLimit(kind);
    return limit != std::numeric_limits<std::int64_t>::max() &&
           now - std::max(newestArrival(kind), stateAnswerTime) >= limit;
}

void Instance::ageSeries(std::int64_t nowSeconds)
{
    for (std::int32_t metric = 0; metric < 10; ++metric) {
        const std::int64_t interval = seriesInterval(metric);
        if (interval <= 0)
            continue;
        // 5.5 x interval in whole seconds (interval is at most 2^60, so this fits).
        const std::int64_t limit = 5 * interval + (interval + 1) / 2;
        const __int128 age = static_cast<__int128>(nowSeconds) - series[metric].back().time;
        if (age < limit)
            continue;
        if (metric == Metric::measuredOffset)
            measuredOffsetHwTimestamp = false;
        else if (metric == Metric::measuredDelay)
            measuredDelayHwTimestamp = false;
        else if (metric == Metric::cto)
            ctoHwTimestamp = ctoNsPrecision = false;
        resetSeries(metric, "series ended: no samples for too long");
        qlog().debug("%s for instance #%s (%s) timed out continuously, statistics have been reset",
                     event::metricDisplayName(metric), std::to_string(id).c_str(),
                     portIdentityToString(portIdentity()).c_str());
    }
}

void Instance::prunePeers(std::int64_t now)
{
    std::erase_if(peers, [now](const PeerEntry& peer) {
        const std::int64_t captured = toNanoseconds(peer.data);
        if (peer.logInterval < -7 || peer.logInterval > 7 || captured <= 0) {
            // Nothing learned yet: the entry's own age counts, from the last exchange if any.
            const std::int64_t since = captured > 0 ? captured : toNanoseconds(peer.time);
            return now - since >= unknownPeerLimit;
        }
        return now - captured >= intervalTimeout(peer.logInterval);
    });
}

} // namespace qv2::model
