#include "core/Quorvane.h"

#include <algorithm>
#include <chrono>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "capture/Inventory.h"
#include "capture/Packet.h"
#include "capture/RemoteServer.h"
#include "core/BackgroundLogging.h"
#include "core/ConfigFile.h"
#include "core/ConfigReadDefaults.h"
#include "core/FileLimit.h"
#include "core/Terminology.h"
#include "foundation/Crypto.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"

namespace qv2 {

namespace {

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

void Quorvane::prepareConfig(nlohmann::json& document)
{
    if (!document.is_object())
        document = nlohmann::json::object();
    document.erase("view");
    if (!document.contains("logging"))
        document["logging"] = defaultLoggingSection();
    // What PUT requires and the readers take a default for is written in, so that what
    // GET gives, PUT takes.
    fillReadDefaults(document, totalSystemMemory());
    if (!document["terminology"].is_object())
        document["terminology"] = defaultTerminologySection();
    if (!document["users"].is_array()) {
        document["users"] = defaultUsersSection();
        if (document["users"].is_null())
            document.erase("users");
    }
    if (!document.contains("api"))
        document["api"] = {{"http", {{"enabled", true}, {"port", 80}}}};
    if (!document.contains("event"))
        document["event"] = nlohmann::json::object();
    auto& evaluation = document["evaluation"];
    if (!evaluation.is_object() || !evaluation.contains("enabled"))
        evaluation = {{"enabled", true}};
    if (!document.contains("remote"))
        document["remote"] = {{"enabled", false}};
    // The configured supervisor is built here; its form (passwords enciphered) replaces
    // the section.
    if (document.contains("supervision")) {
        nlohmann::json understood = configureSupervision(document["supervision"]);
        if (!understood.is_null())
            document["supervision"] = std::move(understood);
    } else {
        configureSupervision(nullptr);
    }
}

bool Quorvane::setConfig(nlohmann::json document, const std::string& path)
{
    std::lock_guard state(stateMutex);
    ++configGeneration;
    previousConfig = std::move(currentConfig);
    currentConfig = std::move(document);
    prepareConfig(currentConfig);
    if (!path.empty())
        configPath = path;
    return rewriteConfigFile();
}

Quorvane::ConfigReplaced Quorvane::replaceConfig(nlohmann::json document, int attempts, nlohmann::json& stored)
{
    // The apply holds the state lock while it stops the listeners, which wait for this
    // request: never wait for it here.
    if (!tryLockStateMutex(attempts))
        return ConfigReplaced::busy;
    std::lock_guard state(stateMutex, std::adopt_lock);
    prepareConfig(document);
    // Written first: a document the file does not hold is never put in force.
    if (!configPath.empty() && !writeDocumentFile(configPath, document, ExistingMode::ownerOnly)) {
        qlog().error("Configuration file %s could not be written", configPath.c_str());
        // The configured supervisor goes back to the document still in force.
        configureSupervision(currentConfig.contains("supervision") ? currentConfig["supervision"] : nullptr);
        return ConfigReplaced::notWritten;
    }
    ++configGeneration;
    previousConfig = std::move(currentConfig);
    currentConfig = document;
    stored = std::move(document);
    return ConfigReplaced::stored;
}

bool Quorvane::rewriteConfigFile()
{
    // The document in memory stays in force; the old file stays whole.
    if (configPath.empty() || writeDocumentFile(configPath, currentConfig, ExistingMode::ownerOnly))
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
    if (sectionDiffers("event"))
        configureEvents(section("event"));
    {
        // A capture file named in this document: its import runs without supervision.
        const nlohmann::json capture = section("capture");
        const auto file = capture.is_object() ? capture.find("file") : capture.end();
        const bool importing = file != capture.end() && file->is_string() && !file->get<std::string>().empty() &&
                               access(file->get<std::string>().c_str(), F_OK) == 0;
        applySupervision(state, importing);
    }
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
    // The first scan takes a few milliseconds; short polls keep the start from waiting
    // longer than the scan (a capture-file import starts right after it).
    while (!existing->isInitialised())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
            changed = backgroundLoggingSection(section);
            effective = &changed;
        }
        if (Logger* existing = logger.load()) {
            existing->configure(*effective);
            reportNarrowedFiles();
            return;
        }
        created = new Logger(new std::shared_mutex, true);
        created->configure(*effective);
    } catch (const std::exception&) {
        delete created;
        return;
    }
    logger = created;
    // The start writes the configuration file before there is a log to say so.
    reportNarrowedFiles();
    reportFileLimit();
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

} // namespace qv2
