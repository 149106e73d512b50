/*
 * Files decoded packets into their PTP contexts and follows the grandmaster of each. Every
 * constructor fills in the identifying values and then runs setup, which binds the packet lists to
 * the dataset and settles the id. addPacket checks a packet against those filed earlier, pairs
 * monitoring halves, then files a handle in the overall list and in one per kind. trackGrandmaster
 * chooses a port and setGrandmaster records its identity. toJson and field write the values that
 * fromStoreJson reads back.
 */
#include "model/Scope.h"

#include <algorithm>
#include <cstring>

#include "capture/OwnRequests.h"
#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/JsonText.h"
#include "model/Segment.h"

namespace qv2::model {

namespace {

std::uint64_t scopeIdCounter = 0; // dataMutex

// Longest subdomain name a scope keeps (the field is 16 bytes with its zero byte).
constexpr std::size_t subdomainMax = 15;

// Version class for matching: PTPv2 and PTPv2.1 share one.
std::int32_t versionClass(std::int32_t version)
{
    return isPtpV2(version) ? 2 : version;
}

// strnlen stops after 15 bytes, so a name that fills its field without a zero byte is cut to the
// length setSubdomain stores, and matches can compare the two. No PTPv1 header gives an empty
// name.
std::string packetSubdomain(const Packet& packet)
{
    const std::uint8_t* header = packet.ptpV1Header();
    if (!header)
        return {};
    const char* field = reinterpret_cast<const char*>(header + 4);
    return std::string(field, strnlen(field, subdomainMax));
}

bool isUnicastV2(const Packet& packet)
{
    const std::uint8_t* header = packet.ptpV2Header();
    return header && (header[6] & 0x04) != 0;
}

// The header byte is a signed power of two in seconds, hence the cast: 0xFD reads as -3, a message
// every 1/8 second.
std::int8_t logMessageInterval(const Packet& packet)
{
    const std::uint8_t* header = packet.ptpV2Header();
    return header ? static_cast<std::int8_t>(header[33]) : 0;
}

} // namespace

// Pairing can change the kind of a packet that is already filed, for example from sync to syncReq.
// Both map to one list, so the packet need not move and removal by its new kind still finds it.
std::int32_t scopeListKind(std::int32_t kind)
{
    switch (kind) {
    case MessageKind::syncReq:
    case MessageKind::syncResp:
        return MessageKind::sync;
    case MessageKind::syncReqFollowUp:
    case MessageKind::syncRespFollowUp:
        return MessageKind::followUp;
    default:
        return kind;
    }
}

std::string sdoIdText(std::uint16_t sdoId)
{
    if (sdoId == 256)
        return "gPTP";
    char text[16];
    std::snprintf(text, sizeof text, "0x%03x", static_cast<unsigned>(sdoId));
    return text;
}

Scope::Scope(Dataset* dataset, std::int32_t version, std::int32_t transport, std::uint8_t domainNumber,
             std::uint16_t vlanId, std::uint16_t sdoId, std::uint16_t segmentId)
    : dataset(dataset), segmentId(segmentId), version(version), protocol(transport), vlanId(vlanId), sdoId(sdoId)
{
    domain[0] = domainNumber;
    setup();
}

Scope::Scope(Dataset* dataset, std::int32_t transport, const std::string& subdomain, std::uint16_t vlanId,
             std::uint16_t segmentId)
    : dataset(dataset), segmentId(segmentId), version(PtpVersion::v1), protocol(transport), vlanId(vlanId)
{
    setSubdomain(subdomain);
    setup();
}

Scope::Scope(Dataset* dataset, const Packet& packet)
    : dataset(dataset), segmentId(packet.segmentID), version(packet.version), protocol(packet.protocol),
      vlanId(packet.vlanId()), sdoId(packet.sdoId())
{
    if (version == PtpVersion::v1)
        setSubdomain(packetSubdomain(packet));
    else
        domain[0] = packet.domainNumber();
    setup();
}

Scope::Scope(Dataset* dataset, const nlohmann::json& entry) : dataset(dataset)
{
    fromStoreJson(entry);
    setup();
}

Scope::~Scope()
{
    clearPackets();
    unchargeMemory(sizeof(Scope));
}

// Needs the identifying values in place, because a scope of the current dataset is looked up in
// the cache by them. Without a service the lists and the accounting are set up, but no id is given
// out.
void Scope::setup()
{
    auto lock = lockData();
    packets.bind(dataset ? &dataset->packets : nullptr);
    bindPacketLists(kindPackets, dataset ? &dataset->packets : nullptr);
    chargeMemory(sizeof(Scope));
    Quorvane* service = Quorvane::getInstance();
    if (!service)
        return;
    Dataset& cache = service->cache;
    // Skips ids the cache already uses. With 0 and 1 taken, a counter at 0 stops at 2; a new
    // current scope gets 2 and leaves the counter at 3.
    while (cache.scopes.findById(scopeIdCounter, nullptr, 1))
        ++scopeIdCounter;
    if (dataset && dataset->isCurrent()) {
        // A scope the cache already knows takes over that id and the user's texts, so both
        // datasets show it under one id.
        if (Scope* twin = cache.findScope(*this)) {
            id = twin->id;
            copyCustom(*twin);
        } else {
            id = static_cast<std::int64_t>(scopeIdCounter++);
        }
        href = "/api/current/scopes/$" + std::to_string(id);
    } else if (id == -1) {
        // The counter is not raised here: once this scope is listed in the cache, the loop above
        // steps over its id.
        id = static_cast<std::int64_t>(scopeIdCounter);
    }
}

void Scope::resetIdCounter()
{
    auto lock = lockData();
    scopeIdCounter = 0;
}

// Clearing all 16 bytes first leaves nothing of a longer former name behind. Copying at most 15
// keeps the last byte zero: a 20-character name loses its last five.
void Scope::setSubdomain(const std::string& text)
{
    domain.fill(0);
    std::memcpy(domain.data(), text.data(), std::min(text.size(), subdomainMax));
}

std::string Scope::subdomainText() const
{
    const char* text = reinterpret_cast<const char*>(domain.data());
    return std::string(text, strnlen(text, subdomainMax));
}

// PTPv1 compares subdomain names. Otherwise both sides must be PTPv2 or PTPv2.1 with the same
// domain number, so a PTPv2 packet matches a PTPv2.1 scope.
bool Scope::matches(const Packet& packet) const
{
    if (packet.protocol != protocol || packet.vlanId() != vlanId || packet.sdoId() != sdoId ||
        packet.segmentID != segmentId)
        return false;
    if (version == PtpVersion::v1 && packet.version == PtpVersion::v1)
        return packetSubdomain(packet) == subdomainText();
    return isPtpV2(version) && isPtpV2(packet.version) && packet.domainNumber() == domain[0];
}

// Dataset, id, compatibility and the user's texts are left out, so a scope can equal its
// counterpart in another dataset. A version that is neither PTPv1 nor a PTPv2 one equals nothing,
// not even itself.
bool Scope::equals(const Scope& other) const
{
    if (protocol != other.protocol || versionClass(version) != versionClass(other.version) ||
        vlanId != other.vlanId || sdoId != other.sdoId || segmentId != other.segmentId)
        return false;
    if (version == PtpVersion::v1)
        return subdomainText() == other.subdomainText();
    return isPtpV2(version) && domain[0] == other.domain[0];
}

void Scope::markCompatibility()
{
    auto lock = lockData();
    version = PtpVersion::v2_1;
    compatibility = true;
}

// Two halves belong together when both are unicast and agree in sequence id, message interval and
// source address; addPacket has already checked that packet is unicast. Example: a
// syncRespFollowUp arrives and its partner is filed as plain sync, so the partner becomes
// syncResp.
void Scope::pairMonitoring(Packet& packet)
{
    std::int32_t partnerList;
    switch (packet.messageKind) {
    case MessageKind::sync:
    case MessageKind::syncReq:
    case MessageKind::syncResp:
        partnerList = MessageKind::followUp;
        break;
    case MessageKind::followUp:
    case MessageKind::syncReqFollowUp:
    case MessageKind::syncRespFollowUp:
        partnerList = MessageKind::sync;
        break;
    default:
        return;
    }
    const PacketHandleList& list = kindPackets[partnerList];
    const std::string address = packet.sourceAddress();
    std::size_t examined = 0;
    // Walks back from the newest packet and gives up after ten entries, which bounds the work per
    // packet. Empty handles count towards the ten.
    for (std::uint32_t i = list.size(); i-- > 0 && examined < 10; ++examined) {
        Packet* found = list.at(i);
        if (!found)
            continue;
        Packet& partner = *found;
        if (!isUnicastV2(partner) || partner.sequenceId() != packet.sequenceId() ||
            logMessageInterval(partner) != logMessageInterval(packet) || partner.sourceAddress() != address)
            continue;
        // The monitoring kind travels on one half only: give it to the other half.
        if (packet.messageKind == MessageKind::sync && partner.messageKind == MessageKind::syncReqFollowUp)
            packet.messageKind = MessageKind::syncReq;
        else if (packet.messageKind == MessageKind::sync && partner.messageKind == MessageKind::syncRespFollowUp)
            packet.messageKind = MessageKind::syncResp;
        else if (packet.messageKind == MessageKind::followUp && partner.messageKind == MessageKind::syncReq)
            packet.messageKind = MessageKind::syncReqFollowUp;
        else if (packet.messageKind == MessageKind::followUp && partner.messageKind == MessageKind::syncResp)
            packet.messageKind = MessageKind::syncRespFollowUp;
        // At most one of the two chains changes a kind: the first needs a partner with a
        // monitoring kind, this one a plain partner.
        if (partner.messageKind == MessageKind::sync && packet.messageKind == MessageKind::syncReqFollowUp)
            partner.messageKind = MessageKind::syncReq;
        else if (partner.messageKind == MessageKind::sync && packet.messageKind == MessageKind::syncRespFollowUp)
            partner.messageKind = MessageKind::syncResp;
        else if (partner.messageKind == MessageKind::followUp && packet.messageKind == MessageKind::syncReq)
            partner.messageKind = MessageKind::syncReqFollowUp;
        else if (partner.messageKind == MessageKind::followUp && packet.messageKind == MessageKind::syncResp)
            partner.messageKind = MessageKind::syncRespFollowUp;
        return;
    }
}

void Scope::addPacket(Packet* packet)
{
    if (!packet || packet->messageKind < 0 || packet->messageKind > 15)
        return;
    // Runs before the packet is filed, so the list passed in holds earlier packets alone.
    markDuplicate(kindPackets[scopeListKind(packet->messageKind)], *packet);
    // May change the packet's kind, but not the list that scopeListKind gives for it below.
    if (isPtpV2(version) && domain[0] == 0 && sdoId == 0 && isUnicastV2(*packet))
        pairMonitoring(*packet);
    // Not lowered when packets are released, so it can exceed the size of the lists.
    ++packetCount;
    packets.pushBack(packet);
    kindPackets[scopeListKind(packet->messageKind)].pushBack(packet);
}

void releasePacketsInChunk(PacketHandleList& packets, KindPacketLists& byKind, const MemoryChunk& chunk,
                           std::int64_t lastId)
{
    // The index moves only past packets that stay, since erase pulls the next one into the same
    // place. Take ids 5, 6, 7 and 9, lastId 7, and 6 outside the chunk: 5 goes, 6 stays and the
    // index becomes 1, 7 goes, 9 ends the walk. That early end relies on ascending ids.
    for (std::uint32_t i = 0; i < packets.size();) {
        const Packet* packet = packets.at(i);
        if (!packet) {  // cannot happen while the dataset drops its packets last
            packets.erase(i);
            continue;
        }
        if (packet->id > lastId)
            break;
        if (!chunk.contains(packet->data())) {
            ++i;
            continue;
        }
        if (packet->messageKind >= 0 && packet->messageKind <= 15) {
            auto& kindList = byKind[scopeListKind(packet->messageKind)];
            kindList.erase(kindList.indexOf(packet));
        }
        packets.erase(i);
    }
}

bool answersOurCycle(const Packet& packet)
{
    return packet.interval != 0 && (packet.flags & PacketFlag::answersOwnRequest) != 0;
}

void Scope::noteCycleAnswer(const capture::Arrival& arrival)
{
    // Only our own cycles ask every port at a known pace: another tool's answer, or one to
    // a request of unknown pace, says nothing of the ports it does not name.
    if (arrival.cycle == 0 || !arrival.watch)
        return;
    auto entry = std::find_if(answeredCycles.begin(), answeredCycles.end(),
                              [&](const AnsweredCycles& e) { return e.watch == arrival.watch->id(); });
    if (entry == answeredCycles.end()) {
        answeredCycles.push_back({arrival.watch->id(), {}});
        entry = answeredCycles.end() - 1;
    }
    auto& numbers = entry->numbers;
    // Turns away repeats and cycles older than all four kept. From empty, cycles 7, 9 and 8 give
    // 0, 7, 8, 9; then 5 replaces the zero, 4 is refused, and 10 pushes out 5.
    if (std::find(numbers.begin(), numbers.end(), arrival.cycle) != numbers.end() || arrival.cycle < numbers[0])
        return;
    // The newest four, ascending: a late answer to an older cycle takes its place among them.
    numbers[0] = arrival.cycle;
    std::sort(numbers.begin(), numbers.end());
}

// Works on the numbers noteCycleAnswer keeps, so the result is at most 4. With 5, 7, 8 and 9 noted
// and cycle 7, the candidates are 8 and 9, each counted if cycleMissable accepts it. Free places
// hold 0 and never count.
std::uint64_t Scope::cyclesMissedSince(const capture::CaptureWatch& watch, std::uint64_t cycle, std::int64_t at) const
{
    if (cycle == 0)
        return 0;
    for (const AnsweredCycles& entry : answeredCycles) {
        if (entry.watch != watch.id())
            continue;
        std::uint64_t missed = 0;
        for (const std::uint64_t number : entry.numbers)
            if (number > cycle && watch.cycleMissable(number, at))
                ++missed;
        return missed;
    }
    return 0;
}

void Scope::releaseChunk(const MemoryChunk& chunk, std::int64_t lastId)
{
    releasePacketsInChunk(packets, kindPackets, chunk, lastId);
}

void Scope::clearPackets()
{
    packets.clear();
    for (auto& list : kindPackets)
        list.clear();
}

// A non-null instance is a candidate to lead the scope; null asks for a replacement among the
// dataset's ports. Null while no port is recorded is no change and starts no search.
void Scope::trackGrandmaster(Instance* instance)
{
    auto lock = lockData();
    // A port whose quality is not known names no grandmaster: taking it would record an
    // empty identity, and the next real switch would pass for the first grandmaster.
    if (instance && !instance->grandmasterQuality.valid)
        return;
    if (instance == grandmasterInstance) {
        // The same port may name a grandmaster the scope has not recorded yet.
        if (instance)
            setGrandmaster(&instance->grandmasterQuality.grandmasterIdentity,
                           dataset ? dataset->statistics.lastPacket : nullptr);
        return;
    }
    // While the recorded port is still master, a newcomer must win the comparison to replace it. A
    // recorded port in another state gives way without one.
    if (instance && grandmasterInstance && grandmasterInstance->portState == PortState::master &&
        Instance::compare(instance, grandmasterInstance, nullptr) != instance)
        return;
    // Saved before the link is overwritten; setGrandmaster drops it again if its device does not
    // carry the former identity.
    previousGrandmasterInstance = grandmasterInstance;
    Packet* packet = dataset ? dataset->statistics.lastPacket : nullptr;
    if (instance) {
        grandmasterInstance = instance;
        setGrandmaster(&instance->grandmasterQuality.grandmasterIdentity, packet);
        return;
    }
    // Searches this scope's master ports with valid quality and no steps removed, that is, ports
    // not fed by another clock. The first is taken as it is, later ones are compared with the best
    // so far.
    Instance* best = nullptr;
    if (dataset)
        for (Instance* candidate : dataset->instances.items())
            if (candidate->scope == this && candidate->portState == PortState::master &&
                candidate->stepsRemoved == 0 && candidate->grandmasterQuality.valid)
                best = best ? Instance::compare(candidate, best, nullptr) : candidate;
    if (best) {
        best->clearIllegalMaster();
        grandmasterInstance = best;
        setGrandmaster(&best->grandmasterQuality.grandmasterIdentity, packet);
    } else {
        grandmasterInstance = nullptr;
        setGrandmaster(nullptr, nullptr);
    }
}

// Null stands for no grandmaster. An unchanged identity returns early, so repeated calls raise no
// further events. After a change, both port links are checked against the identities and dropped
// where the port's device has another clock, as when a port passes on a distant grandmaster.
void Scope::setGrandmaster(const ClockIdentity* identity, Packet* packet)
{
    if (!identity && isClockIdentityEmpty(grandmasterIdentity))
        return;
    if (identity && *identity == grandmasterIdentity)
        return;
    const auto deviceIs = [](const Instance* instance, const ClockIdentity& clock) {
        return instance && instance->device && instance->device->clockIdentity == clock;
    };
    previousGrandmasterIdentity = grandmasterIdentity;
    if (!deviceIs(previousGrandmasterInstance, previousGrandmasterIdentity))
        previousGrandmasterInstance = nullptr;
    grandmasterIdentity = identity ? *identity : ClockIdentity{};
    if (!deviceIs(grandmasterInstance, grandmasterIdentity))
        grandmasterInstance = nullptr;
    // The first grandmaster is silent, because grandmasterKnown is set only afterwards. In the
    // current dataset, A to B and then B to none each raise an event, built when the scope already
    // holds the new identity.
    if (grandmasterKnown && dataset && dataset->isCurrent())
        Quorvane::getInstance()->addEvent(new event::Event(EventKind::grandmasterChangeover, EventSeverity::info,
                                                           packet, this, nullptr, PortIdentity::anyPort, nullptr),
                                          true);
    if (identity)
        grandmasterKnown = true;
}

// The recorded identities stay, so the same grandmaster named again through another port is still
// no changeover.
void Scope::forgetInstance(const Instance* instance)
{
    if (grandmasterInstance == instance)
        grandmasterInstance = nullptr;
    if (previousGrandmasterInstance == instance)
        previousGrandmasterInstance = nullptr;
}

std::string Scope::segmentName() const
{
    if (segmentId == noSegment)
        return "No Segment";
    if (dataset)
        if (const Segment* segment = dataset->segments.findById(segmentId, nullptr, 1))
            if (!segment->name.empty())
                return segment->name;
    return "Segment #" + std::to_string(segmentId);
}

std::string Scope::displayName() const
{
    std::string text;
    if (segmentId != noSegment)
        text += segmentName() + ", ";
    text += ptpVersionName(version);
    if (compatibility)
        text += "/PTPv2";
    text += ", ";
    text += transportName(protocol);
    text += ", ";
    if (version == PtpVersion::v1) {
        text += "Subdomain: " + subdomainText() + ", ";
    } else {
        text += "Domain: " + std::to_string(domain[0]) + ", ";
        if (version > PtpVersion::v2 || sdoId != 0)
            text += "sdoID: " + sdoIdText(sdoId) + ", ";
    }
    text += "VLAN: " + (vlanId == untagged ? std::string("none") : std::to_string(vlanId)) + ", ";
    text += "ID: #" + std::to_string(id);
    return text;
}

// Replaces both texts: a key without usable text empties its field rather than leaving the old
// value.
void Scope::applyCustom(const nlohmann::json& custom)
{
    name = jsonString(custom, "name").value_or("");
    connectionColor = jsonString(custom, "connectionColor").value_or("");
}

void Scope::copyCustom(const Scope& other)
{
    name = other.name;
    connectionColor = other.connectionColor;
}

// Defaults come first, so a missing or unusable key keeps its default. The id is not reset: after
// construction it is -1 until a stored one is accepted here or setup supplies one.
void Scope::fromStoreJson(const nlohmann::json& entry)
{
    segmentId = noSegment;
    version = 0;
    protocol = 0;
    vlanId = untagged;
    sdoId = 0;
    compatibility = false;
    domain.fill(0);
    if (!entry.is_object())
        return;
    if (entry.contains("id")) {
        const auto stored = jsonInteger(entry["id"]);
        Quorvane* service = Quorvane::getInstance();
        // A negative id, or one a cached scope already has, is not taken over; a new scope then
        // gets a fresh one in setup.
        if (stored && *stored >= 0 &&
            !(service && service->cache.scopes.findById(static_cast<std::uint64_t>(*stored), nullptr, 1)))
            id = *stored;
    }
    if (entry.contains("segmentID"))
        if (auto number = jsonInteger(entry["segmentID"]))
            segmentId = static_cast<std::uint16_t>(*number);
    // Read before domain and compatibility, because the version decides how both are taken.
    if (auto text = jsonString(entry, "version"))
        version = ptpVersionFromName(*text);
    if (auto text = jsonString(entry, "protocol"))
        protocol = transportFromName(*text);
    if (entry.contains("domain")) {
        const auto& value = entry["domain"];
        if (value.is_string() && version == PtpVersion::v1)
            setSubdomain(value.get<std::string>());
        else if (auto number = jsonInteger(value))
            domain[0] = static_cast<std::uint8_t>(*number);
    }
    if (version > PtpVersion::v2 && entry.contains("compatibility") && entry["compatibility"].is_boolean())
        compatibility = entry["compatibility"].get<bool>();
    if (auto text = jsonString(entry, "sdoID")) {
        // Reverses sdoIdText: 0x005 becomes 5 and gPTP becomes 256.
        if (text->starts_with("0x") && text->size() > 2)
            sdoId = static_cast<std::uint16_t>(std::strtoul(text->c_str() + 2, nullptr, 16));
        else if (*text == "gPTP")
            sdoId = 256;
    }
    if (entry.contains("vlanID"))
        if (auto number = jsonInteger(entry["vlanID"]))
            vlanId = static_cast<std::uint16_t>(*number);
    if (entry.contains("custom") && entry["custom"].is_object())
        applyCustom(entry["custom"]);
}

// The total covers all packets filed since the scope was made, inStore those still listed.
nlohmann::json Scope::packetCounts() const
{
    nlohmann::json counts = nlohmann::json::object();
    for (std::int32_t kind = 0; kind < 16; ++kind)
        if (kind != MessageKind::syncReq && kind != MessageKind::syncReqFollowUp)
            counts[messageKindName(kind)] = kindPackets[kind].size();
    counts["total"] = packetCount;
    counts["inStore"] = packets.size();
    return counts;
}

// An empty key gives the whole detailed object, packetCount/total a single count, an unknown key
// JSON null. toJson calls back here with non-empty keys, so the mutual calls end after one step.
nlohmann::json Scope::field(const std::string& key) const
{
    if (key.empty())
        return toJson(-1, true);
    if (key == "id")
        return id;
    if (key == "segmentID")
        return segmentId;
    if (key == "segmentName")
        return utf8Text(segmentName());
    if (key == "version")
        return ptpVersionName(version);
    if (key == "protocol")
        return transportName(protocol);
    if (key == "domain")
        return version == PtpVersion::v1 ? nlohmann::json(utf8Text(subdomainText())) : nlohmann::json(domain[0]);
    if (key == "compatibility")
        return compatibility;
    if (key == "sdoID")
        return sdoIdText(sdoId);
    if (key == "vlanID")
        return vlanId == untagged ? nlohmann::json("none") : nlohmann::json(vlanId);
    if (key == "packetCount")
        return packetCounts();
    if (key.starts_with("packetCount/")) {
        const std::string sub = key.substr(12);
        const nlohmann::json counts = packetCounts();
        if (sub.empty())
            return counts;
        const auto it = counts.find(sub);
        return it == counts.end() ? nlohmann::json() : *it;
    }
    if (key == "custom")
        return {{"name", utf8Text(name)}, {"connectionColor", utf8Text(connectionColor)}};
    if (key == "_links")
        return {{"self", href}};
    return nullptr;
}

nlohmann::json Scope::toJson(std::int64_t index, bool detailed) const
{
    nlohmann::json json = {{"id", field("id")}};
    if (index >= 0)
        json["_index"] = index;
    if (segmentId != noSegment) {
        json["segmentID"] = field("segmentID");
        if (!detailed)
            json["segmentName"] = field("segmentName");
    }
    for (const char* key : {"version", "protocol", "domain"})
        json[key] = field(key);
    // Leaving out a zero sdoId for older versions loses nothing, as fromStoreJson starts from 0.
    if (version > PtpVersion::v2) {
        json["compatibility"] = field("compatibility");
        json["sdoID"] = field("sdoID");
    } else if (sdoId != 0) {
        json["sdoID"] = field("sdoID");
    }
    json["vlanID"] = field("vlanID");
    json["custom"] = field("custom");
    if (detailed) {
        json["packetCount"] = field("packetCount");
        json["_links"] = field("_links");
    }
    return json;
}

nlohmann::json Scope::toStoreJson() const
{
    // The detailed view without what only the live model has.
    nlohmann::json json = toJson(-1, true);
    json.erase("packetCount");
    json.erase("_links");
    return json;
}

} // namespace qv2::model
