// The watchdog's rules, driven by calling one pass at a chosen time: instances are made
// while a capture file is "imported", so no watchdog thread of their own interferes.
#include <cmath>
#include <functional>

#include "ModelFixture.h"
#include "capture/PtpVocabulary.h"
#include "foundation/Logger.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/Scope.h"
#include "supervision/SupervisionResponse.h"
#include "support/TestSupport.h"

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
        {2, 20 * second},      {7, 640 * second},          {-8, INT64_MAX},  {-128, INT64_MAX},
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
    }

    // count messages of kind one interval apart, stating none, the newest arriving age ns
    // before now. An interval outside the PTP range is told as an answer tells it, over
    // messages a second apart.
    static void traffic(Instance* instance, std::int32_t kind, int count, std::int64_t age, std::int8_t interval)
    {
        const bool sent = model::isDeclarableInterval(interval);
        const std::int64_t step = sent ? static_cast<std::int64_t>(std::ldexp(1.0, interval) * 1e9) : second;
        for (int i = 0; i < count; ++i)
            instance->runs.note(kind, now - age - (count - 1 - i) * step, model::noDeclaredInterval);
        if (!sent)
            instance->runs.assign(kind, interval);
    }

    // A message of port clock:1 (messageType, Layer 2), processed at ns as the dataset
    // does for the sender; patch edits the frame first.
    Instance* deliver(std::uint8_t clock, std::uint8_t messageType, std::int64_t at,
                      const std::vector<Tlv>& tlvs = {}, const std::function<void(Packet&)>& patch = {})
    {
        FrameSpec spec;
        spec.wire = Wire::l2;
        spec.messageType = messageType;
        spec.clockIdentity[7] = clock;
        spec.sequenceId = ++sequenceId;
        spec.domain = domain;
        spec.tlvs = tlvs;
        if (messageType == 13) {
            spec.management = 2;  // RESPONSE
            spec.target = ownProbeTarget;
        }
        Packet* p = packet(spec);
        if (patch)
            patch(*p);
        p->setProcessingTimestamp({at / second, static_cast<std::int32_t>(at % second)});
        p->setCaptureTimestamp(p->processingTimestamp());
        model::Scope* scope = current().getScopeForPacket(*p);
        Instance* i = current().getInstance(current().getDevice(p->sourcePortIdentity(), false), 1, scope, false);
        current().addPacket(p);
        scope->addPacket(p);
        current().statistics.lastPacket = p;
        // Through a capture that knows our cycles from their answers, as a remote one does.
        capture::Arrival arrival{watch.get(), 1};
        if (model::answersOurCycle(*p))
            arrival.cycle = watch->answeredCycle(p->sequenceId(), at, p->interval);
        i->processPacket(p, arrival);
        current().statistics.lastPacket = nullptr;
        return i;
    }

    // An announce of port clock:1 stating logInterval.
    Instance* announce(std::uint8_t clock, std::int64_t at, std::int8_t logInterval)
    {
        return deliver(clock, 11, at, {}, [&](Packet& p) { p.data()[14 + 33] = static_cast<std::uint8_t>(logInterval); });
    }

    // The PORT_DATA_SET answer of port clock:1 giving state, announces every second and
    // delay requests every 2^delayLog s (E2E), received by a capture asking every interval
    // seconds; ours: an answer to a request the capture sent (it marks those). Sequence id
    // -1: the next of the fixture's.
    Instance* portAnswer(std::uint8_t clock, std::int32_t state, std::int64_t at, std::uint32_t interval,
                         bool ours = true, std::int32_t sequence = -1, std::int8_t delayLog = 0)
    {
        std::vector<std::uint8_t> value(2 + 26, 0);
        put16(value, 0, 0x2004);
        value[2 + 7] = clock;
        value[2 + 9] = 1;
        value[2 + 10] = static_cast<std::uint8_t>(state);
        value[2 + 11] = static_cast<std::uint8_t>(delayLog);
        value[2 + 21] = 3;
        value[2 + 23] = DelayMechanism::e2e;
        value[2 + 25] = 2;
        return deliver(clock, 13, at, {{0x0001, value}}, [&](Packet& p) { mark(p, interval, ours, sequence); });
    }

    // The TIME_PROPERTIES_DATA_SET answer of port clock:1 to our cycle with sequence id of a
    // capture asking every interval seconds.
    Instance* cycleAnswer(std::uint8_t clock, std::int64_t at, std::uint32_t interval, std::uint16_t sequence)
    {
        std::vector<std::uint8_t> value(2 + 4, 0);
        put16(value, 0, 0x2003);
        return deliver(clock, 13, at, {{0x0001, value}}, [&](Packet& p) { mark(p, interval, true, sequence); });
    }

    static void mark(Packet& p, std::uint32_t interval, bool ours, std::int32_t sequence)
    {
        p.interval = interval;
        if (ours)
            p.flags |= PacketFlag::answersOwnRequest;
        if (sequence >= 0) {
            p.data()[14 + 30] = static_cast<std::uint8_t>(sequence >> 8);
            p.data()[14 + 31] = static_cast<std::uint8_t>(sequence);
        }
    }

    Scope* v2 = nullptr;
    Scope* v1 = nullptr;
    std::shared_ptr<capture::CaptureWatch> watch = std::make_shared<capture::CaptureWatch>();
    std::uint16_t sequenceId = 0;
    std::uint8_t domain = 0;  // of the messages delivered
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
        {"master, 16 announces, interval -128: no interval rule, traffic flows", PortState::master, false, 0,
         MessageKind::announce, 16, second / 2, -128, PortState::master},
        {"master, 16 announces, interval -128, silent over 150 s", PortState::master, false, 0,
         MessageKind::announce, 16, quiet + 1, -128, PortState::passive},
        {"slave, E2E, 16 requests, interval 127: the 150 s rule", PortState::slave, false, 1, MessageKind::delayReq,
         16, quiet, 127, PortState::slave},
        {"slave, E2E, 16 requests, interval 127, over 150 s", PortState::slave, false, 1, MessageKind::delayReq, 16,
         quiet + 1, 127, PortState::unknown},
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

