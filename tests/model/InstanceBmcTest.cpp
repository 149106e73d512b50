/*
 * Drives Instance objects through the best-master choice and checks the state, return values and
 * events after each call. The fixture sets up one scope, and port() puts Instances into it that
 * differ only in device, port number and priority1, so a test decides which criterion matters.
 * Instance::compare ranks two ports, and setParent uses that kind of ranking plus a confidence
 * counter to keep or replace a parent. setPortState merges reported states, clears what no longer
 * fits the new state and marks a Master that keeps losing to a better one. Many tables reuse the
 * same ports from row to row, so the order of rows and the resets between them matter.
 */
#include <functional>
#include <string>

#include "ModelFixture.h"
#include "model/Instance.h"

namespace qv2::test {
namespace {

using model::Device;
using model::DeviceType;
using model::Instance;
using model::Scope;

class BmcTest : public ModelTest {
protected:
    // The base set-up has to come before the first use of current() and cache(), because the
    // shared scope is built from both.
    void SetUp() override
    {
        ModelTest::SetUp();
        scope = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
    }

    // The identity's last byte has a fixed default, so ports made by port() all name the same
    // grandmaster. With equal priority1 and stepsRemoved, two such ports tie on every quality
    // field and are told apart only by clock ID and then port number.
    static ClockQuality quality(std::uint8_t priority1, std::uint8_t last = 0xAA)
    {
        // The fields are positional: valid, priority1, clockClass 6, clockAccuracy 0x21,
        // clockVariance 0x4E5D, priority2 128, then the eight identity bytes. In each numeric
        // field the lower value wins a comparison.
        return {1, priority1, 6, 0x21, 0x4E5D, 128, {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x00, 0x01, last}};
    }

    // A port with a valid grandmaster quality, stepsRemoved 1.
    Instance* port(std::uint8_t device, std::uint16_t number, std::uint8_t priority1 = 128, Scope* in = nullptr)
    {
        Device* d = current().getDevice(identity(device, number), false);
        Instance* i = current().getInstance(d, number, in ? in : scope, false);
        // Written on every call, so asking for a port that already exists also puts its quality
        // and stepsRemoved back to the starting values.
        i->grandmasterQuality = quality(priority1);
        i->stepsRemoved = 1;
        return i;
    }

