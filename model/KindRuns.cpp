#include "model/KindRuns.h"

#include <algorithm>
#include <cmath>

#include "capture/Packet.h"
#include "capture/PtpVocabulary.h"

namespace qv2::model {

namespace {

constexpr std::int8_t noInterval = -8;
constexpr std::int8_t minLogInterval = -7;

bool validKind(std::int32_t kind)
{
    return kind >= 0 && kind < 16;
}

// Whether log2(mean) lies in (interval - 0.5, interval + 0.5), where the rule below either
// keeps the interval or sets the same one again. The bounds are pulled in by far more than
// log2's rounding error, so that a mean near them is decided by the logarithm itself.
bool keepsInterval(std::int8_t interval, double mean)
{
    struct Band {
        double low;
        double high;
    };
    static const std::array<Band, 256> bands = [] {
        std::array<Band, 256> table{};
        for (int i = 0; i < 256; ++i) {
            const double l = static_cast<double>(i - 128);
            table[static_cast<std::size_t>(i)] = {std::exp2(l - 0.5) * (1 + 1e-9), std::exp2(l + 0.5) * (1 - 1e-9)};
        }
        return table;
    }();
    // -128 is clamped to -127 when set again: never kept as it is.
    if (interval == -128)
        return false;
    const Band& band = bands[static_cast<std::size_t>(interval + 128)];
    return mean > band.low && mean < band.high;
}

} // namespace

std::int64_t intervalTimeout(std::int8_t logInterval)
{
    // Below 2^-7 s no PTP port sends: such a value (-8 "none learned", or -128 from a
    // management answer) would age a port whose traffic flows, so it gives no limit.
    if (logInterval < minLogInterval)
        return noLimit;
    const double seconds = std::ldexp(1.0, logInterval);
    const double factor = seconds < 2.0 ? 10.0 : 5.0;
    const double base = std::trunc(seconds * 1e9);
    // Beyond 2^30 s the limit leaves the 64-bit range: such a kind never ages.
    if (factor * base >= 9.2e18)
        return noLimit;
    return static_cast<std::int64_t>(factor) * static_cast<std::int64_t>(base);
}

bool isPeriodic(std::int32_t kind)
{
    return kind != MessageKind::monitoringReq && kind != MessageKind::monitoringResp &&
           kind != MessageKind::signalling && kind != MessageKind::management;
}

bool silenceTimesOut(std::int64_t silence, std::int64_t limit)
{
    return limit != noLimit ? silence >= limit : silence > quietLimit;
}

void KindRuns::clear()
{
    times_ = {};
    lengths_ = {};
    closed_ = 0;
    intervals_.fill(noInterval);
    declared_.fill(noDeclaredInterval);
}

void KindRuns::note(std::int32_t kind, std::int64_t at, std::int32_t stated)
{
    if (!validKind(kind))
        return;
    auto& times = times_[static_cast<std::size_t>(kind)];
    std::uint32_t& run = lengths_[static_cast<std::size_t>(kind)];
    const auto bit = static_cast<std::uint16_t>(1u << kind);
    if (run > 0 && ((closed_ & bit) != 0 ||
                    (isPeriodic(kind) && silenceTimesOut(nanosecondsBetween(newest(kind), at), limit(kind)))))
        run = 0;
    closed_ = static_cast<std::uint16_t>(closed_ & ~bit);
    if (run == 0)
        times = {};
    run = std::min<std::uint32_t>(run, 0xFFFF) + 1;
    // The header states the sender's interval from its first message on; the measured one
    // below needs many messages of a run to be trusted.
    declare(kind, stated);
    const std::size_t n = run;
    if (n <= 16) {
        times[n - 1] = at;
    } else {
        std::move(times.begin() + 1, times.end(), times.begin());
        times[15] = at;
    }
    // Until the new run measures, the interval learned before stays.
    if (n < 2)
        return;
    const std::size_t m = n >= 16 ? 15 : n - 1;
    const double span = static_cast<double>(nanosecondsBetween(times[0], times[m])) / 1e9;
    // Equal or reordered arrival times say nothing about the interval.
    if (!(span > 0))
        return;
    const double mean = span / static_cast<double>(m);
    std::int8_t& interval = intervals_[static_cast<std::size_t>(kind)];
    // A steady sender keeps its interval: a mean well inside the band that rounds to the
    // interval held cannot change it, so the logarithm is left out for most packets.
    if (interval != noInterval && keepsInterval(interval, mean))
        return;
    const double x = std::log2(mean);
    const auto d = static_cast<std::int64_t>(10 * x) % 10;
    if (interval == noInterval || d - 3 < 0 || d - 3 > 4)
        interval = static_cast<std::int8_t>(std::clamp<long>(std::lround(x), -127, 127));
}

std::int64_t KindRuns::newest(std::int32_t kind) const
{
    if (!validKind(kind))
        return 0;
    // The slots fill from the front and then shift; the newest is the latest time held.
    std::int64_t latest = 0;
    for (const std::int64_t time : times_[static_cast<std::size_t>(kind)])
        latest = std::max(latest, time);
    return latest;
}

std::uint32_t KindRuns::held(std::int32_t kind) const
{
    if (!validKind(kind) || (closed_ & (1u << kind)) != 0)
        return 0;
    return std::min<std::uint32_t>(lengths_[static_cast<std::size_t>(kind)], 16);
}

std::int64_t KindRuns::heldSpan(std::int32_t kind) const
{
    const std::uint32_t n = held(kind);
    return n < 2 ? 0 : nanosecondsBetween(times_[static_cast<std::size_t>(kind)][0], times_[static_cast<std::size_t>(kind)][n - 1]);
}

std::int64_t KindRuns::limit(std::int32_t kind) const
{
    if (!validKind(kind))
        return noLimit;
    // 16 messages of one run measure the interval well; before that, the one the port states
    // in its messages counts, so a master that lived only a short while, or came back after
    // a silence, ages as fast as any other.
    const auto k = static_cast<std::size_t>(kind);
    const std::int64_t measured = lengths_[k] >= 16 ? intervalTimeout(intervals_[k]) : noLimit;
    if (measured == noLimit && isDeclarableInterval(declared_[k]))
        return intervalTimeout(declared_[k]);
    return measured;
}

bool KindRuns::timedOut(std::int32_t kind, std::int64_t now) const
{
    return heard(kind) && silenceTimesOut(nanosecondsBetween(newest(kind), now), limit(kind));
}

void KindRuns::endRun(std::int32_t kind)
{
    if (validKind(kind))
        lengths_[static_cast<std::size_t>(kind)] = 0;
}

void KindRuns::closeSilentRuns(std::int64_t now)
{
    for (std::int32_t kind = 0; kind < 16; ++kind)
        if (isPeriodic(kind) && lengths_[static_cast<std::size_t>(kind)] > 0 && timedOut(kind, now))
            closed_ = static_cast<std::uint16_t>(closed_ | 1u << kind);
}

void KindRuns::moveOn(std::int64_t gap)
{
    for (auto& kind : times_)
        for (std::int64_t& time : kind)
            if (time != 0)
                time = nanosecondsAfter(time, gap);
}

bool KindRuns::heardPeriodic() const
{
    for (std::int32_t kind = 0; kind < 16; ++kind)
        if (isPeriodic(kind) && heard(kind))
            return true;
    return false;
}

bool KindRuns::heardPeriodicWithin(std::int64_t now, std::int64_t span) const
{
    for (std::int32_t kind = 0; kind < 16; ++kind)
        if (isPeriodic(kind) && heard(kind) && nanosecondsBetween(newest(kind), now) < span)
            return true;
    return false;
}

std::int8_t KindRuns::interval(std::int32_t kind) const
{
    return validKind(kind) ? intervals_[static_cast<std::size_t>(kind)] : noInterval;
}

void KindRuns::learn(std::int32_t kind, std::int32_t logInterval)
{
    if (validKind(kind) && intervals_[static_cast<std::size_t>(kind)] == noInterval)
        intervals_[static_cast<std::size_t>(kind)] = static_cast<std::int8_t>(logInterval);
}

void KindRuns::assign(std::int32_t kind, std::int32_t logInterval)
{
    if (validKind(kind))
        intervals_[static_cast<std::size_t>(kind)] = static_cast<std::int8_t>(logInterval);
}

void KindRuns::declare(std::int32_t kind, std::int32_t logInterval)
{
    if (validKind(kind) && isDeclarableInterval(logInterval))
        declared_[static_cast<std::size_t>(kind)] = static_cast<std::int8_t>(logInterval);
}

} // namespace qv2::model
