// The event handler: the "event" section's filter, user-defined alarms and notifiers, and
// the dispatch thread that evaluates the alarms and hands queued events to the notifiers.
// Events are queued as snapshots (shared: the event list may drop an event while a
// notifier still sends it), and only when a notifier takes their kind; the queue holds at
// most maxQueued.
//
// Every notifier sends on a thread of its own, owned and joined by the handler, so one
// receiver's latency never adds to another's. The dispatch thread moves the queue into a
// waiting list per notifier every pass. A notifier whose send failed waits out its
// back-off (1 s, doubling up to 60 s) before its next attempt, so a dead receiver costs
// one time-out per back-off; its events wait for it meanwhile, in order, at most
// maxWaiting. A full list drops the lowest severity first, the oldest first within it
// (SeverityQueue); drops are counted and logged naming the notifier. A failed event is
// not sent again: each failure is logged by its notifier, and their number once the
// notifier delivers again.
//
// Lock use: running, the queue, the filter and the lists are written under the data lock;
// a waiting list under its receiver's mutex, which is never held while the data lock is
// taken (nor a snapshot released under it: that may take the data lock). The threads
// never take the state lock, so the apply and eraseCaptureData may stop them holding it.
// stop() must never be called with the data lock held: it joins threads that take it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "event/Alarm.h"
#include "event/EventSnapshot.h"
#include "event/Notifier.h"
#include "event/SeverityQueue.h"
#include "foundation/PointerList.h"

namespace qv2::event {

class Handler {
public:
    static constexpr std::size_t maxQueued = 4096;
    static constexpr std::size_t maxWaiting = 4096;
    // Notifiers beyond this many are left out (each has a thread); the validator refuses them.
    static constexpr std::size_t maxNotifiers = 64;
    static constexpr std::chrono::seconds firstBackoff{1};
    static constexpr std::chrono::seconds longestBackoff{60};

    // All kinds pass, then configure() with the section, then the size is charged and the
    // thread started.
    explicit Handler(const nlohmann::json& section);
    // Stops the thread, then deletes the notifiers and the alarms.
    ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // Rebuilds filter, alarms and notifiers; a running thread is stopped first and started
    // again afterwards. Caller holds no data lock.
    void configure(const nlohmann::json& section);
    // Starts the dispatch thread (running under the data lock); logs when it cannot.
    void start();
    // Ends the dispatch thread and joins it. Caller holds no data lock.
    void stop();
    // Running, or events wait. Takes the data lock.
    bool isBusy();

    // addEvent's questions, asked under the data lock: the filter lets the kind through;
    // some notifier takes the kind (every notifier takes test events).
    bool passes(std::int32_t kind) const
    {
        return kind < 0 || kind >= static_cast<std::int32_t>(filter.size()) || filter[static_cast<std::size_t>(kind)];
    }
    bool wanted(std::int32_t kind) const { return kind >= 0 && kind < 64 && (wantedKinds >> kind & 1); }
    // Appends a snapshot while running; when the queue is full the lowest severity goes
    // and is counted. Never waits. Caller holds the data lock.
    void enqueue(EventSnapshot snapshot);

    // Snapshots dropped because the queue or a notifier's waiting list was full. Data lock.
    std::uint64_t droppedTotal() const { return dropped; }
    // Snapshots queued, not yet handed to the notifiers. Data lock.
    std::size_t queued() const { return queue.size(); }
    // Events waiting for the notifier at this index of notifierList(). Data lock.
    std::size_t waitingFor(std::size_t index) const;
    // The notifiers, in configuration order (for inspection; data lock).
    const PointerList<notifier::Notifier>& notifierList() const { return notifiers; }
    const PointerList<custom::Alarm>& alarmList() const { return alarms; }

private:
    using Clock = std::chrono::steady_clock;
    using Shared = SeverityQueue::Shared;
    // One notifier's sending thread and what waits for it.
    struct Receiver {
        Receiver(notifier::Notifier* target) : target(target), name(target->describe()) {}
        notifier::Notifier* const target;
        const std::string name;
        std::mutex mutex;
        std::condition_variable wake;                  // mutex
        SeverityQueue waiting{maxWaiting};             // mutex
        std::uint64_t droppedUnreported = 0;           // mutex
        bool stopping = false;                         // mutex
        std::uint64_t failedInARow = 0;                // sending thread
        std::thread thread;                            // started and joined by start/stop callers
    };

    void run();
    // Body of a receiver's sending thread: sends its waiting events in order, one at a
    // time, with no service lock held; waits out the back-off after a failure.
    void send(Receiver& receiver);
    // Moves the queue into the waiting lists. Takes the data lock, then each receiver's
    // mutex after it; the caller holds neither.
    void intake();
    // Logs the drops not told yet, at most once per reportEvery. No lock held.
    void reportDrops();
    // Sleeps one pass pause unless stop() wakes it.
    void pause();

    bool running = false;                          // dataMutex
    std::thread thread;                            // started and joined by start/stop callers
    std::array<bool, 16> filter{};                 // dataMutex
    std::uint64_t wantedKinds = 0;                 // dataMutex
    SeverityQueue queue{maxQueued};                // dataMutex
    std::uint64_t dropped = 0;                     // dataMutex
    std::uint64_t droppedUnreported = 0;           // dataMutex
    PointerList<custom::Alarm> alarms{true};       // dataMutex for the list; alarms evaluated under it
    PointerList<notifier::Notifier> notifiers{true}; // dataMutex for the list; each used by its sender alone
    // One per notifier, in their order; the vector changes only with every thread stopped.
    std::vector<std::unique_ptr<Receiver>> receivers; // dataMutex
    Clock::time_point lastReport{};                // dispatch thread
    bool accounted = false;

    std::mutex pauseMutex;
    std::condition_variable pauseWake;             // pauseMutex
    bool stopping = false;                         // pauseMutex
};

} // namespace qv2::event
