// The layer nodes of the dissection tree: Ethernet, VLAN, HSR, IPv4, IPv6, UDP and the
// PTPv1 and PTPv2 common headers.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "capture/PacketJson.h"
#include "capture/PtpVocabulary.h"
#include "capture/dissection/Dissection.h"
#include "capture/dissection/FieldTable.h"
#include "foundation/NetworkOrder.h"

namespace qv2 {

using nlohmann::json;

namespace dissection {
namespace {

using vocabulary::nameOf;

// Unlisted values still show their hex digits: etherTypeText puts "Other" where the name would be,
// so a new row changes the text and not which packets get a node.
constexpr NamedValue etherTypeNames[] = {
    {0x0800, "IPv4"},
    {0x8100, "VLAN (IEEE 802.1q)"},
    {0x86DD, "IPv6"},
    {0x88F7, "PTPv2 over Ethernet (IEEE 1588)"},
    {0x892F, "HSR (IEC62439 Part 3)"},
};

// These names carry no number because controlFieldText appends it; the message type names of PTPv1
// below already include theirs.
constexpr NamedValue controlFieldNames[] = {
    {0, "Sync Message"},
    {1, "Delay Request"},
    {2, "Follow Up Message"},
    {3, "Delay Response"},
    {4, "Management Message"},
};

// By PCP; the number is IEEE 802.1Q's rank, Background (PCP 1) below Best Effort (PCP 0).
constexpr NamedValue vlanPriorityNames[] = {
    {0, "Best Effort (1)"}, {1, "Background (0)"}, {2, "Excellent Effort (2)"}, {3, "Critical Applications (3)"},
    {4, "Video (4)"},       {5, "Voice (5)"},      {6, "Internetwork Control (6)"}, {7, "Network Control (7)"},
};

// Looked up with a null default, so that dissectPtpV1Header can tell an unlisted type from a
// listed one and build its own text for it.
constexpr NamedValue ptpV1MessageTypeNames[] = {
    {1, "Event (1)"},
    {2, "General (2)"},
};

// The JSON type depends on the value: 17 gives the string "UDP (17)", while 6 gives the bare
// number 6. A reader of the IPv4 "protocol" or IPv6 "nextHeader" field has to accept both.
json ipUpperProtocol(std::uint8_t protocol)
{
    if (protocol == 17)
        return "UDP (17)";
    return protocol;
}

std::string ipv4AddressText(const std::uint8_t* a)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return text;
}

std::string ipv6AddressText(const std::uint8_t* a)
{
    // Starts as an empty string so that a failing inet_ntop yields empty text rather than
    // uninitialised characters. INET6_ADDRSTRLEN already counts the closing NUL.
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, a, text, sizeof text);
    return text;
}

// The node of a layer of size bytes; fields are added only when the view holds them all.
json headerNode(FrameView bytes, std::size_t size, const char* title, bool withMetadata, std::int32_t position,
                std::int32_t offset, bool& fits)
{
    // The node is built even for a short view, with the full size as its length. Each caller tests
    // fits before its first read and returns the bare node when it is false, so the fixed indexes
    // that follow stay inside the bytes. A new layer has to keep that order.
    fits = bytes.size() >= size;
    return addDissectionField(withMetadata, title, position, static_cast<std::int32_t>(size), offset);
}

// Differentiated services and ECN of a TOS or traffic-class byte; parts of length length.
json qualityOfServiceNode(std::uint8_t tos, bool withMetadata, std::int32_t position, std::int32_t length,
                          std::int32_t offset)
{
    // The upper six bits are the DSCP and the lower two the ECN: 0xB8 gives DSCP 46 and ECN 0.
    // Both parts pass offset 0 and the parent's length because they share its bytes. That length
    // is 1 for IPv4, but 4 for IPv6, where the traffic class straddles two bytes of the first
    // word.
    json node = compositeNode(withMetadata, nullptr, position, length, offset, hexText(tos, 2));
    node["dscp"] = addDissectionField(withMetadata, "DSCP", 0, length, 0, dscpName(tos >> 2));
    node["ecn"] = addDissectionField(withMetadata, "ECN", 1, length, 0, ecnName(tos & 0x03));
    return node;
}

json flagBit(bool withMetadata, std::int32_t position, std::uint32_t word, int n)
{
    // n counts from the least significant bit, so bit 15 is the first one on the wire. Length 2
    // and offset 0 are fixed, which ties this to parts of a two-byte parent such as the IPv4
    // flags.
    return addDissectionField(withMetadata, nullptr, position, 2, 0, ((word >> n) & 1u) != 0);
}


// The checksum in bytes 6 and 7 has no row, since it is shown as hex text; dissectUdpHeader adds
// it at position 3, right after these.
constexpr FieldRow udpHeaderRows[] = {
    {"sourcePort", nullptr, 0, 2, 0, As::u16},
    {"destinationPort", nullptr, 1, 2, 2, As::u16},
    {"totalLength", nullptr, 2, 2, 4, As::u16},
};

// Positions 0, 3, 8 and 10 are left free for version, messageType, control and flags, which need
// their own text or sub-nodes and are added by dissectPtpV1Header. The UUID row depends on byte 21
// just before it, which holds the communication technology that selects its format, so the two
// fields must stay adjacent.
constexpr FieldRow ptpV1HeaderRows[] = {
    {"versionNetwork", nullptr, 1, 2, 2, As::u16},
    {"domain", nullptr, 2, 16, 4, As::text},
    {"sourceCommunicationTechnology", nullptr, 4, 1, 21, As::communication},
    {"sourceUUID", "Source UUID", 5, 6, 22, As::uuid},
    {"sourcePortID", "Source Port ID", 6, 2, 28, As::u16},
    {"sequenceID", "Sequence ID", 7, 2, 30, As::u16},
    {"reserved", nullptr, 9, 1, 33, As::u8},
    {"reserved2", nullptr, 11, 4, 36, As::u32},
};

} // namespace
} // namespace dissection

