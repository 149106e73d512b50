/*
 * Turns running packet counters into rates per second and a bounded history. countPacket raises
 * the counters; once a second the statistics thread has completeSecond compare them with the
 * baseline from snapshotCounters, and updateHistory folds the result into minimum, maximum, mean
 * and samples. For a capture file, computeAverageRates divides the totals by the recorded time
 * instead. Counters and records are guarded by the data lock, while a separate wake mutex guards
 * the run numbers that tell a thread whether it is still wanted.
 */
#include "model/Statistics.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <system_error>

#include "capture/Packet.h"
#include "capture/PtpVocabulary.h"
#include "core/Quorvane.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "foundation/WallClock.h"
#include "model/Dataset.h"

namespace qv2::model {

namespace {

constexpr std::uint32_t sampleBytes = sizeof(HistorySample);
// Each second closes an eighth of the gap: a smoothed 80 followed by a rate of 160 becomes 80 - 10
// + 20 = 90.
constexpr double smoothingFactor = 0.125;
// A file shorter than this is averaged over one second.
constexpr double minimumImportNanoseconds = 1000000001.0;

// False when the counter had to stop at its maximum.
bool addSaturating(std::uint64_t& counter, std::uint64_t n)
{
    // Compares with the room left before adding, because the sum itself would wrap round.
    if (counter > std::numeric_limits<std::uint64_t>::max() - n) {
        counter = std::numeric_limits<std::uint64_t>::max();
        return false;
    }
    counter += n;
    return true;
}

// Growth since the baseline; a counter below its baseline (lists emptied by a path that
// did not lower the baseline) means nothing arrived rather than a wrapped difference.
double growth(std::uint64_t now, std::uint64_t before)
{
    return now >= before ? static_cast<double>(now - before) : 0.0;
}

// f(value of a, value of b) for every rate value of the two records (not the time).
template <typename F>
void forEachValue(RateRecord& a, const RateRecord& b, F f)
{
    f(a.total, b.total);
    f(a.v1, b.v1);
    f(a.v2_0, b.v2_0);
    f(a.v2_1, b.v2_1);
    for (std::size_t i = 0; i < a.kinds.size(); ++i)
        f(a.kinds[i], b.kinds[i]);
    f(a.bytes, b.bytes);
}

bool listedKind(std::int32_t index)
{
    // syncReq and syncReqFollowUp are filed under sync and followUp.
    return index != MessageKind::syncReq && index != MessageKind::syncReqFollowUp;
}

} // namespace

// The thread reads the wall clock through this pointer. Its value must not be 0, since a record
// time of 0 marks an empty record.
std::int64_t (*Dataset::statisticsClock)() = realtimeSeconds;

nlohmann::json rateRecordToJson(const RateRecord& record)
{
    nlohmann::json json = nlohmann::json::object();
    for (std::int32_t i = 0; i < 16; ++i)
        if (listedKind(i))
            json[messageKindName(i)] = record.kinds[i];
    json["time"] = record.time;
    json["total"] = record.total;
    json["v1"] = record.v1;
    json["v2"] = record.v2_0 + record.v2_1;
    json["v2_0"] = record.v2_0;
    json["v2_1"] = record.v2_1;
    json["bytes"] = record.bytes;
    return json;
}

// The values have no keys, so their order is what readers depend on: time first, bytes last.
nlohmann::json historySampleToJson(const HistorySample& sample)
{
    return nlohmann::json::array({sample.time, sample.total, sample.v1, sample.v2_0, sample.v2_1, sample.announce,
                                  sample.sync, sample.followUp, sample.bytes});
}

void Dataset::countPacket(const Packet& packet)
{
    bool ok = addSaturating(statistics.packetCount, 1);
    // The call stands before ok so that it runs even after an earlier counter has saturated; the
    // other way round, && would skip it.
    ok = addSaturating(statistics.byteCount, packet.len()) && ok;
    if (packet.version == PtpVersion::v1)
        ok = addSaturating(statistics.v1Count, 1) && ok;
    else if (packet.version == PtpVersion::v2)
        ok = addSaturating(statistics.v2_0Count, 1) && ok;
    else if (packet.version == PtpVersion::v2_1)
        ok = addSaturating(statistics.v2_1Count, 1) && ok;
    if (!ok && !counterSaturated) {
        counterSaturated = true;
        qlog().warning("Capture statistics counters reached their maximum and stay there until the data is erased");
    }
}

void Dataset::snapshotCounters()
{
    // completeSecond reads these by index, so the order here and there must stay the same.
    statistics.previousCounts = {statistics.packetCount, statistics.v1Count, statistics.v2_0Count,
                                 statistics.v2_1Count};
    for (std::size_t i = 0; i < kindPackets.size(); ++i)
        statistics.previousKindSizes[i] = kindPackets[i].size();
    statistics.previousByteCount = statistics.byteCount;
}

// The growth since the last snapshot is taken as the rate: a count of 1500 over a baseline of 1200
// gives 300 per second. The caller takes the next snapshot afterwards.
void Dataset::completeSecond(std::int64_t now)
{
    RateRecord& current = statistics.current;
    current.time = now;
    current.total = growth(statistics.packetCount, statistics.previousCounts[0]);
    current.v1 = growth(statistics.v1Count, statistics.previousCounts[1]);
    current.v2_0 = growth(statistics.v2_0Count, statistics.previousCounts[2]);
    current.v2_1 = growth(statistics.v2_1Count, statistics.previousCounts[3]);
    for (std::size_t i = 0; i < kindPackets.size(); ++i)
        current.kinds[i] = growth(kindPackets[i].size(), statistics.previousKindSizes[i]);
    current.bytes = growth(statistics.byteCount, statistics.previousByteCount);

    // The first second after a reset is taken as it is, not averaged with zeros.
    RateRecord& smoothed = statistics.smoothed;
    if (smoothed.time == 0) {
        smoothed = current;
    } else {
        smoothed.time = now;
        forEachValue(smoothed, current, [](double& x, double d) { x = x - x * smoothingFactor + d * smoothingFactor; });
    }
    updateHistory();
}

// Minimum and maximum run from the last reset, whereas the mean starts again with each interval.
// Here n is the number of seconds already in the interval, not counting this one.
void Dataset::updateHistory()
{
    const RateRecord& current = statistics.current;
    const std::int32_t n = statistics.secondsInInterval;
    statistics.secondsInInterval = n + 1;

    if (statistics.minimum.time == 0) {
        statistics.minimum = current;
        statistics.maximum = current;
    } else {
        statistics.minimum.time = current.time;
        statistics.maximum.time = current.time;
        forEachValue(statistics.minimum, current, [](double& x, double c) { x = std::min(x, c); });
        forEachValue(statistics.maximum, current, [](double& x, double c) { x = std::max(x, c); });
    }
    if (n == 0) {
        statistics.mean = current;
    } else {
        statistics.mean.time = current.time;
        // Running mean without a stored sum: rates of 10, 20 and 30 give 10, then 15 with d = 1/2,
        // then 15 - 5 + 10 = 20 with d = 1/3.
        const double d = 1.0 / (n + 1);
        forEachValue(statistics.mean, current, [d](double& x, double c) { x = x - x * d + c * d; });
    }
    if (n + 1 < statistics.interval)
        return;

    auto& history = statistics.history;
    if (history.size() >= CaptureStatistics::historyLimit) {
        history.pop_front();
        unchargeMemory(sampleBytes);
    }
    const RateRecord& mean = statistics.mean;
    history.push_back({mean.time, mean.total, mean.v1, mean.v2_0, mean.v2_1, mean.kinds[MessageKind::announce],
                       mean.kinds[MessageKind::sync], mean.kinds[MessageKind::followUp], mean.bytes});
    chargeMemory(sampleBytes);
    // A full history spanning whole intervals thins out: twice the seconds per sample.
    if (history.size() == CaptureStatistics::historyLimit && history[1].time - history[0].time == statistics.interval &&
        statistics.interval < CaptureStatistics::maxInterval)
        statistics.interval *= 2;
    statistics.secondsInInterval = 0;
}

// Leaves the packet and byte counters alone, while their baselines go to zero. Raising
// statisticsResets tells the thread not to take the whole count for one second's growth.
void Dataset::resetStatistics()
{
    auto lock = lockData();
    statistics.previousCounts = {};
    statistics.previousKindSizes = {};
    statistics.previousByteCount = 0;
    statistics.current = {};
    statistics.smoothed = {};
    statistics.minimum = {};
    statistics.maximum = {};
    statistics.mean = {};
    unchargeMemory(static_cast<std::uint32_t>(statistics.history.size()) * sampleBytes);
    statistics.history.clear();
    statistics.interval = 1;
    statistics.secondsInInterval = 0;
    ++statisticsResets;
}

void Dataset::clearStatistics()
{
    auto lock = lockData();
    statistics.packetCount = 0;
    statistics.v1Count = 0;
    statistics.v2_0Count = 0;
    statistics.v2_1Count = 0;
    statistics.byteCount = 0;
    statistics.lostRing = statistics.lostInterface = statistics.lostHandOver = 0;
    counterSaturated = false;
    // Takes the data lock a second time on this thread, so that lock has to be re-entrant.
    resetStatistics();
}

void Dataset::computeAverageRates()
{
    // The stopper of the import holds the state lock while it joins this capture thread.
    Quorvane* service = Quorvane::getInstance();
    std::unique_lock<StateMutex> state;
    if (service) {
        // Gives up instead of waiting: the holder may be waiting for this very thread to end, and
        // a plain lock would then block both.
        if (!service->tryLockStateMutex(10)) {
            qlog().debug("Capture file rates not computed: the service is busy");
            return;
        }
        state = std::unique_lock(service->stateMutex, std::adopt_lock);
    }
    auto data = lockData();
    if (packets.size() == 0)
        return;
    const PacketTime first = packets.front()->processingTimestamp();
    const PacketTime last = packets.back()->processingTimestamp();
    const std::int64_t seconds = last.seconds - first.seconds;
    const double nanoseconds =
        (seconds < 0 ? 0.0 : static_cast<double>(seconds) * 1e9) + static_cast<double>(last.nanoseconds - first.nanoseconds);
    // From 10.1 s to 12.6 s x is 2.5, so 500 packets give 200 per second. The lower limit keeps a
    // very short file from showing huge rates.
    const double x = nanoseconds >= minimumImportNanoseconds ? nanoseconds / 1e9 : 1.0;

    RateRecord& current = statistics.current;
    current.time = last.seconds;
    current.total = static_cast<double>(statistics.packetCount) / x;
    current.v1 = static_cast<double>(statistics.v1Count) / x;
    current.v2_0 = static_cast<double>(statistics.v2_0Count) / x;
    current.v2_1 = static_cast<double>(statistics.v2_1Count) / x;
    for (std::size_t i = 0; i < kindPackets.size(); ++i)
        current.kinds[i] = kindPackets[i].size() / x;
    current.bytes = static_cast<double>(statistics.byteCount) / x;
    statistics.smoothed = current;
}

nlohmann::json Dataset::statisticsToJson() const
{
    nlohmann::json data = nlohmann::json::array();
    for (const HistorySample& sample : statistics.history)
        data.push_back(historySampleToJson(sample));
    // The interval applies to new samples; older ones may lie closer together, so their own times
    // have to be used.
    return {{"data", std::move(data)},
            {"maxEntries", CaptureStatistics::historyLimit},
            {"min", rateRecordToJson(statistics.minimum)},
            {"max", rateRecordToJson(statistics.maximum)},
            {"interval", statistics.interval},
            {"maxInterval", CaptureStatistics::maxInterval},
            {"losses",
             {{"ring", statistics.lostRing},
              {"interface", statistics.lostInterface},
              {"handOver", statistics.lostHandOver}}}};
}

nlohmann::json Dataset::packetCountToJson() const
{
    nlohmann::json json = nlohmann::json::object();
    for (std::int32_t i = 0; i < 14; ++i)
        if (listedKind(i))
            json[messageKindName(i)] = kindPackets[i].size();
    std::uint64_t v2 = statistics.v2_0Count;
    // Both parts may stand at their maximum, so the sum must stop there too.
    addSaturating(v2, statistics.v2_1Count);
    json["total"] = statistics.packetCount;
    json["v1"] = statistics.v1Count;
    json["v2"] = v2;
    json["v2_0"] = statistics.v2_0Count;
    json["v2_1"] = statistics.v2_1Count;
    json["inStore"] = packets.size();
    json["bytes"] = statistics.byteCount;
    std::uint64_t lost = statistics.lostRing;
    addSaturating(lost, statistics.lostInterface);
    addSaturating(lost, statistics.lostHandOver);
    json["lost"] = lost;
    return json;
}

// --- The statistics thread ----------------------------------------------------------

void Dataset::startStatistics()
{
    // Each thread gets a rising run number. statisticsRun holds the wanted run, 0 for none, and
    // statisticsLeft the highest run that has decided to leave. With both at 3 the thread is
    // finished and is joined before run 4 starts; with statisticsLeft at 2, run 3 is kept.
    Quorvane* service = Quorvane::getInstance();
    if (!service) {
        resetStatistics();
        return;
    }
    if (statisticsThreadHandle.joinable()) {
        bool working = false;
        {
            std::lock_guard wake(statisticsWakeMutex);
            working = statisticsLeft < statisticsRun;
        }
        // A thread that has not decided to leave (it decides under the state lock, which
        // the caller holds) carries on for the new captures: never two of them.
        if (working) {
            resetStatistics();
            return;
        }
        // It takes no service lock any more, so joining under the state lock is safe.
        statisticsThreadHandle.join();
    }
    resetStatistics();
    std::uint64_t run = 0;
    {
        std::lock_guard wake(statisticsWakeMutex);
        // Set before the thread exists, so that its first check already finds the run active.
        run = statisticsRun = ++statisticsRuns;
    }
    try {
        statisticsThreadHandle = std::thread(&Dataset::statisticsThread, this, service, run);
    } catch (const std::system_error& e) {
        qlog().error("Could not run capture statistics thread: %s (%d)", e.what(), e.code().value());
        std::lock_guard wake(statisticsWakeMutex);
        statisticsRun = 0;
    }
}

void Dataset::stopStatistics()
{
    Quorvane* service = Quorvane::getInstance();
    std::thread ending;
    if (service) {
        std::lock_guard state(service->stateMutex);
        if (!service->captureRunning && statisticsThreadHandle.joinable()) {
            // Moving the handle out under the state lock lets a start that follows create its own
            // thread while this one is joined. The old thread sees a run number other than its own
            // and ends.
            ending = std::move(statisticsThreadHandle);
            std::lock_guard wake(statisticsWakeMutex);
            statisticsRun = 0;
        }
    }
    // Joined with no lock held: the thread takes both service locks for a snapshot.
    statisticsWake.notify_all();
    if (ending.joinable())
        ending.join();
    std::unique_lock<StateMutex> state;
    if (service)
        state = std::unique_lock(service->stateMutex);
    resetStatistics();
}

// The caller must hold neither service lock, because the thread may need both before it notices
// the withdrawn run.
void Dataset::endStatisticsThread()
{
    if (!statisticsThreadHandle.joinable())
        return;
    {
        std::lock_guard wake(statisticsWakeMutex);
        statisticsRun = 0;
    }
    statisticsWake.notify_all();
    statisticsThreadHandle.join();
}

bool Dataset::statisticsRunActive(std::uint64_t run)
{
    std::lock_guard wake(statisticsWakeMutex);
    return statisticsRun == run;
}

// Returns the new wall-clock second, or nothing once the run is withdrawn. Sleeping 800 ms and
// then polling brings the snapshots to the start of a second: begun at 100.7, they fall at about
// 101.5, 102.3, 103.1 and then 104.0, where polling holds on until the clock moves.
std::optional<std::int64_t> Dataset::awaitSecondAfter(std::int64_t t, std::uint64_t run)
{
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock wake(statisticsWakeMutex);
    const auto stopped = [this, run] { return statisticsRun != run; };
    if (statisticsWake.wait_until(wake, start + 800ms, stopped))
        return std::nullopt;
    for (;;) {
        // The wall clock gets a second to move on; when it was stepped back, the snapshot
        // is taken anyway, stamped with the second it now shows.
        const std::int64_t now = statisticsClock();
        if (now > t || std::chrono::steady_clock::now() - start >= 1s)
            return now;
        if (statisticsWake.wait_for(wake, 20ms, stopped))
            return std::nullopt;
    }
}

void Dataset::statisticsThread(Quorvane* service, std::uint64_t run)
{
    const auto leave = [this, run] {
        std::lock_guard wake(statisticsWakeMutex);
        // The maximum keeps an older run that leaves late from lowering the mark of a newer one.
        statisticsLeft = std::max(statisticsLeft, run);
    };
    std::int64_t t = statisticsClock();
    service->lockBoth();
    snapshotCounters();
    std::uint64_t resets = statisticsResets;
    for (;;) {
        // Each round begins with both service locks held, from the lines before the loop or from
        // the previous snapshot.
        service->unlockStateAndData();
        {
            // Decided under the state lock, so that a start holding it sees the decision.
            std::lock_guard state(service->stateMutex);
            if (!service->captureRunning || !statisticsRunActive(run)) {
                leave();
                return;
            }
        }
        const std::optional<std::int64_t> now = awaitSecondAfter(t, run);
        if (!now)
            break;
        service->lockBoth();
        // Checked again because a stop may have come between the end of the wait and the locking;
        // its second must not be counted.
        if (!statisticsRunActive(run)) {
            service->unlockStateAndData();
            break;
        }
        // After a reset the baseline is gone: the second starts afresh rather than
        // counting everything since the start of the capture.
        if (resets == statisticsResets)
            completeSecond(*now);
        snapshotCounters();
        resets = statisticsResets;
        t = *now;
    }
    // The run was already withdrawn on this path, so no start relies on this thread and the state
    // lock is not needed.
    leave();
}

} // namespace qv2::model
