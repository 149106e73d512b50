#include "core/Quorvane.h"

#include <chrono>
#include <optional>

#include "capture/Packet.h"
#include "capture/RemoteServer.h"
#include "core/ConfigVocabulary.h"
#include "event/Handler.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "model/Instance.h"
#include "supervision/SupervisionResponse.h"

namespace qv2 {

namespace {

// How often at most a live capture offers the locks to waiting request handlers.
constexpr auto frameOfferSpacing = std::chrono::milliseconds(1);

} // namespace

void Quorvane::releaseChunk(MemoryChunk* chunk)
{
    std::lock_guard data(dataMutex);
    if (chunk)
        current.releaseChunk(*chunk);
    // Test stand-ins for the model keep their own packets.
    if (chunkReleaser)
        chunkReleaser(chunk);
}

void Quorvane::addEvent(event::Event* event, bool log)
{
    if (!event)
        return;
    std::lock_guard data(dataMutex);
    if (eventHandler && !eventHandler->passes(event->kind)) {
        delete event;
        return;
    }
    if (!initFinished && event->kind >= EventKind::scopeDetected && event->kind <= EventKind::customAlarmCleared) {
        delete event;
        return;
    }
    if (dashcam.enabled && (event->kind == EventKind::testEvent || event->kind >= EventKind::grandmasterChangeover))
        writeDashcamFile(event);
    event->buildDetails(nullptr);
    // Queued as a snapshot: the list may drop the event before a notifier is done with it.
    if (eventHandler && eventHandler->wanted(event->kind))
        eventHandler->enqueue(event::EventSnapshot::of(*event));
    while (events.size() >= maxEvents)
        events.popBack();
    events.pushFront(event);
    if (!log)
        return;
    // Anyone on a captured link can make up clock identities, ports and domains: their
    // detection lines share the flood limit. So do the lines of new instances and their
    // states while new clocks are refused: each quiet port that makes room lets one more
    // made-up clock in for as long as the spoofing lasts.
    const bool flooded = event->kind == EventKind::scopeDetected || event->kind == EventKind::deviceDetected ||
                         event->kind == EventKind::portDetected ||
                         ((event->kind == EventKind::instanceDetected || event->kind == EventKind::portStateChanged) &&
                          current.refusalEpisode());
    if (flooded && event->severity >= EventSeverity::error && event->severity <= EventSeverity::trace) {
        qlog().log(LogKey{"", event::eventKindDisplayName(event->kind)}, event->severity + 1, "%s",
                   event->brief.c_str());
        return;
    }
    switch (event->severity) {
    case EventSeverity::error:
        qlog().error("%s", event->brief.c_str());
        break;
    case EventSeverity::warning:
        qlog().warning("%s", event->brief.c_str());
        break;
    case EventSeverity::info:
        qlog().info("%s", event->brief.c_str());
        break;
    case EventSeverity::debug:
        qlog().debug("%s", event->brief.c_str());
        break;
    case EventSeverity::trace:
        qlog().trace("%s", event->brief.c_str());
        break;
    default:
        break;
    }
}

void Quorvane::onStatisticValue(model::Instance* instance, std::int32_t metric, std::int32_t code,
                                const model::Sample& sample)
{
    if (!instance)
        return;
    std::lock_guard data(dataMutex);
    // Samples arrive with most packets: the texts are built only when the line is logged.
    if (qlog().accepts(logTrace))
        qlog().trace("%s for instance #%s (%s) added: %s", event::metricDisplayName(metric),
                     std::to_string(instance->id).c_str(), portIdentityToString(instance->portIdentity()).c_str(),
                     intervalText(sample.value).c_str());
    if (remoteServer)
        remoteServer->forwardMeasurement(*instance, metric, code, sample);
}

void Quorvane::onPacket(Packet* packet, const capture::Arrival& arrival)
{
    if (!packet)
        return;
    dumpPackets(&packet, 1);
    takePackets(&packet, 1, arrival);
    runBacklogAgeing();
    // A capture that is behind takes the data lock frame after frame with hardly a gap, and
    // request handlers only try it: they get their turn between two frames, a few times a
    // millisecond at most, so that a backlog costs the capture little.
    thread_local std::chrono::steady_clock::time_point lastOffer;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastOffer >= frameOfferSpacing) {
        lastOffer = now;
        offerLocksToRequests();
    }
}

void Quorvane::dumpPackets(Packet* const* packets, std::size_t count)
{
    // Before the model: the packets are still ours alone, and the model may release them.
    for (std::size_t i = 0; i < count && isDumping(); ++i)
        if (packets[i])
            dumpPacket(*packets[i]);
}

void Quorvane::takePackets(Packet* const* packets, std::size_t count, const capture::Arrival& arrival)
{
    std::lock_guard data(dataMutex);
    const bool logged = qlog().accepts(logTrace);
    for (std::size_t i = 0; i < count; ++i) {
        Packet* packet = packets[i];
        if (!packet)
            continue;
        packet->id = static_cast<std::int64_t>(Packet::assignId());
        // The description costs more than the rest of the intake: only built when logged.
        if (logged)
            qlog().trace("%s received", packet->describe(true, true, true, true, true).c_str());
        // Before the model: a sample this packet yields then reaches the clients after the
        // packet that creates its instance there.
        if (remoteServer)
            remoteServer->forwardPacket(*packet);
        if (evaluationEnabled) {
            // The model may let the packet go: what ageing a backlog needs is taken first.
            // What a backlog's packet shows happened when it was captured.
            const std::int64_t late = capturedWellBefore(*packet);
            {
                const model::JudgingAt dated(current, late);
                current.processPacket(packet, arrival);
            }
            packet = nullptr;
            if (late != 0 && arrival.watch)
                ageBehind(*arrival.watch, late);
        }
        delete packet;
    }
}

void Quorvane::raiseTestEvent()
{
    addEvent(new event::Event(EventKind::testEvent, EventSeverity::info, nullptr, nullptr, nullptr, 0xFFFF, nullptr),
             true);
}

void Quorvane::onSupervisionResponse(std::int32_t applianceType, const supervision::SupervisionResponse& response)
{
    std::lock_guard data(dataMutex);
    // An import shows the recorded network, not the one the appliances see now.
    if (fileImport)
        return;
    qlog().debug("Supervision response received from %s appliance %s", applianceTypeName(applianceType),
                 response.address.c_str());
    current.applySupervisionResponse(response);
}

} // namespace qv2
