// A ptp4l boundary clock that becomes grandmaster, seen from behind it with management on
// (fixture ptp-boundary-takeover.pcap): its parent data set, answered through one port,
// names the clock itself. Replayed as a capture with management every 2 s, the watchdog
// run at each second of the capture's clock.
#include "ModelFixture.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/Scope.h"
#include "support/PacketFiles.h"

namespace qv2::test {
namespace {

using model::Instance;

constexpr std::int64_t second = 1000000000;
const ClockIdentity grandmaster{0x02, 0x51, 0x00, 0xFF, 0xFE, 0x00, 0x08, 0x01};
const ClockIdentity boundary{0x02, 0x51, 0x00, 0xFF, 0xFE, 0x00, 0x08, 0x02};
const ClockIdentity slave{0x02, 0x51, 0x00, 0xFF, 0xFE, 0x00, 0x08, 0x04};
constexpr std::int64_t killed = 1797228693;        // the grandmaster's ptp4l, .128 s
constexpr std::int64_t lastCycle = 1797228699;     // the boundary clock's second answer as grandmaster

TEST_F(ModelTest, ABoundaryClockThatBecomesGrandmasterIsSoOnAllItsPorts)
{
    service->fileImport = true;  // no watchdog threads: the test runs each pass
    std::int64_t tick = 0;
    std::int64_t tookOver = 0;  // the first second the scope names the boundary clock
    const auto passes = [&](std::int64_t until) {
        for (; tick < until; ++tick) {
            for (Instance* instance : current().instances.items())
                instance->watchdogPass(tick * second);
            const model::Scope* scope = current().scopes.empty() ? nullptr : current().scopes.items().front();
            if (!tookOver && scope && scope->grandmasterIdentity == boundary)
                tookOver = tick;
        }
    };
    auto lock = lockData();
    ClockIdentity beforeTheKill{};
    forEachPacket(std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-boundary-takeover.pcap", "br1", [&](Packet* p) {
        const std::int64_t at = p->processingTimestamp().seconds;
        if (tick == 0)
            tick = at + 1;
        passes(at + 1);
        p->interval = 2;  // the capture's management interval
        if (p->answersOwnProbe())  // the recording monitor's requests: the capture marks their answers
            p->flags |= PacketFlag::answersOwnRequest;
        current().processPacket(p);
        if (at < killed && !current().scopes.empty())
            beforeTheKill = current().scopes.items().front()->grandmasterIdentity;
    });
    EXPECT_EQ(beforeTheKill, grandmaster);
    // The grandmaster answered last in the cycle before its death (2 s interval: its own
    // time-out of 10 s is the longer); the answers of the boundary clock and its slave go on
    // a little beyond the recording, as they would.
    passes(lastCycle + 5);

    ASSERT_EQ(current().scopes.size(), 1u);
    const model::Scope* scope = current().scopes.items().front();
    EXPECT_EQ(scope->grandmasterIdentity, boundary);
    ASSERT_NE(tookOver, 0);
    EXPECT_LE(tookOver, killed + 1 + 10 + 2) << "within the time-out and an interval of the death";
    const auto changeovers = eventsOf(EventKind::grandmasterChangeover);
    ASSERT_EQ(changeovers.size(), 1u) << "one changeover, no flapping back to the dead clock";
    const std::string& brief = changeovers.front()->brief;
    // The clock by the port heard itself (port 2), though the scope may keep port 1.
    EXPECT_NE(brief.find("025100fffe000801 to 02:51:00:00:08:03 (025100fffe000802)"), std::string::npos) << brief;

    // The clock's word about itself, given through port 2, holds for port 1 too.
    for (const std::uint16_t port : {1, 2}) {
        SCOPED_TRACE(port);
        const Instance* i = current().findInstance(boundary, port, nullptr);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(i->portState, PortState::master);
        EXPECT_EQ(i->parent, nullptr);
        EXPECT_EQ(i->grandmaster, i);
        EXPECT_EQ(i->stepsRemoved, 0);
        EXPECT_EQ(i->grandmasterQuality.priority1, 120);
        EXPECT_EQ(i->grandmasterQuality.grandmasterIdentity, boundary);
    }
    const Instance* follower = current().findInstance(slave, 1, nullptr);
    ASSERT_NE(follower, nullptr);
    EXPECT_EQ(follower->parent, current().findInstance(boundary, 2, nullptr));
    EXPECT_EQ(follower->grandmasterQuality.grandmasterIdentity, boundary);
    // Nothing names the dead clock as a live master or grandmaster.
    const Instance* dead = current().findInstance(grandmaster, 1, nullptr);
    ASSERT_NE(dead, nullptr);
    EXPECT_EQ(dead->portState, PortState::passive);
    for (const Instance* i : current().instances.items()) {
        if (i == dead)
            continue;
        EXPECT_NE(i->parent, dead) << portIdentityToString(i->portIdentity());
        EXPECT_NE(i->grandmaster, dead) << portIdentityToString(i->portIdentity());
    }
}

} // namespace
} // namespace qv2::test
