// Recorded ptp4l traffic replayed through packet processing into "current": the model it
// builds (scopes, devices, instances with their links and states, events) printed one
// line per object and compared with a checked-in golden file. QV_UPDATE_GOLDEN=1 rewrites
// the files; read the diff before committing it.
#include <pcap/pcap.h>

#include <cstdlib>
#include <functional>
#include <sstream>

#include "ModelFixture.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/Scope.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

class ProcessingReplay : public ModelTest {
protected:
    // Feeds every valid frame of a fixture copies times over to the service as a capture-file
    // import does (no watchdogs, no initialisation phase, averaged rates at the end), calling
    // afterEach after every frame; returns how many were processed.
    int replay(const std::string& name, int copies = 1, const std::function<void()>& afterEach = {})
    {
        service->fileImport = true;
        const std::string path = std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + name;
        char error[PCAP_ERRBUF_SIZE];
        pcap_t* in = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
        EXPECT_NE(in, nullptr) << error;
        if (!in)
            return 0;
        pcap_pkthdr* header;
        const u_char* bytes;
        int processed = 0;
        while (pcap_next_ex(in, &header, &bytes) == 1) {
            for (int copy = 0; copy < copies; ++copy) {
                auto* p = new Packet(name, 0xFFFF, *header, bytes, PacketFlag::fromFile | PacketFlag::nanosecondPrecision);
                if (!p->isValid()) {
                    delete p;
                    continue;
                }
                service->onPacket(p);
                ++processed;
                if (afterEach)
                    afterEach();
            }
        }
        pcap_close(in);
        service->computeImportRates();
        return processed;
    }

    static std::string instanceName(const model::Instance* instance)
    {
        return instance ? portIdentityToString(instance->portIdentity()) : "-";
    }

    std::string projection()
    {
        std::ostringstream out;
        for (const model::Scope* scope : current().scopes.items())
            out << "scope " << scope->displayName() << "\n";
        for (model::Device* device : current().devices.items())
            out << "device " << clockIdentityToString(device->clockIdentity) << " type "
                << model::deviceTypeName(device->deriveType()) << (device->everMonitored ? " monitored" : "") << "\n";
        for (const model::Instance* instance : current().instances.items())
            out << "instance " << instanceName(instance) << " scope "
                << (instance->scope ? std::to_string(instance->scope->id) : "-") << " state "
                << (instance->portState == -1 ? "Not Evaluated" : portStateName(instance->portState)) << " parent " << instanceName(instance->parent)
                << " grandmaster " << instanceName(instance->grandmaster) << " stepsRemoved "
                << instance->stepsRemoved << (instance->illegalMaster ? " illegal-master" : "") << "\n";
        for (const event::Event* e : service->events.items()) {
            out << "event " << event::eventKindDisplayName(e->kind);
            if (e->instance)
                out << " instance " << instanceName(e->instance);
            else if (e->device)
                out << " device " << clockIdentityToString(e->device->clockIdentity) << " port " << e->port;
            else if (e->scope)
                out << " scope " << e->scope->id;
            out << "\n";
        }
        return out.str();
    }

    void expectGolden(const std::string& fixture)
    {
        const std::string base = fixture.substr(0, fixture.size() - 5);
        const std::string path = std::string(QV_SOURCE_DIR) + "/tests/model/golden/" + base + ".txt";
        const std::string text = projection();
        if (std::getenv("QV_UPDATE_GOLDEN"))
            writeFile(path, text);
        EXPECT_EQ(text, readFile(path)) << "golden " << path;
    }

    model::Device* device(std::uint8_t last)
    {
        return current().findDevice({0x02, 0x51, 0x00, 0xFF, 0xFE, 0x00, 0x00, last});
    }
    model::Instance* instanceOf(std::uint8_t last)
    {
        return current().findInstanceOfDevice(device(last), 1, nullptr, false);
    }
};

