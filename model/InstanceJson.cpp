// The JSON views of an instance: single keys for the path queries, the full and compact
// views, the store entry and the customisation read back from the store or the API.
#include "model/Instance.h"
#include "model/InstanceView.h"

#include <algorithm>
#include <ctime>
#include <string_view>

#include "capture/PacketJson.h"
#include "core/ConfigVocabulary.h"
#include "core/Quorvane.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/JsonText.h"
#include "model/Scope.h"

namespace qv2::model {

// Copies an instance into a detached view and answers JSON from that copy alone. Instance::field
// and Instance::toJson choose which costly parts to copy, InstanceView::take fills them, and
// InstanceView::field turns one key into a value; the full and compact views are mostly built from
// those same keys. The way back is narrower: only id, port identity and customisation are stored,
// and reading them goes through the text parser here. A view must be taken with the parts its
// reader needs, because parts not taken read as empty.
PortIdentity parsePortIdentity(const std::string& text)
{
    // Returned whole for any malformed text. Its placeholder port makes isEnforcedParentUsable
    // refuse it as a designated parent.
    const PortIdentity none{{}, PortIdentity::placeholderPort};
    const std::size_t colon = text.find(':');
    // The first colon separates clock and port, and at least one character must follow it.
    if (colon == std::string::npos || colon + 1 == text.size())
        return none;
    std::uint16_t port = 0;
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        // One character that is no digit rejects the whole text, so "7a" does not become port 7.
        if (text[i] < '0' || text[i] > '9')
            return none;
        // Larger numbers wrap: "65541" ends as 5.
        port = static_cast<std::uint16_t>(port * 10 + (text[i] - '0'));  // kept in 16 bits
    }
    return {parseClockIdentity(text.substr(0, colon)), port};
}

InstanceView::InstanceView(const Instance& instance, unsigned parts)
{
    take(instance, parts);
}

