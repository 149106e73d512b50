// The two service locks. They behave as std::mutex (state) and a recursive mutex (data);
// a debug build also checks the lock order: a thread holding the data lock never waits for
// the state lock, it only tries it (a waiting holder deadlocks against a thread that holds
// the state lock and waits for the data lock).
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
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
// such as request handlers, step back while a thread is blocked in lock(): a capture's
// intake goes first. But with two threads taking turns in lock() (an intake behind on a
// burst and the watchdogs) one is nearly always blocked, so a try_lock() caller that has
// waited long asks for a turn (askTurn): threads about to take the lock afresh then step
// back for a moment (bounded), and its tries (tryLockInTurn) no longer give way.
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
        std::chrono::steady_clock::time_point until{};
        for (;;) {
            if (turns.load(std::memory_order_relaxed) > 0)
                stepBack(until);
            if (!mutex.try_lock()) {
                waiting.fetch_add(1, std::memory_order_relaxed);
                mutex.lock();
                waiting.fetch_sub(1, std::memory_order_relaxed);
            }
            // Woken with the lock while a turn is asked: the asker goes first, within bounds.
            if (turns.load(std::memory_order_relaxed) == 0)
                break;
            const auto now = std::chrono::steady_clock::now();
            if (until == std::chrono::steady_clock::time_point{})
                until = now + turnPause;
            else if (now >= until)
                break;
            mutex.unlock();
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
    // A try_lock() caller that has waited long asks for a turn, and drops the request once
    // it holds the lock or gives up.
    void askTurn() { turns.fetch_add(1, std::memory_order_relaxed); }
    void dropTurn() { turns.fetch_sub(1, std::memory_order_relaxed); }
    // try_lock() for a caller that asked for a turn: it does not give way to threads
    // blocked in lock().
    bool tryLockInTurn()
    {
        if (reenter())
            return true;
        if (!mutex.try_lock())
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

    // While a turn is asked, for at most turnPause in all for one lock() (until is set on
    // the first call).
    void stepBack(std::chrono::steady_clock::time_point& until)
    {
        if (until == std::chrono::steady_clock::time_point{})
            until = std::chrono::steady_clock::now() + turnPause;
        while (turns.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }

    static constexpr int maxYields = 64;
    static constexpr auto turnPause = std::chrono::milliseconds(20);
    std::mutex mutex;
    std::atomic<std::thread::id> owner{};
    std::atomic<int> waiting{0};
    std::atomic<int> turns{0};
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
