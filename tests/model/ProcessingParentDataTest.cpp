// Parent data sets applied to a port, its siblings, its parent and its grandmaster.
#include <functional>

#include "ModelFixture.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "supervision/SupervisionResponse.h"

namespace qv2::test {
namespace {

// Feeds reported parent data into the model and checks the links, states and clock qualities that
// come out. The ParentData tests start from a port learned from one sync frame, add a second port
// of the same clock, then call applyParentData or applyParentDataV1, or ask takesReport whether a
// report may overrule what a port said itself. The reporting port's state decides what is applied,
// so it has to be set before the call. SupervisionResult enters one level higher: it passes a
// whole response to applySupervisionResponse and looks the resulting devices and instances up by
// identity.
class ParentData : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        current().processPacket(packet({}));  // a sync from 00:11:22:ff:fe:33:44:55 port 1
        // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so no test
        // starts with the pointers below still null.
        ASSERT_EQ(current().instances.size(), 1u);
        port = current().instances.items().front();
        scope = port->scope;
        // Port 2 of the same clock in the same scope. It is never passed as the reporting port
        // together with a usable set, so whatever it gains shows that a report reaches the other
        // ports of the clock.
        sibling = current().getInstance(port->device, 2, scope, false);
    }

    // The quality numbers are recognisable rather than realistic defaults: the tests look for
    // priority1 100 and variance 0x4E5D again on the port, its sibling and the parent.
    static supervision::ParentData set(const PortIdentity& parent, const ClockIdentity& grandmaster)
    {
        supervision::ParentData s;
        s.parentPortIdentity = parent;
        s.grandmasterPriority1 = 100;
        s.grandmasterClockClass = 6;
        s.grandmasterClockAccuracy = 0x21;
        s.grandmasterClockVariance = 0x4E5D;
        s.grandmasterPriority2 = 128;
        s.grandmasterIdentity = grandmaster;
        return s;
    }

    // Pointers into the current model, which the fixture never deletes. SetUp fetches them anew,
    // so a test that rebuilds the model halfway must not keep copies from before.
    model::Instance* port = nullptr;
    model::Instance* sibling = nullptr;
    model::Scope* scope = nullptr;
};

TEST_F(ParentData, ParentThatIsTheGrandmasterLeadsPortAndSiblings)
{
    const PortIdentity gm = identity(1);
    // Slave is a state in which a report is applied and its parent made Master; the expectations
    // on the parent below depend on it.
    port->setPortState(PortState::slave, true, true, 0);
    current().applyParentData(scope, port, set(gm, gm.clockIdentity));
    model::Instance* parent = current().findInstance(gm.clockIdentity, 1, scope);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->portState, PortState::master);
    // Others' word: its own traffic, once heard, may say otherwise.
    EXPECT_FALSE(parent->evidence.external());
    // A grandmaster is stored as its own grandmaster with 0 steps removed, so following the link
    // from any port ends at an instance that points to itself.
    EXPECT_EQ(parent->grandmaster, parent);
    EXPECT_EQ(parent->stepsRemoved, 0);
    EXPECT_EQ(parent->grandmasterQuality.priority1, 100);
    for (model::Instance* i : {port, sibling}) {
        EXPECT_EQ(i->parent, parent);
        EXPECT_EQ(i->grandmaster, parent);
        EXPECT_EQ(i->grandmasterQuality.clockVariance, 0x4E5D);
    }
    // No placeholder was needed.
    EXPECT_EQ(current().findInstance(gm.clockIdentity, PortIdentity::placeholderPort, nullptr), nullptr);
}

