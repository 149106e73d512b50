// The scope's grandmaster at start, whatever reaches the model first: the grandmaster's
// announce, its management answers (CURRENT_DATA_SET, PORT_DATA_SET) or its slave's
// PARENT_DATA_SET. The known grandmaster must be recorded, so that the first switch after
// it raises exactly one changeover.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ModelFixture.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/Scope.h"

namespace qv2::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ClockId = std::array<std::uint8_t, 8>;

constexpr std::size_t announceBodyAt = 14 + 34;  // Ethernet frames

const ClockId gmClock{0x02, 0x51, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x0A};
const ClockId betterClock{0x02, 0x51, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x0D};
const ClockId slaveClock{0x02, 0x51, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x0C};

class GrandmasterAtStart : public ModelTest {
public:
    // Decodes the frame, patched first, and files it into "current" as a capture does.
    void process(const FrameSpec& spec, const std::function<void(Bytes&)>& patch = {})
    {
        Bytes frame = buildFrame(spec);
        if (patch)
            patch(frame);
        pcap_pkthdr header{};
        header.ts.tv_sec = seconds;
        header.caplen = header.len = static_cast<std::uint32_t>(frame.size());
        auto* p = new Packet("eth0", 0xFFFF, header, frame.data(), 0);
        ASSERT_TRUE(p->isValid());
        p->id = static_cast<std::int64_t>(Packet::assignId());
        p->interval = managementInterval;
        if (p->answersOwnProbe())  // answers to our requests, as the capture marks them
            p->flags |= PacketFlag::answersOwnRequest;
        current().processPacket(p);
    }

    FrameSpec from(const ClockId& clock, std::uint8_t messageType)
    {
        FrameSpec s;
        s.wire = Wire::l2;
        s.messageType = messageType;
        s.clockIdentity = clock;
        s.sequenceId = ++sequence;  // no frame is a duplicate of another
        return s;
    }

    // An announce of a clock that is its own grandmaster (stepsRemoved 0).
    void announce(const ClockId& clock, std::uint8_t priority1)
    {
        process(from(clock, 11), [&](Bytes& f) {
            std::uint8_t* b = f.data() + announceBodyAt;
            b[13] = priority1;
            b[14] = 248;
            b[15] = 0xFE;
            b[16] = b[17] = 0xFF;
            b[18] = 128;
            std::copy(clock.begin(), clock.end(), b + 19);
            b[27] = b[28] = 0;
            b[29] = 0xA0;
        });
    }

    // A management RESPONSE with one MANAGEMENT TLV: managementId and data; cycle is the
    // sequence id the requests of one management cycle share (0: a fresh one).
    void answer(const ClockId& clock, std::uint16_t managementId, const Bytes& data, std::uint16_t cycle = 0)
    {
        FrameSpec s = from(clock, 13);
        if (cycle != 0)
            s.sequenceId = cycle;
        s.management = 2;
        Bytes value(2);
        put16(value, 0, managementId);
        value.insert(value.end(), data.begin(), data.end());
        s.tlvs = {{0x0001, value}};
        process(s);
    }

    void grandmasterAnswers()
    {
        Bytes port(26, 0);
        std::copy(gmClock.begin(), gmClock.end(), port.begin());
        port[9] = 1;
        port[10] = PortState::master;
        port[20] = 0xFF;  // logAnnounceInterval -1
        port[21] = 3;
        port[23] = 1;     // E2E
        port[25] = 2;
        answer(gmClock, 0x2004, port);
        answer(gmClock, 0x2001, Bytes(18, 0));  // stepsRemoved 0, no offset or delay yet
    }

    // The PORT_DATA_SET answer of a clock's port 1 in one cycle.
    void portAnswer(const ClockId& clock, std::int32_t state, std::uint16_t cycle)
    {
        Bytes port(26, 0);
        std::copy(clock.begin(), clock.end(), port.begin());
        port[9] = 1;
        port[10] = static_cast<std::uint8_t>(state);
        port[20] = 1;
        port[21] = 3;
        port[23] = 1;
        answer(clock, 0x2004, port, cycle);
    }

