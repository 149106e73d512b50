/*
 * Turns a decoded packet, and the PTP values found in it, into JSON and display text.
 * Packet::toJson picks the summary, one summary field or the "details" tree; for that tree
 * DetailsBuilder follows the decoder's stored offsets in frame order, checks that each layer's
 * bytes were captured, and hands them to a dissection writer from the row tables. The helpers in
 * the second half build the nodes, with or without layout keys, and format times, intervals, hex
 * and text. Packet bytes are read in place, so they must not move or be freed while a tree is
 * being built.
 */
#include "capture/PacketJson.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <span>

#include "capture/Packet.h"
#include "capture/PacketSummary.h"
#include "capture/dissection/Dissection.h"
#include "capture/dissection/TlvDissection.h"
#include "foundation/Logger.h"
#include "foundation/NetworkOrder.h"

namespace qv2 {

namespace {

// Only the positive end of the range counts as out of range; INT64_MIN is formatted as a number,
// "-140737488355328.000000 ns".
constexpr TimeInterval outOfRange = INT64_MAX;

// The n bytes of the packet at offset, or null when they are not all stored.
const std::uint8_t* storedBytes(const Packet& packet, std::uint32_t offset, std::uint32_t n)
{
    // The offset is tested first so that the subtraction cannot wrap, and no sum of offset and n
    // is formed that could overflow. With capLen 60 and offset 54, a request for 8 bytes fails
    // because only 6 are left. The limit is capLen, not len, since a frame may be captured only in
    // part.
    if (!packet.data() || offset > packet.capLen() || n > packet.capLen() - offset)
        return nullptr;
    return packet.data() + offset;
}

// --- the "details" tree ------------------------------------------------------------------

// Writes one layer or body node from the stored bytes that start at its frame offset (at
// least the row's size of them, up to the end of the stored frame).
using LayerWriter = nlohmann::json (*)(std::span<const std::uint8_t> bytes, std::int32_t position,
                                       std::int32_t offset);

// A row ties a layer's key in the tree to its writer. Only size bytes are checked before the
// writer runs, so size must not be smaller than what the writer reads without a check of its own.
struct LayerRow {
    const char* key;
    std::uint32_t size;  // bytes the writer reads; a layer cut short of them is left out
    LayerWriter write;   // null: the node holds its layout keys only
};

// The dissection writers with metadata, as the details tree calls them.
template <auto writer>
nlohmann::json shown(std::span<const std::uint8_t> bytes, std::int32_t position, std::int32_t offset)
{
    // The true asks for metadata. Fixing it here gives the dissection functions the one signature
    // that a LayerWriter pointer can hold.
    return writer(bytes, true, position, offset);
}

constexpr LayerRow etherRow{"etherHeader", 14, shown<dissectEthernetHeader>};
constexpr LayerRow vlanRow{"vlanHeader", 4, shown<dissectVlanTag>};
constexpr LayerRow hsrRow{"hsrHeader", 6, shown<dissectHsrTag>};
// 20 bytes is an IPv4 header without options; a longer header still reaches the writer, because
// the span it gets runs to the end of the stored frame.
constexpr LayerRow ip4Row{"ip4Header", 20, shown<dissectIpv4Header>};
constexpr LayerRow ip6Row{"ip6Header", 40, shown<dissectIpv6Header>};
constexpr LayerRow udpRow{"udpHeader", 8, shown<dissectUdpHeader>};
constexpr LayerRow ptp1HeaderRow{"ptp1Header", 40, shown<dissectPtpV1Header>};
constexpr LayerRow ptp2HeaderRow{"ptp2Header", 34, shown<dissectPtpV2Header>};

// Several kinds may share one layout and key: a PTPv1 delayReq is shown under "ptp1EventData" just
// as a sync is.
struct BodyRow {
    std::int32_t kind;
    LayerRow layer;
};

// PTPv1 bodies by message kind.
constexpr BodyRow ptpV1BodyRows[] = {
    {MessageKind::sync, {"ptp1EventData", 84, shown<dissectPtpV1EventBody>}},
    {MessageKind::delayReq, {"ptp1EventData", 84, shown<dissectPtpV1EventBody>}},
    {MessageKind::followUp, {"ptp1FollowUpData", 12, shown<dissectPtpV1FollowUpBody>}},
    {MessageKind::delayResp, {"ptp1DelayRespData", 20, shown<dissectPtpV1DelayRespBody>}},
    {MessageKind::management, {"ptp1ManagementData", 20, shown<dissectPtpV1ManagementBody>}},
};

// PTPv2 bodies by message kind, the maker's kinds with the body they are built on.
constexpr BodyRow ptpV2BodyRows[] = {
    {MessageKind::sync, {"ptp2SyncData", 10, shown<dissectSyncBody>}},
    {MessageKind::syncReq, {"ptp2SyncData", 10, shown<dissectSyncBody>}},
    {MessageKind::syncResp, {"ptp2SyncData", 10, shown<dissectSyncBody>}},
    {MessageKind::delayReq, {"ptp2DelayReqData", 10, shown<dissectDelayReqBody>}},
    {MessageKind::monitoringReq, {"ptp2DelayReqData", 10, shown<dissectDelayReqBody>}},
    {MessageKind::followUp, {"ptp2FollowUpData", 10, shown<dissectFollowUpBody>}},
    {MessageKind::syncReqFollowUp, {"ptp2FollowUpData", 10, shown<dissectFollowUpBody>}},
    {MessageKind::syncRespFollowUp, {"ptp2FollowUpData", 10, shown<dissectFollowUpBody>}},
    {MessageKind::delayResp, {"ptp2DelayRespData", 20, shown<dissectDelayRespBody>}},
    {MessageKind::monitoringResp, {"ptp2DelayRespData", 20, shown<dissectDelayRespBody>}},
    {MessageKind::pDelayReq, {"ptp2PeerDelayReqData", 20, shown<dissectPdelayReqBody>}},
    {MessageKind::pDelayResp, {"ptp2PeerDelayRespData", 20, shown<dissectPdelayRespBody>}},
    {MessageKind::pDelayRespFollowUp, {"ptp2PeerDelayRespFollowUpData", 20, shown<dissectPdelayRespFollowUpBody>}},
    {MessageKind::announce, {"ptp2AnnounceData", 30, shown<dissectAnnounceBody>}},
    {MessageKind::signalling, {"ptp2SignallingData", 10, shown<dissectSignallingBody>}},
    {MessageKind::management, {"ptp2ManagementData", 14, shown<dissectManagementBody>}},
};

// The result points into a constexpr table, so it stays valid for the whole run.
template <std::size_t N>
const LayerRow* bodyRow(const BodyRow (&rows)[N], std::int32_t kind)
{
    for (const BodyRow& row : rows)
        if (row.kind == kind)
            return &row.layer;
    // A kind without a row is no error: build() then leaves out the body node, while the headers,
    // and for PTPv2 the TLVs, are still shown.
    return nullptr;
}

// Writes a TLV node from its stored bytes (header and value) in network order; dissectTlv
// reads no further than the TLV's own 4 + L bytes.
nlohmann::json writeTlv(std::span<const std::uint8_t> bytes, std::int32_t position, std::int32_t offset)
{
    return dissectTlv(bytes, true, true, position, offset);
}
constexpr LayerWriter tlvWriter = writeTlv;

// Collects the tree for one packet. It holds the packet by reference and must not outlive it.
class DetailsBuilder {
public:
    explicit DetailsBuilder(const Packet& packet) : p(packet) {}

