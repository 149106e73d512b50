// What one received PTP message, or one port of a supervision result, changes in the
// instance of the port: packet lists, address, implied port state, mechanisms, intervals,
// sequence-id continuity, time properties, qualities and the management answers.
#include "model/Instance.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "capture/PacketJson.h"
#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/WallClock.h"
#include "foundation/NetworkOrder.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/JsonText.h"
#include "model/Scope.h"
#include "supervision/SupervisionResponse.h"


namespace qv2::model {

namespace {

constexpr std::int64_t quietSeconds = 150;

// The n bytes at offset of the packet's frame, or null when they are not all stored.
const std::uint8_t* stored(const Packet& packet, std::uint32_t offset, std::uint32_t n)
{
    if (!packet.data() || offset > packet.capLen() || n > packet.capLen() - offset)
        return nullptr;
    return packet.data() + offset;
}

// The first n bytes of the message body; null without a decoded body or when cut short.
const std::uint8_t* body(const Packet& packet, std::uint32_t n)
{
    return packet.bodyOffset ? stored(packet, packet.bodyOffset, n) : nullptr;
}

// Whether log2(mean) lies in (interval - 0.5, interval + 0.5), where the rule below either
// keeps the interval or sets the same one again. The bounds are pulled in by far more than
// log2's rounding error, so that a mean near them is decided by the logarithm itself.
bool keepsInterval(std::int8_t interval, double mean)
{
    struct Band {
        double low;
        double high;
    };
    static const std::array<Band, 256> bands = [] {
        std::array<Band, 256> table{};
        for (int i = 0; i < 256; ++i) {
            const double l = static_cast<double>(i - 128);
            table[static_cast<std::size_t>(i)] = {std::exp2(l - 0.5) * (1 + 1e-9), std::exp2(l + 0.5) * (1 - 1e-9)};
        }
        return table;
    }();
    // -128 is clamped to -127 when set again: never kept as it is.
    if (interval == -128)
        return false;
    const Band& band = bands[static_cast<std::size_t>(interval + 128)];
    return mean > band.low && mean < band.high;
}

bool isPeriodic(std::int32_t kind)
{
    return !inState(kind, {MessageKind::monitoringReq, MessageKind::monitoringResp, MessageKind::signalling,
                           MessageKind::management});
}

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

TimeValue nowTime()
{
    const std::int64_t ns = realtimeNanoseconds();
    return {ns / 1000000000, ns % 1000000000};
}

// Time of a sample from a packet: its processing time for a capture file, else now (0).
[[maybe_unused]] std::int64_t sampleTime(const Packet& packet)
{
    return packet.flags & PacketFlag::fromFile ? packet.processingTimestamp().seconds : 0;
}

// Seconds until which a state from a management answer holds: 1.5 management intervals.
std::int64_t holdUntil(std::int64_t seconds, std::uint32_t interval)
{
    return seconds + static_cast<std::int64_t>(interval) * 3 / 2;
}

std::string trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(' ');
    return utf8Text(text.substr(first, last - first + 1));
}

// Parts of a ";"-separated text: before the first ";" (the whole text without one),
// between the first and second (the rest without a second; empty without any), after
// the second (empty unless there are two).
std::array<std::string, 3> splitDescription(std::string_view text)
{
    std::array<std::string, 3> parts;
    const std::size_t first = text.find(';');
    parts[0] = trimmed(text.substr(0, first));
    if (first == std::string_view::npos)
        return parts;
    const std::size_t second = text.find(';', first + 1);
    parts[1] = trimmed(text.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                : second - first - 1));
    if (second != std::string_view::npos)
        parts[2] = trimmed(text.substr(second + 1));
    return parts;
}

// The EUI-64 clock identity of a PTPv1 6-byte UUID.
ClockIdentity uuidIdentity(const std::uint8_t* uuid)
{
    return {uuid[0], uuid[1], uuid[2], 0xFF, 0xFE, uuid[3], uuid[4], uuid[5]};
}

// clockClass of a PTPv1 stratum.
std::uint8_t stratumClass(std::uint8_t stratum)
{
    static constexpr std::uint8_t classes[] = {6, 9, 10, 248, 251};
    return stratum < 5 ? classes[stratum] : 255;
}