TEST_F(ParentData, GrandmasterTheParentPointsToIsReused)
{
    const PortIdentity parentId = identity(2), gmId = identity(1);
    model::Instance* gm = current().getInstance(current().getDevice(gmId, true), 1, scope, false);
    model::Instance* parent = current().getInstance(current().getDevice(parentId, true), 1, scope, false);
    // The data set names the grandmaster by clock identity alone, without a port number. This link
    // is what lets the call settle on port 1 instead of a placeholder.
    parent->setGrandmaster(gm);
    // Counted once both clocks exist, so a needless placeholder for the grandmaster would show as
    // one instance more.
    const std::size_t before = current().instances.size();
    current().applyParentData(scope, port, set(parentId, gmId.clockIdentity));
    EXPECT_EQ(current().instances.size(), before);
    EXPECT_EQ(port->parent, parent);
    EXPECT_EQ(port->grandmaster, gm);
    EXPECT_EQ(sibling->grandmaster, gm);
    // The test never set this link itself, so it comes from applying the report.
    EXPECT_EQ(gm->grandmaster, gm);
}

TEST_F(ParentData, UnusableParentStillSetsQualityAndGrandmaster)
{
    const ClockIdentity gmId = identity(1).clockIdentity;
    const ClockIdentity allOnes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Three ways to name no usable parent: a default identity, a clock identity of all ones, and a
    // real clock with port 0xFFFF. The model is not reset between them, so the later rounds also
    // show that an existing placeholder grandmaster does no harm.
    for (const PortIdentity& parent : {PortIdentity{}, PortIdentity{allOnes, 1}, PortIdentity{identity(2).clockIdentity, 0xFFFF}}) {
        current().applyParentData(scope, port, set(parent, gmId));
        EXPECT_EQ(port->parent, nullptr);
        ASSERT_NE(port->grandmaster, nullptr);
        EXPECT_EQ(port->grandmaster->device->clockIdentity, gmId);
        // With no parent to lead to a real port of the grandmaster, its instance is filed under
        // the placeholder port.
        EXPECT_EQ(port->grandmaster->portNumber, PortIdentity::placeholderPort);
        EXPECT_EQ(port->grandmasterQuality.valid, 1);
    }
    // Rejecting the parent must also leave no device behind for the identity.
    EXPECT_EQ(current().findDevice(allOnes), nullptr);
}

// A clock's word about itself holds for all its ports: each is its own grandmaster, of
// the quality it gives, whichever port answered. One that has no parent at all (here
// Listening) says nothing of it.
TEST_F(ParentData, OwnDeviceAsParentAndGrandmasterMakesEveryPortOfTheClockItsOwnGrandmaster)
{
    // Port 3 below joins a device that already exists, so this count has to hold to the end of the
    // test.
    const std::size_t devices = current().devices.size();
    model::Instance* listening = current().getInstance(port->device, 3, scope, false);
    listening->setPortState(PortState::listening, true, true, 0);
    current().applyParentData(scope, port, set(port->portIdentity(), port->device->clockIdentity));
    for (model::Instance* i : {port, sibling}) {
        EXPECT_EQ(i->grandmaster, i);
        // The set names the port itself as parent, but no self-link may result: only the
        // grandmaster link points back to the port.
        EXPECT_EQ(i->parent, nullptr);
        EXPECT_EQ(i->stepsRemoved, 0);
        EXPECT_EQ(i->grandmasterQuality.valid, 1);
        EXPECT_EQ(i->grandmasterQuality.priority1, 100);
    }
    EXPECT_EQ(listening->grandmaster, nullptr);
    EXPECT_EQ(listening->grandmasterQuality.valid, 0);
    EXPECT_EQ(current().devices.size(), devices);
    // Without a grandmaster identity nothing happens at all.
    current().applyParentData(scope, sibling, set(identity(1), {}));
    // The set does name a usable parent, identity(1). Neither a link nor a device for it may
    // appear, so the missing grandmaster identity has to stop the call before anything is created.
    EXPECT_EQ(sibling->parent, nullptr);
    EXPECT_EQ(current().devices.size(), devices);
}