TEST_F(WatchdogTest, AStatedIntervalAgesAKindHoweverFewMessagesAreHeld)
{
    // The interval a port states in its headers counts from its first message; the measured
    // one, from 16 on. Either way a master ages after F x its interval, not after 150 s.
    const int counts[] = {1, 5, 15, 16, 40};
    const std::int8_t intervals[] = {-3, 0, 1};
    const std::pair<std::int32_t, std::int32_t> watched[] = {
        {PortState::master, MessageKind::announce}, {PortState::slave, MessageKind::delayReq}};
    std::uint8_t n = 1;
    for (const auto& [state, kind] : watched)
        for (const int count : counts)
            for (const std::int8_t interval : intervals) {
                const std::int64_t limit = model::intervalTimeout(interval);
                for (const std::int64_t age : {limit - 1, limit}) {
                    SCOPED_TRACE(testing::Message() << "state " << state << ", " << count << " held, interval "
                                                    << static_cast<int>(interval) << ", age " << age);
                    Instance* i = current().getInstance(current().getDevice(identity(n++), false), 1, v2, false);
                    i->delayMechanism = DelayMechanism::e2e;
                    i->portState = state;
                    traffic(i, kind, count, age, interval);
                    i->runs.declare(kind, interval);
                    i->watchdogPass(now);
                    const std::int32_t aged = state == PortState::master ? PortState::passive : PortState::unknown;
                    EXPECT_EQ(i->portState, age < limit ? state : aged);
                }
            }
}

TEST_F(WatchdogTest, WithoutAUsableStatedIntervalFewMessagesAgeAfter150Seconds)
{
    // 0x7F is what delay requests carry; -8 means nothing was stated.
    std::uint8_t n = 1;
    for (const std::int8_t stated : {std::int8_t{0x7F}, std::int8_t{-8}, std::int8_t{8}}) {
        for (const std::int64_t age : {150 * second, 150 * second + 1}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(stated) << " age " << age);
            Instance* i = current().getInstance(current().getDevice(identity(n++), false), 1, v2, false);
            i->portState = PortState::master;
            traffic(i, MessageKind::announce, 5, age, 0);
            i->runs.declare(MessageKind::announce, stated);
            i->watchdogPass(now);
            EXPECT_EQ(i->portState, age > 150 * second ? PortState::passive : PortState::master);
        }
    }
}

