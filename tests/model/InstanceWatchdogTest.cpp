// The watchdog's rules, driven by calling one pass at a chosen time: instances are made
// while a capture file is "imported", so no watchdog thread of their own interferes.
#include "ModelFixture.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/Scope.h"

namespace qv2::test {
namespace {

using model::Instance;
using model::Scope;

constexpr std::int64_t second = 1000000000;
constexpr std::int64_t now = 1800000000 * second;

TEST(IntervalTimeout, FactorTenBelowTwoSecondsElseFive)
{
    const std::pair<std::int8_t, std::int64_t> cases[] = {
        {-7, 78125000},        {-3, 1250000000},           {0, 10 * second}, {1, 10 * second},
        {2, 20 * second},      {7, 640 * second},          {-8, 39062500},   {-128, 0},
        {30, 5368709120 * second}, {31, INT64_MAX},        {127, INT64_MAX},
    };
    for (const auto& [n, limit] : cases)
        EXPECT_EQ(model::intervalTimeout(n), limit) << static_cast<int>(n);
}

class WatchdogTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        service->fileImport = true;
        v2 = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
        v1 = current().getScope(Scope(&cache(), 1, std::string("_DFLT"), 0xFFFF, 0xFFFF));
        // Stand-ins for the port's packets; only the list sizes matter to the watchdog.
        for (int i = 0; i < 16; ++i) {
            Packet* p = packet({});
            current().addPacket(p);
            stand.push_back(p);
        }
    }

    // count packets of kind, the newest arriving age ns before now.
    void traffic(Instance* instance, std::int32_t kind, int count, std::int64_t age, std::int8_t interval)
    {
        for (int i = 0; i < count; ++i)
            instance->packetsByKind[kind].pushBack(stand[static_cast<std::size_t>(i)]);
        const std::int64_t at = now - age;
        instance->arrivalTimes[kind][static_cast<std::size_t>(std::min(count, 16) - 1)] = {at / second, at % second};
        instance->logIntervals[kind] = interval;
    }

    Scope* v2 = nullptr;
    Scope* v1 = nullptr;
    std::vector<Packet*> stand;
};

struct AgeCase {
    const char* what;
    std::int32_t state;
    bool v1Scope;
    std::uint32_t mechanism;
    std::int32_t kind;
    int count;                 // 0: no traffic of the kind
    std::int64_t age;
    std::int8_t interval;
    std::int32_t expected;
};

TEST_F(WatchdogTest, StatesAgeByTheirWatchedKind)
{
    const std::int64_t quiet = 150 * second;
    const AgeCase cases[] = {
        {"master, 16 announces, 2 s interval, 10 s quiet", PortState::master, false, 0, MessageKind::announce, 16,
         10 * second, 1, PortState::passive},
        {"master, just inside 5 x 2 s", PortState::master, false, 0, MessageKind::announce, 16, 10 * second - 1, 1,
         PortState::master},
        {"pre-master, 1/8 s interval: 10 x 0.125 s", PortState::preMaster, false, 0, MessageKind::announce, 16,
         1250000000, -3, PortState::passive},
        {"master, few announces: 150 s is not yet more than 150 s", PortState::master, false, 0,
         MessageKind::announce, 5, quiet, -3, PortState::master},
        {"master, few announces, over 150 s", PortState::master, false, 0, MessageKind::announce, 5, quiet + 1, -3,
         PortState::passive},
        {"master without announces or dependants", PortState::master, false, 0, MessageKind::announce, 0, 0, 0,
         PortState::passive},
        {"PTPv1 master watches its syncs", PortState::master, true, 1, MessageKind::sync, 3, quiet + 1, 0,
         PortState::passive},
        {"PTPv1 master with fresh syncs", PortState::master, true, 1, MessageKind::sync, 3, second, 0,
         PortState::master},
        {"slave without a delay mechanism never ages", PortState::slave, false, 0, MessageKind::delayReq, 3,
         1000 * second, 0, PortState::slave},
        {"slave, E2E, few delay requests, over 150 s", PortState::slave, false, 1, MessageKind::delayReq, 3,
         quiet + 1, 0, PortState::unknown},
        {"uncalibrated, P2P, 16 peer-delay requests, 10 s", PortState::uncalibrated, false, 2,
         MessageKind::pDelayReq, 16, 10 * second, 0, PortState::unknown},
        {"slave, P2P, watching pDelayReq, delayReq quiet does not count", PortState::slave, false, 2,
         MessageKind::delayReq, 3, quiet + 1, 0, PortState::slave},
        {"monitor: requests quiet, no management", PortState::monitor, false, 0, MessageKind::monitoringReq, 2,
         quiet + 1, 0, PortState::unknown},
        {"monitor ignores the interval rule even with 16 requests", PortState::monitor, false, 0,
         MessageKind::monitoringReq, 16, 20 * second, -3, PortState::monitor},
        {"monitor without requests never ages", PortState::monitor, false, 0, MessageKind::announce, 0, 0, 0,
         PortState::monitor},
        {"server without syncs and without peers", PortState::server, false, 0, MessageKind::sync, 0, 0, 0,
         PortState::server},
        {"client, syncs quiet, no peers", PortState::client, false, 0, MessageKind::sync, 3, quiet + 1, 0,
         PortState::unknown},
        {"passive never ages", PortState::passive, false, 0, MessageKind::announce, 3, quiet * 10, 0,
         PortState::passive},
    };
    std::uint8_t n = 1;
    for (const AgeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Instance* i = current().getInstance(current().getDevice(identity(n++), false), 1, c.v1Scope ? v1 : v2, false);
        ASSERT_FALSE(i->isThreadRunning());
        i->delayMechanism = c.mechanism;
        i->portState = c.state;
        if (c.count > 0)
            traffic(i, c.kind, c.count, c.age, c.interval);
        i->watchdogPass(now);
        EXPECT_EQ(i->portState, c.expected);
    }
}