    // Call once per builder: the finished tree is moved out at the end and position is not reset.
    nlohmann::json build()
    {
        // len is the wire length but data covers only the captured bytes, so the two can differ: a
        // 1500-byte frame captured to 96 bytes gives len 1500 and 192 hex digits after "0x". This
        // node takes no position.
        tree["raw"] = {{"len", p.len()}, {"data", hexBytesText(p.data(), p.data() ? p.capLen() : 0)}};
        // The Ethernet header really starts at offset 0, the value that means "absent" for the
        // other layers, hence the always argument.
        layer(etherRow, 0, true);
        layer(vlanRow, p.vlanOffset());
        layer(hsrRow, p.hsrOffset());
        if (p.protocol == Transport::ipv4)
            layer(ip4Row, p.ipOffset);
        else if (p.protocol == Transport::ipv6)
            layer(ip6Row, p.ipOffset);
        layer(udpRow, p.udpOffset);
        if (p.version == PtpVersion::v1) {
            layer(ptp1HeaderRow, p.ptpOffset);
            if (const LayerRow* body = bodyRow(ptpV1BodyRows, p.messageKind))
                layer(*body, p.bodyOffset);
        } else if (isPtpV2(p.version)) {
            layer(ptp2HeaderRow, p.ptpOffset);
            if (const LayerRow* body = bodyRow(ptpV2BodyRows, p.messageKind))
                layer(*body, p.bodyOffset);
            // Comes last so that the TLVs take the positions after the body.
            tlvs();
        }
        // A member is not moved implicitly on return; without std::move the whole tree would be
        // copied.
        return std::move(tree);
    }

private:
    // Adds the layer at offset (0 means absent unless always) when its bytes are stored,
    // at the next position.
    void layer(const LayerRow& row, std::uint32_t offset, bool always = false)
    {
        if (offset == 0 && !always)
            return;
        const std::uint8_t* bytes = storedBytes(p, offset, row.size);
        if (!bytes)
            return;
        // nlohmann::json sorts object keys by name, so the frame order survives only through the
        // position passed to the writer.
        tree[row.key] = node(row.write, bytes, row.size, offset);
        // Counted only for layers really added, so the numbers have no gaps: an untagged IPv4 Sync
        // over PTPv2 gives Ethernet 0, IPv4 1, UDP 2, PTP header 3, body 4, and a first TLV would
        // get 5.
        ++position;
    }

