// Management TLVs (IEEE 1588-2008 clause 15.5): the managementId and the data sets this
// system asks for itself, plus the PTPText, clockType and PortAddress nodes they share with
// other TLVs. Data fields shorter than their data set are shown raw.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>

#include "capture/ManagementNames.h"
#include "capture/dissection/TlvSupport.h"

namespace qv2 {

using namespace tlvfields;

namespace {

// The data field of a management TLV, with where its fields go.
struct DataField {
    // A view that starts after the two bytes of the managementId; it owns nothing, so the TLV body
    // must outlive it.
    WireBytes bytes;  // D bytes
    bool networkOrder;
    bool withMetadata;
    // The caller's own node. A decoder must settle whether the data is complete before it adds
    // anything, because on false the caller puts a raw "dataField" into this same node.
    nlohmann::json& node;
    std::int32_t position;  // of the first data-set field
    std::int32_t offset;    // of the data field's first byte
};

// Where the parts of a CLOCK_DESCRIPTION lie in its data field; complete only when every
// part up to profileIdentity, and the pad byte when due, lies inside it.
struct ClockDescriptionLayout {
    // Set as the very last step. While it is false, some of the places below may still have their
    // starting values and must not be used for reading.
    bool complete = false;
    // All of these are places counted from the start of the data field, including
    // physicalAddressLength, which is where the length stands and not its value. The first text is
    // at 2 because clockType fills bytes 0 and 1. The field named end is the place after
    // profileIdentity and does not include a pad byte.
    std::size_t physicalLayerProtocol = 2, physicalAddressLength = 0, physicalAddress = 0, protocolAddress = 0,
                manufacturerIdentity = 0, productDescription = 0, revisionData = 0, userDescription = 0,
                profileIdentity = 0, end = 0;
};

// Walks the parts in wire order, since the place of each depends on the lengths found before it. A
// length is read only after its own bytes are known to be there, and a part is stepped over only
// once its claimed size fits. The first part that does not fit ends the walk with complete still
// false.
ClockDescriptionLayout clockDescriptionLayout(const WireReader& r)
{
    ClockDescriptionLayout l;
    std::size_t at = 2;
    // A PTPText at the current place: its length byte and text must fit.
    const auto text = [&](std::size_t& place) {
        // The order matters: the length byte must be inside the data before the second test reads
        // it.
        if (!r.holds(at, 1) || !r.holds(at + 1, r.u8(at)))
            return false;
        place = at;
        // An empty text still takes its length byte, so the place moves by at least one. On
        // failure neither place nor at has changed.
        at += 1u + r.u8(at);
        return true;
    };
    if (!r.holds(0, 2) || !text(l.physicalLayerProtocol) || !r.holds(at, 2))
        return l;
    l.physicalAddressLength = at;
    l.physicalAddress = at + 2;
    at += 2;
    if (!r.holds(at, r.u16(l.physicalAddressLength)))
        return l;
    at += r.u16(l.physicalAddressLength);
    l.protocolAddress = at;
    // A port address is two bytes of protocol, two of length and then the address itself, so the
    // length stands at at + 2. An IPv4 address with length 4 takes 8 bytes in total.
    if (!r.holds(at, 4) || !r.holds(at + 4, r.u16(at + 2)))
        return l;
    at += 4u + r.u16(at + 2);
    l.manufacturerIdentity = at;
    // Moved on before the check below, because the text lambda reads at the current place. The
    // check therefore tests the four bytes from l.manufacturerIdentity, and does so before the
    // texts.
    at += 4;  // manufacturerIdentity and reserved
    if (!r.holds(l.manufacturerIdentity, 4) || !text(l.productDescription) || !text(l.revisionData) ||
        !text(l.userDescription) || !r.holds(at, 6))
        return l;
    l.profileIdentity = at;
    at += 6;
    // The data field is kept to an even length. If the parts end at 61, one pad byte is due at
    // place 61; if they end at 62, none is.
    if (at % 2 == 1 && !r.holds(at, 1))
        return l;
    l.end = at;
    l.complete = true;
    return l;
}

bool clockDescription(const DataField& d)
{
    const WireReader r(d.bytes, d.networkOrder);
    const ClockDescriptionLayout l = clockDescriptionLayout(r);
    // Nothing has been added to the node yet, so returning false leaves it ready for the raw form.
    // The reads after this line lean on the layout check and do not test the size again.
    if (!l.complete)
        return false;
    const NodeFiller fill(d.node, d.withMetadata);
    const auto off = [&](std::size_t at) { return d.offset + static_cast<std::int32_t>(at); };
    // Includes the length byte, because ptpTextToDisplayJson takes the text in its wire form.
    const auto text = [&](std::size_t at) { return r.bytes(at, 1u + r.u8(at)); };
    fill.put("clockType", clockTypeToDisplayJson(r.at(0), d.withMetadata, d.position, off(0)));
    fill.put("physicalLayerProtocol",
             ptpTextToDisplayJson(text(l.physicalLayerProtocol), d.withMetadata, d.position + 1,
                                  off(l.physicalLayerProtocol)));
    const std::uint16_t a = r.u16(l.physicalAddressLength);
    fill.add("physicalAddressLength", d.position + 2, 2, off(l.physicalAddressLength), a);
    // Skips the length byte to get at the bare characters.
    const WireBytes protocolName = r.bytes(l.physicalLayerProtocol + 1, r.u8(l.physicalLayerProtocol));
    // An exact comparison: a different case, or a trailing NUL counted in the length, makes the
    // address show as hex only.
    const bool ethernet = std::string_view(reinterpret_cast<const char*>(protocolName.data()),
                                           protocolName.size()) == "IEEE 802.3";
    std::string address = r.hex(l.physicalAddress, a);
    // A MAC address needs six bytes, and the length is whatever the sender wrote. A longer address
    // shows its first six bytes as the MAC and all of them in the parentheses.
    if (ethernet && a >= 6)
        address = macAddressText(r.at(l.physicalAddress)) + " (" + address + ")";
    fill.add("physicalAddress", d.position + 3, a, off(l.physicalAddress), std::move(address));
    fill.put("protocolAddress",
             portAddressToDisplayJson(r.bytes(l.protocolAddress, 4u + r.u16(l.protocolAddress + 2)), d.networkOrder,
                                      d.withMetadata, d.position + 4, off(l.protocolAddress)));
    // Three bytes of identity; the fourth, reserved one has no place of its own in the layout and
    // is found at + 3.
    fill.add("manufacturerIdentity", d.position + 5, 3, off(l.manufacturerIdentity),
             r.hex(l.manufacturerIdentity, 3));
    fill.add("reserved", d.position + 6, 1, off(l.manufacturerIdentity + 3), r.u8(l.manufacturerIdentity + 3));
    fill.put("productDescription", ptpTextToDisplayJson(text(l.productDescription), d.withMetadata,
                                                        d.position + 7, off(l.productDescription)));
    fill.put("revisionData",
             ptpTextToDisplayJson(text(l.revisionData), d.withMetadata, d.position + 8, off(l.revisionData)));
    fill.put("userDescription", ptpTextToDisplayJson(text(l.userDescription), d.withMetadata, d.position + 9,
                                                     off(l.userDescription)));
    fill.add("profileIdentity", d.position + 10, 6, off(l.profileIdentity), r.hex(l.profileIdentity, 6));
    // The same parity test as in clockDescriptionLayout, which has already made sure that this
    // byte is there. The two conditions must change together.
    if (l.end % 2 == 1)
        fill.add("pad", d.position + 11, 1, off(l.end), r.u8(l.end));
    return true;
}

bool userDescription(const DataField& d)
{
    const WireReader r(d.bytes, d.networkOrder);
    if (r.size() < 1)
        return false;
    const std::uint8_t g = r.u8(0);
    // The length byte and g characters make 1 + g bytes, which is odd when g is even. With g = 4
    // the text takes 5 bytes and the pad is at place 5; with g = 5 it takes 6 and needs no pad.
    const bool padded = g % 2 == 0;
    // The text needs 1 + g bytes, so g equal to the size is already one too many. The padded case
    // needs one byte more.
    if (g >= r.size() || (padded && r.size() < g + 2u))
        return false;
    const NodeFiller fill(d.node, d.withMetadata);
    fill.put("userDescription", ptpTextToDisplayJson(r.bytes(0, 1u + g), d.withMetadata, d.position, d.offset));
    if (padded)
        fill.add("pad", d.position + 1, 1, d.offset + 1 + g, r.u8(1u + g));
    return true;
}

using DataSetWriter = void (*)(WireBytes, nlohmann::json&, bool, bool, std::int32_t, std::int32_t);

// Each row sets either write or decode and leaves the other null; dissectManagementTlv tests the
// pointer before calling.
struct DataSetRow {
    std::uint16_t managementId;
    // Longer data is accepted too, and the bytes beyond the known fields then get no node.
    std::size_t size;      // the data field's least length (0: the decoder checks)
    DataSetWriter write;   // fixed-size data sets
    // Returns false, without having touched the node, when the data is incomplete.
    bool (*decode)(const DataField&);  // variable-size ones
};

// Each fixed size is the end of the last field its writer reads: dissectPortDataSet ends with byte
// 25, so its row says 26. The writers do not check the size themselves, so one that gains a field
// needs a larger number here. An ID without a row is shown raw.
constexpr DataSetRow dataSets[] = {
    {0x0001, 0, nullptr, clockDescription},
    {0x0002, 0, nullptr, userDescription},
    {0x2000, 20, dissectDefaultDataSet, nullptr},
    {0x2001, 18, dissectCurrentDataSet, nullptr},
    {0x2002, 32, dissectParentDataSet, nullptr},
    {0x2003, 4, dissectTimePropertiesDataSet, nullptr},
    {0x2004, 26, dissectPortDataSet, nullptr},
};

// Text of a signed log interval byte: "8/s (0xfffffffd)".
std::string intervalText(std::int8_t value)
{
    char code[16];
    // The value is widened with its sign first, so negative intervals print eight digits: -3
    // becomes fffffffd, while 3 prints as 03. The buffer holds those eight digits with room to
    // spare.
    std::snprintf(code, sizeof code, "%02x", static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
    return std::string(messageRateText(value)) + " (0x" + code + ")";
}

} // namespace

void dissectManagementTlv(WireBytes body, nlohmann::json& node, std::uint16_t length, bool networkOrder,
                          bool withMetadata, std::int32_t position, std::int32_t offset)
{
    // Takes the smaller of the TLV's length and the bytes at hand: a length that claims too much
    // cannot lead past the body, and bytes after the TLV are not taken for its data.
    const WireReader r(body.first(std::min<std::size_t>(body.size(), length)), networkOrder);
    if (!r.holds(0, 2))
        return;
    const NodeFiller fill(node, withMetadata);
    const std::uint16_t id = r.u16(0);
    // Added before the data is looked at, so the ID is shown even when the data turns out to be
    // unknown or cut short. The data fields follow at position + 1 and offset + 2.
    fill.add("managementID", "Management ID", position, 2, offset, namedCodeText(managementIdName(id), id, 4));
    // A TLV of only the ID, as in a GET request, is complete and gets no empty "dataField".
    if (r.size() == 2)
        return;
    const WireBytes data = r.bytes(2, r.size() - 2);
    for (const DataSetRow& row : dataSets) {
        if (row.managementId != id)
            continue;
        // Data shorter than the row's size fails this test and, as a fixed-size row has no
        // decoder, ends up in the raw form after the loop.
        if (row.write && data.size() >= row.size) {
            row.write(data, node, networkOrder, withMetadata, position + 1, offset + 2);
            return;
        }
        if (row.decode && row.decode({data, networkOrder, withMetadata, node, position + 1, offset + 2}))
            return;
    }
    // Reached for an ID without a row, for a data set that is too short, and for a decoder that
    // returned false. In each case no data-set field has been added, so the raw bytes do not stand
    // beside a partial decoding.
    fill.add("dataField", position + 1, static_cast<std::int32_t>(data.size()), offset + 2,
             hexBytesText(data.data(), data.size()));
}

nlohmann::json ptpTextToDisplayJson(WireBytes text, bool withMetadata, std::int32_t position, std::int32_t offset)
{
    // An empty view counts as an empty text instead of being read at index 0.
    const std::uint8_t n = text.empty() ? 0 : text[0];
    // Never past the view, should a caller hand over less than the length byte says.
    const WireBytes characters = text.size() > 1 ? text.subspan(1, std::min<std::size_t>(n, text.size() - 1))
                                                 : WireBytes{};
    const std::string value = wireText(characters);
    // The node's length is the claimed one plus the length byte: a text "abc" gives 4. It keeps to
    // the claim even when the view holds fewer characters.
    nlohmann::json node = compositeNode(withMetadata, nullptr, position, n + 1, offset, value);
    const NodeFiller fill(node, withMetadata);
    fill.add("length", 0, 1, 0, n);
    fill.add("text", 1, n, 1, value);
    return node;
}

nlohmann::json clockTypeToDisplayJson(const std::uint8_t* bytes, bool withMetadata, std::int32_t position,
                                      std::int32_t offset)
{
    // The first byte is the upper half whatever the byte order of the message; this function has
    // no such parameter. It reads two bytes without a check, which the caller must have made.
    nlohmann::json node =
        compositeNode(withMetadata, nullptr, position, 2, offset, hexText(bytes[0] << 8 | bytes[1], 4));
    const NodeFiller fill(node, withMetadata);
    // The named types take bits 7 down to 3 of the first byte, so 0x80 marks an ordinary clock and
    // 0x08 a management node. More than one may be set.
    fill.add("ordinaryClock", 0, 2, 0, bit(bytes[0], 7));
    fill.add("boundaryClock", 1, 2, 0, bit(bytes[0], 6));
    fill.add("p2pTransparentClock", "P2P Transparent Clock", 2, 2, 0, bit(bytes[0], 5));
    fill.add("e2eTransparentClock", "E2E Transparent Clock", 3, 2, 0, bit(bytes[0], 4));
    fill.add("managementNode", 4, 2, 0, bit(bytes[0], 3));
    fill.add("reserved1", 5, 2, 0, bytes[0] & 0x07);
    fill.add("reserved2", 6, 2, 0, bytes[1]);
    return node;
}

nlohmann::json portAddressToDisplayJson(WireBytes address, bool networkOrder, bool withMetadata,
                                        std::int32_t position, std::int32_t offset)
{
    const WireReader r(address, networkOrder);
    const std::uint16_t protocol = r.u16(0);
    // The k bytes the field claims, as far as they are there.
    const std::uint16_t k = r.u16(2);
    // The claimed length k is still used for the node sizes below, while the text and hex come
    // from the bytes actually obtained.
    const WireBytes bytes = r.bytes(4, k);
    std::string text = "Unknown";
    // Protocol and length come separately from the wire, so each format first checks that its
    // address is really there. An IPv4 address of two bytes stays "Unknown" and is shown through
    // its hex digits.
    if (protocol == Transport::ipv4 && bytes.size() >= 4) {
        char dotted[16];
        std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        text = dotted;
    } else if (protocol == Transport::ipv6 && bytes.size() >= 16) {
        char v6[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, bytes.data(), v6, sizeof v6))
            text = v6;
    } else if (protocol == Transport::ieee8023 && bytes.size() >= 6) {
        text = macAddressText(bytes.data());
    }
    // Four bytes of protocol and length come before the address, so an IPv4 address gives a length
    // of 8.
    nlohmann::json node = compositeNode(withMetadata, nullptr, position, 4 + k, offset, text);
    const NodeFiller fill(node, withMetadata);
    fill.add("networkProtocol", 0, 2, 0, namedCodeText(transportName(protocol), protocol, 4));
    fill.add("addressLength", 1, 2, 2, k);
    fill.add("addressField", 2, k, 4, text + " (" + hexBytesText(bytes.data(), bytes.size()) + ")");
    return node;
}

void dissectDefaultDataSet(WireBytes data, nlohmann::json& node, bool networkOrder, bool withMetadata,
                           std::int32_t p, std::int32_t o)
{
    const WireReader r(data, networkOrder);
    const NodeFiller fill(node, withMetadata);
    // Bit 0 is twoStep and bit 1 slaveOnly; the other six bits go out as one number. With 0x03
    // both flags are true and reserved1 is 0.
    const std::uint8_t flags = r.u8(0);
    fill.add("twoStep", p, 1, o, bit(flags, 0));
    fill.add("slaveOnly", p + 1, 1, o, bit(flags, 1));
    fill.add("reserved1", p + 2, 1, o, flags >> 2);
    fill.add("reserved2", p + 3, 1, o + 1, r.u8(1));
    fill.add("numberPorts", p + 4, 2, o + 2, r.u16(2));
    fill.add("priority1", p + 5, 1, o + 4, r.u8(4));
    fill.add("clockClass", p + 6, 1, o + 5, r.u8(5));
    fill.add("clockAccuracy", p + 7, 1, o + 6, namedCodeText(clockAccuracyName(r.u8(6)), r.u8(6), 2));
    // The layout is packed without alignment: this two-byte value starts at the odd place 7, right
    // after the accuracy byte.
    fill.add("clockVariance", p + 8, 2, o + 7, r.u16(7));
    fill.add("priority2", p + 9, 1, o + 9, r.u8(9));
    fill.add("clockID", "Clock ID", p + 10, 8, o + 10, clockIdentityToString(r.clockIdentity(10)));
    fill.add("domain", p + 11, 1, o + 18, r.u8(18));
    fill.add("reserved3", p + 12, 1, o + 19, r.u8(19));
}

void dissectCurrentDataSet(WireBytes data, nlohmann::json& node, bool networkOrder, bool withMetadata,
                           std::int32_t p, std::int32_t o)
{
    const WireReader r(data, networkOrder);
    const NodeFiller fill(node, withMetadata);
    fill.add("stepsRemoved", p, 2, o, r.u16(0));
    // Each interval is a signed 64-bit value: this one fills bytes 2 to 9 and the next one 10 to
    // 17, which makes the 18 bytes required by the table.
    fill.put("offsetFromMaster", timeIntervalToDisplayJson(r.i64(2), withMetadata, p + 1, o + 2));
    fill.put("meanPathDelay", timeIntervalToDisplayJson(r.i64(10), withMetadata, p + 2, o + 10));
}

void dissectParentDataSet(WireBytes data, nlohmann::json& node, bool networkOrder, bool withMetadata,
                          std::int32_t p, std::int32_t o)
{
    const WireReader r(data, networkOrder);
    const NodeFiller fill(node, withMetadata);
    fill.put("parentPortIdentity", portIdentityToDisplayJson(r.portIdentity(0), withMetadata, p, o));
    // The port identity takes the first ten bytes. Byte 10 is then split in two: bit 0 is the flag
    // and the upper seven bits are reserved1.
    fill.add("parentStats", p + 1, 1, o + 10, bit(r.u8(10), 0));
    fill.add("reserved1", p + 2, 1, o + 10, r.u8(10) >> 1);
    fill.add("reserved2", p + 3, 1, o + 11, r.u8(11));
    fill.add("observedOffsetScaledLogVariance", p + 4, 2, o + 12, r.u16(12));
    // Signed, unlike the variance before it: four bytes of 0xFF show as -1.
    fill.add("observedClockPhaseChangeRate", p + 5, 4, o + 14, r.i32(14));
    fill.add("grandmasterPriority1", p + 6, 1, o + 18, r.u8(18));
    fill.add("grandmasterClockClass", p + 7, 1, o + 19, r.u8(19));
    fill.add("grandmasterClockAccuracy", p + 8, 1, o + 20, namedCodeText(clockAccuracyName(r.u8(20)), r.u8(20), 2));
    fill.add("grandmasterClockVariance", p + 9, 2, o + 21, r.u16(21));
    fill.add("grandmasterPriority2", p + 10, 1, o + 23, r.u8(23));
    fill.add("grandmasterClockID", "Grandmaster Clock ID", p + 11, 8, o + 24,
             clockIdentityToString(r.clockIdentity(24)));
}

void dissectTimePropertiesDataSet(WireBytes data, nlohmann::json& node, bool networkOrder, bool withMetadata,
                                  std::int32_t p, std::int32_t o)
{
    const WireReader r(data, networkOrder);
    const NodeFiller fill(node, withMetadata);
    // Six flags lie in bits 0 to 5, and the top two bits are shown as separate numbers. For
    // example, 0x3C sets the valid offset, the PTP timescale and both traceable flags, and leaves
    // the leap flags false.
    const std::uint8_t flags = r.u8(2);
    fill.add("currentUTCOffset", "Current UTC Offset", p, 2, o, r.i16(0));
    fill.add("leap61", p + 1, 1, o + 2, bit(flags, 0));
    fill.add("leap59", p + 2, 1, o + 2, bit(flags, 1));
    fill.add("currentUTCOffsetValid", "Current UTC Offset Valid", p + 3, 1, o + 2, bit(flags, 2));
    fill.add("ptpTimescale", "PTP Timescale", p + 4, 1, o + 2, bit(flags, 3));
    fill.add("timeTraceable", p + 5, 1, o + 2, bit(flags, 4));
    fill.add("frequencyTraceable", p + 6, 1, o + 2, bit(flags, 5));
    fill.add("reserved1", p + 7, 1, o + 2, flags >> 6 & 1);
    fill.add("reserved2", p + 8, 1, o + 2, flags >> 7 & 1);
    fill.add("timeSource", p + 9, 1, o + 3, namedCodeText(timeSourceName(r.u8(3)), r.u8(3), 2));
}

void dissectPortDataSet(WireBytes data, nlohmann::json& node, bool networkOrder, bool withMetadata,
                        std::int32_t p, std::int32_t o)
{
    const WireReader r(data, networkOrder);
    const NodeFiller fill(node, withMetadata);
    fill.put("portIdentity", portIdentityToDisplayJson(r.portIdentity(0), withMetadata, p, o));
    fill.add("portState", p + 1, 1, o + 10, namedCodeText(portStateText(r.u8(10)), r.u8(10), 2));
    // The four interval bytes of this data set are signed exponents and share intervalText, which
    // shows the rate along with the raw code.
    fill.add("logMinDelayReqInterval", p + 2, 1, o + 11, intervalText(r.i8(11)));
    fill.put("peerMeanPathDelay", timeIntervalToDisplayJson(r.i64(12), withMetadata, p + 3, o + 12));
    fill.add("logAnnounceInterval", p + 4, 1, o + 20, intervalText(r.i8(20)));
    fill.add("announceReceiptTimeout", p + 5, 1, o + 21, r.u8(21));
    fill.add("syncInterval", p + 6, 1, o + 22, intervalText(r.i8(22)));
    fill.add("delayMechanism", p + 7, 1, o + 23, namedCodeText(delayMechanismName(r.u8(23)), r.u8(23), 2));
    fill.add("logMinPeerDelayReqInterval", p + 8, 1, o + 24, intervalText(r.i8(24)));
    // Byte 25 holds two fields: the lower nibble is the version and the upper one reserved. For
    // example, 0x12 gives version 2 and reserved 1.
    fill.add("version", p + 9, 1, o + 25, r.u8(25) & 0x0F);
    fill.add("reserved", p + 10, 1, o + 25, r.u8(25) >> 4);
}

} // namespace qv2
