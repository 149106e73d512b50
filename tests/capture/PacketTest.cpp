// The packet record around the decoder: time stamps, header accessors, texts, the
// duplicate and own-request tests, ids, 48-bit seconds and the memory a packet holds.
#include <cstring>

#include "PacketFrames.h"

using namespace qv2;
using namespace qv2::test;

namespace {

// The identity is the MAC 00:11:22:33:44:55 with 29 03 in the middle, where a normal widened MAC
// has FF FE. Those two bytes are half of the own-request test; the other half is a source port of
// 0xFF7F or higher.
constexpr std::array<std::uint8_t, 8> ownIdentity{0x00, 0x11, 0x22, 0x29, 0x03, 0x33, 0x44, 0x55};

// The default port 1 lies below the own-request ports, so a frame built with it is an ordinary
// request unless a case passes a port such as 0xFF7F.
FrameSpec management(std::uint8_t version, std::uint8_t actionOrKey, std::uint16_t port = 1,
                     std::array<std::uint8_t, 8> identity = ownIdentity)
{
    FrameSpec s;
    s.ptpVersion = version;
    // The comparison is on the whole version byte, so 0x12 (version 2.1) takes the version 2
    // management type 13 just as 2 does.
    s.messageType = version == 1 ? 4 : 13;
    s.clockIdentity = identity;
    s.portNumber = port;
    s.management = actionOrKey;
    return s;
}

TEST_F(PacketTest, TimestampsFollowFlags)
{
    const auto frame = buildFrame({});
    // With no flags the record's fraction counts microseconds, so 123456 reads back as 123456000
    // ns. The same header read below with nanosecondPrecision gives 123456 ns.
    const auto micro = packetOf(frame, SIZE_MAX, 0);
    EXPECT_EQ(micro->captureTimestamp().seconds, 1700000000);
    EXPECT_EQ(micro->captureTimestamp().nanoseconds, 123456000);
    // A packet that is not from a file takes its processing time from the clock, so the exact
    // value is unknown and just a lower bound can be tested. With fromFile it equals the capture
    // time.
    EXPECT_GT(micro->processingTimestamp().seconds, 1700000000);
    const auto nano = packetOf(frame, SIZE_MAX, PacketFlag::nanosecondPrecision | PacketFlag::fromFile);
    EXPECT_EQ(nano->captureTimestamp().nanoseconds, 123456);
    EXPECT_EQ(nano->processingTimestamp().seconds, 1700000000);
    EXPECT_EQ(nano->processingTimestamp().nanoseconds, 123456);
    EXPECT_EQ(nano->flags, PacketFlag::nanosecondPrecision | PacketFlag::fromFile);
    EXPECT_EQ(nano->source, "eth0");
    // A new packet has neither an id nor an origin, and both read as -1 until they are assigned.
    EXPECT_EQ(nano->id, -1);
    EXPECT_EQ(nano->originID(), -1);
}

TEST_F(PacketTest, RecordTimeCarriesWholeSecondsOfTheFraction)
{
    // A damaged record's sub-second field of a second or more moves into the seconds.
    struct Case {
        long fraction;
        std::uint8_t flags;
        std::int64_t seconds;
        std::int32_t nanoseconds;
    };
    // In microseconds 2500000 is 2 s and 500000 us, giving second ...002 and 500000000 ns. In
    // nanoseconds 4294967295 is 4 s and 294967295 ns. A fraction of -1 ns borrows a second, so the
    // nanoseconds stay within 0 to 999999999.
    const Case cases[] = {
        {999999, 0, 1700000000, 999999000},
        {2500000, 0, 1700000002, 500000000},
        {4294967295, PacketFlag::nanosecondPrecision, 1700000004, 294967295},
        {-1, PacketFlag::nanosecondPrecision, 1699999999, 999999999},
    };
    const auto frame = buildFrame({});
    for (const Case& c : cases) {
        pcap_pkthdr header{};
        header.ts.tv_sec = 1700000000;
        header.ts.tv_usec = c.fraction;
        header.caplen = header.len = static_cast<std::uint32_t>(frame.size());
        // The fromFile flag ties the processing time to the capture time, which lets the
        // processing seconds be compared exactly as well.
        const Packet packet("eth0", 0xFFFF, header, frame.data(), c.flags | PacketFlag::fromFile);
        EXPECT_EQ(packet.captureTimestamp().seconds, c.seconds) << c.fraction;
        EXPECT_EQ(packet.captureTimestamp().nanoseconds, c.nanoseconds) << c.fraction;
        EXPECT_EQ(packet.processingTimestamp().seconds, c.seconds) << c.fraction;
    }
}

TEST_F(PacketTest, PacketsShareTheirCapturesSourceName)
{
    const SourceName path("/var/lib/recordings/a-rather-long-capture-file-name.pcap");
    const auto frame = buildFrame({});
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<std::uint32_t>(frame.size());
    auto first = std::make_unique<Packet>(path, 0xFFFF, header, frame.data(), 0);
    auto second = std::make_unique<Packet>(path, 0xFFFF, header, frame.data(), 0);
    // The addresses are compared, not the texts: both packets must refer to one stored string, or
    // a long path would cost memory again for each packet.
    EXPECT_EQ(&first->source.str(), &second->source.str());
    // Destroying one packet gives up just its own hold on the name. The text must stay readable
    // for the second packet.
    first.reset();
    EXPECT_EQ(second->source, "/var/lib/recordings/a-rather-long-capture-file-name.pcap");
    EXPECT_NE(second->describe(false, false, false, false, true).find(" via /var/lib/recordings/"),
              std::string::npos);
}

TEST_F(PacketTest, HeaderAccessors)
{
    struct Case {
        const char* name;
        FrameSpec spec;
        // The capture length cuts the stored bytes of the built frame; SIZE_MAX keeps the whole
        // frame.
        std::size_t capLen;
        std::uint16_t sequenceId;
        std::uint8_t domain;
        std::uint16_t sdoId;
        std::uint16_t vlanId;
        bool v1Header, v2Header;
    };
    // Values that a frame lacks read as 0xFF for the domain, 0xFFFF for the VLAN and 0 for the
    // sequence and sdo ids. The sdo id joins its parts as major << 8 | minor, so 1 and 0x23 give
    // 0x123. The cut at 60 bytes leaves 14 PTP bytes after 46 bytes of Ethernet, VLAN, IPv4 and
    // UDP headers: too few for a header, yet the VLAN id is still read. The cut at 15 ends inside
    // the tag's id, so there is no VLAN either.
    const Case cases[] = {
        {"v2", {.sequenceId = 0xBEEF, .domain = 24}, SIZE_MAX, 0xBEEF, 24, 0, 0xFFFF, false, true},
        {"v2.1 sdo", {.vlan = true, .ptpVersion = 0x12, .domain = 4, .majorSdoId = 1, .minorSdoId = 0x23}, SIZE_MAX, 7,
         4, 0x123, 100, false, true},
        {"v1", {.vlan = true, .ptpVersion = 1, .sequenceId = 300}, SIZE_MAX, 300, 0xFF, 0, 100, true, false},
        {"v1 control 7", {.ptpVersion = 1, .messageType = 7}, SIZE_MAX, 7, 0xFF, 0, 0xFFFF, true, false},
        {"cut v2", {.vlan = true}, 60, 0, 0xFF, 0, 100, false, false},
        {"cut in VLAN tag", {.wire = Wire::l2, .vlan = true}, 15, 0, 0xFF, 0, 0xFFFF, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packet = packetOf(buildFrame(c.spec), c.capLen);
        EXPECT_EQ(packet->sequenceId(), c.sequenceId);
        EXPECT_EQ(packet->domainNumber(), c.domain);
        EXPECT_EQ(packet->sdoId(), c.sdoId);
        EXPECT_EQ(packet->vlanId(), c.vlanId);
        EXPECT_EQ(packet->ptpV1Header() != nullptr, c.v1Header);
        EXPECT_EQ(packet->ptpV2Header() != nullptr, c.v2Header);
        // The header accessor points into the packet's own stored bytes at ptpOffset, so the
        // pointer must not be used after the packet is gone.
        if (c.v2Header) {
            EXPECT_EQ(packet->ptpV2Header(), packet->data() + packet->ptpOffset);
        }
    }
}

TEST_F(PacketTest, SourceAddressAndIdentity)
{
    // The address comes from the layer that carries PTP: IPv4, then IPv6, then the source MAC for
    // plain Ethernet. An unaccepted PTP version gives "Unknown", and so does a capture of 13
    // bytes, one short of an Ethernet header.
    EXPECT_EQ(packetOf(FrameSpec{})->sourceAddress(), "192.168.1.10");
    EXPECT_EQ(packetOf(FrameSpec{.wire = Wire::udp6, .vlan = true})->sourceAddress(), "fe80::1");
    EXPECT_EQ(packetOf(FrameSpec{.wire = Wire::l2, .hsr = true})->sourceAddress(), "00:11:22:33:44:55");
    EXPECT_EQ(packetOf(FrameSpec{.ptpVersion = 3})->sourceAddress(), "Unknown");
    EXPECT_EQ(packetOf(buildFrame({}), 13)->sourceAddress(), "Unknown");

    const auto v2 = packetOf(FrameSpec{.portNumber = 2});
    EXPECT_EQ(portIdentityToString(v2->sourcePortIdentity()), "001122fffe334455:00002");
    // PTPv1: sourceUuid widened with FF FE, or with 29 03 for our own request ports.
    EXPECT_EQ(portIdentityToString(packetOf(FrameSpec{.ptpVersion = 1})->sourcePortIdentity()),
              "001122fffe334455:00001");
    // Port 0xFF80 is 65408, within the own-request ports, so the six-byte uuid is widened with 29
    // 03. The same uuid with port 1 was widened with FF FE just above.
    EXPECT_EQ(portIdentityToString(packetOf(management(1, 1, 0xFF80))->sourcePortIdentity()),
              "0011222903334455:65408");
    EXPECT_EQ(packetOf(FrameSpec{.ptpVersion = 3})->sourcePortIdentity(), PortIdentity{});
}

TEST_F(PacketTest, Describe)
{
    struct Case {
        FrameSpec spec;
        std::size_t capLen;
        // These five switches are passed to describe() in this order. The protocol, domain and
        // length parts share one pair of brackets, which disappears when all three are off.
        bool protocol, domain, length, source, via;
        const char* text;
    };
    // Texts are compared whole, spacing included. The 86 bytes are 14 Ethernet, 20 IPv4, 8 UDP and
    // 44 Sync; IPv6 adds 20 for 106. The sequence id is left out for the Follow Up, for version 1
    // and for the Sync with flags0 0x04. The sixteen-letter subdomain fills its field with no
    // terminator, so reading must stop at the field's end. The last case stores 13 bytes but still
    // prints the wire length of 58.
    const Case cases[] = {
        {{}, SIZE_MAX, true, true, true, true, true,
         "PTPv2 Sync Message [7] (IPv4, Domain 0, 86 bytes) from 001122fffe334455:00001 via eth0"},
        {{}, SIZE_MAX, false, false, false, false, false, "PTPv2 Sync Message [7]"},
        {{.domain = 3}, SIZE_MAX, false, true, false, false, false, "PTPv2 Sync Message [7] (Domain 3)"},
        {{}, SIZE_MAX, false, false, true, false, true, "PTPv2 Sync Message [7] (86 bytes) via eth0"},
        {{.wire = Wire::udp6}, SIZE_MAX, true, false, true, false, false, "PTPv2 Sync Message [7] (IPv6, 106 bytes)"},
        {{.flags0 = 0x04}, SIZE_MAX, true, false, false, false, false, "PTPv2 Sync Message (IPv4)"},
        {{.wire = Wire::l2, .messageType = 11, .sequenceId = 9}, SIZE_MAX, true, false, false, false, false,
         "PTPv2 Announce Message [9] (IEEE 802.3)"},
        {{.messageType = 8}, SIZE_MAX, false, false, false, true, false,
         "PTPv2 Follow Up Message from 001122fffe334455:00001"},
        {{.ptpVersion = 0x12, .domain = 4, .majorSdoId = 1, .minorSdoId = 0x23}, SIZE_MAX, true, true, true, false,
         false, "PTPv2.1 Sync Message [7] (IPv4, Domain 4(0x123) , 86 bytes)"},
        {{.ptpVersion = 1, .messageType = 4, .subdomain = "ABCDEFGHIJKLMNOP"}, SIZE_MAX, true, true, true, false,
         false, "PTPv1 Management Message (IPv4, Subdomain ABCDEFGHIJKLMNOP, 102 bytes)"},
        {{.ptpVersion = 1, .messageType = 0}, SIZE_MAX, false, true, false, false, false,
         "PTPv1 Sync Message (Subdomain _DFLT)"},
        {{.wire = Wire::l2}, 13, true, true, true, true, false,
         "Invalid Invalid Message (Invalid, Domain 255, 58 bytes) from 0000000000000000:00000"},
    };
    for (const Case& c : cases) {
        const auto packet = packetOf(buildFrame(c.spec), c.capLen);
        EXPECT_EQ(packet->describe(c.protocol, c.domain, c.length, c.source, c.via), c.text);
    }
}

TEST_F(PacketTest, ManagementRequestsAndOwnProbes)
{
    // One bit pattern away from the own identity: the fifth byte is 04 instead of 03, so both
    // middle bytes have to be checked.
    const std::array<std::uint8_t, 8> otherMiddle{0x00, 0x11, 0x22, 0x29, 0x04, 0x33, 0x44, 0x55};
    struct Case {
        const char* name;
        FrameSpec spec;
        bool request, ownProbe;
    };
    // An own probe must pass three tests at once: it is a management request, its identity has 29
    // 03 in the middle and its port is at least 0xFF7F. Version 2 looks at the low four bits of
    // the action, so 0xF0 still counts as GET (0). The Sync row shows that identity and port do
    // not suffice without a request. In version 1 the message key decides whether it is a request.
    std::vector<Case> cases = {
        {"v2 GET", management(2, 0), true, false},
        {"v2 GET, own port", management(2, 0, 0xFF7F), true, true},
        {"v2 GET, highest own port", management(2, 0, 0xFFFF), true, true},
        {"v2 GET, port below own", management(2, 0, 0xFF7E), true, false},
        {"v2 GET, other identity", management(2, 0, 0xFF7F, otherMiddle), true, false},
        {"v2 GET, reserved nibble set", management(2, 0xF0, 0xFF7F), true, true},
        {"v2 SET", management(2, 1, 0xFF7F), false, false},
        {"v2 RESPONSE", management(2, 2, 0xFF7F), false, false},
        {"v2.1 GET, own port", management(0x12, 0, 0xFF80), true, true},
        {"v2 sync, own identity", {.clockIdentity = ownIdentity, .portNumber = 0xFF7F}, false, false},
        {"v1 key 2", management(1, 2, 0xFF7F), false, false},
        {"v1 key 1, port below own", management(1, 1, 0xFF7E), true, false},
    };
    // The keys accepted as version 1 requests are added in a loop under one name, so the trace
    // below prints the key as well to tell them apart.
    for (std::uint8_t key : {1, 7, 10, 12, 14, 16})
        cases.push_back({"v1 GET key", management(1, key, 0xFF7F), true, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << int(c.spec.management));
        const auto packet = packetOf(c.spec);
        // An invalid packet would answer false to both questions for the wrong reason, so the
        // negative cases mean something only after this check.
        ASSERT_TRUE(packet->isValid());
        EXPECT_EQ(packet->isManagementRequest(), c.request);
        EXPECT_EQ(packet->isFromOwnProbe(), c.ownProbe);
    }
}

TEST_F(PacketTest, SentByThisHostComparesTheFirstInterface)
{
    // The callback set below captures this string by reference, so changing it here changes what
    // the packet class sees as the host's MAC.
    std::string firstMac = "00:11:22:33:44:55";
    struct Case {
        const char* name;
        FrameSpec spec;
        bool sent;
    };
    // The MAC is recovered from the identity by leaving out the two middle bytes. The last case
    // has 23 instead of 22 as its third byte, so it gives 00:11:23:33:44:55 and belongs to another
    // host although it is a valid own-style probe.
    const Case cases[] = {
        {"v2 own probe", management(2, 0, 0xFF80), true},
        {"v1 own probe", management(1, 1, 0xFF80), true},
        {"v2 request from a normal port", management(2, 0, 1), false},
        {"v2 own probe of another host", management(2, 0, 0xFF80, {0x00, 0x11, 0x23, 0x29, 0x03, 0x33, 0x44, 0x55}),
         false},
    };
    // Without an inventory nothing is sent by this host.
    const auto early = packetOf(cases[0].spec);
    EXPECT_FALSE(early->isSentByThisHost());
    // The answer is stored in two flags: ownHostTested says the question was settled, loopback
    // holds the result. A "no" therefore differs from "not asked yet".
    EXPECT_EQ(early->flags & (PacketFlag::ownHostTested | PacketFlag::loopback), PacketFlag::ownHostTested);

    Packet::setFirstInterfaceMac([&] { return firstMac; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packet = packetOf(c.spec);
        EXPECT_EQ(packet->isSentByThisHost(), c.sent);
        EXPECT_EQ((packet->flags & PacketFlag::loopback) != 0, c.sent);
        // The first answer stays.
        firstMac = "aa:bb:cc:dd:ee:ff";
        // Asked afresh, the test would now compare against another MAC and say no for the own
        // probes. The unchanged result shows that the flags are read.
        EXPECT_EQ(packet->isSentByThisHost(), c.sent);
        firstMac = "00:11:22:33:44:55";
    }
    // This packet was settled before the callback existed. It keeps its "no", although a new
    // packet with the same frame is now recognised.
    EXPECT_FALSE(early->isSentByThisHost());
    // An empty MAC stands for a host without a first interface and must match no packet.
    firstMac = "";
    EXPECT_FALSE(packetOf(cases[0].spec)->isSentByThisHost());
    // The callback is held by the class and refers to a local of this test, so it has to be
    // removed before the test returns.
    Packet::setFirstInterfaceMac(nullptr);
    EXPECT_FALSE(packetOf(cases[0].spec)->isSentByThisHost());
}

TEST_F(PacketTest, SameFrame)
{
    const auto frame = buildFrame(FrameSpec{.messageType = 11, .tlvs = {{0x0008, std::vector<std::uint8_t>(8)}}});
    // The copy differs in one bit of its last byte. Lengths and headers agree, so the comparison
    // has to reach the end of the frame to see it.
    auto changed = frame;
    changed.at(changed.size() - 1) ^= 1;  // at(): GCC 12 at -O3 cannot tell back() is in range
    const auto full = packetOf(frame);
    EXPECT_TRUE(full->sameFrame(*packetOf(frame)));
    EXPECT_FALSE(full->sameFrame(*packetOf(changed)));
    // Only the bytes both packets stored are compared.
    EXPECT_TRUE(full->sameFrame(*packetOf(changed, 110)));
    // The shorter capture may stand on either side, so the comparison must use the smaller stored
    // length and not simply that of the left packet.
    EXPECT_TRUE(packetOf(changed, 110)->sameFrame(*full));
    auto longer = frame;
    longer.push_back(0);
    // One more byte on the wire makes it another frame even though the shared bytes are equal. The
    // cut copies above pass because their wire length stays the same.
    EXPECT_FALSE(full->sameFrame(*packetOf(longer)));
}

// The fixture gives markDuplicate() a list whose positions, sequence ids and packet ids agree, so
// an expected origin can be read straight off the sequence id of the probe.
class Duplicates : public PacketTest {
protected:
    // Twelve syncs with sequenceIds 0..11 and ids 0..11.
    void SetUp() override
    {
        PacketTest::SetUp();
        for (std::uint16_t i = 0; i < 12; ++i)
            append(i, i);
    }
    void TearDown() override
    {
        // The list is emptied before the base fixture goes down, since packets hand their bytes
        // back to the service's store when they are destroyed.
        list.clear();
        PacketTest::TearDown();
    }
    void append(std::uint16_t sequenceId, std::int64_t id)
    {
        // The unique pointer is released, so from here on the list is what holds the packet. The
        // id is set afterwards through back().
        list.pushBack(packetOf(FrameSpec{.sequenceId = sequenceId}).release());
        list.back()->id = id;
    }
    // A probe is built with the same fields as a list entry, so its frame is equal byte for byte.
    // Its id of 100 lies outside 0 to 11, which keeps it from being taken for an entry itself. The
    // result is the origin that markDuplicate() stored, or -1 when no equal frame was found.
    std::int64_t originOf(std::uint16_t sequenceId)
    {
        const auto packet = packetOf(FrameSpec{.sequenceId = sequenceId});
        packet->id = 100;
        markDuplicate(list, *packet);
        return packet->originID();
    }
    PointerDeque<Packet> list{true};
};

// The search runs from the newest entry backwards. With twelve entries, sequence id 11 is 1 back,
// 2 is 10 back and still found, and 1 is 11 back and out of reach.
TEST_F(Duplicates, FoundTenBackNotEleven)
{
    EXPECT_EQ(originOf(11), 11);
    EXPECT_EQ(originOf(2), 2);    // 10 back
    EXPECT_EQ(originOf(1), -1);   // 11 back
    EXPECT_EQ(originOf(500), -1);
}

TEST_F(Duplicates, SameIdIsSkippedAndNotCounted)
{
    // Both added entries equal the probe's frame and carry its id of 100. If they were not
    // skipped, the origin would be 100; if they were counted, the real original would be 12 back
    // instead of 10 and would be missed.
    append(2, 100);
    append(2, 100);
    EXPECT_EQ(originOf(2), 2);
    EXPECT_EQ(originOf(1), -1);
}

TEST_F(Duplicates, AnEqualFrameFromBeforeTheWindowIsNoCopy)
{
    // The list's frames arrived 40 s before the probe: a restarted sender's, not copies.
    for (std::uint32_t i = 0; i < list.size(); ++i) {
        const PacketTime at = list.at(i)->processingTimestamp();
        // Just the processing time is moved. Entry 11 is the nearest one and equal byte for byte,
        // so the age alone must rule it out.
        list.at(i)->setProcessingTimestamp({at.seconds - 40, at.nanoseconds});
    }
    EXPECT_EQ(originOf(11), -1);
    EXPECT_EQ(originOf(2), -1);
}

TEST_F(Duplicates, OriginOfACopyIsTheFirstCopy)
{
    // Entry 5 is itself a copy of 3. A probe equal to entry 5 must report 3, so a chain of copies
    // leads to one origin and not to the previous copy.
    list.at(5)->setOriginID(3);
    EXPECT_EQ(originOf(5), 3);
}

TEST_F(PacketTest, OriginIdReadsBackWhateverItsDistanceFromTheId)
{
    struct Case {
        std::int64_t id;
        std::int64_t origin;
    };
    // The distance between id and origin is what varies. The last case is exactly 2147483647
    // apart, the largest 32-bit distance; 5000000000 and INT64_MAX lie far beyond it, in either
    // direction. An origin of -1 still has to read back as none, and an id of -1 must not hinder
    // an origin of 7.
    const Case cases[] = {
        {100, 3}, {100, -1}, {100, 100}, {-1, 7}, {5000000000, 1}, {1, 5000000000},
        {INT64_MAX, 0}, {0, INT64_MAX}, {3000000000, 3000000000 - 2147483647},
    };
    for (const Case& c : cases) {
        const auto packet = packetOf(buildFrame({}));
        packet->id = c.id;
        packet->setOriginID(c.origin);
        EXPECT_EQ(packet->originID(), c.origin) << c.id << " " << c.origin;
        // From far to near and back to none: the side entry goes with it.
        packet->setOriginID(c.id == -1 ? 7 : c.id - 1);
        EXPECT_EQ(packet->originID(), c.id == -1 ? 7 : c.id - 1);
        packet->setOriginID(-1);
        EXPECT_EQ(packet->originID(), -1);
        // The packet is left with its first origin, so a distant one is still stored when the
        // packet is destroyed at the end of the round.
        packet->setOriginID(c.origin);
    }
}

TEST_F(PacketTest, SourceNamesLiveWhileAnyHolderDoes)
{
    auto first = std::make_unique<SourceName>("/tmp/first.pcap");
    SourceName copy = *first;
    // The same text is entered a second time on its own, not copied, and must still compare equal
    // to the copy of the first.
    SourceName again("/tmp/first.pcap");
    first.reset();
    EXPECT_EQ(copy, "/tmp/first.pcap");
    EXPECT_EQ(again, copy);
    // This drops the copy's hold after the first holder has already gone, so the text now lives on
    // through the separately created name.
    copy = SourceName();
    EXPECT_EQ(again.str(), "/tmp/first.pcap");
    // Names given back are taken again for other texts.
    for (int i = 0; i < 10000; ++i) {
        const SourceName name("peer-" + std::to_string(i));
        SourceName held = name;
        ASSERT_EQ(held.str(), "peer-" + std::to_string(i));
    }
    EXPECT_EQ(SourceName(""), SourceName());
    EXPECT_TRUE(SourceName().empty());
}

TEST(PacketIds, CounterUnderTheDataLock)
{
    // The counter has to work with a running service and without one. In the first round the
    // pointer is null, and deleting it does nothing.
    for (bool withService : {false, true}) {
        Quorvane* service = withService ? new Quorvane(0, 0) : nullptr;
        // The counter belongs to the class, so packets of earlier tests may have moved it. It must
        // be reset before the first id can be expected to be 0.
        Packet::resetIdCounter();
        EXPECT_EQ(Packet::assignId(), 0u);
        EXPECT_EQ(Packet::assignId(), 1u);
        EXPECT_EQ(Packet::assignId(), 2u);
        Packet::resetIdCounter();
        EXPECT_EQ(Packet::assignId(), 0u);
        delete service;
    }
}

TEST(Seconds48, RoundTripAndSignExtension)
{
    // The last two values are the ends of the signed 48-bit range, 2^47 - 1 and -2^47. For -1 all
    // six bytes are FF, and reading has to extend the sign to 64 bits instead of returning 2^48 -
    // 1.
    for (std::int64_t seconds : {0LL, 1LL, -1LL, 0x123456789ABCLL, 0x7FFFFFFFFFFFLL, -0x800000000000LL}) {
        // The two trailing EE bytes stand guard: a write of a full 64-bit value would overwrite
        // them.
        std::uint8_t wire[8] = {0, 0, 0, 0, 0, 0, 0xEE, 0xEE};
        writeSeconds48(wire, seconds);
        EXPECT_EQ(readSeconds48(wire), seconds);
        EXPECT_EQ(wire[6], 0xEE);  // six bytes only
    }
    std::uint8_t wire[6];
    writeSeconds48(wire, 0x123456789ABCLL);
    // A round trip also succeeds when both functions share the same wrong byte order. Comparing
    // the raw bytes fixes the order as most significant byte first.
    const std::uint8_t bigEndian[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    EXPECT_EQ(std::memcmp(wire, bigEndian, 6), 0);
    const std::uint8_t top[6] = {0x80, 0, 0, 0, 0, 0};
    EXPECT_EQ(readSeconds48(top), -0x800000000000LL);
    // Beyond 48 bits only the low bits are written.
    writeSeconds48(wire, (1LL << 48) + 5);
    EXPECT_EQ(readSeconds48(wire), 5);
}

TEST(Seconds48, ZeroTimestampAndOwnIdentity)
{
    // Six bytes of seconds are followed by four of nanoseconds. The first and the last byte are
    // set in turn, so a test that looks at just one of the two parts fails.
    std::uint8_t timestamp[10] = {};
    EXPECT_TRUE(isZeroTimestamp(timestamp));
    timestamp[9] = 1;  // nanoseconds
    EXPECT_FALSE(isZeroTimestamp(timestamp));
    timestamp[9] = 0;
    timestamp[0] = 1;  // seconds
    EXPECT_FALSE(isZeroTimestamp(timestamp));

    struct Case {
        std::uint8_t middle3, middle4;
        std::uint16_t port;
        bool own;
    };
    // The port limit is inclusive: 0xFF7F counts and 0xFF7E does not. Two cases break one or both
    // of the middle bytes while the port stays in range.
    for (const Case c : {Case{0x29, 0x03, 0xFF7F, true}, Case{0x29, 0x03, 0xFFFF, true},
                         Case{0x29, 0x03, 0xFF7E, false}, Case{0xFF, 0xFE, 0xFF7F, false},
                         Case{0x29, 0x04, 0xFF7F, false}}) {
        std::uint8_t network[10] = {1, 2, 3, c.middle3, c.middle4, 6, 7, 8,
                                    static_cast<std::uint8_t>(c.port >> 8), static_cast<std::uint8_t>(c.port)};
        // Both arrays hold the same identity, but here the port is copied as the machine stores
        // it. The second argument of isOwnRequestIdentity() says which layout is given; a wrong
        // value would swap the port, turning 0xFF7F into 0x7FFF on a little-endian host.
        std::uint8_t host[10];
        std::memcpy(host, network, 8);
        std::memcpy(host + 8, &c.port, 2);
        EXPECT_EQ(isOwnRequestIdentity(network, true), c.own) << c.port;
        EXPECT_EQ(isOwnRequestIdentity(host, false), c.own) << c.port;
    }
}

TEST_F(PacketTest, MemoryComesBack)
{
    MemoryStore& store = *service->memoryStore;
    // The temporary packet is destroyed at the end of the statement. Without it the first packet
    // below would add a chunk, and the data byte count could not return to the starting value.
    packetOf(FrameSpec{});  // the store's first chunk, which stays
    const std::uint64_t external = store.externalBytes;
    const std::uint64_t data = store.dataBytes();
    std::vector<std::unique_ptr<Packet>> packets;
    // Every second packet carries nine TLVs, so memory beyond the plain record takes part in the
    // accounting too.
    std::vector<Tlv> many(9, Tlv{0x0008, {}});
    for (int i = 0; i < 50; ++i)
        packets.push_back(packetOf(i % 2 ? FrameSpec{.messageType = 12, .tlvs = many} : FrameSpec{}));
    // The fifty records are a lower bound, since packets with many TLVs may be charged for more.
    EXPECT_GE(store.externalBytes, external + 50 * sizeof(Packet));
    // Out of order, so that not only the newest block is returned.
    for (std::size_t i = 0; i < packets.size(); i += 2)
        packets[i].reset();
    packets.clear();
    EXPECT_EQ(store.externalBytes, external);
    EXPECT_EQ(store.dataBytes(), data);
    // The assertion stops the test here when the chunk is missing, because the next line reads the
    // first one.
    ASSERT_EQ(store.chunks.size(), 1u);
    EXPECT_EQ(store.chunks.front()->claims(), 0u);
}

TEST_F(PacketTest, CreatedPacketLivesInItsFramesStoreBlock)
{
    MemoryStore& store = *service->memoryStore;
    packetOf(FrameSpec{});  // the store's first chunk, which stays
    MemoryChunk& chunk = *store.chunks.back();
    // The position marks where the next block of the chunk starts. It is taken before create(), so
    // it gives the expected address of the record and later shows whether the whole block was
    // returned.
    const std::uint64_t external = store.externalBytes, position = chunk.position();
    const std::uint32_t claims = chunk.claims();
    const auto frame = buildFrame(FrameSpec{.messageType = 12, .tlvs = {Tlv{0x0008, {1, 2, 3}}}});
    pcap_pkthdr header{};
    // One byte of the frame is left out, so the block's content does not end on a round boundary.
    // The position check after the delete then covers any padding as well.
    header.caplen = header.len = static_cast<std::uint32_t>(frame.size() - 1);  // an odd length
    // From a file: processing time and capture time are one, nothing needs the wide fields.
    Packet* packet = Packet::create("eth0", 0xFFFF, header, frame.data(), PacketFlag::fromFile);
    EXPECT_TRUE(chunk.contains(reinterpret_cast<const std::uint8_t*>(packet)));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(packet) % alignof(Packet), 0u);
    // The record opens the block, the frame follows it.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(packet), chunk.buffer + position);
    EXPECT_EQ(packet->data(), reinterpret_cast<std::uint8_t*>(packet) + sizeof(Packet));
    EXPECT_TRUE(std::equal(frame.begin(), frame.end() - 1, packet->data()));
    EXPECT_EQ(packet->capLen(), frame.size() - 1);
    EXPECT_EQ(store.externalBytes, external);  // store bytes, not charged as a record
    // Record and frame share a single claim, so the chunk counts one block per packet and not two.
    EXPECT_EQ(chunk.claims(), claims + 1);
    // The packet was not allocated on its own, yet it is ended with a plain delete. That must give
    // the block back to the chunk and leave the external count alone.
    delete packet;
    EXPECT_EQ(chunk.position(), position);
    EXPECT_EQ(chunk.claims(), claims);
    EXPECT_EQ(store.externalBytes, external);

    // A frame no chunk takes: the record goes to the heap, without bytes.
    std::vector<std::uint8_t> huge(store.chunkSize + 1, 0);
    header.caplen = header.len = static_cast<std::uint32_t>(huge.size());
    std::unique_ptr<Packet> refused(Packet::create("eth0", 0xFFFF, header, huge.data(), 0));
    // Create still returns a packet in this case, so callers must check data() or isValid() before
    // they read the frame. The heap record is charged to the external bytes.
    EXPECT_EQ(refused->data(), nullptr);
    EXPECT_FALSE(refused->isValid());
    EXPECT_EQ(store.externalBytes, external + sizeof(Packet));
}

// Time stamps and lengths beyond what the record holds inline (far dates, frames of 64 KiB
// and more) read back exactly, in a store block (create) and on the heap, and the block
// goes back whole.
TEST_F(PacketTest, ExtremeTimesAndLengthsReadBackExactly)
{
    struct ExtremeCase {
        const char* name;
        std::int64_t seconds;
        long fraction;  // nanoseconds
        std::uint32_t capLen, len;
    };
    constexpr std::int64_t lastFit = INT64_MAX / 1000000000;  // 2262-04-11
    std::vector<std::uint8_t> frame = buildFrame({});
    const auto whole = static_cast<std::uint32_t>(frame.size());
    // The largest 64-bit count of nanoseconds is 9223372036 s and 854775807 ns; one more no longer
    // fits. At the lower end INT64_MIN is -9223372037 s and 145224192 ns. That value serves as the
    // mark for a wide time, so the earliest one kept inline is a nanosecond later. The lengths
    // step over 65535 in the same way, once with a wire length far above the captured one.
    const ExtremeCase cases[] = {
        {"epoch", 0, 0, whole, whole},
        {"before the epoch", -1, 999999999, whole, whole},
        {"last nanosecond that fits", lastFit, 854775807, whole, whole},
        {"one nanosecond later", lastFit, 854775808, whole, whole},
        {"past 2262", lastFit + 1, 0, whole, whole},
        {"first nanosecond that fits", -lastFit - 1, 145224193, whole, whole},
        {"one nanosecond earlier (the mark)", -lastFit - 1, 145224192, whole, whole},
        {"before 1677", -lastFit - 2, 5, whole, whole},
        {"64-bit seconds, largest", INT64_MAX, 999999999, whole, whole},
        {"64-bit seconds, smallest", INT64_MIN, 0, whole, whole},
        {"lengths 65534", 1700000000, 1, 65534, 65534},
        {"lengths 65535", 1700000000, 1, 65535, 65535},
        {"lengths 65536", 1700000000, 1, 65536, 65536},
        {"largest wire length", 1700000000, 1, whole, 0xFFFFFFFF},
        {"all at once", INT64_MIN, 7, 100000, 100001},
    };
    // The frame is enlarged after its real size was noted, so the largest capture length of 100000
    // has bytes to read. The PTP message stays at the front and the packet remains valid.
    frame.resize(100001, 0xA5);
    MemoryStore& store = *service->memoryStore;
    packetOf(FrameSpec{});  // the store's first chunk, which stays
    for (const ExtremeCase& c : cases) {
        pcap_pkthdr header{};
        header.ts.tv_sec = c.seconds;
        header.ts.tv_usec = c.fraction;
        header.caplen = c.capLen;
        header.len = c.len;
        const std::uint8_t flags = PacketFlag::nanosecondPrecision | PacketFlag::fromFile;
        MemoryChunk& chunk = *store.chunks.back();
        const std::uint64_t position = chunk.position();
        Packet* inBlock = Packet::create("eth0", 0xFFFF, header, frame.data(), flags);
        ASSERT_TRUE(chunk.contains(reinterpret_cast<const std::uint8_t*>(inBlock))) << c.name;
        auto onHeap = std::make_unique<Packet>("eth0", 0xFFFF, header, frame.data(), flags);
        // Both placements must behave alike, so the same checks run on the packet in the block and
        // on the one from the heap.
        for (const Packet* packet : {static_cast<const Packet*>(inBlock), static_cast<const Packet*>(onHeap.get())}) {
            const PacketTime expected{c.seconds, static_cast<std::int32_t>(c.fraction)};
            EXPECT_EQ(packet->captureTimestamp(), expected) << c.name;
            EXPECT_EQ(packet->processingTimestamp(), expected) << c.name;
            EXPECT_EQ(packet->capLen(), c.capLen) << c.name;
            EXPECT_EQ(packet->len(), c.len) << c.name;
            ASSERT_NE(packet->data(), nullptr) << c.name;
            EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + c.capLen, packet->data())) << c.name;
            EXPECT_TRUE(packet->isValid()) << c.name;
            // The JSON output reads the wide values by its own path and must not show the inline
            // mark or a truncated length.
            EXPECT_EQ(packet->toJson("len"), c.len) << c.name;
            EXPECT_EQ(packet->toJson("processingTimestampSecond"), c.seconds) << c.name;
        }
        EXPECT_EQ(inBlock->toJson(""), onHeap->toJson("")) << c.name;
        onHeap.reset();  // its bytes lie behind the block
        delete inBlock;
        // The block was returned with the size it was handed out with.
        EXPECT_EQ(chunk.position(), position) << c.name;
    }

    // A time set later that the record cannot hold inline is kept as well.
    pcap_pkthdr header{};
    header.caplen = header.len = whole;
    MemoryChunk& chunk = *store.chunks.back();
    const std::uint64_t position = chunk.position();
    // The record is created with times that fit, so its block was sized without room for wide
    // values. The setters below must keep the far time without touching the frame bytes or the
    // size with which the block is returned.
    Packet* packet = Packet::create("eth0", 0xFFFF, header, frame.data(), 0);
    const PacketTime far{INT64_MAX, 999999999};
    packet->setProcessingTimestamp(far);
    packet->setCaptureTimestamp({-5, 1});
    EXPECT_EQ(packet->processingTimestamp(), far);
    EXPECT_EQ(packet->captureTimestamp(), (PacketTime{-5, 1}));
    EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + whole, packet->data()));
    delete packet;
    EXPECT_EQ(chunk.position(), position);
}

