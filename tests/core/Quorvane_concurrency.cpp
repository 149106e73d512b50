#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Quorvane.h"

namespace {

using Clock = std::chrono::steady_clock;

double threadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Holds the data lock on another thread until released.
class DataLockHolder {
public:
    explicit DataLockHolder(qv2::Quorvane& service)
    {
        std::promise<void> taken;
        auto ready = taken.get_future();
        thread_ = std::thread([&service, &taken, this] {
            std::lock_guard data(service.dataMutex);
            taken.set_value();
            release_.get_future().wait();
        });
        ready.wait();
    }
    void release()
    {
        if (thread_.joinable()) {
            release_.set_value();
            thread_.join();
        }
    }
    ~DataLockHolder() { release(); }

private:
    std::promise<void> release_;
    std::thread thread_;
};

TEST(QuorvaneLocks, TryLockBothGivesUpAndLeavesTheStateLockFree)
{
    qv2::Quorvane service(0, 0);
    DataLockHolder holder(service);
    const auto start = Clock::now();
    EXPECT_FALSE(service.tryLockBoth(10));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(850));  // nine pauses of 100 ms
    // And then it gives up: ten attempts, not many more (a loaded machine, ThreadSanitizer
    // too, may stretch each pause, so the bound tells attempts apart, not speeds).
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_TRUE(service.stateMutex.try_lock());
    service.stateMutex.unlock();

    holder.release();
    ASSERT_TRUE(service.tryLockBoth(1));
    service.unlockStateAndData();
}

// Request handlers that each hold the locks for a while, as a large list does: all are
// served, in the order they asked.
TEST(QuorvaneLocks, TryLockBothServesABusyQueueInArrivalOrder)
{
    qv2::Quorvane service(0, 0);
    constexpr int handlers = 12;
    constexpr auto hold = std::chrono::milliseconds(40);
    // Each gives up 4.9 s after it queued: 12 x 40 ms and the queueing fit many times over,
    // also when a loaded machine (ThreadSanitizer too) stretches every start and hand-over.
    constexpr int attempts = 50;
    ASSERT_TRUE(service.tryLockBoth(1));
    std::mutex orderMutex;
    std::vector<int> order;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < handlers; ++i) {
        threads.emplace_back([&, i] {
            if (!service.tryLockBoth(attempts)) {
                ++refused;
                return;
            }
            {
                std::lock_guard lock(orderMutex);
                order.push_back(i);
            }
            std::this_thread::sleep_for(hold);
            service.unlockStateAndData();
        });
        // Queued one after another: the next asks once this one stands in line.
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end && service.lockWaiters() < static_cast<std::size_t>(i) + 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    service.unlockStateAndData();
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(refused, 0);
    std::vector<int> expected;
    for (int i = 0; i < handlers; ++i)
        expected.push_back(i);
    EXPECT_EQ(order, expected);
}

TEST(QuorvaneLocks, TryLockStateGivesUp)
{
    qv2::Quorvane service(0, 0);
    std::promise<void> taken, release;
    std::thread holder([&] {
        std::lock_guard state(service.stateMutex);
        taken.set_value();
        release.get_future().wait();
    });
    taken.get_future().wait();
    EXPECT_FALSE(service.tryLockStateMutex(3));
    EXPECT_FALSE(service.tryLockBoth(2));
    release.set_value();
    holder.join();
    ASSERT_TRUE(service.tryLockStateMutex(1));
    service.stateMutex.unlock();
}

TEST(QuorvaneLocks, LockBothWaitsWithoutSpinningAndNeverHoldsStateWhileBlocked)
{
    qv2::Quorvane service(0, 0);
    DataLockHolder holder(service);
    std::atomic<bool> locked{false};
    std::atomic<double> cpu{0}, wall{0};
    std::thread waiter([&] {
        const double cpuStart = threadCpuSeconds();
        const auto start = Clock::now();
        service.lockBoth();
        cpu = threadCpuSeconds() - cpuStart;
        wall = std::chrono::duration<double>(Clock::now() - start).count();
        locked = true;
        service.unlockStateAndData();
    });
    // While it waits, others can still take the state lock now and then.
    bool stateSeenFree = false;
    for (int i = 0; i < 200 && !stateSeenFree; ++i) {
        if (service.stateMutex.try_lock()) {
            stateSeenFree = true;
            service.stateMutex.unlock();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(locked.load());
    holder.release();
    waiter.join();
    EXPECT_TRUE(locked.load());
    EXPECT_TRUE(stateSeenFree);
    EXPECT_LT(cpu.load(), wall.load() / 2) << "lockBoth burns a core while it waits";
}

} // namespace
