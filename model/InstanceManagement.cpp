// The answers to management requests a port sends about itself (PTPv2 management TLVs and
// PTPv1 management messages): its own data sets, its device's description texts and type.
// The port's PARENT_DATA_SET is applied by the dataset (its word about another port).
#include "model/Instance.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "capture/PacketJson.h"
#include "foundation/NetworkOrder.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/JsonText.h"
#include "model/StoredBytes.h"

namespace qv2::model {

namespace {

// Turns a port's management replies into changes of its instance and device. A PTPv2 reply is
// noted as an answer first and then walked TLV by TLV, while a PTPv1 message holds one data set
// picked by a key byte. Fields sit at fixed offsets and are read only after the stated length and
// the stored bytes both cover them, so a short data set changes nothing. The PTPv2 clock
// description has variable fields and is walked with a cursor instead. Device texts are split at
// semicolons, and PTPv1 values are converted to the forms PTPv2 uses.
std::string trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return {};
    // Cannot fail here: a character other than a space was found above.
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
    // For "A;B;C" first is 1 and second is 3, so the middle part is the 3 - 1 - 1 = 1 character at
    // position 2. Semicolons after the second stay in the last part.
    const std::size_t second = text.find(';', first + 1);
    parts[1] = trimmed(text.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                : second - first - 1));
    if (second != std::string_view::npos)
        parts[2] = trimmed(text.substr(second + 1));
    return parts;
}

} // namespace

// Applies only responses; a message with another action leaves before it is noted as an answer.
// One response may carry several management TLVs, and each is applied on its own, so a bad one
// does not stop those after it.
void Instance::processManagement(const Packet& packet, const capture::Arrival& arrival)
{
    const std::uint8_t* b = bodyStart(packet, 14);
    if (!b || (b[12] & 0x0F) != ManagementAction::resp)
        return;
    // Comes before the TLVs are looked at: a response counts as an answer even when none of its
    // data sets can be used.
    noteAnswer(packet, arrival);
    for (std::uint32_t offset : packet.tlvOffsets()) {
        const std::uint8_t* head = frameBytes(packet, offset, 6);
        if (!head || readU16(head) != 0x0001)  // MANAGEMENT
            continue;
        // Counts the two bytes of the management id as well as the data, but not the type and
        // length fields. The whole TLV is therefore 4 + length bytes, and each minimum below is
        // the data set's size plus 2: 18 bytes of CURRENT_DATA_SET need a length of 20.
        const std::uint16_t length = readU16(head + 2);
        // The TLV's bytes must all be stored, and its length must cover the data set.
        const std::uint8_t* tlv = length >= 2 ? frameBytes(packet, offset, 4u + length) : nullptr;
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
                setPortState(data[10], true, true, 0);
                notePortAnswer(packet, arrival);
                delayMechanism = data[23];
                // The delay is a PTPv2 TimeInterval, in units of 2^-16 nanoseconds, hence the
                // scaled variant; PTPv1 delays go to the same series as plain nanoseconds.
                addScaledSample(2, 0, readI64(data + 12), sampleTime(packet));
                for (const auto& [kind, at] : {std::pair{MessageKind::announce, 20}, {MessageKind::sync, 22},
                                               {MessageKind::delayReq, 11}, {MessageKind::pDelayReq, 24}})
                {
                    // Intervals are signed base-2 logarithms of seconds, so the byte must be read
                    // as signed: 0xFD is -3, an eighth of a second, not 253.
                    runs.learn(kind, static_cast<std::int8_t>(data[at]));
                    runs.declare(kind, static_cast<std::int8_t>(data[at]));
                }
                announceReceiptTimeout = data[21];
            }
            break;
        case 0x2000:  // DEFAULT_DATA_SET
            if (length >= 22) {
                timestampMechanism = data[0] & 0x01 ? TimestampMechanism::twoStep : TimestampMechanism::oneStep;
                ClockQuality quality{1, data[4], data[5], data[6], readU16(data + 7), data[9], {}};
                std::copy(data + 10, data + 18, quality.grandmasterIdentity.begin());
                setLocalQuality(&quality);
            }
            break;
        case 0x0001:  // CLOCK_DESCRIPTION
            // The length was checked to be at least 2, so taking off the management id cannot wrap
            // around.
            applyClockDescription(data, length - 2u);
            break;
        default:
            break;
        }
    }
}

