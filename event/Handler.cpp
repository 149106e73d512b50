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
        auto lock = lockData();
        for (const auto& event : queue)
            unchargeMemory(event->footprint());
        queue.clear();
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
    chargeMemory(snapshot.footprint());
    queue.push_back(std::make_unique<const EventSnapshot>(std::move(snapshot)));
}

void Handler::pause()
{
    std::unique_lock pauseLock(pauseMutex);
    pauseWake.wait_for(pauseLock, passPause, [this] { return stopping; });
}

void Handler::run()
{
    int pass = 0;
    while (isBusy()) {
        std::deque<std::unique_ptr<const EventSnapshot>> batch;
        std::uint64_t lost = 0;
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
            batch.swap(queue);
            for (const auto& event : batch)
                unchargeMemory(event->footprint());
            lost = droppedUnreported;
            droppedUnreported = 0;
        }
        // Drops are told at most once per pass: at its start, or as soon as they happen
        // while this pass's notifiers are slow.
        bool warned = false;
        const auto warn = [&warned](std::uint64_t count) {
            qlog().warning("Event notifications fall behind: %llu queued events dropped",
                           static_cast<unsigned long long>(count));
            warned = true;
        };
        if (lost)
            warn(lost);
        for (const auto& event : batch) {
            for (notifier::Notifier* target : notifiers.items())
                if (event->kind == EventKind::testEvent || target->accepts(event->kind))
                    target->notify(*event);
            {
                auto lock = lockData();
                if (!running)
                    return;
                lost = warned ? 0 : droppedUnreported;
                if (lost)
                    droppedUnreported = 0;
            }
            if (lost)
                warn(lost);
        }
        batch.clear();
        pause();
    }
}

} // namespace qv2::event
