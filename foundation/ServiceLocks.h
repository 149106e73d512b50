// The two service locks. They behave as std::mutex (state) and std::recursive_mutex (data);
// a debug build also checks the lock order: a thread holding the data lock never waits for
// the state lock, it only tries it (a waiting holder deadlocks against a thread that holds
// the state lock and waits for the data lock).
#pragma once

#include <cassert>
#include <mutex>

namespace qv2 {

namespace lockorder {
#ifndef NDEBUG
// How often the calling thread holds the data lock (it is recursive).
inline thread_local int dataDepth = 0;
#endif
} // namespace lockorder

class DataMutex {
public:
    void lock()
    {
        mutex.lock();
#ifndef NDEBUG
        ++lockorder::dataDepth;
#endif
    }
    bool try_lock()
    {
        if (!mutex.try_lock())
            return false;
#ifndef NDEBUG
        ++lockorder::dataDepth;
#endif
        return true;
    }
    void unlock()
    {
#ifndef NDEBUG
        --lockorder::dataDepth;
#endif
        mutex.unlock();
    }

private:
    std::recursive_mutex mutex;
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