    void tlvs()
    {
        nlohmann::json list = nlohmann::json::array();
        for (const std::uint32_t offset : p.tlvOffsets()) {
            const std::uint8_t* header = storedBytes(p, offset, 4);
            // The 4 header bytes must be known to be stored before the length in bytes 2 and 3 is
            // read. A length field of 10 makes a TLV of 14 bytes, which is then checked as a
            // whole.
            const std::uint32_t size = header ? 4u + readU16(header + 2) : 0;
            const std::uint8_t* bytes = header ? storedBytes(p, offset, size) : nullptr;
            if (!bytes)
                break;  // the decoder lists only whole TLVs; never read past the frame
            list.push_back(node(tlvWriter, bytes, size, offset));
            ++position;
        }
        // Without TLVs the key is missing altogether, rather than holding an empty array.
        if (!list.empty())
            tree["ptp2TLVs"] = std::move(list);
    }

    nlohmann::json node(LayerWriter write, const std::uint8_t* bytes, std::uint32_t size, std::uint32_t offset) const
    {
        const auto at = static_cast<std::int32_t>(offset);
        if (!write)
            return addDissectionField(true, nullptr, position, static_cast<std::int32_t>(size), at);
        // The span reaches to the end of the stored frame, not just over size bytes: with capLen
        // 86 and offset 34 the writer gets 52. The subtraction cannot wrap because storedBytes has
        // already accepted the offset.
        return write({bytes, p.capLen() - offset}, position, at);
    }