// t moved by delta nanoseconds, carried into the seconds.
PacketTime shiftedTime(PacketTime t, std::int64_t delta)
{
    constexpr std::int64_t second = 1000000000;
    // Seconds and remainder are added separately, because a far time counted in nanoseconds would
    // overflow 64 bits. Division truncates towards zero, so the remainder has the sign of delta.
    std::int64_t seconds = t.seconds + delta / second;
    std::int64_t nanoseconds = t.nanoseconds + delta % second;
    // The sum lies between -999999999 and 1999999998, so one carry is enough. From 0 ns a delta of
    // -1 gives -1, which becomes 999999999 in the second before.
    if (nanoseconds < 0) {
        nanoseconds += second;
        --seconds;
    } else if (nanoseconds >= second) {
        nanoseconds -= second;
        ++seconds;
    }
    return {seconds, static_cast<std::int32_t>(nanoseconds)};
}

// Processing times kept as nanoseconds from the capture time: near and far ones read back
// exactly, in a store block and on the heap, and survive a new capture time (set either way
// round, and through a capture time the record cannot hold).
TEST_F(PacketTest, ProcessingTimeReadsBackAtAnyDistanceFromTheCapture)
{
    struct DeltaCase {
        const char* name;
        PacketTime capture;
        std::int64_t delta;  // nanoseconds to the processing time
    };
    constexpr PacketTime usual{1700000000, 123456789};
    constexpr std::int64_t lastFit = INT64_MAX / 1000000000;
    // A 32-bit delta reaches about 2.147 s either way. INT32_MIN is the mark for a delta that is
    // kept elsewhere, so the smallest one stored directly is INT32_MIN + 1. The capture before the
    // epoch crosses zero: -1 s and 999999999 ns plus 2 ns is 0 s and 1 ns. The last two cases have
    // a small delta but a processing time outside the inline range.
    const DeltaCase cases[] = {
        {"same time", usual, 0},
        {"one nanosecond later", usual, 1},
        {"one nanosecond earlier", usual, -1},
        {"largest 32-bit delta", usual, INT32_MAX},
        {"one past it", usual, std::int64_t{INT32_MAX} + 1},
        {"smallest delta kept", usual, INT32_MIN + 1},
        {"the mark", usual, INT32_MIN},
        {"one below the mark", usual, std::int64_t{INT32_MIN} - 1},
        {"37 s later (another time scale)", usual, 37000000000},
        {"37 s earlier", usual, -37000000000},
        {"capture before the epoch", {-1, 999999999}, 2},
        {"processing past 2262", {lastFit, 854775807}, 1},
        {"processing at the wide mark", {-lastFit - 1, 145224193}, -1},
    };
    std::vector<std::uint8_t> frame = buildFrame({});
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<std::uint32_t>(frame.size());
    MemoryStore& store = *service->memoryStore;
    packetOf(FrameSpec{});  // the store's first chunk, which stays
    for (const DeltaCase& c : cases) {
        header.ts.tv_sec = c.capture.seconds;
        header.ts.tv_usec = c.capture.nanoseconds;
        const std::uint8_t flags = PacketFlag::nanosecondPrecision | PacketFlag::fromFile;
        const PacketTime processing = shiftedTime(c.capture, c.delta);
        MemoryChunk& chunk = *store.chunks.back();
        const std::uint64_t position = chunk.position();
        Packet* inBlock = Packet::create("eth0", 0xFFFF, header, frame.data(), flags);
        ASSERT_TRUE(chunk.contains(reinterpret_cast<const std::uint8_t*>(inBlock))) << c.name;
        auto onHeap = std::make_unique<Packet>("eth0", 0xFFFF, header, frame.data(), flags);
        for (Packet* packet : {inBlock, onHeap.get()}) {
            packet->setProcessingTimestamp(processing);
            EXPECT_EQ(packet->captureTimestamp(), c.capture) << c.name;
            EXPECT_EQ(packet->processingTimestamp(), processing) << c.name;
            EXPECT_EQ(packet->toJson("processingTimestampSecond"), processing.seconds) << c.name;
            // The processing time is stored relative to the capture time, so each new capture time
            // needs a new delta. The middle value doubles the distance, turning a delta of
            // INT32_MAX into one that no longer fits, and the last returns to the start. The
            // processing time must stay put throughout.
            for (const PacketTime capture : {PacketTime{INT64_MIN, 5}, shiftedTime(c.capture, -c.delta), c.capture}) {
                packet->setCaptureTimestamp(capture);
                EXPECT_EQ(packet->captureTimestamp(), capture) << c.name;
                EXPECT_EQ(packet->processingTimestamp(), processing) << c.name;
            }
            EXPECT_TRUE(std::equal(frame.begin(), frame.end(), packet->data())) << c.name;
        }
        EXPECT_EQ(inBlock->toJson(""), onHeap->toJson("")) << c.name;
        onHeap.reset();
        delete inBlock;
        EXPECT_EQ(chunk.position(), position) << c.name;
    }

    // A live capture whose time stamps run on another scale (37 s ahead): the record
    // keeps both times exactly, and its block goes back whole.
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    header.ts.tv_sec = before.tv_sec + 37;
    header.ts.tv_usec = 250000;
    MemoryChunk& chunk = *store.chunks.back();
    const std::uint64_t position = chunk.position();
    Packet* live = Packet::create("eth0", 0xFFFF, header, frame.data(), 0);
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_EQ(live->captureTimestamp(), (PacketTime{before.tv_sec + 37, 250000000}));
    // The arrival is taken from the host clock and not from the record, so it is about 37 s behind
    // the capture time and far outside a 32-bit delta.
    const PacketTime arrival = live->processingTimestamp();
    EXPECT_GE(arrival.seconds * 1000000000 + arrival.nanoseconds, before.tv_sec * 1000000000 + before.tv_nsec);
    EXPECT_LE(arrival.seconds * 1000000000 + arrival.nanoseconds, after.tv_sec * 1000000000 + after.tv_nsec);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), live->data()));
    delete live;
    EXPECT_EQ(chunk.position(), position);
}