std::string etherTypeText(std::uint16_t etherType)
{
    return hexText(etherType, 4) + " (" + vocabulary::nameOf(dissection::etherTypeNames, etherType, "Other") + ")";
}

std::string controlFieldText(std::uint8_t control)
{
    // The number follows the name for unlisted values too: 7 gives "Other Message (7)".
    return std::string(vocabulary::nameOf(dissection::controlFieldNames, control, "Other Message")) + " ("
        + std::to_string(control) + ")";
}

std::string uuidText(std::uint8_t communicationTechnology, const std::uint8_t* uuid)
{
    // Technology 1 is shown as a MAC address, and other values as plain hex of the same six bytes.
    // There is no length parameter, so the caller must have six bytes at uuid.
    return communicationTechnology == 1 ? macAddressText(uuid) : hexBytesText(uuid, 6);
}

json dissectEthernetHeader(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    bool fits = false;
    json node
        = dissection::headerNode(bytes, dissection::ethernetSize, "Ethernet II", withMetadata, position, offset, fits);
    if (!fits)
        return node;
    // Field offsets here and in the other layers count from the start of their own header; only
    // the layer node gets the offset passed in by the caller.
    node["destinationAddress"] = addDissectionField(withMetadata, nullptr, 0, 6, 0, macAddressText(&bytes[0]));
    node["sourceAddress"] = addDissectionField(withMetadata, nullptr, 1, 6, 6, macAddressText(&bytes[6]));
    node["protocol"] = addDissectionField(withMetadata, nullptr, 2, 2, 12, etherTypeText(readU16(&bytes[12])));
    return node;
}

