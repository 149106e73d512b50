// A port's silence counts only over time its capture watched, and only over cycles of ours
// that reached it: how the port is known (its own Announces, its own answers to our cycles,
// or another port's report of it) against what the monitor missed (a data set lost while
// the others come, its own stop with and without a backlog, frames its ring lost, its
// capture's restart, a second capture's cycles in the scope), and whether the port leaves
// and when. The network is played through the service's intake second by second, with a
// capture's watch as the live capture and its sender keep it.
#include <cctype>
#include <functional>
#include <memory>
#include <vector>

#include "ModelFixture.h"
#include "capture/CaptureLosses.h"
#include "capture/CaptureWatch.h"
#include "capture/PtpVocabulary.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/Scope.h"

namespace qv2::test::evidence {
namespace {

using model::Instance;

constexpr std::int64_t second = 1000000000;
constexpr std::int64_t step = second / 4;
constexpr std::int64_t t0 = 1800000000 * second;
constexpr std::int64_t warmUp = 120 * second;
constexpr std::int64_t never = -1;

// The clocks: a grandmaster heard by its Announces (4/s) that answers every cycle, a Master
// heard by its Announces (4/s), a slave known only from its answers to our cycles, and the
// Master known only from that slave's parent data set.
constexpr std::uint8_t gmClock = 1, announcing = 2, answering = 3, reported = 4;

enum class Known { traffic, answers, report };
enum class Missed {
    nothing,
    otherDataSets,    // the port's PORT_DATA_SET answers lost, its others come
    stoppedBacklog,   // the service stopped: no cycles sent, frames read late with their capture times
    stoppedIdle,      // the service stopped, nothing captured meanwhile
    ringLoss,         // frames lost by the ring (a loss episode), cycles sent meanwhile
    restart,          // the capture restarted (no frames, no cycles)
    secondCapture,    // a second capture's cycles in the scope, and one cycle of ours lost
};

struct Row {
    const char* what;
    Known known;
    Missed missed;
    std::uint32_t interval;  // management, s
    std::int64_t window;     // how long the monitor missed it, s
    std::int64_t diesAt;     // the port dies this long after the window began (s); never
    std::int64_t leavesFrom, leavesTo;  // its departure, s after the window began; never
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.what;
}

class EvidenceTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        service->fileImport = true;  // no watchdog thread: the test runs every pass
    }

    static ClockIdentity clockOf(std::uint8_t clock)
    {
        return {0x02, 0x51, 0x00, 0xFF, 0xFE, 0x00, 0x77, clock};
    }
    Instance* port(std::uint8_t clock) { return current().findInstance(clockOf(clock), 1, nullptr); }

    // One frame of clock (messageType, Layer 2, domain 0) captured at captured, read at read,
    // through the capture of watch.
    void deliver(std::uint8_t clock, std::uint8_t messageType, std::int64_t captured, std::int64_t read,
                 capture::CaptureWatch& watch, const std::vector<Tlv>& tlvs = {}, std::int32_t cycleSequence = -1,
                 const std::function<void(Packet&, capture::Arrival&)>& patch = {})
    {
        FrameSpec spec;
        spec.wire = Wire::l2;
        spec.messageType = messageType;
        spec.clockIdentity = clockOf(clock);
        spec.sequenceId = cycleSequence >= 0 ? static_cast<std::uint16_t>(cycleSequence) : ++sequence[clock];
        spec.tlvs = tlvs;
        if (messageType == 13) {
            spec.management = 2;  // RESPONSE
            spec.target = ownProbeTarget;
        }
        Packet* p = packet(spec);
        if (messageType == 11) {
            // 4 Announces a second, the clock its own grandmaster.
            p->data()[14 + 33] = static_cast<std::uint8_t>(-2);
            std::copy(spec.clockIdentity.begin(), spec.clockIdentity.end(), p->data() + 14 + 34 + 19);
        }
        p->setCaptureTimestamp({captured / second, static_cast<std::int32_t>(captured % second)});
        p->setProcessingTimestamp({read / second, static_cast<std::int32_t>(read % second)});
        capture::Arrival arrival{&watch, watch.id()};
        if (messageType == 13) {
            p->interval = interval;
            p->flags |= PacketFlag::answersOwnRequest;  // as the capture marks them
            arrival.cycle = watch.cycleOf(static_cast<std::uint16_t>(cycleSequence));
        }
        if (patch)
            patch(*p, arrival);
        service->takePackets(&p, 1, arrival);
        // As the capture does once its hold of the data lock ends.
        service->runBacklogAgeing();
    }