// The plain members are copied on each call. The newest packet's time, the full series and the
// texts about scope, grandmaster and parent cost more and are copied only when parts asks for
// them.
void InstanceView::take(const Instance& instance, unsigned parts)
{
    // Every member is written, those that may stay unset too: this copy may hold another
    // instance's view.
    const auto link = [](Link& to, const auto* object) {
        // The flag tells a missing object from one whose id is 0.
        to.set = object != nullptr;
        to.id = object ? object->id : 0;
        if (object)
            to.href = object->href;
        else
            to.href.clear();
    };
    id = instance.id;
    href = instance.href;
    link(device, instance.device);
    link(scope, instance.scope);
    link(parentDevice, instance.parentDevice.get());
    link(parent, instance.parent.get());
    link(grandmasterDevice, instance.grandmasterDevice.get());
    link(grandmaster, instance.grandmaster.get());
    portIdentity = instance.portIdentity();
    address = instance.address;
    color = instance.color;
    for (std::size_t kind = 0; kind < kindCounts.size(); ++kind)
        kindCounts[kind] = instance.packetsByKind[kind].size();
    // The count is kept apart from the packets still held, which is why the JSON shows both total
    // and inStore.
    packetCount = instance.packetCount;
    inStore = instance.packets.size();
    logIntervals = instance.runs.intervals();
    for (std::size_t kind = 0; kind < runMessages.size(); ++kind) {
        const auto k = static_cast<std::int32_t>(kind);
        runMessages[kind] = static_cast<std::uint8_t>(instance.runs.held(k));
        // Nanoseconds to seconds: 2500000000 becomes 2.5.
        runSpans[kind] = static_cast<double>(instance.runs.heldSpan(k)) / 1e9;
    }
    latestSeconds = instance.latestTimestamp.seconds;
    latestNanoseconds = instance.latestTimestamp.nanoseconds;
    // Stays null when the part was not asked for or no packet is held, and lastHeard then reads as
    // null.
    const Packet* newest = (parts & heardPart) && !instance.packets.empty() ? instance.packets.back() : nullptr;
    heard = newest != nullptr;
    lastHeard = newest ? newest->captureTimestamp() : PacketTime{};
    grandmasterQuality = instance.grandmasterQuality;
    localQuality = instance.localQuality;
    clients.clear();
    servers.clear();
    // Role 0 entries are clients of this port and role 1 entries its servers, as in setPortState.
    // An entry whose peer is gone is left out.
    for (const PeerEntry& peer : instance.peers) {
        if (peer.peer && peer.role == 0)
            clients.push_back(peer.peer->id);
        else if (peer.peer && peer.role == 1)
            servers.push_back(peer.peer->id);
    }
    utcOffset = instance.utcOffset;
    stepsRemoved = instance.stepsRemoved;
    timeSource = instance.timeSource;
    portState = instance.portState;
    // The text is for output, while the number is kept because toJson decides by it which members
    // to show.
    state = portStateDisplayName(instance.portState);
    illegalMaster = instance.illegalMaster;
    decisiveParameter = instance.decisiveParameter;
    delayMechanism = instance.delayMechanism;
    timestampMechanism = instance.timestampMechanism;
    // The order must match flagNames in field and in toJson, which pair name and value by index.
    flags = {instance.leap61, instance.leap59, instance.timescale, instance.timeTraceable,
             instance.frequencyTraceable};
    announceReceiptTimeout = instance.announceReceiptTimeout;
    samples.clear();
    for (std::size_t metric = 0; metric < seriesEnds.size(); ++metric) {
        const auto& values = instance.series[metric];
        // Reset first, so that an empty series does not keep the time and value of the view's
        // former instance.
        seriesEnds[metric] = {};
        seriesEnds[metric].count = values.size();
        if (!values.empty()) {
            seriesEnds[metric].time = values.back().time;
            seriesEnds[metric].value = values.back().value;
        }
        // Empty series are added too, so that the index in samples stays the metric number.
        if (parts & series)
            samples.emplace_back(values.begin(), values.end());
    }
    ctoNsPrecision = instance.ctoNsPrecision;
    ctoHwTimestamp = instance.ctoHwTimestamp;
    measuredOffsetHwTimestamp = instance.measuredOffsetHwTimestamp;
    measuredDelayHwTimestamp = instance.measuredDelayHwTimestamp;
    sequenceIdSync = instance.sequenceIdSync;
    sequenceIdRequest = instance.sequenceIdRequest;
    sequenceIdAnnounce = instance.sequenceIdAnnounce;
    enforcedParent = instance.enforcedParent;
    enforceParent = instance.enforceParent;
    customAddress = instance.customAddress;
    connectionColor = instance.connectionColor;
    customColor = instance.customColor;
    // The compact members are reset before the early return below; otherwise a reused view would
    // show another instance's scope or parent.
    scopeKnown = false;
    scopeVersion = "";
    scopeProtocol = "";
    scopeDomain = nullptr;
    scopeVlanId = nullptr;
    grandmasterClockId.clear();
    parentClockId.clear();
    parentPort = 0;
    if (!(parts & compact))
        return;
    if (const Scope* s = instance.scope) {
        scopeKnown = true;
        scopeVersion = ptpVersionName(s->version);
        scopeProtocol = transportName(s->protocol);
        scopeDomain = s->field("domain");
        scopeVlanId = s->field("vlanID");
    }
    if (instance.grandmasterDevice)
        grandmasterClockId = clockIdentityToString(instance.grandmasterDevice->clockIdentity);
    if (instance.parentDevice)
        parentClockId = clockIdentityToString(instance.parentDevice->clockIdentity);
    if (instance.parent)
        parentPort = instance.parent->portNumber;
}

