// The event handler: the "event" section's filter, user-defined alarms and notifiers, and
// the dispatch thread that evaluates the alarms and passes queued events to the
// notifiers outside the service locks. Events are queued as snapshots, and only when a
// notifier takes their kind; the queue holds at most maxQueued, dropping the oldest.
//
// Lock use: running, the queue, the filter and the lists are written under the data lock.
// The dispatch thread takes the data lock only, never the state lock, so the apply and
// eraseCaptureData may stop it holding the state lock. stop() must never be called with
// the data lock held: it joins a thread that takes that lock.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "event/Alarm.h"
#include "event/EventSnapshot.h"
#include "event/Notifier.h"
#include "foundation/PointerList.h"

namespace qv2::event {

class Handler {
public:
    static constexpr std::size_t maxQueued = 4096;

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

    // Snapshots dropped because the queue was full, since start. Data lock.
    std::uint64_t droppedTotal() const { return dropped; }
    // Snapshots waiting. Data lock.
    std::size_t queued() const { return queue.size(); }
    // The notifiers, in configuration order (for inspection; data lock).
    const PointerList<notifier::Notifier>& notifierList() const { return notifiers; }
    const PointerList<custom::Alarm>& alarmList() const { return alarms; }

private:
    void run();
    // Sleeps one pass pause unless stop() wakes it.
    void pause();

    bool running = false;                          // dataMutex
    std::thread thread;                            // started and joined by start/stop callers
    std::array<bool, 16> filter{};                 // dataMutex
    std::uint64_t wantedKinds = 0;                 // dataMutex
    std::deque<std::unique_ptr<const EventSnapshot>> queue; // dataMutex
    std::uint64_t dropped = 0;                     // dataMutex
    std::uint64_t droppedUnreported = 0;           // dataMutex
    PointerList<custom::Alarm> alarms{true};       // dataMutex for the list; alarms evaluated under it
    PointerList<notifier::Notifier> notifiers{true}; // dataMutex for the list; used by the thread alone
    bool accounted = false;

    std::mutex pauseMutex;
    std::condition_variable pauseWake;             // pauseMutex
    bool stopping = false;                         // pauseMutex
};

} // namespace qv2::event
