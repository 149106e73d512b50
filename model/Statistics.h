// Capture statistics of a dataset: packet counters, the rates of the last second, their
// smoothed form, the lowest and highest rates since the last reset, and a history of rate
// samples that thins itself out (1, 2, 4, 8, then 16 s per sample) as a capture goes on.
// The operations are members of Dataset (model/Statistics.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include <nlohmann/json.hpp>

namespace qv2 {
class Packet;
}

namespace qv2::model {

// Rates of one second (or their smoothed, minimum, maximum and mean forms); time 0 empty.
// kinds is indexed by kind list (kindListIndex).
struct RateRecord {
    std::int64_t time = 0;
    double total = 0;
    double v1 = 0;
    double v2_0 = 0;
    double v2_1 = 0;
    std::array<double, 16> kinds{};
    double bytes = 0;
};

// One entry of the rate history: the mean rates of one history interval. Every sample
// held in CaptureStatistics::history is charged to the memory accounting.
struct HistorySample {
    std::int64_t time = 0;
    double total = 0;
    double v1 = 0;
    double v2_0 = 0;
    double v2_1 = 0;
    double announce = 0;
    double sync = 0;
    double followUp = 0;
    double bytes = 0;
};

// Capture statistics of a dataset, guarded by the data lock. lastPacket is the packet
// being processed, null at every other time; the model's events name it. The counters
// only grow (saturating at their maximum) until Dataset::clear.
struct CaptureStatistics {
    static constexpr std::uint32_t historyLimit = 225;
    static constexpr std::int32_t maxInterval = 16;

    Packet* lastPacket = nullptr;
    std::uint64_t packetCount = 0;
    std::uint64_t v1Count = 0;
    std::uint64_t v2_0Count = 0;
    std::uint64_t v2_1Count = 0;
    std::uint64_t byteCount = 0;
    // frames the live captures lost: the kernel ring was full, the interface dropped them,
    // the hand-over to the model was full
    std::uint64_t lostRing = 0;
    std::uint64_t lostInterface = 0;
    std::uint64_t lostHandOver = 0;
    // packet, PTPv1, PTPv2.0 and PTPv2.1 counters at the last snapshot
    std::array<std::uint64_t, 4> previousCounts{};
    // kind list sizes at the last snapshot; lowered as Dataset::releaseChunk drops packets
    std::array<std::uint64_t, 16> previousKindSizes{};
    std::uint64_t previousByteCount = 0;
    RateRecord current;               // the last completed second
    RateRecord smoothed;              // moving average of the seconds ("perSecond")
    std::deque<HistorySample> history; // oldest first, at most historyLimit
    RateRecord minimum;               // since the last reset
    RateRecord maximum;               // since the last reset
    RateRecord mean;                  // of the seconds of the running history interval
    std::int32_t interval = 1;        // seconds per history sample: 1, 2, 4, 8, 16
    std::int32_t secondsInInterval = 0;
};

// {"sync": ..., "delayReq": ..., one key per kind list but syncReq and syncReqFollowUp,
// "time", "total", "v1", "v2", "v2_0", "v2_1", "bytes"}.
nlohmann::json rateRecordToJson(const RateRecord& record);
// [time, total, v1, v2_0, v2_1, announce, sync, followUp, bytes].
nlohmann::json historySampleToJson(const HistorySample& sample);

} // namespace qv2::model