// A key that is not known gives null rather than an error. raw matters only for the samples of the
// series, which it passes on to their display.
nlohmann::json InstanceView::field(const std::string& key, bool raw) const
{
    // Five keys take a sub-path; a key that starts with one of them answers only as the
    // word itself or the word, "/" and a member.
    for (const char* word : {"packetCount", "intervals", "grandmasterQuality", "localQuality", "statistics"}) {
        const std::string_view prefix(word);
        if (key.compare(0, prefix.size(), prefix) != 0)
            continue;
        // The bare word is answered further down, with the other plain keys.
        if (key.size() == prefix.size())
            break;
        // A longer word such as "intervalsX" is no sub-path and gives null.
        if (key[prefix.size()] != '/')
            return nullptr;
        const std::string member = key.substr(prefix.size() + 1);
        if (prefix == "grandmasterQuality")
            return grandmasterQuality.field(member);
        if (prefix == "localQuality")
            return localQuality.field(member);
        if (prefix == "statistics") {
            // The member must be the exact name of one of the ten metrics. A known metric without
            // samples gives an empty list, an unknown one null.
            for (std::int32_t metric = 0; metric < 10; ++metric)
                if (member == metricName(metric))
                    return seriesJson(metric, raw);
            return nullptr;
        }
        // For packetCount and intervals the whole object is built first and one member picked from
        // it, so "packetCount/total" is the same value as total in the object.
        const nlohmann::json whole = field(word, raw);
        const auto found = whole.find(member);
        return found == whole.end() ? nlohmann::json() : *found;
    }
    // An unset link gives null, so a reader can tell it from id 0.
    const auto linkId = [](const Link& link) { return link.set ? nlohmann::json(link.id) : nlohmann::json(); };
    if (key == "id")
        return id;
    if (key == "device")
        return linkId(device);
    if (key == "portIdentity")
        return portIdentity.toJson();
    if (key == "port")
        return portIdentity.portNumber;
    if (key == "scope")
        return linkId(scope);
    if (key == "address")
        return utf8Text(address);
    if (key == "color")
        return color;
    if (key == "packetCount") {
        nlohmann::json counts = nlohmann::json::object();
        // The two syncReq kinds are left out here, in the intervals and in the current run, so the
        // three objects have the same message kinds.
        for (std::int32_t kind = 0; kind < 16; ++kind)
            if (kind != MessageKind::syncReq && kind != MessageKind::syncReqFollowUp)
                counts[messageKindName(kind)] = kindCounts[static_cast<std::size_t>(kind)];
        counts["total"] = packetCount;
        counts["inStore"] = inStore;
        return counts;
    }
    if (key == "intervals") {
        nlohmann::json rates = nlohmann::json::object();
        for (std::int32_t kind = 0; kind < 16; ++kind)
            if (kind != MessageKind::syncReq && kind != MessageKind::syncReqFollowUp)
                rates[messageKindName(kind)] = messageRateText(logIntervals[static_cast<std::size_t>(kind)]);
        return rates;
    }
    if (key == "currentRun") {
        // What the measured interval of each kind rests on: only the run since the port's last
        // silence, so that a rate read from it never spans one.
        nlohmann::json runs = nlohmann::json::object();
        for (std::int32_t kind = 0; kind < 16; ++kind) {
            if (kind == MessageKind::syncReq || kind == MessageKind::syncReqFollowUp)
                continue;
            const auto k = static_cast<std::size_t>(kind);
            // A single message has no interval to measure, so fewer than two give null instead of
            // a span.
            runs[messageKindName(kind)] = runMessages[k] < 2 ? nlohmann::json()
                                                             : nlohmann::json{{"messages", runMessages[k]},
                                                                              {"span", runSpans[k]}};
        }
        return runs;
    }
    if (key == "lastHeard") {
        // A key of its own, not in the view of every instance: a page that shows when a port
        // was last heard reads it in the same poll as the port, and a list of ports reads it
        // as one column instead of a packet query per port.
        return heard ? nlohmann::json(timeOfDayText(lastHeard.seconds, lastHeard.nanoseconds)) : nlohmann::json();
    }
    if (key == "latestTimestamp")
        return timeValueToJson(static_cast<std::uint64_t>(latestSeconds), static_cast<std::uint32_t>(latestNanoseconds));
    if (key == "parentDevice")
        return linkId(parentDevice);
    if (key == "grandmasterDevice")
        return linkId(grandmasterDevice);
    if (key == "parent")
        return linkId(parent);
    if (key == "grandmaster")
        return linkId(grandmaster);
    if (key == "grandmasterQuality")
        return grandmasterQuality.toJson();
    if (key == "localQuality")
        return localQuality.toJson();
    if (key == "clients")
        return clients;
    if (key == "servers")
        return servers;
    if (key == "utcOffset")
        return utcOffset;
    if (key == "stepsRemoved")
        return stepsRemoved;
    if (key == "timeSource")
        return timeSourceName(static_cast<std::int32_t>(timeSource));
    if (key == "state")
        return state;
    if (key == "illegalMaster")
        return illegalMaster;
    if (key == "decisiveParameter")
        return decisiveParameter;
    if (key == "delayMechanism")
        return delayMechanismName(delayMechanism);
    if (key == "timestampMechanism")
        return timestampMechanismName(timestampMechanism);
    // Same order as the flags array filled by take.
    const char* flagNames[] = {"leap61", "leap59", "timescale", "timeTraceable", "frequencyTraceable"};
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (key == flagNames[i])
            return flags[i] != 0;
    if (key == "announceReceiptTimeout")
        return announceReceiptTimeout;
    const std::pair<const char*, bool> stamps[] = {{"ctoHwTimestamp", ctoHwTimestamp},
                                                   {"ctoNsPrecision", ctoNsPrecision},
                                                   {"measuredOffsetHwTimestamp", measuredOffsetHwTimestamp},
                                                   {"measuredDelayHwTimestamp", measuredDelayHwTimestamp}};
    for (const auto& [name, value] : stamps)
        if (key == name)
            return value;
    // Metrics come in pairs: an even number holds the values and the next odd one their deltas, so
    // 8 goes with 9. Hence the step of two.
    for (std::int32_t metric = 0; metric < 10; metric += 2) {
        const std::string base = metricName(metric);
        const SeriesEnd& newest = seriesEnds[static_cast<std::size_t>(metric)];
        const SeriesEnd& delta = seriesEnds[static_cast<std::size_t>(metric) + 1];
        if (key == base + "Real")
            return newest.count == 0 ? nlohmann::json() : nlohmann::json(newest.value);
        // The negation is done in unsigned arithmetic, since the lowest 64-bit value has no
        // positive signed counterpart: -5 gives 5, and -9223372036854775808 gives
        // 9223372036854775808.
        if (key == base + "Abs")
            return newest.count == 0 ? nlohmann::json()
                                     : nlohmann::json(newest.value < 0 ? 0 - static_cast<std::uint64_t>(newest.value)
                                                                       : static_cast<std::uint64_t>(newest.value));
        if (key == base + "Delta")
            return delta.count == 0 ? nlohmann::json() : nlohmann::json(delta.value);
        if (key == base + "Count")
            return newest.count;
        // Without a sample the time is 0, not null, unlike the value keys.
        if (key == base + "Latest")
            return newest.count == 0 ? 0 : newest.time;
    }
    if (key == "sequenceIDSync")
        return sequenceIdSync;
    if (key == "sequenceIDRequest")
        return sequenceIdRequest;
    if (key == "sequenceIDAnnounce")
        return sequenceIdAnnounce;
    // The member names are those that applyCustom reads, so the stored form can be read back; a
    // rename must be made in both.
    if (key == "custom")
        return {{"parentPortIdentity", enforcedParent.toJson()},
                {"enforceParent", enforceParent},
                {"address", utf8Text(customAddress)},
                {"connectionColor", utf8Text(connectionColor)},
                {"color", utf8Text(customColor)}};
    if (key == "_links") {
        // self and device are written in each case, the links below only when their object is
        // known.
        nlohmann::json links = {{"self", href}, {"device", device.href}};
        const std::pair<const char*, const Link*> optional[] = {{"parent", &parent},
                                                                {"grandmaster", &grandmaster},
                                                                {"parentDevice", &parentDevice},
                                                                {"grandmasterDevice", &grandmasterDevice},
                                                                {"scope", &scope}};
        for (const auto& [name, link] : optional)
            if (link->set)
                links[name] = link->href;
        return links;
    }
    if (key == "statistics") {
        // Only metrics with samples appear, while a path to a single metric also answers for an
        // empty one.
        nlohmann::json all = nlohmann::json::object();
        for (std::int32_t metric = 0; metric < 10; ++metric)
            if (seriesEnds[static_cast<std::size_t>(metric)].count != 0)
                all[metricName(metric)] = seriesJson(metric, raw);
        return all;
    }
    return nullptr;
}