    // A management answer of clock with one data set (id, dataField), to the cycle sequence.
    std::vector<Tlv> dataSet(std::uint16_t id, std::vector<std::uint8_t> data)
    {
        std::vector<std::uint8_t> value(2, 0);
        put16(value, 0, id);
        value.insert(value.end(), data.begin(), data.end());
        return {{0x0001, value}};
    }
    std::vector<Tlv> portDataSet(std::uint8_t clock, std::int32_t state)
    {
        std::vector<std::uint8_t> data(26, 0);
        const ClockIdentity identity = clockOf(clock);
        std::copy(identity.begin(), identity.end(), data.begin());
        data[9] = 1;
        data[10] = static_cast<std::uint8_t>(state);
        data[11] = static_cast<std::uint8_t>(-2);  // Delay_Req 4/s
        data[20] = static_cast<std::uint8_t>(-2);
        data[21] = 3;
        data[22] = static_cast<std::uint8_t>(-2);
        data[23] = DelayMechanism::e2e;
        data[25] = 2;
        return dataSet(0x2004, data);
    }
    std::vector<Tlv> parentDataSet(std::uint8_t parent)
    {
        std::vector<std::uint8_t> data(32, 0);
        const ClockIdentity identity = clockOf(parent);
        std::copy(identity.begin(), identity.end(), data.begin());
        data[9] = 1;
        data[18] = 100;  // grandmasterPriority1
        data[19] = 6;
        std::copy(identity.begin(), identity.end(), data.begin() + 24);
        return dataSet(0x2002, data);
    }

    // Every instance's watchdog past its start-up, as the pool has them.
    void schedule()
    {
        const auto start = model::WatchdogPool::Clock::now();
        for (Instance* instance : current().instances.items())
            if (!current().watchdogs.scheduled(instance))
                current().watchdogs.addManual(instance, start);
        current().watchdogs.runDue(start, 1000);
        current().watchdogs.runDue(start + model::WatchdogPool::tick, 1000);
    }

    void passes(std::int64_t at)
    {
        const std::vector<Instance*> all(current().instances.items().begin(), current().instances.items().end());
        for (Instance* instance : all)
            instance->watchdogTick(at);
    }

    // The state changes of clock's port so far.
    std::vector<event::Event*> changesOf(std::uint8_t clock)
    {
        std::vector<event::Event*> changes;
        for (event::Event* e : eventsOf(EventKind::portStateChanged))
            if (e->instance && e->instance == port(clock))
                changes.push_back(e);
        return changes;
    }

    std::uint32_t interval = 2;
    std::uint16_t sequence[256] = {};
};

class WatchedEvidence : public EvidenceTest, public ::testing::WithParamInterface<Row> {};

