#include "capture/CaptureWatch.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "capture/Capture.h"
#include "capture/CaptureLosses.h"
#include "capture/ManagementSender.h"
#include "capture/OwnRequests.h"

namespace qv2::capture {

namespace {

std::atomic<std::uint64_t> watchCounter{0};

// The part of [from, to) that lies in [low, high).
std::int64_t overlap(std::int64_t from, std::int64_t to, std::int64_t low, std::int64_t high)
{
    const std::int64_t a = std::max(from, low), b = std::min(to, high);
    return b > a ? nanosecondsBetween(a, b) : 0;
}

std::int64_t secondsAsNanoseconds(std::uint32_t seconds)
{
    // 2^32 s fit 64 bits as ns (about 4.3e18): no interval a peer states overflows here.
    return static_cast<std::int64_t>(seconds) * nanosPerSecond;
}

} // namespace

bool sameManagementCycle(std::int32_t sequenceA, std::int64_t timeA, std::int32_t sequenceB, std::int64_t timeB)
{
    // A cycle's requests share their sequence id and are all answered within this long.
    constexpr std::int64_t cycleSpan = 30 * nanosPerSecond;
    // Closer than this, two answers belong to one burst of requests under any ids; well
    // below the shortest management interval, so a cycle never pairs with the one before.
    constexpr std::int64_t burstSpan = nanosPerSecond / 2;
    const std::int64_t gap = nanosecondsBetween(timeB, timeA);
    return (sequenceA >= 0 && sequenceA == sequenceB && gap <= cycleSpan && gap >= -cycleSpan) ||
           (gap <= burstSpan && gap >= -burstSpan);
}

CaptureWatch::CaptureWatch() : id_(++watchCounter) {}

void CaptureWatch::stopped(std::int64_t at)
{
    std::lock_guard lock(mutex);
    if (downSince != 0)
        return;
    downSince = std::max<std::int64_t>(lostSince != 0 ? std::min(lostSince, at) : at, 1);
    lostSince = 0;
}

void CaptureWatch::started(std::int64_t at)
{
    std::lock_guard lock(mutex);
    if (downSince == 0)
        return;
    const std::int64_t from = downSince;
    downSince = 0;
    addGap(from, at);
}

void CaptureWatch::lossBegan(std::int64_t at)
{
    std::lock_guard lock(mutex);
    if (downSince == 0 && lostSince == 0)
        lostSince = std::max<std::int64_t>(at, 1);
}

void CaptureWatch::lossEnded(std::int64_t at)
{
    std::lock_guard lock(mutex);
    if (lostSince == 0)
        return;
    const std::int64_t from = lostSince;
    lostSince = 0;
    addGap(from, at);
}

void CaptureWatch::addGap(std::int64_t from, std::int64_t to)
{
    // The newest gap goes last; one that reaches back over older ones swallows them.
    Span newest{from, std::max(from, to)};
    while (!gaps.empty() && gaps.back().to >= newest.from) {
        newest.from = std::min(newest.from, gaps.back().from);
        newest.to = std::max(newest.to, gaps.back().to);
        gaps.pop_back();
    }
    gaps.push_back(newest);
    if (gaps.size() > keptGaps) {
        // Coarser, never forgotten: the watched time between the two oldest counts as
        // unwatched, which errs on the side of no silence.
        gaps[1].from = gaps[0].from;
        gaps.erase(gaps.begin());
    }
}

void CaptureWatch::detach(const Capture* capture)
{
    if (running_ == capture)
        running_ = nullptr;
}

void CaptureWatch::keepCycle(const Cycle& cycle)
{
    cycles.push_back(cycle);
    if (cycles.size() > keptCycles)
        cycles.erase(cycles.begin());
}

void CaptureWatch::cycleSent(std::uint16_t sequence, std::int64_t at, std::uint32_t interval)
{
    std::lock_guard lock(mutex);
    if (inferred)
        cycles.clear();
    inferred = false;
    const std::uint64_t number = cycles.empty() ? 1 : cycles.back().number + 1;
    keepCycle({number, sequence, at, secondsAsNanoseconds(interval)});
}

std::uint64_t CaptureWatch::cycleOf(std::uint16_t sequence) const
{
    std::lock_guard lock(mutex);
    // Only the cycles whose answers the capture takes for ours (OwnRequests' window).
    std::size_t looked = 0;
    for (auto cycle = cycles.rbegin(); cycle != cycles.rend() && looked < OwnRequests::window; ++cycle, ++looked)
        if (cycle->sequence == sequence)
            return cycle->number;
    return 0;
}

std::uint64_t CaptureWatch::answeredCycle(std::uint16_t sequence, std::int64_t time, std::uint32_t interval)
{
    std::lock_guard lock(mutex);
    if (!inferred)
        cycles.clear();
    inferred = true;
    // The sequence id first: a late answer to the cycle before may come close to the next
    // cycle's first answers. Only the latest two are told apart.
    const std::size_t n = cycles.size();
    const std::size_t first = n > 2 ? n - 2 : 0;
    for (std::size_t i = n; i-- > first;)
        if (cycles[i].sequence == sequence && sameManagementCycle(cycles[i].sequence, cycles[i].start, sequence, time))
            return cycles[i].number;
    for (std::size_t i = n; i-- > first;)
        if (sameManagementCycle(cycles[i].sequence, cycles[i].start, sequence, time))
            return cycles[i].number;
    if (n > 0) {
        const Cycle& newest = cycles.back();
        const auto behind = static_cast<std::uint16_t>(newest.sequence - sequence);
        if (time <= newest.start || (behind != 0 && behind < OwnRequests::window))
            return 0;
    }
    const std::uint64_t number = n == 0 ? 1 : cycles.back().number + 1;
    keepCycle({number, sequence, time, secondsAsNanoseconds(interval)});
    return number;
}

std::int64_t CaptureWatch::horizon(std::int64_t now) const
{
    // The backlog first (the capture's own look at its queues, under the data lock).
    std::int64_t bound = running_ ? running_->agingBound(now) : now;
    std::lock_guard lock(mutex);
    for (const std::int64_t since : {downSince, lostSince})
        if (since != 0 && since < bound)
            bound = since;
    return bound;
}

std::int64_t CaptureWatch::unwatched(std::int64_t from, std::int64_t to) const
{
    std::int64_t sum = 0;
    for (const Span& gap : gaps)
        sum += overlap(from, to, gap.from, gap.to);
    for (const std::int64_t since : {downSince, lostSince})
        if (since != 0)
            sum += overlap(from, to, since, std::numeric_limits<std::int64_t>::max());
    return sum;
}

std::int64_t CaptureWatch::watched(std::int64_t from, std::int64_t to) const
{
    if (to <= from)
        return 0;
    std::lock_guard lock(mutex);
    return std::max<std::int64_t>(nanosecondsBetween(from, to) - unwatched(from, to), 0);
}

std::int64_t CaptureWatch::asked(std::int64_t from, std::int64_t to) const
{
    if (to <= from)
        return 0;
    std::lock_guard lock(mutex);
    const auto watchedIn = [&](std::int64_t a, std::int64_t b) {
        a = std::max(a, from);
        b = std::min(b, to);
        return b > a ? std::max<std::int64_t>(nanosecondsBetween(a, b) - unwatched(a, b), 0) : 0;
    };
    if (inferred || cycles.empty())
        return watchedIn(from, to);
    // Before the oldest cycle kept the sender asked as it does now.
    std::int64_t sum = watchedIn(from, cycles.front().start);
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        const std::int64_t start = cycles[i].start;
        std::int64_t end = nanosecondsAfter(start, cycles[i].interval);
        if (i + 1 < cycles.size())
            end = std::min(end, cycles[i + 1].start);
        sum += watchedIn(start, end);
    }
    return sum;
}

