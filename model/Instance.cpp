#include "model/Instance.h"

#include <cstdlib>

#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/JsonText.h"
#include "model/Scope.h"

namespace qv2::model {

namespace {

std::uint64_t instanceIdCounter = 0; // dataMutex; shared by both datasets

constexpr const char* seriesNames[] = {"reportedOffset", "reportedOffsetDelta", "reportedDelay",
                                       "reportedDelayDelta", "measuredOffset", "measuredOffsetDelta",
                                       "measuredDelay", "measuredDelayDelta", "cto", "ctoDelta"};

bool inState(std::int32_t state, std::initializer_list<std::int32_t> states)
{
    for (std::int32_t s : states)
        if (s == state)
            return true;
    return false;
}

nlohmann::json idOrNull(const void* object, std::int64_t id)
{
    return object ? nlohmann::json(id) : nlohmann::json();
}

} // namespace

std::string instanceDisplayName(const Instance& instance)
{
    std::string text = "#" + std::to_string(instance.id) + " (";
    const std::string& address = instance.customAddress.empty() ? instance.address : instance.customAddress;
    if (!address.empty())
        text += address + ", ";
    return text + portIdentityToString(instance.portIdentity()) + ")";
}

Instance::Instance(Dataset* dataset, Device* device, std::uint16_t portNumber, Scope* scope)
    : dataset(dataset), device(device), portNumber(portNumber), scope(scope)
{
    auto lock = lockData();
    clear();
    setup();
}

Instance::~Instance()
{
    // Normally stopped already: the dataset retires an instance and deletes it later.
    stopThread();
    packets.clear();
    for (auto& list : packetsByKind)
        list.clear();
    reset(false);
    if (!retired)
        unchargeMemory(sizeof(Instance));
}

void Instance::retire()
{
    threadRunning = false;
    {
        std::lock_guard wait(waitMutex);
        stopRequested = true;
    }
    waitCondition.notify_all();
    packets.clear();
    for (auto& list : packetsByKind)
        list.clear();
    reset(false);
    device = nullptr;
    scope = nullptr;
    if (!retired)
        unchargeMemory(sizeof(Instance));
    retired = true;
}

void Instance::resetIdCounter()
{
    auto lock = lockData();
    instanceIdCounter = 0;
}

void Instance::clear()
{
    packets.clear();
    for (auto& list : packetsByKind)
        list.clear();
    packetCount = 0;
    arrivalTimes = {};
    utcOffset = 0xFFFF;
    stepsRemoved = 0xFFFF;
    timeSource = 0;
    logIntervals.fill(-8);
    delayMechanism = scope && scope->version == PtpVersion::v1 ? DelayMechanism::e2e : DelayMechanism::none;
    timestampMechanism = 0;
    leap61 = leap59 = timescale = timeTraceable = frequencyTraceable = -1;
    announceReceiptTimeout = 0xFF;
    reset(false);
}

void Instance::setup()
{
    chargeMemory(sizeof(Instance));
    Quorvane* service = Quorvane::getInstance();
    if (!service)
        return;
    Dataset& cache = service->cache;
    while (cache.instances.findById(instanceIdCounter, nullptr, 1))
        ++instanceIdCounter;
    if (dataset && dataset->isCurrent()) {
        Instance* twin = device ? cache.findInstance(device->clockIdentity, portNumber, nullptr) : nullptr;
        if (twin) {
            id = twin->id;
            enforcedParent = twin->enforcedParent;
            enforceParent = twin->enforceParent;
            customAddress = twin->customAddress;
            connectionColor = twin->connectionColor;
            customColor = twin->customColor;
        } else {
            id = static_cast<std::int64_t>(instanceIdCounter++);
        }
        href = "/api/current/instances/$" + std::to_string(id);
        static constexpr char digits[] = "0123456789abcdef";
        color = "#";
        for (int i = 0; i < 6; ++i)
            color += digits[std::rand() % 16];
        if (!service->fileImport)
            startWatchdog();
    } else if (id == -1) {
        id = static_cast<std::int64_t>(instanceIdCounter);
    }
}

void Instance::reset(bool keepState)
{
    capturesStopped = false;
    syncRecords.clear();
    sequenceIdSync = sequenceIdRequest = sequenceIdAnnounce = -1;
    if (keepState)
        return;
    latestTimestamp = {};
    grandmasterQuality = previousGrandmasterQuality = ClockQuality{};
    parentDevice = nullptr;
    parent = nullptr;
    parentConfidence = 0;
    grandmasterDevice = nullptr;
    grandmaster = nullptr;
    peers.clear();
    previousState = portState = PortState::notEvaluated;
    stateExternal = false;
    stateHoldUntil = 0;
    clearIllegalMaster();
    localQuality = previousLocalQuality = ClockQuality{};
    ctoNsPrecision = ctoHwTimestamp = measuredOffsetHwTimestamp = measuredDelayHwTimestamp = false;
    activeThresholds.clear();
    for (std::int32_t metric = 0; metric < 10; ++metric)
        dropSeries(metric);
}

void Instance::dropSeries(std::int32_t metric)
{
    unchargeMemory(static_cast<std::uint32_t>(series[metric].size() * sizeof(Sample)));
    series[metric].clear();
}

void Instance::releaseChunk(const MemoryChunk& chunk, std::int64_t lastId)
{
    auto& list = packets.items();
    for (std::uint32_t i = 0; i < packets.size();) {
        Packet* packet = list[i];
        if (packet->id > lastId)
            break;
        if (!chunk.contains(packet->data)) {
            ++i;
            continue;
        }
        if (packet->messageKind >= 0 && packet->messageKind <= 15) {
            auto& kindList = packetsByKind[scopeListKind(packet->messageKind)];
            kindList.erase(kindList.indexOf(packet));
        }
        packets.erase(i);
    }
}

void Instance::forgetInstance(const Instance* other)
{
    if (parent == other) {
        parent = nullptr;
        parentDevice = nullptr;
        parentConfidence = 0;
    }
    if (grandmaster == other)
        grandmaster = nullptr;
    std::erase_if(peers, [other](const PeerEntry& peer) { return peer.peer == other; });
}

void Instance::forgetDevice(const Device* other)
{
    if (parentDevice == other) {
        parentDevice = nullptr;
        parent = nullptr;
        parentConfidence = 0;
    }
    if (grandmasterDevice == other) {
        grandmasterDevice = nullptr;
        grandmaster = nullptr;
    }
    if (device == other)
        device = nullptr;
}

std::int64_t Instance::latestValue(std::int32_t metric) const
{
    if (metric < 0 || metric > 9 || series[metric].empty())
        return 0;
    return series[metric].back().value;
}

PortIdentity Instance::portIdentity() const
{
    return {device ? device->clockIdentity : ClockIdentity{}, portNumber};
}

nlohmann::json Instance::field(const std::string& key) const
{
    if (key == "id")
        return id;
    if (key == "device")
        return device ? nlohmann::json(device->id) : nlohmann::json();
    if (key == "portIdentity")
        return portIdentity().toJson();
    if (key == "port")
        return portNumber;
    if (key == "scope")
        return scope ? nlohmann::json(scope->id) : nlohmann::json();
    if (key == "address")
        return utf8Text(address);
    if (key == "color")
        return color;
    if (key == "packetCount") {
        nlohmann::json counts = nlohmann::json::object();
        for (std::int32_t kind = 0; kind < 16; ++kind)
            if (kind != MessageKind::syncReq && kind != MessageKind::syncReqFollowUp)
                counts[messageKindName(kind)] = packetsByKind[kind].size();
        counts["total"] = packetCount;
        counts["inStore"] = packets.size();
        return counts;
    }
    if (key == "intervals") {
        nlohmann::json rates = nlohmann::json::object();
        for (std::int32_t kind = 0; kind < 16; ++kind)
            if (kind != MessageKind::syncReq && kind != MessageKind::syncReqFollowUp)
                rates[messageKindName(kind)] = messageRateText(logIntervals[kind]);
        return rates;
    }
    if (key == "latestTimestamp")
        return timeValueToJson(static_cast<std::uint64_t>(latestTimestamp.seconds),
                               static_cast<std::uint32_t>(latestTimestamp.nanoseconds));
    if (key == "parentDevice")
        return idOrNull(parentDevice, parentDevice ? parentDevice->id : 0);
    if (key == "grandmasterDevice")
        return idOrNull(grandmasterDevice, grandmasterDevice ? grandmasterDevice->id : 0);
    if (key == "parent")
        return idOrNull(parent, parent ? parent->id : 0);
    if (key == "grandmaster")
        return idOrNull(grandmaster, grandmaster ? grandmaster->id : 0);
    if (key == "grandmasterQuality")
        return grandmasterQuality.toJson();
    if (key == "localQuality")
        return localQuality.toJson();
    if (key == "clients" || key == "servers") {
        const std::uint8_t role = key == "clients" ? 0 : 1;
        nlohmann::json list = nlohmann::json::array();
        for (const PeerEntry& peer : peers)
            if (peer.role == role && peer.peer)
                list.push_back(peer.peer->id);
        return list;
    }
    if (key == "utcOffset")
        return utcOffset;
    if (key == "stepsRemoved")
        return stepsRemoved;
    if (key == "timeSource")
        return timeSourceName(static_cast<std::int32_t>(timeSource));
    if (key == "state")
        return portStateDisplayName(portState);
    if (key == "illegalMaster")
        return illegalMaster;
    if (key == "decisiveParameter")
        return decisiveParameter;
    if (key == "delayMechanism")
        return delayMechanismName(delayMechanism);
    if (key == "timestampMechanism")
        return timestampMechanismName(timestampMechanism);
    const std::pair<const char*, std::int8_t> flags[] = {{"leap61", leap61},
                                                         {"leap59", leap59},
                                                         {"timescale", timescale},
                                                         {"timeTraceable", timeTraceable},
                                                         {"frequencyTraceable", frequencyTraceable}};
    for (const auto& [name, value] : flags)
        if (key == name)
            return value != 0;
    if (key == "announceReceiptTimeout")
        return announceReceiptTimeout;
    const std::pair<const char*, bool> stamps[] = {{"ctoHwTimestamp", ctoHwTimestamp},
                                                   {"ctoNsPrecision", ctoNsPrecision},
                                                   {"measuredOffsetHwTimestamp", measuredOffsetHwTimestamp},
                                                   {"measuredDelayHwTimestamp", measuredDelayHwTimestamp}};
    for (const auto& [name, value] : stamps)
        if (key == name)
            return value;
    for (std::int32_t metric = 0; metric < 10; metric += 2) {
        const std::string base = seriesNames[metric];
        const auto& values = series[metric];
        if (key == base + "Real")
            return values.empty() ? nlohmann::json() : nlohmann::json(values.back().value);
        if (key == base + "Abs")
            return values.empty() ? nlohmann::json()
                                  : nlohmann::json(values.back().value < 0 ? 0 - static_cast<std::uint64_t>(values.back().value)
                                                                           : static_cast<std::uint64_t>(values.back().value));
        if (key == base + "Delta")
            return series[metric + 1].empty() ? nlohmann::json() : nlohmann::json(series[metric + 1].back().value);
        if (key == base + "Count")
            return values.size();
        if (key == base + "Latest")
            return values.empty() ? 0 : values.back().time;
    }
    if (key == "sequenceIDSync")
        return sequenceIdSync;
    if (key == "sequenceIDRequest")
        return sequenceIdRequest;
    if (key == "sequenceIDAnnounce")
        return sequenceIdAnnounce;
    if (key == "custom")
        return {{"parentPortIdentity", enforcedParent.toJson()},
                {"enforceParent", enforceParent},
                {"address", utf8Text(customAddress)},
                {"connectionColor", utf8Text(connectionColor)},
                {"color", utf8Text(customColor)}};
    if (key == "_links") {
        nlohmann::json links = {{"self", href}, {"device", device ? device->href : std::string()}};
        if (parent)
            links["parent"] = parent->href;
        if (grandmaster)
            links["grandmaster"] = grandmaster->href;
        if (parentDevice)
            links["parentDevice"] = parentDevice->href;
        if (grandmasterDevice)
            links["grandmasterDevice"] = grandmasterDevice->href;
        if (scope)
            links["scope"] = scope->href;
        return links;
    }
    // The sub-paths and the sample arrays of "statistics" come with the measurement series.
    return nullptr;
}

nlohmann::json listElementJson(const Instance& instance, std::int64_t index)
{
    return instance.toJson(index, true);
}

nlohmann::json Instance::toJson(std::int64_t index, bool full) const
{
    nlohmann::json json = {{"id", field("id")}};
    if (index >= 0)
        json["_index"] = index;
    const auto put = [&](const char* key) { json[key] = field(key); };
    if (full) {
        for (const char* key : {"device", "port", "scope", "packetCount", "intervals"})
            put(key);
        if (latestTimestamp.seconds != 0 || latestTimestamp.nanoseconds != 0)
            put("latestTimestamp");
        for (const char* key : {"parentDevice", "parent", "grandmasterDevice", "grandmaster", "_links"})
            put(key);
    } else {
        json["portID"] = portNumber;
        if (scope) {
            json["version"] = ptpVersionName(scope->version);
            json["protocol"] = transportName(scope->protocol);
            json["domain"] = scope->field("domain");
            json["vlanID"] = scope->field("vlanID");
        }
        if (grandmasterDevice)
            json["grandmasterID"] = clockIdentityToString(grandmasterDevice->clockIdentity);
        if (parentDevice || parent) {
            nlohmann::json parentJson = nlohmann::json::object();
            if (parentDevice)
                parentJson["clockID"] = clockIdentityToString(parentDevice->clockIdentity);
            if (parent)
                parentJson["portID"] = parent->portNumber;
            json["parent"] = parentJson;
        }
    }
    put("address");
    put("color");
    if (grandmasterQuality.valid)
        put("grandmasterQuality");
    if (inState(portState, {PortState::client, PortState::clientServer}))
        put("servers");
    if (inState(portState, {PortState::server, PortState::clientServer}))
        put("clients");
    if (utcOffset != 0xFFFF)
        put("utcOffset");
    if (stepsRemoved != 0xFFFF)
        put("stepsRemoved");
    if (timeSource != 0)
        put("timeSource");
    put("state");
    if (inState(portState, {PortState::preMaster, PortState::master})) {
        put("illegalMaster");
        if (illegalMaster)
            put("decisiveParameter");
    }
    put("delayMechanism");
    put("timestampMechanism");
    if (localQuality.valid)
        put("localQuality");
    const std::pair<const char*, std::int8_t> flags[] = {{"leap61", leap61},
                                                         {"leap59", leap59},
                                                         {"timescale", timescale},
                                                         {"timeTraceable", timeTraceable},
                                                         {"frequencyTraceable", frequencyTraceable}};
    for (const auto& [name, value] : flags)
        if (value != -1)
            put(name);
    if (announceReceiptTimeout != 0xFF)
        put("announceReceiptTimeout");
    const std::pair<std::int32_t, const char*> measured[] = {{8, "ctoHwTimestamp"},
                                                             {4, "measuredOffsetHwTimestamp"},
                                                             {6, "measuredDelayHwTimestamp"},
                                                             {0, nullptr},
                                                             {2, nullptr}};
    for (const auto& [metric, stamp] : measured) {
        const std::string base = seriesNames[metric];
        if (!series[metric].empty()) {
            json[base + "Real"] = field(base + "Real");
            json[base + "Abs"] = field(base + "Abs");
            if (stamp)
                put(stamp);
            if (metric == 8)
                put("ctoNsPrecision");
        }
        if (!series[metric + 1].empty())
            json[base + "Delta"] = field(base + "Delta");
        json[base + "Count"] = field(base + "Count");
        json[base + "Latest"] = field(base + "Latest");
    }
    if (sequenceIdSync != -1)
        put("sequenceIDSync");
    if (sequenceIdRequest != -1)
        put("sequenceIDRequest");
    if (sequenceIdAnnounce != -1)
        put("sequenceIDAnnounce");
    put("custom");
    return json;
}

} // namespace qv2::model