nlohmann::json InstanceView::seriesJson(std::int32_t metric, bool raw) const
{
    nlohmann::json list = nlohmann::json::array();
    // A view taken without the series part has no samples, and the bounds test then leaves the
    // list empty.
    if (static_cast<std::size_t>(metric) < samples.size())
        for (const Sample& sample : samples[static_cast<std::size_t>(metric)])
            list.push_back(timeValueDisplay(sample, raw));
    return list;
}

// A negative index means that the element has no place in a list and leaves out _index. Members
// whose value is unknown are mostly omitted rather than written as null.
nlohmann::json InstanceView::toJson(std::int64_t index, bool full) const
{
    nlohmann::json json = {{"id", field("id", true)}};
    if (index >= 0)
        json["_index"] = index;
    const auto put = [&](const char* key) { json[key] = field(key, true); };
    if (full) {
        for (const char* key : {"device", "port", "scope", "packetCount", "intervals"})
            put(key);
        // Both parts zero means that no timestamp was taken yet.
        if (latestSeconds != 0 || latestNanoseconds != 0)
            put("latestTimestamp");
        for (const char* key : {"parentDevice", "parent", "grandmasterDevice", "grandmaster", "_links"})
            put(key);
    } else {
        // The compact view carries texts in place of links, so a reader can show the port without
        // looking up its scope, parent or grandmaster. They are filled only if the view was taken
        // with the compact part.
        json["portID"] = portIdentity.portNumber;
        if (scopeKnown) {
            json["version"] = scopeVersion;
            json["protocol"] = scopeProtocol;
            json["domain"] = scopeDomain;
            json["vlanID"] = scopeVlanId;
        }
        if (grandmasterDevice.set)
            json["grandmasterID"] = grandmasterClockId;
        // The parent's device and its port are separate links and either may be known alone, so
        // each adds its own member.
        if (parentDevice.set || parent.set) {
            nlohmann::json parentJson = nlohmann::json::object();
            if (parentDevice.set)
                parentJson["clockID"] = parentClockId;
            if (parent.set)
                parentJson["portID"] = parentPort;
            json["parent"] = parentJson;
        }
    }
    put("address");
    put("color");
    if (grandmasterQuality.valid)
        put("grandmasterQuality");
    // A client lists the servers it uses and a server its clients; Client & Server shows both
    // lists.
    if (inState(portState, {PortState::client, PortState::clientServer}))
        put("servers");
    if (inState(portState, {PortState::server, PortState::clientServer}))
        put("clients");
    // 0xFFFF is what setPortState stores when the port follows nobody.
    if (utcOffset != 0xFFFF)
        put("utcOffset");
    if (stepsRemoved != 0xFFFF)
        put("stepsRemoved");
    if (timeSource != 0)
        put("timeSource");
    put("state");
    // The illegal mark has meaning only for a port in a master state, and the reason only when the
    // mark is set.
    if (inState(portState, {PortState::preMaster, PortState::master})) {
        put("illegalMaster");
        if (illegalMaster)
            put("decisiveParameter");
    }
    put("delayMechanism");
    put("timestampMechanism");
    if (localQuality.valid)
        put("localQuality");
    const char* flagNames[] = {"leap61", "leap59", "timescale", "timeTraceable", "frequencyTraceable"};
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i] != -1)
            put(flagNames[i]);
    if (announceReceiptTimeout != 0xFF)
        put("announceReceiptTimeout");
    // The number is the even metric of each pair. The last two have no hardware timestamp mark,
    // hence the null names.
    const std::pair<std::int32_t, const char*> measured[] = {{8, "ctoHwTimestamp"},
                                                             {4, "measuredOffsetHwTimestamp"},
                                                             {6, "measuredDelayHwTimestamp"},
                                                             {0, nullptr},
                                                             {2, nullptr}};
    for (const auto& [metric, stamp] : measured) {
        const std::string base = metricName(metric);
        if (seriesEnds[static_cast<std::size_t>(metric)].count != 0) {
            json[base + "Real"] = field(base + "Real", true);
            json[base + "Abs"] = field(base + "Abs", true);
            if (stamp)
                put(stamp);
            // Only metric 8 has a mark for nanosecond precision.
            if (metric == 8)
                put("ctoNsPrecision");
        }
        // The delta has its own series and can be empty while the value has a sample, so it is
        // tested by itself.
        if (seriesEnds[static_cast<std::size_t>(metric) + 1].count != 0)
            json[base + "Delta"] = field(base + "Delta", true);
        // Written without a sample as well: count and time are then both 0, so a reader finds
        // these two members for each of the five measurements.
        json[base + "Count"] = field(base + "Count", true);
        json[base + "Latest"] = field(base + "Latest", true);
    }
    // -1 means that no sequence ID is held, as after setPortState has reset it.
    if (sequenceIdSync != -1)
        put("sequenceIDSync");
    if (sequenceIdRequest != -1)
        put("sequenceIDRequest");
    if (sequenceIdAnnounce != -1)
        put("sequenceIDAnnounce");
    put("custom");
    return json;
}