bool CaptureWatch::cycleMissable(std::uint64_t number, std::int64_t at) const
{
    std::lock_guard lock(mutex);
    const auto cycle = std::find_if(cycles.begin(), cycles.end(), [&](const Cycle& c) { return c.number == number; });
    if (cycle == cycles.end())
        return false;
    const std::int64_t start = cycle->start;
    std::int64_t end = nanosecondsAfter(start, cycle->interval);
    bool ended = false;
    if (cycle + 1 != cycles.end() && (cycle + 1)->start <= at) {
        end = std::min(end, (cycle + 1)->start);
        ended = true;
    }
    if (end <= start)
        return false;
    if (!ended) {
        // Without a later cycle it ends once it has asked its interval, watched: but for the
        // second the watchdog may take to see it and the second by which the sender's ticks
        // may start the next one late, and no sooner than its requests' spread.
        const auto seconds = static_cast<std::uint32_t>(std::min<std::int64_t>(cycle->interval / nanosPerSecond, 0xFFFFFFFF));
        const std::int64_t spread = std::max<std::int64_t>(managementCycleSpreadMs(seconds), 1000) * 1000000;
        const std::int64_t awaited = std::max(nanosecondsBetween(start, end) - 2 * nanosPerSecond, spread);
        if (at <= start || nanosecondsBetween(start, at) - unwatched(start, at) < awaited)
            return false;
        ended = true;
    }
    return ended && unwatched(start, end) == 0;
}

bool lostSince(const Arrival& now, const SequenceMark& previous)
{
    return now.losses && now.ordinal != 0 && previous.ordinal != 0 && previous.capture == now.capture &&
           previous.ordinal < now.ordinal && now.losses->lostBetween(previous.ordinal, now.ordinal);
}

} // namespace qv2::capture
