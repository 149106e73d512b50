// The ptp4l recordings filed into "current" as packet processing will file them: one scope
// per transport and domain, one device per clock.
#include "ModelFixture.h"
#include "support/PacketFiles.h"
#include "model/Device.h"
#include "model/Scope.h"

namespace qv2::test {
namespace {

class FixtureTraffic : public ModelTest {
protected:
    // Files every valid frame of a fixture; returns how many.
    int file(const char* name)
    {
        const std::string path = std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + name;
        int filed = 0;
        forEachPacket(path, name, [&](Packet* p) {
            current().statistics.lastPacket = p;
            model::Scope* scope = current().getScopeForPacket(*p);
            // Management requests name no device of the network.
            if (!p->isManagementRequest())
                current().getDevice(p->sourcePortIdentity(), true);
            current().addPacket(p);
            scope->addPacket(p);
            current().statistics.lastPacket = nullptr;
            ++filed;
        });
        return filed;
    }
    std::vector<std::string> scopeNames()
    {
        std::vector<std::string> names;
        for (const model::Scope* scope : current().scopes.items())
            names.push_back(scope->displayName());
        return names;
    }
    std::vector<std::string> deviceIds()
    {
        std::vector<std::string> ids;
        for (model::Device* device : current().devices.items())
            ids.push_back(device->field("clockID").get<std::string>());
        return ids;
    }
};

TEST_F(FixtureTraffic, OneScopePerTransportAndDomainOneDevicePerClock)
{
    struct Case {
        const char* file;
        std::vector<std::string> scopes;
        std::size_t devices;
    };
    const Case cases[] = {
        {"ptp-l2-e2e.pcap", {"PTPv2, IEEE 802.3, Domain: 0, VLAN: none, ID: #0"}, 2},
        {"ptp-udp4-e2e.pcap", {"PTPv2, IPv4, Domain: 0, VLAN: none, ID: #0"}, 2},
        {"ptp-udp6-e2e.pcap", {"PTPv2, IPv6, Domain: 0, VLAN: none, ID: #0"}, 2},
        {"ptp-two-domains.pcap",
         {"PTPv2, IEEE 802.3, Domain: 24, VLAN: none, ID: #0", "PTPv2, IEEE 802.3, Domain: 0, VLAN: none, ID: #1"},
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TearDown();
        SetUp();
        EXPECT_GT(file(c.file), 100);
        EXPECT_EQ(scopeNames(), c.scopes);
        EXPECT_EQ(current().devices.size(), c.devices);
        EXPECT_EQ(eventsOf(EventKind::scopeDetected).size(), c.scopes.size());
        EXPECT_EQ(eventsOf(EventKind::deviceDetected).size(), c.devices);
        // record.sh gives every node a fixed MAC, so the clock identities are fixed too.
        for (const std::string& id : deviceIds())
            EXPECT_EQ(id.substr(0, 12), "025100fffe00") << id;
    }
}

} // namespace
} // namespace qv2::test
