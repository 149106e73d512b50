// Capture statistics: counting, per-second rates from injected packets and times, the
// smoothed rate, extremes and means, the thinning history, and the averages of an import.
#include <cmath>
#include <limits>

#include "ModelFixture.h"
#include "model/Statistics.h"

namespace qv2::test {
namespace {

using model::CaptureStatistics;

class StatisticsTest : public ModelTest {
protected:
    model::Dataset& ds() { return current(); }
    CaptureStatistics& stats() { return current().statistics; }

    // Files and counts packets as packet processing does; returns the last one.
    Packet* take(std::uint8_t messageType, int n, std::uint8_t version = 2)
    {
        Packet* p = nullptr;
        for (int i = 0; i < n; ++i) {
            p = packet({.wire = Wire::l2, .ptpVersion = version, .messageType = messageType});
            ds().addPacket(p);
            ds().countPacket(*p);
        }
        return p;
    }
    // One second of ptp4l traffic at logAnnounceInterval -2 and logSyncInterval -3 (two-step).
    void ptp4lSecond()
    {
        take(0xB, 4);
        take(0x0, 8);
        take(0x8, 8);
    }
    std::uint64_t accounted() { return service->memoryStore->externalBytes; }
};

TEST_F(StatisticsTest, CountsPacketsVersionsAndBytesWithoutWrapping)
{
    const Packet* v2 = take(0x0, 3);
    take(0x0, 2, 1);
    take(0x0, 1, 0x12);
    EXPECT_EQ(stats().packetCount, 6u);
    EXPECT_EQ(stats().v1Count, 2u);
    EXPECT_EQ(stats().v2_0Count, 3u);
    EXPECT_EQ(stats().v2_1Count, 1u);
    std::uint64_t bytes = 0;
    for (const Packet* p : ds().packets.items())
        bytes += p->len();
    EXPECT_EQ(stats().byteCount, bytes);
    const nlohmann::json count = ds().packetCountToJson();
    EXPECT_EQ(count["sync"], 6);
    EXPECT_EQ(count["v2"], 4);
    EXPECT_EQ(count["inStore"], 6);
    EXPECT_FALSE(count.contains("syncResp"));
    EXPECT_FALSE(count.contains("syncReq"));

    // A counter at its end stays there instead of starting again from 0.
    stats().byteCount = std::numeric_limits<std::uint64_t>::max() - 1;
    ds().countPacket(*v2);
    EXPECT_EQ(stats().byteCount, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(stats().packetCount, 7u);

    // Erasing the data clears the counters; a reset leaves them.
    ds().resetStatistics();
    EXPECT_EQ(stats().packetCount, 7u);
    ds().clear(false);
    EXPECT_EQ(stats().packetCount, 0u);
    EXPECT_EQ(stats().byteCount, 0u);
}

TEST_F(StatisticsTest, PerSecondRatesOfPtp4lTraffic)
{
    constexpr std::int64_t t0 = 1700000000;
    ds().snapshotCounters();
    for (int s = 1; s <= 5; ++s) {
        ptp4lSecond();
        ds().completeSecond(t0 + s);
        ds().snapshotCounters();
    }
    const nlohmann::json perSecond = model::rateRecordToJson(stats().smoothed);
    EXPECT_EQ(perSecond["announce"], 4.0);
    EXPECT_EQ(perSecond["sync"], 8.0);
    EXPECT_EQ(perSecond["followUp"], 8.0);
    EXPECT_EQ(perSecond["total"], 20.0);
    EXPECT_EQ(perSecond["v2"], 20.0);
    EXPECT_EQ(perSecond["v1"], 0.0);
    EXPECT_EQ(perSecond["time"], t0 + 5);
    EXPECT_DOUBLE_EQ(perSecond["bytes"].get<double>(), static_cast<double>(stats().byteCount) / 5);
    EXPECT_EQ(perSecond["syncResp"], 0.0);
    EXPECT_TRUE(perSecond.contains("syncRespFollowUp"));
    EXPECT_FALSE(perSecond.contains("syncReq"));
    EXPECT_FALSE(perSecond.contains("syncReqFollowUp"));
    EXPECT_EQ(perSecond.size(), 14u + 7u);
}

TEST_F(StatisticsTest, SmoothingExtremesAndMeanOverASequence)
{
    // Syncs per second; the first second is copied into the smoothed rate, the later ones
    // move it by an eighth of the difference.
    struct Second {
        int syncs;
        double smoothed, minimum, maximum, mean;
    };
    const Second seconds[] = {
        {8, 8.0, 8, 8, 8.0},
        {16, 9.0, 8, 16, 12.0},
        {0, 7.875, 0, 16, 8.0},
        {12, 8.390625, 0, 16, 9.0},     // fourth second closes the 4 s interval
        {4, 7.841796875, 0, 16, 4.0},   // a new interval starts its mean afresh
    };
    ds().snapshotCounters();
    stats().interval = 4;
    std::int64_t t = 1700000000;
    for (const Second& s : seconds) {
        take(0x0, s.syncs);
        ds().completeSecond(++t);
        ds().snapshotCounters();
        EXPECT_EQ(stats().current.kinds[0], s.syncs) << t;
        EXPECT_DOUBLE_EQ(stats().smoothed.kinds[0], s.smoothed) << t;
        EXPECT_EQ(stats().minimum.kinds[0], s.minimum) << t;
        EXPECT_EQ(stats().maximum.kinds[0], s.maximum) << t;
        EXPECT_DOUBLE_EQ(stats().mean.kinds[0], s.mean) << t;
        EXPECT_DOUBLE_EQ(stats().mean.total, s.mean) << t;
    }
    ASSERT_EQ(stats().history.size(), 1u);
    EXPECT_EQ(stats().history[0].time, 1700000004);
    EXPECT_DOUBLE_EQ(stats().history[0].sync, 9.0);
    EXPECT_EQ(model::historySampleToJson(stats().history[0]),
              nlohmann::json::parse("[1700000004, 9.0, 0.0, 9.0, 0.0, 0.0, 9.0, 0.0, "
                                    + std::to_string(stats().history[0].bytes) + "]"));

    // Packets dropped from a kind list by a path that did not lower the baseline count
    // as nothing arriving, not as a wrapped difference.
    ds().kindPackets[0].clear();
    ds().completeSecond(++t);
    EXPECT_EQ(stats().current.kinds[0], 0.0);
    EXPECT_EQ(stats().current.total, 0.0);

    // A reset forgets the rates but keeps the counters; the next first second is copied.
    ds().resetStatistics();
    EXPECT_EQ(stats().smoothed.time, 0);
    EXPECT_EQ(stats().interval, 1);
    EXPECT_EQ(stats().packetCount, 40u);
    ds().snapshotCounters();
    take(0x0, 3);
    ds().completeSecond(++t);
    EXPECT_EQ(stats().smoothed.kinds[0], 3.0);
    EXPECT_EQ(stats().minimum.kinds[0], 3.0);
}

TEST_F(StatisticsTest, HistoryThinsOutToSixteenSeconds)
{
    // After second n of a steady one-per-second sequence (value = the second's number):
    // the interval, the history's size, and the newest sample's time, spacing and mean.
    struct Row {
        std::int64_t second;
        std::int32_t interval;
        std::size_t size;
        std::int64_t spacing;
        double newestMean;
    };
    const Row rows[] = {
        {1, 1, 1, 0, 1.0},
        {224, 1, 224, 1, 224.0},
        {225, 2, 225, 1, 225.0},      // full, two oldest 1 s apart: doubles
        {227, 2, 225, 2, 226.5},
        {671, 2, 225, 2, 670.5},      // oldest two still 1 s apart
        {673, 4, 225, 2, 672.5},
        {1565, 4, 225, 4, 1563.5},
        {1569, 8, 225, 4, 1567.5},
        {3353, 8, 225, 8, 3349.5},
        {3361, 16, 225, 8, 3357.5},
        {6945, 16, 225, 16, 6937.5},  // stays at 16
        {19361, 16, 225, 16, 19353.5},
    };
    const std::uint64_t before = accounted();
    std::int64_t second = 0;
    for (const Row& row : rows) {
        while (second < row.second) {
            ++second;
            stats().current = {};
            stats().current.time = second;
            stats().current.total = static_cast<double>(second);
            ds().updateHistory();
        }
        const auto& history = stats().history;
        EXPECT_EQ(stats().interval, row.interval) << row.second;
        ASSERT_EQ(history.size(), row.size) << row.second;
        EXPECT_EQ(history.back().time, row.second) << row.second;
        if (history.size() > 1) {
            EXPECT_EQ(history.back().time - history[history.size() - 2].time, row.spacing) << row.second;
        }
        EXPECT_DOUBLE_EQ(history.back().total, row.newestMean) << row.second;
    }
    EXPECT_EQ(accounted() - before, 225 * sizeof(model::HistorySample));
    const nlohmann::json json = ds().statisticsToJson();
    EXPECT_EQ(json["data"].size(), 225u);
    EXPECT_EQ(json["maxEntries"], 225);
    EXPECT_EQ(json["interval"], 16);
    EXPECT_EQ(json["maxInterval"], 16);
    EXPECT_EQ(json["min"]["total"], 1.0);
    EXPECT_EQ(json["max"]["total"], 19361.0);
    ds().resetStatistics();
    EXPECT_TRUE(stats().history.empty());
    EXPECT_EQ(accounted(), before);
}

TEST_F(StatisticsTest, HistoryKeepsItsIntervalAcrossAGapInTime)
{
    // The second sample comes after a clock jump: at 225 samples the two oldest are not
    // one interval apart, so the interval waits for the next sample.
    for (std::int64_t i = 0; i < 226; ++i) {
        stats().current = {};
        stats().current.time = i == 0 ? 100 : 1000 + i;
        ds().updateHistory();
        EXPECT_EQ(stats().interval, i < 225 ? 1 : 2) << i;
    }
}

TEST_F(StatisticsTest, AveragesOverAnImportedFile)
{
    // 10 s of a file: 200 syncs, 40 announces.
    take(0xB, 40);
    take(0x0, 200);
    ds().packets.front()->setProcessingTimestamp({1700000000, 250000000});
    ds().packets.back()->setProcessingTimestamp({1700000010, 250000000});
    ds().computeAverageRates();
    const nlohmann::json perSecond = model::rateRecordToJson(stats().smoothed);
    EXPECT_EQ(perSecond["sync"], 20.0);
    EXPECT_EQ(perSecond["announce"], 4.0);
    EXPECT_EQ(perSecond["total"], 24.0);
    EXPECT_EQ(perSecond["time"], 1700000010);
    EXPECT_DOUBLE_EQ(perSecond["bytes"].get<double>(), stats().byteCount / 10.0);

    // Divisor by the span from the first to the last packet: files under ~1 s, and
    // clocks that ran backwards, are averaged over one second.
    struct Span {
        PacketTime first, last;
        double divisor;
    };
    const Span spans[] = {
        {{0, 0}, {0, 500000000}, 1.0},
        {{0, 0}, {1, 0}, 1.0},
        {{0, 0}, {1, 1}, 1.000000001},
        {{0, 900000000}, {1, 100000000}, 1.0},
        {{5, 0}, {3, 0}, 1.0},
        {{5, 0}, {3, 700000000}, 1.0},
        {{100, 0}, {140, 0}, 40.0},
    };
    for (const Span& span : spans) {
        ds().packets.front()->setProcessingTimestamp(span.first);
        ds().packets.back()->setProcessingTimestamp(span.last);
        ds().computeAverageRates();
        EXPECT_DOUBLE_EQ(stats().smoothed.total, 240.0 / span.divisor) << span.last.seconds;
        EXPECT_EQ(stats().smoothed.time, span.last.seconds);
    }

    // An empty dataset changes nothing.
    ds().clear(false);
    stats().smoothed.total = 7;
    ds().computeAverageRates();
    EXPECT_EQ(stats().smoothed.total, 7.0);
}

} // namespace
} // namespace qv2::test