// A port that is initializing, faulty, disabled or listening still reports the parent it
// had; a dead grandmaster named so must stay as its ageing left it. A parent known only
// from reports is Master again only while its reporter follows it (the watchdog would age
// it at once otherwise).
TEST_F(ParentData, ReportingPortWithoutParentStateBringsNoDeadParentBack)
{
    const PortIdentity deadId = identity(1);
    model::Instance* dead = current().getInstance(current().getDevice(deadId, true), 1, scope, false);
    // "applied" means the port takes over parent, grandmaster and quality; "master" means the dead
    // clock also returns to Master. They differ for notEvaluated and passive, where the links are
    // set but the parent stays Passive.
    const struct {
        std::int32_t state;
        bool applied;
        bool master;
    } rows[] = {
        {PortState::unknown, false, false},     {PortState::initializing, false, false},
        {PortState::faulty, false, false},      {PortState::disabled, false, false},
        {PortState::listening, false, false},   {PortState::notEvaluated, true, false},
        {PortState::passive, true, false},      {PortState::uncalibrated, true, true},
        {PortState::slave, true, true},
    };
    for (const auto& row : rows) {
        // Undoes the previous row: after uncalibrated the clock is Master again, and the slave row
        // would otherwise pass without reviving anything.
        dead->setPortState(PortState::passive, true, false, 0);
        port->setPortState(PortState::listening, true, true, 0);  // no parent left over
        port->setPortState(row.state, true, true, 0);
        // Taken after the state changes above, so only events raised by applyParentData itself can
        // add to it.
        const std::size_t changes = eventsOf(EventKind::portStateChanged).size();
        current().applyParentData(scope, port, set(deadId, deadId.clockIdentity));
        EXPECT_EQ(dead->portState, row.master ? PortState::master : PortState::passive) << row.state;
        EXPECT_EQ(port->parent, row.applied ? dead : nullptr) << row.state;
        EXPECT_EQ(port->grandmaster, row.applied ? dead : nullptr) << row.state;
        EXPECT_EQ(port->grandmasterQuality.valid, row.applied ? 1 : 0) << row.state;
        if (!row.master) {
            EXPECT_EQ(eventsOf(EventKind::portStateChanged).size(), changes) << row.state;
        }
    }
}

// Who may be set by what another port reports of it: only a port with no word of its own.
TEST_F(ParentData, OnlyAPortWithoutAWordOfItsOwnTakesAReport)
{
    constexpr std::int64_t second = 1000000000;
    // The report was made at 1700000000 s, in nanoseconds, in query cycle 40. The cycle decides,
    // not the distance in time: an answer of cycle 40 that is 3 s older blocks the report, while
    // one of cycle 39 only 2 s older does not.
    const model::ParentReport report{1700000000 * second, 40};
    const struct {
        const char* name;
        // Returns the instance to judge, which need not be the one passed in: the placeholder row
        // builds its own and ignores the fresh port.
        std::function<model::Instance*(model::Instance*)> make;  // given a fresh port 7 of a new clock
        bool takes;
    } rows[] = {
        {"known from reports alone", [](model::Instance* p) { return p; }, true},
        {"aged by the watchdog", [](model::Instance* p) { p->setPortState(PortState::passive, true, false, 0); return p; }, true},
        {"a placeholder held by the watchdog",
         [this](model::Instance*) {
             // The state is set with the same flags as in the "own answer" row below, which
             // refuses the report. Being a placeholder is what makes the difference.
             model::Device* d = current().getDevice(identity(99, PortIdentity::placeholderPort), true);
             model::Instance* h = current().getInstance(d, PortIdentity::placeholderPort, scope, false);
             h->setPortState(PortState::master, true, true, 0);
             return h;
         },
         true},
        {"its own answer holds the state", [](model::Instance* p) { p->setPortState(PortState::listening, true, true, 0); return p; }, false},
        {"answered in the same cycle, earlier", [](model::Instance* p) { p->answerSequence = 40; p->answerTime = 1700000000 * second - 3 * second; return p; }, false},
        {"answered in the cycle before", [](model::Instance* p) { p->answerSequence = 39; p->answerTime = 1700000000 * second - 2 * second; return p; }, true},
        {"answered later", [](model::Instance* p) { p->answerSequence = 41; p->answerTime = 1700000000 * second + 2 * second; return p; }, false},
        {"sent messages of its own",
         [this](model::Instance* p) {
             // The frame carries the fresh port's own identity, so processing it gives that port
             // evidence from its own traffic.
             FrameSpec spec;
             spec.clockIdentity = p->device->clockIdentity;
             spec.portNumber = p->portNumber;
             current().processPacket(packet(spec));
             return p;
         },
         false},
    };
    // Every row gets a clock of its own, 10 to 17 for the eight rows, so no state carries over and
    // none meets identity 99 of the placeholder row.
    std::uint8_t clock = 10;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        model::Device* device = current().getDevice(identity(clock++, 7), true);
        model::Instance* fresh = current().getInstance(device, 7, scope, false);
        EXPECT_EQ(model::takesReport(*row.make(fresh), report), row.takes);
    }
}

