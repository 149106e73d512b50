// The time a capture watched: its stops, restarts and loss episodes are gaps in it, and the
// answers to our cycles are awaited only while a cycle asks.
#include <gtest/gtest.h>

#include <cstdint>

#include "capture/CaptureWatch.h"

namespace qv2::capture {
namespace {

constexpr std::int64_t s = 1000000000;  // one second
constexpr std::int64_t origin = std::int64_t{1800000000} * s;

TEST(CaptureWatch, GapsAreTimeNotWatched)
{
    CaptureWatch watch;
    watch.stopped(origin + 10 * s);
    EXPECT_EQ(watch.horizon(origin + 20 * s), origin + 10 * s) << "stopped: watched up to the stop";
    EXPECT_EQ(watch.watched(origin, origin + 20 * s), 10 * s);
    watch.started(origin + 13 * s);
    EXPECT_EQ(watch.horizon(origin + 20 * s), origin + 20 * s);
    EXPECT_EQ(watch.watched(origin, origin + 20 * s), 17 * s) << "a restart of 3 s";
    EXPECT_EQ(watch.watched(origin + 11 * s, origin + 12 * s), 0);
    // A loss episode: from the last frame before it to the first read after it.
    watch.lossBegan(origin + 30 * s);
    EXPECT_EQ(watch.horizon(origin + 40 * s), origin + 30 * s);
    watch.lossEnded(origin + 35 * s);
    EXPECT_EQ(watch.watched(origin, origin + 40 * s), 32 * s);
    // A stop during a loss counts from the loss; the two make one gap.
    watch.lossBegan(origin + 50 * s);
    watch.stopped(origin + 52 * s);
    watch.started(origin + 60 * s);
    EXPECT_EQ(watch.watched(origin + 45 * s, origin + 65 * s), 10 * s);
    // Kept apart up to a bound; older ones merge into one, which errs on the side of no silence.
    for (int k = 0; k < 100; ++k) {
        watch.stopped(origin + (100 + 2 * k) * s);
        watch.started(origin + (101 + 2 * k) * s);
    }
    EXPECT_EQ(watch.watched(origin + 250 * s, origin + 300 * s), 25 * s) << "the newest ones are exact";
    EXPECT_LT(watch.watched(origin, origin + 300 * s), (300 - 118) * s);
}

TEST(CaptureWatch, AnswersAreAwaitedOnlyWhileACycleAsks)
{
    CaptureWatch watch;
    // Cycles every 2 s, then the sender stands still for 44 s, then goes on.
    for (const std::int64_t at : {0, 2, 4, 50, 52})
        watch.cycleSent(static_cast<std::uint16_t>(0x100 + at), origin + at * s, 2);
    EXPECT_EQ(watch.cycleOf(0x100 + 4), 3u);
    EXPECT_EQ(watch.cycleOf(0x999), 0u);
    EXPECT_EQ(watch.asked(origin + s, origin + 53 * s), 8 * s);
    // A cycle counts as missed once it has ended, and only when the capture watched it whole.
    EXPECT_TRUE(watch.cycleMissable(1, origin + 2 * s)) << "ended by the next";
    EXPECT_FALSE(watch.cycleMissable(5, origin + 52 * s + s / 2)) << "the newest, within its interval";
    EXPECT_TRUE(watch.cycleMissable(5, origin + 53 * s)) << "after its spread, at 2 s";
    watch.lossBegan(origin + 55 * s);
    watch.lossEnded(origin + 57 * s);
    watch.cycleSent(0x200, origin + 54 * s, 2);
    watch.cycleSent(0x201, origin + 56 * s, 2);
    EXPECT_FALSE(watch.cycleMissable(6, origin + 60 * s)) << "its answers may be among the frames lost";
    EXPECT_FALSE(watch.cycleMissable(7, origin + 60 * s));
}

TEST(CaptureWatch, ARemotePeersCyclesAreKnownFromTheirAnswers)
{
    CaptureWatch watch;
    const struct {
        std::uint16_t sequence;
        std::int64_t at;  // s after origin
        std::uint64_t cycle;
    } answers[] = {
        {10, 0, 1},    // the first
        {10, 5, 1},    // the same cycle, answered later
        {11, 30, 2},   // the next
        {10, 31, 0},   // a late answer to an older cycle starts none
        {99, 30, 2},   // under another id at the same moment: one burst
        {0, 60, 3},    // ids wrap
    };
    for (const auto& a : answers)
        EXPECT_EQ(watch.answeredCycle(a.sequence, origin + a.at * s, 30), a.cycle) << a.sequence << " at " << a.at;
    EXPECT_TRUE(watch.cycleMissable(2, origin + 60 * s));
    EXPECT_FALSE(watch.cycleMissable(3, origin + 87 * s));
    EXPECT_TRUE(watch.cycleMissable(3, origin + 88 * s)) << "two seconds before the next is due";
}

} // namespace
} // namespace qv2::capture