TEST_F(ProcessingReplay, RecordedTracesBuildTheGoldenModel)
{
    for (const char* fixture :
         {"ptp-l2-e2e.pcap", "ptp-udp4-e2e.pcap", "ptp-udp6-e2e.pcap", "ptp-l2-p2p.pcap", "ptp-two-domains.pcap",
          "ptp-mgmt.pcap", "ptp-maker-tlv.pcap", "ptp-v1.pcap", "ptp-failover.pcap"}) {
        SCOPED_TRACE(fixture);
        TearDown();
        SetUp();
        EXPECT_GT(replay(fixture), 0);
        EXPECT_EQ(current().statistics.lastPacket, nullptr);
        expectGolden(fixture);
    }
}

TEST_F(ProcessingReplay, DeviceTypesDoNotDependOnWhenTheyWereRead)
{
    const auto types = [&] {
        std::string text;
        for (model::Device* device : current().devices.items())
            text += clockIdentityToString(device->clockIdentity) + " " +
                    model::deviceTypeName(device->deriveType()) + "\n";
        return text;
    };
    for (const char* fixture : {"ptp-l2-e2e.pcap", "ptp-udp4-e2e.pcap", "ptp-l2-p2p.pcap", "ptp-two-domains.pcap",
                                "ptp-mgmt.pcap", "ptp-v1.pcap", "ptp-v21.pcap", "ptp-vlan.pcap"}) {
        SCOPED_TRACE(fixture);
        // A file import: the types read once at the end.
        TearDown();
        SetUp();
        replay(fixture);
        const std::string imported = types();
        // A live run watched through the API: every device read after every frame.
        TearDown();
        SetUp();
        replay(fixture, 1, [&] {
            for (model::Device* device : current().devices.items())
                (void)device->field("type");
        });
        EXPECT_EQ(types(), imported);
    }
}