TEST_P(WatchedEvidence, APortLeavesOnlyOverTimeItsCaptureWatched)
{
    const Row& row = GetParam();
    interval = row.interval;
    auto watch = std::make_shared<capture::CaptureWatch>();
    auto other = std::make_shared<capture::CaptureWatch>();
    const std::int64_t I = std::int64_t{row.interval} * second;
    const std::int64_t tE = t0 + warmUp;
    const std::int64_t tW = tE + row.window * second;
    const std::int64_t dies = row.diesAt == never ? INT64_MAX : tE + row.diesAt * second;
    const std::int64_t end = tW + 4 * I + 30 * second;
    const std::uint8_t clock = row.known == Known::traffic ? announcing : row.known == Known::answers ? answering : reported;
    const bool stopped = row.missed == Missed::stoppedBacklog || row.missed == Missed::stoppedIdle;
    const auto inWindow = [&](std::int64_t t) { return t >= tE && t < tW; };
    // Frames captured during a stop with a backlog, read when it ends.
    struct Held {
        std::uint8_t clock;
        std::uint8_t type;
        std::int64_t at;
    };
    std::vector<Held> backlog;
    std::uint16_t cycleId = 0x100, otherId = 0x8000;
    std::int64_t nextCycle = t0, nextOther = t0 + I / 2;
    std::int64_t cycleAt = 0;
    std::int32_t cycleSequence = -1;
    bool scheduled = false;
    std::int64_t left = 0;
    for (std::int64_t t = t0; t < end; t += step) {
        const bool missing = inWindow(t);
        if (row.missed == Missed::restart && t == tE)
            watch->stopped(t);
        if (row.missed == Missed::restart && t == tW)
            watch->started(t);
        if (row.missed == Missed::ringLoss && t == tE)
            watch->lossBegan(t);
        if (row.missed == Missed::ringLoss && t == tW)
            watch->lossEnded(t);
        // Our cycles: none while the service or its capture is stopped.
        if (t >= nextCycle) {
            nextCycle += I;
            if (!(missing && (stopped || row.missed == Missed::restart))) {
                cycleSequence = cycleId++;
                cycleAt = t;
                watch->cycleSent(static_cast<std::uint16_t>(cycleSequence), t, row.interval);
            }
        }
        if (row.missed == Missed::secondCapture && t >= nextOther) {
            nextOther += I;
            other->cycleSent(otherId, t, row.interval);
            deliver(gmClock, 13, t + second / 10, t + second / 10, *other, dataSet(0x2003, {0, 37, 0, 0xA0}), otherId);
            ++otherId;
        }
        // What the network sends in this step; lost frames and frames of a stop never come
        // now (a backlog's come when it ends).
        const bool lost = missing && (row.missed == Missed::ringLoss || row.missed == Missed::restart ||
                                      row.missed == Missed::stoppedIdle);
        const auto send = [&](std::uint8_t from, std::uint8_t type, const std::vector<Tlv>& tlvs = {}) {
            if (lost)
                return;
            if (missing && row.missed == Missed::stoppedBacklog) {
                if (type != 13)
                    backlog.push_back({from, type, t});
                return;
            }
            deliver(from, type, t, t, *watch, tlvs, type == 13 ? cycleSequence : -1);
        };
        send(gmClock, 11);
        if (t < dies)
            send(announcing, 11);
        if (cycleAt != 0 && t == cycleAt)
            send(gmClock, 13, dataSet(0x2003, {0, 37, 0, 0xA0}));
        if (cycleAt != 0 && t == cycleAt + step && t < dies) {
            // The slave answers its time properties, then its parent and its port state.
            send(answering, 13, dataSet(0x2003, {0, 37, 0, 0xA0}));
            if (!(missing && (row.missed == Missed::otherDataSets || row.missed == Missed::secondCapture))) {
                send(answering, 13, parentDataSet(reported));
                send(answering, 13, portDataSet(answering, PortState::slave));
            }
        }
        if (stopped && missing)
            continue;  // the service stands still: no pass
        if (stopped && t == tW) {
            // The backlog read at once, each frame at its capture time.
            for (const Held& h : backlog)
                deliver(h.clock, h.type, h.at, t, *watch);
            backlog.clear();
        }
        if (!scheduled && t >= t0 + 10 * second) {
            auto data = lockData();
            schedule();
            scheduled = true;
            service->fileImport = false;  // a live capture from here on: backlogs age in capture time
        }
        if (scheduled)
            passes(t);
        if (t == tE - step) {
            ASSERT_NE(port(clock), nullptr);
            ASSERT_EQ(port(clock)->portState, row.known == Known::answers ? PortState::slave : PortState::master)
                << (port(reported) ? port(reported)->portState : -2);
            ASSERT_TRUE(changesOf(clock).empty()) << "changed before the row began";
        }
        // A departure on the wall clock shows at this step; one judged in capture time (a
        // backlog) is dated so.
        if (t >= tE && left == 0 && !changesOf(clock).empty()) {
            const event::Event* e = changesOf(clock).back();
            const std::int64_t dated = e->seconds * second + e->nanoseconds;
            left = dated >= t0 ? dated : t;
        }
    }
    if (row.leavesFrom == never) {
        EXPECT_EQ(left, 0) << (left - tE) / 1e9 << " s after it began";
        return;
    }
    ASSERT_NE(left, 0);
    EXPECT_GE(left, tE + row.leavesFrom * second) << (left - tE) / 1e9 << " s after it began";
    EXPECT_LE(left, tE + row.leavesTo * second) << (left - tE) / 1e9 << " s after it began";
}