    const Packet& p;
    nlohmann::json tree = nlohmann::json::object();
    std::int32_t position = 0;
};

} // namespace

// --- nodes and texts ---------------------------------------------------------------------

PtpTimestamp readTimestamp(const std::uint8_t* wire)
{
    // Reads 10 bytes without any check, so the caller must have them. Both numbers are big-endian:
    // seconds bytes 00 00 00 00 01 02 give 258.
    PtpTimestamp t;
    for (int i = 0; i < 6; ++i)
        t.seconds = t.seconds << 8 | wire[i];
    for (int i = 6; i < 10; ++i)
        t.nanoseconds = t.nanoseconds << 8 | wire[i];
    return t;
}

nlohmann::json addDissectionField(bool withMetadata, const char* title, std::int32_t position, std::int32_t length,
                                  std::int32_t offset, nlohmann::json value)
{
    // Without metadata the value itself is the result, not an object around it, so callers that
    // add children must wrap it first. A null value becomes an empty object, ready to take
    // children.
    if (!withMetadata)
        return value.is_null() ? nlohmann::json::object() : std::move(value);
    nlohmann::json node = nlohmann::json::object();
    if (title)
        node["_title"] = title;
    // A negative position, length or offset means "not known" and leaves its key out; 0 is a real
    // value and is written.
    if (position >= 0)
        node["_pos"] = position;
    if (length >= 0)
        node["_len"] = length;
    if (offset >= 0)
        node["_offset"] = offset;
    if (!value.is_null())
        node["value"] = std::move(value);
    return node;
}

nlohmann::json timeValueToDisplayJson(const PtpTimestamp& timestamp, bool withMetadata, std::int32_t position,
                                      std::int32_t offset)
{
    nlohmann::json node = addDissectionField(withMetadata, nullptr, position, 10, offset,
                                             timeValueText(timestamp.seconds, timestamp.nanoseconds));
    // Here node is a bare string, and indexing a string by key makes nlohmann::json throw.
    // Wrapping it as {"value": text} lets the two parts be added below.
    if (!withMetadata)
        node = {{"value", std::move(node)}};
    // The offsets of the parts count from the start of the timestamp, not of the frame: seconds at
    // 0 for 6 bytes, nanoseconds at 6 for 4.
    node["seconds"] = addDissectionField(withMetadata, nullptr, 0, 6, 0, timestamp.seconds);
    node["nanoseconds"] = addDissectionField(withMetadata, nullptr, 1, 4, 6, timestamp.nanoseconds);
    return node;
}

nlohmann::json portIdentityToDisplayJson(const PortIdentity& identity, bool withMetadata, std::int32_t position,
                                         std::int32_t offset)
{
    nlohmann::json node =
        addDissectionField(withMetadata, nullptr, position, 10, offset, portIdentityToString(identity));
    // As for a timestamp, the bare text needs an object around it before the parts can be added.
    if (!withMetadata)
        node = {{"value", std::move(node)}};
    node["clockID"] =
        addDissectionField(withMetadata, "Clock ID", 0, 8, 0, clockIdentityToString(identity.clockIdentity));
    node["portID"] = addDissectionField(withMetadata, "Port ID", 1, 2, 8, identity.portNumber);
    return node;
}

nlohmann::json timeIntervalToDisplayJson(TimeInterval interval, bool withMetadata, std::int32_t position,
                                         std::int32_t offset)
{
    const TimeIntervalParts parts = timeIntervalParts(interval);
    nlohmann::json node = addDissectionField(withMetadata, nullptr, position, 8, offset, timeIntervalText(interval));
    if (!withMetadata)
        node = {{"value", std::move(node)}};
    // The lengths follow the split of the 64-bit value: the upper 48 bits hold whole nanoseconds,
    // the lower 16 the fraction. An out-of-range interval changes only the text; these numbers
    // still come from the raw value.
    node["nanoseconds"] = addDissectionField(withMetadata, nullptr, 0, 6, 0, parts.nanoseconds);
    node["femtoseconds"] = addDissectionField(withMetadata, nullptr, 1, 2, 6, parts.femtoseconds);
    return node;
}

TimeIntervalParts timeIntervalParts(TimeInterval interval)
{
    // (x AND 0xFFFF) * 10^9 / 2^16 is the fraction in 10^-18 s; it fits in 64 bits.
    const std::int64_t low = interval & 0xFFFF;
    // For a negative interval the low 16 bits count up from the next lower whole number, while the
    // division below truncates toward zero, so the fraction is turned round. For -98304 (-1.5 ns)
    // low is 32768, the fraction stays 500000000 after the turn, and the result is -1 and 500000.
    // Rounding never reaches 1000000, as the largest fraction gives 999985, so no carry is needed.
    std::int64_t fraction = (low * 1000000000) >> 16;
    if (interval < 0)
        fraction = low != 0 ? 1000000000 - fraction : 0;
    // Halves away from zero; the fraction is never negative.
    return {interval / 65536, (fraction + 500) / 1000};
}

std::string timeIntervalText(TimeInterval interval)
{
    if (interval == outOfRange)
        return "Out of range";
    const TimeIntervalParts parts = timeIntervalParts(interval);
    // Integer formatting gives what "%f" of the exact value gives, also where a double
    // would lose the last digits; |nanoseconds| < 2^48 cannot overflow.
    const std::int64_t whole = parts.nanoseconds < 0 ? -parts.nanoseconds : parts.nanoseconds;
    char text[48];
    // The sign comes from interval, not from the whole part, which is 0 between -1 and 0 ns:
    // -32768 gives "-0.500000 ns".
    std::snprintf(text, sizeof text, "%s%" PRId64 ".%06" PRId64 " ns", interval < 0 ? "-" : "", whole,
                  parts.femtoseconds);
    return text;
}

std::string hexText(std::uint64_t value, int digits)
{
    char text[24];
    // digits is a minimum width: 10 with 4 digits gives "0x000a", but 0x1234 with 2 digits still
    // prints in full.
    std::snprintf(text, sizeof text, "0x%0*" PRIx64, digits, value);
    return text;
}

std::string namedCodeText(std::string_view name, std::uint64_t code, int digits)
{
    std::string text(name);
    text += " (";
    text += hexText(code, digits);
    text += ')';
    return text;
}

std::string hexBytesText(const std::uint8_t* bytes, std::size_t count)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "0x";
    // Null bytes give a bare "0x", the same as a count of 0; the "raw" node relies on this for a
    // packet without bytes.
    if (!bytes)
        return text;
    text.reserve(2 + 2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string macAddressText(const std::uint8_t* bytes)
{
    // Room for 17 characters and the terminator. Six bytes are read without a check.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}

std::string timeOfDayText(std::int64_t seconds, std::int64_t nanoseconds)
{
    char date[32] = {};
    std::tm utc{};
    const auto time = static_cast<std::time_t>(seconds);
    // gmtime_r fails when the year does not fit its int; the plain count of seconds then stands in
    // for the date, so damaged input still gives a text.
    if (!gmtime_r(&time, &utc) || std::strftime(date, sizeof date, "%FT%T", &utc) == 0)
        std::snprintf(date, sizeof date, "%" PRId64, seconds);
    char text[64];
    // Nanoseconds are not carried into the seconds, so they should be within 0 to 999999999.
    // Seconds 0 and nanoseconds 5 give "1970-01-01T00:00:00.000000005".
    std::snprintf(text, sizeof text, "%s.%09" PRId64, date, nanoseconds);
    return text;
}

// nlohmann::json by default throws when it serializes a string that is not valid UTF-8. That
// happens after toJson has returned, outside its catch, so text from the wire has to be repaired
// beforehand.
std::string sanitizedUtf8(std::string_view text)
{
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        // Stays 0 for bytes that cannot start a character: continuation bytes, 0xC0, 0xC1 and
        // anything above 0xF4.
        std::size_t n = 0;
        std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
        if (b < 0x80) {
            n = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            if (b == 0xE0)
                low = 0xA0;  // overlong
            else if (b == 0xED)
                high = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            if (b == 0xF0)
                low = 0x90;  // overlong
            else if (b == 0xF4)
                high = 0x8F;  // beyond U+10FFFF
        }
        // The length test comes before the loop, so a character cut off by the end of the text is
        // never read past it.
        bool ok = n != 0 && i + n <= text.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            const auto c = static_cast<std::uint8_t>(text[i + k]);
            // The narrowed range applies to the second byte only; later ones may be any
            // continuation byte.
            ok = k == 1 ? c >= low && c <= high : c >= 0x80 && c <= 0xBF;
        }
        if (ok) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += replacement;
            // Moves on by one byte, not n, so that a good character right after a broken one is
            // kept: E2 82 41 becomes two replacement characters and "A".
            ++i;
        }
    }
    return out;
}

