// The statistics thread against the service locks: snapshots while packets arrive, start,
// stop and restart without hangs or a second thread, a wall clock that stands still, and
// resets and import averages that readers under the data lock never see half done.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ModelFixture.h"
#include "foundation/Memory.h"
#include "model/Statistics.h"

namespace qv2::test {
namespace {

using namespace std::chrono_literals;

class StatisticsThreadTest : public ModelTest {
protected:
    void TearDown() override
    {
        setRunning(false);
        current().stopStatistics();
        model::Dataset::statisticsClock = realClock;
        ModelTest::TearDown();
    }

    void setRunning(bool running)
    {
        std::lock_guard state(service->stateMutex);
        service->captureRunning = running;
    }
    void start()
    {
        std::lock_guard state(service->stateMutex);
        current().startStatistics();
    }
    std::thread::id threadId()
    {
        std::lock_guard state(service->stateMutex);
        return current().statisticsThreadHandle.get_id();
    }
    // Waits (up to a generous limit) until the history holds n samples.
    bool historyReaches(std::size_t n)
    {
        for (int i = 0; i < 300; ++i) {
            {
                auto lock = lockData();
                if (current().statistics.history.size() >= n)
                    return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void addSync()
    {
        Packet* p = packet({.wire = Wire::l2, .messageType = 0x0});
        auto lock = lockData();
        current().addPacket(p);
        current().countPacket(*p);
    }

    std::int64_t (*const realClock)() = model::Dataset::statisticsClock;
};

TEST_F(StatisticsThreadTest, SnapshotsWhilePacketsArriveAndStartStopRestart)
{
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        while (feeding) {
            addSync();
            std::this_thread::sleep_for(2ms);
        }
    });
    setRunning(true);
    start();
    const std::thread::id first = threadId();
    ASSERT_NE(first, std::thread::id());
    ASSERT_TRUE(historyReaches(2));
    {
        auto lock = lockData();
        EXPECT_GT(current().statistics.maximum.kinds[0], 0.0);
        EXPECT_EQ(current().statistics.interval, 1);
    }

    // A second start keeps the running thread; a stop while captures still run leaves it.
    start();
    EXPECT_EQ(threadId(), first);
    current().stopStatistics();
    EXPECT_EQ(threadId(), first);
    ASSERT_TRUE(historyReaches(1));

    setRunning(false);
    current().stopStatistics();
    EXPECT_EQ(threadId(), std::thread::id());
    {
        auto lock = lockData();
        EXPECT_TRUE(current().statistics.history.empty());
        EXPECT_GT(current().statistics.packetCount, 0u);
    }

    // Quick restarts, including a start that finds a thread which already decided to end.
    for (int i = 0; i < 5; ++i) {
        setRunning(true);
        start();
        setRunning(false);
        if (i % 2)
            std::this_thread::sleep_for(10ms);
        setRunning(true);
        start();
        setRunning(false);
        current().stopStatistics();
        EXPECT_EQ(threadId(), std::thread::id());
    }
    feeding = false;
    feeder.join();
}

TEST_F(StatisticsThreadTest, WallClockStandingStillDoesNotStallTheThread)
{
    // As after a step back: the second the thread waits for does not come.
    model::Dataset::statisticsClock = [] { return std::int64_t{1700000000}; };
    setRunning(true);
    start();
    ASSERT_TRUE(historyReaches(2));
    {
        auto lock = lockData();
        EXPECT_EQ(current().statistics.history.back().time, 1700000000);
    }
    setRunning(false);
    current().stopStatistics();
    EXPECT_EQ(threadId(), std::thread::id());
}

TEST_F(StatisticsThreadTest, ResetsAndAveragesAreNeverSeenHalfDone)
{
    for (int i = 0; i < 20; ++i)
        addSync();
    setRunning(true);
    start();
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        // As an alarm condition reads the rates: under the data lock alone.
        while (reading) {
            auto lock = lockData();
            const auto& s = current().statistics;
            EXPECT_LE(s.history.size(), 225u);
            EXPECT_GE(s.smoothed.total + s.minimum.total + s.mean.total, 0.0);
        }
    });
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard state(service->stateMutex);
            current().resetStatistics();
        }
        current().computeAverageRates();
    }
    reading = false;
    reader.join();
    setRunning(false);
    current().stopStatistics();
    current().computeAverageRates();
    auto lock = lockData();
    EXPECT_EQ(current().statistics.smoothed.kinds[0], 20.0);
}

TEST_F(StatisticsThreadTest, ImportAveragesGiveWayToAStopperHoldingTheStateLock)
{
    for (int i = 0; i < 5; ++i)
        addSync();
    std::promise<void> held;
    std::promise<void> done;
    std::thread stopper([&] {
        std::lock_guard state(service->stateMutex);
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();
    current().computeAverageRates();
    {
        auto lock = lockData();
        EXPECT_EQ(current().statistics.smoothed.time, 0);
    }
    done.set_value();
    stopper.join();
    current().computeAverageRates();
    auto lock = lockData();
    EXPECT_EQ(current().statistics.smoothed.kinds[0], 5.0);
}

} // namespace
} // namespace qv2::test
