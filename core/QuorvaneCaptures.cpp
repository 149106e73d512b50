#include "core/Quorvane.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "capture/Capture.h"
#include "capture/Inventory.h"
#include "core/ConfigVocabulary.h"
#include "event/Handler.h"
#include "foundation/Crypto.h"
#include "foundation/Logger.h"
#include "foundation/WallClock.h"
#include "model/Instance.h"

namespace qv2 {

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
    const auto onThisInterface = [&name](const capture::Capture* capture) {
        return capture->type == capture::CaptureType::interface && capture->name() == name;
    };
    std::vector<std::pair<SourceName, std::int64_t>> lost;  // source, moment its link was lost
    for (capture::Capture* gone : unlinkCaptures(onThisInterface)) {
        {
            std::lock_guard data(dataMutex);
            lost.emplace_back(gone->packetSource, gone->linkLostSince);
        }
        delete gone;
    }
    {
        // The monitor's own outage is no silence of the ports it heard through these
        // captures (their last packets are in by now): they wait, unaged, for the return.
        std::lock_guard data(dataMutex);
        const std::int64_t now = realtimeNanoseconds();
        for (const auto& [source, since] : lost)
            for (model::Instance* instance : current.instances.items())
                if (instance->heardOn == source)
                    instance->pauseForLostCapture(since != 0 ? since : now);
    }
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
    // Back: the ports heard through it go on from where they were, with fresh sequence ids.
    // Its source name is known once it has opened its source (bounded wait, as at start).
    std::vector<capture::Capture*> back;
    {
        std::lock_guard data(dataMutex);
        for (capture::Capture* capture : captures.items())
            if (capture && onThisInterface(capture))
                back.push_back(capture);
    }
    for (capture::Capture* capture : back)
        for (int i = 0; i < 2000 && capture->isRunning() && !capture->hasStarted(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard data(dataMutex);
    const std::int64_t now = realtimeNanoseconds();
    for (const capture::Capture* capture : back)
        for (model::Instance* instance : current.instances.items())
            if (instance->captureLostSince != 0 && instance->heardOn == capture->packetSource)
                instance->resumeAfterLostCapture(now);
}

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

    // Nothing waits here, under the state lock, for the interface or an address of it: a
    // live capture needs no IP address, the management sender opens its sockets as the
    // addresses come, and an interface the inventory finds later is reported added and
    // gets its capture then.
    bool found = false;
    {
        std::lock_guard data(dataMutex);
        found = inventory && inventory->findByName(name);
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
        if (initDuration < 1) {
            qlog().info("Starting capture thread(s), initialization phase disabled");
            // Without a phase, the clocks of a capture that opened first are not dropped
            // while the others still open.
            std::lock_guard data(dataMutex);
            initFinished = true;
        } else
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
                // Documents built in the program hold non-negative numbers as signed.
                if (dump.contains("maxFileSize") && dump["maxFileSize"].is_number_integer() &&
                    (dump["maxFileSize"].is_number_unsigned() || dump["maxFileSize"].get<std::int64_t>() >= 0))
                    autoDump.maxFileSize = dump["maxFileSize"].get<std::uint64_t>();
                // A negative age (not validated on this path) means no age limit.
                if (dump.contains("maxFileAge") && dump["maxFileAge"].is_number_integer())
                    autoDump.maxFileAge = std::max<std::int64_t>(dump["maxFileAge"].get<std::int64_t>(), 0);
            }
            openAutoDump();
        }

        DashcamSettings camera;
        if (section.contains("dashcam")) {
            const nlohmann::json& cam = section["dashcam"];
            if (cam.is_boolean()) {
                camera.enabled = cam.get<bool>();
            } else if (cam.is_object()) {
                camera.enabled = boolAt(cam, "enabled", false);
                if (cam.contains("duration") && cam["duration"].is_number())
                    camera.duration = cam["duration"].get<double>();
                camera.url = textAt(cam, "url");
            }
        }
        {
            // addEvent reads them under the data lock alone.
            std::lock_guard data(dataMutex);
            dashcam = camera;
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
    // socket is open only now and then while the peer cannot be reached. Opening takes its
    // time on a busy host: requests are not kept waiting for it, so the state lock is let go
    // meanwhile, and the list (which a network change may alter then) is looked at anew
    // under the data lock each time.
    state.unlock();
    for (bool opening = true; opening;) {
        {
            std::lock_guard data(dataMutex);
            opening = std::any_of(captures.items().begin(), captures.items().end(), [](capture::Capture* capture) {
                return capture->isRunning() && !capture->hasStarted();
            });
        }
        if (opening)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.lock();
    // A short capture file may be read to its end already: that import stays listed.
    for (capture::Capture* failed :
         unlinkCaptures([](capture::Capture* capture) { return !capture->isRunning() && !capture->hasStarted(); }))
        delete failed;
    // A source no capture reads any more is watched again: its ports' silence counts.
    watchUnreadSources(realtimeNanoseconds());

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
        closeAutoDump();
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
    // An export ends with what it wrote: the ids restart, so it would mix two captures.
    exportState.cancel = true;
    // The handler's thread ends first: it must not dispatch across the clear.
    event::Handler* handler = nullptr;
    {
        std::lock_guard data(dataMutex);
        handler = eventHandler;
    }
    if (handler)
        handler->stop();
    {
        std::lock_guard data(dataMutex);
        events.clear();
    }
    if (handler)
        handler->start();
    resetSupervision();
    {
        std::lock_guard data(dataMutex);
        current.clear(false);
        ++captureDataGeneration;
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

} // namespace qv2
