// The hand-over of a live capture between its reader and its intake thread: with both at
// full speed, every frame comes out once, in read order, or is counted as refused, and a
// stop while frames wait lets the intake finish.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "capture/LiveHandOver.h"

namespace qv2::capture {
namespace {

TEST(LiveHandOverThreads, EveryFrameComesOutOnceInOrderOrIsRefused)
{
    // A small bound, so that the reader runs into it while the intake is slow.
    LiveHandOver handOver(4 * LiveHandOver::batchCharge);
    constexpr std::uint64_t frames = 200000;
    std::uint64_t refused = 0;
    std::uint64_t taken = 0;
    std::uint64_t last = 0;
    bool ordered = true;
    bool intact = true;
    std::thread intake([&] {
        for (std::uint64_t n = 0; !handOver.stopped(); ++n) {
            StagedBatch* batch = handOver.take(std::chrono::milliseconds(5));
            if (!batch)
                continue;
            for (const StagedBatch::Frame& frame : batch->frames) {
                ordered = ordered && frame.ordinal > last;
                intact = intact && batch->bytes[frame.offset] == static_cast<std::uint8_t>(frame.ordinal);
                last = frame.ordinal;
                ++taken;
            }
            if (n % 8 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            handOver.release(batch);
        }
    });
    std::vector<std::uint8_t> bytes(90);
    pcap_pkthdr header = {};
    header.caplen = header.len = static_cast<bpf_u_int32>(bytes.size());
    for (std::uint64_t ordinal = 1; ordinal <= frames; ++ordinal) {
        bytes[0] = static_cast<std::uint8_t>(ordinal);
        if (!handOver.append(header, bytes.data(), ordinal))
            ++refused;
        if (ordinal % 500 == 0)
            handOver.offer();
    }
    handOver.stop();
    intake.join();
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(intact);
    EXPECT_EQ(taken + refused, frames);
    EXPECT_GT(taken, 0u);
}

} // namespace
} // namespace qv2::capture