TEST_F(ProcessingReplay, GrandmasterMasterSlaveLinkedToIt)
{
    // Each pair: the clock with priority1 100 is the grandmaster, the other its slave.
    // Where pmc asked, the slave's own answer (UNCALIBRATED: ptp4l runs free) stands; in
    // P2P the slave sends only peer-delay messages, which name no parent.
    struct Case {
        const char* fixture;
        std::vector<std::pair<std::uint8_t, std::uint8_t>> pairs;
        std::int32_t slaveState;
        bool linked;
    };
    const Case cases[] = {{"ptp-l2-e2e.pcap", {{1, 2}}, PortState::uncalibrated, true},
                          {"ptp-udp4-e2e.pcap", {{1, 2}}, PortState::slave, true},
                          {"ptp-udp6-e2e.pcap", {{1, 2}}, PortState::slave, true},
                          {"ptp-l2-p2p.pcap", {{1, 2}}, -1, false},
                          {"ptp-two-domains.pcap", {{1, 2}, {3, 4}}, PortState::slave, true},
                          {"ptp-mgmt.pcap", {{1, 2}, {3, 4}}, PortState::uncalibrated, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        TearDown();
        SetUp();
        replay(c.fixture);
        for (const auto& [gmLast, slaveLast] : c.pairs) {
            model::Instance* gm = instanceOf(gmLast);
            model::Instance* slave = instanceOf(slaveLast);
            ASSERT_NE(gm, nullptr);
            ASSERT_NE(slave, nullptr);
            EXPECT_EQ(gm->portState, PortState::master);
            EXPECT_EQ(gm->grandmaster, gm);
            EXPECT_EQ(gm->stepsRemoved, 0);
            EXPECT_EQ(gm->device->deriveType(), model::DeviceType::grandmasterClock);
            EXPECT_EQ(slave->portState, c.slaveState);
            EXPECT_EQ(slave->scope, gm->scope);
            if (!c.linked)
                continue;
            EXPECT_EQ(slave->parent, gm);
            EXPECT_EQ(slave->grandmaster, gm);
            EXPECT_EQ(slave->stepsRemoved, 1);
            EXPECT_EQ(slave->device->deriveType(), model::DeviceType::receiverClock);
        }
    }
}

TEST_F(ProcessingReplay, FailoverInAnImportKeepsTheOldGrandmasterAsMaster)
{
    // :01 leads, dies after 4 s, and :03 takes over; :02 follows whoever leads. An import
    // has no watchdog to age :01 out, so it stays Master and :03 is an illegal master.
    replay("ptp-failover.pcap");
    model::Instance* old = instanceOf(1);
    model::Instance* standby = instanceOf(3);
    model::Instance* slave = instanceOf(2);
    ASSERT_NE(old, nullptr);
    ASSERT_NE(standby, nullptr);
    ASSERT_NE(slave, nullptr);
    EXPECT_EQ(old->portState, PortState::master);
    EXPECT_FALSE(old->illegalMaster);
    EXPECT_EQ(standby->portState, PortState::master);
    EXPECT_TRUE(standby->illegalMaster);
    EXPECT_EQ(slave->portState, PortState::slave);
    EXPECT_EQ(slave->parent, standby);
    EXPECT_EQ(slave->grandmaster, standby);
    // The standby was a slave of :01 before it took over; the scope's grandmaster never
    // changes over, as :01 still counts as Master.
    EXPECT_EQ(eventsOf(EventKind::portStateChanged).size(), 2u);
    EXPECT_TRUE(eventsOf(EventKind::grandmasterChangeover).empty());
}

TEST_F(ProcessingReplay, ManagementRequestsMarkTheAskerOnly)
{
    replay("ptp-mgmt.pcap");
    model::Device* pmc = device(5);
    ASSERT_NE(pmc, nullptr);
    EXPECT_TRUE(pmc->everMonitored);
    EXPECT_EQ(pmc->deriveType(), model::DeviceType::managementNode);
    for (const model::Instance* instance : current().instances.items())
        EXPECT_NE(instance->device, pmc);
    // The two answered sets name each scope once: one per transport, none from a request.
    EXPECT_EQ(current().scopes.size(), 2u);
    EXPECT_EQ(current().statistics.packetCount, 30u);
}

TEST_F(ProcessingReplay, DuplicatesAreFiledAndCountedButNotEvaluated)
{
    const int once = replay("ptp-l2-e2e.pcap");
    const std::string model = projection();
    TearDown();
    SetUp();
    EXPECT_EQ(replay("ptp-l2-e2e.pcap", 2), 2 * once);
    EXPECT_EQ(current().statistics.packetCount, 2u * once);
    EXPECT_EQ(current().packets.size(), 2u * once);
    std::size_t duplicates = 0;
    for (const Packet* p : current().packets.items())
        duplicates += p->originID() != -1;
    EXPECT_EQ(duplicates, static_cast<std::size_t>(once));
    EXPECT_EQ(projection(), model);
}

TEST_F(ProcessingReplay, BrokenFramesLeaveTheStoredBytesAlone)
{
    for (const char* fixture : {"ptp-broken.pcap", "ptp-maker-tlv.pcap"}) {
        SCOPED_TRACE(fixture);
        TearDown();
        SetUp();
        replay(fixture);
        // Every frame still matches the file it came from.
        const std::string path = std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + fixture;
        char error[PCAP_ERRBUF_SIZE];
        pcap_t* in = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
        ASSERT_NE(in, nullptr);
        pcap_pkthdr* header;
        const u_char* bytes;
        auto it = current().packets.items().begin();
        std::size_t compared = 0;
        while (pcap_next_ex(in, &header, &bytes) == 1 && it != current().packets.items().end()) {
            Packet fresh(fixture, 0xFFFF, *header, bytes, PacketFlag::fromFile);
            if (!fresh.isValid())
                continue;
            EXPECT_TRUE((*it)->sameFrame(fresh));
            ++it;
            ++compared;
        }
        pcap_close(in);
        EXPECT_EQ(compared, current().packets.size());
    }
}

} // namespace
} // namespace qv2::test
