// The event handler: the "event" section's filter, user-defined alarms and notifiers, and
// the dispatch thread that evaluates the alarms and passes queued events to the
// notifiers outside the service locks. Events are queued as snapshots, and only when a
// notifier takes their kind; the queue holds at most maxQueued, dropping the oldest.
//
// Each pass moves the queue into a waiting list per notifier, then sends round by round,
// one event per notifier, taking in new events between rounds: a slow or dead receiver
// never holds back the others. A notifier whose send failed is left out until its back-off
// (1 s, doubling up to 60 s) has passed, so a dead receiver costs one time-out per back-off;
// its events wait for it meanwhile, in order, at most maxWaiting (the oldest dropped and
// counted). A failed event is not sent again.
//
// Lock use: running, the queue, the filter and the lists are written under the data lock.
// The dispatch thread takes the data lock only, never the state lock, so the apply and
// eraseCaptureData may stop it holding the state lock. stop() must never be called with
// the data lock held: it joins a thread that takes that lock.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "event/Alarm.h"
#include "event/EventSnapshot.h"
#include "event/Notifier.h"
#include "foundation/PointerList.h"

namespace qv2::event {

class Handler {
public:
    static constexpr std::size_t maxQueued = 4096;
    static constexpr std::size_t maxWaiting = 4096;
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
    // Appends a snapshot while running; when the queue is full the oldest goes and is
    // counted. Never waits. Caller holds the data lock.
    void enqueue(EventSnapshot snapshot);

    // Snapshots dropped because the queue or a notifier's waiting list was full. Data lock.
    std::uint64_t droppedTotal() const { return dropped; }
    // Snapshots queued, not yet handed to the notifiers. Data lock.
    std::size_t queued() const { return queue.size(); }
    // Events waiting for the notifier at this index of notifierList(). Data lock.
    std::size_t waitingFor(std::size_t index) const
    {
        return index < receivers.size() ? receivers[index].waiting.size() : 0;
    }
    // The notifiers, in configuration order (for inspection; data lock).
    const PointerList<notifier::Notifier>& notifierList() const { return notifiers; }
    const PointerList<custom::Alarm>& alarmList() const { return alarms; }

private:
    using Clock = std::chrono::steady_clock;
    using Shared = std::shared_ptr<const EventSnapshot>;
    // One notifier's state in the dispatch: what waits for it and its back-off.
    struct Receiver {
        notifier::Notifier* target;
        std::deque<Shared> waiting;
        Clock::time_point retryAt{};
        Clock::duration backoff{};
        std::uint64_t droppedUnreported = 0;
    };

    void run();
    // Moves the queue into the waiting lists. Data lock held.
    void intake();
    // Tells the drops not told yet; at most once per pass (warned). No lock held.
    void reportDrops(bool& warned);
    // Sends round by round until nothing is ready or the pass has lasted long enough for
    // the alarms' turn; false when stopped meanwhile.
    bool deliver();
    // Sleeps one pass pause unless stop() wakes it.
    void pause();

    bool running = false;                          // dataMutex
    std::thread thread;                            // started and joined by start/stop callers
    std::array<bool, 16> filter{};                 // dataMutex
    std::uint64_t wantedKinds = 0;                 // dataMutex
    std::deque<Shared> queue;                      // dataMutex
    std::uint64_t dropped = 0;                     // dataMutex
    std::uint64_t droppedUnreported = 0;           // dataMutex
    PointerList<custom::Alarm> alarms{true};       // dataMutex for the list; alarms evaluated under it
    PointerList<notifier::Notifier> notifiers{true}; // dataMutex for the list; used by the thread alone
    std::vector<Receiver> receivers;               // dataMutex; one per notifier, in their order
    bool accounted = false;

    std::mutex pauseMutex;
    std::condition_variable pauseWake;             // pauseMutex
    bool stopping = false;                         // pauseMutex
};

} // namespace qv2::event
