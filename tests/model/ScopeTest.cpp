#include "model/Scope.h"

#include "ModelFixture.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/Segment.h"
#include "supervision/SupervisionResponse.h"

namespace qv2::test {
namespace {

using model::Scope;

TEST_F(ModelTest, ScopeMatchingAndDisplayNames)
{
    current().getSegment(7)->name = "Studio";
    const struct {
        FrameSpec spec;
        std::uint16_t segment;
        const char* name;
    } cases[] = {
        {{}, 0xFFFF, "PTPv2, IPv4, Domain: 0, VLAN: none, ID: #0"},
        {{.wire = Wire::l2, .majorSdoId = 1}, 0xFFFF, "PTPv2, IEEE 802.3, Domain: 0, sdoID: gPTP, VLAN: none, ID: #1"},
        {{.vlan = true, .domain = 24}, 0xFFFF, "PTPv2, IPv4, Domain: 24, VLAN: 100, ID: #2"},
        {{.ptpVersion = 0x12, .domain = 3}, 7, "Studio, PTPv2.1, IPv4, Domain: 3, sdoID: 0x000, VLAN: none, ID: #3"},
        {{.ptpVersion = 1}, 9, "Segment #9, PTPv1, IPv4, Subdomain: _DFLT, VLAN: none, ID: #4"},
        {{.wire = Wire::udp6, .minorSdoId = 0x12}, 0xFFFF, "PTPv2, IPv6, Domain: 0, sdoID: 0x012, VLAN: none, ID: #5"},
    };
    for (const auto& c : cases) {
        Packet* p = packet(c.spec, c.segment);
        Scope* scope = current().getScopeForPacket(*p);
        EXPECT_EQ(scope->displayName(), c.name);
        current().addPacket(p);
    }
    EXPECT_EQ(current().scopes.size(), 6u);
    EXPECT_EQ(eventsOf(EventKind::scopeDetected).size(), 6u);
    EXPECT_EQ(eventsOf(EventKind::scopeDetected).front()->brief,
              "New PTP scope (PTPv2, IPv6, Domain: 0, sdoID: 0x012, VLAN: none, ID: #5) detected");

    // PTPv2.1 joins the PTPv2 scope of the same header values and marks it; PTPv1 never
    // shares a scope with PTPv2.
    Packet* v21 = packet({.ptpVersion = 0x12});
    Scope* first = current().scopes[0];
    EXPECT_EQ(current().getScopeForPacket(*v21), first);
    EXPECT_TRUE(first->compatibility);
    EXPECT_EQ(first->displayName(), "PTPv2.1/PTPv2, IPv4, Domain: 0, sdoID: 0x000, VLAN: none, ID: #0");
    EXPECT_EQ(current().getScopeForPacket(*v21), first);
    current().addPacket(v21);
    Packet* v1 = packet({.ptpVersion = 1}, 0xFFFF);
    EXPECT_NE(current().getScopeForPacket(*v1), first);
    current().addPacket(v1);

    EXPECT_EQ(model::sdoIdText(256), "gPTP");
}

TEST_F(ModelTest, PtpV1SubdomainFromTheWireKeeps15Characters)
{
    // All 16 octets of the header's subdomain field used, no zero byte among them.
    Packet* full = packet({.ptpVersion = 1, .subdomain = "0123456789abcdef"});
    current().processPacket(full);
    ASSERT_EQ(current().scopes.size(), 1u);
    Scope* scope = current().scopes[0];
    EXPECT_EQ(scope->subdomainText(), "0123456789abcde");
    EXPECT_EQ(scope->domain[15], 0);
    EXPECT_EQ(scope->displayName(), "PTPv1, IPv4, Subdomain: 0123456789abcde, VLAN: none, ID: #0");
    EXPECT_EQ(scope->field("domain"), "0123456789abcde");
    EXPECT_TRUE(scope->matches(*full));
    EXPECT_EQ(scope->packets.size(), 1u);
    // Names equal in their first 15 characters share the scope; a shorter one does not.
    current().processPacket(packet({.ptpVersion = 1, .subdomain = "0123456789abcdeX"}));
    EXPECT_EQ(current().scopes.size(), 1u);
    current().processPacket(packet({.ptpVersion = 1, .subdomain = "0123456789abcde"}));
    EXPECT_EQ(current().scopes.size(), 1u);
    current().processPacket(packet({.ptpVersion = 1, .subdomain = "0123456789abcd"}));
    EXPECT_EQ(current().scopes.size(), 2u);
    // Bytes that are no UTF-8 still make JSON text.
    current().processPacket(packet({.ptpVersion = 1, .subdomain = "\xff\xfe_DFLT"}));
    ASSERT_EQ(current().scopes.size(), 3u);
    EXPECT_NO_THROW((void)current().scopes[2]->toJson(-1, true).dump());
    EXPECT_EQ(current().scopes[2]->field("domain"), "\xEF\xBF\xBD\xEF\xBF\xBD_DFLT");
}

TEST_F(ModelTest, SupervisedPortFindsItsScopeAndMarksMixedVersions)
{
    const struct {
        std::int32_t existing; // version of the scope already known
        std::int32_t port;     // version the supervised port reports
        std::int32_t version;  // of the scope afterwards
        bool compatibility;
    } cases[] = {
        {PtpVersion::v2, PtpVersion::v2_1, PtpVersion::v2_1, true},
        {PtpVersion::v2_1, PtpVersion::v2, PtpVersion::v2_1, true},
        {PtpVersion::v2, PtpVersion::v2, PtpVersion::v2, false},
        {PtpVersion::v2_1, PtpVersion::v2_1, PtpVersion::v2_1, false},
    };
    std::uint8_t domain = 0;
    for (const auto& c : cases) {
        Scope* known = current().getScope(Scope(&cache(), c.existing, Transport::ipv4, domain, 0xFFFF, 0, 0xFFFF));
        supervision::SupervisedPort port;
        port.version = c.port;
        port.transport = Transport::ipv4;
        port.domainNumber = domain++;
        EXPECT_EQ(current().getScopeForPort(port), known);
        EXPECT_EQ(known->version, c.version) << c.existing << " " << c.port;
        EXPECT_EQ(known->compatibility, c.compatibility) << c.existing << " " << c.port;
    }
    EXPECT_EQ(eventsOf(EventKind::scopeDetected).size(), 4u);

    // A PTPv1 port finds its subdomain's scope; a port of an unknown domain makes a scope.
    Scope* v1 = current().getScope(Scope(&cache(), Transport::ipv4, std::string("_ALT"), 0xFFFF, 0xFFFF));
    supervision::SupervisedPort port;
    port.version = PtpVersion::v1;
    port.transport = Transport::ipv4;
    port.subdomainName = "_ALT";
    EXPECT_EQ(current().getScopeForPort(port), v1);
    EXPECT_EQ(v1->version, PtpVersion::v1);
    EXPECT_FALSE(v1->compatibility);
    port.version = PtpVersion::v2;
    port.domainNumber = 77;
    Scope* made = current().getScopeForPort(port);
    EXPECT_EQ(made->domain[0], 77);
    EXPECT_EQ(made->version, PtpVersion::v2);
    EXPECT_EQ(eventsOf(EventKind::scopeDetected).size(), 6u);
}

TEST_F(ModelTest, ScopeJsonAndStore)
{
    Scope* gptp = current().getScope(Scope(&cache(), 2, 3, 0, 0xFFFF, 256, 0xFFFF));
    EXPECT_EQ(gptp->field("sdoID"), "gPTP");
    Scope* plain = current().getScope(Scope(&cache(), 2, 1, 5, 12, 0, 4));
    EXPECT_FALSE(plain->toJson(-1, true).contains("sdoID"));
    EXPECT_EQ(plain->toJson(-1, false)["segmentName"], "Segment #4");
    EXPECT_FALSE(plain->toJson(-1, true).contains("segmentName"));
    EXPECT_EQ(plain->field("vlanID"), 12);
    Scope* v21 = current().getScope(Scope(&cache(), 0x12, 2, 1, 0xFFFF, 0, 0xFFFF));
    EXPECT_EQ(v21->toJson(-1, false)["sdoID"], "0x000");
    EXPECT_EQ(v21->toJson(-1, false)["compatibility"], false);

    for (Scope* s : {gptp, plain, v21}) {
        Scope back(&cache(), s->toStoreJson());
        EXPECT_TRUE(back.equals(*s)) << s->toStoreJson();
        EXPECT_EQ(back.id, s->id);
    }
    // An overlong subdomain from the store keeps 15 characters.
    Scope longName(&cache(), nlohmann::json{{"version", "PTPv1"}, {"protocol", "IPv4"}, {"domain", "0123456789abcdefXYZ"}});
    EXPECT_EQ(longName.subdomainText(), "0123456789abcde");

    EXPECT_TRUE(plain->field("packetCount").contains("total"));
    EXPECT_FALSE(plain->field("packetCount").contains("syncReq"));
    EXPECT_EQ(plain->field("packetCount/total"), 0);
    EXPECT_TRUE(plain->field("packetCount/x").is_null());
    EXPECT_TRUE(plain->field("packetCountX").is_null());
}

TEST_F(ModelTest, TwoStepMonitoringPairs)
{
    // A unicast sync and its follow-up, only the follow-up marked as a sync response.
    const FrameSpec sync{.messageType = 0x0, .flags0 = 0x06};
    FrameSpec followUp{.messageType = 0x8, .tlvs = {orgTlv(maker, res, 4)}, .flags0 = 0x04};
    for (std::uint8_t domain : {0, 1}) {
        FrameSpec s = sync, f = followUp;
        s.domain = f.domain = domain;
        Packet* a = packet(s);
        Packet* b = packet(f);
        ASSERT_EQ(b->messageKind, MessageKind::syncRespFollowUp);
        Scope* scope = current().getScopeForPacket(*a);
        current().addPacket(a);
        scope->addPacket(a);
        current().addPacket(b);
        scope->addPacket(b);
        EXPECT_EQ(a->messageKind, domain == 0 ? MessageKind::syncResp : MessageKind::sync);
        EXPECT_EQ(scope->field("packetCount/sync"), 1);
        EXPECT_EQ(scope->field("packetCount/syncResp"), 0);
        EXPECT_EQ(scope->field("packetCount/followUp"), 1);
        EXPECT_EQ(scope->field("packetCount/inStore"), 2);
    }
}

TEST_F(ModelTest, GrandmasterChangeovers)
{
    Scope* scope = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
    const auto master = [&](std::uint8_t n, std::uint8_t priority1) {
        model::Device* d = current().getDevice(identity(n), false);
        model::Instance* i = current().getInstance(d, 1, scope, false);
        i->address = "10.0.0." + std::to_string(n);
        i->grandmasterQuality = {1, priority1, 6, 0x21, 0x4E5D, 128, d->clockIdentity};
        i->stepsRemoved = 0;
        i->grandmaster = i;
        return i;
    };
    const auto changeovers = [&] { return eventsOf(EventKind::grandmasterChangeover).size(); };
    model::Instance* a = master(1, 128);
    model::Instance* b = master(2, 100);
    a->setPortState(PortState::master, false, false, 0);
    EXPECT_EQ(scope->grandmasterInstance, a);
    EXPECT_EQ(changeovers(), 0u); // the first grandmaster is no change
    a->setPortState(PortState::master, false, false, 0);
    EXPECT_EQ(changeovers(), 0u);
    b->setPortState(PortState::master, false, false, 0); // better: takes over
    EXPECT_EQ(scope->grandmasterInstance, b);
    ASSERT_EQ(changeovers(), 1u);
    EXPECT_EQ(service->events.front()->brief,
              "Grandmaster in scope #0 changed from 10.0.0.1 (001b21fffe000001) to 10.0.0.2 (001b21fffe000002)");
    b->setPortState(PortState::passive, false, false, 0); // a is the best master left
    EXPECT_EQ(scope->grandmasterInstance, a);
    EXPECT_EQ(changeovers(), 2u);
    a->setPortState(PortState::unknown, false, false, 0); // no master left
    EXPECT_EQ(scope->grandmasterInstance, nullptr);
    EXPECT_EQ(changeovers(), 3u);
    EXPECT_EQ(eventsOf(EventKind::grandmasterChangeover).front()->brief,
              "Grandmaster in scope #0 changed from 10.0.0.1 (001b21fffe000001) to none");
    scope->trackGrandmaster(nullptr); // still none: nothing to report
    scope->setGrandmaster(nullptr, nullptr);
    EXPECT_EQ(changeovers(), 3u);
    // A worse master does not displace a better one in state Master.
    b->setPortState(PortState::master, false, false, 0);
    a->grandmasterQuality.valid = 1;
    a->stepsRemoved = 0;
    a->setPortState(PortState::master, false, false, 0);
    EXPECT_EQ(scope->grandmasterInstance, b);
    EXPECT_EQ(changeovers(), 4u);
}

} // namespace
} // namespace qv2::test