TEST_F(WatchdogTest, AClockThatComesBackAgesByTheIntervalItKeepsNotBySilencesBetweenItsLives)
{
    // Lives of a master, each some announces at its stated interval, with a silence between
    // them. However the lives and silences go, it ages F x its interval after its last
    // announce, and its interval reads as stated, never as a mean over a silence.
    struct LivesCase {
        const char* what;
        std::vector<int> lives;  // announces per life
        std::int64_t silence;    // seconds between the last announce of a life and the next
        std::int8_t interval;
        bool agedBetween;        // the watchdog saw each life time out
    };
    const LivesCase cases[] = {
        {"one short life (control)", {10}, 0, 1, false},
        {"one long life (control)", {40}, 0, 1, false},
        {"one long life at 1/8 s (control)", {40}, 0, -3, false},
        {"short lives, 40 s apart", {10, 10}, 40, 1, false},
        {"short lives, 10 min apart", {10, 10}, 600, 1, false},
        {"short lives, 26 min apart", {10, 10}, 1560, 1, false},
        {"three short lives, 40 s apart", {10, 10, 10}, 40, 1, false},
        {"a long life, then a short one 40 s later", {40, 10}, 40, 1, false},
        {"a short life, then a long one 26 min later", {10, 40}, 1560, 1, false},
        {"lives at 1/s, 40 s apart", {10, 10}, 40, 0, false},
        {"lives at 1/8 s, a minute apart", {40, 10}, 60, -3, false},
        {"a master that was a receiver for 30 s", {40, 10}, 30, 1, false},
        {"timed out, then back 40 s later", {10, 10}, 40, 1, true},
        {"timed out, then back 10 min later", {10, 10}, 600, 1, true},
        {"a silence under the time-out is no new life", {10, 10}, 8, 1, false},
    };
    std::uint8_t n = 1;
    for (const LivesCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t step = static_cast<std::int64_t>(std::ldexp(1.0, c.interval) * 1e9);
        const std::int64_t limit = model::intervalTimeout(c.interval);
        const std::uint8_t clock = n++;
        std::int64_t at = now;
        Instance* i = nullptr;
        for (std::size_t life = 0; life < c.lives.size(); ++life) {
            if (life > 0 && c.agedBetween) {
                i->watchdogPass(at - step + limit);
                ASSERT_EQ(i->portState, PortState::passive);
            }
            if (life > 0)
                at += c.silence * second - step;
            for (int k = 0; k < c.lives[life]; ++k, at += step)
                i = announce(clock, at, c.interval);
            ASSERT_EQ(i->portState, PortState::master);
        }
        const std::int64_t last = at - step;
        EXPECT_EQ(i->runs.interval(MessageKind::announce), c.interval);
        EXPECT_EQ(i->field("intervals")["announce"], std::string(messageRateText(c.interval)));
        i->watchdogPass(last + limit - 1);
        EXPECT_EQ(i->portState, PortState::master);
        i->watchdogPass(last + limit);
        EXPECT_EQ(i->portState, PortState::passive);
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
        i->evidence.holdUntil = c.holdUntil;
        traffic(i, MessageKind::delayReq, 3, 151 * second, 0);
        i->watchdogPass(now);
        EXPECT_EQ(i->portState, c.expected);
        EXPECT_EQ(i->evidence.holdUntil, c.holdAfter);
    }
}

TEST_F(WatchdogTest, AMasterHeldByItsOwnAnswerAgesOnceItsAnnouncesStopAfterIt)
{
    // Announces every second (limit 10 s), the last 11 s ago; the answers may pause 60 s,
    // a supervision hold runs 40 s more.
    struct HeldCase {
        const char* what;
        std::int64_t answerAge;  // 0: the hold came from supervision, not an answer
        std::int32_t expected;
    };
    const HeldCase cases[] = {
        {"answer as old as the last announce", 11 * second, PortState::passive},
        {"answer 5 s ago: alive 5 s ago", 5 * second, PortState::master},
        {"hold from supervision", 0, PortState::master},
    };
    std::uint8_t n = 1;
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.what);
        Instance* i = current().getInstance(current().getDevice(identity(n++), false), 1, v2, false);
        i->portState = PortState::master;
        traffic(i, MessageKind::announce, 20, 11 * second, 0);
        if (c.answerAge == 0) {
            i->evidence.word = model::Evidence::Word::record;
            i->evidence.holdUntil = now / second + 40;
        } else {
            i->evidence.word = model::Evidence::Word::answer;
            i->evidence.at = now - c.answerAge;
        }
        i->watchdogPass(now);
        EXPECT_EQ(i->portState, c.expected);
    }
}

TEST_F(WatchdogTest, AStateFromThePortsOwnMonitoringAnswersHoldsWhileTheyCome)
{
    // A node that answers monitoring requests as Master: its answers keep it Master, with or
    // without Announces, until they and its Announces have both gone quiet.
    struct AnswerCase {
        const char* what;
        int answers;                // held, one a second
        std::int64_t answerAge;     // of the last one
        int announces;              // held, one a second; 0: none
        std::int64_t announceAge;
        std::int32_t expected;
    };
    const AnswerCase cases[] = {
        {"answers only, the last a second ago", 5, second, 0, 0, PortState::master},
        {"a few answers only: 150 s", 5, 150 * second, 0, 0, PortState::master},
        {"a few answers only, over 150 s", 5, 152 * second, 0, 0, PortState::passive},
        {"answers measured at 1 s: 10 s", 16, 9 * second, 0, 0, PortState::master},
        {"answers measured at 1 s, quiet 11 s", 16, 11 * second, 0, 0, PortState::passive},
        {"announces quiet a minute, answers still coming", 5, second, 20, 60 * second, PortState::master},
        {"announces quiet since the last answer", 5, 11 * second, 20, 11 * second, PortState::passive},
        {"announces quiet 11 s, an answer 5 s ago", 5, 5 * second, 20, 11 * second, PortState::master},
    };
    std::uint8_t n = 1;
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.what);
        Instance* i = current().getInstance(current().getDevice(identity(n++), false), 1, v2, false);
        traffic(i, MessageKind::monitoringResp, c.answers, c.answerAge, c.answers >= 16 ? 0 : -8);
        Packet* answer = packet({});
        current().addPacket(answer);
        const std::int64_t at = now - c.answerAge;
        answer->setProcessingTimestamp({at / second, static_cast<std::int32_t>(at % second)});
        i->applyMonitoringState(PortState::master, *answer);
        ASSERT_EQ(i->portState, PortState::master);
        if (c.announces > 0)
            traffic(i, MessageKind::announce, c.announces, c.announceAge, 0);
        i->watchdogPass(now);
        EXPECT_EQ(i->portState, c.expected);
    }
}

