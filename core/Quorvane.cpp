#include "core/Quorvane.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/socket.h>
#include <system_error>

#include "api/Server.h"
#include "api/Session.h"
#include "api/User.h"
#include "capture/Inventory.h"
#include "capture/Packet.h"
#include "core/ConfigFile.h"
#include "core/ConfigVocabulary.h"
#include "core/Terminology.h"
#include "foundation/Crypto.h"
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
    rewriteConfigFile();
}

void Quorvane::rewriteConfigFile()
{
    // A file we cannot write is skipped; the document in memory stays in force.
    if (!configPath.empty())
        writeDocumentFile(configPath, currentConfig);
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
    std::unique_lock state(stateMutex);
    if (delaySeconds > 0)
        applyWake.wait_for(state, std::chrono::seconds(delaySeconds), [this] { return applyStopping; });
    if (applyStopping)
        return;
    // capture stop: stopCaptures, with the state lock released, when "capture" differs.
    const auto section = [this](const char* key) {
        return currentConfig.contains(key) ? currentConfig[key] : nlohmann::json();
    };
    if (sectionDiffers("logging"))
        configureLogging(section("logging"));
    if (sectionDiffers("memory"))
        configureMemory(section("memory"));
    if (!startInventory())
        return;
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
    // remote: configureRemote when it differs.
    if (sectionDiffers("statistics"))
        configureStatistics(section("statistics"));
    rewriteConfigFile();
    state.unlock();
    // capture start: startCaptures unless both documents hold equal "capture" sections.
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

void Quorvane::onStatisticValue(model::Instance* instance, std::int32_t metric, std::int32_t,
                                const model::Sample& sample)
{
    if (!instance)
        return;
    std::lock_guard data(dataMutex);
    qlog().trace("%s for instance #%s (%s) added: %s", event::metricDisplayName(metric),
                 std::to_string(instance->id).c_str(), portIdentityToString(instance->portIdentity()).c_str(),
                 intervalText(sample.value).c_str());
    // The remote-capture server forwards the sample (with its code) once it exists.
}

bool Quorvane::hasCaptureTimeOffsets(const std::string&)
{
    std::lock_guard data(dataMutex);
    // The captures answer here once they exist; until then none has capture time offsets.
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
    // The captures of the interface and the remote-capture server are rebuilt here once
    // they exist.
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
        if (session->address == address && session->username == username)
            return session;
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
    // "captures", "current", "cache", "events" and "supervision" join once those exist.
    nlohmann::json wrapped = {{"info", std::move(info)}, {"config", currentConfig}};
    std::lock_guard data(dataMutex);
    wrapped["memory"] = memoryStore ? memoryStore->toJson() : nlohmann::json();
    wrapped["network"] = inventory ? inventory->toJson() : nlohmann::json();
    return wrapped;
}

} // namespace qv2
