#include "capture/Packet.h"

#include <cstdint>

#include "capture/PacketLayout.h"
#include "foundation/NetworkOrder.h"

namespace qv2 {

namespace {

constexpr std::uint32_t ethernetHeaderSize = 14;
constexpr std::uint32_t vlanTagSize = 4;
constexpr std::uint32_t hsrTagSize = 6;
constexpr std::uint32_t ipv4MinimumHeaderSize = 20;
constexpr std::uint32_t ipv6HeaderSize = 40;
constexpr std::uint32_t udpHeaderSize = 8;
// Offsets are kept in one byte each.
constexpr std::uint32_t largestOffset = 0xFF;

// Layers a frame may hold, outermost first.
enum class Layer : std::uint8_t { ethernet, vlan, hsr, ipv4, ipv6, udp, ptp, none };

constexpr std::uint8_t bit(Layer layer)
{
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(layer));
}
constexpr std::uint8_t linkLayers = bit(Layer::ethernet) | bit(Layer::vlan) | bit(Layer::hsr);
constexpr std::uint8_t ipLayers = bit(Layer::ipv4) | bit(Layer::ipv6);

// Which layer follows which. The key is the ethertype after Ethernet, VLAN and HSR, the
// IP protocol after IPv4 and IPv6, a UDP port after UDP. One VLAN tag is skipped, and an
// HSR tag only after it, never before; anything else ends the frame.
struct Successor {
    std::uint8_t after;  // bits of the layers this row follows
    std::uint16_t key;
    Layer next;
};
constexpr Successor successors[] = {
    {bit(Layer::ethernet), 0x8100, Layer::vlan},
    {bit(Layer::ethernet) | bit(Layer::vlan), 0x892F, Layer::hsr},
    {linkLayers, 0x86DD, Layer::ipv6},
    {linkLayers, 0x0800, Layer::ipv4},
    {linkLayers, 0x88F7, Layer::ptp},  // PTP directly over Ethernet (IEEE 1588 Annex E)
    {ipLayers, 17, Layer::udp},
    {bit(Layer::udp), 319, Layer::ptp},  // event messages (Annex C)
    {bit(Layer::udp), 320, Layer::ptp},  // general messages
};

Layer successor(Layer layer, std::uint16_t key)
{
    for (const Successor& row : successors)
        if ((row.after & bit(layer)) != 0 && row.key == key)
            return row.next;
    return Layer::none;
}

// PTPv1 bodies by control field: the body size the message needs and its kind.
struct PtpV1Body {
    std::uint8_t control;
    std::uint8_t size;
    std::int8_t kind;
};
constexpr PtpV1Body ptpV1Bodies[] = {
    {0, 84, MessageKind::sync},      {1, 84, MessageKind::delayReq},   {2, 12, MessageKind::followUp},
    {3, 20, MessageKind::delayResp}, {4, 20, MessageKind::management},
};

// What the maker's TLVs say about a message.
enum TlvMark : unsigned {
    monitoringRequest = 1,
    monitoringResponse = 2,
    syncRequest = 4,
    syncResponse = 8,
};

struct MarkRow {
    std::uint32_t key;
    TlvMark mark;
};
constexpr std::uint16_t organizationExtension = 0x0003;
constexpr std::uint32_t makerOrganization = 0x7AD351;
// organizationSubType of the maker's organisation extensions.
constexpr MarkRow makerSubtypes[] = {
    {0x000001, monitoringRequest},  {0x000003, monitoringRequest}, {0x000005, monitoringRequest},
    {0x000002, monitoringResponse}, {0x000004, monitoringResponse}, {0x000006, monitoringResponse},
    {0x526571, syncRequest},  // "Req"
    {0x526573, syncResponse}, // "Res"
};
// The maker's own TLV types of older nodes.
constexpr MarkRow makerTlvTypes[] = {
    {0x21FE, monitoringRequest},  {0x2200, monitoringRequest},  {0x2202, monitoringRequest},
    {0x21FF, monitoringResponse}, {0x2201, monitoringResponse}, {0x2203, monitoringResponse},
};

template <std::size_t N>
unsigned markOf(const MarkRow (&rows)[N], std::uint32_t key)
{
    for (const MarkRow& row : rows)
        if (row.key == key)
            return row.mark;
    return 0;
}

// Marks of one TLV of lengthField length (its value bytes are stored).
unsigned tlvMarks(const std::uint8_t* tlv, std::uint16_t length)
{
    const std::uint16_t type = readU16(tlv);
    if (type != organizationExtension)
        return markOf(makerTlvTypes, type);
    // organizationId and organizationSubType count only when the TLV holds both.
    if (length < 6 || readU24(tlv + 4) != makerOrganization)
        return 0;
    return markOf(makerSubtypes, readU24(tlv + 7));
}

// Kind of a PTPv2 message from its messageType and the marks of its TLVs.
std::int8_t ptpV2Kind(std::uint8_t messageType, unsigned marks)
{
    const auto same = static_cast<std::int8_t>(messageType);
    if (marks & syncRequest) {
        if (messageType == 0x0)
            return MessageKind::syncReq;
        return messageType == 0x8 ? static_cast<std::int8_t>(MessageKind::syncReqFollowUp) : same;
    }
    if (marks & syncResponse) {
        if (messageType == 0x0)
            return MessageKind::syncResp;
        return messageType == 0x8 ? static_cast<std::int8_t>(MessageKind::syncRespFollowUp) : same;
    }
    if (messageType == 0x1 && (marks & monitoringRequest))
        return MessageKind::monitoringReq;
    if (messageType == 0x9 && (marks & monitoringResponse))
        return MessageKind::monitoringResp;
    return same;
}

// One pass over a packet's stored bytes. Each layer's step checks its header at pos, notes
// its offset, moves past it and names the key that selects the next layer; a step that
// fails leaves the packet invalid.
class FrameDecoder {
public:
    // The tags seen; they sit at fixed offsets (Packet::vlanOffset, hsrOffset).
    bool vlanTagged = false;
    bool hsrTagged = false;