std::string fixedFieldText(const std::uint8_t* field, std::size_t size)
{
    const auto* text = reinterpret_cast<const char*>(field);
    // strnlen stops at the first zero byte or at size, so a field filled to its end needs no
    // terminator.
    return sanitizedUtf8(std::string_view(text, strnlen(text, size)));
}

// --- the packet's own JSON ---------------------------------------------------------------

nlohmann::json Packet::toJson(std::string_view key) const
{
    try {
        // The empty key and "details" are taken here first, so PacketSummary::field is not asked
        // for either.
        if (key.empty())
            return PacketSummary(*this).toJson(-1);
        if (key == "details")
            return DetailsBuilder(*this).build();
        return PacketSummary(*this).field(key);
    } catch (const std::exception& failure) {
        // The cast is needed because id is an Int48 object, which a printf-style call would not
        // turn into the 64-bit integer that PRId64 expects.
        qlog().error("Could not build the JSON of packet %" PRId64 ": %s", static_cast<std::int64_t>(id), failure.what());
        return nullptr;
    }
}

nlohmann::json Packet::toSummaryJson(std::int64_t position) const
{
    try {
        return PacketSummary(*this).toJson(position);
    } catch (const std::exception& failure) {
        qlog().error("Could not build the JSON of packet %" PRId64 ": %s", static_cast<std::int64_t>(id), failure.what());
        // A failure gives an empty object here, not the null that toJson returns, so the result
        // can still be used as an object.
        return nlohmann::json::object();
    }
}

} // namespace qv2
