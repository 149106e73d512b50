// Message processing: one decoded PTP message turned into model changes. The packet is
// filed and counted, its sender's device, port and instance are found or created, and
// what the message says about other ports (delay requesters, parents, grandmasters,
// management and monitoring answers) is applied. Every field is read big-endian at its
// offset within the stored bytes; the frame itself is never written.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/Packet.h"
#include "foundation/Logger.h"
#include "foundation/NetworkOrder.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "supervision/SupervisionResponse.h"
#include "model/Scope.h"

namespace qv2::model {

namespace {

ClockIdentity readClockIdentity(const std::uint8_t* p)
{
    ClockIdentity identity;
    std::memcpy(identity.data(), p, identity.size());
    return identity;
}


// Wire time: processing can lag behind in bursts, which would squeeze cycles together.
std::int64_t captureNanoseconds(const Packet& packet)
{
    return nanosecondsOf(packet.captureTimestamp());
}

// n stored bytes at offset within the message body; null without a body or when they
// were not all captured.
const std::uint8_t* bodyBytes(const Packet& packet, std::uint32_t offset, std::uint32_t n)
{
    if (!packet.data() || packet.bodyOffset == 0)
        return nullptr;
    const std::uint64_t start = std::uint64_t{packet.bodyOffset} + offset;
    if (start + n > packet.capLen())
        return nullptr;
    return packet.data() + start;
}

// A TLV of the packet: type, value and value length, the value lying within the stored bytes.
struct Tlv {
    std::uint16_t type = 0;
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
};

std::vector<Tlv> storedTlvs(const Packet& packet)
{
    std::vector<Tlv> tlvs;
    if (!packet.data() || !isPtpV2(packet.version))
        return tlvs;
    for (const std::uint32_t offset : packet.tlvOffsets()) {
        if (std::uint64_t{offset} + 4 > packet.capLen())
            break;
        const std::uint8_t* header = packet.data() + offset;
        const std::uint16_t length = readU16(header + 2);
        if (std::uint64_t{offset} + 4 + length > packet.capLen())
            break;  // an overlong TLV ends the walk
        tlvs.push_back({readU16(header), header + 4, length});
    }
    return tlvs;
}

// Organisation-extension TLV of our maker: OUI 7A-D3-51 and the given 3-byte subtype.
bool isMakerTlv(const Tlv& tlv, const std::uint8_t (&subtype)[3])
{
    static constexpr std::uint8_t oui[3] = {0x7A, 0xD3, 0x51};
    return tlv.type == 0x0003 && tlv.length >= 6 && std::memcmp(tlv.value, oui, 3) == 0 &&
           std::memcmp(tlv.value + 3, subtype, 3) == 0;
}

std::string macText(const std::uint8_t* a)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

// Destination address of the frame in the form Instance::address has; "" when not stored.
std::string destinationAddressText(const Packet& packet)
{
    if (!packet.data())
        return {};
    char text[INET6_ADDRSTRLEN];
    switch (packet.protocol) {
    case Transport::ipv4:
        if (packet.ipOffset && packet.ipOffset + 20u <= packet.capLen() && inet_ntop(AF_INET, packet.data() + packet.ipOffset + 16, text, sizeof text))
            return text;
        break;
    case Transport::ipv6:
        if (packet.ipOffset && packet.ipOffset + 40u <= packet.capLen() && inet_ntop(AF_INET6, packet.data() + packet.ipOffset + 24, text, sizeof text))
            return text;
        break;
    case Transport::ieee8023:
        if (packet.capLen() >= 6)
            return macText(packet.data());
        break;
    default:
        break;
    }
    return {};
}

// The 32-byte PARENT_DATA_SET in wire order, read into host form.
supervision::ParentData readParentDataSet(const std::uint8_t* p)
{
    supervision::ParentData set;
    set.parentPortIdentity.clockIdentity = readClockIdentity(p);
    set.parentPortIdentity.portNumber = readU16(p + 8);
    set.parentStats = (p[10] & 0x01) != 0;
    set.observedParentOffsetScaledLogVariance = readU16(p + 12);
    set.observedParentClockPhaseChangeRate = static_cast<std::int32_t>(readU32(p + 14));
    set.grandmasterPriority1 = p[18];
    set.grandmasterClockClass = p[19];
    set.grandmasterClockAccuracy = p[20];
    set.grandmasterClockVariance = readU16(p + 21);
    set.grandmasterPriority2 = p[23];
    set.grandmasterIdentity = readClockIdentity(p + 24);
    return set;
}

void takeScope(Instance* instance, Scope* scope)
{
    if (scope && instance->portNumber != PortIdentity::placeholderPort)
        instance->scope = scope;
}

void takeScopeWhenNone(Instance* instance, Scope* scope)
{
    if (!instance->scope && instance->portNumber != PortIdentity::placeholderPort)
        instance->scope = scope;
}

// The requesting port of a response: its device and port (with events) and its instance
// (no adoption). Null when the body does not hold the identity.
Instance* requesterOf(Dataset& dataset, const Packet& packet, Scope* scope)
{
    PortIdentity identity;
    if (packet.version == PtpVersion::v1) {
        const std::uint8_t* body = bodyBytes(packet, 10, 8);
        if (!body)
            return nullptr;
        identity.clockIdentity = eui48ToClockIdentity(body);
        identity.portNumber = readU16(body + 6);
    } else {
        const std::uint8_t* body = bodyBytes(packet, 10, 10);
        if (!body)
            return nullptr;
        identity.clockIdentity = readClockIdentity(body);
        identity.portNumber = readU16(body + 8);
    }
    Device* device = dataset.getDevice(identity, true);
    if (!device)
        return nullptr;
    device->addPort(identity.portNumber, true);
    return dataset.getInstance(device, identity.portNumber, scope, false);
}

// The grandmaster a sender names by identity: the device's placeholder port, adopted
// when the real port is known.
Instance* namedGrandmaster(Dataset& dataset, const ClockIdentity& identity, Scope* scope)
{
    Device* device = dataset.getDevice({identity, PortIdentity::placeholderPort}, true);
    if (!device)
        return nullptr;
    Instance* grandmaster = dataset.getInstance(device, PortIdentity::placeholderPort, scope, true);
    if (grandmaster)
        takeScopeWhenNone(grandmaster, scope);
    return grandmaster;
}

// A Delay_Resp answers a Delay_Req its requester sent as a receiver. A requester whose
// requests were heard, and that has announced itself as a master since its last one and
// still does at at, has newer word of its own: a master that hung answers the requests
// queued meanwhile in a burst, and such an answer moves neither the requester's state nor
// its grandmaster.
bool answersAnOldRequest(const Instance& requester, std::int64_t at)
{
    const std::int32_t kind = agingKind(PortState::master, requester.scope && requester.scope->version == PtpVersion::v1,
                                        DelayMechanism::none);
    const std::int64_t announced = requester.runs.newest(kind);
    const std::int64_t requested = requester.runs.newest(MessageKind::delayReq);
    return requested != 0 && announced > requested &&
           inState(requester.portState, {PortState::preMaster, PortState::master}) &&
           !silenceTimesOut(requester.silence(announced, at), requester.runs.limit(kind));
}

void processDelayResp(Dataset& dataset, const Packet& packet, Scope* scope, Instance* sender,
                      const capture::Arrival& arrival)
{
    Instance* requester = requesterOf(dataset, packet, scope);
    if (!requester || requester->portState == PortState::monitor)
        return;
    takeScope(requester, scope);
    const std::int64_t at = arrivalTime(packet, arrival);
    if (answersAnOldRequest(*requester, at))
        return;
    requester->setPortState(PortState::slave, false, false, 0);
    requester->noteReport(packet, arrival);
    // Every master on the segment answers a multicast Delay_Req: the parent the requester's
    // own current answer gives stays, and so does what it learned from that parent.
    if (requester->parent != sender && requester->parentRestsOnOwnAnswer(at))
        return;
    if (requester->setParent(sender, false) && sender->grandmasterQuality.valid)
        requester->setGrandmasterQuality(sender->grandmasterQuality);
    if (sender->stepsRemoved != 0xFFFF)
        requester->stepsRemoved = static_cast<std::uint16_t>(sender->stepsRemoved + 1);
    requester->timeSource = sender->timeSource;
    requester->utcOffset = sender->utcOffset;
}

void processPDelayResp(Dataset& dataset, const Packet& packet, Scope* scope, Instance* sender)
{
    if (!isPtpV2(packet.version))
        return;
    Instance* requester = requesterOf(dataset, packet, scope);
    if (!requester || requester->device->deriveType() != DeviceType::receiverClock)
        return;
    requester->setPortState(PortState::slave, false, false, 0);
    requester->setParent(sender, true);
}

ClockQuality blockQuality(const std::uint8_t* block)
{
    ClockQuality quality;
    quality.valid = 1;
    quality.priority1 = block[0];
    quality.clockClass = block[1];
    quality.clockAccuracy = block[2];
    quality.clockVariance = readU16(block + 3);
    quality.priority2 = block[5];
    quality.grandmasterIdentity = readClockIdentity(block + 6);
    return quality;
}

// The unicast partner's response TLV: utcOffset and, when flagged, the grandmaster block.
void applyResponseTlv(Dataset& dataset, const Packet& packet, Scope* scope, Instance* sender)
{
    static constexpr std::uint8_t responseSubtype[3] = {0x52, 0x65, 0x73};  // "Res"
    for (const Tlv& tlv : storedTlvs(packet)) {
        if (tlv.type != 0x0003)
            continue;
        if (!isMakerTlv(tlv, responseSubtype))
            continue;
        const std::uint8_t* data = tlv.value + 6;
        const std::uint32_t length = tlv.length - 6;
        if (length < 26)
            return;
        const bool withBlock = (readU32(data) & 0x01) != 0;
        if (withBlock && length < 42)
            return;
        sender->utcOffset = readU16(data + 24);
        if (!withBlock)
            return;
        const std::uint8_t* block = data + 26;
        const ClockQuality quality = blockQuality(block);
        const std::uint16_t stepsRemoved = readU16(block + 14);
        const bool ownIdentity = quality.grandmasterIdentity == sender->device->clockIdentity;
        if (ownIdentity && stepsRemoved == 0) {
            sender->setParent(nullptr, true);
            sender->setGrandmaster(sender);
        }
        sender->setGrandmasterQuality(quality);
        sender->stepsRemoved = stepsRemoved;
        if (!ownIdentity) {
            Instance* grandmaster = namedGrandmaster(dataset, quality.grandmasterIdentity, scope);
            if (!grandmaster)
                return;
            if (stepsRemoved == 1)
                sender->setParent(grandmaster, false);
            else
                sender->setGrandmaster(grandmaster);
            // The sender's word about another clock, as a parent data set is.
            ReportedPort said{&quality, sender->scope, true};
            said.role = PortState::server;
            applyReportedPort(*grandmaster, said, {captureNanoseconds(packet), -1});
        }
        return;
    }
}

void processUnicast(Dataset& dataset, const Packet& packet, Scope* scope, Instance* sender, bool request)
{
    Instance* peer = dataset.findInstanceByAddress(destinationAddressText(packet), scope);
    if (peer) {
        if (request) {
            const std::uint8_t* header = packet.ptpV2Header();
            const auto logInterval = static_cast<std::int8_t>(header ? header[33] : 0x7F);
            sender->setPeerInterval(peer, 1, logInterval);
            peer->setPeerInterval(sender, 0, logInterval);
        } else {
            const std::int64_t time = captureNanoseconds(packet);
            sender->addPeer(peer, 0, time);
            peer->addPeer(sender, 1, time);
        }
    }
    if (!request)
        applyResponseTlv(dataset, packet, scope, sender);
}

// Address of a PortAddress value (networkProtocol, addressLength, address) as text.
std::string portAddressToString(std::uint16_t networkProtocol, const std::uint8_t* address, std::uint16_t length)
{
    char text[INET6_ADDRSTRLEN];
    if (networkProtocol == Transport::ipv4 && length == 4 && inet_ntop(AF_INET, address, text, sizeof text))
        return text;
    if (networkProtocol == Transport::ipv6 && length == 16 && inet_ntop(AF_INET6, address, text, sizeof text))
        return text;
    if (networkProtocol == Transport::ieee8023 && length == 6)
        return macText(address);
    return {};
}

// One monitoring data block (value of its TLV); too short a block changes nothing.
void applyMonitoringBlock(Dataset& dataset, const Packet& packet, Scope* scope, Instance* sender,
                          const std::uint8_t* block, std::uint32_t length, const capture::Arrival& arrival)
{
    if (length < 6)
        return;
    const std::uint16_t k = readU16(block + 4);
    if (length < 70u + k)
        return;
    // The node's own answer: its state counts as a management answer's does, and newer
    // traffic of its own outranks it. Its parent data set is its report of another port.
    sender->applyMonitoringState(block[0], packet, arrival);
    const std::string parentAddress = portAddressToString(readU16(block + 2), block + 6, k);
    const std::uint8_t* current = block + 38 + k;
    const std::uint16_t stepsRemoved = readU16(current);
    if (parentAddress != sender->address) {
        dataset.applyParentData(scope, sender, readParentDataSet(block + 6 + k), {captureNanoseconds(packet), -1});
        if (sender->parent && sender->parent->stepsRemoved + 1 == stepsRemoved)
            sender->parent->address = parentAddress;
    }
    sender->applyClockCurrentDataSet(stepsRemoved, readI64(current + 2), readI64(current + 10), &packet);
    const std::uint8_t* time = block + 56 + k;
    const std::uint8_t flags = time[2];
    if (flags & 0x04)
        sender->utcOffset = readU16(time);
    sender->leap61 = flags & 0x01 ? 1 : 0;
    sender->leap59 = flags & 0x02 ? 1 : 0;
    sender->timescale = flags & 0x08 ? 1 : 0;
    sender->timeTraceable = flags & 0x10 ? 1 : 0;
    sender->frequencyTraceable = flags & 0x20 ? 1 : 0;
    sender->timeSource = time[3];
}

void processMonitoringResp(Dataset& dataset, const Packet& packet, Scope* scope, Instance* sender,
                           const capture::Arrival& arrival)
{
    if (!isPtpV2(packet.version))
        return;
    static constexpr std::uint8_t monitoringSubtype[3] = {0x00, 0x00, 0x02};
    const std::vector<Tlv> tlvs = storedTlvs(packet);
    for (const Tlv& tlv : tlvs)
        if (isMakerTlv(tlv, monitoringSubtype))
            applyMonitoringBlock(dataset, packet, scope, sender, tlv.value + 6, tlv.length - 6, arrival);
    for (const Tlv& tlv : tlvs)
        if (tlv.type == 0x21FF)
            applyMonitoringBlock(dataset, packet, scope, sender, tlv.value, tlv.length, arrival);
    // MTIE and clock offset responses carry nothing the model keeps.
    if (Instance* requester = requesterOf(dataset, packet, scope))
        requester->setPortState(PortState::monitor, false, false, 0);
}

void processAnnounce(Dataset& dataset, const Packet& packet, Scope* scope, Instance* sender)
{
    if (!isPtpV2(packet.version))
        return;
    const std::uint8_t* body = bodyBytes(packet, 19, 11);
    if (!body)
        return;
    const ClockIdentity identity = readClockIdentity(body);
    const std::uint16_t stepsRemoved = readU16(body + 8);
    if (stepsRemoved == 0 || identity == sender->device->clockIdentity)
        return;
    Instance* grandmaster = namedGrandmaster(dataset, identity, scope);
    if (!grandmaster)
        return;
    if (stepsRemoved == 1)
        sender->setParent(grandmaster, false);
    else
        sender->setGrandmaster(grandmaster);
    grandmaster->setGrandmasterQuality(sender->grandmasterQuality);
    grandmaster->timeSource = body[10];
    becomeOwnGrandmaster(grandmaster);
    grandmaster->setPortState(PortState::master, false, false, 0);
}

// The 88-byte PTPv1 parent data set, every field right-aligned in 4 bytes.
ParentDataV1 readParentDataSetV1(const std::uint8_t* p)
{
    ParentDataV1 set;
    if (p[3] == 1)
        set.parentIdentity = eui48ToClockIdentity(p + 4);
    set.parentPort = readU16(p + 14);
    set.parentFollowupCapable = p[23] != 0;
    if (p[51] == 1)
        set.grandmasterIdentity = eui48ToClockIdentity(p + 52);
    set.grandmasterPort = readU16(p + 62);
    set.grandmasterStratum = p[67];
    std::memcpy(set.grandmasterIdentifier, p + 68, 4);
    set.grandmasterVariance = readU16(p + 74);
    set.grandmasterPreferred = p[79] != 0;
    set.grandmasterIsBoundaryClock = p[83] != 0;
    return set;
}

void applyHeldAnswer(Dataset& dataset, Scope* scope, Instance* sender)
{
    const Instance::HeldParentAnswer answer = sender->heldParentAnswer;
    sender->heldParentAnswer = {};
    const ParentReport report{answer.time, answer.sequence};
    if (answer.v1)
        dataset.applyParentDataV1(scope, sender, readParentDataSetV1(answer.set.data()), report);
    else
        dataset.applyParentData(scope, sender, readParentDataSet(answer.set.data()), report);
}

// A parent data set answer counts only with the port state its node reports in the same
// management cycle: the state of an earlier cycle may be a live port that has since lost
// its parent, and a dead grandmaster would come back. So it waits for that cycle's port
// answer, or takes the one just before it; one whose cycle brings no port state is
// dropped. One answer waits per port. A node that never reported its port state has its
// parent data applied as it comes.
void holdParentAnswer(Instance& sender, const Packet& packet, const std::uint8_t* set, bool v1)
{
    Instance::HeldParentAnswer& held = sender.heldParentAnswer;
    held.sequence = packet.sequenceId();
    held.time = captureNanoseconds(packet);
    held.v1 = v1;
    std::copy(set, set + (v1 ? 88 : 32), held.set.begin());
}

// Settles the waiting answer against the node's newest port answer, after every management
// answer of the node.
void releaseParentAnswer(Dataset& dataset, Scope* scope, Instance* sender)
{
    const Instance::HeldParentAnswer& held = sender->heldParentAnswer;
    if (held.sequence < 0)
        return;
    if (sender->portAnswerSequence < 0) {
        applyHeldAnswer(dataset, scope, sender);
        return;
    }
    if (sameManagementCycle(held.sequence, held.time, sender->portAnswerSequence, sender->portAnswerTime))
        applyHeldAnswer(dataset, scope, sender);
    else if (sender->portAnswerTime > held.time)
        sender->heldParentAnswer = {};  // a later cycle reported the port: this one brought none
}

void processManagementV2(Dataset& dataset, const Packet& packet, Scope* scope, Instance* sender)
{
    const std::uint8_t* action = bodyBytes(packet, 12, 1);
    if (!action || (*action & 0x0F) != ManagementAction::resp)
        return;
    for (const Tlv& tlv : storedTlvs(packet)) {
        // managementId PARENT_DATA_SET, the 32-byte data set after the 2-byte id
        if (tlv.type != 0x0001 || tlv.length <= 33 || readU16(tlv.value) != 0x2002)
            continue;
        holdParentAnswer(*sender, packet, tlv.value + 2, false);
    }
    releaseParentAnswer(dataset, scope, sender);
}

// The PTPv1 parent data set answer (management key 13).
void processManagementV1(Dataset& dataset, const Packet& packet, Scope* scope, Instance* sender)
{
    const std::uint8_t* head = bodyBytes(packet, 15, 5);
    const std::uint8_t* p = head && head[0] == 13 && readU16(head + 3) > 87 ? bodyBytes(packet, 20, 88) : nullptr;
    if (p)
        holdParentAnswer(*sender, packet, p, true);
    releaseParentAnswer(dataset, scope, sender);
}

} // namespace

ClockIdentity eui48ToClockIdentity(const std::uint8_t* eui48)
{
    return {eui48[0], eui48[1], eui48[2], 0xFF, 0xFE, eui48[3], eui48[4], eui48[5]};
}

capture::Arrival Dataset::arrivalOf(const Packet& packet, const capture::Arrival& arrival)
{
    capture::Arrival taken = arrival;
    if (taken.time == 0)
        taken.time = arrivalTime(packet);
    if (!taken.watch) {
        taken.watch = looseWatch.get();
        // No capture numbered our cycles: they are known from their answers.
        if (taken.cycle == 0 && answersOurCycle(packet))
            taken.cycle = looseWatch->answeredCycle(packet.sequenceId(), nanosecondsOf(packet.captureTimestamp()),
                                                    packet.interval);
    }
    return taken;
}

void Dataset::processPacket(Packet* packet, const capture::Arrival& arrival)
{
    if (!packet)
        return;
    statistics.lastPacket = packet;
    addPacket(packet);
    countPacket(*packet);
    if (packet->segmentID != 0xFFFF)
        getSegment(packet->segmentID);

    const bool request = packet->isManagementRequest();
    Scope* scope = nullptr;
    if (request) {
        // A request describes the asker, not the network: filed, never a scope of its own.
        if (Scope* found = findScopeForPacket(*packet))
            found->addPacket(packet);
        else
            markDuplicate(kindPackets[kindListIndex(packet->messageKind)], *packet);
    } else {
        scope = getScopeForPacket(*packet);
        if (scope)
            scope->addPacket(packet);
    }

    if (packet->originID() != -1) {
        // Duplicates can be half of the traffic (redundant networks): describe only when logged.
        if (qlog().accepts(logTrace))
            qlog().trace("Skip evaluation of %s (duplicate?)", packet->describe(true, true, true, true, true).c_str());
        statistics.lastPacket = nullptr;
        return;
    }

    const PortIdentity identity = packet->sourcePortIdentity();
    Device* device = getDevice(identity, true);
    if (!device) {
        statistics.lastPacket = nullptr;
        return;
    }
    device->addPort(identity.portNumber, true);
    if (request || !scope) {
        if (request)
            device->everMonitored = true;
        statistics.lastPacket = nullptr;
        return;
    }

    const std::int32_t kind = packet->messageKind;
    const bool adopt = kind == MessageKind::sync || kind == MessageKind::followUp || kind == MessageKind::delayResp ||
                       kind == MessageKind::announce;
    Instance* sender = getInstance(device, identity.portNumber, scope, adopt);
    if (!sender) {
        // Refused: the instances' share of memory is used up. The packet stays filed.
        statistics.lastPacket = nullptr;
        return;
    }
    takeScope(sender, scope);
    const capture::Arrival taken = arrivalOf(*packet, arrival);
    const Instance* grandmasterBefore = sender->grandmaster;
    sender->processPacket(packet, taken);

    switch (kind) {
    case MessageKind::delayResp:
        processDelayResp(*this, *packet, scope, sender, taken);
        break;
    case MessageKind::pDelayResp:
        processPDelayResp(*this, *packet, scope, sender);
        break;
    case MessageKind::syncReq:
    case MessageKind::syncReqFollowUp:
        if (isPtpV2(packet->version))
            processUnicast(*this, *packet, scope, sender, true);
        break;
    case MessageKind::syncResp:
    case MessageKind::syncRespFollowUp:
        if (isPtpV2(packet->version))
            processUnicast(*this, *packet, scope, sender, false);
        break;
    case MessageKind::monitoringResp:
        processMonitoringResp(*this, *packet, scope, sender, taken);
        break;
    case MessageKind::announce:
        processAnnounce(*this, *packet, scope, sender);
        // A master's own Announce names its grandmaster first hand: the ports that follow it
        // follow that grandmaster, whatever older answers of theirs said.
        if (sender->grandmaster != grandmasterBefore)
            for (Instance* follower : dependentInstances(sender))
                if (follower->parent == sender && follower->grandmaster != sender->grandmaster) {
                    follower->setGrandmaster(sender->grandmaster);
                    if (sender->grandmasterQuality.valid)
                        follower->setGrandmasterQuality(sender->grandmasterQuality);
                }
        break;
    case MessageKind::management:
        if (packet->version == PtpVersion::v1)
            processManagementV1(*this, *packet, scope, sender);
        else if (isPtpV2(packet->version))
            processManagementV2(*this, *packet, scope, sender);
        break;
    default:
        break;
    }
    statistics.lastPacket = nullptr;
}

} // namespace qv2::model
