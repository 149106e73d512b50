// The JSON views of an instance: single keys for the path queries, the full and compact
// views, the store entry and the customisation read back from the store or the API.
#include "model/Instance.h"

#include <ctime>
#include <string_view>

#include "core/ConfigVocabulary.h"
#include "core/Quorvane.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/JsonText.h"
#include "model/Scope.h"

namespace qv2::model {

namespace {

nlohmann::json idOrNull(const void* object, std::int64_t id)
{
    return object ? nlohmann::json(id) : nlohmann::json();
}

} // namespace

PortIdentity parsePortIdentity(const std::string& text)
{
    const PortIdentity none{{}, PortIdentity::placeholderPort};
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon + 1 == text.size())
        return none;
    std::uint16_t port = 0;
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return none;
        port = static_cast<std::uint16_t>(port * 10 + (text[i] - '0'));  // kept in 16 bits
    }
    return {parseClockIdentity(text.substr(0, colon)), port};
}

nlohmann::json Instance::field(const std::string& key, bool raw) const
{
    // Five keys take a sub-path; a key that starts with one of them answers only as the
    // word itself or the word, "/" and a member.
    for (const char* word : {"packetCount", "intervals", "grandmasterQuality", "localQuality", "statistics"}) {
        const std::string_view prefix(word);
        if (key.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (key.size() == prefix.size())
            break;
        if (key[prefix.size()] != '/')
            return nullptr;
        const std::string member = key.substr(prefix.size() + 1);
        if (prefix == "grandmasterQuality")
            return grandmasterQuality.field(member);
        if (prefix == "localQuality")
            return localQuality.field(member);
        if (prefix == "statistics") {
            for (std::int32_t metric = 0; metric < 10; ++metric)
                if (member == metricName(metric))
                    return seriesJson(metric, raw);
            return nullptr;
        }
        const nlohmann::json whole = field(word, raw);
        const auto found = whole.find(member);
        return found == whole.end() ? nlohmann::json() : *found;
    }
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
        const std::string base = metricName(metric);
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
    if (key == "statistics") {
        nlohmann::json all = nlohmann::json::object();
        for (std::int32_t metric = 0; metric < 10; ++metric)
            if (!series[metric].empty())
                all[metricName(metric)] = seriesJson(metric, raw);
        return all;
    }
    return nullptr;
}

nlohmann::json Instance::seriesJson(std::int32_t metric, bool raw) const
{
    nlohmann::json samples = nlohmann::json::array();
    for (const Sample& sample : series[metric])
        samples.push_back(timeValueDisplay(sample, raw));
    return samples;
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
        const std::string base = metricName(metric);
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

nlohmann::json Instance::toStoreJson() const
{
    return {{"id", field("id")}, {"portIdentity", field("portIdentity")}, {"custom", field("custom")}};
}

void Instance::fromStoreJson(const nlohmann::json& entry)
{
    if (!entry.is_object())
        return;
    Quorvane* service = Quorvane::getInstance();
    if (const auto found = entry.find("id"); found != entry.end() && found->is_number()) {
        const std::optional<std::int64_t> stored = jsonInteger(*found);
        if (stored && *stored >= 0 &&
            !(service && service->cache.instances.findById(static_cast<std::uint64_t>(*stored), nullptr, 1)))
            id = *stored;
    }
    if (const auto found = entry.find("portIdentity"); found != entry.end() && found->is_object())
        if (const std::optional<std::string> text = jsonString(*found, "value")) {
            const PortIdentity identity = parsePortIdentity(*text);
            if (!isClockIdentityEmpty(identity.clockIdentity) && service)
                device = service->cache.getDevice(identity, false);
            portNumber = identity.portNumber;
        }
    if (const auto found = entry.find("custom"); found != entry.end() && found->is_object())
        applyCustom(*found);
}

void Instance::applyCustom(const nlohmann::json& custom)
{
    enforcedParent = {{}, PortIdentity::placeholderPort};
    enforceParent = false;
    customAddress.clear();
    connectionColor.clear();
    customColor.clear();
    if (!custom.is_object())
        return;
    if (const auto found = custom.find("parentPortIdentity"); found != custom.end() && found->is_object())
        if (const std::optional<std::string> text = jsonString(*found, "value"))
            enforcedParent = parsePortIdentity(*text);
    if (const auto found = custom.find("enforceParent"); found != custom.end() && found->is_boolean())
        enforceParent = found->get<bool>();
    customAddress = jsonString(custom, "address").value_or("");
    connectionColor = jsonString(custom, "connectionColor").value_or("");
    customColor = jsonString(custom, "color").value_or("");
}

void Instance::copyCustom(const Instance& other)
{
    enforcedParent = other.enforcedParent;
    enforceParent = other.enforceParent;
    customAddress = other.customAddress;
    connectionColor = other.connectionColor;
    customColor = other.customColor;
}

} // namespace qv2::model
