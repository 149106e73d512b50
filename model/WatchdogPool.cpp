#include "model/WatchdogPool.h"

#include <system_error>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "foundation/WallClock.h"
#include "model/Instance.h"

namespace qv2::model {

namespace {

bool runInstanceStep(Instance* instance, WatchdogPool::Step step)
{
    switch (step) {
    case WatchdogPool::Step::start:
        instance->watchdogStart();
        return false;
    case WatchdogPool::Step::startup:
        return instance->watchdogStartupOver();
    case WatchdogPool::Step::pass:
        instance->watchdogTick(realtimeNanoseconds());
        return false;
    }
    return false;
}

} // namespace

WatchdogPool::WatchdogPool(Runner runner) : runner(runner ? std::move(runner) : Runner(runInstanceStep)) {}

WatchdogPool::~WatchdogPool()
{
    stop();
}

bool WatchdogPool::add(Instance* instance, Clock::time_point now)
{
    {
        std::lock_guard lock(mutex);
        if (stopping)
            return false;
        if (!ensureThread())
            return false;
    }
    schedule(instance, now);
    wake.notify_one();
    return true;
}

void WatchdogPool::addManual(Instance* instance, Clock::time_point now)
{
    schedule(instance, now);
}

void WatchdogPool::schedule(Instance* instance, Clock::time_point now)
{
    {
        std::lock_guard lock(mutex);
        auto [slot, added] = slots.try_emplace(instance, Slot{now, Step::start, 0});
        if (!added)
            return;
        queue.emplace(now, instance);
    }
    // Outside the pool's mutex: the account takes the data lock.
    chargeMemory(slotBytes);
}

bool WatchdogPool::ensureThread()
{
    if (thread.joinable())
        return true;
    try {
        thread = std::thread(&WatchdogPool::serve, this);
        startFailed = false;
        return true;
    } catch (const std::system_error& error) {
        // One line per streak: a flood of new instances must not become a flood of lines.
        if (!startFailed)
            qlog().error("Could not set up instance thread: %s (%d)", error.what(), error.code().value());
        startFailed = true;
        return false;
    }
}

void WatchdogPool::remove(Instance* instance)
{
    {
        std::lock_guard lock(mutex);
        auto slot = slots.find(instance);
        if (slot == slots.end())
            return;
        queue.erase({slot->second.due, instance});
        slots.erase(slot);
        ++removals;
    }
    unchargeMemory(slotBytes);
}

bool WatchdogPool::scheduled(const Instance* instance) const
{
    std::lock_guard lock(mutex);
    return slots.contains(instance);
}

bool WatchdogPool::passing(const Instance* instance) const
{
    std::lock_guard lock(mutex);
    const auto slot = slots.find(instance);
    return slot != slots.end() && slot->second.step == Step::pass;
}

std::size_t WatchdogPool::size() const
{
    std::lock_guard lock(mutex);
    return slots.size();
}

std::size_t WatchdogPool::runDue(Clock::time_point now, std::size_t limit)
{
    // The due steps are taken in one hold of the pool's mutex and put back in another: a
    // step is short, and thousands of instances make thousands of steps a second.
    std::vector<std::pair<Instance*, Step>> due;
    {
        std::lock_guard lock(mutex);
        while (due.size() < limit && !queue.empty() && queue.begin()->first <= now) {
            Instance* instance = queue.begin()->second;
            queue.erase(queue.begin());
            due.emplace_back(instance, slots.at(instance).step);
        }
    }
    // The pool's mutex is not held here: a step may create or retire instances. One that
    // removes an instance from the pool (only a step can, as the caller holds the data lock)
    // takes its later steps of this batch away too.
    std::vector<bool> startupOver(due.size(), false);
    std::uint64_t seen = removals;
    std::size_t ran = 0;
    for (std::size_t i = 0; i < due.size(); ++i) {
        if (removals != seen) {
            std::lock_guard lock(mutex);
            seen = removals;
            for (std::size_t j = i; j < due.size(); ++j)
                if (due[j].first && !slots.contains(due[j].first))
                    due[j].first = nullptr;
        }
        if (due[i].first) {
            startupOver[i] = runner(due[i].first, due[i].second);
            ++ran;
        }
    }
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < due.size(); ++i) {
        Instance* instance = due[i].first;
        if (!instance)
            continue;
        auto slot = slots.find(instance);
        if (slot == slots.end())
            continue;  // removed during a step
        Slot& s = slot->second;
        if (s.step == Step::start) {
            s.step = Step::startup;
            s.passes = 0;
        } else if (s.step == Step::startup) {
            ++s.passes;
            if (startupOver[i] || s.passes >= startupPasses)
                s.step = Step::pass;
        }
        // Each instance keeps its own second, counted from when its step ran.
        s.due = now + tick;
        queue.emplace(s.due, instance);
    }
    return ran;
}

void WatchdogPool::serve()
{
    std::unique_lock lock(mutex);
    while (!stopping) {
        if (queue.empty()) {
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            continue;
        }
        const Clock::time_point due = queue.begin()->first;
        if (due > Clock::now()) {
            wake.wait_until(lock, due);
            continue;
        }
        lock.unlock();
        {
            // The data lock is taken per batch, never while holding the pool's mutex.
            auto data = lockData();
            runDue(Clock::now());
        }
        lock.lock();
    }
}

void WatchdogPool::stop()
{
    std::thread ending;
    std::size_t left = 0;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        ending.swap(thread);
        left = slots.size();
        slots.clear();
        queue.clear();
    }
    wake.notify_all();
    if (ending.joinable())
        ending.join();
    if (left > 0)
        unchargeMemory(static_cast<std::uint32_t>(left * slotBytes));
}

} // namespace qv2::model