json dissectVlanTag(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    bool fits = false;
    json node = dissection::headerNode(bytes, dissection::vlanSize, "VLAN", withMetadata, position, offset, fits);
    if (!fits)
        return node;
    // The tag control word packs three fields: priority in bits 15 to 13, drop eligibility in bit
    // 12 and the VLAN ID in bits 11 to 0. For example, 0xA064 gives "Voice (5)", false and 100.
    // That is why all three nodes report the same two bytes at offset 0.
    const std::uint16_t tci = readU16(&bytes[0]);
    node["vlanID"] = addDissectionField(withMetadata, "VLAN ID", 0, 2, 0, tci & 0x0FFF);
    node["dropEligible"] = addDissectionField(withMetadata, nullptr, 1, 2, 0, (tci & 0x1000) != 0);
    // Shifting a 16-bit value by 13 leaves 0 to 7, and the table has a row for each of them, so
    // "Unknown" is only a formal default.
    node["priority"] = addDissectionField(withMetadata, nullptr, 2, 2, 0,
                                          vocabulary::nameOf(dissection::vlanPriorityNames, tci >> 13, "Unknown"));
    // This is the EtherType of what follows the tag, not the one that announced the tag; that one
    // belongs to the header before.
    node["protocol"] = addDissectionField(withMetadata, nullptr, 3, 2, 2, etherTypeText(readU16(&bytes[2])));
    return node;
}

json dissectHsrTag(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    bool fits = false;
    json node = dissection::headerNode(bytes, dissection::hsrSize, "HSR", withMetadata, position, offset, fits);
    if (!fits)
        return node;
    // The first word holds the network ID in bits 15 to 13, the lane in bit 12 and the LSDU size
    // in bits 11 to 0. For example, 0x1034 is network 0, "Lane B (1)" and size 52.
    const std::uint16_t word = readU16(&bytes[0]);
    node["networkID"] = addDissectionField(withMetadata, "Network ID", 0, 2, 0, static_cast<unsigned>(word >> 13));
    node["laneID"]
        = addDissectionField(withMetadata, "Lane ID", 1, 2, 0, (word & 0x1000) ? "Lane B (1)" : "Lane A (0)");
    node["lsduSize"] = addDissectionField(withMetadata, "LSDU Size", 2, 2, 0, static_cast<unsigned>(word & 0x0FFF));
    node["sequenceNumber"] = addDissectionField(withMetadata, nullptr, 3, 2, 2, readU16(&bytes[2]));
    node["protocol"] = addDissectionField(withMetadata, nullptr, 4, 2, 4, etherTypeText(readU16(&bytes[4])));
    return node;
}

json dissectIpv4Header(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    bool fits = false;
    json node = dissection::headerNode(bytes, dissection::ipv4Size, "IPv4", withMetadata, position, offset, fits);
    if (!fits)
        return node;
    const std::uint8_t* b = bytes.data();
    node["version"] = addDissectionField(withMetadata, nullptr, 0, 1, 0, static_cast<unsigned>(b[0] >> 4));
    // The value is shown as sent, in 32-bit words: a first byte of 0x45 gives version 4 and length
    // 5, meaning 20 bytes. It does not steer the reads below, which use fixed places up to byte
    // 19, so options get no node.
    node["headerLength"] = addDissectionField(withMetadata, nullptr, 1, 1, 0, static_cast<unsigned>(b[0] & 0x0F));
    node["qualityOfService"] = dissection::qualityOfServiceNode(b[1], withMetadata, 2, 1, 1);
    node["totalLength"] = addDissectionField(withMetadata, nullptr, 3, 2, 2, readU16(b + 2));
    node["identification"] = addDissectionField(withMetadata, nullptr, 4, 2, 4, hexText(readU16(b + 4), 4));
    // Bit 14 is "don't fragment", bit 13 "more fragments", and the low 13 bits are the fragment
    // offset in units of 8 bytes. With 0x2003, moreFragments is true and fragmentOffset is 3, that
    // is 24 bytes into the datagram. Bit 15 has no node of its own and shows only in the hex text.
    const std::uint16_t word = readU16(b + 6);
    json flags = dissection::compositeNode(withMetadata, nullptr, 5, 2, 6, hexText(word, 4));
    flags["dontFragment"] = dissection::flagBit(withMetadata, 0, word, 14);
    flags["moreFragments"] = dissection::flagBit(withMetadata, 1, word, 13);
    flags["fragmentOffset"] = addDissectionField(withMetadata, nullptr, 2, 2, 0, word & 0x1FFF);
    node["flags"] = std::move(flags);
    node["timeToLive"] = addDissectionField(withMetadata, nullptr, 6, 1, 8, b[8]);
    node["protocol"] = addDissectionField(withMetadata, nullptr, 7, 1, 9, dissection::ipUpperProtocol(b[9]));
    node["checksum"] = addDissectionField(withMetadata, nullptr, 8, 2, 10, hexText(readU16(b + 10), 4));
    node["sourceAddress"] = addDissectionField(withMetadata, nullptr, 9, 4, 12, dissection::ipv4AddressText(b + 12));
    node["destinationAddress"]
        = addDissectionField(withMetadata, nullptr, 10, 4, 16, dissection::ipv4AddressText(b + 16));
    return node;
}

