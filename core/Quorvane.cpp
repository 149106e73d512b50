#include "core/Quorvane.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>

#include "capture/Inventory.h"
#include "core/ConfigVocabulary.h"
#include "core/Terminology.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"

namespace qv2 {

namespace {

// Written by the constructor (last) and the destructor (after every thread is joined).
Quorvane* serviceInstance = nullptr;

constexpr auto lockRetryPause = std::chrono::milliseconds(100);
// lockBoth's back-off: short enough not to delay the caller, long enough not to spin.
constexpr auto lockBothPause = std::chrono::milliseconds(1);

} // namespace

Quorvane::Quorvane(std::uint32_t soloPort, std::uint32_t soloPID) : soloPort(soloPort), soloPID(soloPID)
{
    if (soloMode())
        watchdog = std::thread(&Quorvane::watchdogThread, this);
    serviceInstance = this;
}

Quorvane::~Quorvane()
{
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
    {
        std::lock_guard state(stateMutex);
        // Unlinked under the data lock, joined without it: its passes take that lock.
        net::Inventory* oldInventory = nullptr;
        {
            std::lock_guard data(dataMutex);
            std::swap(oldInventory, inventory);
        }
        delete oldInventory;
        {
            std::lock_guard data(dataMutex);
            delete memoryStore;
            memoryStore = nullptr;
        }
        stopRequested = true;
        terminologyMap.clear();
    }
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
    for (int i = 0; i < attempts; ++i) {
        if (stateMutex.try_lock()) {
            if (dataMutex.try_lock())
                return true;
            stateMutex.unlock();
        }
        if (i + 1 < attempts)
            std::this_thread::sleep_for(lockRetryPause);
    }
    return false;
}

void Quorvane::unlockStateAndData()
{
    stateMutex.unlock();
    dataMutex.unlock();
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

void Quorvane::setConfig(nlohmann::json document, const std::string& path)
{
    std::lock_guard state(stateMutex);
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
}

nlohmann::json Quorvane::getConfig()
{
    std::lock_guard state(stateMutex);
    return currentConfig;
}

bool Quorvane::sectionDiffers(const char* key) const
{
    if (!currentConfig.contains(key))
        return true;
    if (!previousConfig.is_object() || !previousConfig.contains(key))
        return true;
    const auto& c = currentConfig[key];
    const auto& p = previousConfig[key];
    if (c.is_discarded() || p.is_discarded())
        return true;
    return c != p;
}

void Quorvane::applyConfig(int delaySeconds)
{
    if (delaySeconds > 0)
        std::this_thread::sleep_for(std::chrono::seconds(delaySeconds));
    std::lock_guard state(stateMutex);
    const auto section = [this](const char* key) {
        return currentConfig.contains(key) ? currentConfig[key] : nlohmann::json();
    };
    if (sectionDiffers("logging"))
        configureLogging(section("logging"));
    if (sectionDiffers("memory"))
        configureMemory(section("memory"));
    if (!startInventory())
        return;
    if (sectionDiffers("statistics"))
        configureStatistics(section("statistics"));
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
    if (Logger* existing = logger.load()) {
        existing->configure(section);
        return;
    }
    auto* created = new Logger(new std::shared_mutex, true);
    created->configure(section);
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
    // The captures of the interface and the remote-capture server are rebuilt here once
    // they exist.
}

} // namespace qv2
