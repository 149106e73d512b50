// Message processing of hand-built frames through Dataset::processPacket: what each kind of
// message says about other ports (a PTPv1 parent data set answer, delay responses to a
// monitoring port, announces at each distance from the grandmaster, monitoring blocks
// naming the sender's own address) and the trace line of a duplicate.
#include <cstring>
#include <functional>
#include <limits>

#include "ModelFixture.h"
#include "foundation/Logger.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

using Edit = std::function<void(std::uint8_t* ptp)>;

void put(std::uint8_t* at, std::initializer_list<std::uint8_t> bytes)
{
    std::copy(bytes.begin(), bytes.end(), at);
}
void putU16(std::uint8_t* at, std::uint16_t v)
{
    put(at, {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}
void putIdentity(std::uint8_t* at, const PortIdentity& id)
{
    std::copy(id.clockIdentity.begin(), id.clockIdentity.end(), at);
    putU16(at + 8, id.portNumber);
}

class ProcessingCases : public ModelTest {
protected:
    // The frame the FrameSpec describes, with edit applied to its PTP message, processed
    // into "current".
    void process(FrameSpec spec, const Edit& edit = {}, std::uint16_t sequenceId = 7)
    {
        spec.sequenceId = sequenceId;
        std::vector<std::uint8_t> frame = buildFrame(spec);
        if (edit)
            edit(frame.data() + frame.size() - ptpPart(spec).size());
        pcap_pkthdr header{};
        header.ts.tv_sec = 1700000000;
        header.caplen = header.len = static_cast<std::uint32_t>(frame.size());
        auto* p = new Packet("eth0", 0xFFFF, header, frame.data(), 0);
        ASSERT_TRUE(p->isValid());
        p->id = static_cast<std::int64_t>(Packet::assignId());
        current().processPacket(p);
    }

    // A PTPv2 message over UDPv4 from 00:11:22:ff:fe:33:44:55 port 1 (192.168.1.10).
    static FrameSpec v2(std::uint8_t messageType, std::vector<Tlv> tlvs = {})
    {
        FrameSpec spec;
        spec.messageType = messageType;
        spec.tlvs = std::move(tlvs);
        spec.sourcePort = spec.destinationPort = messageType < 4 ? 319 : 320;
        return spec;
    }

    model::Instance* instance(const PortIdentity& id)
    {
        return current().findInstance(id.clockIdentity, id.portNumber, nullptr);
    }
    model::Instance* sender() { return instance({{0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55}, 1}); }
};

// Body of a monitoring response block (TLV 0x21FF): state Slave, the parent's address,
// a parent data set naming identity(2) as parent and grandmaster, stepsRemoved 1,
// offset 1000 ns, delay 500 ns, UTC offset 37 (valid), PTP timescale, GPS.
Tlv monitoringBlock(std::initializer_list<std::uint8_t> parentAddress, const PortIdentity& parent)
{
    std::vector<std::uint8_t> b(74);
    b[0] = PortState::slave;
    putU16(&b[2], Transport::ipv4);
    putU16(&b[4], 4);
    put(&b[6], parentAddress);
    putIdentity(&b[10], parent);
    b[28] = 100;                                     // grandmasterPriority1
    put(&b[29], {6, 0x21, 0x4E, 0x5D});              // clockClass, accuracy, variance
    b[33] = 128;                                     // grandmasterPriority2
    std::copy(parent.clockIdentity.begin(), parent.clockIdentity.end(), &b[34]);
    putU16(&b[42], 1);                               // stepsRemoved
    put(&b[44], {0, 0, 0, 0, 0x03, 0xE8, 0, 0});     // offsetFromMaster 1000 ns, scaled
    put(&b[52], {0, 0, 0, 0, 0x01, 0xF4, 0, 0});     // meanPathDelay 500 ns, scaled
    putU16(&b[60], 37);
    b[62] = 0x04 | 0x08;
    b[63] = 0x20;
    return {0x21FF, b};
}

TEST_F(ProcessingCases, PtpV1ParentDataSetAnswerLinksParentAndGrandmaster)
{
    // A key-13 answer from 00:11:22:33:44:55: parent 00:1b:21:00:00:02 port 1 (follow-up
    // capable), grandmaster 00:1b:21:00:00:01 port 1, stratum 2, "gps", variance 0x1234,
    // preferred, boundary clock.
    FrameSpec spec;
    spec.ptpVersion = 1;
    spec.messageType = 4;
    spec.management = 13;
    spec.bodySize = 20 + 88;
    spec.sourcePort = spec.destinationPort = 320;
    process(spec, [](std::uint8_t* ptp) {
        std::uint8_t* body = ptp + 40;
        putU16(body + 18, 88);
        std::uint8_t* p = body + 20;
        p[3] = 1;
        put(p + 4, {0x00, 0x1B, 0x21, 0x00, 0x00, 0x02});
        putU16(p + 14, 1);
        p[23] = 1;
        p[51] = 1;
        put(p + 52, {0x00, 0x1B, 0x21, 0x00, 0x00, 0x01});
        putU16(p + 62, 1);
        p[67] = 2;
        put(p + 68, {'g', 'p', 's', 0});
        putU16(p + 74, 0x1234);
        p[79] = 1;
        p[83] = 1;
    });
    model::Instance* self = sender();
    model::Instance* parent = instance(identity(2));
    model::Instance* gm = instance(identity(1));
    ASSERT_NE(self, nullptr);
    ASSERT_NE(parent, nullptr);
    ASSERT_NE(gm, nullptr);
    EXPECT_EQ(self->parent, parent);
    EXPECT_EQ(self->grandmaster, gm);
    // Known from the answer alone, they are Master only once the sender follows them.
    EXPECT_EQ(parent->portState, PortState::notEvaluated);
    EXPECT_EQ(gm->portState, PortState::notEvaluated);
    self->setPortState(PortState::slave, false, false, 0);
    current().applyParentDataV1(self->scope, self, [&] {
        model::ParentDataV1 set;
        set.parentIdentity = identity(2).clockIdentity;
        set.parentPort = 1;
        set.parentFollowupCapable = true;
        set.grandmasterIdentity = identity(1).clockIdentity;
        set.grandmasterPort = 1;
        set.grandmasterStratum = 2;
        std::memcpy(set.grandmasterIdentifier, "gps", 4);
        set.grandmasterVariance = 0x1234;
        set.grandmasterPreferred = set.grandmasterIsBoundaryClock = true;
        return set;
    }());
    EXPECT_EQ(parent->portState, PortState::master);
    EXPECT_EQ(parent->timestampMechanism, static_cast<std::uint32_t>(TimestampMechanism::twoStep));
    EXPECT_EQ(parent->grandmaster, gm);
    EXPECT_EQ(gm->portState, PortState::master);
    EXPECT_EQ(gm->grandmaster, gm);
    EXPECT_EQ(gm->stepsRemoved, 0);
    EXPECT_EQ(gm->timeSource, 0x20);
    for (const model::Instance* i : {self, gm}) {
        const ClockQuality& q = i->grandmasterQuality;
        EXPECT_EQ(q.valid, 1);
        EXPECT_EQ(q.priority1, 127);
        EXPECT_EQ(q.clockClass, 10);
        EXPECT_EQ(q.clockAccuracy, 0x22);
        EXPECT_EQ(q.clockVariance, 0x1234);
        EXPECT_EQ(q.priority2, 127);
        EXPECT_EQ(q.grandmasterIdentity, identity(1).clockIdentity);
    }
}

TEST_F(ProcessingCases, DelayResponseLeavesAMonitoringRequesterAlone)
{
    const PortIdentity requester = identity(3);
    const Edit toRequester = [&](std::uint8_t* ptp) { putIdentity(ptp + 34 + 10, requester); };
    for (const bool monitoring : {false, true}) {
        SCOPED_TRACE(monitoring ? "requester in Monitor" : "ordinary requester");
        TearDown();
        SetUp();
        process(v2(0xB), [](std::uint8_t* ptp) { putU16(ptp + 34 + 27, 0); }, 1);  // sender is grandmaster
        if (monitoring)
            process(v2(0x9, {monitoringBlock({192, 168, 1, 10}, identity(2))}), toRequester, 2);
        process(v2(0x9), toRequester, 3);
        model::Instance* r = instance(requester);
        ASSERT_NE(r, nullptr);
        if (monitoring) {
            EXPECT_EQ(r->portState, PortState::monitor);
            EXPECT_EQ(r->parent, nullptr);
            EXPECT_EQ(r->grandmasterQuality.valid, 0);
        } else {
            EXPECT_EQ(r->portState, PortState::slave);
            EXPECT_EQ(r->parent, sender());
        }
    }
}

TEST_F(ProcessingCases, AnnounceNamesParentOrGrandmasterByDistance)
{
    struct Case {
        std::uint16_t stepsRemoved;
        bool ownIdentity;
        bool grandmasterKnown;  // a placeholder port of the named grandmaster exists
        bool parentIsGrandmaster;
    };
    const Case cases[] = {{0, false, false, false}, {1, false, true, true}, {2, false, true, false},
                          {1, true, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stepsRemoved) + (c.ownIdentity ? " own" : ""));
        TearDown();
        SetUp();
        const ClockIdentity named =
            c.ownIdentity ? ClockIdentity{0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55} : identity(1).clockIdentity;
        // Two announces: a parent is taken (not forced) only once the named grandmaster
        // carries the quality the first one gave it.
        for (std::uint16_t sequenceId : {1, 2})
            process(v2(0xB), [&](std::uint8_t* ptp) {
                std::copy(named.begin(), named.end(), ptp + 34 + 19);
                putU16(ptp + 34 + 27, c.stepsRemoved);
                ptp[34 + 29] = 0x20;
            }, sequenceId);
        model::Instance* self = sender();
        ASSERT_NE(self, nullptr);
        model::Instance* gm = current().findInstance(identity(1).clockIdentity, PortIdentity::placeholderPort, nullptr);
        ASSERT_EQ(gm != nullptr, c.grandmasterKnown);
        EXPECT_EQ(current().devices.size(), c.grandmasterKnown ? 2u : 1u);
        if (!gm) {
            EXPECT_EQ(self->parent, nullptr);
            EXPECT_TRUE(self->grandmaster == nullptr || self->grandmaster == self);
            continue;
        }
        EXPECT_EQ(self->parent, c.parentIsGrandmaster ? gm : nullptr);
        EXPECT_EQ(self->grandmaster, gm);
        EXPECT_EQ(gm->portState, PortState::master);
        EXPECT_EQ(gm->grandmaster, gm);
        EXPECT_EQ(gm->stepsRemoved, 0);
        EXPECT_EQ(gm->timeSource, 0x20);
    }
}

TEST_F(ProcessingCases, MonitoringBlockFromTheSendersOwnAddressAppliesNoParentData)
{
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "own address" : "parent's address");
        TearDown();
        SetUp();
        process(v2(0x0), {}, 1);  // a Sync gives the sender its address 192.168.1.10
        process(v2(0x9, {monitoringBlock({192, 168, 1, static_cast<std::uint8_t>(own ? 10 : 99)}, identity(2))}),
                [](std::uint8_t* ptp) { putIdentity(ptp + 34 + 10, identity(5)); }, 2);
        model::Instance* self = sender();
        ASSERT_NE(self, nullptr);
        EXPECT_EQ(self->address, "192.168.1.10");
        EXPECT_EQ(self->portState, PortState::slave);
        EXPECT_TRUE(self->evidence.external());
        EXPECT_EQ(self->stepsRemoved, 1);
        EXPECT_EQ(self->utcOffset, 37);
        EXPECT_EQ(self->timescale, 1);
        EXPECT_EQ(self->timeTraceable, 0);
        EXPECT_EQ(self->timeSource, 0x20);
        model::Instance* requester = instance(identity(5));
        ASSERT_NE(requester, nullptr);
        EXPECT_EQ(requester->portState, PortState::monitor);
        model::Instance* parent = instance(identity(2));
        if (own) {
            EXPECT_EQ(parent, nullptr);
            EXPECT_EQ(current().findDevice(identity(2).clockIdentity), nullptr);
            EXPECT_EQ(self->parent, nullptr);
            continue;
        }
        ASSERT_NE(parent, nullptr);
        EXPECT_EQ(self->parent, parent);
        EXPECT_EQ(parent->address, "192.168.1.99");
        EXPECT_EQ(self->grandmasterQuality.priority1, 100);
    }
}