TEST_F(WatchdogTest, AStateLastsAsLongAsTheEvidenceItRestsOn)
{
    // Announces and delay requests every second (time-out 10 s, as the answers state too).
    // Times count from the port's last answer, or from the end of its traffic without one.
    // Each case in a domain of its own, through a capture of its own.
    constexpr std::int64_t noTraffic = INT64_MIN;
    constexpr std::int64_t unanswered = -1;
    struct EvidenceCase {
        const char* what;
        std::int32_t state;           // given by the evidence: Master or Uncalibrated
        std::uint32_t interval;       // of the management requests, s (every live capture has one)
        bool ours;                    // the answers answer requests this service sent
        int answers;                  // the port's own PORT_DATA_SET answers, one each interval
        std::int64_t trafficStops;    // its own traffic stops this long after the last answer
        bool reported;                // a Master known only from this port's report of it
        int cycles;                   // later cycles of ours another port answers, one each interval
        std::int64_t ownInCycle;      // the port answers each of them (another data set) this long after
        std::int64_t leaves;          // the state ends this long after the port's last answer
        bool portDataSet = false;     // its answers in those cycles are PORT_DATA_SETs
        std::int8_t delayLog = 0;     // its Delay_Req interval
        std::int64_t cycleEvery = 0;  // the later cycles come this far apart (0: the interval)
        int skips = 0;                // the later cycle the port leaves unanswered (0: none)
    };
    const EvidenceCase cases[] = {
        {"own traffic", PortState::master, 2, true, 0, 0, false, 0, unanswered, 10 * second},
        {"own traffic of a receiver", PortState::uncalibrated, 2, true, 0, 0, false, 0, unanswered, 10 * second},
        {"own answers at 2 s: no earlier than its own time-out", PortState::uncalibrated, 2, true, 5, noTraffic,
         false, 0, unanswered, 10 * second},
        {"own answers at 5 s: three intervals", PortState::uncalibrated, 5, true, 5, noTraffic, false, 0, unanswered,
         15 * second},
        {"own answers at 30 s, nobody answers later: three intervals", PortState::master, 30, true, 3, noTraffic,
         false, 0, unanswered, 90 * second},
        // A remote peer may state any 32-bit interval; a packet keeps up to 0xFFFFFF s of it.
        {"a remote peer's largest interval: three of what the packet keeps, no overflow", PortState::master,
         0xFFFFFFFF, true, 1, noTraffic, false, 0, unanswered, 3 * std::int64_t{0xFFFFFF} * second},
        {"answers to another tool's requests with the capture's interval: 150 s", PortState::uncalibrated, 30, false,
         3, noTraffic, false, 0, unanswered, 150 * second + 1},
        {"answers at 60 s, traffic stops 40 s later", PortState::uncalibrated, 60, true, 2, 40 * second, false, 0,
         unanswered, 50 * second},
        {"answers at 60 s, the last one 5 s after the traffic", PortState::uncalibrated, 60, true, 2, -5 * second,
         false, 0, unanswered, 10 * second},
        {"a Master's answer 5 s after its announces", PortState::master, 60, true, 2, -5 * second, false, 0,
         unanswered, 10 * second},
        {"answers at 5 s, traffic that had timed out before", PortState::uncalibrated, 5, true, 5, -60 * second,
         false, 0, unanswered, 15 * second},
        {"reported by a port known from its traffic", PortState::uncalibrated, 2, true, 0, 0, true, 0, unanswered,
         10 * second},
        {"reported by a port known from its answers at 2 s", PortState::uncalibrated, 2, true, 5, noTraffic, true, 0,
         unanswered, 10 * second},
        {"reported by a port known from its answers at 30 s", PortState::uncalibrated, 30, true, 3, noTraffic, true,
         0, unanswered, 90 * second},
        // One cycle the others answered and the port did not is a lost cycle, no silence.
        {"one cycle at 30 s lost", PortState::master, 30, true, 3, noTraffic, false, 1, unanswered, 90 * second},
        {"one cycle at 60 s lost", PortState::uncalibrated, 60, true, 2, noTraffic, false, 1, unanswered,
         180 * second},
        {"one cycle at 5 s lost", PortState::uncalibrated, 5, true, 5, noTraffic, false, 1, unanswered, 15 * second},
        {"reported by a port known from its answers at 30 s, one cycle lost", PortState::uncalibrated, 30, true, 3,
         noTraffic, true, 1, unanswered, 90 * second},
        // Two: it has gone, once the second cycle has ended (a late answer to it is still an
        // answer; it ends two seconds before the next is due, no sooner than its spread): a
        // dead port behind a boundary clock within three intervals.
        {"two cycles at 30 s lost", PortState::master, 30, true, 3, noTraffic, false, 2, unanswered, 88 * second},
        {"two cycles at 16 s lost", PortState::master, 16, true, 3, noTraffic, false, 2, unanswered, 46 * second},
        {"two cycles at 2 s lost", PortState::uncalibrated, 2, true, 5, noTraffic, false, 2, unanswered, 5 * second},
        {"two cycles at 2 s lost, Delay_Req 16/s", PortState::uncalibrated, 2, true, 5, noTraffic, false, 2,
         unanswered, 5 * second, false, -4},
        {"reported by a port known from its answers at 2 s, two cycles lost", PortState::uncalibrated, 2, true, 5,
         noTraffic, true, 2, unanswered, 5 * second},
        // Cycles closer than the interval the answers state (a remote peer's that changed):
        // never sooner than an interval and the settle after the port's answer.
        {"three cycles 5 s apart at 30 s lost", PortState::master, 30, true, 3, noTraffic, false, 3, unanswered,
         39 * second, false, 0, 5 * second},
        {"two cycles of another tool at 2 s", PortState::uncalibrated, 2, false, 5, noTraffic, false, 2, unanswered,
         150 * second + 1},
        // Late answers are no silence; any data set answers the cycle.
        {"cycles at 30 s answered with another data set only", PortState::master, 30, true, 3, noTraffic, false, 4,
         2 * second, 90 * second},
        {"one cycle at 30 s lost, the next answered 20 s late", PortState::uncalibrated, 30, true, 3, noTraffic,
         false, 2, 20 * second, 90 * second, true, 0, 0, 1},
        {"a cycle at 30 s the port answers late in its spread", PortState::master, 30, true, 3, noTraffic, false, 1,
         8 * second, 90 * second},
        {"cycles at 16 s answered 8.3 s after their first answer", PortState::master, 16, true, 3, noTraffic, false,
         4, 8300 * std::int64_t{1000000}, 48 * second, true},
        {"cycles at 30 s answered 9.5 s after their first answer", PortState::master, 30, true, 3, noTraffic, false,
         3, 9500 * std::int64_t{1000000}, 90 * second, true},
        {"cycles at 2 s answered 1.2 s late, Delay_Req 16/s", PortState::uncalibrated, 2, true, 5, noTraffic, false,
         10, 1200 * std::int64_t{1000000}, 6 * second, true, -4},
    };
    std::uint8_t n = 1;
    for (const EvidenceCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint8_t clock = n++;
        domain = clock;
        const std::int64_t interval = std::int64_t{c.interval} * second;
        watch = std::make_shared<capture::CaptureWatch>();
        Instance* port = nullptr;
        for (int k = c.answers - 1; k >= 0; --k)
            port = portAnswer(clock, c.state, now - k * interval, c.interval, c.ours, -1, c.delayLog);
        if (!port) {
            port = announce(clock, now - 60 * second, 0);  // known to the model, quiet since
            port->setPortState(c.state, true, false, 0);
            port->delayMechanism = DelayMechanism::e2e;
        }
        ASSERT_EQ(port->portState, c.state);
        if (c.trafficStops != noTraffic)
            traffic(port, port->watchedKind(), 20, -c.trafficStops, 0);
        Instance* master = nullptr;
        if (c.reported) {
            master = current().getInstance(current().getDevice(identity(clock), false), 1, port->scope, false);
            supervision::ParentData set;
            set.parentPortIdentity = master->portIdentity();
            set.grandmasterIdentity = master->device->clockIdentity;
            set.grandmasterPriority1 = 100;
            current().applyParentData(port->scope, port, set, {now, -1});
            ASSERT_EQ(port->parent, master);
            ASSERT_EQ(master->portState, PortState::master);
        }
        // The Master's watchdog first: the port that followed it has not left yet.
        const auto pass = [&](std::int64_t at) {
            for (Instance* i : {master, port})
                if (i)
                    i->watchdogPass(at);
        };
        // Later cycles of ours (other sequence ids), first answered by another port; a pass
        // each quarter second until the port answers, if it does.
        std::int64_t last = now;
        const std::int64_t every = c.cycleEvery != 0 ? c.cycleEvery : interval;
        for (int k = 1; k <= c.cycles; ++k) {
            const std::int64_t start = now + k * every;
            const auto sequence = static_cast<std::uint16_t>(0xF000 + k);
            cycleAnswer(200, start, c.interval, sequence);
            if (c.ownInCycle == unanswered || k == c.skips)
                continue;
            for (std::int64_t at = start; at < start + c.ownInCycle; at += second / 4)
                pass(at);
            ASSERT_EQ(port->portState, c.state) << "ended before it could answer cycle " << k;
            if (c.portDataSet)
                portAnswer(clock, c.state, start + c.ownInCycle, c.interval, true, sequence, c.delayLog);
            else
                cycleAnswer(clock, start + c.ownInCycle, c.interval, sequence);
            last = start + c.ownInCycle;
        }
        pass(last + c.leaves - 1);
        EXPECT_EQ(port->portState, c.state);
        if (master) {
            EXPECT_EQ(master->portState, PortState::master);
        }
        pass(last + c.leaves);
        EXPECT_EQ(port->portState, c.state == PortState::master ? PortState::passive : PortState::unknown);
        if (master) {
            EXPECT_EQ(master->portState, PortState::passive) << "kept by a port that has left";
        }
    }
}

