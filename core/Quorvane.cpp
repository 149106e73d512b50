#include "core/Quorvane.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <limits>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "api/Server.h"
#include "api/Session.h"
#include "api/User.h"
#include "capture/Capture.h"
#include "capture/Inventory.h"
#include "capture/Packet.h"
#include "capture/RemoteServer.h"
#include "core/ConfigFile.h"
#include "core/ConfigVocabulary.h"
#include "core/Terminology.h"
#include "foundation/Crypto.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "model/Instance.h"
#include "supervision/SupervisionResponse.h"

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

nlohmann::json defaultTerminologySection()
{
    nlohmann::json states = nlohmann::json::array();
    for (const TerminologyEntry& entry : defaultTerminology)
        states.push_back({{"value", entry.value}, {"display", entry.display}});
    return {{"states", std::move(states)}};
}

// Null when the digest cannot be made; the users applier then falls back on its own.
nlohmann::json defaultUsersSection()
{
    std::string password = "vemp";
    if (!hashSha256(password, true, ""))
        return nullptr;
    return nlohmann::json::array({{{"username", "quorvane"}, {"password", password}, {"writeAccess", true}}});
}

} // namespace

Quorvane::Quorvane(std::uint32_t soloPort, std::uint32_t soloPID) : soloPort(soloPort), soloPID(soloPID)
{
    if (soloMode())
        watchdog = std::thread(&Quorvane::watchdogThread, this);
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
    stopCaptures();

    // Unlinked under the state lock, stopped without it: its request workers try both
    // service locks while the listeners are joined.
    api::Server* oldApiServer = nullptr;
    {
        std::lock_guard state(stateMutex);
        std::swap(oldApiServer, apiServer);
    }
    delete oldApiServer;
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
    for (;;) {
        stateMutex.lock();
        if (dataMutex.try_lock())
            return;
        stateMutex.unlock();
        std::this_thread::sleep_for(lockBothPause);
    }
}

