// Where a live capture's losses lie in its read order, and the bounded hand-over that can
// add to them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "capture/CaptureLosses.h"
#include "capture/CaptureWatch.h"
#include "capture/LiveHandOver.h"

namespace qv2::capture {
namespace {

using Clock = CaptureLosses::Clock;
using std::chrono::milliseconds;

constexpr auto settle = milliseconds(20);
constexpr std::int64_t ms = 1000000;
// Arrival times of the frames read (real-time ns): frame n arrived at n ms after t0.
constexpr std::int64_t t0 = std::int64_t{1800000000} * 1000 * ms;
constexpr std::int64_t arrived(std::uint64_t frame)
{
    return t0 + static_cast<std::int64_t>(frame) * ms;
}

// A capture that read frames 1-100 without loss, lost frames between reads at frame 100 and
// 150 (counted at the read at 150), read on to 400 with a drained ring after the loss, and
// was quiet long enough for the episode to end there.
void playEndedEpisode(CaptureLosses& losses, Clock::time_point start)
{
    losses.noteStatistics(0, 0, 100, arrived(100), start, start);
    losses.noteStatistics(7, 0, 150, arrived(150), {}, start + milliseconds(10));
    losses.noteStatistics(7, 0, 300, arrived(300), start + milliseconds(50), start + milliseconds(60));
    losses.noteStatistics(7, 0, 400, arrived(400), start + milliseconds(1100), start + milliseconds(1200));
}

TEST(CaptureLosses, AGapIsTheCapturesWhenItSpansTheEpisode)
{
    CaptureLosses losses("qm0", settle);
    playEndedEpisode(losses, Clock::now());
    EXPECT_EQ(losses.counts().ring, 7u);
    EXPECT_EQ(losses.counts().total(), 7u);
    struct Case {
        std::uint64_t after, before;
        bool lost;
    } cases[] = {
        {10, 99, false},   // before the episode
        {99, 100, false},  // up to its low end, exclusive
        {100, 101, true},  // the first frame after its low end
        {90, 120, true},   // across its low end
        {200, 250, true},  // inside: the lost frames came somewhere in here
        {300, 301, true},  // its high end: frames read before the ring was drained
        {301, 302, false}, // after it
        {350, 500, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(losses.lostBetween(c.after, c.before), c.lost) << c.after << " " << c.before;
}

TEST(CaptureLosses, AnEpisodeEndsOnlyAfterADrainedRead)
{
    const Clock::time_point start = Clock::now();
    CaptureWatch watch;
    CaptureLosses losses("qm0", settle, &watch);
    losses.noteStatistics(0, 0, 100, arrived(100), start, start);
    losses.noteStatistics(0, 3, 150, arrived(150), {}, start + milliseconds(10));
    // From the last frame read before the loss the capture has not watched.
    EXPECT_EQ(watch.horizon(arrived(150)), arrived(100));
    // Quiet for long, but the ring was never found empty since: still open, the frames read
    // meanwhile may lie before lost ones.
    losses.noteStatistics(0, 3, 5000, arrived(5000), start, start + milliseconds(3000));
    EXPECT_TRUE(losses.lostBetween(4000, 6000));
    EXPECT_TRUE(losses.lostBetween(5001, 5002));
    EXPECT_EQ(watch.horizon(arrived(5000)), arrived(100));
    // Frames the hand-over refused are losses too, and keep it open.
    losses.noteDropped(5001);
    losses.noteStatistics(0, 3, 5002, arrived(5002), start + milliseconds(3000), start + milliseconds(3010));
    EXPECT_EQ(losses.counts().handOver, 1u);
    EXPECT_EQ(losses.counts().total(), 4u);
    EXPECT_TRUE(losses.lostBetween(5000, 5002));
    // Drained after the last loss and quiet: it ends at the newest frame of that read, where
    // the capture watches again.
    losses.noteStatistics(0, 3, 5100, arrived(5100), start + milliseconds(3100), start + milliseconds(3100));
    losses.noteStatistics(0, 3, 5200, arrived(5200), start + milliseconds(4100), start + milliseconds(4100));
    EXPECT_TRUE(losses.lostBetween(5050, 5099));
    EXPECT_TRUE(losses.lostBetween(5100, 5101));
    EXPECT_FALSE(losses.lostBetween(5101, 5200));
    EXPECT_EQ(watch.horizon(arrived(5300)), arrived(5300));
    EXPECT_EQ(watch.watched(arrived(50), arrived(5300)), 50 * ms + 200 * ms);
}

TEST(CaptureLosses, OnlyASequenceFromTheSameCaptureAfterAKnownFrameCounts)
{
    CaptureLosses losses("qm0", settle);
    playEndedEpisode(losses, Clock::now());
    const Arrival now{nullptr, 3, 200, &losses};
    EXPECT_TRUE(lostSince(now, {3, 90}));
    EXPECT_FALSE(lostSince(now, {4, 90}));                       // another capture's frame
    EXPECT_FALSE(lostSince(now, {3, 0}));                        // no frame known before
    EXPECT_FALSE(lostSince(Arrival{nullptr, 3, 200, nullptr}, {3, 90})); // a file or a remote capture
    EXPECT_FALSE(lostSince(Arrival{nullptr, 3, 0, &losses}, {3, 90}));
}

TEST(LiveHandOver, FramesComeOutInReadOrderAndTheBoundRefusesTheRest)
{
    // Room for two batches: the one being filled and one waiting.
    LiveHandOver handOver(2 * LiveHandOver::batchCharge);
    std::vector<std::uint8_t> frame(100, 0x5A);
    pcap_pkthdr header = {};
    header.caplen = header.len = 100;
    std::uint64_t accepted = 0;
    std::uint64_t ordinal = 0;
    while (handOver.append(header, frame.data(), ++ordinal))
        ++accepted;
    EXPECT_EQ(accepted, 2 * LiveHandOver::batchFrames);
    EXPECT_EQ(handOver.waiting(), 2 * LiveHandOver::batchFrames);
    // Taking one makes room for one more batch.
    StagedBatch* first = handOver.take(milliseconds(0));
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->frames.size(), LiveHandOver::batchFrames);
    EXPECT_EQ(first->frames.front().ordinal, 1u);
    EXPECT_EQ(first->frames.back().ordinal, LiveHandOver::batchFrames);
    EXPECT_EQ(first->bytes.size(), LiveHandOver::batchFrames * frame.size());
    handOver.release(first);
    EXPECT_TRUE(handOver.append(header, frame.data(), ++ordinal));
    // The rest comes out in order once the reader stops.
    handOver.stop();
    std::uint64_t expected = LiveHandOver::batchFrames + 1;
    while (StagedBatch* batch = handOver.take(milliseconds(0))) {
        for (const StagedBatch::Frame& f : batch->frames) {
            // The refused frame is missing.
            if (expected == 2 * LiveHandOver::batchFrames + 1)
                ++expected;
            EXPECT_EQ(f.ordinal, expected++);
        }
        handOver.release(batch);
    }
    EXPECT_EQ(expected, ordinal + 1);
    EXPECT_TRUE(handOver.stopped());
}

} // namespace
} // namespace qv2::capture
