// The frame decoder over hand-built frames: layers, versions, kinds, offsets and TLVs,
// and every malformed or cut frame we know of.
#include "PacketFrames.h"

using namespace qv2;
using namespace qv2::test;

namespace {

// Short forms of the Transport values, so that each table row fits on a line; l2 here is the
// expected protocol, while Wire::l2 in a row picks how the frame is built.
constexpr std::uint8_t v4 = Transport::ipv4, v6 = Transport::ipv6, l2 = Transport::ieee8023;

// What one decoded packet must report. Rows fill it by position, so the field order matters: in
// the "L2 sync" row {l2, 2, 0, 0, 0, 0, 0, 14, 48} the last two numbers are the PTP header and the
// body 34 bytes after it. Offsets count from the first byte of the frame, and 0 means the layer is
// absent or was not reached.
struct Expect {
    std::uint8_t protocol, version;
    // The kind after classification, not the raw message type: a sync with the maker's Req TLV is
    // 4, a PTPv1 control value of 2 is 8, and -1 means no kind was found.
    int kind;
    std::uint8_t vlan, hsr, ip, udp, ptp, body;
    std::uint32_t tlvs = 0;
    // Compared only when tlvs is above 0.
    std::uint32_t firstTlv = 0;
};
// Invalid, with the offsets noted before the decoder stopped.
Expect invalid(std::uint8_t vlan, std::uint8_t hsr, std::uint8_t ip, std::uint8_t udp, std::uint8_t ptp)
{
    // An offset is noted only once its layer passes the decoder's checks, so the last non-zero one
    // shows where decoding stopped. A frame cut at 75 bytes keeps UDP at 34 but has no PTP offset,
    // because the header needs bytes 42 to 75; a sync cut at 85 keeps PTP at 42, as only its body
    // is short. A VLAN tag is noted at 14 even when just 17 bytes exist.
    return {0, 0, -1, vlan, hsr, ip, udp, ptp, 0};
}
// A valid PTPv2 message over plain UDP/IPv4.
Expect udp4(int kind, std::uint8_t body = 76, std::uint32_t tlvs = 0, std::uint32_t firstTlv = 0)
{
    // 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP put PTP at 42, and its 34-byte header puts the
    // body at 76. Reserved types pass 0 for the body.
    return {v4, 2, kind, 0, 0, 14, 34, 42, body, tlvs, firstTlv};
}

// One table row: the frame to build, how much of it is captured, and the result to expect.
struct Case {
    const char* name;
    // Names only what differs from the default spec, which decodes as a PTPv2 sync over UDP/IPv4.
    FrameSpec spec;
    // Cuts the captured bytes after the frame is built, so the lengths inside the headers still
    // describe the whole frame.
    std::size_t capLen;
    Expect expect;
};
// Capture length for rows that leave the frame uncut.
constexpr std::size_t all = SIZE_MAX;

// Shortcut for rows that vary only the message type and TLVs; everything else keeps the FrameSpec
// defaults.
FrameSpec v2(std::uint8_t messageType, std::vector<Tlv> tlvs = {})
{
    FrameSpec s;
    s.messageType = messageType;
    s.tlvs = std::move(tlvs);
    return s;
}
// A TLV whose value is all zero bytes, for rows where only type and length matter. It takes 4 +
// size bytes in the frame.
Tlv typed(std::uint16_t type, std::size_t size = 0)
{
    return {type, std::vector<std::uint8_t>(size)};
}

// The first TLV follows the body, so its offset depends on the message type: 76 + 10 = 86 for
// sync, delayReq and followUp, 76 + 20 = 96 for delayResp, 76 + 30 = 106 for announce. Tags and
// longer IP headers shift everything behind them: with VLAN, HSR and IPv6 the offsets run 14, 18,
// 24, then UDP at 64, PTP at 72 and the body at 106.
const std::vector<Case>& cases()
{
    // The rows on walk bounds cut a TLV in two ways. A messageLength of 44 + 7 leaves 7 bytes for
    // a TLV that needs 8, and a capture of 110 bytes ends just after the TLV header at 106; both
    // times the message stays valid and the TLV is not listed. A zero-length TLV does not end the
    // walk: the 0x21FE behind it still turns the delayReq into kind 6.
    static const std::vector<Case> table = {
        // Transports and tags.
        {"L2 sync", {.wire = Wire::l2}, all, {l2, 2, 0, 0, 0, 0, 0, 14, 48}},
        {"UDPv4 sync", {}, all, udp4(0)},
        {"UDPv6 sync", {.wire = Wire::udp6}, all, {v6, 2, 0, 0, 0, 14, 54, 62, 96}},
        {"VLAN L2", {.wire = Wire::l2, .vlan = true}, all, {l2, 2, 0, 14, 0, 0, 0, 18, 52}},
        {"VLAN UDPv4", {.vlan = true}, all, {v4, 2, 0, 14, 0, 18, 38, 46, 80}},
        {"HSR L2", {.wire = Wire::l2, .hsr = true}, all, {l2, 2, 0, 0, 14, 0, 0, 20, 54}},
        {"HSR UDPv4", {.hsr = true}, all, {v4, 2, 0, 0, 14, 20, 40, 48, 82}},
        {"VLAN HSR UDPv6", {.wire = Wire::udp6, .vlan = true, .hsr = true}, all, {v6, 2, 0, 14, 18, 24, 64, 72, 106}},
        {"VLAN after HSR", {.wire = Wire::l2, .hsr = true, .ethertype = 0x8100}, all, invalid(0, 14, 0, 0, 0)},
        {"second VLAN tag", {.wire = Wire::l2, .vlan = true, .ethertype = 0x8100}, all, invalid(14, 0, 0, 0, 0)},
        {"802.1ad tag", {.wire = Wire::l2, .ethertype = 0x88A8}, all, invalid(0, 0, 0, 0, 0)},
        {"ARP", {.wire = Wire::l2, .ethertype = 0x0806}, all, invalid(0, 0, 0, 0, 0)},
        // Versions.
        {"PTPv2.1", {.ptpVersion = 0x12}, all, {v4, 0x12, 0, 0, 0, 14, 34, 42, 76}},
        {"version 0x22", {.ptpVersion = 0x22}, all, invalid(0, 0, 14, 34, 0)},
        {"version 3", {.ptpVersion = 3}, all, invalid(0, 0, 14, 34, 0)},
        {"PTPv1 sync", {.ptpVersion = 1, .messageType = 0}, all, {v4, 1, 0, 0, 0, 14, 34, 42, 82}},
        {"PTPv1 delayReq", {.ptpVersion = 1, .messageType = 1}, all, {v4, 1, 1, 0, 0, 14, 34, 42, 82}},
        {"PTPv1 followUp", {.ptpVersion = 1, .messageType = 2}, all, {v4, 1, 8, 0, 0, 14, 34, 42, 82}},
        {"PTPv1 delayResp", {.ptpVersion = 1, .messageType = 3}, all, {v4, 1, 9, 0, 0, 14, 34, 42, 82}},
        {"PTPv1 management", {.ptpVersion = 1, .messageType = 4}, all, {v4, 1, 13, 0, 0, 14, 34, 42, 82}},
        {"PTPv1 control 7", {.ptpVersion = 1, .messageType = 7}, all, {v4, 1, -1, 0, 0, 14, 34, 42, 0}},
        {"PTPv1 sync body 83", {.ptpVersion = 1, .messageType = 0, .bodySize = 83}, all, invalid(0, 0, 14, 34, 42)},
        {"PTPv1 not Ethernet", {.ptpVersion = 1, .communicationTechnology = 2}, all, invalid(0, 0, 14, 34, 42)},
        // Reserved message types have no body: the TLVs follow the header.
        {"type 4", v2(4), all, udp4(4, 0)},
        {"type 6", v2(6), all, udp4(6, 0)},
        {"type 7", v2(7), all, udp4(7, 0)},
        {"type 14", v2(14), all, udp4(14, 0)},
        {"type 15", v2(15), all, udp4(15, 0)},
        {"type 5 without TLVs", v2(5), all, udp4(5, 0)},
        {"type 5 with a TLV", v2(5, {typed(0x0008, 8)}), all, udp4(5, 0, 1, 76)},
        // The maker's TLVs.
        {"sync Req", v2(0, {orgTlv(maker, req)}), all, udp4(4, 76, 1, 86)},
        {"followUp Req", v2(8, {orgTlv(maker, req)}), all, udp4(5, 76, 1, 86)},
        {"followUp Req and Res", v2(8, {orgTlv(maker, req), orgTlv(maker, res)}), all, udp4(5, 76, 2, 86)},
        {"sync Res", v2(0, {orgTlv(maker, res)}), all, udp4(14, 76, 1, 86)},
        {"followUp Res", v2(8, {orgTlv(maker, res)}), all, udp4(15, 76, 1, 86)},
        {"announce Req", v2(11, {orgTlv(maker, req)}), all, udp4(11, 76, 1, 106)},
        {"delayReq 0x21FE", v2(1, {typed(0x21FE)}), all, udp4(6, 76, 1, 86)},
        {"delayReq 0x2200", v2(1, {typed(0x2200, 4)}), all, udp4(6, 76, 1, 86)},
        {"delayReq 0x2202", v2(1, {typed(0x2202, 4)}), all, udp4(6, 76, 1, 86)},
        {"delayReq subtype 1", v2(1, {orgTlv(maker, 1)}), all, udp4(6, 76, 1, 86)},
        {"delayReq subtype 3", v2(1, {orgTlv(maker, 3)}), all, udp4(6, 76, 1, 86)},
        {"delayReq subtype 5", v2(1, {orgTlv(maker, 5, 4)}), all, udp4(6, 76, 1, 86)},
        {"delayResp 0x21FF", v2(9, {typed(0x21FF)}), all, udp4(7, 76, 1, 96)},
        {"delayResp 0x2201", v2(9, {typed(0x2201)}), all, udp4(7, 76, 1, 96)},
        {"delayResp 0x2203", v2(9, {typed(0x2203)}), all, udp4(7, 76, 1, 96)},
        {"delayResp subtype 2", v2(9, {orgTlv(maker, 2)}), all, udp4(7, 76, 1, 96)},
        {"delayResp subtype 4", v2(9, {orgTlv(maker, 4)}), all, udp4(7, 76, 1, 96)},
        {"delayResp subtype 6", v2(9, {orgTlv(maker, 6)}), all, udp4(7, 76, 1, 96)},
        {"three monitoring TLVs", v2(1, {orgTlv(maker, 1, 8), orgTlv(maker, 3, 8), orgTlv(maker, 5, 8)}), all,
         udp4(6, 76, 3, 86)},
        {"sync 0x21FE stays sync", v2(0, {typed(0x21FE)}), all, udp4(0, 76, 1, 86)},
        {"delayResp 0x21FE stays delayResp", v2(9, {typed(0x21FE)}), all, udp4(9, 76, 1, 96)},
        {"delayReq subtype 2 stays delayReq", v2(1, {orgTlv(maker, 2)}), all, udp4(1, 76, 1, 86)},
        {"other organisation", v2(1, {orgTlv(0x0080C2, 1)}), all, udp4(1, 76, 1, 86)},
        {"maker id without subtype", v2(1, {{0x0003, {0x7A, 0xD3, 0x51, 0x00, 0x00}}}), all, udp4(1, 76, 1, 86)},
        // TLV walk bounds.
        {"TLV past messageLength", {.tlvs = {typed(0x21FE, 4)}, .messageLength = 44 + 7}, all, udp4(0)},
        {"messageLength inside the body", {.tlvs = {typed(0x0008, 8)}, .messageLength = 34}, all, udp4(0)},
        {"zero-length TLV", v2(1, {typed(0x0008), typed(0x21FE)}), all, udp4(6, 76, 2, 86)},
        {"six TLVs", v2(12, {typed(1), typed(2), typed(3), typed(4), typed(5, 2), typed(6)}), all,
         udp4(12, 76, 6, 86)},
        {"announce with path trace", v2(11, {typed(0x0008, 8)}), all, udp4(11, 76, 1, 106)},
        {"announce cut in its TLV", v2(11, {typed(0x0008, 8)}), 110, udp4(11, 76, 0)},
        // Short frames.
        {"13 bytes", {.wire = Wire::l2}, 13, invalid(0, 0, 0, 0, 0)},
        {"VLAN 17 bytes", {.wire = Wire::l2, .vlan = true}, 17, invalid(14, 0, 0, 0, 0)},
        {"sync with 9 body bytes", {.bodySize = 9}, all, invalid(0, 0, 14, 34, 42)},
        {"sync cut to 9 body bytes", {}, 85, invalid(0, 0, 14, 34, 42)},
        {"PTP header cut", {}, 75, invalid(0, 0, 14, 34, 0)},
        {"UDP header cut", {}, 41, invalid(0, 0, 14, 0, 0)},
        {"IPv6 header cut", {.wire = Wire::udp6}, 53, invalid(0, 0, 0, 0, 0)},
        {"HSR tag cut", {.wire = Wire::l2, .hsr = true}, 19, invalid(0, 0, 0, 0, 0)},
        // Only UDP to or from the PTP ports.
        {"TCP", {.ipProtocol = 6}, all, invalid(0, 0, 14, 0, 0)},
        {"IPv6 TCP", {.wire = Wire::udp6, .ipProtocol = 6}, all, invalid(0, 0, 14, 0, 0)},
        {"DNS", {.sourcePort = 53, .destinationPort = 53}, all, invalid(0, 0, 14, 34, 0)},
        {"DNS behind HSR", {.hsr = true, .sourcePort = 53, .destinationPort = 53}, all, invalid(0, 14, 20, 40, 0)},
        {"to port 320", {.sourcePort = 50000, .destinationPort = 320}, all, udp4(0)},
        {"from port 320", {.sourcePort = 320, .destinationPort = 50000}, all, udp4(0)},
        // IPv4 header length.
        {"IPv4 options", {.ipv4OptionWords = 1}, all, {v4, 2, 0, 0, 0, 14, 38, 46, 80}},
        {"IPv4 longest header", {.ipv4OptionWords = 10}, all, {v4, 2, 0, 0, 0, 14, 74, 82, 116}},
        {"IHL 4", {.ihl = 4}, all, invalid(0, 0, 0, 0, 0)},
        {"IHL past the bytes", {.ihl = 15}, 14 + 40, invalid(0, 0, 0, 0, 0)},
    };
    return table;
}

// Gives these tests their own suite name on top of the shared fixture. PacketWithoutStore below
// uses plain TEST instead, so none of the fixture's set-up runs for it.
class PacketDecode : public PacketTest {};

TEST_F(PacketDecode, FramesTable)
{
    for (const Case& c : cases()) {
        // All rows share the same checks, so a failure has to carry the row's name to be
        // traceable.
        SCOPED_TRACE(c.name);
        const auto packet = packetOf(buildFrame(c.spec), c.capLen);
        const Expect& e = c.expect;
        EXPECT_EQ(packet->protocol, e.protocol);
        EXPECT_EQ(packet->version, e.version);
        EXPECT_EQ(packet->messageKind, e.kind);
        EXPECT_EQ(packet->vlanOffset(), e.vlan);
        EXPECT_EQ(packet->hsrOffset(), e.hsr);
        EXPECT_EQ(packet->ipOffset, e.ip);
        EXPECT_EQ(packet->udpOffset, e.udp);
        EXPECT_EQ(packet->ptpOffset, e.ptp);
        EXPECT_EQ(packet->bodyOffset, e.body);
        EXPECT_EQ(packet->tlvOffsets().size(), e.tlvs);
        // Rows without TLVs have no first entry to read.
        if (e.tlvs > 0) {
            EXPECT_EQ(packet->tlvOffsets()[0], e.firstTlv);
        }
        // All three conditions are needed: the "PTPv1 control 7" row keeps its protocol and
        // version, and only the kind of -1 makes it invalid.
        EXPECT_EQ(packet->isValid(), e.protocol != 0 && e.version != 0 && e.kind != -1);
    }
}

TEST_F(PacketDecode, EveryMessageTypeOverEveryTransport)
{
    // ptp is the expected PTP header offset: 14 straight after Ethernet, 42 behind IPv4 and UDP,
    // 62 behind the 40-byte IPv6 header and UDP.
    struct Road {
        Wire wire;
        std::uint8_t protocol, ptp;
    };
    for (const Road road : {Road{Wire::l2, l2, 14}, Road{Wire::udp4, v4, 42}, Road{Wire::udp6, v6, 62}}) {
        // The message type is a four-bit field, so 16 values cover it completely.
        for (std::uint8_t type = 0; type < 16; ++type) {
            SCOPED_TRACE(testing::Message() << "transport " << int(road.protocol) << " type " << int(type));
            // No TLVs are added, so nothing reclassifies the message and the kind must equal the
            // type.
            FrameSpec spec = v2(type);
            spec.wire = road.wire;
            const auto packet = packetOf(spec);
            EXPECT_EQ(packet->protocol, road.protocol);
            EXPECT_EQ(packet->messageKind, type);
            EXPECT_EQ(packet->ptpOffset, road.ptp);
            // Types 4 to 7, 14 and 15 have no body, so their body offset is 0 even though the
            // packet decodes.
            const bool reserved = (type >= 4 && type <= 7) || type >= 14;
            EXPECT_EQ(packet->bodyOffset, reserved ? 0 : road.ptp + 34);
        }
    }
}

TEST_F(PacketDecode, TlvOffsetsInOrderAndDecodeRepeats)
{
    // Nine TLVs in order, each value read from its own offset; decoding again gives the same list.
    std::vector<Tlv> tlvs;
    // TLV i has type 0x0100 + i and i value bytes, so each has a different length, and a walk that
    // used a fixed step or padded odd lengths would miss the next one.
    for (std::uint16_t i = 0; i < 9; ++i)
        tlvs.push_back(typed(static_cast<std::uint16_t>(0x0100 + i), i));
    const auto packet = packetOf(v2(12, tlvs));
    // The second pass checks the list left by decode() below; if decoding appended instead of
    // starting afresh, the size would be 18.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(packet->tlvOffsets().size(), 9u);
        // Type 12 has a 10-byte body here, so the TLVs start at 76 + 10.
        std::uint32_t expected = 86;
        std::uint16_t i = 0;
        for (std::uint32_t offset : packet->tlvOffsets()) {
            EXPECT_EQ(offset, expected);
            // Byte 1 of a TLV is the low byte of its big-endian type, which is i.
            EXPECT_EQ(packet->data()[offset + 1], i);
            // Adds the 4-byte TLV header and the i value bytes, then moves i on: 86, 90, 95, 101
            // and so forth.
            expected += 4 + i++;
        }
        packet->decode();
    }
}

