/*
 * Answers questions about one captured frame from its stored bytes: what PTP fields it carries,
 * who sent it, and whether it belongs to this system's own management traffic. Header fields are
 * reached through a bounds-checked accessor that returns null when the capture ends too early, and
 * the readers then fall back to a default value. They rely on the protocol, version, message kind
 * and offsets already being set, with offset 0 meaning that the part was not found. The id
 * counter, the MAC provider and the cached own-host result are used under the data lock.
 */
#include "capture/Packet.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "capture/PacketLayout.h"
#include "core/Quorvane.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "foundation/NetworkOrder.h"

namespace qv2 {

namespace {

std::uint64_t nextPacketId = 0;                  // dataMutex
constexpr std::uint64_t largestPacketId = (std::uint64_t{1} << 47) - 1;
// Empty until setFirstInterfaceMac supplies one; without it no packet is recognised as sent by
// this host.
std::function<std::string()> firstInterfaceMac;  // dataMutex

// Port numbers above this one mark this system's own management requests.
constexpr std::uint16_t ownRequestPorts = 0xFF7E;

// "%02x:%02x:..." without the formatter: built for every tenth packet of a port.
std::string macText(const std::uint8_t* mac)
{
    static constexpr char digits[] = "0123456789abcdef";
    // Six pairs of digits and five colons make 17 characters. The string starts as all colons, and
    // the loop overwrites the digit positions 0-1, 3-4, up to 15-16.
    std::string text(17, ':');
    for (int i = 0; i < 6; ++i) {
        text[i * 3] = digits[mac[i] >> 4];
        text[i * 3 + 1] = digits[mac[i] & 0x0F];
    }
    return text;
}

} // namespace

// Gives n stored bytes at offset, or null unless all of them were captured. The offset is tested
// first so that the unsigned subtraction cannot wrap: with 60 bytes stored, offset 58 and n 4, the
// 2 bytes left are too few.
const std::uint8_t* Packet::stored(std::uint32_t offset, std::uint32_t n) const
{
    std::uint8_t* bytes = data();
    if (!bytes || offset > capLen() || n > capLen() - offset)
        return nullptr;
    return bytes + offset;
}

std::uint64_t Packet::assignId()
{
    auto lock = lockData();
    // Ids are kept in 48 bits: after 2^47 - 1 (years at any packet rate) they start again.
    if (nextPacketId > largestPacketId)
        nextPacketId = 0;
    // The limit is tested before use, so the largest id is still handed out and 0 follows it.
    return nextPacketId++;
}

void Packet::resetIdCounter()
{
    auto lock = lockData();
    nextPacketId = 0;
}

// Compares lengths and kinds first, then the sequence id, then the bytes both packets have stored.
// Frames of equal length that were captured to different depths match when the shorter part
// agrees.
bool Packet::sameFrame(const Packet& other) const
{
    // Short lengths compare as stored (the wide mark is no length); the wide ones by value.
    if (len_ != other.len_ || protocol != other.protocol || version != other.version ||
        messageKind != other.messageKind || (len_ == wideLength && len() != other.len()))
        return false;
    const std::uint32_t n = capLen_ != wideLength && other.capLen_ != wideLength
                                ? std::min(capLen_, other.capLen_)
                                : std::min(capLen(), other.capLen());
    // A packet without data matches nothing, not even another one without data.
    const std::uint8_t* mine = data();
    const std::uint8_t* theirs = other.data();
    if (!mine || !theirs)
        return false;
    // Frames of one sender differ first in their sequenceId (PTP header bytes 30-31, in
    // both versions): looked at before the whole frame, which it rarely needs then.
    const std::uint32_t sequence = ptpOffset + 30u;
    // The quick test needs both PTP headers at the same offset and both sequence bytes stored;
    // otherwise the full comparison decides alone.
    if (ptpOffset != 0 && ptpOffset == other.ptpOffset && sequence + 2 <= n &&
        (mine[sequence] != theirs[sequence] || mine[sequence + 1] != theirs[sequence + 1]))
        return false;
    return std::memcmp(mine, theirs, n) == 0;
}

// True for requests that read a value. PTPv1 names these by separate message keys, while PTPv2 has
// one GET code in the low four bits of the action byte.
bool Packet::isManagementRequest() const
{
    if (messageKind != MessageKind::management || bodyOffset == 0)
        return false;
    if (version == PtpVersion::v1) {
        const std::uint8_t* key = stored(bodyOffset + 15u, 1);  // managementMessageKey
        if (!key)
            return false;
        switch (*key) {
        case 1: case 7: case 10: case 12: case 14: case 16: return true;  // the GET keys
        default: return false;
        }
    }
    // The action follows the 10-byte target identity and two hop counters, hence 12.
    const std::uint8_t* action = stored(bodyOffset + 12u, 1);
    return isPtpV2(version) && action && (*action & 0x0F) == ManagementAction::get;
}

// Own requests are known by their port number, and in PTPv2 also by two marker bytes in the clock
// identity. The PTPv1 header has a six-byte uuid with no room for those, so there the port decides
// alone: 0xFF7F counts, 0xFF7E does not.
bool Packet::isFromOwnProbe() const
{
    if (!isManagementRequest())
        return false;
    if (const std::uint8_t* header = ptpV1Header())
        return readU16(header + 28) > ownRequestPorts;  // sourcePortId
    if (const std::uint8_t* header = ptpV2Header())
        return isOwnRequestIdentity(header + 20, true);
    return false;
}

bool Packet::answersOwnProbe() const
{
    // A GET is ruled out because its target names the node being asked, not the one being
    // answered.
    if (messageKind != MessageKind::management || bodyOffset == 0 || !isPtpV2(version) || isManagementRequest())
        return false;
    const std::uint8_t* target = stored(bodyOffset, 10);  // targetPortIdentity
    return target && isOwnRequestIdentity(target, true);
}

// The first call works out the answer and stores it in flags; later calls read it from there. The
// MAC provider must therefore be set before packets are asked, and it runs while the data lock is
// held.
bool Packet::isSentByThisHost()
{
    auto lock = lockData();
    if (flags & PacketFlag::ownHostTested)
        return (flags & PacketFlag::loopback) != 0;
    bool result = false;
    if (firstInterfaceMac && isFromOwnProbe()) {
        // The sender's MAC: PTPv1 sourceUuid; PTPv2 clockIdentity without bytes 3 and 4.
        std::uint8_t mac[6];
        if (const std::uint8_t* header = ptpV1Header()) {
            std::memcpy(mac, header + 22, 6);
        } else {
            // No null check is needed: isFromOwnProbe has already found one of the two headers,
            // and it is not the PTPv1 one.
            const std::uint8_t* clockIdentity = ptpV2Header() + 20;
            // The identity 02 00 5e 29 03 10 20 30 gives the MAC 02:00:5e:10:20:30.
            std::memcpy(mac, clockIdentity, 3);
            std::memcpy(mac + 3, clockIdentity + 5, 3);
        }
        const std::string own = firstInterfaceMac();
        // Compared as text, so the provider must return lower-case digits separated by colons. An
        // empty string means no MAC is known and matches nothing.
        result = !own.empty() && own == macText(mac);
    }
    if (result)
        flags |= PacketFlag::loopback;
    flags |= PacketFlag::ownHostTested;
    return result;
}

void Packet::setFirstInterfaceMac(std::function<std::string()> provider)
{
    auto lock = lockData();
    firstInterfaceMac = std::move(provider);
}

// The address comes from the layer that carried the message: IP source for the two IP transports,
// Ethernet source MAC for IEEE 802.3. A capture cut before the address gives "Unknown".
std::string Packet::sourceAddress() const
{
    switch (protocol) {
    case Transport::ipv4:
        if (const std::uint8_t* a = ipOffset ? stored(ipOffset + 12u, 4) : nullptr) {
            char text[16];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
            return text;
        }
        break;
    case Transport::ipv6:
        if (const std::uint8_t* a = ipOffset ? stored(ipOffset + 8u, 16) : nullptr) {
            char text[INET6_ADDRSTRLEN];
            if (inet_ntop(AF_INET6, a, text, sizeof text))
                return text;
        }
        break;
    case Transport::ieee8023:
        if (const std::uint8_t* a = stored(6, 6))
            return macText(a);
        break;
    default:
        break;
    }
    return "Unknown";
}

// With neither header stored, the identity is returned as it was constructed.
PortIdentity Packet::sourcePortIdentity() const
{
    PortIdentity identity;
    if (const std::uint8_t* header = ptpV2Header()) {
        std::memcpy(identity.clockIdentity.data(), header + 20, 8);
        identity.portNumber = readU16(header + 28);
    } else if (const std::uint8_t* header = ptpV1Header()) {
        // EUI-48 sourceUuid to EUI-64; own requests carry 29 03 in the middle instead.
        const std::uint8_t* uuid = header + 22;
        identity.portNumber = readU16(header + 28);
        const bool own = identity.portNumber > ownRequestPorts;
        // Port 1 puts FF FE in the middle and port 0xFF7F puts 29 03, so an own PTPv1 request
        // yields the same form of identity that isOwnRequestIdentity recognises.
        identity.clockIdentity = {uuid[0], uuid[1], uuid[2], static_cast<std::uint8_t>(own ? 0x29 : 0xFF),
                                  static_cast<std::uint8_t>(own ? 0x03 : 0xFE), uuid[3], uuid[4], uuid[5]};
    }
    return identity;
}

std::string Packet::describe(bool withProtocol, bool withDomain, bool withLength, bool withSource,
                             bool withVia) const
{
    std::string text = ptpVersionName(version);
    text += ' ';
    text += messageTypeName(messageKind);
    if (const std::uint8_t* header = ptpV2Header()) {
        // Bit 0x04 of the first flag byte is PTP's unicast flag. The sequence id is shown for
        // multicast messages of the four kinds below.
        const bool unicast = (header[6] & 0x04) != 0;
        const bool periodic = messageKind == MessageKind::sync || messageKind == MessageKind::delayReq ||
                              messageKind == MessageKind::pDelayReq || messageKind == MessageKind::announce;
        if (!unicast && periodic)
            text += " [" + std::to_string(sequenceId()) + "]";
    }
    if (withProtocol || withDomain || withLength) {
        text += " (";
        if (withProtocol)
            text += transportName(protocol);
        if (withDomain) {
            if (withProtocol)
                text += ", ";
            if (const std::uint8_t* header = ptpV1Header()) {
                const char* subdomain = reinterpret_cast<const char*>(header + 4);
                text += "Subdomain ";
                // The subdomain field fills 16 bytes and may lack a terminator, so the search for
                // its end is bounded.
                text.append(subdomain, strnlen(subdomain, 16));
            } else {
                text += "Domain " + std::to_string(domainNumber());
                if (version == PtpVersion::v2_1) {
                    char sdo[12];
                    std::snprintf(sdo, sizeof sdo, "(0x%03x) ", static_cast<unsigned>(sdoId()));
                    text += sdo;
                }
            }
        }
        if (withLength) {
            if (withProtocol || withDomain)
                text += ", ";
            text += std::to_string(len()) + " bytes";
        }
        text += ")";
    }
    if (withSource)
        text += " from " + portIdentityToString(sourcePortIdentity());
    if (withVia)
        text += " via " + source.str();
    return text;
}

const std::uint8_t* Packet::ptpV1Header() const
{
    // The full header must be stored, which lets callers index any header field without further
    // checks. The version test makes this and ptpV2Header exclusive: at most one of them returns a
    // pointer.
    return version == PtpVersion::v1 && ptpOffset != 0 ? stored(ptpOffset, packetLayout::ptpV1HeaderSize) : nullptr;
}

const std::uint8_t* Packet::ptpV2Header() const
{
    return isPtpV2(version) && ptpOffset != 0 ? stored(ptpOffset, packetLayout::ptpV2HeaderSize) : nullptr;
}

std::uint16_t Packet::sequenceId() const
{
    if (const std::uint8_t* header = ptpV2Header())
        return readU16(header + 30);
    if (const std::uint8_t* header = ptpV1Header())
        return readU16(header + 30);
    // 0 is also a valid sequence id, so the result alone does not show that a header was missing.
    return 0;
}

std::uint8_t Packet::domainNumber() const
{
    const std::uint8_t* header = ptpV2Header();
    return header ? header[4] : 0xFF;
}

std::uint16_t Packet::sdoId() const
{
    const std::uint8_t* header = ptpV2Header();
    // The high half of byte 0 supplies the top four bits and byte 5 the lower eight: 0x1B and 0x23
    // give 0x123.
    return header ? static_cast<std::uint16_t>((header[0] >> 4) << 8 | header[5]) : 0;
}

std::uint16_t Packet::vlanId() const
{
    const std::uint8_t* tag = vlanTagged_ ? stored(vlanOffset(), 2) : nullptr;
    // The low 12 bits of the tag hold the id, so 0xA064 gives 100. The fallback 0xFFFF lies
    // outside that range and cannot be mistaken for an id.
    return tag ? readU16(tag) & 0x0FFF : 0xFFFF;
}

// Writes the low 48 bits, highest byte first, with shifts running from 40 down to 0. Negative
// values keep their two's complement form, which readSeconds48 restores within -2^47 to 2^47 - 1.
void writeSeconds48(std::uint8_t* destination, std::int64_t seconds)
{
    const auto value = static_cast<std::uint64_t>(seconds);
    for (int i = 0; i < 6; ++i)
        destination[i] = static_cast<std::uint8_t>(value >> (40 - 8 * i));
}

std::int64_t readSeconds48(const std::uint8_t* source)
{
    std::uint64_t value = 0;
    for (int i = 0; i < 6; ++i)
        value = value << 8 | source[i];
    // Bit 47 is the sign: it is copied into the upper 16 bits, so six FF bytes read as -1 and not
    // as 2^48 - 1.
    if (value & (1ull << 47))
        value |= 0xFFFF000000000000ull;
    return static_cast<std::int64_t>(value);
}

bool isZeroTimestamp(const std::uint8_t* timestamp)
{
    // Six bytes of seconds and four of nanoseconds.
    for (int i = 0; i < 10; ++i)
        if (timestamp[i] != 0)
            return false;
    return true;
}

bool isOwnRequestIdentity(const std::uint8_t* portIdentity, bool networkOrder)
{
    std::uint16_t port;
    if (networkOrder) {
        port = readU16(portIdentity + 8);
    } else {
        // A port kept in host order may sit at an odd address, so it is copied out and not read
        // through a cast pointer.
        std::memcpy(&port, portIdentity + 8, sizeof port);
    }
    return portIdentity[3] == 0x29 && portIdentity[4] == 0x03 && port > ownRequestPorts;
}

} // namespace qv2