TEST_F(ProcessingCases, DuplicateIsCountedAndFiledWithATraceLine)
{
    TempDir dir;
    qlog().configure({{"standardStreams", {{"enabled", false}}},
                      {"syslog", {{"enabled", false}}},
                      {"file", {{"enabled", true}, {"severity", "trace"}, {"filename", dir.file("log")}}}});
    process(v2(0x0));
    const std::size_t devices = current().devices.size(), instances = current().instances.size();
    process(v2(0x0));
    EXPECT_EQ(current().statistics.packetCount, 2u);
    EXPECT_EQ(current().packets.size(), 2u);
    EXPECT_EQ(current().packets.items().back()->originID(), current().packets.items().front()->id);
    EXPECT_EQ(current().devices.size(), devices);
    EXPECT_EQ(current().instances.size(), instances);
    const std::string log = readFile(dir.file("log"));
    const std::size_t line = log.find("Skip evaluation of ");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find(" (duplicate?)", line), std::string::npos) << log;
    EXPECT_EQ(log.find("Skip evaluation of ", line + 1), std::string::npos) << log;
}

// A clock that restarts sends its first messages again byte for byte: the same sequence ids
// and, as ptp4l's announces, zero origin timestamps. Sent again after a silence, they are
// its second life, not copies of its first.
TEST_F(ProcessingCases, AFrameRepeatedAfterASilenceIsANewMessage)
{
    struct Case {
        const char* name;
        std::int64_t gapNs;  // after the first life's copy of the frame
        bool duplicate;
    };
    const Case cases[] = {
        {"a copy by another path", 300'000, true},
        {"a copy just inside the window", 1'999'999'999, true},
        {"a second life 2 s on", 2'000'000'000, false},
        {"a second life 40 s on", 40'000'000'000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current().clear(false);
        const std::int64_t t0 = 1700000000;
        Packet* first = packet(v2(0xB));
        first->setProcessingTimestamp({t0, 0});
        current().processPacket(first);
        Packet* again = packet(v2(0xB));
        again->setProcessingTimestamp({t0 + c.gapNs / 1'000'000'000, static_cast<std::int32_t>(c.gapNs % 1'000'000'000)});
        current().processPacket(again);
        EXPECT_EQ(again->originID() != -1, c.duplicate);
        ASSERT_EQ(current().instances.size(), 1u);
        EXPECT_EQ(current().instances.items().front()->packetsByKind[MessageKind::announce].size(),
                  c.duplicate ? 1u : 2u);
    }
}

// A damaged or made-up capture file may stamp its frames at either end of what 64 bits of
// nanoseconds hold (a pcapng time past 2262): processing, the pairing of management
// answers and the watchdog take the nearest time that fits, and nothing overflows.
TEST_F(ProcessingCases, TimesPastWhat64BitsOfNanosecondsHoldNeverOverflow)
{
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    for (const std::int64_t seconds : {most / 1000, least / 1000, std::int64_t{9223372036}, std::int64_t{-9223372037}}) {
        SCOPED_TRACE(seconds);
        current().clear(false);
        for (std::uint16_t k = 0; k < 3; ++k) {
            FrameSpec spec = v2(0xB);
            spec.sequenceId = k;
            Packet* p = packet(spec);
            p->setProcessingTimestamp({seconds, static_cast<std::int32_t>(k) * 100000000});
            p->setCaptureTimestamp(p->processingTimestamp());
            current().processPacket(p);
        }
        model::Instance* master = sender();
        ASSERT_NE(master, nullptr);
        EXPECT_EQ(master->portState, PortState::master);
        for (const std::int64_t now : {least, std::int64_t{0}, most})
            master->watchdogPass(now);
    }
    EXPECT_FALSE(model::sameManagementCycle(1, most, 1, least));
    EXPECT_FALSE(model::sameManagementCycle(-1, least, -1, most));
    EXPECT_TRUE(model::sameManagementCycle(1, most, 1, most));
    EXPECT_EQ(nanosecondsBetween(least, most), most);
    EXPECT_EQ(nanosecondsBetween(most, least), least);
    EXPECT_EQ(nanosecondsAfter(most, 1), most);
    EXPECT_EQ(nanosecondsAfter(least, -1), least);
}

} // namespace
} // namespace qv2::test