const Row rows[] = {
    // Nothing missed: alive; dead: gone by its own rule.
    {"Announces, nothing missed", Known::traffic, Missed::nothing, 2, 0, never, never, never},
    {"Announces, the port dies", Known::traffic, Missed::nothing, 2, 0, 0, 2, 4},
    {"answers at 2 s, nothing missed", Known::answers, Missed::nothing, 2, 0, never, never, never},
    {"answers at 2 s, the port dies: within three intervals", Known::answers, Missed::nothing, 2, 0, 0, 3, 6},
    {"answers at 30 s, the port dies: within three intervals", Known::answers, Missed::nothing, 30, 0, 0, 58, 90},
    {"reported, nothing missed", Known::report, Missed::nothing, 2, 0, never, never, never},
    // A data set lost while the others come: the port answers every cycle.
    {"answers at 2 s, PORT_DATA_SET lost 60 s", Known::answers, Missed::otherDataSets, 2, 60, never, never, never},
    {"answers at 30 s, PORT_DATA_SET lost 240 s", Known::answers, Missed::otherDataSets, 30, 240, never, never,
     never},
    {"reported, its slave's PORT_DATA_SET lost 60 s", Known::report, Missed::otherDataSets, 2, 60, never, never,
     never},
    // The monitor's own stop: a cycle not sent is no cycle missed.
    {"Announces, stopped 45 s with a backlog", Known::traffic, Missed::stoppedBacklog, 2, 45, never, never, never},
    {"answers at 2 s, stopped 45 s with a backlog", Known::answers, Missed::stoppedBacklog, 2, 45, never, never,
     never},
    {"answers at 30 s, stopped 180 s with a backlog", Known::answers, Missed::stoppedBacklog, 30, 180, never, never,
     never},
    {"answers at 2 s, stopped 45 s, nothing captured", Known::answers, Missed::stoppedIdle, 2, 45, never, never,
     never},
    {"reported, stopped 45 s with a backlog", Known::report, Missed::stoppedBacklog, 2, 45, never, never, never},
    {"Announces, the port dies 10 s into a stop: at its capture time", Known::traffic, Missed::stoppedBacklog, 2, 45,
     10, 12, 14},
    {"answers at 2 s, the port dies 10 s into a stop: after the stop", Known::answers, Missed::stoppedBacklog, 2,
     45, 10, 45 + 4, 45 + 6},
    // Frames the ring lost: time the capture did not watch.
    {"Announces, the ring lost 120 s", Known::traffic, Missed::ringLoss, 2, 120, never, never, never},
    {"answers at 2 s, the ring lost 120 s", Known::answers, Missed::ringLoss, 2, 120, never, never, never},
    {"Announces, the port dies while the ring loses: after the loss", Known::traffic, Missed::ringLoss, 2, 120, 10,
     120 + 2, 120 + 4},
    // The capture's restart.
    {"Announces at 4/s, the capture restarts for 3 s", Known::traffic, Missed::restart, 2, 3, never, never, never},
    {"answers at 2 s, the capture restarts for 3 s", Known::answers, Missed::restart, 2, 3, never, never, never},
    // A second capture's cycles, and one cycle of ours lost.
    {"answers at 2 s, a second capture's cycles, one cycle lost", Known::answers, Missed::secondCapture, 2, 2, never,
     never, never},
    {"answers at 30 s, a second capture's cycles, one cycle lost", Known::answers, Missed::secondCapture, 30, 30,
     never, never, never},
};

INSTANTIATE_TEST_SUITE_P(Rows, WatchedEvidence, ::testing::ValuesIn(rows), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name + "_" + std::to_string(info.index);
});

