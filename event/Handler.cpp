#include "event/Handler.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/ConfigVocabulary.h"
#include "event/ServiceLink.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"

namespace qv2::event {

namespace {
constexpr auto passPause = std::chrono::milliseconds(100);
constexpr int alarmPassEvery = 10;
// A pass that keeps sending ends after this, so that the alarms get their turn.
constexpr auto longestPass = passPause * alarmPassEvery;
} // namespace

Handler::Handler(const nlohmann::json& section)
{
    filter.fill(true);
    configure(section);
    {
        auto lock = lockData();
        chargeMemory(sizeof(Handler));
        accounted = true;
    }
    start();
}

Handler::~Handler()
{
    stop();
    {
        // Each snapshot gives its charge back as its last holder lets go.
        auto lock = lockData();
        queue.clear();
        receivers.clear();
    }
    notifiers.clear();
    alarms.clear();
    if (accounted)
        unchargeMemory(sizeof(Handler));
}

void Handler::configure(const nlohmann::json& section)
{
    const bool busy = isBusy();
    if (busy)
        stop();
    std::array<bool, 16> newFilter;
    newFilter.fill(true);
    if (const auto it = section.is_object() ? section.find("filter") : section.end();
        section.is_object() && it != section.end() && it->is_array()) {
        newFilter.fill(false);
        for (const nlohmann::json& name : *it) {
            const std::int32_t kind = name.is_string() ? eventTypeFromName(name.get_ref<const std::string&>()) : -1;
            if (kind >= 0 && kind < static_cast<std::int32_t>(newFilter.size()))
                newFilter[static_cast<std::size_t>(kind)] = true;
        }
    }
    // Built without the lock (each takes it for its id), swapped in under it.
    PointerList<custom::Alarm> newAlarms{true};
    PointerList<notifier::Notifier> newNotifiers{true};
    if (const auto it = section.is_object() ? section.find("alarms") : section.end();
        section.is_object() && it != section.end() && it->is_array()) {
        for (const nlohmann::json& element : *it) {
            auto* alarm = new custom::Alarm(element);
            if (alarm->usable())
                newAlarms.pushBack(alarm);
            else
                delete alarm;
        }
    }
    std::uint64_t newWanted = 0;
    if (const auto it = section.is_object() ? section.find("notifiers") : section.end();
        section.is_object() && it != section.end() && it->is_array()) {
        for (const nlohmann::json& element : *it) {
            if (notifier::Notifier* made = notifier::Notifier::create(element)) {
                newNotifiers.pushBack(made);
                newWanted |= made->events | std::uint64_t{1} << EventKind::testEvent;
            }
        }
    }
    {
        auto lock = lockData();
        filter = newFilter;
        wantedKinds = newWanted;
        alarms.swap(newAlarms);
        notifiers.swap(newNotifiers);
        receivers.clear();
        for (notifier::Notifier* made : notifiers.items())
            receivers.push_back(Receiver{made, {}, {}, {}, 0});
    }
    // The old ones go without the lock; the thread that used them has ended.
    newAlarms.clear();
    newNotifiers.clear();
    if (busy)
        start();
}

void Handler::start()
{
    auto lock = lockData();
    if (running || thread.joinable())
        return;
    {
        std::lock_guard pauseLock(pauseMutex);
        stopping = false;
    }
    running = true;
    try {
        thread = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        running = false;
        qlog().error("Could not start event handler: %s (%d)", error.code().message().c_str(), error.code().value());
    }
}

void Handler::stop()
{
#ifndef NDEBUG
    assert(lockorder::dataDepth == 0 && "Handler::stop joins a thread that takes the data lock");
#endif
    std::thread ending;
    {
        auto lock = lockData();
        running = false;
        ending.swap(thread);
    }
    {
        std::lock_guard pauseLock(pauseMutex);
        stopping = true;
    }
    pauseWake.notify_all();
    if (ending.joinable())
        ending.join();
}

bool Handler::isBusy()
{
    auto lock = lockData();
    return running || !queue.empty();
}

void Handler::enqueue(EventSnapshot snapshot)
{
    if (!running)
        return;
    if (queue.size() >= maxQueued) {
        unchargeMemory(queue.front()->footprint());
        queue.pop_front();
        ++dropped;
        ++droppedUnreported;
    }
    // Charged until the last notifier is done with it.
    chargeMemory(snapshot.footprint());
    queue.push_back(Shared(new EventSnapshot(std::move(snapshot)), [](const EventSnapshot* event) {
        unchargeMemory(event->footprint());
        delete event;
    }));
}

void Handler::pause()
{
    std::unique_lock pauseLock(pauseMutex);
    pauseWake.wait_for(pauseLock, passPause, [this] { return stopping; });
}

void Handler::intake()
{
    for (const Shared& event : queue)
        for (Receiver& receiver : receivers) {
            if (event->kind != EventKind::testEvent && !receiver.target->accepts(event->kind))
                continue;
            if (!receiver.target->takes(*event))
                continue;
            if (receiver.waiting.size() >= maxWaiting) {
                receiver.waiting.pop_front();
                ++receiver.droppedUnreported;
                ++dropped;
            }
            receiver.waiting.push_back(event);
        }
    queue.clear();
}

void Handler::reportDrops(bool& warned)
{
    if (warned)
        return;
    std::uint64_t lost = 0;
    std::vector<std::pair<std::size_t, std::uint64_t>> behind;
    {
        auto lock = lockData();
        lost = droppedUnreported;
        droppedUnreported = 0;
        for (std::size_t i = 0; i < receivers.size(); ++i)
            if (receivers[i].droppedUnreported) {
                behind.emplace_back(i, receivers[i].droppedUnreported);
                receivers[i].droppedUnreported = 0;
            }
    }
    if (lost)
        qlog().warning("Event notifications fall behind: %llu queued events dropped",
                       static_cast<unsigned long long>(lost));
    for (const auto& [index, count] : behind)
        qlog().warning("Event notifications fall behind for notifier %zu: %llu queued events dropped", index + 1,
                       static_cast<unsigned long long>(count));
    warned = lost || !behind.empty();
}

bool Handler::deliver()
{
    const auto passStart = Clock::now();
    // Drops are told at most once per pass: at its start, or as soon as they happen while
    // this pass's notifiers are slow.
    bool warned = false;
    reportDrops(warned);
    for (;;) {
        bool sent = false;
        for (std::size_t i = 0;; ++i) {
            notifier::Notifier* target = nullptr;
            Shared event;
            {
                auto lock = lockData();
                if (i >= receivers.size())
                    break;
                Receiver& receiver = receivers[i];
                if (receiver.waiting.empty() || Clock::now() < receiver.retryAt)
                    continue;
                target = receiver.target;
                event = std::move(receiver.waiting.front());
                receiver.waiting.pop_front();
            }
            const bool delivered = target->notify(*event);
            auto lock = lockData();
            if (!running)
                return false;
            // The list is only rebuilt with this thread stopped: the index still names it.
            Receiver& receiver = receivers[i];
            if (delivered) {
                receiver.backoff = {};
                sent = true;
            } else {
                receiver.backoff = receiver.backoff == Clock::duration{}
                                       ? Clock::duration(firstBackoff)
                                       : std::min<Clock::duration>(receiver.backoff * 2, longestBackoff);
                receiver.retryAt = Clock::now() + receiver.backoff;
            }
        }
        // Events raised meanwhile go out with the next round, not after the whole backlog.
        {
            auto lock = lockData();
            intake();
        }
        reportDrops(warned);
        if (!sent || Clock::now() - passStart >= longestPass)
            return true;
    }
}

void Handler::run()
{
    int pass = 0;
    while (isBusy()) {
        {
            auto lock = lockData();
            // Passes of the initialisation phase are not counted.
            if (service::initialized()) {
                if (pass == 0)
                    for (custom::Alarm* alarm : alarms.items())
                        alarm->evaluate();
                if (++pass == alarmPassEvery)
                    pass = 0;
            }
            intake();
        }
        if (!deliver())
            return;
        pause();
    }
}

} // namespace qv2::event