    // The slave's PARENT_DATA_SET: parent port 1 of a grandmaster clock of priority1.
    void slaveParentDataSet(std::uint16_t cycle = 0, const ClockId& parent = gmClock, std::uint8_t priority1 = 100)
    {
        Bytes set(32, 0);
        std::copy(parent.begin(), parent.end(), set.begin());
        set[9] = 1;
        set[18] = priority1;
        set[19] = 248;
        set[20] = 0xFE;
        set[21] = set[22] = 0xFF;
        set[23] = 128;
        std::copy(parent.begin(), parent.end(), set.begin() + 24);
        answer(slaveClock, 0x2002, set, cycle);
    }

    // A master's Delay_Resp to port 1 of requester.
    void delayResponse(const ClockId& master, const ClockId& requester)
    {
        process(from(master, 9), [&](Bytes& f) {
            std::copy(requester.begin(), requester.end(), f.begin() + announceBodyAt + 10);
            f[announceBodyAt + 19] = 1;
        });
    }

    std::size_t changeovers() { return eventsOf(EventKind::grandmasterChangeover).size(); }

    std::uint16_t sequence = 0;
    std::int64_t seconds = 1700000000;  // capture time of the frames processed next
    std::uint32_t managementInterval = 0;  // of the capture, in seconds: answers hold 1.5 of it
};

TEST_F(GrandmasterAtStart, FirstSwitchRaisesOneChangeoverInEveryArrivalOrder)
{
    struct Order {
        const char* name;
        std::vector<std::function<void(GrandmasterAtStart&)>> steps;
    };
    const auto announceFirst = [](GrandmasterAtStart& t) { t.announce(gmClock, 100); };
    const auto answersFirst = [](GrandmasterAtStart& t) { t.grandmasterAnswers(); };
    const auto parentFirst = [](GrandmasterAtStart& t) { t.slaveParentDataSet(); };
    const Order orders[] = {
        {"announce first", {announceFirst, answersFirst, parentFirst, announceFirst}},
        {"the grandmaster's answers first", {answersFirst, parentFirst, announceFirst, answersFirst, announceFirst}},
        {"the slave's parent data set first", {parentFirst, answersFirst, announceFirst, parentFirst, announceFirst}},
        {"answers only, then announces", {answersFirst, answersFirst, announceFirst}},
    };
    for (const Order& order : orders) {
        TearDown();
        SetUp();
        for (const auto& step : order.steps)
            step(*this);
        model::Scope* scope = current().scopes.items().front();
        EXPECT_EQ(changeovers(), 0u) << order.name;
        EXPECT_TRUE(scope->grandmasterKnown) << order.name;
        EXPECT_EQ(scope->grandmasterIdentity, gmClock) << order.name;

        // A better clock takes over; the old one is still Master for a while.
        announce(betterClock, 50);
        announce(betterClock, 50);
        ASSERT_EQ(changeovers(), 1u) << order.name;
        EXPECT_EQ(scope->grandmasterIdentity, betterClock) << order.name;
        const std::string brief = eventsOf(EventKind::grandmasterChangeover).front()->brief;
        EXPECT_NE(brief.find("(025100fffe00000a) to "), std::string::npos) << order.name << ": " << brief;
        EXPECT_NE(brief.find("(025100fffe00000d)"), std::string::npos) << order.name << ": " << brief;
    }
}

// A dead grandmaster's slave still names it in its parent data set while its port reports
// Listening: the parent data counts only with the port state of the same cycle. The
// grandmaster is known from the slave's answers alone (behind a boundary clock, say), so
// that the slave's word decides whether it is Master.
TEST_F(GrandmasterAtStart, ParentDataCountsOnlyWithThePortStateOfItsOwnCycle)
{
    struct Cycle {
        const char* name;
        const char* answers;  // P: parent data set, S: port data set, N: next cycle's port data set
        std::int32_t portState;
        bool revives;         // the parent data set is applied: its grandmaster is Master again
    };
    const Cycle cycles[] = {
        {"parent before port, Listening", "PS", PortState::listening, false},
        {"port before parent, Listening", "SP", PortState::listening, false},
        {"parent with no port answer", "PN", PortState::slave, false},
        {"parent before port, Slave", "PS", PortState::slave, true},
        {"port before parent, Slave", "SP", PortState::slave, true},
    };
    for (const Cycle& c : cycles) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        portAnswer(slaveClock, PortState::slave, 1);
        slaveParentDataSet(1);
        model::Scope* scope = current().scopes.items().front();
        ASSERT_EQ(scope->grandmasterIdentity, gmClock);
        model::Instance* gm = current().findInstance(gmClock, 1, nullptr);
        ASSERT_NE(gm, nullptr);

        gm->setPortState(PortState::passive, true, false, 0);  // aged by the watchdog
        ASSERT_EQ(changeovers(), 1u);
        seconds += 5;  // the next cycle
        for (const char* a = c.answers; *a; ++a) {
            if (*a == 'N')
                seconds += 5;
            if (*a == 'P')
                slaveParentDataSet(2);
            else
                portAnswer(slaveClock, c.portState, *a == 'S' ? 2 : 3);
        }
        EXPECT_EQ(changeovers(), c.revives ? 2u : 1u);
        EXPECT_EQ(gm->portState, c.revives ? PortState::master : PortState::passive);
        EXPECT_EQ(scope->grandmasterInstance, c.revives ? gm : nullptr);
    }
}