// Copies only what the key needs: the full series for "statistics" and its sub-paths, the newest
// packet's time for lastHeard, and otherwise the plain members.
nlohmann::json Instance::field(const std::string& key, bool raw) const
{
    // Ten is the length of "statistics", so "statistics/" with a metric name matches too.
    const bool samples = key.compare(0, 10, "statistics") == 0;
    const unsigned parts = samples               ? InstanceView::series
                           : key == "lastHeard" ? InstanceView::heardPart
                                                : InstanceView::basic;
    return InstanceView(*this, parts).field(key, raw);
}

// Elements of a list are given in the full view, with their index.
nlohmann::json listElementJson(const Instance& instance, std::int64_t index)
{
    return instance.toJson(index, true);
}

nlohmann::json Instance::toJson(std::int64_t index, bool full) const
{
    // The part and the view must agree: the compact layout reads texts that are filled only with
    // InstanceView::compact, and the full layout does not use them.
    return InstanceView(*this, full ? InstanceView::basic : InstanceView::compact).toJson(index, full);
}

nlohmann::json Instance::toStoreJson() const
{
    // State, links and measurements are not stored. The three members are the ones fromStoreJson
    // looks for.
    return {{"id", field("id")}, {"portIdentity", field("portIdentity")}, {"custom", field("custom")}};
}

