// The instance watchdogs of one dataset, served by one thread on a timed schedule: each
// instance keeps its own cadence (start step at once, up to ten one-second start-up passes,
// then a pass every second), but thousands of instances cost one thread, not thousands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

namespace qv2::model {

class Instance;

class WatchdogPool {
public:
    using Clock = std::chrono::steady_clock;
    enum class Step { start, startup, pass };
    // Runs one step for an instance; for a start-up pass it says whether the start-up is
    // over. The default runs the instance's own watchdog steps.
    using Runner = std::function<bool(Instance*, Step)>;
    static constexpr int startupPasses = 10;
    static constexpr auto tick = std::chrono::seconds(1);
    // What one scheduled instance costs in the memory accounting.
    static constexpr std::uint32_t slotBytes = 160;
    // Steps run per hold of the data lock, so that packets get in between.
    static constexpr std::size_t batchSteps = 256;

    explicit WatchdogPool(Runner runner = {});
    ~WatchdogPool();
    WatchdogPool(const WatchdogPool&) = delete;
    WatchdogPool& operator=(const WatchdogPool&) = delete;

    // Schedules the instance's start step at now and starts the serving thread when it is
    // not running. False (nothing scheduled) when no thread could be started or the pool
    // was stopped. Caller holds the data lock.
    bool add(Instance* instance, Clock::time_point now = Clock::now());
    // Schedules without any thread: the caller drives runDue (tests, benchmarks).
    void addManual(Instance* instance, Clock::time_point now);
    // Drops the instance's schedule; no step of it runs after this returns. Caller holds
    // the data lock.
    void remove(Instance* instance);
    bool scheduled(const Instance* instance) const;
    // Past its start-up: its ticks age it.
    bool passing(const Instance* instance) const;
    std::size_t size() const;
    // Runs the steps due at now, at most limit of them; the number run. Caller holds the
    // data lock.
    std::size_t runDue(Clock::time_point now, std::size_t limit = batchSteps);
    // Ends and joins the thread; no later add schedules anything. Caller holds no service
    // lock (the thread takes the data lock).
    void stop();

private:
    struct Slot {
        Clock::time_point due;
        Step step = Step::start;
        int passes = 0;
    };
    void serve();
    // Starts the thread when needed; false when it cannot run. Caller holds mutex.
    bool ensureThread();
    void schedule(Instance* instance, Clock::time_point now);

    Runner runner;
    mutable std::mutex mutex;  // innermost; guards everything below
    std::condition_variable wake;
    std::set<std::pair<Clock::time_point, Instance*>> queue;
    std::unordered_map<const Instance*, Slot> slots;
    std::uint64_t removals = 0;  // mutex to write; runDue reads it on its own thread
    std::thread thread;
    bool stopping = false;
    bool startFailed = false;  // logged once per streak of failed starts
};

} // namespace qv2::model