// clockAccuracy and timeSource of a PTPv1 clock identifier (4 characters).
std::pair<std::uint8_t, std::uint8_t> identifierQuality(const std::uint8_t* identifier)
{
    struct Row {
        const char* name;
        std::uint8_t accuracy;
        std::uint8_t source;
    };
    static constexpr Row rows[] = {
        {"ATOM", 0x22, 0x10}, {"GPS", 0x22, 0x20}, {"NTP", 0x2F, 0x50}, {"HAND", 0x30, 0x60}, {"INIT", 0xFD, 0x90},
    };
    const std::string_view text(reinterpret_cast<const char*>(identifier),
                                strnlen(reinterpret_cast<const char*>(identifier), 4));
    for (const Row& row : rows)
        if (vocabulary::sameName(text, row.name, vocabulary::Case::ignore))
            return {row.accuracy, row.source};
    return {0xFD, 0xA0};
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

void Instance::processPacket(Packet* packet)
{
    if (!packet || packet->messageKind < 0 || packet->messageKind > 15)
        return;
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
            if (const std::uint8_t* b = body(*packet, 84)) {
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
            if (const std::uint8_t* b = body(*packet, 10))
                setLatestTimestamp(b);
            timestampMechanism = TimestampMechanism::oneStep;
        } else {
            timestampMechanism = TimestampMechanism::twoStep;
        }
        [[fallthrough]];
    case MessageKind::followUp:
        if (kind == MessageKind::followUp) {
            if (v1) {
                if (const std::uint8_t* b = body(*packet, 12))
                    setLatestTimestampV1(readU32(b + 4), readU32(b + 8));
            } else if (const std::uint8_t* b = body(*packet, 10)) {
                setLatestTimestamp(b);
            }
        }
        if (Quorvane::getInstance() && Quorvane::getInstance()->hasCaptureTimeOffsets(packet->source)) processSyncForCto(*packet);
        break;
    case MessageKind::delayReq:
        // Only a receiver asks for the delay in E2E: sent after the answer that holds this
        // port Master, it ends that Master, as its own announce ends a receiver state.
        if (inState(portState, {PortState::preMaster, PortState::master}) && isAnswerOutdatedBy(*packet))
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
        if (inState(portState, {PortState::notEvaluated, PortState::unknown}) &&
            quietSince(packet->processingTimestamp()))
            setPortState(PortState::monitor, false, false, 0);
        break;
    case MessageKind::announce:
        if (const std::uint8_t* b = body(*packet, 30)) {
            // Only a master announces: its own announce after the answer that set another
            // state is the newer word. Supervision and the enforced parent set no answer time.
            if (portState != PortState::master && isAnswerOutdatedBy(*packet))
                stateExternal = false;
            applyAnnounce(b, true);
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
            quietSince(packet->processingTimestamp()))
            setPortState(PortState::monitor, false, false, 0);
        if (v1)
            processManagementV1(*packet);
        else
            processManagement(*packet);
        break;
    case MessageKind::syncResp:
        if (!twoStep(*packet)) {
            if (const std::uint8_t* b = body(*packet, 10))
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
            if (const std::uint8_t* b = body(*packet, 10))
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
        checkSequenceId(kind, packet->sequenceId());

    noteArrival(*packet, listKind);
}

void Instance::notePortAnswer(const Packet& packet)
{
    stateAnswerTime = std::max<std::int64_t>(nanosecondsOf(packet.processingTimestamp()), 1);
    portAnswerSequence = packet.sequenceId();
    portAnswerTime = nanosecondsOf(packet.captureTimestamp());  // pairs it with parent data (dataset)
}

void Instance::applyMonitoringState(std::int32_t state, const Packet& packet)
{
    // Each response states the port's state anew. Without a hold a port that sends no
    // Announce would be aged to Passive at the watchdog's next tick and made Master again
    // by the next response, once a second for as long as it is asked.
    const std::int64_t answered = std::max<std::int64_t>(nanosecondsOf(packet.processingTimestamp()), 1);
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const std::int64_t limit = kindLimit(MessageKind::monitoringResp);
    const std::int64_t lasting = std::min(limit != most ? limit : quietSeconds * 1000000000, most - answered);
    setPortState(state, true, true, (answered + lasting) / 1000000000);
    stateAnswerTime = answered;
}

void Instance::noteAnswer(const Packet& packet)
{
    answerSequence = packet.sequenceId();
    answerTime = nanosecondsOf(packet.captureTimestamp());
}

void Instance::leaveAnsweredMaster()
{
    // A port that leaves Master for a parent is Uncalibrated first (IEEE 1588 9.2.5); its
    // next answer tells whether it is Slave yet. Until then the state rests on the answer
    // it ends, so the master's Delay_Resp does not guess Slave meanwhile.
    const std::int64_t answeredAt = stateAnswerTime;
    setPortState(PortState::uncalibrated, true, true, stateHoldUntil);
    stateAnswerTime = answeredAt;
}

bool Instance::sentPeriodicMessages() const
{
    for (std::int32_t kind = 0; kind < 16; ++kind)
        if (isPeriodic(kind))
            for (const TimeValue& t : arrivalTimes[kind])
                if (t.seconds != 0 || t.nanoseconds != 0)
                    return true;
    return false;
}

bool Instance::isAnswerOutdatedBy(const Packet& packet) const
{
    if (!stateExternal || stateAnswerTime == 0)
        return false;
    // Processed after the answer, so no earlier than it: equal times come from one capture.
    return nanosecondsOf(packet.processingTimestamp()) >= stateAnswerTime;
}

void Instance::declareInterval(std::int32_t kind, std::int32_t logInterval)
{
    if (kind >= 0 && kind < 16 && isDeclarableInterval(logInterval))
        declaredIntervals[static_cast<std::size_t>(kind)] = static_cast<std::int8_t>(logInterval);
}

void Instance::noteArrival(const Packet& packet, std::int32_t listKind)
{
    auto& times = arrivalTimes[listKind];
    if (packetsByKind[listKind].size() == 0)  // the list could not take the packet
        return;
    const TimeValue arrival{packet.processingTimestamp().seconds, packet.processingTimestamp().nanoseconds};
    std::uint32_t& run = runLengths[listKind];
    // A port that went quiet for longer than the kind's time-out (restarted, flapped, a
    // master that was a receiver meanwhile) starts a new run: the silence is no interval.
    // Requests and answers come when asked, not at an interval the port keeps.
    const std::int64_t at = nanosecondsOf(packet.processingTimestamp());
    if (run > 0 && isPeriodic(listKind) && silenceTimesOut(listKind, at - newestArrival(listKind)))
        run = 0;
    if (run == 0)
        times = {};
    run = std::min<std::uint32_t>(run, 0xFFFF) + 1;
    // The header states the sender's interval from its first message on (logMessageInterval,
    // byte 33); the measured one below needs many messages of a run to be trusted.
    if (const std::uint8_t* header = packet.ptpV2Header(); header && packet.messageKind == listKind)
        declareInterval(listKind, static_cast<std::int8_t>(header[33]));
    const std::size_t n = run;
    if (n <= 16) {
        times[n - 1] = arrival;
    } else {
        std::move(times.begin() + 1, times.end(), times.begin());
        times[15] = arrival;
    }
    // Until the new run measures, the interval learned before stays.
    if (n < 2)
        return;
    const std::size_t m = n >= 16 ? 15 : n - 1;
    const double span = static_cast<double>(times[m].seconds - times[0].seconds) +
                        static_cast<double>(times[m].nanoseconds - times[0].nanoseconds) / 1e9;
    // Equal or reordered arrival times say nothing about the interval.
    if (!(span > 0))
        return;
    const double mean = span / static_cast<double>(m);
    // A steady sender keeps its interval: a mean well inside the band that rounds to the
    // interval held cannot change it, so the logarithm is left out for most packets.
    if (logIntervals[listKind] != -8 && keepsInterval(logIntervals[listKind], mean))
        return;
    const double x = std::log2(mean);
    const auto d = static_cast<std::int64_t>(10 * x) % 10;
    if (logIntervals[listKind] == -8 || d - 3 < 0 || d - 3 > 4)
        logIntervals[listKind] = static_cast<std::int8_t>(std::clamp<long>(std::lround(x), -127, 127));
}

bool Instance::quietSince(const PacketTime& now) const
{
    for (std::int32_t kind = 0; kind < 16; ++kind) {
        if (!isPeriodic(kind))
            continue;
        for (const TimeValue& t : arrivalTimes[kind])
            if ((t.seconds != 0 || t.nanoseconds != 0) && now.seconds - t.seconds < quietSeconds)
                return false;
    }
    return true;
}

void Instance::processManagement(const Packet& packet)
{
    const std::uint8_t* b = body(packet, 14);
    if (!b || (b[12] & 0x0F) != ManagementAction::resp)
        return;
    noteAnswer(packet);
    for (std::uint32_t offset : packet.tlvOffsets()) {
        const std::uint8_t* head = stored(packet, offset, 6);
        if (!head || readU16(head) != 0x0001)  // MANAGEMENT
            continue;
        const std::uint16_t length = readU16(head + 2);
        // The TLV's bytes must all be stored, and its length must cover the data set.
        const std::uint8_t* tlv = length >= 2 ? stored(packet, offset, 4u + length) : nullptr;
        if (!tlv)
            continue;
        const std::uint8_t* data = tlv + 6;
        switch (readU16(head + 4)) {
        case 0x2001:  // CURRENT_DATA_SET
            if (length >= 20)
                applyClockCurrentDataSet(readU16(data), readI64(data + 2), readI64(data + 10), &packet);
            break;
        case 0x2003:  // TIME_PROPERTIES_DATA_SET
            if (length >= 6)
                applyTimeProperties({static_cast<std::int16_t>(readU16(data)), data[2], data[3]});
            break;
        case 0x2004:  // PORT_DATA_SET
            if (length >= 28) {
                setPortState(data[10], true, true,
                             holdUntil(packet.processingTimestamp().seconds, packet.interval));
                notePortAnswer(packet);
                delayMechanism = data[23];
                addScaledSample(2, 0, readI64(data + 12), sampleTime(packet));
                for (const auto& [kind, at] : {std::pair{MessageKind::announce, 20}, {MessageKind::sync, 22},
                                               {MessageKind::delayReq, 11}, {MessageKind::pDelayReq, 24}})
                {
                    if (logIntervals[kind] == -8)
                        logIntervals[kind] = static_cast<std::int8_t>(data[at]);
                    declareInterval(kind, static_cast<std::int8_t>(data[at]));
                }
                announceReceiptTimeout = data[21];
            }
            break;
        case 0x2000:  // DEFAULT_DATA_SET
            if (length >= 22) {
                timestampMechanism = data[0] & 0x01 ? TimestampMechanism::twoStep : TimestampMechanism::oneStep;
                [[maybe_unused]] ClockQuality quality{1, data[4], data[5], data[6], readU16(data + 7), data[9], {}};
                std::copy(data + 10, data + 18, quality.grandmasterIdentity.begin());
                setLocalQuality(&quality);
            }
            break;
        case 0x0001:  // CLOCK_DESCRIPTION
            applyClockDescription(data, length - 2u);
            break;
        default:
            break;
        }
    }
}

void Instance::applyClockDescription(const std::uint8_t* data, std::uint32_t length)
{
    // Walk the variable fields; any that overruns the TLV leaves everything as it was.
    std::uint32_t pos = 0;
    const auto take = [&](std::uint32_t n) {
        if (n > length - pos)
            return false;
        pos += n;
        return true;
    };
    const auto text = [&](std::string_view& out) {
        if (!take(1))
            return false;
        const std::uint8_t n = data[pos - 1];
        if (!take(n))
            return false;
        out = std::string_view(reinterpret_cast<const char*>(data + pos - n), n);
        return true;
    };
    std::string_view ignored, product, revision, user;
    const bool complete = take(2) && text(ignored) && take(2) && take(readU16(data + pos - 2)) && take(4) &&
                          take(readU16(data + pos - 2)) && take(4) && text(product) && text(revision) &&
                          text(user) && take(6);
    if (!complete || !device)
        return;
    const std::uint8_t clockType = data[0];
    device->setType(clockType & 0x80   ? DeviceType::ordinaryClock
                    : clockType & 0x40 ? DeviceType::boundaryClock
                    : clockType & 0x30 ? DeviceType::transparentClock
                    : clockType & 0x08 ? DeviceType::managementNode
                                       : DeviceType::unknown);
    const auto productParts = splitDescription(product);
    device->setAlternateVendor(productParts[0]);
    device->modelName = productParts[1];
    const auto revisions = splitDescription(revision);
    device->hardwareRevision = revisions[0];
    device->firmwareRevision = revisions[1];
    device->softwareRevision = revisions[2];
    const std::size_t semicolon = user.find(';');
    device->alias = trimmed(user.substr(0, semicolon));
    device->location = semicolon == std::string_view::npos ? std::string() : trimmed(user.substr(semicolon + 1));
}

void Instance::processManagementV1(const Packet& packet)
{
    const std::uint8_t* b = body(packet, 20);
    if (!b)
        return;
    if (!packet.isManagementRequest())
        noteAnswer(packet);
    // The data set follows at body offset 20; its length must cover what is read, and
    // those bytes must be stored.
    const std::uint16_t length = readU16(b + 18);
    switch (b[15]) {
    case 2:  // CLOCK_IDENTITY
        if (length >= 64 && body(packet, 84)) {
            const std::uint8_t* p = b + 20;
            const std::string identity = fixedFieldText(p + 16, 48);
            const std::size_t semicolon = identity.find(';');
            if (device) {
                device->setAlternateVendor(trimmed(std::string_view(identity).substr(0, semicolon)));
                device->modelName =
                    semicolon == std::string::npos ? std::string() : trimmed(std::string_view(identity).substr(semicolon + 1));
            }
        }
        break;
    case 8:  // DEFAULT_DATA_SET
        if (length >= 76 && body(packet, 96)) {
            const std::uint8_t* p = b + 20;
            timestampMechanism = p[31] ? TimestampMechanism::twoStep : TimestampMechanism::oneStep;
            const auto [accuracy, source] = identifierQuality(p + 20);
            [[maybe_unused]] ClockQuality quality{1,          static_cast<std::uint8_t>(p[35] ? 127 : 128),
                                                  stratumClass(p[19]), accuracy, readU16(p + 26),
                                                  static_cast<std::uint8_t>(p[47] ? 127 : 128), {}};
            if (p[3] == 1)
                quality.grandmasterIdentity = uuidIdentity(p + 4);
            timeSource = source;
            setLocalQuality(&quality);
            if (p[47] && device)
                device->setType(DeviceType::boundaryClock);
            if (logIntervals[MessageKind::sync] == -8)
                logIntervals[MessageKind::sync] = static_cast<std::int8_t>(p[51]);
        }
        break;
    case 11:  // CURRENT_DATA_SET
        if (length >= 20 && body(packet, 40)) {
            const std::uint8_t* p = b + 20;
            stepsRemoved = readU16(p + 2);
            const std::uint32_t fields[] = {readU32(p + 4), readU32(p + 8), readU32(p + 12), readU32(p + 16)};
            const bool anyTime = fields[0] || fields[1] || fields[2] || fields[3];
            if (portState == PortState::slave || (portState == PortState::notEvaluated && anyTime)) {
                // PTPv1 TimeRepresentation: the sign sits in the nanoseconds' top bit.
                const auto value = [](std::uint32_t seconds, std::uint32_t nanoseconds) {
                    const std::int64_t ns = nanoseconds & 0x80000000u ? -static_cast<std::int64_t>(nanoseconds & 0x7FFFFFFFu)
                                                                      : static_cast<std::int64_t>(nanoseconds);
                    return static_cast<std::int64_t>(seconds) * 1000000000 + ns;
                };
                [[maybe_unused]] const std::int64_t offset = value(fields[0], fields[1]);
                [[maybe_unused]] const std::int64_t delay = value(fields[2], fields[3]);
                addSample(0, 0, offset, sampleTime(packet));
                addSample(2, 0, delay, sampleTime(packet));
            }
        }
        break;
    case 15:  // PORT_DATA_SET
        if (length >= 52 && body(packet, 72)) {
            setPortState(b[20 + 7] + 1, true, true, holdUntil(packet.processingTimestamp().seconds, packet.interval));
            notePortAnswer(packet);
        }
        break;
    case 17:  // GLOBAL_TIME_DATA_SET
        if (length >= 24 && body(packet, 44)) {
            const std::uint8_t* p = b + 20;
            if (const std::uint16_t offset = readU16(p + 10); offset != 0)
                utcOffset = offset;
            leap59 = p[15] ? 1 : 0;
            leap61 = p[19] ? 1 : 0;
        }
        break;
    default:
        break;
    }
}

void Instance::applyAnnounce(const std::uint8_t* b, bool swap)
{
    const auto u16 = [swap](const std::uint8_t* p) {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return swap ? readU16(p) : v;
    };
    [[maybe_unused]] ClockQuality quality{1, b[13], b[14], b[15], u16(b + 16), b[18], {}};
    std::copy(b + 19, b + 27, quality.grandmasterIdentity.begin());
    setGrandmasterQuality(quality);
    utcOffset = u16(b + 10);
    stepsRemoved = u16(b + 27);
    timeSource = b[29];
    // A port that announces itself as grandmaster is its own grandmaster.
    if (stepsRemoved == 0 && device && quality.grandmasterIdentity == device->clockIdentity) {
        setParent(nullptr, true);
        setGrandmaster(this);
    }
    setPortState(PortState::master, false, false, 0);
    // A state held from a management answer refuses the call above, and with it the
    // scope's tracking: the announce still names the grandmaster.
    if (stateExternal)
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
    announce[14] = stratumClass(b[55]);
    const auto [accuracy, source] = identifierQuality(b + 56);
    announce[15] = accuracy;
    const std::uint16_t variance = readU16(b + 46);
    std::memcpy(announce + 16, &variance, 2);
    announce[18] = b[39] ? 127 : 128;
    if (b[13] == 1) {
        const ClockIdentity identity = uuidIdentity(b + 14);
        std::copy(identity.begin(), identity.end(), announce + 19);
    }
    const std::uint16_t steps = readU16(b + 50);
    std::memcpy(announce + 27, &steps, 2);
    announce[29] = source;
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

void Instance::checkSequenceId(std::int32_t kind, std::uint16_t sequenceId)
{
    std::int32_t* slot = kind == MessageKind::sync                                      ? &sequenceIdSync
                         : kind == MessageKind::delayReq || kind == MessageKind::pDelayReq ? &sequenceIdRequest
                         : kind == MessageKind::announce                                 ? &sequenceIdAnnounce
                                                                                         : nullptr;
    if (!slot)
        return;
    const std::int32_t previous = *slot;
    if (previous != -1 && sequenceId != static_cast<std::uint16_t>(previous + 1) && dataset && dataset->isCurrent())
        // The event's details read the stored id, so it goes first.
        Quorvane::getInstance()->addEvent(new event::Event(EventKind::uncontinuousSequenceID, EventSeverity::warning,
                                                           dataset->statistics.lastPacket, scope, device, portNumber,
                                                           this),
                                          true);
    *slot = sequenceId;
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

void Instance::addPeer(Instance* peer, std::uint8_t role, const TimeValue& data)
{
    for (PeerEntry& entry : peers)
        if (entry.peer == peer && entry.role == role) {
            entry.data = data;
            return;
        }
    peers.push_back({nowTime(), peer, role, 127, data});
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
    [[maybe_unused]] const ClockQuality* quality = port.localQuality.valid    ? &port.localQuality
                                                   : clock.localQuality.valid ? &clock.localQuality
                                                                              : nullptr;
    if (quality)
        setLocalQuality(quality);
    // The response carries no time of its own: it is applied as it arrives.
    setPortState(port.portState, true, true, holdUntil(realtimeSeconds(), response.interval));
    if (port.logSyncInterval != -8)
        logIntervals[MessageKind::sync] = port.logSyncInterval;
    if (port.logAnnounceInterval != -8)
        logIntervals[MessageKind::announce] = port.logAnnounceInterval;
    declareInterval(MessageKind::sync, port.logSyncInterval);
    declareInterval(MessageKind::announce, port.logAnnounceInterval);
    if (port.announceReceiptTimeout != 0xFF)
        announceReceiptTimeout = port.announceReceiptTimeout;
    if (port.delayMechanism != DelayMechanism::none)
        delayMechanism = static_cast<std::uint32_t>(port.delayMechanism);
    if (port.logMinDelayReqInterval != -8) {
        const std::int32_t kind = delayMechanism == DelayMechanism::e2e   ? MessageKind::delayReq
                                  : delayMechanism == DelayMechanism::p2p ? MessageKind::pDelayReq
                                                                          : -1;
        if (kind >= 0) {
            logIntervals[static_cast<std::size_t>(kind)] = port.logMinDelayReqInterval;
            declareInterval(kind, port.logMinDelayReqInterval);
        }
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