    Scope* scope = nullptr;
};

// Each row changes one thing on two otherwise tied ports, then checks the winner and the text
// naming the deciding criterion. When validity alone decides, the text is empty. Two ports without
// valid quality give the first argument; two null pointers give null.
TEST_F(BmcTest, CompareCriteriaAndDecisiveTexts)
{
    // Differs from the fixture's scope in one argument, 1 instead of 0. The same device and port
    // number can then exist as two separate Instances, which the portID and full tie rows need.
    Scope* other = current().getScope(Scope(&cache(), 2, 1, 1, 0xFFFF, 0, 0xFFFF));
    enum Winner { A, B, None };
    const struct {
        const char* name;
        std::function<void(Instance*&, Instance*&)> setup;
        Winner winner;
        const char* text;
    } cases[] = {
        {"b none", [](Instance*&, Instance*& b) { b = nullptr; }, A, ""},
        {"b not valid", [](Instance*&, Instance*& b) { b->grandmasterQuality.valid = 0; }, A, ""},
        {"both not valid",
         [](Instance*& a, Instance*& b) { a->grandmasterQuality.valid = b->grandmasterQuality.valid = 0; }, A, ""},
        {"a none", [](Instance*& a, Instance*&) { a = nullptr; }, B, ""},
        {"a not valid", [](Instance*& a, Instance*&) { a->grandmasterQuality.valid = 0; }, B, ""},
        {"both none", [](Instance*& a, Instance*& b) { a = b = nullptr; }, None, ""},
        {"priority1", [](Instance*& a, Instance*&) { a->grandmasterQuality.priority1 = 127; }, A, "priority1"},
        {"clockClass", [](Instance*&, Instance*& b) { b->grandmasterQuality.clockClass = 7; }, A, "clockClass"},
        {"clockAccuracy", [](Instance*& a, Instance*&) { a->grandmasterQuality.clockAccuracy = 0xFE; }, B,
         "clockAccuracy"},
        // 16-bit values compare as numbers, not byte-wise in host order.
        {"clockVariance",
         [](Instance*& a, Instance*& b) {
             // 0x0100 is 256 and 0x00FF is 255, so b wins. Compared byte by byte on a
             // little-endian host, 00 01 would come before FF 00 and a would win by mistake.
             a->grandmasterQuality.clockVariance = 0x0100;
             b->grandmasterQuality.clockVariance = 0x00FF;
         },
         B, "clockVariance"},
        {"priority2", [](Instance*&, Instance*& b) { b->grandmasterQuality.priority2 = 127; }, B, "priority2"},
        // Identities compare as unsigned bytes: 0x80 is above 0x7F.
        {"grandmasterClockID",
         [](Instance*& a, Instance*& b) {
             // As signed bytes 0x80 would be -128 and rank below 127, handing the win to a. As
             // unsigned bytes it is 128 against 127, so b wins.
             a->grandmasterQuality.grandmasterIdentity[0] = 0x80;
             b->grandmasterQuality.grandmasterIdentity[0] = 0x7F;
         },
         B, "grandmasterClockID"},
        {"stepsRemoved", [](Instance*& a, Instance*&) { a->stepsRemoved = 0; }, A, "stepsRemoved"},
        {"clockID", [](Instance*&, Instance*&) {}, A, "clockID"}, // devices ...01 and ...02
        {"portID", [&](Instance*& a, Instance*& b) { b = port(1, 1, 128, other), a = port(1, 2, 128, other); }, B,
         "portID"},
        {"full tie", [&](Instance*& a, Instance*& b) { a = port(1, 1), b = port(1, 1, 128, other); }, A, "portID"},
    };
    for (const auto& c : cases) {
        Instance* a = port(1, 1);
        Instance* b = port(2, 1);
        c.setup(a, b);
        // Worked out after setup, because a row may replace the pointers themselves: "b none"
        // clears b, and "portID" puts in two ports of the other scope.
        Instance* expected = c.winner == A ? a : c.winner == B ? b : nullptr;
        // A leftover text makes sure compare overwrites the string even when no criterion decided;
        // the rows with an empty text would fail otherwise.
        std::string text = "stale";
        EXPECT_EQ(Instance::compare(a, b, &text), expected) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        // The text pointer is optional, and leaving it out must not change the winner.
        EXPECT_EQ(Instance::compare(a, b, nullptr), expected) << c.name;
        // A criterion decides the same way in either order.
        if (a && b && a->grandmasterQuality.valid && b->grandmasterQuality.valid && c.text != std::string("portID")) {
            // Rows with the text portID stay out of the swapped check because the full tie shares
            // that text. There the first argument wins without being better, so swapping the
            // arguments says nothing about a criterion.
            EXPECT_EQ(b->compare(a, &text), expected) << c.name;
        }
        // Reset what the row changed on the shared ports.
        for (Instance* i : {a, b})
            if (i) {
                // Replacing the whole quality also restores the identity byte and the valid flag.
                // Rows that swapped or cleared a pointer left the original port unchanged, so
                // resetting what a and b now point to is enough.
                i->grandmasterQuality = quality(128);
                i->stepsRemoved = 1;
            }
    }
}

// The steps build on each other: each starts from the parent and confidence the previous one left.
// Agreement raises the confidence by one up to 5, and a worse candidate or none lowers it by one.
// A worse candidate therefore needs seven calls against a full counter: five take it from 5 to 0,
// the sixth drops the parent, the seventh is accepted with confidence 1. A better candidate does
// not wait for the counter.
TEST_F(BmcTest, ParentConfidence)
{
    Instance* self = port(9, 1);
    Instance* p = port(1, 1, 100);
    Instance* worse = port(2, 1, 120);
    Instance* better = port(3, 1, 50);
    // Its priority1 of 10 would beat every other candidate, so only the missing valid flag can
    // explain the refusal.
    Instance* invalid = port(4, 1, 10);
    invalid->grandmasterQuality.valid = 0;
    const struct {
        Instance* candidate;
        bool forced;
        bool result;
        Instance* parent;
        std::uint32_t confidence;
    } steps[] = {
        {invalid, false, false, nullptr, 0}, // no valid quality: not taken even without a parent
        {nullptr, false, true, nullptr, 0},  // none while there is none
        {p, false, true, p, 1},
        {p, false, true, p, 2},
        {p, false, true, p, 3},
        {p, false, true, p, 4},
        {p, false, true, p, 5},
        {p, false, true, p, 5}, // at most 5
        {worse, false, false, p, 4},
        {worse, false, false, p, 3},
        {worse, false, false, p, 2},
        {worse, false, false, p, 1},
        {worse, false, false, p, 0},
        {worse, false, false, nullptr, 0}, // the sixth drops the parent
        {worse, false, true, worse, 1},    // the seventh is taken
        {p, false, true, p, 1},            // better: at once
        {nullptr, false, false, p, 0},     // none wears the confidence down too
        {better, false, true, better, 1},
        {worse, true, true, worse, 1}, // forced takes anything
        {nullptr, true, true, nullptr, 1},
    };
    int n = 0;
    for (const auto& s : steps) {
        // A refused call can still change state: it returns false while lowering the confidence or
        // dropping the parent. Hence the result, parent, device and counter are each checked after
        // every step.
        EXPECT_EQ(self->setParent(s.candidate, s.forced), s.result) << "step " << n;
        EXPECT_EQ(self->parent, s.parent) << "step " << n;
        EXPECT_EQ(self->parentDevice, s.parent ? s.parent->device : nullptr) << "step " << n;
        EXPECT_EQ(self->parentConfidence, s.confidence) << "step " << n;
        ++n;
    }
}

// A port takes its grandmaster from its parent, either as the parent's grandmaster instance or,
// when only the device is known, by finding the matching instance on that device.
TEST_F(BmcTest, GrandmasterFollowsParent)
{
    Instance* self = port(9, 1);
    // A parent known only with its grandmaster's device: the device's own-grandmaster
    // instance of this scope is taken, not one of another scope.
    Instance* elsewhere = port(1, 2, 100, current().getScope(Scope(&cache(), 2, 1, 7, 0xFFFF, 0, 0xFFFF)));
    // This port is on the same device as gm and is also its own grandmaster, so only its scope
    // rules it out in the lookup by device.
    elsewhere->setGrandmaster(elsewhere);
    Instance* gm = port(1, 1, 100);
    gm->setGrandmaster(gm);
    Instance* boundary = port(2, 1, 100);
    boundary->setGrandmaster(gm);
    Instance* relay = port(3, 1, 100);
    // Only the device is set here, not the instance, so a port following relay has to find the
    // instance itself.
    relay->grandmasterDevice = gm->device;

    ASSERT_TRUE(self->setParent(boundary, false));
    EXPECT_EQ(self->grandmaster, gm);
    EXPECT_EQ(self->grandmasterDevice, gm->device);
    // Forced, because relay ties with boundary on quality and loses on clock ID, 3 against 2; an
    // ordinary call would refuse it.
    ASSERT_TRUE(self->setParent(relay, true));
    EXPECT_EQ(self->grandmaster, gm);
    // The previous check could pass on the value left by boundary. With the link cleared, naming
    // the same parent again has to find gm through the device.
    self->grandmaster = nullptr;
    self->setParent(relay, false);
    EXPECT_EQ(self->grandmaster, gm);
    Instance* bare = port(4, 1, 100); // no grandmaster links: ours stay
    self->setParent(bare, true);
    EXPECT_EQ(self->grandmaster, gm);
    self->setParent(nullptr, true); // no parent: no grandmaster
    EXPECT_EQ(self->grandmaster, nullptr);
    EXPECT_EQ(self->grandmasterDevice, nullptr);
    // Without a parent, self lost its grandmaster just above. A port that is its own grandmaster
    // does not depend on a parent, so the same call leaves its links alone.
    gm->setParent(nullptr, true); // its own grandmaster keeps itself
    EXPECT_EQ(gm->grandmaster, gm);
    EXPECT_EQ(gm->grandmasterDevice, gm->device);
    // The parent's grandmaster instance is taken as it is, own grandmaster or not.
    Instance* known = port(7, 1);
    // known was never made its own grandmaster, unlike gm, so a search for an own-grandmaster
    // instance would miss it. The link held by follower has to be used directly.
    Instance* follower = port(8, 1, 100);
    follower->setGrandmaster(known);
    self->setParent(follower, true);
    EXPECT_EQ(self->grandmaster, known);
    EXPECT_EQ(self->grandmasterDevice, known->device);
}

// With enforceParent set and a usable designation, setParent accepts the designated port alone,
// and even forced calls cannot get round that. An unusable designation switches the filter off,
// and the normal choice applies.
TEST_F(BmcTest, DesignatedParentFilter)
{
    // No watchdog threads: their start would apply the designated parent behind the test's back.
    service->fileImport = true;
    Instance* self = port(9, 1);
    Instance* designated = port(1, 1, 128);
    // Priority1 10 against 128 for the designated port: by quality alone this port would win, so a
    // refusal must come from the filter.
    Instance* better = port(2, 1, 10);
    const ClockIdentity clock = designated->device->clockIdentity;
    const ClockIdentity ones{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const struct {
        PortIdentity designation;
        bool usable;
    } designations[] = {
        {{clock, 1}, true},
        {{{}, 1}, false},        // empty identity
        {{ones, 1}, false},      // all 0xFF
        {{clock, 0xFFFE}, false}, // placeholder port
        {{clock, 0xFFFF}, false}, // any port
    };
    for (const auto& d : designations) {
        self->enforcedParent = d.designation;
        // The filter has to be off while the parent is cleared. With a usable designation in
        // force, setParent(nullptr, true) is refused and the parent of an earlier row would stay.
        self->enforceParent = false;
        self->setParent(nullptr, true);
        self->enforceParent = true;
        EXPECT_EQ(self->isEnforcedParentUsable(), d.usable);
        // In force, only the designated port gets through, and none is rejected too.
        EXPECT_EQ(self->setParent(better, false), !d.usable);
        if (d.usable) {
            EXPECT_EQ(self->parent, nullptr);
            EXPECT_FALSE(self->setParent(better, true));
            EXPECT_FALSE(self->setParent(nullptr, true));
            EXPECT_TRUE(self->setParent(designated, false));
            EXPECT_EQ(self->parent, designated);
            // A rejected candidate does not wear the confidence down here. In the ordinary choice
            // a null candidate would lower it from 1 to 0; under the filter it stays 1.
            EXPECT_FALSE(self->setParent(nullptr, false));
            EXPECT_EQ(self->parentConfidence, 1u);
        }
    }
}

// applyEnforcedParent looks up the designated port and makes it the parent of self and of the
// other port on the same device. It returns false and changes nothing when that port is unknown,
// is self, or is merely preferred while the network has already given a parent.
TEST_F(BmcTest, ApplyEnforcedParent)
{
    // No watchdog threads: their start applies the designated parent too.
    service->fileImport = true;
    Instance* self = port(9, 1);
    Instance* sibling = port(9, 2);
    Instance* other = port(5, 1);
    Device* designatedDevice = current().getDevice(identity(1), false);
    // The designated port is not known yet.
    self->enforcedParent = {designatedDevice->clockIdentity, 3};
    EXPECT_FALSE(self->applyEnforcedParent());
    // Created without a scope, so the later checks can tell whether applying the designation put
    // it into one.
    Instance* designated = current().getInstance(designatedDevice, 3, nullptr, false);

    // As a preference it yields to a parent the network gave.
    self->setParent(other, true);
    EXPECT_FALSE(self->applyEnforcedParent());
    EXPECT_EQ(self->parent, other);
    EXPECT_EQ(designated->scope, nullptr);

    self->enforceParent = true;
    // The designated port becomes Master on external evidence and self becomes Slave, so both ends
    // of the link agree with the designation.
    ASSERT_TRUE(self->applyEnforcedParent());
    EXPECT_EQ(designated->scope, scope); // a port without scope joins ours
    EXPECT_EQ(designated->portState, PortState::master);
    EXPECT_TRUE(designated->evidence.external());
    EXPECT_EQ(self->parent, designated);
    EXPECT_EQ(self->portState, PortState::slave);
    EXPECT_EQ(sibling->parent, designated);

    // A designated port on a transparent clock keeps its state.
    Instance* relay = port(6, 1);
    relay->device->type = DeviceType::transparentClock;
    // Enabled is set beforehand so that a wrong switch to Master would show. The designation still
    // gives self its parent.
    relay->setPortState(PortState::enabled, true, true, 0);
    self->enforcedParent = relay->portIdentity();
    ASSERT_TRUE(self->applyEnforcedParent());
    EXPECT_EQ(relay->portState, PortState::enabled);
    EXPECT_EQ(self->parent, relay);

    // A port designated as its own parent is left alone.
    self->enforcedParent = self->portIdentity();
    EXPECT_FALSE(self->applyEnforcedParent());
    EXPECT_EQ(self->parent, relay);
}

// Each row brings a port to a starting state, applies one more state and checks the outcome and
// whether an event was raised. Client and server combine to clientServer, an external state gives
// way only to a forced one, and a transparent clock turns Master from its own traffic into
// Enabled. Leaving notEvaluated raises no event.
TEST_F(BmcTest, PortStateTransitions)
{
    const struct {
        const char* name;
        bool transparent;
        std::int32_t before;
        bool beforeExternal;
        std::int32_t state;
        bool forced;
        bool external;
        std::int32_t after;
        bool event;
    } cases[] = {
        {"transparent own traffic", true, PortState::unknown, false, PortState::master, false, false,
         PortState::enabled, true},
        {"transparent external", true, PortState::unknown, false, PortState::master, false, true, PortState::master,
         true},
        {"transparent forced", true, PortState::unknown, false, PortState::master, true, false, PortState::master,
         true},
        {"client then server", false, PortState::client, false, PortState::server, false, false,
         PortState::clientServer, true},
        {"server then client", false, PortState::server, false, PortState::client, false, false,
         PortState::clientServer, true},
        {"both, then client again", false, PortState::clientServer, false, PortState::client, false, false,
         PortState::clientServer, false},
        {"both, then slave", false, PortState::clientServer, false, PortState::slave, false, false, PortState::slave,
         true},
        {"external state holds", false, PortState::slave, true, PortState::master, false, false, PortState::slave,
         false},
        {"external state, forced", false, PortState::slave, true, PortState::passive, true, false, PortState::passive,
         true},
        {"unchanged", false, PortState::master, false, PortState::master, false, false, PortState::master, false},
        {"first state", false, PortState::notEvaluated, false, PortState::master, false, false, PortState::master,
         false},
    };
    // No watchdog threads: their start-up would set transparent-clock ports Enabled behind
    // the table's back.
    service->fileImport = true;
    std::uint8_t n = 10;
    for (const auto& c : cases) {
        // A fresh device for every row, so no state or evidence carries over from the row before.
        Instance* i = port(n++, 1);
        i->device->type = c.transparent ? DeviceType::transparentClock : DeviceType::unknown;
        // Forced, so the port takes exactly the starting state, even on a transparent clock. The
        // notEvaluated row skips this and keeps the state the port was created with.
        if (c.before != PortState::notEvaluated)
            i->setPortState(c.before, true, c.beforeExternal, 0);
        // Counted after the starting state is set, because that step may raise an event of its
        // own.
        const std::size_t events = eventsOf(EventKind::portStateChanged).size();
        i->setPortState(c.state, c.forced, c.external, 0);
        EXPECT_EQ(i->portState, c.after) << c.name;
        ASSERT_EQ(eventsOf(EventKind::portStateChanged).size(), events + (c.event ? 1 : 0)) << c.name;
        if (c.event) {
            EXPECT_EQ(service->events.front()->instance, i) << c.name;
        }
    }
}

// Entering a state clears the peers, series, sequence ids and links that do not fit it. The flags
// in the table say what survives; measuredOffset survives in every row.
TEST_F(BmcTest, StateChangeResets)
{
    Instance* i = port(1, 1);
    Instance* peer = port(2, 1);
    Instance* parent = port(3, 1);
    const auto fill = [&] {
        // One peer of role 0 and one of role 1, so the counts show which side was dropped.
        // Becoming client keeps role 1, becoming server keeps role 0, and clientServer keeps both.
        i->peers = {{{}, peer, 0, 127, {}}, {{}, peer, 1, 127, {}}};
        for (std::int32_t metric = 0; metric < 10; ++metric)
            i->addSample(metric, 0, 1, 1);
        i->sequenceIdSync = i->sequenceIdRequest = i->sequenceIdAnnounce = 5;
        i->grandmasterQuality = quality(128);
        i->stepsRemoved = 1;
        i->setParent(parent, true);
        i->illegalMaster = true;
        i->illegalCount = 20;
    };
    const auto count = [&](std::uint8_t role) {
        return std::count_if(i->peers.begin(), i->peers.end(), [&](const auto& p) { return p.role == role; });
    };
    const struct {
        std::int32_t state;
        std::uint32_t delayMechanism;
        long clients, servers;
        bool reportedDelay; // kept
        bool cto;           // kept
        bool sequenceIds;   // kept
        bool links;         // parent, grandmaster quality, stepsRemoved kept
        bool illegal;       // kept
    } cases[] = {
        {PortState::listening, 1, 0, 0, false, false, false, false, false},
        {PortState::master, 1, 0, 0, false, true, true, true, true},
        {PortState::slave, 2, 0, 0, true, false, true, true, false},
        {PortState::client, 1, 0, 1, false, false, false, true, false},
        {PortState::server, 1, 1, 0, false, true, true, true, false},
        {PortState::clientServer, 1, 1, 1, false, true, true, true, false},
    };
    for (const auto& c : cases) {
        // Every row starts from Passive so that c.state is a real change. It must come before
        // fill(), since entering Passive could clear what fill() has just set.
        i->setPortState(PortState::passive, true, false, 0);
        fill();
        // Set before the state change because the resets may depend on it. The Slave row is the
        // one with mechanism 2, and the one that keeps reportedDelay.
        i->delayMechanism = c.delayMechanism;
        i->setPortState(c.state, true, false, 0);
        const std::string name = portStateName(c.state);
        EXPECT_EQ(count(0), c.clients) << name;
        EXPECT_EQ(count(1), c.servers) << name;
        EXPECT_TRUE(i->series[Metric::reportedOffset].empty()) << name;
        EXPECT_TRUE(i->series[Metric::reportedOffsetDelta].empty()) << name;
        EXPECT_EQ(i->series[Metric::reportedDelay].empty(), !c.reportedDelay) << name;
        EXPECT_EQ(i->series[Metric::cto].empty(), !c.cto) << name;
        EXPECT_EQ(i->series[Metric::measuredOffset].size(), 1u) << name;
        EXPECT_EQ(i->sequenceIdSync == 5, c.sequenceIds) << name;
        EXPECT_EQ(i->parent == parent, c.links) << name;
        EXPECT_EQ(i->grandmasterQuality.valid == 1, c.links) << name;
        EXPECT_EQ(i->stepsRemoved == 1, c.links) << name;
        EXPECT_EQ(i->illegalMaster, c.illegal) << name;
        // measuredOffset is not cleared by a state change, so without this the next fill() would
        // leave two samples and the size check of 1 would fail.
        for (std::int32_t metric = 0; metric < 10; ++metric)
            i->resetSeries(metric, "series reset");
    }
}

// A port that stays Master while a better one leads the scope is marked illegal only after
// repeated calls. Intervals of up to 1 s (log 0 and below) take 11 calls, longer ones 6. The rows
// -8 and 31 test the far ends; 2^31 s no longer fits a signed 32-bit number.
TEST_F(BmcTest, IllegalMaster)
{
    const struct {
        bool v1;
        std::int8_t logInterval;
        int calls; // the call at which the port turns illegal
    } cases[] = {
        {false, 0, 11}, {false, -3, 11}, {false, -8, 11}, {false, 1, 6}, {false, 30, 6}, {false, 31, 6}, {true, 1, 6},
    };
    std::uint8_t n = 10;
    for (const auto& c : cases) {
        Scope* s = c.v1 ? current().getScope(Scope(&cache(), 1, "_DFLT", 0xFFFF, 0xFFFF)) : scope;
        Instance* better = port(n++, 1, 100, s);
        // Names itself as grandmaster at zero steps, so it leads the scope with priority1 100
        // against 128 for self.
        better->grandmasterQuality.grandmasterIdentity = better->device->clockIdentity;
        better->stepsRemoved = 0;
        better->setPortState(PortState::master, false, false, 0);
        Instance* self = port(n++, 1, 128, s);
        self->stepsRemoved = 0;
        // The interval is taken from Announce for version 2 and from Sync for version 1, which has
        // no Announce message.
        self->runs.assign(c.v1 ? MessageKind::sync : MessageKind::announce, c.logInterval);
        for (int call = 1; call <= c.calls; ++call) {
            self->setPortState(PortState::master, false, false, 0);
            // Checked after every call, so turning illegal one call too early fails as well as one
            // too late.
            ASSERT_EQ(self->illegalMaster, call == c.calls) << int(c.logInterval) << " call " << call;
        }
        EXPECT_EQ(self->decisiveParameter, "priority1");
        EXPECT_EQ(s->grandmasterInstance, better);
        // A lasting illegal master stays one: the counter saturates.
        self->illegalCount = 32767;
        // 32767 is the largest signed 16-bit value; one more increment would wrap to a negative
        // count and the port would look legal again.
        self->setPortState(PortState::master, false, false, 0);
        EXPECT_TRUE(self->illegalMaster);
        EXPECT_EQ(self->illegalCount, 32767);
        EXPECT_EQ(s->grandmasterInstance, better);
        // An external Master skips the test; once the rival is worse, the port is clear.
        self->setPortState(PortState::master, false, true, 0);
        EXPECT_TRUE(self->illegalMaster);
        // 200 is now worse than 128, so self wins the comparison. The next call must be forced,
        // because the state just set is external and would hold against an ordinary one.
        better->grandmasterQuality.priority1 = 200;
        self->setPortState(PortState::master, true, false, 0);
        EXPECT_FALSE(self->illegalMaster);
        EXPECT_EQ(self->illegalCount, 0);
        EXPECT_EQ(self->decisiveParameter, "");
        // Later rows may use the same scope. Two ports left as Master there would compete with the
        // next pair for the scope's grandmaster.
        better->setPortState(PortState::unknown, true, false, 0);
        self->setPortState(PortState::unknown, true, false, 0);
    }
}

// An event is raised when a valid quality changes to different values, not when the first one
// arrives or the same one is repeated. The events carry the old and new values and a JSON Patch
// with just the changed fields.
TEST_F(BmcTest, QualityChangeEvents)
{
    Instance* i = port(1, 1);
    i->grandmasterQuality = {};
    i->address = "10.0.0.1";
    const ClockQuality first = quality(128);
    ClockQuality changed = first;
    changed.clockClass = 7;
    const auto count = [&](std::int32_t kind) { return eventsOf(kind).size(); };

    i->setGrandmasterQuality(first); // from not valid: no event
    i->setGrandmasterQuality(first); // unchanged: no event
    EXPECT_EQ(count(EventKind::grandmasterQualityChanged), 0u);
    i->setGrandmasterQuality(changed);
    ASSERT_EQ(count(EventKind::grandmasterQualityChanged), 1u);
    event::Event* e = service->events.front();
    EXPECT_EQ(e->brief, "PTP instance #" + std::to_string(i->id) + " (10.0.0.1, " +
                            portIdentityToString(i->portIdentity()) + ") grandmaster quality changed (CC: 6->7)");
    EXPECT_EQ(e->details["diff"], nlohmann::json::parse(R"([{"op":"replace","path":"/clockClass","value":7}])"));
    EXPECT_EQ(e->details["before"]["clockClass"], 6);
    EXPECT_EQ(e->details["after"]["clockClass"], 7);
    i->setGrandmasterQuality(changed);
    EXPECT_EQ(count(EventKind::grandmasterQualityChanged), 1u);
    EXPECT_EQ(count(EventKind::localQualityChanged), 0u); // another clock's quality

    // Its own clock as grandmaster: the local quality follows.
    ClockQuality own = first;
    own.grandmasterIdentity = i->device->clockIdentity;
    // Differs from the last quality in clockClass, 7 back to 6, and in identity, so the
    // grandmaster event count rises to 2.
    i->setGrandmasterQuality(own);
    EXPECT_EQ(i->localQuality, own);
    EXPECT_EQ(count(EventKind::grandmasterQualityChanged), 2u);
    EXPECT_EQ(count(EventKind::localQualityChanged), 0u); // local was not valid before
    own.priority2 = 100;
    i->setGrandmasterQuality(own);
    ASSERT_EQ(count(EventKind::localQualityChanged), 1u);
    EXPECT_EQ(count(EventKind::grandmasterQualityChanged), 3u);
    // The one call raised two events, so this one is looked up by kind instead of taken from the
    // front of the whole list.
    e = eventsOf(EventKind::localQualityChanged).front();
    EXPECT_EQ(e->details["diff"], nlohmann::json::parse(R"([{"op":"replace","path":"/priority2","value":100}])"));

    // No quality: the local one turns not valid, once.
    i->setLocalQuality(nullptr);
    // Turning not valid clears priority1 but leaves priority2 at 100, so the other fields mean
    // nothing unless valid is set. The event's "after" therefore shows the valid flag alone.
    EXPECT_EQ(i->localQuality.valid, 0);
    EXPECT_EQ(i->localQuality.priority1, 0);
    EXPECT_EQ(i->localQuality.priority2, 100);
    ASSERT_EQ(count(EventKind::localQualityChanged), 2u);
    EXPECT_EQ(eventsOf(EventKind::localQualityChanged).front()->details["after"], nlohmann::json({{"valid", false}}));
    i->setLocalQuality(nullptr);
    EXPECT_EQ(count(EventKind::localQualityChanged), 2u);
}

} // namespace
} // namespace qv2::test