// A kind silent past its time-out has ended its run: the API no longer shows the rate of a
// run that stopped (a silent Master's Syncs), while the port ages by what the run measured.
TEST_F(WatchdogTest, ARunEndsAtASilencePastItsTimeOut)
{
    Instance* port = announce(1, now, 0);
    ASSERT_EQ(port->portState, PortState::master);
    traffic(port, MessageKind::sync, 20, 0, -3);  // 8/s: time-out 1.25 s
    traffic(port, MessageKind::announce, 20, 0, 0);
    port->watchdogPass(now + 1250000000 - 1);
    EXPECT_EQ(port->runs.held(MessageKind::sync), 16u) << "within its time-out";
    EXPECT_FALSE(port->field("currentRun")["sync"].is_null());
    port->watchdogPass(now + 1250000000);
    EXPECT_EQ(port->runs.held(MessageKind::sync), 0u);
    EXPECT_TRUE(port->field("currentRun")["sync"].is_null());
    EXPECT_EQ(port->runs.held(MessageKind::announce), 16u) << "within its own";
    port->watchdogPass(now + 10 * second - 1);
    EXPECT_EQ(port->portState, PortState::master);
    port->watchdogPass(now + 10 * second);
    EXPECT_EQ(port->portState, PortState::passive);
    EXPECT_TRUE(port->field("currentRun")["announce"].is_null());
    port->runs.note(MessageKind::sync, now + 11 * second, -3);
    EXPECT_EQ(port->runs.held(MessageKind::sync), 1u) << "the next Sync starts a new run";
}