// The standby's state came from its management answer: its own announces, newer than that
// answer, make it Master at once, so the failover is one changeover from the old
// grandmaster to it, in whatever order the old one became known.
TEST_F(GrandmasterAtStart, FailoverToAStandbyKnownFromItsAnswerIsOneChangeover)
{
    const ClockId standbyClock{0x02, 0x51, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x0B};
    const auto announceFirst = [](GrandmasterAtStart& t) { t.announce(gmClock, 100); };
    const auto answersFirst = [](GrandmasterAtStart& t) { t.grandmasterAnswers(); };
    const auto parentFirst = [](GrandmasterAtStart& t) { t.slaveParentDataSet(); };
    const auto standbyAnswers = [&](GrandmasterAtStart& t) { t.portAnswer(standbyClock, PortState::uncalibrated, 0); };
    const auto standbyAnnounces = [&](GrandmasterAtStart& t) { t.announce(standbyClock, 120); };
    struct Order {
        const char* name;
        std::vector<std::function<void(GrandmasterAtStart&)>> steps;
    };
    const Order orders[] = {
        {"announce first", {announceFirst, answersFirst, parentFirst, announceFirst}},
        {"the grandmaster's answers first", {answersFirst, parentFirst, announceFirst, answersFirst, announceFirst}},
        {"the slave's parent data set first", {parentFirst, answersFirst, announceFirst, parentFirst, announceFirst}},
        {"answers only, then announces", {answersFirst, answersFirst, announceFirst}},
        {"standby becomes master after a management answer",
         {announceFirst, standbyAnswers, standbyAnnounces, standbyAnswers}},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.name);
        TearDown();
        SetUp();
        for (const auto& step : order.steps)
            step(*this);
        standbyAnswers(*this);
        model::Scope* scope = current().scopes.items().front();
        model::Instance* gm = current().findInstance(gmClock, 1, nullptr);
        model::Instance* standby = current().findInstance(standbyClock, 1, nullptr);
        ASSERT_NE(gm, nullptr);
        ASSERT_NE(standby, nullptr);
        ASSERT_EQ(standby->portState, PortState::uncalibrated);
        ASSERT_EQ(scope->grandmasterIdentity, gmClock);

        // The grandmaster dies: the standby announces, then the old one ages.
        standbyAnnounces(*this);
        EXPECT_EQ(standby->portState, PortState::master);
        EXPECT_EQ(changeovers(), 0u);
        gm->setPortState(PortState::passive, true, false, 0);
        ASSERT_EQ(changeovers(), 1u);
        EXPECT_EQ(scope->grandmasterInstance, standby);
        const std::string brief = eventsOf(EventKind::grandmasterChangeover).front()->brief;
        EXPECT_NE(brief.find("(025100fffe00000a) to "), std::string::npos) << brief;
        EXPECT_NE(brief.find("(025100fffe00000b)"), std::string::npos) << brief;
    }
}