TEST_F(WatchdogTest, HoldKeepsTheStateUntilItsSecondHasPassed)
{
    struct HoldCase {
        std::int32_t state;
        std::int64_t holdUntil; // seconds
        std::int32_t expected;
        std::int64_t holdAfter;
    };
    const std::int64_t s = now / second;
    const HoldCase cases[] = {
        {PortState::slave, s + 5, PortState::slave, s + 5},
        {PortState::slave, s, PortState::slave, s}, // now lies inside the held second
        {PortState::slave, s - 1, PortState::unknown, 0},
        {PortState::slave, INT64_MAX, PortState::slave, INT64_MAX},
        {PortState::slave, 0, PortState::unknown, 0},
    };
    std::uint8_t n = 1;
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.holdUntil);
        Instance* i = current().getInstance(current().getDevice(identity(n++), false), 1, v2, false);
        i->delayMechanism = DelayMechanism::e2e;
        i->portState = c.state;
        i->stateHoldUntil = c.holdUntil;
        traffic(i, MessageKind::delayReq, 3, 151 * second, 0);
        i->watchdogPass(now);
        EXPECT_EQ(i->portState, c.expected);
        EXPECT_EQ(i->stateHoldUntil, c.holdAfter);
    }
}

TEST_F(WatchdogTest, UnicastPartnersAgeBeforeTheirPort)
{
    Instance* server = current().getInstance(current().getDevice(identity(1), false), 1, v2, false);
    Instance* client = current().getInstance(current().getDevice(identity(2), false), 1, v2, false);
    server->portState = PortState::server;
    traffic(server, MessageKind::sync, 3, 151 * second, 0);
    const auto at = [](std::int64_t age) { return model::TimeValue{(now - age) / second, (now - age) % second}; };
    // Learned interval 1 s: 10 s; nothing learned or no capture time: 2 s from creation.
    server->peers = {
        {at(60 * second), client, 0, 0, at(9 * second)},      // stays
        {at(60 * second), client, 0, 0, at(10 * second)},     // goes
        {at(1 * second), client, 0, 127, at(1 * second)},     // stays
        {at(60 * second), client, 0, 127, at(2 * second)},    // goes
        {at(1 * second), client, 0, 0, {}},                   // stays: young
        {at(2 * second), client, 0, 0, {}},                   // goes
    };
    server->watchdogPass(now);
    ASSERT_EQ(server->peers.size(), 3u);
    EXPECT_EQ(server->portState, PortState::server); // a partner is left
    server->watchdogPass(now + 60 * second);
    EXPECT_TRUE(server->peers.empty());
    EXPECT_EQ(server->portState, PortState::unknown);
}

TEST_F(WatchdogTest, PlaceholdersStayWhileNeededAndGoOtherwise)
{
    model::Device* gm = current().getDevice(identity(1), false);
    Instance* placeholder = current().getInstance(gm, 0xFFFE, nullptr, false);
    Instance* slave = current().getInstance(current().getDevice(identity(2), false), 1, v2, false);
    slave->portState = PortState::slave;
    slave->parent = placeholder;
    slave->grandmaster = placeholder;
    service->addEvent(new event::Event(EventKind::portStateChanged, EventSeverity::info, nullptr, v2, gm, 0xFFFE,
                                       placeholder),
                      false);

    // A slave depends on it: it stands for a master.
    placeholder->watchdogPass(now);
    service->settleInstances();
    ASSERT_EQ(current().instances.size(), 2u);
    EXPECT_EQ(placeholder->portState, PortState::master);

    // Nobody active depends on it any more: Unknown, then removed with every trace of it.
    slave->portState = PortState::unknown;
    placeholder->watchdogPass(now);
    EXPECT_EQ(placeholder->portState, PortState::unknown);
    service->settleInstances();
    ASSERT_EQ(current().instances.size(), 1u);
    EXPECT_EQ(current().instances[0], slave);
    EXPECT_TRUE(gm->instances.empty());
    EXPECT_EQ(slave->parent, nullptr);
    EXPECT_EQ(slave->grandmaster, nullptr);
    for (event::Event* e : service->events.items())
        EXPECT_NE(e->kind, EventKind::portStateChanged) << e->brief; // the events naming it are gone
}

TEST_F(WatchdogTest, StaleRemovalRequestsDoNothing)
{
    model::Device* gm = current().getDevice(identity(1), false);
    // Adopted by a real port before the removal ran: it stays.
    Instance* adopted = current().getInstance(gm, 0xFFFE, nullptr, false);
    adopted->watchdogPass(now);
    adopted->portState = PortState::notEvaluated;
    EXPECT_EQ(current().getInstance(gm, 3, v2, true), adopted);
    service->settleInstances();
    ASSERT_EQ(current().instances.size(), 1u);

    // Queued, then the dataset was cleared and a new placeholder took the same id.
    current().clear(false);
    gm = current().getDevice(identity(1), false);
    Instance* old = current().getInstance(gm, 0xFFFE, nullptr, false);
    const std::int64_t id = old->id;
    old->watchdogPass(now);
    current().clear(false);
    gm = current().getDevice(identity(1), false);
    Instance* fresh = current().getInstance(gm, 0xFFFE, nullptr, false);
    ASSERT_EQ(fresh->id, id);
    service->settleInstances();
    EXPECT_EQ(current().instances.size(), 1u);
}

} // namespace
} // namespace qv2::test