// Two Masters known only from reports, each following the other: a link from a port kept
// alive only by that link keeps nothing alive.
TEST_F(WatchdogTest, MastersKnownOnlyFromReportsKeepEachOtherNoLonger)
{
    Instance* a = current().getInstance(current().getDevice(identity(1), false), 1, v2, false);
    Instance* b = current().getInstance(current().getDevice(identity(2), false), 1, v2, false);
    for (Instance* i : {a, b})
        i->setPortState(PortState::master, true, false, 0);
    b->setParent(a, true);
    a->setGrandmaster(b);
    a->watchdogPass(now);
    b->watchdogPass(now);
    EXPECT_EQ(a->portState, PortState::passive);
    EXPECT_EQ(b->portState, PortState::passive);
}

// A receiver heard only through its masters' Delay_Resp (its requests unseen) ages with
// them, by the rule for a kind of unknown interval.
TEST_F(WatchdogTest, AReceiverKnownOnlyFromDelayResponsesAgesWithThem)
{
    Instance* master = announce(1, now - 2 * second, 0);
    const PortIdentity requester = identity(2);
    for (const std::int64_t at : {now - second, now}) {
        FrameSpec spec;
        spec.wire = Wire::l2;
        spec.messageType = 9;
        spec.clockIdentity[7] = 1;
        spec.sequenceId = ++sequenceId;
        Packet* p = packet(spec);
        std::copy(requester.clockIdentity.begin(), requester.clockIdentity.end(), p->data() + 14 + 34 + 10);
        p->data()[14 + 34 + 19] = 1;
        p->setProcessingTimestamp({at / second, 0});
        current().processPacket(p);
    }
    Instance* slave = current().findInstance(requester.clockIdentity, 1, nullptr);
    ASSERT_NE(slave, nullptr);
    ASSERT_EQ(slave->portState, PortState::slave);
    ASSERT_EQ(slave->parent, master);
    slave->watchdogPass(now + 150 * second);
    EXPECT_EQ(slave->portState, PortState::slave);
    slave->watchdogPass(now + 150 * second + 1);
    EXPECT_EQ(slave->portState, PortState::unknown);
}

