// The maker's answers to the monitoring requests of the Echoline Monitor: the monitoring
// response (port state, parent address and the parent, current and time-properties data
// sets), the MTIE response and the clock offset response. Each has a parser that places
// the fields and says whether all of them fit, and a writer for complete bodies.
#include <iterator>

#include "capture/dissection/TlvSupport.h"

namespace qv2 {

using namespace tlvfields;

namespace {

// Both bounds are inclusive, so a single code is a row whose first and last are equal.
struct RangeName {
    std::uint8_t first, last;
    const char* name;
};

// N is deduced from the table, so rows can be added without a count to keep in step. The first row
// that holds the value wins, so ranges must not overlap, and a value in a gap between rows becomes
// "Unknown" with its number.
template <std::size_t N>
std::string rangeText(const RangeName (&rows)[N], std::uint8_t value)
{
    for (const RangeName& row : rows)
        if (value >= row.first && value <= row.last)
            return nameWithNumber(row.name, value);
    return nameWithNumber("Unknown", value);
}

// The rows cover 0 to 255 without a gap, so the fallback of rangeText is not reached here: 63 is
// still "Reserved" and 64 is the first "User-defined" value.
constexpr RangeName referenceClocks[] = {
    {0, 0, "PTP Clock"},
    {1, 1, "Operating System Clock"},
    {2, 63, "Reserved"},
    {64, 255, "User-defined"},
};

// These rows also leave no gap. "Unknown" is here the name of code 255 itself, not the fallback.
constexpr RangeName clockStatuses[] = {
    {0, 0, "Locked"},     {1, 1, "Synchronizing"}, {2, 2, "Holdover"},  {3, 3, "Freerun"},
    {4, 15, "Reserved"},  {16, 252, "User-defined"}, {253, 253, "Faulty"}, {254, 254, "Disabled"},
    {255, 255, "Unknown"},
};

} // namespace

std::string referenceClockText(std::uint8_t type)
{
    return rangeText(referenceClocks, type);
}

// Places the fields from front to back and stops at the first one that does not fit. Fields before
// the cut keep their places, but complete stays unset, and dissectMonitoringResponse then writes
// nothing.
MonitoringResponse parseMonitoringResponse(WireBytes body, std::uint16_t length, bool networkOrder)
{
    MonitoringResponse r;
    r.body = body.first(std::min<std::size_t>(body.size(), length));
    const WireReader read(r.body, networkOrder);
    if (!read.holds(0, 1))
        return r;
    r.portState = 0;
    // Bytes 2 to 5 must be present before the address length at byte 4 can be read. That length
    // moves everything behind it.
    if (!read.holds(2, 4))
        return r;
    r.parentPortAddress = 2;
    r.addressLength = read.u16(4);
    const std::size_t k = r.addressLength;
    if (!read.holds(6, k))
        return r;
    // Each place is the one before plus its size, shifted by the address length. With k = 4 the
    // four blocks start at 10, 42, 60 and 64, and the last one ends at 74, the smallest complete
    // body. A changed size must be carried into all later places.
    const std::size_t places[] = {6 + k, 38 + k, 56 + k, 60 + k};
    const std::size_t sizes[] = {32, 18, 4, 10};
    std::int32_t* fields[] = {&r.parentDataSet, &r.currentDataSet, &r.timePropertiesDataSet, &r.lastSyncTimestamp};
    for (std::size_t i = 0; i < std::size(places); ++i) {
        if (!read.holds(places[i], sizes[i]))
            return r;
        *fields[i] = static_cast<std::int32_t>(places[i]);
    }
    r.complete = true;
    return r;
}

MtieResponse parseMtieResponse(WireBytes body, std::uint16_t length)
{
    MtieResponse r;
    r.body = body.first(std::min<std::size_t>(body.size(), length));
    // The last field read by dissectMtieResponse is the 10-byte timestamp at 32, so 42 bytes hold
    // them all.
    r.complete = r.body.size() >= 42;
    return r;
}

ClockOffsetResponse parseClockOffsetResponse(WireBytes body, std::uint16_t length)
{
    ClockOffsetResponse r;
    r.body = body.first(std::min<std::size_t>(body.size(), length));
    if (r.body.size() < 16)
        return r;
    // Byte 15 counts the description characters behind it, and an odd count needs a pad byte to
    // make the total even. With n = 5 the text ends at byte 20, the pad is byte 21 and the body
    // needs 22 bytes; with n = 4 it ends at 20 bytes without a pad.
    const std::size_t n = r.body[15];
    if (r.body.size() < 16 + n)
        return r;
    r.clockDescription = 15;
    if (n % 2 == 1) {
        if (r.body.size() < 17 + n)
            return r;
        r.pad = static_cast<std::int32_t>(16 + n);
    }
    r.complete = true;
    return r;
}

// p numbers the rows of the tree and o is the offset of the body's first byte. The data sets get
// fixed blocks of positions from p + 2, p + 14 and p + 17, so a field added to one of them must
// not run into the next block.
void dissectMonitoringResponse(const MonitoringResponse& response, nlohmann::json& node, bool networkOrder,
                               bool withMetadata, std::int32_t p, std::int32_t o)
{
    if (!response.complete)
        return;
    const WireReader r(response.body, networkOrder);
    const NodeFiller fill(node, withMetadata);
    const std::uint8_t state = r.u8(0);
    fill.add("portState", p, 1, o, namedCodeText(portStateText(state), state, 2));
    const std::size_t k = response.addressLength;
    fill.put("parentPortAddress",
             portAddressToDisplayJson(r.bytes(2, 4 + k), networkOrder, withMetadata, p + 1, o + 2));
    const auto at = [&](std::int32_t place) { return o + place; };
    dissectParentDataSet(r.bytes(response.parentDataSet, 32), node, networkOrder, withMetadata, p + 2,
                         at(response.parentDataSet));
    dissectCurrentDataSet(r.bytes(response.currentDataSet, 18), node, networkOrder, withMetadata, p + 14,
                          at(response.currentDataSet));
    // The time properties share the node with the parent data set, whose reserved fields
    // already have the plain names.
    nlohmann::json timeProperties = nlohmann::json::object();
    dissectTimePropertiesDataSet(r.bytes(response.timePropertiesDataSet, 4), timeProperties, networkOrder,
                                 withMetadata, p + 17, at(response.timePropertiesDataSet));
    // Assigning to node[key] replaces a value already there, so a time-properties key that equals
    // a parent data set key must be renamed here or it overwrites that field.
    for (auto& [key, value] : timeProperties.items()) {
        if (key == "reserved1")
            node["timePropertiesReserved1"] = std::move(value);
        else if (key == "reserved2")
            node["timePropertiesReserved2"] = std::move(value);
        else
            node[key] = std::move(value);
    }
    fill.put("lastSyncTimestamp", timeValueToDisplayJson(r.timestamp(response.lastSyncTimestamp), withMetadata,
                                                         p + 27, at(response.lastSyncTimestamp)));
}

// The fields follow each other from byte 2 on, 8-byte intervals alternating with 10-byte
// timestamps. Byte 1 is not shown, and position p + 1 stays unused for it.
void dissectMtieResponse(const MtieResponse& response, nlohmann::json& node, bool networkOrder, bool withMetadata,
                         std::int32_t p, std::int32_t o)
{
    if (!response.complete)
        return;
    const WireReader r(response.body, networkOrder);
    const NodeFiller fill(node, withMetadata);
    fill.add("valid", p, 1, o, r.u8(0) != 0);
    fill.add("windowNumber", p + 2, 2, o + 2, r.u16(2));
    fill.add("windowDuration", p + 3, 2, o + 4, r.u16(4));
    fill.put("minOffsetFromMaster", timeIntervalToDisplayJson(r.i64(6), withMetadata, p + 4, o + 6));
    fill.put("minOffsetFromMasterAt", timeValueToDisplayJson(r.timestamp(14), withMetadata, p + 5, o + 14));
    fill.put("maxOffsetFromMaster", timeIntervalToDisplayJson(r.i64(24), withMetadata, p + 6, o + 24));
    fill.put("maxOffsetFromMasterAt", timeValueToDisplayJson(r.timestamp(32), withMetadata, p + 7, o + 32));
}

void dissectClockOffsetResponse(const ClockOffsetResponse& response, nlohmann::json& node, bool networkOrder,
                                bool withMetadata, std::int32_t p, std::int32_t o)
{
    if (!response.complete)
        return;
    const WireReader r(response.body, networkOrder);
    const NodeFiller fill(node, withMetadata);
    fill.add("clock", p, 1, o, referenceClockText(r.u8(0)));
    fill.add("clockStatus", p + 1, 1, o + 1, rangeText(clockStatuses, r.u8(1)));
    fill.add("referenceClock", p + 2, 1, o + 2, referenceClockText(r.u8(2)));
    fill.put("clockOffset", timeIntervalToDisplayJson(r.i64(4), withMetadata, p + 4, o + 4));
    const std::uint8_t n = r.u8(15);
    // The slice starts at the length byte and includes it, hence 1 + n bytes.
    fill.put("clockDescription", ptpTextToDisplayJson(r.bytes(15, 1u + n), withMetadata, p + 6, o + 15));
    // The parser sets pad only for an odd description length; a negative value means there is
    // none.
    if (response.pad >= 0)
        fill.add("pad", p + 7, 1, o + response.pad, r.u8(static_cast<std::size_t>(response.pad)));
}

} // namespace qv2