// Takes the data after the management id. All fields are walked before the first one is stored, so
// the device gets either the complete description or no change.
void Instance::applyClockDescription(const std::uint8_t* data, std::uint32_t length)
{
    // Walk the variable fields; any that overruns the TLV leaves everything as it was.
    std::uint32_t pos = 0;
    const auto take = [&](std::uint32_t n) {
        // Compares with what is left rather than adding to pos. As pos never exceeds length, the
        // subtraction cannot wrap.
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
        // The cursor already stands behind the text, so it starts n bytes back. The view points
        // into the packet's bytes; the texts are copied when they are trimmed.
        out = std::string_view(reinterpret_cast<const char*>(data + pos - n), n);
        return true;
    };
    std::string_view ignored, product, revision, user;
    // The order is the wire layout, and the short circuit protects the reads: a two-byte address
    // length is read at pos - 2 only once the step before has taken it. With a length of 6, the
    // next step skips 6 address bytes.
    const bool complete = take(2) && text(ignored) && take(2) && take(readU16(data + pos - 2)) && take(4) &&
                          take(readU16(data + pos - 2)) && take(4) && text(product) && text(revision) &&
                          text(user) && take(6);
    if (!complete || !device)
        return;
    const std::uint8_t clockType = data[0];
    // Several bits may be set and the highest tested one wins: 0xC0 gives an ordinary clock.
    // Either of the two transparent clock bits, 0x20 and 0x10, gives the same type.
    device->setType(clockType & 0x80   ? DeviceType::ordinaryClock
                    : clockType & 0x40 ? DeviceType::boundaryClock
                    : clockType & 0x30 ? DeviceType::transparentClock
                    : clockType & 0x08 ? DeviceType::managementNode
                                       : DeviceType::unknown);
    // A third part of the product text is not used.
    const auto productParts = splitDescription(product);
    device->setAlternateVendor(productParts[0]);
    device->modelName = productParts[1];
    const auto revisions = splitDescription(revision);
    device->hardwareRevision = revisions[0];
    device->firmwareRevision = revisions[1];
    device->softwareRevision = revisions[2];
    // Split at the first semicolon only, unlike the texts above: "Rack 3;Hall B;Row 2" gives the
    // alias "Rack 3" and the location "Hall B;Row 2".
    const std::size_t semicolon = user.find(';');
    device->alias = trimmed(user.substr(0, semicolon));
    device->location = semicolon == std::string_view::npos ? std::string() : trimmed(user.substr(semicolon + 1));
}

void Instance::processManagementV1(const Packet& packet, const capture::Arrival& arrival)
{
    const std::uint8_t* b = bodyStart(packet, 20);
    if (!b)
        return;
    // A request is not noted as an answer, though it still reaches the switch below.
    if (!packet.isManagementRequest())
        noteAnswer(packet, arrival);
    // The data set follows at body offset 20; its length must cover what is read, and
    // those bytes must be stored.
    const std::uint16_t length = readU16(b + 18);
    switch (b[15]) {
    case 2:  // CLOCK_IDENTITY
        // 16 bytes before the text and 48 of text make 64; with the 20 bytes ahead of the data
        // set, 84 body bytes must be stored.
        if (length >= 64 && bodyStart(packet, 84)) {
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
        if (length >= 76 && bodyStart(packet, 96)) {
            const std::uint8_t* p = b + 20;
            timestampMechanism = p[31] ? TimestampMechanism::twoStep : TimestampMechanism::oneStep;
            const V1ClockSource source = v1ClockSource(reinterpret_cast<const char*>(p + 20));
            // PTPv1 has flags where PTPv2 has priorities. A set flag becomes 127, which ranks
            // ahead of 128 because lower values win; applyV1Sync uses the same pair, so both
            // sources give comparable qualities.
            ClockQuality quality{1,
                                 static_cast<std::uint8_t>(p[35] ? 127 : 128),
                                 v1StratumClass(p[19]),
                                 source.accuracy,
                                 readU16(p + 26),
                                 static_cast<std::uint8_t>(p[47] ? 127 : 128),
                                 {}};
            // With another value here the identity stays all zero.
            if (p[3] == 1)
                quality.grandmasterIdentity = eui48ToClockIdentity(p + 4);
            timeSource = source.timeSource;
            setLocalQuality(&quality);
            // Only a set flag changes the type; a cleared one leaves what is already known about
            // the device.
            if (p[47] && device)
                device->setType(DeviceType::boundaryClock);
            runs.learn(MessageKind::sync, static_cast<std::int8_t>(p[51]));
        }
        break;
    case 11:  // CURRENT_DATA_SET
        if (length >= 20 && bodyStart(packet, 40)) {
            const std::uint8_t* p = b + 20;
            stepsRemoved = readU16(p + 2);
            const std::uint32_t fields[] = {readU32(p + 4), readU32(p + 8), readU32(p + 12), readU32(p + 16)};
            const bool anyTime = fields[0] || fields[1] || fields[2] || fields[3];
            // A slave's zeros are real measurements. While the state is not evaluated, four zero
            // fields give no sign of a measurement, so samples are taken only if one differs from
            // zero.
            if (portState == PortState::slave || (portState == PortState::notEvaluated && anyTime)) {
                // PTPv1 TimeRepresentation: the sign sits in the nanoseconds' top bit.
                const auto value = [](std::uint32_t seconds, std::uint32_t nanoseconds) {
                    // Zero seconds with nanoseconds 0x800001F4 gives -500.
                    const std::int64_t ns = nanoseconds & 0x80000000u ? -static_cast<std::int64_t>(nanoseconds & 0x7FFFFFFFu)
                                                                      : static_cast<std::int64_t>(nanoseconds);
                    // Widened before multiplying, since 5 seconds in nanoseconds already exceed 32
                    // bits.
                    return static_cast<std::int64_t>(seconds) * 1000000000 + ns;
                };
                const std::int64_t offset = value(fields[0], fields[1]);
                const std::int64_t delay = value(fields[2], fields[3]);
                addSample(0, 0, offset, sampleTime(packet));
                addSample(2, 0, delay, sampleTime(packet));
            }
        }
        break;
    case 15:  // PORT_DATA_SET
        if (length >= 52 && bodyStart(packet, 72)) {
            // PTPv1 numbers the port states from 0 and PTPv2 from 1: master is 5 here and becomes
            // 6.
            setPortState(b[20 + 7] + 1, true, true, 0);
            notePortAnswer(packet, arrival);
        }
        break;
    case 17:  // GLOBAL_TIME_DATA_SET
        if (length >= 24 && bodyStart(packet, 44)) {
            const std::uint8_t* p = b + 20;
            // Zero keeps the offset known so far, while the leap flags below are overwritten
            // either way.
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

} // namespace qv2::model
