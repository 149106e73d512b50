// Decoded traffic filed into "current" the way packet processing will: one scope per
// transport and domain, one device per clock. The frames stand in for a ptp4l recording
// (a master and a slave on Ethernet and on UDP/IPv4, a gPTP pair, an old PTPv1 clock).
#include "ModelFixture.h"
#include "model/Device.h"
#include "model/Scope.h"
#include "model/Segment.h"

namespace qv2::test {
namespace {

TEST_F(ModelTest, TrafficFillsScopesAndDevices)
{
    const std::array<std::uint8_t, 8> master{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x0A, 0x0B, 0x01};
    const std::array<std::uint8_t, 8> slave{0x02, 0x42, 0xAC, 0xFF, 0xFE, 0x11, 0x00, 0x02};
    std::vector<FrameSpec> frames;
    for (Wire wire : {Wire::l2, Wire::udp4})
        for (std::uint16_t seq = 0; seq < 3; ++seq) {
            const std::uint8_t domain = wire == Wire::l2 ? 0 : 24;
            frames.push_back({.wire = wire, .messageType = 0xB, .sequenceId = seq, .domain = domain,
                              .clockIdentity = master});
            frames.push_back({.wire = wire, .messageType = 0x0, .sequenceId = seq, .domain = domain,
                              .flags0 = 0x02, .clockIdentity = master});
            frames.push_back({.wire = wire, .messageType = 0x8, .sequenceId = seq, .domain = domain,
                              .clockIdentity = master});
            frames.push_back({.wire = wire, .messageType = 0x1, .sequenceId = seq, .domain = domain,
                              .clockIdentity = slave});
        }
    frames.push_back({.wire = Wire::l2, .messageType = 0x2, .majorSdoId = 1, .clockIdentity = slave});
    frames.push_back({.ptpVersion = 1, .messageType = 0x0, .clockIdentity = master});

    std::uint16_t segment = 0xFFFF;
    for (const FrameSpec& spec : frames) {
        Packet* p = packet(spec, segment);
        ASSERT_TRUE(p->isValid());
        if (p->segmentID != 0xFFFF)
            current().getSegment(p->segmentID);
        current().statistics.lastPacket = p;
        model::Scope* scope = current().getScopeForPacket(*p);
        current().getDevice(p->sourcePortIdentity(), true);
        current().addPacket(p);
        scope->addPacket(p);
        current().statistics.lastPacket = nullptr;
        segment = 0xFFFF;
    }
    std::vector<std::string> names;
    for (const model::Scope* scope : current().scopes.items())
        names.push_back(scope->displayName());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "PTPv2, IEEE 802.3, Domain: 0, VLAN: none, ID: #0",
                         "PTPv2, IPv4, Domain: 24, VLAN: none, ID: #1",
                         "PTPv2, IEEE 802.3, Domain: 0, sdoID: gPTP, VLAN: none, ID: #2",
                         "PTPv1, IPv4, Subdomain: _DFLT, VLAN: none, ID: #3",
                     }));
    EXPECT_EQ(current().scopes[0]->field("packetCount/total"), 12);
    EXPECT_EQ(current().scopes[0]->field("packetCount/announce"), 3);

    // The PTPv1 message's UUID widens to the master's EUI-64 identity: still two devices.
    ASSERT_EQ(current().devices.size(), 2u);
    EXPECT_EQ(current().devices[0]->field("vendor"), "Intel");
    EXPECT_EQ(current().devices[1]->field("clockID"), "0242acfffe110002");
    EXPECT_EQ(current().devices[1]->vendor, "0x0242ac_Unknown");
    EXPECT_TRUE(current().segments.empty()); // no segment id: no segment
    EXPECT_EQ(eventsOf(EventKind::scopeDetected).size(), 4u);
    ASSERT_EQ(eventsOf(EventKind::deviceDetected).size(), 2u);
    // Each event names the packet that revealed its object.
    EXPECT_EQ(eventsOf(EventKind::deviceDetected).back()->packet, current().packets[0]);

    // A duplicate frame is marked within its scope's list of that kind.
    Packet* again = packet(frames[0]);
    model::Scope* scope = current().getScopeForPacket(*again);
    current().addPacket(again);
    scope->addPacket(again);
    EXPECT_EQ(again->originID(), current().packets[0]->id);
}

} // namespace
} // namespace qv2::test