json dissectIpv6Header(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    bool fits = false;
    json node = dissection::headerNode(bytes, dissection::ipv6Size, "IPv6", withMetadata, position, offset, fits);
    if (!fits)
        return node;
    const std::uint8_t* b = bytes.data();
    // The first four bytes are read as one word because its fields cross byte borders: 4 bits of
    // version, 8 of traffic class, 20 of flow label. For example, 0x6B800001 splits into 6, 0xB8
    // and 1.
    const std::uint32_t word = readU32(b);
    json flags = dissection::compositeNode(withMetadata, nullptr, 0, 4, 0, hexText(word, 8));
    flags["version"] = addDissectionField(withMetadata, nullptr, 0, 4, 0, word >> 28);
    // After the shift by 20 the version still sits above the traffic class (0x6B8 in the example);
    // the cast to one byte cuts it off.
    flags["qualityOfService"]
        = dissection::qualityOfServiceNode(static_cast<std::uint8_t>(word >> 20), withMetadata, 1, 4, 0);
    flags["flowLabel"] = addDissectionField(withMetadata, nullptr, 2, 4, 0, hexText(word & 0xFFFFF, 8));
    node["flags"] = std::move(flags);
    node["payloadLength"] = addDissectionField(withMetadata, nullptr, 1, 2, 4, readU16(b + 4));
    // Names only what directly follows this header. If that is an extension header, its number is
    // shown, such as 44 for a fragment header, and the chain is not followed to the transport
    // protocol.
    node["nextHeader"] = addDissectionField(withMetadata, nullptr, 2, 1, 6, dissection::ipUpperProtocol(b[6]));
    node["hopLimit"] = addDissectionField(withMetadata, nullptr, 3, 1, 7, b[7]);
    node["sourceAddress"] = addDissectionField(withMetadata, nullptr, 4, 16, 8, dissection::ipv6AddressText(b + 8));
    node["destinationAddress"]
        = addDissectionField(withMetadata, nullptr, 5, 16, 24, dissection::ipv6AddressText(b + 24));
    return node;
}

json dissectUdpHeader(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    bool fits = false;
    json node = dissection::headerNode(bytes, dissection::udpSize, "UDP", withMetadata, position, offset, fits);
    if (!fits)
        return node;
    dissection::writeFields(node, bytes, withMetadata, dissection::udpHeaderRows);
    // Shown as received; nothing here computes the checksum or compares it with the payload.
    node["checksum"] = addDissectionField(withMetadata, nullptr, 3, 2, 6, hexText(readU16(&bytes[6]), 4));
    return node;
}

