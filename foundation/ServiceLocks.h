// The two service locks. They behave as std::mutex (state) and a recursive mutex (data);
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
// such as request handlers, are never waited for, and step back while a thread is blocked
// in lock(): a capture must not lose frames to a queue of requests.
// It is recursive: a packet takes it again for every charge and store block while it
// already holds it, so re-entry is a compare with the owner, not a second mutex operation.
class DataMutex {
public:
    void lock()
    {
        if (reenter())
            return;
        if (waiting.load(std::memory_order_relaxed) > 0)
            for (int i = 0; i < maxYields && waiting.load(std::memory_order_relaxed) > 0; ++i)
                std::this_thread::yield();
        if (!mutex.try_lock()) {
            waiting.fetch_add(1, std::memory_order_relaxed);
            mutex.lock();
            waiting.fetch_sub(1, std::memory_order_relaxed);
        }
        own();
    }
    bool try_lock()
    {
        if (reenter())
            return true;
        if (waiting.load(std::memory_order_relaxed) > 0 || !mutex.try_lock())
            return false;
        own();
        return true;
    }
    void unlock()
    {
        --lockorder::dataDepth;
        if (--depth == 0) {
            owner.store(std::thread::id(), std::memory_order_relaxed);
            mutex.unlock();
        }
    }

private:
    // Only the owner can find its own id here: others see another id or none.
    bool reenter()
    {
        if (owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
            return false;
        ++depth;
        ++lockorder::dataDepth;
        return true;
    }
    void own()
    {
        owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        depth = 1;
        ++lockorder::dataDepth;
    }

    static constexpr int maxYields = 64;
    std::mutex mutex;
    std::atomic<std::thread::id> owner{};
    std::atomic<int> waiting{0};
    int depth = 0;  // the owner's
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
