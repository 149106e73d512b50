/*
 * Passes events on to the notifiers through two stages of queues. enqueue puts a snapshot in the
 * shared queue; the handler thread moves it to the waiting queue of each receiver that takes it,
 * and that receiver's own thread sends it, so a slow notifier does not hold up the others. The
 * handler thread also evaluates the alarms and logs drops. The data lock guards the shared queue
 * and the lists, a receiver's mutex its waiting queue; where both are needed the data lock is
 * taken first. The threads must have ended before the lists are replaced.
 */
#include "event/Handler.h"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "core/ConfigVocabulary.h"
#include "event/ServiceLink.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"

namespace qv2::event {

namespace {
constexpr auto passPause = std::chrono::milliseconds(100);
// Ten passes with a pause of up to 100 ms each put roughly one second between alarm evaluations.
constexpr int alarmPassEvery = 10;
// Drops are told at most this often.
constexpr auto reportEvery = std::chrono::seconds(1);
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

// The threads must end first because they use the receivers, and the receivers go before the
// notifiers they point to.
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

// Events in the shared queue outlast the change, but those already waiting at a receiver go with
// it. A handler that is stopped with an empty queue stays stopped, which is why the constructor
// calls start itself.
void Handler::configure(const nlohmann::json& section)
{
    const bool busy = isBusy();
    if (busy)
        stop();
    std::array<bool, 16> newFilter;
    newFilter.fill(true);
    // Without a filter array all 16 kinds stay on. With one, just the recognised names do, so an
    // empty array turns them all off.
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
            // Counts the notifiers made so far, so elements for which create returned null do not
            // use up a place.
            if (newNotifiers.size() >= maxNotifiers) {
                qlog().warning("Only the first %zu event notifiers are used", maxNotifiers);
                break;
            }
            if (notifier::Notifier* made = notifier::Notifier::create(element)) {
                newNotifiers.pushBack(made);
                // The shift binds tighter than the OR, so the test event's bit 0 is added whatever
                // the notifier asks for: a mask of 6 (kinds 1 and 2) becomes 7.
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
        // Receivers point to their notifiers. The old ones are dropped here while their targets
        // still live in newNotifiers.
        receivers.clear();
        for (notifier::Notifier* made : notifiers.items())
            receivers.push_back(std::make_unique<Receiver>(made));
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
        // The new thread first needs the data lock, which is held until start returns, so its
        // first intake finds the receivers' threads already started.
        thread = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        running = false;
        qlog().error("Could not start event handler: %s (%d)", error.code().message().c_str(), error.code().value());
        return;
    }
    for (const auto& receiver : receivers) {
        {
            std::lock_guard receiverLock(receiver->mutex);
            // Must be false before the thread starts, or send would return at once after an
            // earlier stop.
            receiver->stopping = false;
        }
        receiver->target->setStopping(false);
        try {
            // The raw pointer stays valid because the receiver is held by a unique_ptr and stop
            // joins the thread before the receivers are cleared.
            receiver->thread = std::thread([this, r = receiver.get()] { send(*r); });
        } catch (const std::system_error& error) {
            // Its events are not taken in (intake skips it) rather than piling up.
            qlog().error("Could not start the %s: %s (%d)", receiver->name.c_str(), error.code().message().c_str(),
                         error.code().value());
        }
    }
}

void Handler::stop()
{
#ifndef NDEBUG
    assert(lockorder::dataDepth == 0 && "Handler::stop joins threads that take the data lock");
#endif
    std::vector<std::thread> ending;
    {
        auto lock = lockData();
        running = false;
        // Moving the thread out leaves the member not joinable, so a second stop has nothing to
        // join and start can make a new one.
        ending.push_back(std::move(thread));
        for (const auto& receiver : receivers) {
            {
                // send tests the flag under this mutex, so setting it here cannot fall between its
                // test and its wait and leave the wake-up unnoticed.
                std::lock_guard receiverLock(receiver->mutex);
                receiver->stopping = true;
            }
            // A send in progress gives up too: a slow relay may hold one for minutes.
            receiver->target->setStopping(true);
            receiver->wake.notify_all();
            ending.push_back(std::move(receiver->thread));
        }
    }
    {
        std::lock_guard pauseLock(pauseMutex);
        stopping = true;
    }
    pauseWake.notify_all();
    // No lock held: each ends after the send it is in, if any.
    for (std::thread& ended : ending)
        if (ended.joinable())
            ended.join();
}

// Events left in the queue count as busy even when no thread is running, so configure then starts
// the handler.
bool Handler::isBusy()
{
    auto lock = lockData();
    return running || !queue.empty();
}

std::size_t Handler::waitingFor(std::size_t index) const
{
    if (index >= receivers.size())
        return 0;
    std::lock_guard receiverLock(receivers[index]->mutex);
    return receivers[index]->waiting.size();
}

// Takes no lock itself, though running and the queue are guarded by the data lock, so the caller
// has to hold it.
void Handler::enqueue(EventSnapshot snapshot)
{
    if (!running)
        return;
    // Charged until the last notifier is done with it.
    chargeMemory(snapshot.footprint());
    // The deleter gives back the amount that was charged, since the snapshot is const and its
    // footprint stays the same. A snapshot pushed out of the queue is released when gone leaves
    // scope.
    const Shared gone = queue.push(Shared(new EventSnapshot(std::move(snapshot)), [](const EventSnapshot* event) {
        unchargeMemory(event->footprint());
        delete event;
    }));
    if (gone) {
        ++dropped;
        ++droppedUnreported;
    }
}

// Tests stopping rather than running, because running belongs to the data lock, which is not held
// here. A stop ends the wait early.
void Handler::pause()
{
    std::unique_lock pauseLock(pauseMutex);
    pauseWake.wait_for(pauseLock, passPause, [this] { return stopping; });
}

void Handler::intake()
{
    // Released after the lock, where no receiver's mutex is held: a last holder takes the
    // data lock.
    std::vector<Shared> gone;
    std::vector<Shared> events;
    auto lock = lockData();
    if (!running)
        return;
    events.reserve(queue.size());
    // Empties the shared queue even if no receiver wants an event; such an event is released when
    // this function returns.
    while (!queue.empty())
        events.push_back(queue.pop());
    for (const auto& receiver : receivers) {
        if (!receiver->thread.joinable())
            continue;
        bool added = false;
        std::uint64_t lost = 0;
        {
            std::lock_guard receiverLock(receiver->mutex);
            for (const Shared& event : events) {
                // A test event skips the check of kinds but must still pass takes.
                if (event->kind != EventKind::testEvent && !receiver->target->accepts(event->kind))
                    continue;
                if (!receiver->target->takes(*event))
                    continue;
                added = true;
                if (Shared pushedOut = receiver->waiting.push(event)) {
                    gone.push_back(std::move(pushedOut));
                    ++lost;
                }
            }
            receiver->droppedUnreported += lost;
        }
        // Counts losses per receiver, so one event pushed out at two receivers adds 2. These
        // losses are reported under the receiver's name and not in the handler's own
        // droppedUnreported.
        dropped += lost;
        if (added)
            receiver->wake.notify_one();
    }
}

void Handler::send(Receiver& receiver)
{
    receiver.target->prepare();
    Clock::time_point retryAt{};
    Clock::duration backoff{};
    std::unique_lock lock(receiver.mutex);
    for (;;) {
        // Waits until there is an event and the retry time has passed. An event arriving during a
        // backoff wakes the thread, but the loop tests the time again and goes on waiting.
        while (!receiver.stopping && (receiver.waiting.empty() || Clock::now() < retryAt)) {
            if (receiver.waiting.empty())
                receiver.wake.wait(lock);
            else
                receiver.wake.wait_until(lock, retryAt);
        }
        if (receiver.stopping)
            return;
        Shared event = receiver.waiting.pop();
        // Sending without the mutex matters because intake waits for it while holding the data
        // lock.
        lock.unlock();
        const bool delivered = receiver.target->notify(*event);
        // Letting go of the last reference takes the data lock. Doing that after locking the
        // receiver's mutex again would reverse the order intake uses and could deadlock.
        event.reset();
        if (delivered) {
            backoff = {};
            if (receiver.failedInARow > 0)
                qlog().warning("The %s delivers again after %llu failed notifications", receiver.name.c_str(),
                               static_cast<unsigned long long>(std::exchange(receiver.failedInARow, 0)));
        } else {
            // The failed event is not put back; the backoff delays the next one. The delay doubles
            // with each failure in a row, as in 1, 2, 4 times firstBackoff, up to longestBackoff,
            // and a delivery resets it.
            ++receiver.failedInARow;
            backoff = backoff == Clock::duration{} ? Clock::duration(firstBackoff)
                                                   : std::min<Clock::duration>(backoff * 2, longestBackoff);
            retryAt = Clock::now() + backoff;
        }
        lock.lock();
    }
}

void Handler::reportDrops()
{
    const auto now = Clock::now();
    // Returning before the counters are read lets drops add up until the next report is due.
    if (now - lastReport < reportEvery)
        return;
    std::uint64_t lost = 0;
    std::vector<std::pair<std::string, std::uint64_t>> behind;
    {
        auto lock = lockData();
        lost = droppedUnreported;
        droppedUnreported = 0;
        for (const auto& receiver : receivers) {
            std::lock_guard receiverLock(receiver->mutex);
            if (receiver->droppedUnreported) {
                behind.emplace_back(receiver->name, receiver->droppedUnreported);
                receiver->droppedUnreported = 0;
            }
        }
    }
    if (lost)
        qlog().warning("Event notifications fall behind: %llu queued events dropped, lowest severity first",
                       static_cast<unsigned long long>(lost));
    for (const auto& [name, count] : behind)
        qlog().warning("Event notifications fall behind for the %s: %llu queued events dropped, lowest severity first",
                       name.c_str(), static_cast<unsigned long long>(count));
    // The time moves on only when something was logged, so the first drop after a quiet spell is
    // told without delay.
    if (lost || !behind.empty())
        lastReport = now;
}

void Handler::run()
{
    int pass = 0;
    for (;;) {
        {
            auto lock = lockData();
            if (!running)
                return;
            // Passes of the initialisation phase are not counted.
            if (service::initialized()) {
                // Alarms are evaluated on the first counted pass, then after the counter has run
                // through 1 to 9 and back to 0.
                if (pass == 0)
                    for (custom::Alarm* alarm : alarms.items())
                        alarm->evaluate();
                if (++pass == alarmPassEvery)
                    pass = 0;
            }
        }
        intake();
        reportDrops();
        pause();
    }
}

} // namespace qv2::event