TEST_F(WatchdogTest, UnicastPartnersAgeBeforeTheirPort)
{
    Instance* server = current().getInstance(current().getDevice(identity(1), false), 1, v2, false);
    Instance* client = current().getInstance(current().getDevice(identity(2), false), 1, v2, false);
    server->portState = PortState::server;
    traffic(server, MessageKind::sync, 3, 151 * second, 0);
    const auto at = [](std::int64_t age) { return now - age; };
    // Learned interval 1 s: 10 s; nothing learned or no capture time: 2 s from creation.
    server->peers = {
        {at(60 * second), client, 0, 0, at(9 * second)},      // stays
        {at(60 * second), client, 0, 0, at(10 * second)},     // goes
        {at(1 * second), client, 0, 127, at(1 * second)},     // stays
        {at(60 * second), client, 0, 127, at(2 * second)},    // goes
        {at(1 * second), client, 0, 0, 0},                    // stays: young
        {at(2 * second), client, 0, 0, 0},                    // goes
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
    slave->grandmasterDevice = gm;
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
    {
        auto lock = lockData();  // the model worker removes it as soon as it may
        placeholder->watchdogPass(now);
        EXPECT_EQ(placeholder->portState, PortState::unknown);
    }
    service->settleInstances();
    ASSERT_EQ(current().instances.size(), 1u);
    EXPECT_EQ(current().instances[0], slave);
    // Its device had no other port, so it went with it.
    ASSERT_EQ(current().devices.size(), 1u);
    EXPECT_NE(current().devices[0], gm);
    EXPECT_EQ(slave->parent, nullptr);
    EXPECT_EQ(slave->grandmaster, nullptr);
    EXPECT_EQ(slave->grandmasterDevice, nullptr);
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

TEST_F(WatchdogTest, EachPassAppliesTheEnforcedParent)
{
    model::Device* designatedDevice = current().getDevice(identity(50), false);
    Instance* designated = current().getInstance(designatedDevice, 3, v2, false);
    const struct {
        const char* what;
        bool enforce;
        bool otherParent;
        bool placeholder;
        bool stopped;
        bool applied;
    } cases[] = {
        {"enforced, no parent yet", true, false, false, false, true},
        {"preferred, no parent yet", false, false, false, false, true},
        {"enforced over the network's parent", true, true, false, false, true},
        {"preferred yields to the network's parent", false, true, false, false, false},
        {"captures stopped: nothing happens", true, false, false, true, false},
    };
    std::uint8_t n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        designated->setPortState(PortState::notEvaluated, true, false, 0);
        Instance* other = current().getInstance(current().getDevice(identity(n++), false), 1, v2, false);
        Instance* self = current().getInstance(current().getDevice(identity(n++), false),
                                               c.placeholder ? 0xFFFE : 1, v2, false);
        self->enforcedParent = designated->portIdentity();
        self->enforceParent = c.enforce;
        self->capturesStopped = c.stopped;
        if (c.otherParent)
            self->setParent(other, true);
        self->watchdogPass(now);
        EXPECT_EQ(self->parent, c.applied ? designated : c.otherParent ? other : nullptr);
        EXPECT_EQ(designated->portState, c.applied ? PortState::master : PortState::notEvaluated);
        if (c.applied && !c.placeholder) {
            EXPECT_EQ(self->portState, PortState::slave);
        }
    }
}

TEST_F(WatchdogTest, SeriesAgeAfterFiveAndAHalfIntervals)
{
    const std::int64_t s = now / second;
    const struct {
        const char* what;
        std::int32_t metric;
        std::vector<std::int64_t> times;
        std::int64_t age; // seconds since the newest sample
        bool reset;
    } cases[] = {
        {"one measuredOffset sample: 3600 s, just inside", Metric::measuredOffset, {0}, 19799, false},
        {"one measuredOffset sample ages after 5.5 x 3600 s", Metric::measuredOffset, {0}, 19800, true},
        {"one reportedOffset sample: 900 s", Metric::reportedOffset, {0}, 4949, false},
        {"one reportedOffset sample, 4950 s", Metric::reportedOffset, {0}, 4950, true},
        {"one cto sample: 128 s", Metric::cto, {0}, 704, true},
        {"one cto sample, 703 s", Metric::cto, {0}, 703, false},
        {"measuredDelay every 2 s: 11 s", Metric::measuredDelay, {-4, -2, 0}, 11, true},
        {"measuredDelay every 2 s, 10 s", Metric::measuredDelay, {-4, -2, 0}, 10, false},
        {"every second: 5.5 s, so 5 s stays", Metric::cto, {-2, -1, 0}, 5, false},
        {"every second: 6 s goes", Metric::cto, {-2, -1, 0}, 6, true},
        {"a sample from the future stays", Metric::measuredOffset, {0}, -100000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Instance* i = current().getInstance(current().getDevice(identity(77), false), 1, v2, false);
        for (std::int32_t metric = 0; metric < 10; ++metric)
            i->resetSeries(metric, "series reset");
        for (std::int64_t t : c.times)
            i->addSample(c.metric, TimestampMode::hardware, 5, s - c.age + t);
        i->ctoNsPrecision = true;
        i->watchdogPass(now);
        EXPECT_EQ(i->series[c.metric].empty(), c.reset);
        if (c.metric == Metric::measuredOffset) {
            EXPECT_EQ(i->measuredOffsetHwTimestamp, !c.reset);
        }
        if (c.metric == Metric::measuredDelay) {
            EXPECT_EQ(i->measuredDelayHwTimestamp, !c.reset);
        }
        if (c.metric == Metric::cto) {
            EXPECT_EQ(i->ctoHwTimestamp, !c.reset);
            EXPECT_EQ(i->ctoNsPrecision, !c.reset);
        }
    }
}

TEST_F(WatchdogTest, SeriesAgeingSaysSoInTheLog)
{
    TempDir dir;
    Logger logger(nullptr, false);
    logger.configure({{"standardStreams", {{"enabled", false}}},
                      {"file", {{"enabled", true}, {"severity", "debug"}, {"filename", dir.file("log")}}}});
    service->logger = &logger;
    Instance* i = current().getInstance(current().getDevice(identity(9), false), 1, v2, false);
    i->addSample(Metric::measuredDelay, 0, 5, now / second - 20000);
    i->addSample(Metric::reportedOffset, 0, 5, now / second);  // young: stays
    i->watchdogPass(now);
    service->logger = nullptr;
    const std::string text = readFile(dir.file("log"));
    EXPECT_NE(text.find("Measured Delay for instance #" + std::to_string(i->id) +
                        " (" + portIdentityToString(i->portIdentity()) + ") timed out continuously, statistics have been reset"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Reported Offset"), std::string::npos);
    EXPECT_EQ(i->series[Metric::reportedOffset].size(), 1u);
}

TEST_F(WatchdogTest, NothingAgesWhileCapturesAreStopped)
{
    Instance* master = current().getInstance(current().getDevice(identity(1), false), 1, v2, false);
    master->portState = PortState::master;
    traffic(master, MessageKind::announce, 16, 60 * second, 0);
    master->addSample(Metric::measuredOffset, 0, 5, 0);
    master->capturesStopped = true;
    master->watchdogPass(now + 100000 * second);
    EXPECT_EQ(master->portState, PortState::master);
    EXPECT_EQ(master->series[Metric::measuredOffset].size(), 1u);
    master->reset(true);  // captures start again
    master->watchdogPass(now + 100000 * second);
    EXPECT_EQ(master->portState, PortState::passive);
    EXPECT_TRUE(master->series[Metric::measuredOffset].empty());
}

TEST_F(WatchdogTest, ALostCaptureNeitherAgesNorCountsItsGapOnReturn)
{
    // A master heard 4 s before its capture went; the capture is gone for gap seconds.
    const struct {
        const char* what;
        std::int64_t gap;
        std::int64_t after;  // seconds after the return of the pass
        std::int32_t expected;
    } cases[] = {
        {"12 s gap, just back: 4 s of silence counted", 12, 0, PortState::master},
        {"12 s gap, 5 s later: 9 s", 12, 5, PortState::master},
        {"12 s gap, 6 s later: 10 s of silence before and after", 12, 6, PortState::passive},
        {"an hour's gap, 5 s later", 3600, 5, PortState::master},
    };
    std::uint8_t n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Instance* master = current().getInstance(current().getDevice(identity(n++), false), 1, v2, false);
        master->portState = PortState::master;
        traffic(master, MessageKind::announce, 16, 4 * second, 0);
        master->sequenceIdAnnounce = 41;
        master->pauseForLostCapture(now);
        master->watchdogPass(now + c.gap * second);
        EXPECT_EQ(master->portState, PortState::master) << "aged while the capture was gone";
        master->resumeAfterLostCapture(now + c.gap * second);
        EXPECT_EQ(master->sequenceIdAnnounce, -1);
        EXPECT_EQ(master->captureLostSince, 0);
        master->watchdogPass(now + (c.gap + c.after) * second);
        EXPECT_EQ(master->portState, c.expected);
    }
}

// Runs with a real watchdog thread: its start applies the designated parent before the
// first tick.
TEST_F(ModelTest, WatchdogStartAppliesTheEnforcedParent)
{
    model::Scope* scope = current().getScope(model::Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
    Instance* designated = current().getInstance(current().getDevice(identity(1), false), 1, scope, false);
    Instance* twin = cache().getInstance(cache().getDevice(identity(2), false), 1, nullptr, false);
    twin->enforcedParent = designated->portIdentity();
    twin->enforceParent = true;
    Instance* self = current().getInstance(current().getDevice(identity(2), false), 1, scope, false);
    ASSERT_TRUE(self->isThreadRunning());
    bool applied = false;
    for (int i = 0; i < 500 && !applied; ++i) {
        {
            auto lock = lockData();
            applied = self->parent == designated;
        }
        if (!applied)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(applied);
    auto lock = lockData();
    EXPECT_EQ(designated->portState, PortState::master);
}

} // namespace
} // namespace qv2::test