    explicit FrameDecoder(Packet& packet) : p(packet), frame(packet.data()), end(packet.capLen()) {}

    void run()
    {
        Layer layer = Layer::ethernet;
        while (layer != Layer::ptp) {
            const Next next = step(layer);
            if (!next.ok)
                return;
            Layer following = successor(layer, next.key);
            if (following == Layer::none)
                following = successor(layer, next.otherKey);
            if (following == Layer::none)
                return;
            layer = following;
        }
        ptp();
    }

private:
    struct Next {
        bool ok;
        std::uint16_t key;
        std::uint16_t otherKey;  // tried when key selects nothing
    };
    static constexpr Next stop{false, 0, 0};
    static constexpr Next to(std::uint16_t key, std::uint16_t otherKey) { return {true, key, otherKey}; }
    static constexpr Next to(std::uint16_t key) { return {true, key, key}; }

    std::uint32_t remaining() const { return end - pos; }
    // Notes the layer at pos; false when its offset would not fit in a byte.
    bool note(std::uint8_t& offset) const
    {
        if (pos > largestOffset)
            return false;
        offset = static_cast<std::uint8_t>(pos);
        return true;
    }

    Next step(Layer layer)
    {
        switch (layer) {
        case Layer::ethernet: return ethernet();
        case Layer::vlan: return vlan();
        case Layer::hsr: return hsr();
        case Layer::ipv4: return ipv4();
        case Layer::ipv6: return ipv6();
        case Layer::udp: return udp();
        default: return stop;
        }
    }

    Next ethernet()
    {
        if (end < ethernetHeaderSize)
            return stop;
        pos = ethernetHeaderSize;
        return to(readU16(frame + 12));
    }

    Next vlan()
    {
        // The tag is noted even when it is cut short after its control information.
        vlanTagged = true;
        if (remaining() < vlanTagSize)
            return stop;
        const std::uint16_t ethertype = readU16(frame + pos + 2);
        pos += vlanTagSize;
        return to(ethertype);
    }

    Next hsr()
    {
        if (remaining() < hsrTagSize)
            return stop;
        hsrTagged = true;
        const std::uint16_t ethertype = readU16(frame + pos + 4);
        pos += hsrTagSize;
        return to(ethertype);
    }

    Next ipv4()
    {
        if (remaining() < ipv4MinimumHeaderSize)
            return stop;
        // Options lengthen the header (IHL, in 32-bit words).
        const std::uint32_t headerSize = (frame[pos] & 0x0Fu) * 4;
        if (headerSize < ipv4MinimumHeaderSize || headerSize > remaining() || !note(p.ipOffset))
            return stop;
        transport = Transport::ipv4;
        const std::uint8_t ipProtocol = frame[pos + 9];
        pos += headerSize;
        return to(ipProtocol);
    }

