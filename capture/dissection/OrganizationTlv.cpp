// Organization extension TLVs (IEEE 1588-2008 clause 14.3): the organization and subtype,
// then the data of IEEE 802.1AS, IEEE C37.238, SMPTE ST 2059-2, White Rabbit and the
// maker's own subtypes. Data too short for its layout is shown raw.
#include <cmath>
#include <cstdio>

#include "capture/dissection/TlvSupport.h"

namespace qv2 {

using namespace tlvfields;

namespace {

// The data after organizationSubType, with where its fields go.
struct OrgData {
    // Held by reference, so an OrgData must not outlive the reader it was built from. The
    // dispatcher creates it just for the one decoder call.
    const WireReader& r;  // the V data bytes
    bool networkOrder;
    bool withMetadata;
    nlohmann::json& node;
    std::int32_t position;  // of the first data field
    std::int32_t offset;    // of the first data byte
};

using DataDecoder = bool (*)(const OrgData&);

// Like the other decoders, it tests the length before it writes its first field. A false result
// makes the caller add the raw bytes, so fields written before returning false would stand beside
// the raw data.
bool followUpInformation(const OrgData& d)
{
    if (d.r.size() < 22)
        return false;
    const NodeFiller fill(d.node, d.withMetadata);
    const std::int32_t p = d.position, o = d.offset;
    fill.add("cumulativeScaledRateOffset", p, 4, o, d.r.i32(0));
    fill.add("grandmasterTimeBaseIndicator", p + 1, 2, o + 4, d.r.u16(4));
    // Twelve bytes are too wide for the integer readers, so this value is shown as hex.
    fill.add("lastGrandmasterPhaseChange", p + 2, 12, o + 6, d.r.hex(6, 12));
    fill.add("scaledLastGrandmasterFrequencyChange", p + 3, 4, o + 18, d.r.i32(18));
    return true;
}

// An interval of the message interval request: 126, 127 and -128 have meanings of their own
// (IEEE 802.1AS-2020 10.6.4.3), every other value is a log interval.
std::string requestedInterval(std::int8_t value, const char* what, const char* messages)
{
    // The three special values are tested first because they are also valid signed bytes and would
    // otherwise be shown as log intervals. For the link delay, 126 gives "Reset link delay
    // interval (126)".
    switch (value) {
    case 126:
        return std::string("Reset ") + what + " interval (126)";
    case 127:
        return std::string("Stop sending ") + messages + " messages (127)";
    case -128:
        return std::string("Do not change ") + what + " interval (-128)";
    default:
        return logIntervalName(value);
    }
}

// Six bytes are required although the last two are not shown. The flags byte appears once as a
// whole and then once for each of its two named bits, all at offset o + 3.
bool messageIntervalRequest(const OrgData& d)
{
    if (d.r.size() < 6)
        return false;
    const NodeFiller fill(d.node, d.withMetadata);
    const std::int32_t p = d.position, o = d.offset;
    fill.add("linkDelayInterval", p, 1, o, requestedInterval(d.r.i8(0), "link delay", "link delay"));
    fill.add("timeSyncInterval", p + 1, 1, o + 1, requestedInterval(d.r.i8(1), "time sync", "time sync"));
    fill.add("announceInterval", p + 2, 1, o + 2, requestedInterval(d.r.i8(2), "announce", "announce"));
    const std::uint8_t flags = d.r.u8(3);
    fill.add("flags", p + 3, 1, o + 3, d.r.hex(3, 1));
    fill.add("computeNeighborRateRatio", p + 4, 1, o + 3, bit(flags, 0));
    fill.add("computeNeighborPropagationDelay", p + 5, 1, o + 3, bit(flags, 1));
    return true;
}

// The four fields fill the 40 bytes exactly: 12 + 4 + 12 + 12. Only the rate ratio is narrow
// enough to be shown as a number.
bool csn(const OrgData& d)
{
    if (d.r.size() < 40)
        return false;
    const NodeFiller fill(d.node, d.withMetadata);
    const std::int32_t p = d.position, o = d.offset;
    fill.add("upstreamTXTime", p, 12, o, d.r.hex(0, 12));
    fill.add("neighborRateRatio", p + 1, 4, o + 12, d.r.i32(12));
    fill.add("neighborPropagationDelay", p + 2, 12, o + 16, d.r.hex(16, 12));
    fill.add("delayAsymmetry", p + 3, 12, o + 28, d.r.hex(28, 12));
    return true;
}

// The fields shown end at byte 10, but the layout is accepted only with its full 12 bytes.
bool c37238v2011(const OrgData& d)
{
    if (d.r.size() < 12)
        return false;
    const NodeFiller fill(d.node, d.withMetadata);
    const std::int32_t p = d.position, o = d.offset;
    fill.add("grandmasterID", "Grandmaster ID", p, 2, o, d.r.hex(0, 2));
    fill.add("grandmasterTimeInaccuracy", p + 1, 4, o + 2, d.r.u32(2));
    fill.add("networkTimeInaccuracy", p + 2, 4, o + 6, d.r.u32(6));
    return true;
}

// It has the same length as the 2011 layout, so only the subtype code tells them apart. Bytes 2 to
// 5 are skipped, which puts the inaccuracy at offset 6 while its position still follows directly.
bool c37238v2017(const OrgData& d)
{
    if (d.r.size() < 12)
        return false;
    const NodeFiller fill(d.node, d.withMetadata);
    fill.add("grandmasterID", "Grandmaster ID", d.position, 2, d.offset, d.r.hex(0, 2));
    fill.add("totalTimeInaccuracy", d.position + 1, 4, d.offset + 6, d.r.u32(6));
    return true;
}

// Frames per second to two decimals, rounded up; "Invalid" for a zero denominator.
std::string frameRateText(std::uint32_t numerator, std::uint32_t denominator)
{
    if (denominator == 0)
        return "Invalid";
    // The cast makes the division a floating-point one. For 30000/1001 the quotient 29.97003
    // becomes 2997.003, is raised to 2998 and shown as "29.98 Hz"; 25/1 gives "25 Hz", since %g
    // drops trailing zeros.
    const double rate = std::ceil(static_cast<double>(numerator) / denominator * 100) / 100;
    char text[32];
    std::snprintf(text, sizeof text, "%g Hz", rate);
    return text;
}

constexpr NamedValue lockingStatuses[] = {
    {0, "Not In Use"}, {1, "Free Run"}, {2, "Cold Locking"}, {3, "Warm Locking"}, {4, "Locked"},
};

// One length test covers all fixed offsets up to byte 41. Several fields are different views of
// the same bytes, so offsets repeat while positions keep counting.
bool smpte(const OrgData& d)
{
    if (d.r.size() < 42)
        return false;
    const NodeFiller fill(d.node, d.withMetadata);
    const std::int32_t p = d.position, o = d.offset;
    const std::uint32_t numerator = d.r.u32(0), denominator = d.r.u32(4);
    fill.add("defaultSystemFrameRateNominator", p, 4, o, numerator);
    fill.add("defaultSystemFrameRateDenominator", p + 1, 4, o + 4, denominator);
    // The computed rate has no bytes of its own, so it points at the 8 bytes of numerator and
    // denominator together.
    fill.add("defaultSystemFrameRate", p + 2, 8, o, frameRateText(numerator, denominator));
    const std::uint8_t locking = d.r.u8(8);
    // Codes above 4 have no row and are shown as "Unknown" with their number.
    fill.add("masterLockingStatus", p + 3, 1, o + 8,
             nameWithNumber(vocabulary::nameOf(lockingStatuses, locking, "Unknown"), locking));
    const std::uint8_t flags = d.r.u8(9);
    fill.add("timeAddrFlags", p + 4, 1, o + 9, d.r.hex(9, 1));
    fill.add("dropFrame", p + 5, 1, o + 9, bit(flags, 0) ? "Drop-Frame" : "Non-Drop-Frame");
    fill.add("colorFrameIndication", p + 6, 1, o + 9, bit(flags, 1) ? "In Use" : "Not In Use");
    fill.add("currentLocalOffset", p + 7, 4, o + 10, d.r.i32(10));
    fill.add("jumpSeconds", p + 8, 4, o + 14, d.r.i32(14));
    fill.add("timeOfNextJump", p + 9, 6, o + 18, secondsFieldText(d.r, 18));
    fill.add("timeOfNextJam", p + 10, 6, o + 24, secondsFieldText(d.r, 24));
    fill.add("timeOfPreviousJam", p + 11, 6, o + 30, secondsFieldText(d.r, 30));
    fill.add("previousJamLocalOffset", p + 12, 4, o + 36, d.r.i32(36));
    const std::uint8_t saving = d.r.u8(40);
    // The lambda captures saving by reference and is used only within this function. Bits 0, 1 and
    // 2 stand for the current state, the next discontinuity and the previous jam.
    const auto effect = [&](int n) { return bit(saving, n) ? "In Effect" : "Not In Effect"; };
    fill.add("daylightSaving", p + 13, 1, o + 40, d.r.hex(40, 1));
    fill.add("currentDaylightSaving", p + 14, 1, o + 40, effect(0));
    fill.add("daylightSavingAtNextDiscontinuity", p + 15, 1, o + 40, effect(1));
    fill.add("daylightSavingAtPreviousDailyJamEvent", p + 16, 1, o + 40, effect(2));
    // Shows bit 0 as the value and the whole byte in parentheses, so other bits set in it remain
    // visible.
    fill.add("leapSecondJump", p + 17, 1, o + 41,
             std::string(bit(d.r.u8(41), 0) ? "1" : "0") + " (" + d.r.hex(41, 1) + ")");
    return true;
}

// The length is tested here because dissectWhiteRabbitTlv returns without a result when the
// message ID does not fit; returning true then would hide the data. The cast to 16 bits loses
// nothing, as the data comes from a TLV cut to a 16-bit length.
bool whiteRabbit(const OrgData& d)
{
    if (d.r.size() < 2)
        return false;
    dissectWhiteRabbitTlv(d.r.bytes(0, d.r.size()), d.node, static_cast<std::uint16_t>(d.r.size()), d.networkOrder,
                          d.withMetadata, d.position, d.offset);
    return true;
}

// Parsing comes first and writes nothing to the node, so an incomplete body leaves it untouched
// and the caller can still show the raw data. The two decoders below follow the same pattern.
bool makerMonitoringResponse(const OrgData& d)
{
    const MonitoringResponse r =
        parseMonitoringResponse(d.r.bytes(0, d.r.size()), static_cast<std::uint16_t>(d.r.size()), d.networkOrder);
    if (r.complete)
        dissectMonitoringResponse(r, d.node, d.networkOrder, d.withMetadata, d.position, d.offset);
    return r.complete;
}

// Takes no byte order for the parser, because the MTIE check is on the length alone; the order
// matters only when the fields are written.
bool makerMtieResponse(const OrgData& d)
{
    const MtieResponse r = parseMtieResponse(d.r.bytes(0, d.r.size()), static_cast<std::uint16_t>(d.r.size()));
    if (r.complete)
        dissectMtieResponse(r, d.node, d.networkOrder, d.withMetadata, d.position, d.offset);
    return r.complete;
}

// A description length that runs past the data, or an odd one without its pad byte, makes the
// parser report incomplete, and the whole body is then shown raw.
bool makerClockOffsetResponse(const OrgData& d)
{
    const ClockOffsetResponse r =
        parseClockOffsetResponse(d.r.bytes(0, d.r.size()), static_cast<std::uint16_t>(d.r.size()));
    if (r.complete)
        dissectClockOffsetResponse(r, d.node, d.networkOrder, d.withMetadata, d.position, d.offset);
    return r.complete;
}

// "0x" and the flags in 8 digits; bit 0 announces the BMCA comparison data set.
std::string syncFlagsText(std::uint32_t flags)
{
    // The longest text is 31 characters, "0x" with 8 digits and the 21-character note, so it fits
    // with its terminator.
    char text[48];
    std::snprintf(text, sizeof text, "0x%08x%s", flags, (flags & 1) != 0 ? " (BMCA Comparison DS)" : "");
    return text;
}

bool clientServerSyncRequest(const OrgData& d)
{
    if (d.r.size() < 4)
        return false;
    const std::uint32_t flags = d.r.u32(0);
    // The pad brings the request to the size of the matching response: 4 + 22 = 26 bytes without
    // the comparison data set, 4 + 38 = 42 with it. These are the lengths
    // parseClientServerSyncResponse asks for.
    const std::size_t padLength = (flags & 1) != 0 ? 38 : 22;
    if (d.r.size() < 4 + padLength)
        return false;
    const NodeFiller fill(d.node, d.withMetadata);
    fill.add("flags", d.position, 4, d.offset, syncFlagsText(flags));
    fill.add("pad", d.position + 1, static_cast<std::int32_t>(padLength), d.offset + 4, d.r.hex(4, padLength));
    return true;
}

// Whether the comparison data set must be present depends on the flags, so the length test is left
// to the parser instead of being made here.
bool clientServerSyncResponse(const OrgData& d)
{
    const ClientServerSyncResponse r = parseClientServerSyncResponse(d.r.bytes(0, d.r.size()), d.networkOrder);
    if (r.complete)
        dissectClientServerSyncResponse(r, d.node, d.networkOrder, d.withMetadata, d.position, d.offset);
    return r.complete;
}

struct Organization {
    std::uint32_t id;
    const char* name;
};

// An organization used in the subtypes table needs a row here too, or its data is decoded under
// the name "Unknown".
constexpr Organization organizations[] = {
    {0x0080C2, "IEEE 802.1AS"}, {0x080030, "CERN"},   {0x1C129D, "IEEE C37.238"},
    {0x6897E8, "SMPTE"},        {0x7AD351, "ZELMAR"},
};

// Organization and subtype form the key together, since the same subtype code, such as 0x000001,
// occurs under several organizations.
struct Subtype {
    std::uint32_t organization;
    std::uint32_t subtype;
    const char* name;
    DataDecoder decode;  // null: always raw
};

// A new layout needs a row here and a decoder that returns false when the data is too short. The
// maker's requests with a null decoder keep their names but show their data raw, and both White
// Rabbit codes lead to the same decoder.
constexpr Subtype subtypes[] = {
    {0x0080C2, 0x000001, "IEEE 802.1AS Follow Up Information", followUpInformation},
    {0x0080C2, 0x000002, "IEEE 802.1AS Message Interval Request", messageIntervalRequest},
    {0x0080C2, 0x000003, "IEEE 802.1AS CSN", csn},
    {0x080030, 0xABCD01, "White Rabbit v1", whiteRabbit},
    {0x080030, 0xDEAD01, "White Rabbit v1", whiteRabbit},
    {0x1C129D, 0x000001, "IEEE C37.238-2011", c37238v2011},
    {0x1C129D, 0x000002, "IEEE C37.238-2017", c37238v2017},
    {0x6897E8, 0x000001, "SMPTE ST 2059-2:2015", smpte},
    {0x7AD351, 0x000001, "Monitoring Request", nullptr},
    {0x7AD351, 0x000002, "Monitoring Response", makerMonitoringResponse},
    {0x7AD351, 0x000003, "MTIE Request", nullptr},
    {0x7AD351, 0x000004, "MTIE Response", makerMtieResponse},
    {0x7AD351, 0x000005, "Clock Offset Request", nullptr},
    {0x7AD351, 0x000006, "Clock Offset Response", makerClockOffsetResponse},
    {0x7AD351, 0x526571, "Client/Server Sync Request", clientServerSyncRequest},
    {0x7AD351, 0x526573, "Client/Server Sync Response", clientServerSyncResponse},
};

const char* organizationName(std::uint32_t id)
{
    for (const Organization& row : organizations)
        if (row.id == id)
            return row.name;
    return "Unknown";
}

// The result points into the constant table, so it stays valid and needs no release. Null means
// the pair is not listed.
const Subtype* findSubtype(std::uint32_t organization, std::uint32_t subtype)
{
    for (const Subtype& row : subtypes)
        if (row.organization == organization && row.subtype == subtype)
            return &row;
    return nullptr;
}

constexpr NamedValue whiteRabbitMessages[] = {
    {0x1000, "SLAVE_PRESENT"}, {0x1001, "LOCK"},       {0x1002, "LOCKED"},     {0x1003, "CALIBRATE"},
    {0x1004, "CALIBRATED"},    {0x1005, "WR_MODE_ON"}, {0x2000, "ANN_SUFFIX"},
};

// Indexed by the two lowest flag bits, so it must keep four entries in this order.
constexpr const char* wrConfigs[] = {"Non-WR", "Master only", "Slave only", "Master and Slave"};

// Whole picoseconds of a 64-bit fixed-point delta with 16 fractional bits.
std::string picosecondsText(std::uint64_t value)
{
    // The shift drops the fraction without rounding: 0x28000 is 2.5 in this format and gives "2
    // ps".
    return std::to_string(value >> 16) + " ps";
}

} // namespace

// Writes organization and subtype whenever their 6 bytes are present, then offers the rest to the
// decoder of that subtype. Under 6 bytes the node is left unchanged.
void dissectOrganizationExtensionTlv(WireBytes body, nlohmann::json& node, std::uint16_t length,
                                     bool networkOrder, bool withMetadata, std::int32_t p, std::int32_t o)
{
    // The declared length can exceed the bytes at hand, and the body can run on past the TLV, so
    // the smaller of the two limits all later reads.
    const WireReader r(body.first(std::min<std::size_t>(body.size(), length)), networkOrder);
    if (!r.holds(0, 6))
        return;
    const NodeFiller fill(node, withMetadata);
    // Neither code is read with networkOrder; that setting applies to the fields behind them.
    const std::uint32_t organization = readU24(r.at(0)), subtypeCode = readU24(r.at(3));
    const Subtype* subtype = findSubtype(organization, subtypeCode);
    fill.add("organizationID", "Organization ID", p, 3, o,
             std::string(organizationName(organization)) + " (" + r.hex(0, 3) + ")");
    fill.add("organizationSubType", p + 1, 3, o + 3,
             std::string(subtype ? subtype->name : "Unknown") + " (" + r.hex(3, 3) + ")");
    // Without this return an empty "data" field would be added to a TLV that ends after its
    // subtype.
    if (r.size() == 6)
        return;
    const WireReader data(r.bytes(6, r.size() - 6), networkOrder);
    // Three cases fall through to the raw field: an unlisted subtype, a null decoder and a decoder
    // that rejects the length. Decoded fields and raw data both start at position p + 2 and offset
    // o + 6, which works because only one of them is written.
    if (subtype && subtype->decode && subtype->decode({data, networkOrder, withMetadata, node, p + 2, o + 6}))
        return;
    fill.add("data", p + 2, static_cast<std::int32_t>(data.size()), o + 6, data.hex(0, data.size()));
}

// Expects data to start at the message ID, not at the organization. What follows is decoded only
// for three message IDs and only when long enough; otherwise it is shown as hex.
void dissectWhiteRabbitTlv(WireBytes data, nlohmann::json& node, std::uint16_t dataLength, bool networkOrder,
                           bool withMetadata, std::int32_t q, std::int32_t at)
{
    const WireReader r(data.first(std::min<std::size_t>(data.size(), dataLength)), networkOrder);
    if (!r.holds(0, 2))
        return;
    const NodeFiller fill(node, withMetadata);
    const std::uint16_t id = r.u16(0);
    fill.add("messageID", "Message ID", q, 2, at,
             namedCodeText(vocabulary::nameOf(whiteRabbitMessages, id, "Unknown"), id, 4));
    if (r.size() == 2)
        return;
    // w counts the bytes after the message ID, while the offsets in the branches count from the ID
    // itself. CALIBRATE needs w >= 6 because its last field ends at byte 8, which is 2 + 6.
    const std::size_t w = r.size() - 2;
    if (id == 0x1003 && w >= 6) {  // CALIBRATE
        fill.add("sendPattern", q + 1, 1, at + 2, r.u8(2) != 0);
        fill.add("retry", q + 2, 1, at + 3, r.u8(3));
        fill.add("period", q + 3, 4, at + 4, r.u32(4));
    } else if (id == 0x1004 && w >= 16) {  // CALIBRATED
        // Two 8-byte deltas at 2 and 10 end at byte 18, which matches the w >= 16 test.
        fill.add("deltaTX", "Delta TX", q + 1, 8, at + 2, picosecondsText(r.u64(2)));
        fill.add("deltaRX", "Delta RX", q + 2, 8, at + 10, picosecondsText(r.u64(10)));
    } else if (id == 0x2000 && w >= 2) {  // ANN_SUFFIX: the low byte of wrFlags
        // Reading byte 3 directly gives the same flags whatever networkOrder says. Byte 2 is not
        // shown.
        const std::uint8_t flags = r.u8(3);
        // The mask keeps the index within the four names: flags 0x0E give 2, "Slave only".
        fill.add("wrConfig", "WR Config", q + 1, 1, at + 3, nameWithNumber(wrConfigs[flags & 3], flags & 3));
        fill.add("calibrated", q + 2, 1, at + 3, bit(flags, 2));
        fill.add("wrModeOn", "WR Mode On", q + 3, 1, at + 3, bit(flags, 3));
    } else {
        // Also reached by a known message that is too short for its layout, so its bytes still
        // appear.
        fill.add("dataField", q + 1, static_cast<std::int32_t>(w), at + 2, r.hex(2, w));
    }
}

ClientServerSyncResponse parseClientServerSyncResponse(WireBytes data, bool networkOrder)
{
    ClientServerSyncResponse response;
    response.data = data;
    const WireReader r(data, networkOrder);
    // The fixed part is 4 + 2 + 10 + 8 + 2 = 26 bytes. It must be there before the flags are read
    // below.
    if (!r.holds(0, 26))  // flags, error, reqIngressTimestamp, reqCorrectionField, utcOffset
        return response;
    response.hasComparisonDataSet = (r.u32(0) & 1) != 0;
    // A set flag raises the needed length to 42. If the data ends earlier, hasComparisonDataSet
    // stays true while complete is false, so complete has to be tested first.
    response.complete = !response.hasComparisonDataSet || r.holds(26, 16);
    return response;
}

// Depends on the parser's result: the fixed offsets and the pointer to byte 26 are used without
// another length test.
void dissectClientServerSyncResponse(const ClientServerSyncResponse& response, nlohmann::json& node,
                                     bool networkOrder, bool withMetadata, std::int32_t p, std::int32_t o)
{
    if (!response.complete)
        return;
    const WireReader r(response.data, networkOrder);
    const NodeFiller fill(node, withMetadata);
    fill.add("flags", p, 4, o, syncFlagsText(r.u32(0)));
    fill.add("error", p + 1, 2, o + 4, hexText(r.u16(4), 4));
    fill.put("reqIngressTimestamp", timeValueToDisplayJson(r.timestamp(6), withMetadata, p + 2, o + 6));
    fill.put("reqCorrectionField", timeIntervalToDisplayJson(r.i64(16), withMetadata, p + 3, o + 16));
    fill.add("utcOffset", "UTC Offset", p + 4, 2, o + 24, r.i16(24));
    if (response.hasComparisonDataSet)
        fill.put("bmcaComparisonDataSet",
                 bmcaComparisonDataSetToDisplayJson(r.at(26), networkOrder, withMetadata, p + 5, o + 26));
}

// Gets a bare pointer and assumes 16 readable bytes behind it, so the caller must have checked the
// length. Positions and offsets of the inner fields start again at 0, relative to this node.
nlohmann::json bmcaComparisonDataSetToDisplayJson(const std::uint8_t* bytes, bool networkOrder, bool withMetadata,
                                                  std::int32_t position, std::int32_t offset)
{
    const WireReader r(WireBytes(bytes, 16), networkOrder);
    // The one-line summary becomes the text of the node, and the same values follow as separate
    // fields below it.
    nlohmann::json node = compositeNode(withMetadata, "BMCA Comparison DS", position, 16, offset,
                                        bmcaComparisonText(bytes, networkOrder));
    const NodeFiller fill(node, withMetadata);
    fill.add("gmPriority1", "GM Priority 1", 0, 1, 0, r.u8(0));
    fill.add("gmclockClass", "GM Clock Class", 1, 1, 1, r.u8(1));
    fill.add("gmClockAccuracy", "GM Clock Accuracy", 2, 1, 2, namedCodeText(clockAccuracyName(r.u8(2)), r.u8(2), 2));
    fill.add("gmClockVariance", "GM Clock Variance", 3, 2, 3, r.u16(3));
    fill.add("gmPriority2", "GM Priority 2", 4, 1, 5, r.u8(5));
    fill.add("gmClockID", "GM Clock ID", 5, 8, 6, clockIdentityToString(r.clockIdentity(6)));
    fill.add("stepsRemoved", 6, 2, 14, r.u16(14));
    return node;
}

// Has the same 16-byte precondition as the node builder and reads the same offsets, so a change of
// layout must be made in both.
std::string bmcaComparisonText(const std::uint8_t* bytes, bool networkOrder)
{
    const WireReader r(WireBytes(bytes, 16), networkOrder);
    char text[128];
    // The temporary identity string lives until the call ends, so its c_str() is valid while
    // formatting. Apart from the identity the text needs at most 63 characters, and snprintf would
    // cut anything beyond the buffer.
    std::snprintf(text, sizeof text, "P1: %u, CC: %u, CA: 0x%02x, CV: %u, P2: %u, ID: %s, SR: %u", r.u8(0), r.u8(1),
                  r.u8(2), r.u16(3), r.u8(5), clockIdentityToString(r.clockIdentity(6)).c_str(), r.u16(14));
    return text;
}

} // namespace qv2