namespace qv2::test {
namespace {

// Each side of a changeover names the clock by address and identity, or by its identity
// alone when no address is known (a clock known only from others' parent data).
// How many of our management cycles came after a port's answer, as a capture that sees only
// the answers (a remote one) numbers them: cycles go by capture time, whatever their sequence
// ids do (wrap, a sender that starts anew), answers close together are one burst, and only
// answers to requests this service sent (the capture marks them) make a cycle. The port
// answered (id 0xFFFF at t); then the answers of the row come. The newest counts at its end,
// two seconds before an interval after its first answer.
TEST_F(ModelTest, AManagementCycleIsLaterByTimeAndOneBurstIsOneCycle)
{
    constexpr std::int64_t second = 1000000000, t = 1700000000 * second, interval = 30 * second;
    constexpr std::uint16_t answered = 0xFFFF;
    constexpr std::array<std::uint8_t, 10> otherTool = {0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x66, 0x00, 0x01};
    struct Answer {
        std::uint16_t id;
        std::int64_t after;          // ns after t
        bool ours = true;            // the capture sent the request it answers
        std::array<std::uint8_t, 10> target = ownProbeTarget;
    };
    const struct {
        const char* what;
        std::vector<Answer> answers;
        std::uint64_t later;         // cycles after the port's, an interval after the newest cycle's first answer
        std::int64_t newest = -1;    // when that was, ns after t; -1: the row's last answer
    } cases[] = {
        {"the next cycle, its id wrapped", {{0x0000, 30 * second}}, 1},
        {"the next cycle at 2 s", {{0x0000, 2 * second}}, 1},
        {"two cycles at 2 s", {{0x0000, 2 * second}, {0x0001, 4 * second}}, 2},
        {"the same cycle, answered later", {{answered, 8 * second}}, 0},
        {"the same id long after: a sender that started anew", {{answered, 31 * second}}, 1},
        {"one burst under another id", {{0x1234, second / 4}}, 0},
        {"an earlier time under another id", {{0x0001, -5 * second}}, 0},
        {"the port's late answer to its cycle comes after the next cycle began",
         {{0x0000, 2 * second}, {answered, 2 * second + 700000000}}, 1, 2 * second},
        {"a late answer to an older cycle comes after the newest began",
         {{0x0000, 2 * second}, {0x0001, 4 * second}, {0xFFFE, 4 * second + 700000000}}, 2, 4 * second},
        {"answers to another tool's requests with the capture's interval", {{0x0000, 30 * second, false, otherTool}},
         0},
        {"a second monitor's cycle (our identity pattern, not our request)", {{0x0000, 30 * second, false}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scope scope(&current(), 2, 3, 0, 0xFFFF, 0, 0xFFFF);
        capture::CaptureWatch watch;
        const auto answer = [&](const Answer& a) {
            std::unique_ptr<Packet> p(
                packet({.wire = Wire::l2, .messageType = 13, .sequenceId = a.id, .management = 2, .target = a.target}));
            p->interval = 30;  // every live capture's, whoever asked
            if (a.ours)
                p->flags |= PacketFlag::answersOwnRequest;
            const std::int64_t at = t + a.after;
            p->setCaptureTimestamp({at / second, static_cast<std::int32_t>(at % second)});
            p->setProcessingTimestamp(p->captureTimestamp());
            capture::Arrival arrival{&watch};
            if (model::answersOurCycle(*p))
                arrival.cycle = watch.answeredCycle(p->sequenceId(), at, p->interval);
            scope.noteCycleAnswer(arrival);
            return arrival.cycle;
        };
        const std::uint64_t own = answer({answered, 0});
        ASSERT_NE(own, 0u);
        std::int64_t last = t;
        for (const Answer& a : c.answers) {
            answer(a);
            last = std::max(last, t + a.after);
        }
        if (c.newest >= 0)
            last = t + c.newest;
        // The newest ends two seconds before the next is due.
        EXPECT_EQ(scope.cyclesMissedSince(watch, own, last + interval - 2 * second), c.later);
        EXPECT_EQ(scope.cyclesMissedSince(watch, own, last + interval - 2 * second - 1), c.later == 0 ? 0 : c.later - 1)
            << "before its end";
    }
}

TEST_F(ModelTest, ChangeoverTextNamesAClockWithoutAddressByItsIdentity)
{
    const struct {
        const char* from;
        const char* to;
        const char* text;
    } rows[] = {
        {"10.0.0.1", "10.0.0.2", "changed from 10.0.0.1 (001b21fffe000001) to 10.0.0.2 (001b21fffe000002)"},
        {"", "10.0.0.2", "changed from 001b21fffe000001 to 10.0.0.2 (001b21fffe000002)"},
        {"10.0.0.1", "", "changed from 10.0.0.1 (001b21fffe000001) to 001b21fffe000002"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        TearDown();
        SetUp();
        Scope* scope = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
        const auto master = [&](std::uint8_t n, std::uint8_t priority1, const char* address) {
            model::Device* d = current().getDevice(identity(n), false);
            model::Instance* i = current().getInstance(d, 1, scope, false);
            i->address = address;
            i->grandmasterQuality = {1, priority1, 6, 0x21, 0x4E5D, 128, d->clockIdentity};
            i->stepsRemoved = 0;
            i->setPortState(PortState::master, false, false, 0);
            return i;
        };
        master(1, 128, row.from);
        master(2, 100, row.to);
        const auto changes = eventsOf(EventKind::grandmasterChangeover);
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes.front()->brief, std::string("Grandmaster in scope #0 ") + row.text);
    }
}

} // namespace
} // namespace qv2::test