// One management cycle after the grandmaster was restarted (Listening) or has met a better
// clock (Uncalibrated): its slave still names it as parent, as ptp4l does until its own
// receipt time-out. Whatever the order of the three answers, the grandmaster has the state
// of its own answer, with one state change and the one true changeover (to none).
TEST_F(GrandmasterAtStart, OwnAnswerOutranksTheChildsParentDataInEveryOrder)
{
    for (const std::int32_t state : {PortState::listening, PortState::uncalibrated}) {
        std::string order = "CPS";  // C: the slave's parent data, P: its port answer, S: the grandmaster's
        do {
            SCOPED_TRACE(std::string(portStateName(state)) + " " + order);
            TearDown();
            SetUp();
            announce(gmClock, 100);
            portAnswer(gmClock, PortState::master, 1);
            portAnswer(slaveClock, PortState::slave, 1);
            slaveParentDataSet(1);
            model::Instance* gm = current().findInstance(gmClock, 1, nullptr);
            ASSERT_NE(gm, nullptr);
            ASSERT_EQ(current().scopes.items().front()->grandmasterIdentity, gmClock);
            const std::size_t states = eventsOf(EventKind::portStateChanged).size();
            const std::size_t qualities = eventsOf(EventKind::grandmasterQualityChanged).size();

            seconds += 2;
            for (const char answer : order) {
                if (answer == 'C')
                    slaveParentDataSet(2);
                else if (answer == 'P')
                    portAnswer(slaveClock, PortState::slave, 2);
                else
                    portAnswer(gmClock, state, 2);
            }
            EXPECT_EQ(gm->portState, state);
            EXPECT_EQ(eventsOf(EventKind::portStateChanged).size(), states + 1);
            EXPECT_EQ(eventsOf(EventKind::grandmasterQualityChanged).size(), qualities);
            const auto changes = eventsOf(EventKind::grandmasterChangeover);
            EXPECT_EQ(changes.size(), 1u);
            if (!changes.empty()) {
                EXPECT_NE(changes.back()->brief.find("(025100fffe00000a) to none"), std::string::npos);
            }
            model::Instance* slave = current().findInstance(slaveClock, 1, nullptr);
            ASSERT_NE(slave, nullptr);
            EXPECT_EQ(slave->parent, gm);  // linked as the slave says
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// A grandmaster held Master by its answer (management every 30 s) meets a better clock: its
// Delay_Req, which only a receiver sends, ends that Master at once, in one state change to
// Uncalibrated; neither the new master's Delay_Resp nor the next answer adds another. A
// Pdelay_Req, which masters send as well, leaves it Master.
TEST_F(GrandmasterAtStart, ReceiverTrafficAfterItsAnswerEndsAnAnsweredMaster)
{
    const struct {
        std::uint8_t messageType;
        std::int32_t state;
        std::size_t changes;
    } rows[] = {{1, PortState::uncalibrated, 1}, {2, PortState::master, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.messageType));
        TearDown();
        SetUp();
        managementInterval = 30;
        announce(gmClock, 100);
        portAnswer(gmClock, PortState::master, 1);
        model::Instance* gm = current().findInstance(gmClock, 1, nullptr);
        ASSERT_NE(gm, nullptr);
        ASSERT_TRUE(gm->evidence.external());
        ASSERT_NE(gm->evidence.at, 0);
        const std::size_t before = eventsOf(EventKind::portStateChanged).size();

        seconds += 3;
        announce(betterClock, 50);
        process(from(gmClock, row.messageType));
        EXPECT_EQ(gm->portState, row.state);
        // The better master answers the request; the next cycle's answer says Uncalibrated.
        delayResponse(betterClock, gmClock);
        if (row.state == PortState::uncalibrated) {
            seconds += 27;
            portAnswer(gmClock, PortState::uncalibrated, 2);
        }
        EXPECT_EQ(gm->portState, row.state);
        EXPECT_EQ(eventsOf(EventKind::portStateChanged).size(), before + row.changes);
    }
}

// A better clock joins: every master answers the slave's multicast Delay_Req. While the
// slave's own answers say whose it is, another master's Delay_Resp changes neither its
// parent nor its grandmaster quality; its next parent data set, once ptp4l has switched
// it, does, once. Without management the Delay_Resp is all there is to go by.
TEST_F(GrandmasterAtStart, AnotherMastersDelayResponseLeavesTheParentTheSlavesOwnAnswerGives)
{
    for (const std::uint32_t interval : {1u, 2u, 5u, 0u}) {
        SCOPED_TRACE(interval);
        TearDown();
        SetUp();
        managementInterval = interval;
        const bool managed = interval != 0;
        announce(gmClock, 100);
        if (managed) {
            portAnswer(slaveClock, PortState::uncalibrated, 1);
            slaveParentDataSet(1);
        }
        delayResponse(gmClock, slaveClock);
        model::Instance* slave = current().findInstance(slaveClock, 1, nullptr);
        model::Instance* gm = current().findInstance(gmClock, 1, nullptr);
        ASSERT_NE(slave, nullptr);
        ASSERT_EQ(slave->parent, gm);
        const std::size_t qualities = eventsOf(EventKind::grandmasterQualityChanged).size();

        for (int k = 0; k < 3; ++k) {
            announce(betterClock, 50);
            delayResponse(betterClock, slaveClock);
            delayResponse(gmClock, slaveClock);
        }
        model::Instance* better = current().findInstance(betterClock, 1, nullptr);
        if (!managed) {
            EXPECT_EQ(slave->parent, better);
            continue;
        }
        EXPECT_EQ(slave->parent, gm);
        EXPECT_EQ(slave->grandmasterQuality.priority1, 100);
        EXPECT_EQ(eventsOf(EventKind::grandmasterQualityChanged).size(), qualities);

        seconds += interval;
        portAnswer(slaveClock, PortState::uncalibrated, 2);
        slaveParentDataSet(2, betterClock, 50);
        delayResponse(betterClock, slaveClock);
        EXPECT_EQ(slave->parent, better);
        EXPECT_EQ(slave->grandmasterQuality.priority1, 50);
        EXPECT_EQ(eventsOf(EventKind::grandmasterQualityChanged).size(), qualities + 1);
    }
}

// A state from supervision or the enforced parent is no management answer: the port's
// announces do not override it.
TEST_F(GrandmasterAtStart, AnnouncesDoNotOverrideSupervisedState)
{
    announce(gmClock, 100);
    model::Instance* gm = current().findInstance(gmClock, 1, nullptr);
    ASSERT_NE(gm, nullptr);
    gm->setPortState(PortState::slave, true, true, 0);
    announce(gmClock, 100);
    EXPECT_EQ(gm->portState, PortState::slave);
    // A management answer of the port, then its announce: the announce is newer.
    portAnswer(gmClock, PortState::slave, 5);
    announce(gmClock, 100);
    EXPECT_EQ(gm->portState, PortState::master);
}

// The scope takes no Master whose grandmaster quality is not known, neither as the one
// offered nor as a replacement; it takes it once the quality is known.
TEST_F(GrandmasterAtStart, MasterWithoutQualityIsNoGrandmaster)
{
    model::Scope* scope = current().getScope(model::Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
    const auto master = [&](std::uint8_t n) {
        model::Device* d = current().getDevice(identity(n), false);
        model::Instance* i = current().getInstance(d, 1, scope, false);
        i->stepsRemoved = 0;
        return i;
    };
    model::Instance* a = master(1);
    model::Instance* b = master(2);
    a->setPortState(PortState::master, true, true, 0);
    EXPECT_EQ(scope->grandmasterInstance, nullptr);
    EXPECT_FALSE(scope->grandmasterKnown);

    a->setGrandmasterQuality({1, 128, 6, 0x21, 0x4E5D, 128, a->device->clockIdentity});
    EXPECT_EQ(scope->grandmasterInstance, a);
    EXPECT_TRUE(scope->grandmasterKnown);
    EXPECT_EQ(scope->grandmasterIdentity, a->device->clockIdentity);

    // b is Master without quality: when a leaves, b is not its replacement.
    b->setPortState(PortState::master, true, true, 0);
    a->setPortState(PortState::passive, true, false, 0);
    EXPECT_EQ(scope->grandmasterInstance, nullptr);
    EXPECT_EQ(changeovers(), 1u);  // a to none
    b->setGrandmasterQuality({1, 100, 6, 0x21, 0x4E5D, 128, b->device->clockIdentity});
    EXPECT_EQ(scope->grandmasterInstance, b);
    EXPECT_EQ(changeovers(), 2u);  // none to b
    // The same quality again changes nothing.
    b->setGrandmasterQuality({1, 100, 6, 0x21, 0x4E5D, 128, b->device->clockIdentity});
    EXPECT_EQ(changeovers(), 2u);
}

} // namespace
} // namespace qv2::test