    Next ipv6()
    {
        if (remaining() < ipv6HeaderSize || !note(p.ipOffset))
            return stop;
        // Extension headers are not walked: PTP is sent without them.
        transport = Transport::ipv6;
        const std::uint8_t nextHeader = frame[pos + 6];
        pos += ipv6HeaderSize;
        return to(nextHeader);
    }

    Next udp()
    {
        if (remaining() < udpHeaderSize || !note(p.udpOffset))
            return stop;
        // PTP is sent to port 319 or 320; a reply to a unicast request may come from one
        // of them to the requester's port. Either marks PTP, as in the capture filter.
        const std::uint16_t sourcePort = readU16(frame + pos);
        const std::uint16_t destinationPort = readU16(frame + pos + 2);
        pos += udpHeaderSize;
        return to(destinationPort, sourcePort);
    }

    void ptp()
    {
        if (remaining() < 2)
            return;
        const std::uint8_t v = frame[pos + 1];  // versionPTP, minorVersionPTP in the high nibble
        if (v == PtpVersion::v1)
            ptpV1();
        else if ((v & 0xEF) == PtpVersion::v2)
            ptpV2(v);
    }

    void ptpV1()
    {
        if (remaining() < packetLayout::ptpV1HeaderSize || !note(p.ptpOffset))
            return;
        const std::uint8_t* header = frame + pos;
        if (header[21] != 1)  // sourceCommunicationTechnology: Ethernet
            return;
        std::int8_t kind = MessageKind::invalid;
        for (const PtpV1Body& body : ptpV1Bodies) {
            if (body.control != header[32])
                continue;
            if (remaining() - packetLayout::ptpV1HeaderSize < body.size)
                return;
            pos += packetLayout::ptpV1HeaderSize;
            if (!note(p.bodyOffset))
                return;
            kind = body.kind;
            break;
        }
        decided(PtpVersion::v1, kind);
    }

    void ptpV2(std::uint8_t v)
    {
        if (remaining() < packetLayout::ptpV2HeaderSize || !note(p.ptpOffset))
            return;
        const std::uint8_t* header = frame + pos;
        const std::uint8_t messageType = header[0] & 0x0F;
        const std::uint16_t messageLength = readU16(header + 2);
        pos += packetLayout::ptpV2HeaderSize;
        const std::int8_t bodySize = packetLayout::ptpV2BodySize[messageType];
        if (bodySize >= 0) {
            if (remaining() < static_cast<std::uint32_t>(bodySize) || !note(p.bodyOffset))
                return;
            pos += static_cast<std::uint32_t>(bodySize);
        }
        const unsigned marks = scanTlvs(messageLength);
        decided(v, ptpV2Kind(messageType, marks));
    }

    // Walks the TLVs from pos, bounded by messageLength and the stored bytes, and returns
    // their marks (TlvOffsets walks them the same way). An overlong TLV ends the walk (IEEE 1588 clause 14.1).
    unsigned scanTlvs(std::uint16_t messageLength)
    {
        const std::uint32_t limit = std::min(static_cast<std::uint32_t>(p.ptpOffset) + messageLength, end);
        unsigned marks = 0;
        while (pos + packetLayout::tlvHeaderSize <= limit) {
            const std::uint16_t length = readU16(frame + pos + 2);
            if (length > limit - pos - packetLayout::tlvHeaderSize)
                break;
            marks |= tlvMarks(frame + pos, length);
            pos += packetLayout::tlvHeaderSize + length;
        }
        return marks;
    }

    void decided(std::uint8_t v, std::int8_t kind)
    {
        p.protocol = transport;
        p.version = v;
        p.messageKind = kind;
    }

    Packet& p;
    const std::uint8_t* frame;
    const std::uint32_t end;
    std::uint32_t pos = 0;
    std::uint8_t transport = Transport::ieee8023;  // until an IP header is seen
};

} // namespace

void Packet::decode()
{
    protocol = 0;
    version = 0;
    messageKind = MessageKind::invalid;
    ipOffset = udpOffset = ptpOffset = bodyOffset = 0;
    vlanTagged_ = hsrTagged_ = 0;
    if (!data())
        return;
    FrameDecoder decoder(*this);
    decoder.run();
    vlanTagged_ = decoder.vlanTagged;
    hsrTagged_ = decoder.hsrTagged;
}

} // namespace qv2