json dissectPtpV1Header(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    bool fits = false;
    json node
        = dissection::headerNode(bytes, dissection::ptpV1HeaderSize, "PTPv1", withMetadata, position, offset, fits);
    if (!fits)
        return node;
    // Narrows the view to the header, so that neither the table nor the reads below can reach into
    // the message body, even if a row had a wrong place.
    const FrameView header = bytes.first(dissection::ptpV1HeaderSize);
    dissection::writeFields(node, header, withMetadata, dissection::ptpV1HeaderRows);
    node["version"] = addDissectionField(withMetadata, nullptr, 0, 2, 0, ptpVersionName(readU16(&header[0])));
    const std::uint8_t type = header[20];
    // A type without a row, such as 3, becomes "Arbitrary (3)". Both arms of the conditional below
    // are std::string, since a null typeName must not be turned into a string.
    const char* typeName = vocabulary::nameOf(dissection::ptpV1MessageTypeNames, type, nullptr);
    node["messageType"] = addDissectionField(withMetadata, nullptr, 3, 1, 20,
                                             typeName ? std::string(typeName)
                                                      : "Arbitrary (" + std::to_string(type) + ")");
    node["control"] = addDissectionField(withMetadata, nullptr, 8, 1, 32, controlFieldText(header[32]));
    // Bytes 34 and 35 lie between the last two reserved rows of the table, hence position 10. The
    // callee takes a bare pointer, so the size check above is what covers its two bytes.
    node["flags"] = dissectPtpV1Flags(&header[34], withMetadata, 10, 34);
    return node;
}

json dissectPtpV1Flags(const std::uint8_t* flags, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    // Bits 7..0 of the second byte.
    static constexpr const char* bits[] = {"reserved2",     "syncBurst",       "parentStats",     "extSync",
                                           "assist",        "boundaryClock",   "leapIndicator59", "leapIndicator61"};
    json node = dissection::compositeNode(withMetadata, nullptr, position, 2, offset, hexText(readU16(flags), 4));
    // The index is both the display position and, counted down from 7, the bit number, so
    // reordering the names would change their meaning. For a second byte of 0x02 only i = 6 is
    // set, which is leapIndicator59.
    for (int i = 0; i < 8; ++i) {
        const bool set = (flags[1] >> (7 - i)) & 1;
        // Reserved bit 7 is written as a number and the named bits as booleans. Both arms are
        // wrapped in json to give the conditional a single type.
        node[bits[i]] = addDissectionField(withMetadata, nullptr, i, 2, 0, i == 0 ? json(set ? 1u : 0u) : json(set));
    }
    // The whole first byte goes out as one number, at position 8 after the eight single bits.
    node["reserved"] = addDissectionField(withMetadata, nullptr, 8, 2, 0, flags[0]);
    return node;
}

json dissectPtpV2Flags(const std::uint8_t* flags, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    // One row per flag bit. The row index gives both the bit and the display position, so a row
    // can be renamed but not moved.
    struct Bit {
        const char* key;
        const char* title;
        bool number;  // reserved bits are numbers, named ones booleans
    };
    // Bits 7..0 of the first byte, then of the second.
    static constexpr Bit bits[] = {
        {"security", nullptr, false},        {"profileSpecific2", nullptr, false},
        {"profileSpecific1", nullptr, false}, {"reserved2", nullptr, true},
        {"reserved1", nullptr, true},        {"unicast", nullptr, false},
        {"twoStep", nullptr, false},         {"alternateMaster", nullptr, false},
        {"reserved4", nullptr, true},        {"reserved3", nullptr, true},
        {"frequencyTraceable", nullptr, false}, {"timeTraceable", nullptr, false},
        {"timescale", nullptr, false},       {"utcReasonable", "UTC Reasonable", false},
        {"leapIndicator59", nullptr, false}, {"leapIndicator61", nullptr, false},
    };
    // Read big-endian, so that bit 15 is the top bit of the first byte and the loop meets the bits
    // in wire order. For example, 0x0208 sets bits 9 and 3, which are i = 6 and i = 12: twoStep
    // and timescale.
    const std::uint16_t word = readU16(flags);
    json node = dissection::compositeNode(withMetadata, nullptr, position, 2, offset, hexText(word, 4));
    for (int i = 0; i < 16; ++i) {
        const bool set = (word >> (15 - i)) & 1;
        node[bits[i].key] =
            addDissectionField(withMetadata, bits[i].title, i, 2, 0, bits[i].number ? json(set ? 1u : 0u) : json(set));
    }
    return node;
}