TEST_F(ParentData, PtpV1DescriptionMapsOntoClockQuality)
{
    struct Case {
        const char identifier[5];
        std::uint8_t stratum;
        std::uint8_t clockClass, clockAccuracy, timeSource;
    };
    // Identifiers count in either case, as "gps" and "Ntp" show. For example, "Ntp" at stratum 2
    // has to give class 10, accuracy 0x2F and time source 0x50.
    const Case cases[] = {{"gps", 7, 255, 0x22, 0x20}, {"ATOM", 0, 6, 0x22, 0x10}, {"Ntp", 2, 10, 0x2F, 0x50},
                          {"HAND", 3, 248, 0x30, 0x60}, {"init", 4, 251, 0xFD, 0x90}, {"DFLT", 1, 9, 0xFD, 0xA0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        // Each row needs an empty model, or the links and quality of the row before could satisfy
        // the checks. SetUp also renews port, which pointed into the old model.
        TearDown();
        SetUp();
        // This local hides the fixture's set() for the rest of the loop body.
        model::ParentDataV1 set;
        set.parentIdentity = identity(2).clockIdentity;
        set.parentPort = 1;
        set.grandmasterIdentity = identity(1).clockIdentity;
        set.grandmasterPort = 1;
        set.grandmasterStratum = c.stratum;
        // Copies exactly four characters without a terminator; for the three-letter names the
        // fourth byte is the zero that ends the string.
        std::memcpy(set.grandmasterIdentifier, c.identifier, 4);
        set.grandmasterPreferred = true;
        port->stepsRemoved = 2;
        current().applyParentDataV1(scope, port, set);
        ASSERT_NE(port->parent, nullptr);
        ASSERT_NE(port->grandmaster, nullptr);
        model::Instance* gm = port->grandmaster;
        EXPECT_EQ(gm->device->clockIdentity, set.grandmasterIdentity);
        EXPECT_EQ(gm->timeSource, c.timeSource);
        EXPECT_EQ(gm->grandmaster, gm);
        // The parent is one step nearer to the grandmaster than the port, which was given 2 above:
        // 2 - 1 = 1.
        EXPECT_EQ(port->parent->stepsRemoved, 1);
        EXPECT_EQ(port->parent->timestampMechanism, static_cast<std::uint32_t>(TimestampMechanism::oneStep));
        const ClockQuality& q = port->grandmasterQuality;
        EXPECT_EQ(q.clockClass, c.clockClass);
        EXPECT_EQ(q.clockAccuracy, c.clockAccuracy);
        // Both priorities are the same in every row, whatever the stratum and identifier;
        // grandmasterPreferred is set throughout.
        EXPECT_EQ(q.priority1, 127);
        EXPECT_EQ(q.priority2, 128);
    }
}

} // namespace
} // namespace qv2::test

