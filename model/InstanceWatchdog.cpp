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

// A unicast partner whose interval or capture time is unknown goes after this long.
constexpr std::int64_t unknownPeerLimit = 2 * nanosPerSecond;

} // namespace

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

std::int32_t Instance::watchedKind() const
{
    return agingKind(portState, scope && scope->version == PtpVersion::v1, delayMechanism);
}

void scheduleInstanceRemoval(Quorvane* service, Instance* instance)
{
    if (!service || !instance || !instance->dataset)
        return;
    service->queueInstanceRemoval(instance->dataset, instance, instance->id, instance->dataset->generation);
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
    const std::int64_t gap = std::max<std::int64_t>(nanosecondsBetween(captureLostSince, now), 0);
    runs.moveOn(gap);
    for (PeerEntry& peer : peers) {
        if (peer.data != 0)
            peer.data = nanosecondsAfter(peer.data, gap);
        if (peer.time != 0)
            peer.time = nanosecondsAfter(peer.time, gap);
    }
    reset(true);
}

bool Instance::hasActiveDependant(std::int64_t now) const
{
    // The ports whose parent or grandmaster it is are those linked to it.
    for (const auto* link : linksIn.items()) {
        const Instance* other = link->owner();
        if (other != this && isActiveState(other->portState) && !other->evidenceLapsed(now))
            return true;
    }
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
        if (hasActiveDependant(now)) {
            setPortState(PortState::master, true, true, 0);
        } else {
            setPortState(PortState::unknown, true, true, 0);
            scheduleInstanceRemoval(Quorvane::getInstance(), this);
        }
        return;
    }
    ageSeries(now / nanosPerSecond);

    if (portState != PortState::notEvaluated && portState != PortState::unknown && evidence.holdUntil > 0) {
        if (heldAt(now))
            return;
        evidence.holdUntil = 0;
    }

    const std::int32_t aged = watchedKind();
    if (inState(portState, {PortState::client, PortState::server, PortState::clientServer}))
        prunePeers(now);
    std::int32_t next = portState;
    if (portState == PortState::monitor ? monitorQuiet(now) : evidenceLapsed(now)) {
        // A Master whose own announces were never heard stands for the ports that follow it.
        if (!inState(portState, {PortState::preMaster, PortState::master}))
            next = PortState::unknown;
        else if (runs.heard(aged) || !hasActiveDependant(now))
            next = PortState::passive;
    }
    // The silence may be the monitor's own link, gone down before its notice was handled.
    if (next != portState && !(service && service->waitsForOwnLink(*this))) {
        // Whatever the port sends next of the kind it aged by starts a new run: no interval
        // spans the silence.
        setPortState(next, true, false, 0);
        runs.endRun(aged);
    }
    // A kind silent past its time-out has ended its run (the rate it showed is history).
    runs.closeSilentRuns(now);
    // While new clocks are refused, a port that has gone quiet makes room for them.
    if (dataset && dataset->refusing() && evictable(now))
        scheduleInstanceRemoval(Quorvane::getInstance(), this);
}

bool Instance::evictable(std::int64_t now) const
{
    return portNumber != PortIdentity::placeholderPort &&
           (portState == PortState::passive || portState == PortState::unknown) && !hasActiveDependant(now);
}

bool Instance::monitorQuiet(std::int64_t now) const
{
    // A monitor's requests come when it asks, never at an interval: only the 150 s rule.
    // Without management requests it ages by its monitoring requests alone.
    const auto quiet = [&](std::int32_t kind) {
        return runs.heard(kind) && silence(runs.newest(kind), now) > quietLimit;
    };
    return quiet(MessageKind::monitoringReq) &&
           (!runs.heard(MessageKind::management) || quiet(MessageKind::management));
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
    peers.eraseIf([this, now](const PeerEntry& peer) {
        if (peer.logInterval < -7 || peer.logInterval > 7 || peer.data <= 0) {
            // Nothing learned yet: the entry's own age counts, from the last exchange if any.
            const std::int64_t since = peer.data > 0 ? peer.data : peer.time;
            return silence(since, now) >= unknownPeerLimit;
        }
        return silence(peer.data, now) >= intervalTimeout(peer.logInterval);
    });
}

} // namespace qv2::model
