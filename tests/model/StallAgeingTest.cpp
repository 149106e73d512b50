// A stall of the monitor is no silence of the network: while frames of the capture a port is
// heard through wait to be read, the port is judged at the newest capture time read, and a
// backlog read late ages its ports in capture time. The capture is a remote one whose
// socket holds bytes or none: the backlog the kernel would hold.
#include <sys/socket.h>
#include <unistd.h>

#include "ModelFixture.h"
#include "capture/Capture.h"
#include "capture/PtpVocabulary.h"
#include "foundation/Memory.h"
#include "foundation/WallClock.h"
#include "model/Device.h"
#include "model/Instance.h"

namespace qv2::test::stall {
namespace {

using model::Instance;

constexpr std::int64_t second = 1000000000;
// The last frame read before the stall; the stall lasts 45 s.
constexpr std::int64_t t0 = 1800000000 * second;
constexpr std::int64_t stall = 45 * second;

struct StallCase {
    const char* what;
    // Where frames of the stall wait after it: nowhere (0), in the socket (1), or read from
    // the peer and not yet handed over (2).
    int backlogWaits;
    std::int64_t masterUntil;               // the master's last announce, after t0
    int departures;                         // of the master
    std::int64_t departedFrom, departedTo;  // its event's time, when it is in the backlog
};

void PrintTo(const StallCase& c, std::ostream* out)
{
    *out << c.what;
}

class StallAgeingTest : public ModelTest, public ::testing::WithParamInterface<StallCase> {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        service->fileImport = true;  // no watchdog thread while the instances are made
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, peer), 0);
        capture = new capture::Capture("127.0.0.1", 7788, 0, "", "", 0xFFFF);
        {
            auto data = lockData();
            capture->packetSource = SourceName("eth0");  // the fixture's packets' source
            capture->socket = peer[0];
        }
        service->captures.pushBack(capture);
    }
    void TearDown() override
    {
        {
            auto data = lockData();
            capture->socket = -1;
        }
        ::close(peer[0]);
        ::close(peer[1]);
        ModelTest::TearDown();
    }

    // An announce of clock:1 every second (logMessageInterval 0), captured at captured and
    // read at read, through the service's intake.
    void announce(std::uint8_t clock, std::int64_t captured, std::int64_t read)
    {
        FrameSpec spec;
        spec.wire = Wire::l2;
        spec.messageType = 11;
        spec.clockIdentity[7] = clock;
        spec.sequenceId = ++sequence[clock];
        Packet* p = packet(spec);
        p->data()[14 + 33] = 0;
        p->setCaptureTimestamp({captured / second, static_cast<std::int32_t>(captured % second)});
        p->setProcessingTimestamp({read / second, static_cast<std::int32_t>(read % second)});
        service->takePackets(&p, 1, capture::Arrival{capture->watch.get(), capture->id});
        service->runBacklogAgeing();
        auto data = lockData();
        capture->handedThrough = captured;
    }

    Instance* port(std::uint8_t clock)
    {
        ClockIdentity identity{0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, clock};
        return current().findInstance(identity, 1, nullptr);
    }

    // The port's watchdog past its start-up, as the pool has it, without the pool's thread.
    void watch(Instance* instance)
    {
        const auto start = model::WatchdogPool::Clock::now();
        auto data = lockData();
        current().watchdogs.addManual(instance, start);
        current().watchdogs.runDue(start);
        current().watchdogs.runDue(start + model::WatchdogPool::tick);
        ASSERT_TRUE(current().watchdogs.passing(instance));
    }

    void backlog(int waiting)
    {
        capture->peerFramesHeld = waiting == 2;
        char byte = 0;
        if (waiting == 1) {
            ASSERT_EQ(::write(peer[1], &byte, 1), 1);
        } else {
            while (::recv(peer[0], &byte, 1, MSG_DONTWAIT) == 1) {
            }
        }
    }

    void tick(Instance* instance, std::int64_t at)
    {
        auto data = lockData();
        instance->watchdogTick(at);
    }

    // The state changes of clock:1, with their times in ns.
    std::vector<std::int64_t> changesOf(std::uint8_t clock)
    {
        std::vector<std::int64_t> times;
        for (event::Event* e : eventsOf(EventKind::portStateChanged))
            if (e->instance == port(clock))
                times.push_back(e->seconds * second + e->nanoseconds);
        return times;
    }

    capture::Capture* capture = nullptr;
    int peer[2] = {-1, -1};
    std::uint16_t sequence[256] = {};
};

TEST_P(StallAgeingTest, APortIsJudgedOnWhatTheMonitorHasRead)
{
        const StallCase& c = GetParam();
    {
        // Before the stall: a master (1) and a second clock (2) read as they are captured.
        for (std::int64_t t = t0 - 20 * second; t <= t0; t += second) {
            announce(1, t, t);
            announce(2, t, t);
        }
        Instance* master = port(1);
        ASSERT_NE(master, nullptr);
        ASSERT_EQ(master->portState, PortState::master);
        service->fileImport = false;
        watch(master);
        const std::int64_t resumed = t0 + stall;
        backlog(c.backlogWaits);
        // The watchdog runs first after the stall: nothing of the stall is read yet.
        tick(master, resumed);
        if (c.backlogWaits != 0) {
            EXPECT_TRUE(changesOf(1).empty());
            for (std::int64_t t = t0 + second; t <= resumed; t += second) {
                if (t <= t0 + c.masterUntil)
                    announce(1, t, resumed);
                announce(2, t, resumed);
            }
            backlog(0);
            tick(master, resumed + second);
            tick(master, resumed + 2 * second);
        }
        const std::vector<std::int64_t> changes = changesOf(1);
        ASSERT_EQ(changes.size(), static_cast<std::size_t>(c.departures));
        if (c.departures > 0) {
            EXPECT_EQ(master->portState, PortState::passive);
        }
        if (c.departures > 0 && c.departedTo > 0) {
            EXPECT_GE(changes[0], c.departedFrom);
            EXPECT_LE(changes[0], c.departedTo);
        }
        service->fileImport = true;
    }
}

const StallCase stallCases[] = {
    {"AliveThroughAStallWithABacklog", 1, stall, 0, 0, 0},
    {"AliveThroughAStallWithFramesHeldFromTheRemotePeer", 2, stall, 0, 0, 0},
    // Once, at the capture time its silence showed (its announce time-out is 10 s).
    {"DiedDuringTheStall", 1, 10 * second, 1, t0 + 20 * second, t0 + 22 * second},
    {"IdleCaptureAgesOnTheWallClock", 0, 0, 1, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Stall, StallAgeingTest, ::testing::ValuesIn(stallCases),
                         [](const auto& info) { return std::string(info.param.what); });

} // namespace
} // namespace qv2::test::stall
