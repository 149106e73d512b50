// The live capture of an interface: a reader that keeps the kernel ring empty, and an
// intake thread that hands the frames to the model. The reader never takes a service lock,
// so a long hold of the data lock elsewhere costs the model time but not frames, up to the
// bound of the hand-over; every frame lost on the way (ring, interface, hand-over) is
// counted in the dataset's statistics and logged once per episode.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "capture/Capture.h"
#include "capture/CaptureLosses.h"
#include "capture/LinkWatcher.h"
#include "capture/LiveHandOver.h"
#include "capture/LoopBackoff.h"
#include "core/Quorvane.h"
#include "foundation/Logger.h"
#include "foundation/MemoryStore.h"
#include "foundation/WallClock.h"

namespace qv2::capture {

namespace {

// The hand-over takes this share of the memory setting, within these limits: a few seconds
// of 100,000 frames a second at the upper one.
constexpr std::uint64_t handOverShare = 16;
constexpr std::uint64_t handOverLeast = 8 << 20;
constexpr std::uint64_t handOverMost = 64 << 20;
// How often the reader asks libpcap for its drop counts while frames come: each read
// opens two files of the interface's statistics.
constexpr auto statisticsEvery = std::chrono::milliseconds(5);
// The reader's wait for frames when the ring is empty: bounds how late it sees a stop and
// how long a batch waits for a busy intake.
constexpr int idleWaitMs = 20;
// The intake's wait for a batch: bounds how late the counts of losses reach the model.
constexpr auto intakeWait = std::chrono::milliseconds(100);

struct LiveReader {
    LiveHandOver& handOver;
    CaptureLosses& losses;
    std::atomic<std::size_t>& waiting;
    std::uint64_t ordinal = 0;
    // PacketFlag bits of the capture's frames, when this read began (real-time ns), and the
    // arrival time of the newest frame read: where a loss episode begins and ends.
    std::uint8_t flags = 0;
    std::int64_t readAt = 0;
    std::int64_t arrived = 0;
};

void onRingFrame(u_char* user, const pcap_pkthdr* header, const u_char* bytes)
{
    auto& reader = *reinterpret_cast<LiveReader*>(user);
    const std::uint64_t ordinal = ++reader.ordinal;
    reader.arrived = arrivalTime(frameCaptureTime(*header, (reader.flags & PacketFlag::nanosecondPrecision) != 0),
                                 reader.readAt, reader.flags);
    if (reader.handOver.append(*header, bytes, ordinal))
        reader.waiting.fetch_add(1, std::memory_order_relaxed);
    else
        reader.losses.noteDropped(ordinal);
}

// A frame still in the ring once the capture stops: read, never handed over.
void onLeftFrame(u_char* user, const pcap_pkthdr*, const u_char*)
{
    ++*reinterpret_cast<std::uint64_t*>(user);
}

// Rounds of reading what the ring still holds at a stop: frames that keep coming must not
// hold the stop up.
constexpr int leftRounds = 8;

std::size_t handOverBound(Quorvane* service)
{
    std::uint64_t setting = 0;
    {
        auto data = lockData();
        if (service && service->memoryStore)
            setting = service->memoryStore->maxBytes;
    }
    if (setting == 0)
        return handOverMost;
    return static_cast<std::size_t>(std::clamp(setting / handOverShare, handOverLeast, handOverMost));
}

} // namespace

void Capture::readLive(Quorvane* service, pcap_t* handle)
{
    const int fd = pcap_get_selectable_fd(handle);
    LiveHandOver handOver(handOverBound(service));
    CaptureLosses losses(displayName(), std::chrono::milliseconds(2 * liveBlockTimeoutMs), watch.get());
    liveFramesWaiting = 0;
    LiveReader reader{handOver, losses, liveFramesWaiting};
    {
        auto data = lockData();
        reader.flags = packetFlags();
    }

    std::thread intake;
    if (service) {
        try {
            intake = std::thread(&Capture::takeLive, this, std::ref(*service), std::ref(handOver), std::ref(losses));
        } catch (const std::system_error& e) {
            qlog().error("Could not initiate capture: %s (%d)", e.what(), e.code().value());
        }
    }

    LoopBackoff backoff;
    CaptureLosses::Clock::time_point drainedAt{};
    CaptureLosses::Clock::time_point statisticsDue{};
    while (!stopRequested.load(std::memory_order_relaxed)) {
        const auto began = CaptureLosses::Clock::now();
        reader.readAt = realtimeNanoseconds();
        const int read = pcap_dispatch(handle, -1, &onRingFrame, reinterpret_cast<u_char*>(&reader));
        if (read == PCAP_ERROR) {
            // A read error on a link gone down: its ports wait from now, before any pass.
            if (service && !net::isLinkRunning(name_))
                service->onLinkNotice(name_, false);
            // A live interface gone bad fails at once on every try: neither spin nor flood.
            const LoopBackoff::Step step = backoff.fail(LoopBackoff::Clock::now());
            if (step.log && step.heldBack == 0)
                qlog().error("%s", pcap_geterr(handle));
            else if (step.log)
                qlog().error("%s (failed %u more times since the last report)", pcap_geterr(handle),
                             static_cast<unsigned>(step.heldBack));
            for (auto waited = std::chrono::milliseconds(0);
                 waited < step.pause && !stopRequested.load(std::memory_order_relaxed);
                 waited += LoopBackoff::shortestPause)
                std::this_thread::sleep_for(LoopBackoff::shortestPause);
            continue;
        }
        if (read == 0)
            drainedAt = began;
        if (intake.joinable())
            handOver.offer();
        else
            takeWaiting(service, handOver, losses);
        const auto now = CaptureLosses::Clock::now();
        if (read == 0 || now >= statisticsDue) {
            pcap_stat stats = {};
            if (pcap_stats(handle, &stats) == 0)
                losses.noteStatistics(stats.ps_drop, stats.ps_ifdrop, reader.ordinal, reader.arrived, drainedAt, now);
            statisticsDue = now + statisticsEvery;
        }
        if (read == 0) {
            pollfd wait = {fd, POLLIN, 0};
            ::poll(&wait, fd >= 0 ? 1 : 0, idleWaitMs);
        }
    }
    endLive(service, handle, handOver, losses, intake, reader.ordinal);
}

void Capture::endLive(Quorvane* service, pcap_t* handle, LiveHandOver& handOver, CaptureLosses& losses,
                      std::thread& intake, std::uint64_t newest)
{
    // The frames the ring still holds go with the capture: counted, not dropped unseen.
    std::uint64_t left = 0;
    for (int round = 0; round < leftRounds; ++round) {
        const int read = pcap_dispatch(handle, -1, &onLeftFrame, reinterpret_cast<u_char*>(&left));
        // A stop breaks the loop once (PCAP_ERROR_BREAK); a link gone down fails once empty.
        if (read == 0 || read == PCAP_ERROR)
            break;
    }
    losses.noteUnhanded(left);
    pcap_stat stats = {};
    if (pcap_stats(handle, &stats) == 0) {
        const auto now = CaptureLosses::Clock::now();
        losses.noteStatistics(stats.ps_drop, stats.ps_ifdrop, newest + left, 0, now, now);
    }
    handOver.stop();
    if (intake.joinable())
        intake.join();
    else
        takeWaiting(service, handOver, losses);
    losses.finish();
    if (service) {
        auto data = lockData();
        publishLosses(*service, losses);
    }
}

void Capture::takeWaiting(Quorvane* service, LiveHandOver& handOver, CaptureLosses& losses)
{
    // Without an intake thread the reader hands over what it read itself; after a stop it
    // only counts what is left.
    handOver.offer();
    if (!service)
        return;
    handOver.settleCharges();
    while (StagedBatch* batch = handOver.take(std::chrono::milliseconds(0))) {
        std::size_t handed = 0;
        feedModel(*service, *batch, &losses, &handed);
        losses.noteUnhanded(batch->frames.size() - handed);
        liveFramesWaiting.fetch_sub(batch->frames.size(), std::memory_order_relaxed);
        handOver.release(batch);
    }
}

void Capture::takeLive(Quorvane& service, LiveHandOver& handOver, CaptureLosses& losses)
{
    bool feeding = true;
    while (!handOver.stopped()) {
        StagedBatch* batch = handOver.take(intakeWait);
        handOver.settleCharges();
        if (!batch) {
            // Losses reach the statistics while nothing else comes too.
            if (losses.counts().total() != publishedLosses.total()) {
                auto data = lockData();
                publishLosses(service, losses);
            }
            continue;
        }
        // After a stop the queue is only emptied, and what it held is counted lost.
        std::size_t handed = 0;
        if (feeding)
            feeding = feedModel(service, *batch, &losses, &handed);
        losses.noteUnhanded(batch->frames.size() - handed);
        liveFramesWaiting.fetch_sub(batch->frames.size(), std::memory_order_relaxed);
        handOver.release(batch);
    }
}

void Capture::publishLosses(Quorvane& service, const CaptureLosses& losses)
{
    const LossCounts now = losses.counts();
    model::CaptureStatistics& statistics = service.current.statistics;
    statistics.lostRing += now.ring - publishedLosses.ring;
    statistics.lostInterface += now.interface - publishedLosses.interface;
    statistics.lostHandOver += now.handOver - publishedLosses.handOver;
    publishedLosses = now;
}

} // namespace qv2::capture