// A master that hung answers the Delay_Req queued meanwhile in a burst when it resumes: the
// requester, a backup that announced itself since its last request, keeps its state and the
// scope its grandmaster. A response to a request sent after its last Announce still makes a
// receiver of it, and so does one whose requester's requests were never heard.
TEST_F(EvidenceTest, AStaleDelayRespBurstMovesNoGrandmaster)
{
    const struct {
        const char* what;
        bool requestsHeard;   // the backup's Delay_Req while it followed the master
        bool requestsAgain;   // and one after its last Announce
        std::int32_t state;   // the backup's state after the burst
    } rows[] = {
        {"a burst answering requests older than its Announces", true, false, PortState::master},
        {"a response to a request after its last Announce", true, true, PortState::slave},
        {"its requests were never heard", false, false, PortState::slave},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        auto watch = std::make_shared<capture::CaptureWatch>();
        std::int64_t t = t0;
        // The master leads for 20 s, its backup following it and asking for the delay.
        for (; t < t0 + 20 * second; t += step) {
            deliver(gmClock, 11, t, t, *watch);
            if (row.requestsHeard)
                deliver(announcing, 1, t, t, *watch);
        }
        // It hangs; its backup takes over once it has aged and announces itself.
        for (; t < t0 + 40 * second; t += step) {
            deliver(announcing, 11, t, t, *watch, {}, -1, [](Packet& p, capture::Arrival&) {
                p.data()[14 + 34 + 13] = 150;  // grandmasterPriority1: worse than the master's
            });
            for (Instance* i : {port(gmClock), port(announcing)})
                i->watchdogPass(t);
        }
        ASSERT_EQ(port(gmClock)->portState, PortState::passive);
        ASSERT_EQ(port(announcing)->portState, PortState::master);
        if (row.requestsAgain)
            deliver(announcing, 1, t, t, *watch);
        const model::Scope* scope = port(announcing)->scope;
        ASSERT_EQ(scope->grandmasterIdentity, clockOf(announcing));
        const std::size_t changeovers = eventsOf(EventKind::grandmasterChangeover).size();
        // The master resumes with a burst of responses to the backup's requests.
        for (int k = 0; k < 8; ++k)
            deliver(gmClock, 9, t, t, *watch, {}, -1, [&](Packet& p, capture::Arrival&) {
                const ClockIdentity requester = clockOf(announcing);
                std::copy(requester.begin(), requester.end(), p.data() + 14 + 34 + 10);
                p.data()[14 + 34 + 18] = 0;
                p.data()[14 + 34 + 19] = 1;
            });
        EXPECT_EQ(port(announcing)->portState, row.state);
        if (row.state == PortState::master) {
            EXPECT_EQ(scope->grandmasterIdentity, clockOf(announcing));
            EXPECT_EQ(eventsOf(EventKind::grandmasterChangeover).size(), changeovers);
        }
    }
}

// A sequence gap over frames the capture lost is the capture's, not the clock's: an
// Announce after a loss episode raises no gap; the same gap with nothing lost does.
TEST_F(EvidenceTest, ASequenceGapOverFramesTheCaptureLostIsNotTheClocks)
{
    for (const bool lost : {true, false}) {
        SCOPED_TRACE(lost ? "frames lost between the two" : "nothing lost");
        TearDown();
        SetUp();
        auto watch = std::make_shared<capture::CaptureWatch>();
        const auto start = capture::CaptureLosses::Clock::now();
        capture::CaptureLosses losses("qm0", std::chrono::milliseconds(20), watch.get());
        losses.noteStatistics(0, 0, 100, t0, start, start);
        if (lost)
            losses.noteStatistics(7, 0, 150, t0 + second, {}, start + std::chrono::milliseconds(10));
        std::uint64_t ordinal = 90;
        for (const std::uint16_t id : {1, 2, 3, 40}) {
            deliver(gmClock, 11, t0 + ordinal * second / 100, t0 + ordinal * second / 100, *watch, {}, -1,
                    [&](Packet& p, capture::Arrival& arrival) {
                        p.data()[14 + 30] = static_cast<std::uint8_t>(id >> 8);
                        p.data()[14 + 31] = static_cast<std::uint8_t>(id);
                        arrival.ordinal = ordinal;
                        arrival.losses = &losses;
                    });
            ordinal += id == 3 ? 70 : 1;
        }
        EXPECT_EQ(eventsOf(EventKind::uncontinuousSequenceID).size(), lost ? 0u : 1u);
    }
}