// Records with wide values in their blocks go with their chunk when it is reused; the
// others still read their exact values, and every block goes back.
TEST(PacketRelocation, WideRecordsGoWithTheirChunk)
{
    auto* service = new Quorvane(0, 0);
    // A store this small cannot hold 4000 packets, so chunks have to be reused while the loop is
    // still running.
    service->memoryStore = new MemoryStore(4 * MemoryStore::minChunkSize, MemoryStore::minChunkSize);
    std::vector<std::uint8_t> frame = buildFrame({});
    const auto whole = static_cast<std::uint32_t>(frame.size());
    // Up to seven extra bytes are captured below, depending on the index, so the buffer must be
    // that much longer than the frame.
    frame.resize(whole + 7, 0x5A);
    struct Kept {
        Packet* packet;
        std::uint32_t index;
    };
    std::vector<Kept> live;
    std::size_t dropped = 0;
    // The releaser has to delete each packet that lives in the given chunk before its bytes are
    // used again. It may run inside create(); the new packet is not yet in the list then, so it
    // cannot be deleted by mistake.
    service->chunkReleaser = [&](MemoryChunk* chunk) {
        std::erase_if(live, [&](const Kept& kept) {
            if (!chunk->contains(reinterpret_cast<const std::uint8_t*>(kept.packet)))
                return false;
            delete kept.packet;
            ++dropped;
            return true;
        });
    };
    const auto headerOf = [&](std::uint32_t i) {
        pcap_pkthdr header{};
        // The header depends on the index alone, so expected values can be computed again later.
        // Odd indexes get a far time, and indexes not divisible by three get a wide wire length,
        // which mixes both kinds of record within a chunk.
        header.ts.tv_sec = i % 2 ? INT64_MAX - i : 1700000000 + i;
        header.ts.tv_usec = i;
        header.caplen = whole + i % 8;
        header.len = i % 3 ? 0xFFFFFFFF - i : whole + i % 8;
        return header;
    };
    // Processing times at distances the record holds and ones it does not.
    constexpr std::int64_t processingDeltas[] = {0, 1, -1, INT32_MAX, std::int64_t{INT32_MAX} + 1, INT32_MIN,
                                                 -37000000000};
    const auto processingOf = [&](std::uint32_t i) {
        const pcap_pkthdr header = headerOf(i);
        // The header's fraction is in microseconds, hence the factor 1000. Index 3999 gives
        // 3999000 ns, so no carry is needed before the delta is applied. The seven deltas cycle
        // independently of the two and three used for times and lengths.
        return shiftedTime({header.ts.tv_sec, static_cast<std::int32_t>(i * 1000)}, processingDeltas[i % 7]);
    };
    for (std::uint32_t i = 0; i < 4000; ++i) {
        const pcap_pkthdr header = headerOf(i);
        live.push_back({Packet::create("eth0", 0xFFFF, header, frame.data(), PacketFlag::fromFile), i});
        live.back().packet->setProcessingTimestamp(processingOf(i));
    }
    // Unless packets were dropped, no chunk was reused and the test would show nothing. The
    // survivors are needed just as much, since the checks run on them.
    EXPECT_GT(dropped, 0u);
    ASSERT_FALSE(live.empty());
    for (const Kept& kept : live) {
        const pcap_pkthdr header = headerOf(kept.index);
        const PacketTime expected{header.ts.tv_sec, static_cast<std::int32_t>(kept.index * 1000)};
        EXPECT_EQ(kept.packet->captureTimestamp(), expected) << kept.index;
        EXPECT_EQ(kept.packet->processingTimestamp(), processingOf(kept.index)) << kept.index;
        EXPECT_EQ(kept.packet->capLen(), header.caplen) << kept.index;
        EXPECT_EQ(kept.packet->len(), header.len) << kept.index;
        ASSERT_NE(kept.packet->data(), nullptr);
        EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + header.caplen, kept.packet->data())) << kept.index;
    }
    for (const Kept& kept : live)
        delete kept.packet;
    // The deleted pointers are removed at once, because the releaser walks this list and would
    // otherwise meet packets that no longer exist.
    live.clear();
    for (std::uint32_t i = 0; i < service->memoryStore->chunks.size(); ++i)
        EXPECT_EQ(service->memoryStore->chunks.at(i)->claims(), 0u);
    // No chunk may be left waiting for its last packets once all of them are deleted.
    EXPECT_EQ(service->memoryStore->draining.size(), 0u);
    // The releaser refers to locals of this test, so it is taken away before the service is
    // destroyed.
    service->chunkReleaser = nullptr;
    delete service;
}

