// The TLV node: type and length, then the body by the type table. Bodies of the unicast
// negotiation, path trace, alternate time offset indicator, layer-1 synchronization and
// authentication TLVs are decoded here (IEEE 1588-2019 clauses 16.1, 16.2, 16.3, 16.11 and
// 16.14); management, organization extension and the maker's response bodies elsewhere.
#include "capture/dissection/TlvSupport.h"

#include <algorithm>

namespace qv2 {

using namespace tlvfields;

namespace {

// A TLV's body handed to its decoder: reads count from the TLV's first byte.
struct TlvBody {
    const WireReader& tlv;   // the 4 + L bytes
    // Never 0 in a decoder: dissectTlv returns before calling one when the length is 0, and calls
    // one only if all L bytes are there.
    std::uint16_t length;    // L
    bool networkOrder;
    bool withMetadata;
    // Refers to the local node of dissectTlv, so a TlvBody must not outlive that call.
    nlohmann::json& node;
};

// A decoder adds the body's fields and says true, or adds nothing and says false: then the
// body is shown raw.
using BodyDecoder = bool (*)(const TlvBody&);

// Shared by four TLV types. needed is the smallest length accepted and also selects the fields:
// below 6 only the message type is added. grant adds the renewal flag at byte 11, so it must come
// with needed of at least 8 (4 + 8 = 12 bytes, the last at offset 11).
bool unicastNegotiation(const TlvBody& b, std::size_t needed, bool grant)
{
    if (b.length < needed)
        return false;
    const NodeFiller fill(b.node, b.withMetadata);
    // The message type is the high nibble: a byte 0xB0 gives 0xb. The value is at most 15, so one
    // hex digit is printed.
    const std::uint8_t type = b.tlv.u8(4) >> 4;
    char code[8];
    std::snprintf(code, sizeof code, "%x", type);
    fill.add("messageType", 2, 1, 4, std::string(messageTypeName(type)) + " (0x" + code + ")");
    if (needed < 6)
        return true;
    fill.add("logMessagePeriod", 3, 1, 5, b.tlv.i8(5));
    fill.add("duration", 4, 4, 6, b.tlv.u32(6));
    // Only bit 0 is the flag. The reserved byte at offset 10 gets no field of its own, which is
    // why the offset jumps from 6 + 4 to 11.
    if (grant)
        fill.add("renewalInvited", 5, 1, 11, (b.tlv.u8(11) & 0x01) != 0);
    return true;
}

// REQUEST needs messageType, logInterMessagePeriod and durationField (6 bytes), GRANT also
// its reserved and renewal bytes (8); CANCEL and its ACKNOWLEDGE only the messageType.
bool transmissionRequest(const TlvBody& b) { return unicastNegotiation(b, 6, false); }
bool transmissionGrant(const TlvBody& b) { return unicastNegotiation(b, 8, true); }
bool transmissionCancel(const TlvBody& b) { return unicastNegotiation(b, 1, false); }

bool pathTrace(const TlvBody& b)
{
    // The body is a plain run of 8-byte clock identities, so a remainder means the layout does not
    // fit. It is tested before anything is added, which keeps the raw fallback possible.
    if (b.length % 8 != 0)
        return false;
    const NodeFiller fill(b.node, b.withMetadata);
    // At most 16 identities are listed, however long the body is. With L = 24 there are three, at
    // offsets 4, 12 and 20 and positions 2, 3 and 4; with L = 136 there are 17 and the first 16
    // are shown.
    const int count = std::min(b.length / 8, 16);
    for (int j = 0; j < count; ++j) {
        const std::string index = " [" + std::to_string(j) + "]";
        const std::string key = "pathSequence" + index;
        const std::string title = "Path Sequence" + index;
        fill.put(key, addDissectionField(b.withMetadata, title.c_str(), j + 2, 8, 4 + 8 * j,
                                         clockIdentityToString(b.tlv.clockIdentity(4 + 8 * j))));
    }
    return true;
}

bool alternateTimeOffsetIndicator(const TlvBody& b)
{
    // 16 is the body with an empty name: 1 + 4 + 4 + 6 bytes and the name's length byte. This test
    // must come before the read of byte 19, the last of those 16.
    if (b.length < 16)
        return false;
    const std::uint8_t d = b.tlv.u8(19);  // displayName length
    // A pad byte is expected after a name of odd length, because 16 + d would otherwise leave the
    // body with an odd number of bytes.
    const bool padded = d % 2 == 1;
    // The name's last character is at 19 + d and the TLV ends at 4 + L, so d may be at most L -
    // 16. The pad at d + 20 needs one byte more. For d = 3 the name needs L of 19 and the pad 20,
    // with the pad at offset 23, the last byte.
    if (d >= b.length - 15 || (padded && b.length < d + 17))
        return false;
    const NodeFiller fill(b.node, b.withMetadata);
    fill.add("keyField", 2, 1, 4, b.tlv.u8(4));
    fill.add("currentOffset", 3, 4, 5, b.tlv.i32(5));
    fill.add("jumpSeconds", 4, 4, 9, b.tlv.i32(9));
    fill.add("timeOfNextJump", 5, 6, 13, secondsFieldText(b.tlv, 13));
    // The view starts at the length byte, not at the first character, because a PTPText carries
    // its own length; hence 1 + d bytes.
    fill.put("displayName", ptpTextToDisplayJson(b.tlv.bytes(19, 1u + d), b.withMetadata, 6, 19));
    if (padded)
        fill.add("pad", 7, 1, d + 20, b.tlv.u8(d + 20));
    return true;
}

bool layer1Synchronization(const TlvBody& b)
{
    // Reading byte 4 ahead of the length test is within bounds because L is at least 1 here. The
    // flag is needed first, as it decides which length is required.
    const std::uint8_t flags = b.tlv.u8(4);
    const bool extended = (flags & 0x08) != 0;
    // The short form needs its two flag bytes. With bit 3 set, the optional parameters must fit
    // too: they end with the byte at offset 43, and 4 + 40 = 44.
    if (b.length < 2 || (extended && b.length < 40))
        return false;
    const NodeFiller fill(b.node, b.withMetadata);
    // The shift binds tighter than the mask, so this tests bit n, with 0 as the lowest.
    const auto bit = [](std::uint8_t byte, int n) { return (byte >> n & 1) != 0; };
    fill.add("txCoherentIsRequired", 2, 1, 4, bit(flags, 0));
    fill.add("rxCoherentIsRequired", 3, 1, 4, bit(flags, 1));
    fill.add("congruentIsRequired", 4, 1, 4, bit(flags, 2));
    fill.add("optParamsEnabled", 5, 1, 4, bit(flags, 3));
    fill.add("reserved1", 6, 1, 4, flags >> 4);
    const std::uint8_t state = b.tlv.u8(5);
    fill.add("isTxCoherent", 7, 1, 5, bit(state, 0));
    fill.add("isRxCoherent", 8, 1, 5, bit(state, 1));
    fill.add("isCongruent", 9, 1, 5, bit(state, 2));
    fill.add("reserved2", 10, 1, 5, state >> 3);
    // Bytes from offset 6 on are read only in the extended form. In the short form the view may
    // end at offset 6, and any further body bytes are not shown.
    if (!extended)
        return true;
    const std::uint8_t valid = b.tlv.u8(6);
    fill.add("timestampsCorrectedTx", 11, 1, 6, bit(valid, 0));
    fill.add("phaseOffsetTxValid", 12, 1, 6, bit(valid, 1));
    fill.add("freqOffsetTxValid", 13, 1, 6, bit(valid, 2));
    fill.add("reserved3", 14, 1, 6, valid >> 3);
    // Offsets follow from the sizes: an 8-byte interval at 7, a 10-byte timestamp at 15, then the
    // same pair at 25 and 33, ending at 43.
    fill.put("phaseOffsetTx", timeIntervalToDisplayJson(b.tlv.i64(7), b.withMetadata, 15, 7));
    fill.put("phaseOffsetTxTimestamp", timeValueToDisplayJson(b.tlv.timestamp(15), b.withMetadata, 16, 15));
    fill.put("freqOffsetTx", timeIntervalToDisplayJson(b.tlv.i64(25), b.withMetadata, 17, 25));
    fill.put("freqOffsetTxTimestamp", timeValueToDisplayJson(b.tlv.timestamp(33), b.withMetadata, 18, 33));
    fill.add("reserved4", 19, 1, 43, b.tlv.u8(43));
    return true;
}

bool authentication(const TlvBody& b)
{
    // 8 is the 6 bytes of ssp, indicator and key ID plus the smallest even amount of data, so
    // dataLength below can neither wrap nor be 0.
    if (b.length < 8 || b.length % 2 != 0)
        return false;
    const NodeFiller fill(b.node, b.withMetadata);
    const std::uint8_t ssp = b.tlv.u8(4);
    char text[24];
    std::snprintf(text, sizeof text, "%u (0x%02x)", ssp, ssp);
    fill.add("ssp", "SSP", 2, 1, 4, text);
    const std::uint8_t indicator = b.tlv.u8(5);
    fill.put("securityParameterIndicator",
             securityParameterIndicatorToDisplayJson(indicator, b.withMetadata, 3, 5));
    fill.add("keyID", "Key ID", 4, 4, 6, b.tlv.hex(6, 4));
    const std::size_t dataLength = b.length - 6u;
    // Everything after the key ID is shown as one block. Bit 2 of the indicator tells that a
    // disclosed key precedes the ICV, but the two are not split, only titled together. For L = 22
    // the block is 16 bytes at offset 10.
    fill.add("authData", (indicator & 0x04) != 0 ? "Disclosed Key & ICV" : "ICV", 5,
             static_cast<std::int32_t>(dataLength), 10, b.tlv.hex(10, dataLength));
    return true;
}

// Once the id is whole this reports success whatever the data field holds, so the raw "value"
// field is not added; showing an unknown data field is left to dissectManagementTlv.
bool management(const TlvBody& b)
{
    if (b.length < 2)
        return false;  // no whole managementId
    dissectManagementTlv(b.tlv.bytes(4, b.length), b.node, b.length, b.networkOrder, b.withMetadata, 2, 4);
    return true;
}

bool organizationExtension(const TlvBody& b)
{
    if (b.length < 6)
        return false;  // no whole organizationId and subtype
    dissectOrganizationExtensionTlv(b.tlv.bytes(4, b.length), b.node, b.length, b.networkOrder, b.withMetadata,
                                    2, 4);
    return true;
}

// Parses first and writes only when the body is complete, so a failed parse leaves the node
// untouched and dissectTlv can show the bytes raw. The two decoders below work the same way.
bool monitoringResponse(const TlvBody& b)
{
    const MonitoringResponse r = parseMonitoringResponse(b.tlv.bytes(4, b.length), b.length, b.networkOrder);
    if (r.complete)
        dissectMonitoringResponse(r, b.node, b.networkOrder, b.withMetadata, 2, 4);
    return r.complete;
}

bool mtieResponse(const TlvBody& b)
{
    const MtieResponse r = parseMtieResponse(b.tlv.bytes(4, b.length), b.length);
    if (r.complete)
        dissectMtieResponse(r, b.node, b.networkOrder, b.withMetadata, 2, 4);
    return r.complete;
}

bool clockOffsetResponse(const TlvBody& b)
{
    const ClockOffsetResponse r = parseClockOffsetResponse(b.tlv.bytes(4, b.length), b.length);
    if (r.complete)
        dissectClockOffsetResponse(r, b.node, b.networkOrder, b.withMetadata, 2, 4);
    return r.complete;
}

// title heads the TLV's node, while name is the longer text shown in its type field.
struct TlvTypeRow {
    std::uint16_t type;
    const char* title;
    const char* name;
    BodyDecoder decode;  // null: raw
};

// The first row doubles as the fallback for unlisted types and must stay first. A type without a
// decoder still gets its own title and name, with the body in raw form.
constexpr TlvTypeRow tlvTypes[] = {
    {0x0000, "Unsupp. TLV", "Unsupported TLV", nullptr},
    {0x0001, "Management TLV", "Management TLV", management},
    {0x0002, "ErrorStatus TLV", "Management Error Status TLV", nullptr},
    {0x0003, "OrgExt TLV", "Organization Extension TLV", organizationExtension},
    {0x0004, "TransmReq TLV", "Unicast Transmission Request TLV", transmissionRequest},
    {0x0005, "TransmGrant TLV", "Unicast Transmission Grant TLV", transmissionGrant},
    {0x0006, "TransmCancel TLV", "Unicast Transmission Cancel TLV", transmissionCancel},
    {0x0007, "TransmCancelAck TLV", "Unicast Transmission Cancel Acknowledge TLV", transmissionCancel},
    {0x0008, "PathTrace TLV", "Path Trace TLV", pathTrace},
    {0x0009, "AltTimeOffsInd TLV", "Alternate Time Offset Indicator TLV", alternateTimeOffsetIndicator},
    {0x2000, "LegacyAuth TLV", "Authentication TLV (Legacy)", nullptr},
    {0x2001, "LegacyAuthChall TLV", "Authentication Challenge TLV (Legacy)", nullptr},
    {0x2002, "LegacySecAssocUpd TLV", "Security Association Update TLV (Legacy)", nullptr},
    {0x2003, "LegacyCumFreqOffs TLV", "Cumulative Frequency Scale Factor Offset TLV (Legacy)", nullptr},
    {0x21FE, "MonReq TLV", "Zelmar Monitoring Request TLV", nullptr},
    {0x21FF, "MonResp TLV", "Zelmar Monitoring Response TLV", monitoringResponse},
    {0x2200, "MTIEReq TLV", "Zelmar MTIE Request TLV", nullptr},
    {0x2201, "MTIEResp TLV", "Zelmar MTIE Response TLV", mtieResponse},
    {0x2202, "ClockOffsReq TLV", "Zelmar Clock Offset Request TLV", nullptr},
    {0x2203, "ClockOffsResp TLV", "Zelmar Clock Offset Response TLV", clockOffsetResponse},
    {0x4000, "OrgExtProp TLV", "Organization Extension TLV (Propagate)", nullptr},
    {0x4001, "EnhAccMetrics TLV", "Enhanced Accuracy Metrics TLV", nullptr},
    {0x8000, "OrgExtDoNotProp TLV", "Organization Extension TLV (Do Not Propagate)", nullptr},
    {0x8001, "L1Sync TLV", "Layer-1 Based Synchronization TLV", layer1Synchronization},
    {0x8002, "PortCommAvail TLV", "Port Communication Availability TLV", nullptr},
    {0x8003, "ProtAddr TLV", "Protocol Address TLV", nullptr},
    {0x8004, "SlaveRXTimingData TLV", "Slave RX Sync Timing Data TLV", nullptr},
    {0x8005, "SlaveRXCompData TLV", "Slave RX Sync Computed Data TLV", nullptr},
    {0x8006, "SlaveTXEvtTimes TLV", "Slave TX Event Timestamps TLV", nullptr},
    {0x8007, "CumRateRatio TLV", "Cumulative Rate Ratio TLV", nullptr},
    {0x8008, "Pad TLV", "Padding TLV", nullptr},
    {0x8009, "Auth TLV", "Authentication TLV", authentication},
};

// Always returns a row, so callers need no null test. The first match wins; a second row with the
// same type would never be used.
const TlvTypeRow& tlvTypeRow(std::uint16_t type)
{
    for (const TlvTypeRow& row : tlvTypes)
        if (row.type == type)
            return row;
    return tlvTypes[0];
}

} // namespace

nlohmann::json dissectTlv(WireBytes tlv, bool networkOrder, bool withMetadata, std::int32_t position,
                          std::int32_t offset)
{
    const WireReader header(tlv, networkOrder);
    if (!header.holds(0, 4))  // no whole type and length: the bytes there are, raw
        return addDissectionField(withMetadata, nullptr, position, static_cast<std::int32_t>(tlv.size()), offset,
                                  hexBytesText(tlv.data(), tlv.size()));
    const std::uint16_t type = header.u16(0);
    std::uint16_t length = header.u16(2);
    const TlvTypeRow& row = tlvTypeRow(type);
    // The node claims the declared size, 4 + L, even if fewer bytes are stored. The sum is done in
    // int, so L = 65535 gives 65539 and does not wrap.
    nlohmann::json node = addDissectionField(withMetadata, row.title, position, length + 4, offset);
    const NodeFiller fill(node, withMetadata);
    // The code passed is the one read from the wire, so an unlisted type keeps its own number
    // beside the fallback name.
    fill.add("type", 0, 2, 0, namedCodeText(row.name, type, 4));
    fill.add("length", 1, 2, 2, length);
    if (length == 0)
        return node;
    // The frame walk hands over whole TLVs; should one be cut, only its stored bytes count.
    const bool whole = header.holds(4, length);
    // Cutting the view to 4 + L keeps a decoder from reading into whatever follows the TLV in the
    // given span.
    const WireReader view(whole ? tlv.first(4u + length) : tlv, networkOrder);
    const TlvBody body{view, length, networkOrder, withMetadata, node};
    // The order matters: a cut TLV never reaches a decoder, and a null decoder is not called. A
    // decoder that says false must have added nothing, or its fields would stand beside the raw
    // value at the same position.
    if (whole && row.decode && row.decode(body))
        return node;
    // For a declared length of 20 with 14 bytes stored, the value is the 10 bytes after the
    // header. The cast loses nothing, since fewer bytes are stored than the 16-bit length
    // declares. The length field added above keeps the declared 20.
    if (!whole)
        length = static_cast<std::uint16_t>(tlv.size() - 4);
    fill.add("value", 2, length, 4, view.hex(4, length));
    return node;
}

nlohmann::json securityParameterIndicatorToDisplayJson(std::uint8_t indicator, bool withMetadata,
                                                       std::int32_t position, std::int32_t offset)
{
    // The bits all live in one byte, so each child has length 1 and offset 0, counted from this
    // node and not from the TLV. An indicator of 0x0D gives RP and DP true, SP false and reserved
    // 1.
    nlohmann::json node = compositeNode(withMetadata, nullptr, position, 1, offset, hexBytesText(&indicator, 1));
    const NodeFiller fill(node, withMetadata);
    fill.add("rp", "RP", 0, 1, 0, (indicator & 0x01) != 0);
    fill.add("sp", "SP", 1, 1, 0, (indicator & 0x02) != 0);
    fill.add("dp", "DP", 2, 1, 0, (indicator & 0x04) != 0);
    fill.add("reserved", 3, 1, 0, indicator >> 3);
    return node;
}

} // namespace qv2