// Behind a boundary clock (bc) at 30 s: the grandmaster g is known only from its answers
// that bc relays, bc's port 2 is heard announcing g, and slave s follows port 2. g dies; bc
// announces itself on port 2 a few seconds later. Its own Announce is first-hand word: the
// scope's grandmaster is bc from that Announce on, g goes Passive, and an older answer of s
// that still names g brings nothing back.
TEST_F(EvidenceTest, AClocksOwnAnnouncesWinOverAgedAnswers)
{
    constexpr std::uint8_t g = 1, bc = 5, s = answering;
    interval = 30;
    auto watch = std::make_shared<capture::CaptureWatch>();
    const auto portNumber = [](std::uint16_t number) {
        return [number](Packet& p, capture::Arrival&) { p.data()[14 + 29] = static_cast<std::uint8_t>(number); };
    };
    // bc's port 2 announces grandmaster (gm, stepsRemoved steps, priority1 p1).
    const auto announce = [&](std::int64_t at, std::uint8_t gm, std::uint16_t steps, std::uint8_t p1) {
        deliver(bc, 11, at, at, *watch, {}, -1, [&](Packet& p, capture::Arrival&) {
            const ClockIdentity identity = clockOf(gm);
            std::copy(identity.begin(), identity.end(), p.data() + 14 + 34 + 19);
            p.data()[14 + 34 + 13] = p1;
            p.data()[14 + 34 + 27] = static_cast<std::uint8_t>(steps >> 8);
            p.data()[14 + 34 + 28] = static_cast<std::uint8_t>(steps);
            p.data()[14 + 29] = 2;
        });
    };
    std::uint16_t cycle = 0x300;
    const auto answers = [&](std::int64_t at, bool gAlive) {
        watch->cycleSent(cycle, at, interval);
        if (gAlive)
            deliver(g, 13, at, at, *watch, portDataSet(g, PortState::master), cycle);
        deliver(bc, 13, at, at, *watch, portDataSet(bc, gAlive ? PortState::slave : PortState::master), cycle,
                portNumber(1));
        deliver(s, 13, at + step, at + step, *watch, parentDataSet(bc), cycle);
        deliver(s, 13, at + step, at + step, *watch, portDataSet(s, PortState::slave), cycle);
        ++cycle;
    };
    std::int64_t t = t0;
    for (; t < t0 + 90 * second; t += step) {
        if ((t - t0) % (30 * second) == 0)
            answers(t, true);
        announce(t, g, 1, 100);
        for (Instance* i : current().instances.items())
            i->watchdogPass(t);
    }
    Instance* gm = current().findInstance(clockOf(g), 1, nullptr);
    ASSERT_NE(gm, nullptr);
    ASSERT_EQ(gm->portState, PortState::master);
    const model::Scope* scope = gm->scope;
    ASSERT_EQ(scope->grandmasterIdentity, clockOf(g));
    // g dies at once; bc announces itself 4 s later.
    const std::int64_t takeover = t + 4 * second;
    std::int64_t tookOver = 0;
    for (; t < t0 + 150 * second; t += step) {
        if ((t - t0) % (30 * second) == 0)
            answers(t, false);
        if (t >= takeover)
            announce(t, bc, 0, 120);
        for (Instance* i : current().instances.items())
            i->watchdogPass(t);
        if (!tookOver && scope->grandmasterIdentity == clockOf(bc))
            tookOver = t;
    }
    ASSERT_NE(tookOver, 0);
    EXPECT_LE(tookOver, takeover + second) << "bc's own Announce names it";
    EXPECT_EQ(gm->portState, PortState::passive);
    EXPECT_EQ(eventsOf(EventKind::grandmasterChangeover).size(), 1u) << "to bc, and none back";
    const Instance* slave = current().findInstance(clockOf(s), 1, nullptr);
    ASSERT_NE(slave, nullptr);
    EXPECT_NE(slave->grandmaster, gm);
}

} // namespace
} // namespace qv2::test::evidence
