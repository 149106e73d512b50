#include "capture/CaptureLosses.h"

#include <algorithm>

#include "capture/CaptureWatch.h"
#include "foundation/Logger.h"

namespace qv2::capture {

CaptureLosses::CaptureLosses(std::string source, Clock::duration settle, CaptureWatch* watch)
    : source(std::move(source)), settle(settle), watch(watch)
{
}

void CaptureLosses::noteDropped(std::uint64_t)
{
    // Dropped frames lie after the newest ordinal of the previous read, the low end the
    // next read gives an episode they open: the count is all that is needed.
    std::lock_guard lock(mutex);
    ++counts_.handOver;
}

void CaptureLosses::noteUnhanded(std::uint64_t frames)
{
    std::lock_guard lock(mutex);
    counts_.handOver += frames;
}

void CaptureLosses::finish()
{
    std::lock_guard lock(mutex);
    const std::uint64_t total = counts_.total();
    if (total > loggedTotal)
        logEpisode(total - loggedTotal);
    loggedTotal = seenTotal = total;
    open = false;
}

void CaptureLosses::noteStatistics(std::uint64_t ring, std::uint64_t interface, std::uint64_t newest,
                                   std::int64_t arrived, Clock::time_point drainedAt, Clock::time_point now)
{
    std::lock_guard lock(mutex);
    // libpcap's counts are 32 bits wide on some systems: they only ever grow here.
    counts_.ring = std::max(counts_.ring, ring);
    counts_.interface = std::max(counts_.interface, interface);
    const std::uint64_t total = counts_.total();
    if (total > seenTotal) {
        // Counted since the last read: lost after every frame read before it.
        if (!open) {
            open = true;
            current = {lastRead, 0};
            logDue = now + longEpisode;
            // The capture has not watched since the last frame known before the loss.
            if (watch)
                watch->lossBegan(lastArrival != 0 ? lastArrival : arrived);
        }
        lastLoss = now;
        settledHigh = 0;
    } else if (open) {
        // A read that began once every frame that came before the last loss was readable,
        // and found the ring empty: those frames are all read by now.
        if (settledHigh == 0 && drainedAt >= lastLoss + settle) {
            settledHigh = newest;
            settledArrival = arrived;
        }
        if (settledHigh != 0 && now - lastLoss >= quiet)
            closeEpisode(settledHigh);
    }
    if (open && now >= logDue) {
        logEpisode(total - loggedTotal);
        loggedTotal = total;
        logDue = now + longEpisode;
    }
    seenTotal = total;
    lastRead = newest;
    if (arrived != 0)
        lastArrival = arrived;
}

void CaptureLosses::closeEpisode(std::uint64_t high)
{
    open = false;
    current.high = high;
    if (past.size() == keptEpisodes) {
        // Coarser, never forgotten: the two oldest become one.
        past[1].low = past[0].low;
        past.pop_front();
    }
    past.push_back(current);
    // It watches again from the first frame read once the ring was drained after the loss.
    if (watch)
        watch->lossEnded(settledArrival != 0 ? settledArrival : lastArrival);
    if (seenTotal > loggedTotal)
        logEpisode(seenTotal - loggedTotal);
    loggedTotal = seenTotal;
}

void CaptureLosses::logEpisode(std::uint64_t lost) const
{
    qlog().warning("%llu frames lost by the capture on %s", static_cast<unsigned long long>(lost), source.c_str());
}

LossCounts CaptureLosses::counts() const
{
    std::lock_guard lock(mutex);
    return counts_;
}

bool CaptureLosses::lostBetween(std::uint64_t after, std::uint64_t before) const
{
    std::lock_guard lock(mutex);
    // Open intervals (after, before) and (low, high + 1) meet.
    if (open && current.low < before)
        return true;
    for (auto span = past.rbegin(); span != past.rend(); ++span) {
        if (span->high < after)
            break;  // this one and every older one ended before the gap began
        if (span->low < before)
            return true;
    }
    return false;
}

} // namespace qv2::capture