json dissectPtpV2Header(FrameView bytes, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    bool fits = false;
    json node
        = dissection::headerNode(bytes, dissection::ptpV2HeaderSize, "PTPv2", withMetadata, position, offset, fits);
    if (!fits)
        return node;
    const std::uint8_t* b = bytes.data();
    // The whole byte is compared, so a version byte with further bits set, such as a minor version
    // in the upper nibble, takes the other layout.
    const bool v20 = b[1] == PtpVersion::v2;
    // Display position of the flags. The v2 layout has an extra node at position 5 for byte 5,
    // while the other one merges that byte into the SDO ID, so everything from the flags on moves
    // by one. Only positions shift; the byte offsets are the same in both layouts.
    const std::int32_t k = v20 ? 6 : 5;
    const unsigned nibble = b[0] & 0x0F, high = b[0] >> 4;
    char text[64];
    std::snprintf(text, sizeof text, "%s (0x%x)", messageTypeName(static_cast<std::int32_t>(nibble)), nibble);
    node["messageID"] = addDissectionField(withMetadata, "Message ID", 0, 1, 0, text);
    if (v20) {
        std::snprintf(text, sizeof text, "0x%x", high);
        node["transportSpecific"] = addDissectionField(withMetadata, nullptr, 1, 1, 0, text);
        node["reserved1"] = addDissectionField(withMetadata, nullptr, 5, 1, 5, b[5]);
        node["reserved2"] = addDissectionField(withMetadata, nullptr, k + 2, 4, 16, readU32(b + 16));
    } else {
        // The SDO ID has 12 bits: the upper nibble of byte 0 on top of byte 5. A nibble of 1 and a
        // byte of 0 give "0x100 (Major: 0x1, Minor: 0x00)".
        std::snprintf(text, sizeof text, "0x%03x (Major: 0x%x, Minor: 0x%02x)", high << 8 | b[5], high, b[5]);
        node["sdoID"] = addDissectionField(withMetadata, "SDO ID", 1, 1, 0, text);
        node["messageTypeSpecific"]
            = addDissectionField(withMetadata, nullptr, k + 2, 4, 16, hexText(readU32(b + 16), 4));
    }
    node["version"] = addDissectionField(withMetadata, nullptr, 2, 1, 1, ptpVersionName(b[1]));
    // Only displayed: the reads below rely on the size check of the header, not on this length
    // from the wire.
    node["totalLength"] = addDissectionField(withMetadata, nullptr, 3, 2, 2, readU16(b + 2));
    node["domain"] = addDissectionField(withMetadata, nullptr, 4, 1, 4, b[4]);
    node["flags"] = dissectPtpV2Flags(b + 6, withMetadata, k, 6);
    node["correction"] = timeIntervalToDisplayJson(readI64(b + 8), withMetadata, k + 1, 8);
    // The port identity takes ten bytes, 20 to 29, which puts the sequence ID at byte 30.
    node["portIdentity"] = portIdentityToDisplayJson(dissection::readPortIdentity(b + 20), withMetadata, k + 3, 20);
    node["sequenceID"] = addDissectionField(withMetadata, "Sequence ID", k + 4, 2, 30, readU16(b + 30));
    node["control"] = addDissectionField(withMetadata, nullptr, k + 5, 1, 32, controlFieldText(b[32]));
    // The byte is two's complement, so 0xFD is -3. Exponents from -7 to 7 are shown by name;
    // others, such as 0x7F, stay the plain number 127. The field can therefore be a string or a
    // number.
    const auto period = static_cast<std::int8_t>(b[33]);
    node["logMessagePeriod"] = addDissectionField(withMetadata, nullptr, k + 6, 1, 33,
                                                  period >= -7 && period <= 7 ? json(logIntervalName(period))
                                                                              : json(period));
    return node;
}

} // namespace qv2
