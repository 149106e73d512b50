#include "core/Quorvane.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>

#include "api/Server.h"
#include "capture/Inventory.h"
#include "capture/Packet.h"
#include "core/Terminology.h"
#include "event/Handler.h"
#include "foundation/Logger.h"
#include "foundation/MemoryStore.h"
#include "model/Instance.h"

namespace qv2 {

namespace {

// Written by the constructor (last) and the destructor (after every thread is joined).
Quorvane* serviceInstance = nullptr;

constexpr auto lockRetryPause = std::chrono::milliseconds(100);
// lockBoth's back-off: short enough not to delay the caller, long enough not to spin.
constexpr auto lockBothPause = std::chrono::milliseconds(1);
// How often, at least, the first in tryLockBoth's line looks: the data lock is also given
// back by captures and watchdogs, which do not wake it, and they hold it for microseconds.
constexpr auto lockLookPause = std::chrono::microseconds(200);
// How long a long holder of the data lock waits for a woken request handler.
constexpr auto lockOfferPause = std::chrono::milliseconds(1);
// How long a thread that only tries the locks gives way to threads blocked on the data
// lock before it asks for a turn (DataMutex::askTurn); then it looks this often.
constexpr auto lockPatience = std::chrono::milliseconds(100);
constexpr auto turnLookPause = std::chrono::microseconds(200);

} // namespace

Quorvane::Quorvane(std::uint32_t soloPort, std::uint32_t soloPID) : soloPort(soloPort), soloPID(soloPID)
{
    if (soloMode()) {
        try {
            watchdog = std::thread(&Quorvane::watchdogThread, this);
        } catch (const std::system_error& e) {
            // Only the parent check is lost; the service itself runs on.
            qlog().error("Could not start parent watchdog: %s (%d)", e.what(), e.code().value());
        }
    }
    serviceInstance = this;
}

Quorvane::~Quorvane()
{
    // The model worker first: its removals take both locks, and those it has not run yet
    // are moot once the model goes.
    std::thread worker;
    {
        std::lock_guard work(modelWorkMutex);
        modelWorkStopping = true;
        pendingRemovals.clear();
        pendingKeys.clear();
        worker.swap(modelWorker);
    }
    modelWorkWake.notify_all();
    if (worker.joinable())
        worker.join();

    // A delayed apply must not run into the teardown: wake it and wait for it first.
    std::list<DelayedApply> applies;
    {
        std::lock_guard state(stateMutex);
        applyStopping = true;
        applies.swap(delayedApplies);
    }
    applyWake.notify_all();
    for (DelayedApply& apply : applies)
        apply.thread.join();

    // The listeners go first, so that no command starts captures or an export behind
    // the teardown. Unlinked under the state lock, stopped without it: its request
    // workers try the service locks while the listeners are joined.
    api::Server* oldApiServer = nullptr;
    {
        std::lock_guard state(stateMutex);
        std::swap(oldApiServer, apiServer);
    }
    delete oldApiServer;
    endExport();
    stopCaptures();
    deleteSupervisors();
    // The handler before the event list; its thread takes the data lock, so it is joined
    // without it.
    event::Handler* oldHandler = nullptr;
    {
        std::lock_guard state(stateMutex);
        std::lock_guard data(dataMutex);
        std::swap(oldHandler, eventHandler);
    }
    delete oldHandler;
    {
        std::lock_guard state(stateMutex);
        std::lock_guard data(dataMutex);
        thresholds.clear();
        events.clear();
    }
    {
        // The capture data goes (ids restart), then "cache" keeping its ids.
        std::lock_guard data(dataMutex);
        current.clear(false);
        cache.clear(true);
    }
    // Without the data lock: the retired watchdogs may be waiting for it.
    current.reapInstances();
    cache.reapInstances();
    current.watchdogs.stop();
    cache.watchdogs.stop();
    {
        std::lock_guard state(stateMutex);
        users.clear();
        // Unlinked under the data lock, joined without it: its passes take that lock.
        net::Inventory* oldInventory = nullptr;
        {
            std::lock_guard data(dataMutex);
            std::swap(oldInventory, inventory);
            Packet::setFirstInterfaceMac(nullptr);
        }
        delete oldInventory;
        {
            std::lock_guard data(dataMutex);
            sessions.clear();
            delete memoryStore;
            memoryStore = nullptr;
        }
        stopRequested = true;
        terminologyMap.clear();
    }
    // Only now that the inventory is gone: a network change would build it again.
    configureRemote(nullptr);
    watchdogWake.notify_all();
    if (watchdog.joinable())
        watchdog.join();
    qlog().info("quorvane-service stopped");
    if (Logger* gone = logger.exchange(nullptr)) {
        gone->lock(false);
        gone->clearTargets();
        gone->unlock(false);
        delete gone;
    }
    serviceInstance = nullptr;
}

Quorvane* Quorvane::getInstance()
{
    return serviceInstance;
}

void Quorvane::lockBoth()
{
    const auto patient = std::chrono::steady_clock::now() + lockPatience;
    bool asked = false;
    for (;;) {
        stateMutex.lock();
        if (asked ? dataMutex.tryLockInTurn() : dataMutex.try_lock())
            break;
        stateMutex.unlock();
        if (!asked && std::chrono::steady_clock::now() >= patient) {
            dataMutex.askTurn();
            asked = true;
        }
        if (asked)
            std::this_thread::sleep_for(turnLookPause);
        else
            std::this_thread::sleep_for(lockBothPause);
    }
    if (asked)
        dataMutex.dropTurn();
}

bool Quorvane::tryLockBoth(int attempts)
{
    const auto tryBoth = [this](bool inTurn) {
        if (!stateMutex.try_lock())
            return false;
        if (inTurn ? dataMutex.tryLockInTurn() : dataMutex.try_lock())
            return true;
        stateMutex.unlock();
        return false;
    };
    if (attempts <= 1)
        return attempts == 1 && tryBoth(false);
    // Every attempt but the last lasts 100 ms, so n attempts give up after
    // (n - 1) * 100 ms. Only the first in line looks, again whenever the locks are given
    // back through unlockStateAndData and at least every lockLookPause: handlers that
    // looked once per 100 ms, each on its own, lost to each other on a busy service and
    // answered 504 while the locks changed hands many times a second.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + (attempts - 1) * lockRetryPause;
    std::condition_variable turn;
    std::unique_lock queue(lockQueueMutex);
    const std::uint64_t ticket = lockQueueNext++;
    lockQueue.emplace(ticket, &turn);
    lockQueueWaiting.store(true, std::memory_order_relaxed);
    bool locked = false;
    bool asked = false;
    if (turn.wait_until(queue, deadline, [&] { return lockQueue.begin()->first == ticket; })) {
        // First in line: after a while it asks for a turn rather than give way for ever.
        const Clock::time_point patient = Clock::now() + lockPatience;
        for (;;) {
            queue.unlock();
            if (!asked && Clock::now() >= patient) {
                dataMutex.askTurn();
                asked = true;
            }
            locked = tryBoth(asked);
            queue.lock();
            if (locked || Clock::now() >= deadline)
                break;
            lockReleased.wait_for(queue, asked ? std::chrono::duration_cast<std::chrono::microseconds>(turnLookPause)
                                               : lockLookPause);
        }
    }
    if (asked)
        dataMutex.dropTurn();
    const bool wasFirst = lockQueue.begin()->first == ticket;
    lockQueue.erase(ticket);
    lockQueueWaiting.store(!lockQueue.empty(), std::memory_order_relaxed);
    // Notified under the queue's mutex: the next waiter's condition lives on its stack.
    if (wasFirst && !lockQueue.empty())
        lockQueue.begin()->second->notify_one();
    return locked;
}

std::size_t Quorvane::lockWaiters()
{
    std::lock_guard queue(lockQueueMutex);
    return lockQueue.size();
}

void Quorvane::unlockStateAndData()
{
    stateMutex.unlock();
    dataMutex.unlock();
    if (lockQueueWaiting.load(std::memory_order_relaxed)) {
        // Taken so the first in line is either still looking or already waiting.
        { std::lock_guard queue(lockQueueMutex); }
        lockReleased.notify_one();
    }
}

void Quorvane::offerLocksToRequests()
{
    if (!lockQueueWaiting.load(std::memory_order_relaxed))
        return;
    // Taken so the first in line is either still looking or already waiting.
    { std::lock_guard queue(lockQueueMutex); }
    lockReleased.notify_one();
    // Bounded: a handler that cannot get the state lock does not hold up the caller.
    const auto until = std::chrono::steady_clock::now() + lockOfferPause;
    while (lockQueueWaiting.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

bool Quorvane::tryLockStateMutex(int attempts)
{
    for (int i = 0; i < attempts; ++i) {
        if (stateMutex.try_lock())
            return true;
        if (i + 1 < attempts)
            std::this_thread::sleep_for(lockRetryPause);
    }
    return false;
}

void Quorvane::queueInstanceRemoval(model::Dataset* dataset, const model::Instance* instance, std::int64_t id,
                                    std::uint64_t generation)
{
    std::lock_guard work(modelWorkMutex);
    if (modelWorkStopping || !pendingKeys.emplace(dataset, id, generation).second)
        return;
    pendingRemovals.push_back({dataset, instance, id, generation});
    startModelWorker();
    modelWorkWake.notify_all();
}

void Quorvane::queueInstanceReap()
{
    std::lock_guard work(modelWorkMutex);
    if (modelWorkStopping)
        return;
    reapRequested = true;
    startModelWorker();
    modelWorkWake.notify_all();
}

void Quorvane::startModelWorker()
{
    if (modelWorkStopping || modelWorker.joinable())
        return;
    try {
        modelWorker = std::thread(&Quorvane::modelWorkerThread, this);
    } catch (const std::system_error& e) {
        // Nothing is lost: the next watchdog tick or clear asks again. One line per streak.
        if (!modelWorkerFailed)
            qlog().error("Could not start model worker: %s (%d)", e.what(), e.code().value());
        modelWorkerFailed = true;
        return;
    }
    modelWorkerFailed = false;
}

void Quorvane::modelWorkerThread()
{
    for (;;) {
        {
            std::unique_lock work(modelWorkMutex);
            modelWorkWake.wait(work, [this] { return modelWorkStopping || !pendingRemovals.empty() || reapRequested; });
            if (modelWorkStopping)
                return;
        }
        settleInstances();
    }
}

void Quorvane::settleInstances()
{
    std::lock_guard settle(settleMutex);
    std::vector<PendingRemoval> batch;
    {
        std::lock_guard work(modelWorkMutex);
        batch.swap(pendingRemovals);
        pendingKeys.clear();
        reapRequested = false;
    }
    // Dataset by dataset, in slices that give the locks back.
    for (model::Dataset* dataset : {&current, &cache}) {
        std::vector<model::Dataset::Removal> removals;
        for (const PendingRemoval& pending : batch)
            if (pending.dataset == dataset)
                removals.push_back({pending.instance, pending.id, pending.generation});
        for (std::size_t done = 0; done < removals.size();) {
            {
                std::lock_guard work(modelWorkMutex);
                if (modelWorkStopping)
                    break;
            }
            done += dataset->removeInstances(removals, done);
            dataset->reapInstances();
        }
    }
    current.reapInstances();
    cache.reapInstances();
}

bool Quorvane::isStopRequested()
{
    if (!soloMode())
        return false;
    std::lock_guard state(stateMutex);
    return stopRequested;
}

bool Quorvane::isInitialized()
{
    std::lock_guard data(dataMutex);
    return initFinished;
}

bool Quorvane::isCaptureRunning()
{
    std::lock_guard state(stateMutex);
    return captureRunning;
}

void Quorvane::watchdogThread()
{
    std::unique_lock state(stateMutex);
    // First check after 5 s, then every second; the destructor wakes us early.
    auto pause = std::chrono::seconds(5);
    while (!stopRequested) {
        if (watchdogWake.wait_for(state, pause, [this] { return stopRequested; }))
            break;
        pause = std::chrono::seconds(1);
        if (kill(static_cast<pid_t>(soloPID), 0) != 0 && errno == ESRCH)
            stopRequested = true;
    }
}

} // namespace qv2
