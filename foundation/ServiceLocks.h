// The two service locks. They behave as std::mutex (state) and std::recursive_mutex (data);
// a debug build also checks the lock order: a thread holding the data lock never waits for
// the state lock, it only tries it (a waiting holder deadlocks against a thread that holds
// the state lock and waits for the data lock).
#pragma once

#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

namespace qv2 {

namespace lockorder {
// How often the calling thread holds the data lock (it is recursive).
// Initial-exec: the library is linked, never loaded later, and this is read per packet.
inline thread_local int dataDepth [[gnu::tls_model("initial-exec")]] = 0;
} // namespace lockorder

// The data lock is taken per packet by capture threads and once a second by every watchdog.
// A plain mutex lets a thread that unlocks and locks again in a loop keep it for as long
// as it likes, so a thread that blocks in lock() says so, and a thread that is about to
// take the lock afresh first gives it a moment (bounded) to get it. try_lock() callers,
// such as request handlers, are never waited for.
class DataMutex {
public:
    void lock()
    {
        if (lockorder::dataDepth == 0 && waiting.load(std::memory_order_relaxed) > 0)
            for (int i = 0; i < maxYields && waiting.load(std::memory_order_relaxed) > 0; ++i)
                std::this_thread::yield();
        if (!mutex.try_lock()) {
            waiting.fetch_add(1, std::memory_order_relaxed);
            mutex.lock();
            waiting.fetch_sub(1, std::memory_order_relaxed);
        }
        ++lockorder::dataDepth;
    }
    bool try_lock()
    {
        if (!mutex.try_lock())
            return false;
        ++lockorder::dataDepth;
        return true;
    }
    void unlock()
    {
        --lockorder::dataDepth;
        mutex.unlock();
    }

private:
    static constexpr int maxYields = 64;
    std::recursive_mutex mutex;
    std::atomic<int> waiting{0};
};

class StateMutex {
public:
    void lock()
    {
#ifndef NDEBUG
        assert(lockorder::dataDepth == 0 && "waiting for the state lock while holding the data lock");
#endif
        mutex.lock();
    }
    bool try_lock() { return mutex.try_lock(); }
    void unlock() { mutex.unlock(); }

private:
    std::mutex mutex;
};

} // namespace qv2