// Ids are kept in six bytes: every value of the 48-bit range, -1 (none) included, reads
// back as it was given.
TEST(PacketId, SixBytesKeepTheSignedRange)
{
    // Forty-seven value bits give 140737488355327 as the largest id, and -largest - 1 is the
    // smallest.
    constexpr std::int64_t largest = (std::int64_t{1} << 47) - 1;
    // 0xFFFFFFFF and 0x100000000 lie on both sides of the 32-bit limit, so a lost carry into the
    // upper two bytes or a sign taken from bit 31 would show.
    for (const std::int64_t id : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, std::int64_t{0xFFFFFFFF},
                                  std::int64_t{0x100000000}, largest, -largest - 1}) {
        const Int48 kept = id;
        EXPECT_EQ(static_cast<std::int64_t>(kept), id);
        EXPECT_EQ(nlohmann::json(kept), id);
    }
}

TEST(PacketMemory, FallbackCounterWithoutStore)
{
    auto* service = new Quorvane(0, 0);
    // The count is compared with its value before the packet, not with zero, so anything the
    // service has counted already does not matter.
    const std::uint64_t before = service->fallbackMemory;
    {
        const auto frame = buildFrame({});
        pcap_pkthdr header{};
        header.caplen = header.len = static_cast<std::uint32_t>(frame.size());
        Packet packet("eth0", 0xFFFF, header, frame.data(), 0);
        EXPECT_EQ(service->fallbackMemory, before + sizeof(Packet));
    }
    EXPECT_EQ(service->fallbackMemory, before);
    delete service;
}

// The management interval keeps what a capture is configured with; a remote peer's value
// beyond three bytes is kept as the largest one, never wrapped.
TEST(PacketInterval, ThreeBytesClampNotWrap)
{
    // 0x1000000 is the telling case: cut to three bytes it would become 0. 0xFFFFFFFF gives
    // 0xFFFFFF whether it is cut or clamped, so it could not reveal a wrap by itself.
    for (const auto& [given, kept] : {std::pair<std::uint32_t, std::uint32_t>{0, 0}, {900, 900},
                                      {0xFFFFFF, 0xFFFFFF}, {0x1000000, 0xFFFFFF}, {0xFFFFFFFF, 0xFFFFFF}}) {
        ClampedU24 interval;
        interval = given;
        EXPECT_EQ(static_cast<std::uint32_t>(interval), kept) << given;
    }
}

} // namespace