bool Quorvane::tryLockBoth(int attempts)
{
    const auto tryBoth = [this] {
        if (!stateMutex.try_lock())
            return false;
        if (dataMutex.try_lock())
            return true;
        stateMutex.unlock();
        return false;
    };
    if (attempts <= 1)
        return attempts == 1 && tryBoth();
    // Every attempt but the last lasts 100 ms, so n attempts give up after
    // (n - 1) * 100 ms. Only the first in line looks, again whenever the locks are given
    // back through unlockStateAndData and at least every lockLookPause: handlers that
    // looked once per 100 ms, each on its own, lost to each other on a busy service and
    // answered 504 while the locks changed hands many times a second.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + (attempts - 1) * lockRetryPause;
    std::unique_lock queue(lockQueueMutex);
    const std::uint64_t ticket = lockQueueNext++;
    lockQueue.insert(ticket);
    lockQueueWaiting.store(true, std::memory_order_relaxed);
    bool locked = false;
    if (lockQueueTurn.wait_until(queue, deadline, [&] { return *lockQueue.begin() == ticket; })) {
        for (;;) {
            queue.unlock();
            locked = tryBoth();
            queue.lock();
            if (locked || Clock::now() >= deadline)
                break;
            lockReleased.wait_for(queue, lockLookPause);
        }
    }
    lockQueue.erase(ticket);
    lockQueueWaiting.store(!lockQueue.empty(), std::memory_order_relaxed);
    queue.unlock();
    lockQueueTurn.notify_all();
    return locked;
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

void Quorvane::queueInstanceRemoval(model::Dataset* dataset, std::int64_t id, std::uint64_t generation)
{
    std::lock_guard work(modelWorkMutex);
    if (modelWorkStopping)
        return;
    for (const PendingRemoval& pending : pendingRemovals)
        if (pending.dataset == dataset && pending.id == id && pending.generation == generation)
            return;
    pendingRemovals.push_back({dataset, id, generation});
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
    } catch (const std::system_error&) {
        // Nothing is lost: the next watchdog tick or clear asks again.
    }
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
        reapRequested = false;
    }
    for (const PendingRemoval& pending : batch) {
        {
            std::lock_guard work(modelWorkMutex);
            if (modelWorkStopping)
                break;
        }
        pending.dataset->removeInstance(pending.id, pending.generation);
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

bool Quorvane::setConfig(nlohmann::json document, const std::string& path)
{
    std::lock_guard state(stateMutex);
    ++configGeneration;
    previousConfig = std::move(currentConfig);
    currentConfig = std::move(document);
    if (!currentConfig.is_object())
        currentConfig = nlohmann::json::object();
    currentConfig.erase("view");
    if (!path.empty())
        configPath = path;

    if (!currentConfig.contains("logging"))
        currentConfig["logging"] = defaultLoggingSection();
    auto& memory = currentConfig["memory"];
    if (memory.is_null()) {
        memory = {{"percentage", 10}, {"chunkSize", MemoryStore::defaultChunkSize}};
    } else if (memory.is_object() && !memory.contains("percentage") && memory.contains("max")) {
        const std::uint64_t ram = totalSystemMemory();
        if (memory["max"].is_number() && ram != 0) {
            memory["percentage"] = memory["max"].get<double>() / static_cast<double>(ram) * 100.0;
            memory.erase("max");
        }
    }
    if (!currentConfig["terminology"].is_object())
        currentConfig["terminology"] = defaultTerminologySection();
    if (!currentConfig["users"].is_array()) {
        currentConfig["users"] = defaultUsersSection();
        if (currentConfig["users"].is_null())
            currentConfig.erase("users");
    }
    if (!currentConfig.contains("api"))
        currentConfig["api"] = {{"http", {{"enabled", true}, {"port", 80}}}};
    if (!currentConfig.contains("event"))
        currentConfig["event"] = nlohmann::json::object();
    auto& evaluation = currentConfig["evaluation"];
    if (!evaluation.is_object() || !evaluation.contains("enabled"))
        evaluation = {{"enabled", true}};
    if (!currentConfig.contains("remote"))
        currentConfig["remote"] = {{"enabled", false}};
    // supervision: the configured supervisor is built here and its JSON replaces the section.
    return rewriteConfigFile();
}

bool Quorvane::rewriteConfigFile()
{
    // The document in memory stays in force; the old file stays whole.
    if (configPath.empty() || writeDocumentFile(configPath, currentConfig))
        return true;
    qlog().error("Configuration file %s could not be written", configPath.c_str());
    return false;
}

nlohmann::json Quorvane::getConfig()
{
    std::lock_guard state(stateMutex);
    return currentConfig;
}

bool Quorvane::sectionDiffers(const char* key) const
{
    // Against what the last apply acted on, not the document the last setConfig replaced:
    // two documents stored before one apply must not hide the first one's change.
    if (!currentConfig.contains(key))
        return true;
    if (!appliedConfig.is_object() || !appliedConfig.contains(key))
        return true;
    const auto& c = currentConfig[key];
    const auto& p = appliedConfig[key];
    if (c.is_discarded() || p.is_discarded())
        return true;
    return c != p;
}

void Quorvane::applyConfig(int delaySeconds)
{
    if (delaySeconds > 0) {
        std::unique_lock state(stateMutex);
        applyWake.wait_for(state, std::chrono::seconds(delaySeconds), [this] { return applyStopping; });
    }
    std::lock_guard apply(applyMutex);
    std::unique_lock state(stateMutex);
    if (applyStopping)
        return;
    const std::uint64_t generation = configGeneration;
    const nlohmann::json acting = currentConfig;
    // A capture section that differs (or cannot be compared) stops the running captures;
    // documents that both lack one leave them alone.
    const auto captureDiffers = [this] {
        const bool bothLack = !currentConfig.contains("capture") && appliedConfig.is_object() &&
                              !appliedConfig.contains("capture");
        return !bothLack && sectionDiffers("capture");
    };
    if (captureDiffers()) {
        state.unlock();
        stopCaptures();
        state.lock();
    }
    const auto section = [this](const char* key) {
        return currentConfig.contains(key) ? currentConfig[key] : nlohmann::json();
    };
    if (sectionDiffers("logging"))
        configureLogging(section("logging"));
    if (sectionDiffers("memory"))
        configureMemory(section("memory"));
    if (!startInventory()) {
        // Logging and memory are in force; the rest is applied by a later apply.
        appliedConfig = nlohmann::json::object();
        for (const char* key : {"logging", "memory"})
            if (acting.contains(key))
                appliedConfig[key] = acting[key];
        return;
    }
    configureTerminology(section("terminology"));
    setUsers(section("users"));
    applyApiSection();
    // event: configureEvents when it differs.
    // supervision: stop a running supervisor that differs from the configured one, then
    // start the configured one unless a capture file is being imported.
    {
        const nlohmann::json evaluation = section("evaluation");
        const auto enabled = evaluation.find("enabled");
        std::lock_guard data(dataMutex);
        evaluationEnabled = enabled == evaluation.end() || !enabled->is_boolean() || enabled->get<bool>();
    }
    if (sectionDiffers("remote"))
        configureRemote(section("remote"));
    if (sectionDiffers("statistics"))
        configureStatistics(section("statistics"));
    rewriteConfigFile();
    const bool startNeeded = captureDiffers();
    const bool keepState = appliedConfig.is_object() && appliedConfig.contains("capture");
    state.unlock();
    if (startNeeded)
        startCaptures(keepState);
    state.lock();
    // The start rewrites legacy capture keys in place: with no document stored since, the
    // rewritten one is what is in force; otherwise the next apply compares with ours.
    appliedConfig = configGeneration == generation ? currentConfig : acting;
}

void Quorvane::applyConfigAsync(int delaySeconds)
{
    if (delaySeconds <= 0) {
        applyConfig(0);
        return;
    }
    std::lock_guard state(stateMutex);
    if (applyStopping)
        return;
    // Reap the applies that are done, so that repeated changes do not pile up threads.
    for (auto it = delayedApplies.begin(); it != delayedApplies.end();) {
        if (it->finished) {
            it->thread.join();
            it = delayedApplies.erase(it);
        } else {
            ++it;
        }
    }
    DelayedApply& apply = delayedApplies.emplace_back();
    try {
        apply.thread = std::thread([this, &apply, delaySeconds] {
            applyConfig(delaySeconds);
            std::lock_guard done(stateMutex);
            apply.finished = true;
        });
    } catch (const std::system_error& e) {
        delayedApplies.pop_back();
        qlog().error("Configuration apply thread could not be started: %s", e.what());
    }
}

bool Quorvane::startInventory()
{
    net::Inventory* existing;
    {
        std::lock_guard data(dataMutex);
        existing = inventory;
    }
    if (!existing) {
        existing = new net::Inventory();
        std::lock_guard data(dataMutex);
        inventory = existing;
        // The own-host test compares a probe's sender with the first interface.
        Packet::setFirstInterfaceMac([this] {
            net::NetworkInterface* first = inventory ? inventory->at(0) : nullptr;
            return first && first->macAddress.family == AF_PACKET ? first->macAddress.text : std::string();
        });
    }
    // Nothing after memory is applied without a working inventory.
    if (!existing->isRunning())
        return false;
    while (!existing->isInitialised())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
}

void Quorvane::configureLogging(const nlohmann::json& section)
{
    // Only running out of memory throws here. A new Logger that could not be configured is
    // discarded; an existing one keeps the targets built so far.
    Logger* created = nullptr;
    // Copied only when changed: destroying a filled document allocates.
    nlohmann::json changed;
    const nlohmann::json* effective = &section;
    try {
        if (consoleLoggingOff) {
            // Only this process's logger: a forked service no longer owns the terminal.
            changed = section.is_object() ? section : nlohmann::json::object();
            nlohmann::json& console = changed["standardStreams"];
            if (!console.is_object())
                console = nlohmann::json::object();
            console["enabled"] = false;
            effective = &changed;
        }
        if (Logger* existing = logger.load()) {
            existing->configure(*effective);
            return;
        }
        created = new Logger(new std::shared_mutex, true);
        created->configure(*effective);
    } catch (const std::exception&) {
        delete created;
        return;
    }
    logger = created;
}

void Quorvane::configureMemory(const nlohmann::json& section)
{
    std::lock_guard data(dataMutex);
    if (memoryStore) {
        memoryStore->configure(section);
        return;
    }
    memoryStore = new MemoryStore(section);
    memoryStore->addExternal(sizeof(Quorvane));
    memoryStore->addExternal(sizeof(Logger));
    memoryStore->externalBytes += fallbackMemory;
    fallbackMemory = 0;
}

void Quorvane::configureTerminology(const nlohmann::json& section)
{
    // One refill under the data lock, so readers never see the map half filled.
    std::lock_guard data(dataMutex);
    terminologyMap.clear();
    if (!section.is_object())
        return;
    const auto states = section.find("states");
    if (states == section.end() || !states->is_array())
        return;
    for (const auto& state : *states) {
        if (!state.is_object())
            continue;
        const auto value = state.find("value");
        const auto display = state.find("display");
        if (value != state.end() && value->is_string() && display != state.end() && display->is_string())
            terminologyMap.insert(value->get<std::string>(), display->get<std::string>());
    }
}

void Quorvane::releaseChunk(MemoryChunk* chunk)
{
    std::lock_guard data(dataMutex);
    if (chunk)
        current.releaseChunk(*chunk);
    // Test stand-ins for the model keep their own packets.
    if (chunkReleaser)
        chunkReleaser(chunk);
}

void Quorvane::addEvent(event::Event* event, bool log)
{
    if (!event)
        return;
    std::lock_guard data(dataMutex);
    // The event handler's filter drops the kinds it excludes here once the handler exists.
    if (!initFinished && event->kind >= EventKind::scopeDetected && event->kind <= EventKind::customAlarmCleared) {
        delete event;
        return;
    }
    // The event pcap file (kind 0 and kinds above 6) is written here once dashcam files exist.
    event->buildDetails(nullptr);
    // The event is queued for the event handler here once the handler exists.
    while (events.size() >= maxEvents)
        events.popBack();
    events.pushFront(event);
    if (!log)
        return;
    switch (event->severity) {
    case EventSeverity::error:
        qlog().error("%s", event->brief.c_str());
        break;
    case EventSeverity::warning:
        qlog().warning("%s", event->brief.c_str());
        break;
    case EventSeverity::info:
        qlog().info("%s", event->brief.c_str());
        break;
    case EventSeverity::debug:
        qlog().debug("%s", event->brief.c_str());
        break;
    case EventSeverity::trace:
        qlog().trace("%s", event->brief.c_str());
        break;
    default:
        break;
    }
}

std::vector<stats::Threshold*> Quorvane::findThresholds(std::int32_t metric, const std::string& address)
{
    std::vector<stats::Threshold*> found;
    for (stats::Threshold* threshold : thresholds.items())
        if (threshold->metric == metric &&
            (threshold->instances.empty() ||
             std::find(threshold->instances.begin(), threshold->instances.end(), address) !=
                 threshold->instances.end()))
            found.push_back(threshold);
    return found;
}

void Quorvane::configureStatistics(const nlohmann::json& section)
{
    std::lock_guard data(dataMutex);
    thresholds.clear();
    if (section.is_object() && section.contains("thresholds") && section["thresholds"].is_array())
        for (const auto& entry : section["thresholds"]) {
            auto* threshold = new stats::Threshold(entry);
            thresholds.pushBack(threshold);
            if (threshold->metric == Metric::invalid || threshold->severity == EventSeverity::none ||
                threshold->threshold == 0)
                thresholds.popBack();
        }
    maxEntries = 300;
    if (section.is_object() && section.contains("maxEntries") && section["maxEntries"].is_number_unsigned())
        maxEntries = static_cast<std::uint32_t>(section["maxEntries"].get<std::uint64_t>());
}

void Quorvane::onStatisticValue(model::Instance* instance, std::int32_t metric, std::int32_t code,
                                const model::Sample& sample)
{
    if (!instance)
        return;
    std::lock_guard data(dataMutex);
    qlog().trace("%s for instance #%s (%s) added: %s", event::metricDisplayName(metric),
                 std::to_string(instance->id).c_str(), portIdentityToString(instance->portIdentity()).c_str(),
                 intervalText(sample.value).c_str());
    if (remoteServer)
        remoteServer->forwardMeasurement(*instance, metric, code, sample);
}

void Quorvane::configureRemote(const nlohmann::json& section)
{
    // Unlinked under the data lock, stopped without it: its threads take that lock.
    remote::Connection* old = nullptr;
    {
        std::lock_guard data(dataMutex);
        std::swap(old, remoteServer);
    }
    delete old;
    const auto enabled = section.is_object() ? section.find("enabled") : section.end();
    if (!section.is_object() || enabled == section.end() || !enabled->is_boolean() || !enabled->get<bool>())
        return;
    auto* server = new remote::Connection(section);
    std::lock_guard data(dataMutex);
    remoteServer = server;
}

bool Quorvane::hasRemoteServer()
{
    std::lock_guard data(dataMutex);
    return remoteServer != nullptr;
}

bool Quorvane::hasCaptureTimeOffsets(const std::string& source)
{
    std::lock_guard data(dataMutex);
    for (const capture::Capture* capture : captures.items())
        if (capture && capture->captureTimeOffsets && capture->sourceName == source)
            return true;
    return false;
}

void Quorvane::onNetworkChange(int code, const std::string& name)
{
    qlog().debug("Network interface %s changed (%d)", name.c_str(), code);
    if (code == 3)
        return;  // captures keep running on changed addresses
    if (!tryLockStateMutex(10)) {
        qlog().warning("Change of network interface %s not handled: service busy", name.c_str());
        return;
    }
    std::lock_guard state(stateMutex, std::adopt_lock);
    for (capture::Capture* gone : unlinkCaptures([&name](capture::Capture* capture) {
             return capture->type == capture::CaptureType::interface && capture->name() == name;
         }))
        delete gone;
    if (code == 1 || code == 5)
        return;
    const auto remote = currentConfig.find("remote");
    if (remote != currentConfig.end() && remote->is_object()) {
        const auto enabled = remote->find("enabled");
        if (enabled != remote->end() && enabled->is_boolean() && enabled->get<bool>()) {
            qlog().debug("Resetting remote connection due to changes in the local network setup");
            configureRemote(*remote);
        }
    }
    // Stopped captures and a capture-file import stay as they are.
    if (!captureRunning || fileImport)
        return;
    const auto section = currentConfig.find("capture");
    if (section == currentConfig.end() || !section->is_object())
        return;
    const auto interfaces = section->find("interfaces");
    if (interfaces == section->end() || !interfaces->is_array())
        return;
    for (const auto& entry : *interfaces) {
        if (entry.is_string() && entry.get<std::string>() == name) {
            addCapture(new capture::Capture(capture::CaptureType::interface, name, "", 0xFFFF));
        } else if (entry.is_object()) {
            const auto entryName = entry.find("name");
            if (entryName != entry.end() && entryName->is_string() && entryName->get<std::string>() == name)
                createInterfaceCapture(entry);
        }
    }
}

// --- REST API, user accounts and log-in sessions -------------------------------------

void Quorvane::applyApiSection()
{
    if (!soloMode()) {
        if (sectionDiffers("api"))
            configureApi(currentConfig.contains("api") ? currentConfig["api"] : nlohmann::json());
        return;
    }
    // Solo mode: local HTTP on soloPort only, built once; later "api" changes are ignored.
    if (apiServer)
        return;
    nlohmann::json solo = {{"http", {{"enabled", true}, {"port", soloPort}}},
                           {"https", {{"enabled", false}, {"port", 443}, {"cert", ""}, {"key", ""}}}};
    const auto api = currentConfig.find("api");
    if (api != currentConfig.end() && api->is_object() && api->contains("fileServer"))
        solo["fileServer"] = (*api)["fileServer"];
    configureApi(solo);
}

void Quorvane::configureApi(const nlohmann::json& section)
{
    if (apiServer)
        apiServer->configure(section);
    else
        apiServer = new api::Server(section);
}

void Quorvane::setUsers(const nlohmann::json& section)
{
    const bool starting = users.empty();  // the first apply of this service
    users.clear();
    nlohmann::json written = nlohmann::json::array();
    if (section.is_array()) {
        for (const auto& entry : section) {
            auto* user = new api::User(entry);
            if (user->username.empty() || user->password.empty() || user->salt.empty()) {
                delete user;
                continue;
            }
            users.pushBack(user);
            written.push_back(user->toJson(-1, false));
        }
    }
    if (users.empty()) {
        auto* user = new api::User("quorvane", "vemp", true);
        users.pushBack(user);
        written.push_back(user->toJson(-1, false));
    }
    // Anyone who reads the manual knows this password: say so once, at start.
    if (const api::User* user = findUser("quorvane"); starting && user && user->matchesPlainPassword("vemp"))
        qlog().warning("User quorvane still has the default password: change it");
    if (!currentConfig.is_object())
        currentConfig = nlohmann::json::object();
    currentConfig["users"] = std::move(written);
    rewriteConfigFile();
}

api::User* Quorvane::findUser(const std::string& username)
{
    for (api::User* user : users.items())
        if (user->username == username)
            return user;
    return nullptr;
}

void Quorvane::changePassword(const std::string& username, const std::string& clientHash)
{
    nlohmann::json written = nlohmann::json::array();
    bool matched = false;
    for (api::User* user : users.items()) {
        if (user->username == username) {
            user->setPassword(clientHash);
            matched = true;
        }
        written.push_back(user->toJson(-1, false));
    }
    if (!matched)
        return;
    currentConfig["users"] = std::move(written);
    rewriteConfigFile();
}

bool Quorvane::dropIfExpired(std::uint32_t position)
{
    if (!sessions.at(position)->isExpired())
        return false;
    sessions.erase(position);
    return true;
}

api::Session* Quorvane::findOrCreateSession(const std::string& address, const std::string& username)
{
    for (std::uint32_t i = 0; i < sessions.size();) {
        if (dropIfExpired(i))
            continue;
        api::Session* session = sessions.at(i);
        if (session->address == address && session->username == username) {
            // A log-in is a use: the session lives another 900 s from now.
            session->touch();
            return session;
        }
        ++i;
    }
    auto* session = new api::Session(address, username);
    if (session->token.empty()) {
        delete session;
        return nullptr;
    }
    // Bounded: log-ins from ever new addresses push out the least recently used session.
    if (sessions.size() >= sessionLimit) {
        std::uint32_t oldest = 0;
        for (std::uint32_t i = 1; i < sessions.size(); ++i)
            if (sessions.at(i)->lastUse < sessions.at(oldest)->lastUse)
                oldest = i;
        sessions.erase(oldest);
    }
    sessions.pushBack(session);
    return session;
}

api::Session* Quorvane::validateSession(const std::string& token, const std::string& address,
                                        const std::string& username)
{
    for (std::uint32_t i = 0; i < sessions.size();) {
        if (dropIfExpired(i))
            continue;
        api::Session* session = sessions.at(i);
        if (session->address == address && session->username == username
            && api::constantTimeEquals(session->token, token)) {
            if (!findUser(username)) {
                sessions.erase(i);
                return nullptr;
            }
            session->touch();
            return session;
        }
        ++i;
    }
    return nullptr;
}

bool Quorvane::dropSession(const std::string& token, const std::string& address, const std::string& username)
{
    for (std::uint32_t i = 0; i < sessions.size();) {
        if (dropIfExpired(i))
            continue;
        const api::Session* session = sessions.at(i);
        if (session->address == address && session->username == username
            && api::constantTimeEquals(session->token, token)) {
            sessions.erase(i);
            return true;
        }
        ++i;
    }
    return false;
}

nlohmann::json Quorvane::getInfo(bool detailed)
{
    nlohmann::json info = {{"name", "PTP Quorvane"},
                           {"version", "2.2.2"},
                           {"buildDate", "2026-05-19T13:25:54"},
                           {"platform", "Linux"},
                           {"running", captureRunning}};
    if (!detailed)
        return info;
    // "supervision" joins with the supervisor.
    nlohmann::json wrapped = {{"info", std::move(info)}, {"config", currentConfig}, {"captures", captures.toJson()}};
    std::lock_guard data(dataMutex);
    wrapped["memory"] = memoryStore ? memoryStore->toJson() : nlohmann::json();
    wrapped["network"] = inventory ? inventory->toJson() : nlohmann::json();
    wrapped["current"] = current.toJson();
    wrapped["cache"] = cache.toJson();
    // The list is newest first; "oldest" only when it differs from "latest".
    wrapped["events"] = {{"count", events.size()},
                         {"latest", events.empty() ? nlohmann::json() : events.front()->toJson(-1)},
                         {"oldest", events.size() < 2 ? nlohmann::json() : events.back()->toJson(-1)}};
    return wrapped;
}

// --- Captures, packet and event intake ----------------------------------------------

namespace {

// The text at key, or "" when it is missing or not a text.
std::string textAt(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint16_t segmentAt(const nlohmann::json& object)
{
    const auto it = object.find("segmentID");
    if (it == object.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFF)
        return 0xFFFF;
    return static_cast<std::uint16_t>(it->get<std::uint64_t>());
}

bool boolAt(const nlohmann::json& object, const char* key, bool otherwise)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : otherwise;
}

// A text or an array of texts as a list of texts; other values give none.
std::vector<std::string> textsAt(const nlohmann::json& object, const char* key)
{
    std::vector<std::string> texts;
    const auto it = object.find(key);
    if (it == object.end())
        return texts;
    if (it->is_string())
        texts.push_back(it->get<std::string>());
    else if (it->is_array())
        for (const auto& entry : *it)
            if (entry.is_string())
                texts.push_back(entry.get<std::string>());
    return texts;
}

} // namespace

void Quorvane::createInterfaceCapture(const nlohmann::json& object)
{
    if (!object.is_object() || !object.contains("name") || !object["name"].is_string())
        return;
    const std::string name = object["name"].get<std::string>();
    const std::string alias = textAt(object, "alias");
    const std::uint16_t segment = segmentAt(object);
    std::int32_t versionFilter = 0;
    if (object.contains("versionFilter") && object["versionFilter"].is_string())
        versionFilter = ptpVersionFromName(object["versionFilter"].get<std::string>());
    std::string subdomainFilter = textAt(object, "subdomainFilter");
    if (subdomainFilter == "any")
        subdomainFilter.clear();
    std::int16_t domainFilter = -1;
    if (object.contains("domainFilter") && object["domainFilter"].is_number_integer())
        domainFilter = static_cast<std::int16_t>(object["domainFilter"].get<std::int64_t>());
    std::int32_t protocolFilter = 0;
    if (object.contains("protocolFilter") && object["protocolFilter"].is_string())
        protocolFilter = transportFromName(object["protocolFilter"].get<std::string>());
    std::vector<std::string> addressFilter;
    for (const std::string& address : textsAt(object, "addressFilter"))
        if (isValidAddress(address))
            addressFilter.push_back(address);
    std::array<bool, 16> messageFilter;
    messageFilter.fill(true);
    std::int32_t actionFilter = ManagementAction::invalid;
    if (object.contains("messageFilter")) {
        messageFilter.fill(false);
        for (const std::string& kindName : textsAt(object, "messageFilter")) {
            const std::int32_t kind = messageKindFromName(kindName);
            if (kind >= 0 && kind < 16)
                messageFilter[static_cast<std::size_t>(kind)] = true;
        }
        if (messageFilter[MessageKind::management] && object.contains("actionFilter") &&
            object["actionFilter"].is_string())
            actionFilter = managementActionFromName(object["actionFilter"].get<std::string>());
    }
    capture::ManagementSettings management;
    if (object.contains("management") && object["management"].is_object())
        management.fromJson(object["management"]);
    capture::MonitorSettings monitor;
    monitor.reset();
    if (object.contains("echolineMonitor") && object["echolineMonitor"].is_object())
        monitor.fromJson(object["echolineMonitor"]);

    // The inventory thread fills the list: the data lock is released between the looks.
    bool found = false;
    {
        std::unique_lock data(dataMutex);
        for (int sleeps = 0;; ++sleeps) {
            const net::NetworkInterface* record = inventory ? inventory->findByName(name) : nullptr;
            found = record != nullptr;
            if ((record && record->hasIPv4()) || sleeps >= 30)
                break;
            data.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            data.lock();
        }
    }
    if (!found) {
        qlog().error("Error while creating capture thread: Interface %s could not be found", name.c_str());
        return;
    }
    addCapture(new capture::Capture(name, alias, segment, management, monitor,
                                    boolAt(object, "captureTimeOffsets", false), versionFilter, subdomainFilter,
                                    domainFilter, protocolFilter, addressFilter, messageFilter, actionFilter,
                                    boolAt(object, "promiscuousMode", true),
                                    boolAt(object, "hardwareTimestamps", false), false));
}

void Quorvane::joinCountdown()
{
    std::thread countdown;
    {
        std::lock_guard state(stateMutex);
        countdown.swap(initCountdown);
    }
    // Joined without the state lock: the countdown takes it on every tick.
    if (countdown.joinable())
        countdown.join();
}

void Quorvane::addCapture(capture::Capture* capture)
{
    std::lock_guard data(dataMutex);
    captures.pushBack(capture);
}

std::vector<capture::Capture*> Quorvane::unlinkCaptures(const std::function<bool(capture::Capture*)>& drop)
{
    std::vector<capture::Capture*> gone;
    std::lock_guard data(dataMutex);
    // Not deleted here: a capture's destructor joins a thread that takes the data lock.
    captures.setOwner(false);
    for (std::uint32_t i = 0; i < captures.size();) {
        if (drop(captures.at(i))) {
            gone.push_back(captures.at(i));
            captures.erase(i);
        } else {
            ++i;
        }
    }
    captures.setOwner(true);
    return gone;
}

void Quorvane::startCaptures(bool keepState)
{
    std::lock_guard control(captureControlMutex);
    bool running;
    {
        std::lock_guard state(stateMutex);
        running = captureRunning;
    }
    // A second start would duplicate the captures and replace a running countdown.
    if (running)
        stopCapturesHeld();
    joinCountdown();
    std::unique_lock state(stateMutex);
    captureRunning = true;
    fileImport = false;
    autoDump.enabled = false;
    {
        std::lock_guard data(dataMutex);
        for (model::Instance* instance : current.instances.items())
            instance->reset(keepState);
    }
    // Read in place: the legacy conversion and the interface objects change the document.
    nlohmann::json none = nlohmann::json::object();
    const auto found = currentConfig.is_object() ? currentConfig.find("capture") : currentConfig.end();
    nlohmann::json& section = found != currentConfig.end() && found->is_object() ? *found : none;

    std::string file = textAt(section, "file");
    if (!file.empty() && ::access(file.c_str(), F_OK) != 0) {
        qlog().warning("Capture file %s does not exist or may not be used. Falling back to live capture...",
                       file.c_str());
        file.clear();
    }
    if (!file.empty()) {
        state.unlock();
        eraseCaptureData();
        state.lock();
        fileImport = true;
        {
            // A short file can be read to its end before the start below has finished:
            // an import has no initialisation phase, so its detection events must not be
            // dropped while it is still running.
            std::lock_guard data(dataMutex);
            initFinished = true;
        }
        qlog().info("Starting thread for capture file import");
        addCapture(new capture::Capture(capture::CaptureType::file, file, "", 0xFFFF));
    } else {
        current.startStatistics();
        if (section.contains("initDuration") && section["initDuration"].is_number_integer())
            initDuration = static_cast<int>(std::clamp<std::int64_t>(section["initDuration"].get<std::int64_t>(), 0,
                                                                     std::numeric_limits<int>::max()));
        if (initDuration < 1)
            qlog().info("Starting capture thread(s), initialization phase disabled");
        else
            qlog().info("Starting capture thread(s), initialization phase will take ~%d seconds...", initDuration);

        if (section.contains("autoDump")) {
            const nlohmann::json& dump = section["autoDump"];
            autoDump = AutoDumpSettings();
            if (dump.is_boolean()) {
                autoDump.enabled = dump.get<bool>();
            } else if (dump.is_object()) {
                // On the unvalidated -c path a key of another type keeps its default.
                autoDump.enabled = boolAt(dump, "enabled", false);
                autoDump.directory = textAt(dump, "directory");
                autoDump.appendHostname = boolAt(dump, "appendHostname", false);
                autoDump.appendTimestamp = boolAt(dump, "appendTimestamp", false);
                if (dump.contains("maxFileSize") && dump["maxFileSize"].is_number_unsigned())
                    autoDump.maxFileSize = dump["maxFileSize"].get<std::uint64_t>();
                if (dump.contains("maxFileAge") && dump["maxFileAge"].is_number_integer())
                    autoDump.maxFileAge = dump["maxFileAge"].get<std::int64_t>();
            }
            // openAutoDump opens the dump file here once dump files exist.
        }

        dashcam = DashcamSettings();
        if (section.contains("dashcam")) {
            const nlohmann::json& cam = section["dashcam"];
            if (cam.is_boolean()) {
                dashcam.enabled = cam.get<bool>();
            } else if (cam.is_object()) {
                dashcam.enabled = boolAt(cam, "enabled", false);
                if (cam.contains("duration") && cam["duration"].is_number())
                    dashcam.duration = cam["duration"].get<double>();
                dashcam.url = textAt(cam, "url");
            }
        }

        bool legacyOffsets = false;
        if (section.contains("captureTimeOffset")) {
            nlohmann::json& legacy = section["captureTimeOffset"];
            if (legacy.is_boolean()) {
                legacyOffsets = legacy.get<bool>();
                section.erase("captureTimeOffset");
            } else if (legacy.is_object()) {
                if (legacy.contains("enabled") && legacy["enabled"].is_boolean()) {
                    legacyOffsets = legacy["enabled"].get<bool>();
                    legacy.erase("enabled");
                }
                if (currentConfig.contains("statistics")) {
                    section.erase("captureTimeOffset");
                } else {
                    nlohmann::json thresholdList = nlohmann::json::array();
                    if (legacy.contains("threshold") && legacy["threshold"].is_number())
                        thresholdList.push_back({{"metric", "cto"},
                                                 {"severity", "warning"},
                                                 {"threshold", legacy["threshold"].get<std::int64_t>()}});
                    if (legacy.contains("deltaThreshold") && legacy["deltaThreshold"].is_number())
                        thresholdList.push_back({{"metric", "ctoDelta"},
                                                 {"severity", "warning"},
                                                 {"threshold", legacy["deltaThreshold"].get<std::int64_t>()}});
                    {
                        std::lock_guard data(dataMutex);
                        for (const auto& entry : thresholdList)
                            thresholds.pushBack(new stats::Threshold(entry));
                    }
                    currentConfig["statistics"] = {{"thresholds", std::move(thresholdList)}};
                }
            }
        }

        if (section.contains("interfaces") && section["interfaces"].is_array()) {
            for (nlohmann::json& entry : section["interfaces"]) {
                if (entry.is_string()) {
                    addCapture(
                        new capture::Capture(capture::CaptureType::interface, entry.get<std::string>(), "", 0xFFFF));
                } else if (entry.is_object()) {
                    if (legacyOffsets)
                        entry["captureTimeOffsets"] = true;
                    entry.erase("noMeasurements");
                    createInterfaceCapture(entry);
                }
            }
        }

        if (section.contains("remoteConnections") && section["remoteConnections"].is_array()) {
            for (const nlohmann::json& entry : section["remoteConnections"]) {
                if (!entry.is_object() || !entry.contains("host") || !entry["host"].is_string() ||
                    !entry.contains("port") || !entry["port"].is_number_integer())
                    continue;
                // A port outside the TCP range would silently become another one.
                const std::int64_t port = entry["port"].get<std::int64_t>();
                if (port < 1 || port > 0xFFFF)
                    continue;
                std::int32_t encType = EncryptionType::none;
                if (entry.contains("encType") && entry["encType"].is_string())
                    encType = encryptionFromName(entry["encType"].get<std::string>());
                if (encType == EncryptionType::invalid)
                    continue;
                std::string key;
                if (encType != EncryptionType::none) {
                    key = textAt(entry, "encKey");
                    if (encType == EncryptionType::aes256 && key.size() != 32)
                        continue;
                }
                addCapture(new capture::Capture(entry["host"].get<std::string>(),
                                                static_cast<std::uint32_t>(port),
                                                encType, key, textAt(entry, "alias"), segmentAt(entry)));
            }
        }
    }

    // Set up means opened for a pcap source, and the address accepted for a remote one: its
    // socket is open only now and then while the peer cannot be reached.
    for (capture::Capture* capture : captures.items())
        while (capture->isRunning() && !capture->hasStarted())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A short capture file may be read to its end already: that import stays listed.
    for (capture::Capture* failed :
         unlinkCaptures([](capture::Capture* capture) { return !capture->isRunning() && !capture->hasStarted(); }))
        delete failed;

    const bool serving = hasRemoteServer();
    bool evaluation;
    {
        std::lock_guard data(dataMutex);
        evaluation = evaluationEnabled;
        if (!fileImport && initDuration > 0 && !captures.empty() && evaluationEnabled) {
            initFinished = false;
            try {
                initCountdown = std::thread(&Quorvane::initCountdownThread, this);
            } catch (const std::system_error& e) {
                // Without the countdown the phase would never end.
                initFinished = true;
                qlog().error("Could not initiate capture: %s (%d)", e.what(), e.code().value());
            }
        } else {
            initFinished = true;
        }
    }
    if (captures.empty())
        qlog().warning("No capture found in configuration or unable to start configured captures");
    else if (!evaluation && serving)
        qlog().info("Evaluation disabled, this PTP Quorvane can only be used as a remote capture service");
    else if (!evaluation)
        qlog().warning("Evaluation and remote capture both disabled, capture will not be recallable");
}

void Quorvane::stopCaptures()
{
    std::lock_guard control(captureControlMutex);
    stopCapturesHeld();
}

void Quorvane::stopCapturesHeld()
{
    {
        std::unique_lock state(stateMutex);
        // closeAutoDump closes the automatic dump file here once dump files exist.
        {
            std::lock_guard data(dataMutex);
            for (model::Instance* instance : current.instances.items())
                instance->capturesStopped = true;
        }
        if (!captures.empty()) {
            if (captures.at(0)->type == capture::CaptureType::file) {
                state.unlock();
                eraseCaptureData();
                state.lock();
            }
            qlog().info("Stopping capture thread(s)...");
            // Deleted in list order, with the state lock (capture threads only try it).
            for (capture::Capture* gone : unlinkCaptures([](capture::Capture*) { return true; }))
                delete gone;
            qlog().debug("Capture thread(s) stopped");
        }
        captureRunning = false;
    }
    current.stopStatistics();
    joinCountdown();
}

void Quorvane::eraseCaptureData()
{
    std::lock_guard state(stateMutex);
    // The event handler is stopped here, and restarted after the list is cleared.
    {
        std::lock_guard data(dataMutex);
        events.clear();
    }
    // The running supervisor's appliance statistics are reset here.
    {
        std::lock_guard data(dataMutex);
        current.clear(false);
    }
    qlog().info("Erased current capture data and events");
}

void Quorvane::initCountdownThread()
{
    int count;
    {
        std::lock_guard state(stateMutex);
        count = initDuration;
    }
    for (int tick = 0; count > 0 && isCaptureRunning(); ++tick) {
        if (tick % 10 == 0)
            qlog().trace("quorvane-service initialization will be finished in %d seconds...", count);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (tick % 10 == 9)
            --count;
    }
    if (!isCaptureRunning())
        return;
    std::lock_guard data(dataMutex);
    qlog().info("quorvane-service initialization finished.");
    qlog().info("%d PTP instances running on %d devices in %d scopes detected",
                static_cast<int>(current.instances.size()), static_cast<int>(current.devices.size()),
                static_cast<int>(current.scopes.size()));
    initFinished = true;
}

void Quorvane::computeImportRates()
{
    // Only tries the state lock: the import's stopper may hold it while joining us.
    current.computeAverageRates();
}

void Quorvane::onPacket(Packet* packet)
{
    if (!packet)
        return;
    // The automatic-dump record is written here, before the data lock, holding the state
    // lock only when tryLockStateMutex(10) gets it.
    std::lock_guard data(dataMutex);
    packet->id = static_cast<std::int64_t>(Packet::assignId());
    // The description costs more than the rest of the intake: only built when logged.
    if (qlog().accepts(logEleven))
        qlog().eleven("%s received", packet->describe(true, true, true, true, true).c_str());
    // Before the model: a sample this packet yields then reaches the clients after the
    // packet that creates its instance there.
    if (remoteServer)
        remoteServer->forwardPacket(*packet);
    if (evaluationEnabled) {
        current.processPacket(packet);
        packet = nullptr;
    }
    delete packet;
}

void Quorvane::raiseTestEvent()
{
    addEvent(new event::Event(EventKind::testEvent, EventSeverity::info, nullptr, nullptr, nullptr, 0xFFFF, nullptr),
             true);
}

void Quorvane::onSupervisionResponse(std::int32_t applianceType, const supervision::SupervisionResponse& response)
{
    std::lock_guard data(dataMutex);
    // An import shows the recorded network, not the one the appliances see now.
    if (fileImport)
        return;
    qlog().debug("Supervision response received from %s appliance %s", applianceTypeName(applianceType),
                 response.address.c_str());
    current.applySupervisionResponse(response);
}

// --- Store file --------------------------------------------------------------------------

void Quorvane::loadStore(const nlohmann::json& document, const std::string& path)
{
    lockBoth();
    if (!document.is_null())
        cache.loadStore(document);
    storePath = path;
    for (model::Device* device : current.devices.items())
        device->relinkVendor();
    for (model::Device* twin : cache.devices.items())
        if (model::Device* device = current.findDevice(twin->clockIdentity)) {
            device->id = twin->id;
            device->href = "/api/current/devices/$" + std::to_string(device->id);
            device->copyCustom(*twin);
        }
    for (model::Segment* twin : cache.segments.items())
        if (model::Segment* segment = current.segments.findById(twin->id, nullptr, 1))
            segment->copyCustom(*twin);
    for (model::Scope* twin : cache.scopes.items())
        if (model::Scope* scope = current.findScope(*twin)) {
            scope->id = twin->id;
            scope->href = "/api/current/scopes/$" + std::to_string(scope->id);
            scope->copyCustom(*twin);
        }
    for (model::Instance* twin : cache.instances.items())
        if (twin->device)
            if (model::Instance* instance = current.findInstance(twin->device->clockIdentity, twin->portNumber, nullptr)) {
                // Another "current" instance holding the id keeps it: ids stay unique.
                model::Instance* holder = current.instances.findById(static_cast<std::uint64_t>(twin->id), nullptr, 1);
                if (!holder || holder == instance) {
                    instance->id = twin->id;
                    instance->href = "/api/current/instances/$" + std::to_string(instance->id);
                }
                instance->copyCustom(*twin);
            }
    unlockStateAndData();
}

bool Quorvane::saveStore()
{
    if (storePath.empty())
        return false;
    if (writeDocumentFile(storePath, cache.toJson()))
        return true;
    qlog().error("Store file %s could not be written", storePath.c_str());
    return false;
}

bool Quorvane::storeDevice(model::Device* device)
{
    if (!device)
        return false;
    model::Device* twin = cache.getDevice({device->clockIdentity, PortIdentity::placeholderPort}, false);
    twin->id = device->id;
    twin->copyCustom(*device);
    return saveStore();
}

bool Quorvane::storeSegment(model::Segment* segment)
{
    if (!segment)
        return false;
    cache.getSegment(segment->id)->copyCustom(*segment);
    return saveStore();
}

bool Quorvane::storeScope(model::Scope* scope)
{
    if (!scope)
        return false;
    model::Scope* twin = cache.getScope(*scope);
    twin->id = scope->id;
    twin->copyCustom(*scope);
    return saveStore();
}

bool Quorvane::storeInstance(model::Instance* instance)
{
    if (!instance || !instance->device)
        return false;
    model::Device* device = cache.getDevice({instance->device->clockIdentity, PortIdentity::placeholderPort}, false);
    // The device keeps its id too, or the next start would give the live one another.
    device->id = instance->device->id;
    model::Instance* twin = cache.getInstance(device, instance->portNumber, nullptr, false);
    twin->id = instance->id;
    twin->copyCustom(*instance);
    return saveStore();
}

bool Quorvane::storeVendors(const nlohmann::json& array)
{
    cache.loadVendors(array);
    for (model::Device* device : current.devices.items())
        device->relinkVendor();
    return saveStore();
}

bool Quorvane::storeGrandmasters(const nlohmann::json& value)
{
    cache.setCustom(value);
    return saveStore();
}

} // namespace qv2