// Each member is read on its own: one that is missing or of the wrong type is skipped and the
// others still count.
void Instance::fromStoreJson(const nlohmann::json& entry)
{
    if (!entry.is_object())
        return;
    Quorvane* service = Quorvane::getInstance();
    if (const auto found = entry.find("id"); found != entry.end() && found->is_number()) {
        const std::optional<std::int64_t> stored = jsonInteger(*found);
        // A negative id or one that a cached instance already holds is refused, and the instance
        // keeps the id it has. Two instances with one id could not be told apart by a lookup.
        if (stored && *stored >= 0 &&
            !(service && service->cache.instances.findById(static_cast<std::uint64_t>(*stored), nullptr, 1)))
            id = *stored;
    }
    if (const auto found = entry.find("portIdentity"); found != entry.end() && found->is_object())
        if (const std::optional<std::string> text = jsonString(*found, "value")) {
            const PortIdentity identity = parsePortIdentity(*text);
            // The device is looked up only for a real clock identity and while the service exists;
            // otherwise the link stays as it was.
            if (!isClockIdentityEmpty(identity.clockIdentity) && service)
                device = service->cache.getDevice(identity, false);
            // Taken even without a device. Text that could not be parsed gives the placeholder
            // port.
            portNumber = identity.portNumber;
        }
    // An entry without this object leaves the present customisation alone, because applyCustom
    // would reset it.
    if (const auto found = entry.find("custom"); found != entry.end() && found->is_object())
        applyCustom(*found);
}

// Replaces the customisation as a whole: a member missing from the input goes back to its default
// instead of keeping its old value. It only stores the designated parent; the link itself is made
// by applyEnforcedParent.
void Instance::applyCustom(const nlohmann::json& custom)
{
    // The placeholder port makes the designation unusable until a valid one is read below.
    enforcedParent = {{}, PortIdentity::placeholderPort};
    enforceParent = false;
    customAddress.clear();
    connectionColor.clear();
    customColor.clear();
    // Input that is no object therefore clears everything.
    if (!custom.is_object())
        return;
    if (const auto found = custom.find("parentPortIdentity"); found != custom.end() && found->is_object())
        if (const std::optional<std::string> text = jsonString(*found, "value"))
            enforcedParent = parsePortIdentity(*text);
    // Only a real boolean switches enforcement on; a number or a text such as "true" leaves it
    // off.
    if (const auto found = custom.find("enforceParent"); found != custom.end() && found->is_boolean())
        enforceParent = found->get<bool>();
    // Text that is missing ends as an empty string, the same as after the reset.
    customAddress = jsonString(custom, "address").value_or("");
    connectionColor = jsonString(custom, "connectionColor").value_or("");
    customColor = jsonString(custom, "color").value_or("");
}

// Covers the same five members that applyCustom sets, so a new customisation member has to be
// added to both and to the "custom" key. Parent links are not touched.
void Instance::copyCustom(const Instance& other)
{
    enforcedParent = other.enforcedParent;
    enforceParent = other.enforceParent;
    customAddress = other.customAddress;
    connectionColor = other.connectionColor;
    customColor = other.customColor;
}

} // namespace qv2::model