namespace qv2::test {
namespace {

// Builders for the parts of a supervision response, filled just far enough to be placed in the
// model; a test overrides what it wants to vary.
class SupervisionResult : public ModelTest {
protected:
    // A supervised clock is identified by the grandmaster identity in its local quality, so this
    // one field is enough to find its device afterwards.
    static supervision::SupervisedClock clock(const PortIdentity& id)
    {
        supervision::SupervisedClock c;
        c.localQuality.grandmasterIdentity = id.clockIdentity;
        return c;
    }
    // Transport, version and domain together place a port in a scope. Ports built here share all
    // three, so they land in the same one unless a test changes a field.
    static supervision::SupervisedPort port(std::uint16_t number, std::int32_t state)
    {
        supervision::SupervisedPort p;
        p.portNumber = number;
        p.portState = state;
        p.transport = Transport::ipv4;
        p.version = PtpVersion::v2;
        p.domainNumber = 0;
        return p;
    }
};

TEST_F(SupervisionResult, ClocksPortsParentsAndNames)
{
    supervision::SupervisionResponse response;
    supervision::SupervisedClock chief = clock(identity(1));
    chief.type = model::DeviceType::boundaryClock;
    chief.modelName = "Switch 9";
    chief.slavePort = 3;
    chief.ports = {port(1, PortState::master), port(0xFFFE, PortState::master), port(2, -1), port(3, PortState::slave)};
    // Parent and grandmaster are the same clock, which is why the slave's two links must end at
    // one instance.
    chief.parent.parentPortIdentity = identity(9);
    chief.parent.grandmasterIdentity = identity(9).clockIdentity;
    chief.parentAddress = "10.0.0.9";
    supervision::SupervisedClock member = clock(identity(2));
    member.ports = {port(1, PortState::passive)};
    member.ports[0].domainNumber = -1;  // no scope data
    response.clocks = {chief, member, clock(identity(1))};  // the chief again: no cycle
    // Only "eth3" may survive. "eth0" has interface index 0, which names no port, and "other"
    // belongs to a different clock; its index 1 would put a name on the chief's port 1 if the
    // clock identity were ignored.
    supervision::PortConfig named, zero, other;
    named.name = "eth3";
    named.clockID = identity(1).clockIdentity;
    named.interfaceIndex = 3;
    zero = named;
    zero.name = "eth0";
    zero.interfaceIndex = 0;
    other = named;
    other.name = "other";
    other.clockID = identity(7).clockIdentity;
    other.interfaceIndex = 1;
    response.portConfigs = {named, zero, other};

    current().applySupervisionResponse(response);

    model::Device* chiefDevice = current().findDevice(identity(1).clockIdentity);
    model::Device* memberDevice = current().findDevice(identity(2).clockIdentity);
    ASSERT_NE(chiefDevice, nullptr);
    ASSERT_NE(memberDevice, nullptr);
    EXPECT_EQ(chiefDevice->chiefDevice, nullptr);
    // The clock listed first becomes the chief of the one after it, and has no chief itself.
    EXPECT_EQ(memberDevice->chiefDevice, chiefDevice);
    // The repeated entry for this clock carried neither type nor model name, so these checks also
    // show that it does not wipe what the first entry gave.
    EXPECT_EQ(chiefDevice->type, model::DeviceType::boundaryClock);
    EXPECT_EQ(chiefDevice->modelName, "Switch 9");
    // The interface index serves as the port number, so index 3 becomes key 3.
    EXPECT_EQ(chiefDevice->portNames, (std::map<std::uint16_t, std::string>{{3, "eth3"}}));
    // Ports 1 and 3 got instances in one scope; the stateless port and 0xFFFE none.
    model::Instance* slave = current().findInstance(identity(1).clockIdentity, 3, nullptr);
    // A null scope matches an instance in whatever scope it is, which lets the test find it first
    // and check its scope afterwards.
    model::Instance* master = current().findInstance(identity(1).clockIdentity, 1, nullptr);
    ASSERT_NE(slave, nullptr);
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(current().findInstance(identity(1).clockIdentity, 2, nullptr), nullptr);
    ASSERT_NE(slave->scope, nullptr);
    EXPECT_EQ(master->scope, slave->scope);
    ASSERT_NE(slave->parent, nullptr);
    EXPECT_EQ(slave->parent->device->clockIdentity, identity(9).clockIdentity);
    EXPECT_EQ(slave->grandmaster, slave->parent);
    // Domain -1 keeps the port out of every scope but does not drop it: the instance exists, with
    // neither scope nor parent.
    model::Instance* unscoped = current().findInstance(identity(2).clockIdentity, 1, nullptr);
    ASSERT_NE(unscoped, nullptr);
    EXPECT_EQ(unscoped->scope, nullptr);
    EXPECT_EQ(unscoped->parent, nullptr);
}

} // namespace
} // namespace qv2::test