TEST_F(PacketDecode, StoresCapturedBytesOnly)
{
    const auto frame = buildFrame(v2(11, {typed(0x0008, 8)}));
    // 100 bytes end inside the announce body, which runs from 76 to 106.
    const auto packet = packetOf(frame, 100);
    EXPECT_EQ(packet->capLen(), 100u);
    // The wire length stays that of the whole frame although fewer bytes were kept.
    EXPECT_EQ(packet->len(), frame.size());
    // Stops the test here on null, since the comparison below reads through the pointer.
    ASSERT_NE(packet->data(), nullptr);
    EXPECT_TRUE(std::equal(packet->data(), packet->data() + 100, frame.begin()));
    // A record claiming more captured than wire bytes stores the wire bytes.
    pcap_pkthdr header{};
    header.caplen = static_cast<std::uint32_t>(frame.size());
    // Smaller than caplen on purpose, and short enough to end inside the PTP header at 42 to 75,
    // so the packet cannot be valid.
    header.len = 60;
    Packet odd("eth0", 0xFFFF, header, frame.data(), 0);
    EXPECT_EQ(odd.capLen(), 60u);
    EXPECT_FALSE(odd.isValid());
}

// Three ways to end up without bytes, in order: no service made yet, a service without a memory
// store, and a store whose chunks are too small. The frame itself is well formed, so only the
// missing storage can make the packets invalid.
TEST(PacketWithoutStore, HoldsNoBytesAndStaysInvalid)
{
    const auto frame = buildFrame({});
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<std::uint32_t>(frame.size());
    {
        // Each packet lives in its own block, so it is gone before the next step changes the
        // service or store.
        Packet alone("eth0", 0xFFFF, header, frame.data(), 0);
        EXPECT_EQ(alone.data(), nullptr);
        EXPECT_FALSE(alone.isValid());
    }
    // Packet is not handed this object; creating it is what changes the conditions for the next
    // packet.
    auto* service = new Quorvane(0, 0);
    {
        Packet noStore("eth0", 0xFFFF, header, frame.data(), 0);
        EXPECT_EQ(noStore.data(), nullptr);
        EXPECT_FALSE(noStore.isValid());
        // Accessors must return fallback values when there are no bytes to read.
        EXPECT_EQ(noStore.sourceAddress(), "Unknown");
        EXPECT_EQ(noStore.sequenceId(), 0);
    }
    // A frame larger than a chunk gets no bytes either.
    service->memoryStore = new MemoryStore(1ull << 20, MemoryStore::minChunkSize);
    // One byte over the chunk size, the smallest frame that cannot fit.
    std::vector<std::uint8_t> jumbo(MemoryStore::minChunkSize + 1);
    // Puts the good frame at the front, so the size alone explains why no bytes are kept.
    std::copy(frame.begin(), frame.end(), jumbo.begin());
    header.caplen = header.len = static_cast<std::uint32_t>(jumbo.size());
    {
        Packet big("eth0", 0xFFFF, header, jumbo.data(), 0);
        EXPECT_EQ(big.data(), nullptr);
        EXPECT_FALSE(big.isValid());
    }
    // Comes last, after the blocks above have destroyed every packet made while the service
    // existed.
    delete service;
}

} // namespace
