/*
 * Takes a snapshot of one packet's summary values and turns it into a JSON object later. The
 * PacketSummary constructor does all the reading from the Packet, including the address bytes
 * inside the frame, so the packet must stay in place only while it runs. After that, toJson calls
 * build, which walks the key table and asks field for each value, working from the snapshot alone.
 * Address, time and hex texts are made in that second step, which keeps the first one short.
 */
#include "capture/PacketSummary.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>

#include "capture/Packet.h"
#include "capture/PacketJson.h"
#include "capture/PtpVocabulary.h"
#include "foundation/Logger.h"

namespace qv2 {

namespace {

// The n bytes of the packet at offset, or null when they are not all stored.
const std::uint8_t* summaryStoredBytes(const Packet& packet, std::uint32_t offset, std::uint32_t n)
{
    // The offset is checked first so that the subtraction cannot wrap, as adding offset and n
    // could. With 60 stored bytes, 16 bytes at offset 34 pass (26 remain), while 16 at offset 50
    // give null (10 remain).
    if (!packet.data() || offset > packet.capLen() || n > packet.capLen() - offset)
        return nullptr;
    return packet.data() + offset;
}

// The addresses of the packet's transport, copied as bytes: their text is made without
// the lock. An address not stored in full is none.
SummaryAddress summaryAddress(const Packet& p, std::uint8_t kind, std::uint32_t offset, std::uint32_t n)
{
    SummaryAddress address;
    if (const std::uint8_t* a = summaryStoredBytes(p, offset, n)) {
        address.kind = kind;
        // The callers ask for 4, 6 or 16 bytes, so the array must hold at least 16.
        std::memcpy(address.bytes.data(), a, n);
    }
    return address;
}

SummaryAddress summarySource(const Packet& p)
{
    switch (p.protocol) {
    case Transport::ipv4:
        // An ipOffset of 0 means there is no IP header to read. With the header at 14, the IPv4
        // source is bytes 26 to 29 of the frame.
        return p.ipOffset ? summaryAddress(p, 4, p.ipOffset + 12u, 4) : SummaryAddress();
    case Transport::ipv6:
        return p.ipOffset ? summaryAddress(p, 6, p.ipOffset + 8u, 16) : SummaryAddress();
    case Transport::ieee8023:
        // A MAC address needs no header offset: the frame starts with the destination's six bytes,
        // and the source follows at 6. Kind 8 makes text() write it as a MAC address.
        return summaryAddress(p, 8, 6, 6);
    default:
        return {};
    }
}

SummaryAddress summaryDestination(const Packet& p)
{
    if (p.protocol == Transport::ipv4 && p.ipOffset != 0)
        return summaryAddress(p, 4, p.ipOffset + 16u, 4);
    if (p.protocol == Transport::ipv6 && p.ipOffset != 0)
        return summaryAddress(p, 6, p.ipOffset + 24u, 16);
    if (p.protocol == Transport::ieee8023)
        return summaryAddress(p, 8, 0, 6);
    return {};
}

nlohmann::json summaryDomain(const Packet& p)
{
    // The result's type depends on the header: a text for PTPv1, a number for PTPv2, null when
    // there is neither.
    if (const std::uint8_t* header = p.ptpV1Header())
        return fixedFieldText(header + 4, 16);  // subdomain name
    if (p.ptpV2Header())
        return p.domainNumber();
    return nullptr;
}

// Packet ids are unsigned once the service accepted the packet; -1 before.
nlohmann::json summaryId(std::int64_t id)
{
    if (id < 0)
        return -1;
    return static_cast<std::uint64_t>(id);
}

// Keys of the summary, in the order they are asked for; "_index" goes after "id".
constexpr const char* summaryKeyNames[] = {
    "id",           "loopback",           "remote",           "nanosecondPrecision",
    "hardwareTimestamp", "source",        "segmentID",        "len",
    "captureTimestamp",  "processingTimestamp", "processingTimestampSecond", "protocol",
    "version",      "message",            "domain",           "sdoID",
    "vlanID",       "sequenceID",         "sourceAddress",    "sourcePortIdentity",
    "destinationAddress", "duplicate",    "originID",
};

} // namespace

std::string SummaryAddress::text(const char* none) const
{
    // Sized for the longest IPv6 text with its NUL, which also covers a dotted IPv4 address.
    char text[INET6_ADDRSTRLEN];
    switch (kind) {
    case 4:
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        return text;
    case 6:
        if (inet_ntop(AF_INET6, bytes.data(), text, sizeof text))
            return text;
        break;
    case 8:
        return macAddressText(bytes.data());
    default:
        break;
    }
    return none;
}

// The domain is stored as finished JSON because its type varies, while the addresses stay as bytes
// until field() needs their text. An exception thrown here reaches the caller, since the handler
// in toJson covers only the building.
PacketSummary::PacketSummary(const Packet& p)
    : id(p.id),
      originID(p.originID()),
      flags(p.flags),
      source(p.source.str()),
      segmentID(p.segmentID),
      len(p.len()),
      captureSeconds(p.captureTimestamp().seconds),
      captureNanoseconds(p.captureTimestamp().nanoseconds),
      processingSeconds(p.processingTimestamp().seconds),
      processingNanoseconds(p.processingTimestamp().nanoseconds),
      protocol(p.protocol),
      version(p.version),
      messageKind(p.messageKind),
      domain(summaryDomain(p)),
      sdoId(p.sdoId()),
      vlanId(p.vlanId()),
      hasPtpHeader(p.ptpV1Header() || p.ptpV2Header()),
      sequenceId(p.sequenceId()),
      sourceAddress(summarySource(p)),
      sourcePortIdentity(p.sourcePortIdentity()),
      destinationAddress(summaryDestination(p))
{
}

// An unknown key gives null, just as a missing domain, sequence number or destination does, so a
// caller cannot tell these apart.
nlohmann::json PacketSummary::field(std::string_view key) const
{
    if (key == "id")
        return summaryId(id);
    if (key == "loopback")
        return (flags & PacketFlag::loopback) != 0;
    if (key == "remote")
        return (flags & PacketFlag::remote) != 0;
    if (key == "nanosecondPrecision")
        return (flags & PacketFlag::nanosecondPrecision) != 0;
    if (key == "hardwareTimestamp")
        return (flags & PacketFlag::hardwareTimestamp) != 0;
    if (key == "source")
        return sanitizedUtf8(source);
    if (key == "segmentID")
        return segmentID;
    if (key == "len")
        return len;
    if (key == "captureTimestamp")
        return timeOfDayText(captureSeconds, captureNanoseconds);
    if (key == "processingTimestamp")
        return timeOfDayText(processingSeconds, processingNanoseconds);
    if (key == "processingTimestampSecond")
        return processingSeconds;
    if (key == "protocol")
        return transportName(protocol);
    if (key == "version")
        return ptpVersionName(version);
    if (key == "message")
        return messageTypeName(messageKind);
    if (key == "domain")
        return domain;
    // Other values get at least three hex digits: 0 becomes "0x000" and 0x2a becomes "0x02a".
    if (key == "sdoID")
        return sdoId == 0x100 ? std::string("gPTP") : hexText(sdoId, 3);
    // 0xFFFF marks a packet without a VLAN ID; real IDs have 12 bits and cannot collide with it.
    if (key == "vlanID")
        return vlanId == 0xFFFF ? nlohmann::json("none") : nlohmann::json(vlanId);
    // Without a PTP header the stored number means nothing, so null is given instead of a
    // misleading value.
    if (key == "sequenceID")
        return hasPtpHeader ? nlohmann::json(sequenceId) : nlohmann::json();
    if (key == "sourceAddress")
        return sourceAddress.text("Unknown");
    if (key == "sourcePortIdentity")
        return portIdentityToString(sourcePortIdentity);
    // A missing destination is null, whereas a missing source is the text "Unknown".
    if (key == "destinationAddress")
        return destinationAddress.kind ? nlohmann::json(destinationAddress.text("")) : nlohmann::json();
    if (key == "duplicate")
        return originID != -1;
    if (key == "originID")
        return summaryId(originID);
    return nullptr;
}

nlohmann::json PacketSummary::build(std::int64_t position) const
{
    nlohmann::json summary = nlohmann::json::object();
    for (const char* key : summaryKeyNames) {
        const std::string_view k = key;
        if (k == "segmentID" && segmentID == 0xFFFF)
            continue;
        // A zero sdoID is left out except for version 2.1, where it appears as "0x000"; a nonzero
        // one is written for every version.
        if (k == "sdoID" && version != PtpVersion::v2_1 && sdoId == 0)
            continue;
        summary[key] = field(k);
    }
    // Position 0 is a valid index; a negative one leaves the key out.
    if (position >= 0)
        summary["_index"] = position;
    return summary;
}

// A failure costs only this packet's summary: it is logged with the packet's id and the caller
// gets an empty object, without even "_index".
nlohmann::json PacketSummary::toJson(std::int64_t position) const
{
    try {
        return build(position);
    } catch (const std::exception& failure) {
        qlog().error("Could not build the JSON of packet %" PRId64 ": %s", id, failure.what());
        return nlohmann::json::object();
    }
}

} // namespace qv2
