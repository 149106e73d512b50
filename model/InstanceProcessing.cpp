// What one received PTP message, or one port of a supervision result, changes in the
// instance of the port: packet lists, address, implied port state, mechanisms, the runs
// of its messages, sequence-id continuity, time properties and qualities. The management
// answers are InstanceManagement.cpp's, how long an answered state lasts InstanceAnswers.cpp's.
#include "model/Instance.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/WallClock.h"
#include "foundation/NetworkOrder.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/Scope.h"
#include "model/StoredBytes.h"
#include "supervision/SupervisionResponse.h"

namespace qv2::model {

namespace {

// PTPv2 header bytes 6 and 7; {0, 0} for PTPv1 or a missing header.
std::array<std::uint8_t, 2> flagField(const Packet& packet)
{
    const std::uint8_t* header = packet.ptpV2Header();
    return header ? std::array<std::uint8_t, 2>{header[6], header[7]} : std::array<std::uint8_t, 2>{0, 0};
}

bool twoStep(const Packet& packet)
{
    return (flagField(packet)[0] & 0x02) != 0;
}

// Seconds until which a state from a supervision record holds: 1.5 of its intervals.
std::int64_t holdUntil(std::int64_t seconds, std::uint32_t interval)
{
    return seconds + static_cast<std::int64_t>(interval) * 3 / 2;
}

} // namespace

bool forwardsCorrectedSyncs(const Scope& scope, const Device& device, const std::string& address)
{
    std::int64_t correction = 0;
    bool relayed = false;
    for (std::int32_t k : {MessageKind::sync, MessageKind::followUp}) {
        if (scope.kindPackets[k].empty())
            continue;
        const Packet* newest = scope.kindPackets[k].back();
        const std::uint8_t* h = newest->ptpV2Header();
        if (!h)
            continue;
        const std::int64_t value = readI64(h + 8);
        if (__builtin_add_overflow(correction, value, &correction))
            correction = value < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        // The message left this device's address but names another clock as its sender:
        // the device passed it on. The ordinary clocks around it answer peer-delay
        // requests too, yet never send another clock's syncs.
        if (value != 0 && address != "Unknown" && newest->sourceAddress() == address &&
            newest->sourcePortIdentity().clockIdentity != device.clockIdentity)
            relayed = true;
    }
    return correction != 0 && relayed;
}

void Instance::processPacket(Packet* packet, const capture::Arrival& given)
{
    if (!packet || packet->messageKind < 0 || packet->messageKind > 15)
        return;
    const capture::Arrival arrival = given.watch || !dataset ? given : dataset->arrivalOf(*packet, given);
    const std::int64_t at = arrivalTime(*packet, arrival);
    const std::int32_t kind = packet->messageKind;
    const std::int32_t listKind = scopeListKind(kind);
    markDuplicate(packetsByKind[listKind], *packet);
    packets.pushBack(packet);
    packetsByKind[listKind].pushBack(packet);
    // Heard again after its capture went away: the capture is back under another object.
    if (captureLostSince != 0)
        resumeAfterLostCapture(realtimeNanoseconds());
    if (!(heardOn == packet->source))
        heardOn = packet->source;
    if (arrival.watch && heardThrough.get() != arrival.watch)
        heardThrough = arrival.watch->weak_from_this().lock();
    if (++packetCount % 10 == 1)
        addressKnown = false;
    if (!inState(packet->protocol, {Transport::ipv4, Transport::ipv6, Transport::ieee8023}))
        return;

    if (isPeriodic(kind)) {
        if (!addressKnown) {
            const std::string source = packet->sourceAddress();
            // A frame cut short inside its address header leaves the address as it was.
            if (source != "Unknown") {
                address = source;
                addressKnown = true;
            }
        }
        // A port that sends periodic messages is no pure monitor.
        if (portState == PortState::monitor)
            setPortState(PortState::notEvaluated, false, false, 0);
    }

    const bool v1 = packet->version == PtpVersion::v1;
    const std::uint8_t* v1Header = packet->ptpV1Header();
    switch (kind) {
    case MessageKind::sync:
        if (v1) {
            if (const std::uint8_t* b = bodyStart(*packet, 84)) {
                applyV1Sync(b);
                const std::uint8_t flags = v1Header ? v1Header[35] : 0;
                if (b[83] != 0) {
                    leap61 = flags & 0x01 ? 1 : 0;
                    leap59 = flags & 0x02 ? 1 : 0;
                }
                if (!(flags & 0x08)) {
                    setLatestTimestampV1(readU32(b), readU32(b + 4));
                    timestampMechanism = TimestampMechanism::oneStep;
                } else {
                    timestampMechanism = TimestampMechanism::twoStep;
                }
            }
        } else if (!twoStep(*packet)) {
            if (const std::uint8_t* b = bodyStart(*packet, 10))
                setLatestTimestamp(b);
            timestampMechanism = TimestampMechanism::oneStep;
        } else {
            timestampMechanism = TimestampMechanism::twoStep;
        }
        [[fallthrough]];
    case MessageKind::followUp:
        if (kind == MessageKind::followUp) {
            if (v1) {
                if (const std::uint8_t* b = bodyStart(*packet, 12))
                    setLatestTimestampV1(readU32(b + 4), readU32(b + 8));
            } else if (const std::uint8_t* b = bodyStart(*packet, 10)) {
                setLatestTimestamp(b);
            }
        }
        if (Quorvane::getInstance() && Quorvane::getInstance()->hasCaptureTimeOffsets(packet->source)) processSyncForCto(*packet);
        break;
    case MessageKind::delayReq:
        // Only a receiver asks for the delay in E2E: sent after the answer that holds this
        // port Master, it ends that Master, as its own announce ends a receiver state.
        if (inState(portState, {PortState::preMaster, PortState::master}) && isAnswerOutdatedBy(at))
            leaveAnsweredMaster();
        delayMechanism = DelayMechanism::e2e;
        break;
    case MessageKind::delayResp:
        delayMechanism = DelayMechanism::e2e;
        break;
    case MessageKind::pDelayResp:
        if (device && device->clockIdentity[0] == 0x7A && device->clockIdentity[1] == 0xD3 &&
            device->clockIdentity[2] == 0x51) {
            if (!packet->isFromOwnProbe() && inState(device->type, {DeviceType::unknown, DeviceType::receiverClock}) &&
                packetsByKind[MessageKind::announce].empty() && packetsByKind[MessageKind::sync].empty() &&
                packetsByKind[MessageKind::followUp].empty())
                setPortState(PortState::slave, false, false, 0);
        } else if (device && scope && inState(device->type, {DeviceType::unknown, DeviceType::transparentClock}) &&
                   forwardsCorrectedSyncs(*scope, *device, packet->sourceAddress())) {
            device->setType(DeviceType::transparentClock);
        }
        timestampMechanism = twoStep(*packet) ? TimestampMechanism::twoStep : TimestampMechanism::oneStep;
        delayMechanism = DelayMechanism::p2p;
        break;
    case MessageKind::pDelayReq:
    case MessageKind::pDelayRespFollowUp:
        delayMechanism = DelayMechanism::p2p;
        break;
    case MessageKind::syncReq:
        timestampMechanism = twoStep(*packet) ? TimestampMechanism::twoStep : TimestampMechanism::oneStep;
        [[fallthrough]];
    case MessageKind::syncReqFollowUp:
        delayMechanism = DelayMechanism::e2e;
        setPortState(PortState::client, false, false, 0);
        break;
    case MessageKind::monitoringReq:
        if (inState(portState, {PortState::notEvaluated, PortState::unknown}) && quietSince(at))
            setPortState(PortState::monitor, false, false, 0);
        break;
    case MessageKind::announce:
        if (const std::uint8_t* b = bodyStart(*packet, 30)) {
            // Only a master announces: its own announce after the answer that set another
            // state is the newer word. Supervision and the enforced parent set no answer time.
            if (portState != PortState::master && isAnswerOutdatedBy(at))
                evidence.word = Evidence::Word::own;
            // Whom its clock followed before this Announce says whom it follows now.
            const std::vector<Instance*> followed = grandmaster != this ? followedGrandmasters() : std::vector<Instance*>();
            applyAnnounce(b, true);
            if (grandmaster == this)
                outliveAnsweredGrandmasters(followed, at);
            const std::uint8_t flags = flagField(*packet)[1];
            if (!(flags & 0x04))
                utcOffset = 0xFFFF;
            leap61 = flags & 0x01 ? 1 : 0;
            leap59 = flags & 0x02 ? 1 : 0;
            timescale = flags & 0x08 ? 1 : 0;
            timeTraceable = flags & 0x10 ? 1 : 0;
            frequencyTraceable = flags & 0x20 ? 1 : 0;
        }
        break;
    case MessageKind::management:
        if (packet->isManagementRequest() && inState(portState, {PortState::notEvaluated, PortState::unknown}) &&
            quietSince(at))
            setPortState(PortState::monitor, false, false, 0);
        if (v1)
            processManagementV1(*packet, arrival);
        else
            processManagement(*packet, arrival);
        break;
    case MessageKind::syncResp:
        if (!twoStep(*packet)) {
            if (const std::uint8_t* b = bodyStart(*packet, 10))
                setLatestTimestamp(b);
            timestampMechanism = TimestampMechanism::oneStep;
        } else {
            timestampMechanism = TimestampMechanism::twoStep;
        }
        if (packet->ptpV2Header()) {
            const std::uint8_t flags = flagField(*packet)[1];
            leap61 = flags & 0x01 ? 1 : 0;
            leap59 = flags & 0x02 ? 1 : 0;
            timescale = flags & 0x08 ? 1 : 0;
            timeTraceable = flags & 0x10 ? 1 : 0;
            frequencyTraceable = flags & 0x20 ? 1 : 0;
        }
        [[fallthrough]];
    case MessageKind::syncRespFollowUp:
        if (kind == MessageKind::syncRespFollowUp)
            if (const std::uint8_t* b = bodyStart(*packet, 10))
                setLatestTimestamp(b);
        delayMechanism = DelayMechanism::e2e;
        setPortState(PortState::server, false, false, 0);
        if (Quorvane::getInstance() && Quorvane::getInstance()->hasCaptureTimeOffsets(packet->source)) processSyncForCto(*packet);
        break;
    default:
        break;
    }

    // Unicast exchanges interleave their own sequences (IEEE 1588 7.3.7).
    if (inState(portState, {PortState::preMaster, PortState::master, PortState::uncalibrated, PortState::slave}) &&
        (v1 || !(flagField(*packet)[0] & 0x04)) && (v1 ? v1Header != nullptr : packet->ptpV2Header() != nullptr))
        checkSequenceId(kind, packet->sequenceId(), arrival);

    // A list that could not take the packet notes no arrival. The header states the
    // sender's interval for its own messages (logMessageInterval, byte 33).
    if (packetsByKind[listKind].size() != 0) {
        const std::uint8_t* header = packet->ptpV2Header();
        runs.note(listKind, at,
                  header && kind == listKind ? static_cast<std::int8_t>(header[33]) : noDeclaredInterval);
    }
}

std::vector<Instance*> Instance::followedGrandmasters() const
{
    std::vector<Instance*> followed;
    if (!device)
        return followed;
    for (const Instance* port : device->instances)
        if ((port == this || port->scope == scope) && port->grandmaster && port->grandmaster->device != device &&
            std::find(followed.begin(), followed.end(), port->grandmaster) == followed.end())
            followed.push_back(port->grandmaster);
    return followed;
}

void Instance::outliveAnsweredGrandmasters(const std::vector<Instance*>& followed, std::int64_t at)
{
    const bool v1 = scope && scope->version == PtpVersion::v1;
    for (Instance* gone : followed)
        if (inState(gone->portState, {PortState::preMaster, PortState::master}) && gone->evidence.answered() &&
            gone->evidence.at < at && !gone->runs.heard(agingKind(PortState::master, v1, DelayMechanism::none)))
            gone->setPortState(PortState::passive, true, false, 0);
}

bool Instance::quietSince(std::int64_t now) const
{
    return !runs.heardPeriodicWithin(now, quietLimit);
}

void Instance::applyAnnounce(const std::uint8_t* b, bool swap)
{
    const auto u16 = [swap](const std::uint8_t* p) {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return swap ? readU16(p) : v;
    };
    ClockQuality quality{1, b[13], b[14], b[15], u16(b + 16), b[18], {}};
    std::copy(b + 19, b + 27, quality.grandmasterIdentity.begin());
    setGrandmasterQuality(quality);
    utcOffset = u16(b + 10);
    stepsRemoved = u16(b + 27);
    timeSource = b[29];
    // A port that announces itself as grandmaster is its own grandmaster, and its clock is:
    // its word holds for every port of it, newer than any answer that gave them a parent.
    if (stepsRemoved == 0 && device && quality.grandmasterIdentity == device->clockIdentity) {
        setParent(nullptr, true);
        setGrandmaster(this);
        for (Instance* sibling : device->instances)
            if (sibling != this && sibling->scope == scope && sibling->parent && sibling->portState > PortState::listening) {
                sibling->stepsRemoved = 0;
                sibling->setParent(nullptr, true);
                sibling->setGrandmaster(sibling);
                sibling->setGrandmasterQuality(quality);
            }
    }
    setPortState(PortState::master, false, false, 0);
    // A state held from a management answer refuses the call above, and with it the
    // scope's tracking: the announce still names the grandmaster.
    if (evidence.external())
        trackScopeGrandmaster();
}

void Instance::applyV1Sync(const std::uint8_t* b)
{
    // The announce body this sync stands for, in host order.
    std::uint8_t announce[30] = {};
    std::memcpy(announce, b, 8);
    const std::uint16_t offset = b[83] ? readU16(b + 10) : 0xFFFF;
    std::memcpy(announce + 10, &offset, 2);
    announce[13] = b[37] ? 127 : 128;
    announce[14] = v1StratumClass(b[55]);
    const V1ClockSource source = v1ClockSource(reinterpret_cast<const char*>(b + 56));
    announce[15] = source.accuracy;
    const std::uint16_t variance = readU16(b + 46);
    std::memcpy(announce + 16, &variance, 2);
    announce[18] = b[39] ? 127 : 128;
    if (b[13] == 1) {
        const ClockIdentity identity = eui48ToClockIdentity(b + 14);
        std::copy(identity.begin(), identity.end(), announce + 19);
    }
    const std::uint16_t steps = readU16(b + 50);
    std::memcpy(announce + 27, &steps, 2);
    announce[29] = source.timeSource;
    applyAnnounce(announce, false);
}

void Instance::applyTimeProperties(const TimeProperties& properties)
{
    if (properties.flags & 0x04)
        utcOffset = static_cast<std::uint16_t>(properties.currentUtcOffset);
    leap61 = properties.flags & 0x01 ? 1 : 0;
    leap59 = properties.flags & 0x02 ? 1 : 0;
    timescale = properties.flags & 0x08 ? 1 : 0;
    timeTraceable = properties.flags & 0x10 ? 1 : 0;
    frequencyTraceable = properties.flags & 0x20 ? 1 : 0;
    timeSource = properties.timeSource;
}

void Instance::checkSequenceId(std::int32_t kind, std::uint16_t sequenceId, const capture::Arrival& arrival)
{
    const int index = kind == MessageKind::sync                                      ? 0
                      : kind == MessageKind::delayReq || kind == MessageKind::pDelayReq ? 1
                      : kind == MessageKind::announce                                 ? 2
                                                                                      : -1;
    if (index < 0)
        return;
    std::int32_t* slot = index == 0 ? &sequenceIdSync : index == 1 ? &sequenceIdRequest : &sequenceIdAnnounce;
    const std::int32_t previous = *slot;
    Quorvane* service = Quorvane::getInstance();
    capture::SequenceMark& mark = sequenceMarks[static_cast<std::size_t>(index)];
    // A gap over frames the capture itself lost is the capture's: it counts them.
    if (previous != -1 && sequenceId != static_cast<std::uint16_t>(previous + 1) && dataset && dataset->isCurrent() &&
        service && !capture::lostSince(arrival, mark))
        // The event's details read the stored id, so it goes first.
        service->addEvent(new event::Event(EventKind::uncontinuousSequenceID, EventSeverity::warning,
                                           dataset->statistics.lastPacket, scope, device, portNumber, this),
                          true);
    *slot = sequenceId;
    mark = {arrival.capture, arrival.ordinal};
}

void Instance::setLatestTimestamp(const std::uint8_t* wire)
{
    std::int64_t seconds = 0;
    for (int i = 0; i < 6; ++i)
        seconds = seconds << 8 | wire[i];
    latestTimestamp = {seconds, readU32(wire + 6)};
}

void Instance::setLatestTimestampV1(std::uint32_t seconds, std::uint32_t nanoseconds)
{
    latestTimestamp = {seconds, nanoseconds};
}

void Instance::addPeer(Instance* peer, std::uint8_t role, std::int64_t data)
{
    for (PeerEntry& entry : peers)
        if (entry.peer == peer && entry.role == role) {
            entry.data = data;
            return;
        }
    peers.push_back({realtimeNanoseconds(), peer, role, 127, data});
}

void Instance::setPeerInterval(Instance* peer, std::uint8_t role, std::int8_t logInterval)
{
    for (PeerEntry& entry : peers)
        if (entry.peer == peer && entry.role == role)
            entry.logInterval = logInterval;
}

void Instance::applySupervisionPort(const supervision::SupervisionResponse& response,
                                    const supervision::SupervisedClock& clock,
                                    const supervision::SupervisedPort& port)
{
    const ClockQuality* quality = port.localQuality.valid    ? &port.localQuality
                                                   : clock.localQuality.valid ? &clock.localQuality
                                                                              : nullptr;
    if (quality)
        setLocalQuality(quality);
    // The response carries no time of its own: it is applied as it arrives.
    setPortState(port.portState, true, true, holdUntil(realtimeSeconds(), response.interval));
    for (const auto& [kind, interval] :
         {std::pair{MessageKind::sync, port.logSyncInterval}, {MessageKind::announce, port.logAnnounceInterval}}) {
        if (interval != -8)
            runs.assign(kind, interval);
        runs.declare(kind, interval);
    }
    if (port.announceReceiptTimeout != 0xFF)
        announceReceiptTimeout = port.announceReceiptTimeout;
    if (port.delayMechanism != DelayMechanism::none)
        delayMechanism = static_cast<std::uint32_t>(port.delayMechanism);
    // The delay request interval belongs to the kind the mechanism sends, the one that ages
    // a receiver.
    if (const std::int32_t kind = agingKind(PortState::slave, false, delayMechanism);
        port.logMinDelayReqInterval != -8 && kind >= 0) {
        runs.assign(kind, port.logMinDelayReqInterval);
        runs.declare(kind, port.logMinDelayReqInterval);
    }
    if (port.timestampMechanism != TimestampMechanism::none)
        timestampMechanism = static_cast<std::uint32_t>(port.timestampMechanism);
    if (port.current.valid)
        applyCurrentDataSet(port.current.stepsRemoved, port.current.offsetFromMaster, port.current.meanPathDelay, nullptr);
    if (port.timeProperties.valid)
        applyTimeProperties({port.timeProperties.currentUtcOffset, port.timeProperties.flags,
                             port.timeProperties.timeSource});
    if (!port.address.empty())
        address = port.address;
}

} // namespace qv2::model
