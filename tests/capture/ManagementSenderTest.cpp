// The management-message sender's pure parts: own port numbers, the two message forms,
// what a cycle asks and how it is paced.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "capture/ManagementSender.h"
#include "capture/Packet.h"
#include "capture/PtpVocabulary.h"

namespace qv2::capture {
namespace {

TEST(ManagementSender, OwnPortNumbersAreAlwaysRecognised)
{
    // The port is 0xFF7F plus the position modulo 128: 127 gives 0xFFFE, the highest, and 128
    // starts again at 0xFF7F.
    const std::pair<std::int64_t, std::uint16_t> rows[] = {
        {0, 0xFF7F}, {3, 0xFF82}, {127, 0xFFFE}, {128, 0xFF7F}, {129, 0xFF80}, {1000, 0xFF7F + 1000 % 128},
    };
    for (auto [position, port] : rows)
        EXPECT_EQ(ownRequestPortNumber(position), port) << position;
    const std::array<std::uint8_t, 6> mac{1, 2, 3, 4, 5, 6};
    // A step of 7 shares no factor with 128, so every remainder comes up, and the positions run
    // past 65535, where a 16-bit counter would wrap.
    for (std::int64_t position = 0; position < 70000; position += 7) {
        std::uint8_t identity[10];
        const auto clock = ownRequestClockIdentity(mac);
        std::memcpy(identity, clock.data(), 8);
        const std::uint16_t port = ownRequestPortNumber(position);
        // The identity is laid out as on the wire: eight bytes of clock identity, then the port
        // number with its high byte first.
        identity[8] = static_cast<std::uint8_t>(port >> 8);
        identity[9] = static_cast<std::uint8_t>(port);
        ASSERT_TRUE(isOwnRequestIdentity(identity, true)) << position;
        // All ones is PTP's wildcard for every port, so it must not serve as a sender's own
        // number.
        ASSERT_NE(port, 0xFFFF) << position;
    }
}

TEST(ManagementSender, MessageForms)
{
    const std::array<std::uint8_t, 6> mac{0x02, 0x52, 0x00, 0x00, 0x00, 0x07};
    // The template holds what stays the same between requests; the setter then writes the domain
    // to byte 4, the sequence number to bytes 30 and 31 and the management id to bytes 52 and 53.
    ManagementV2Message v2 = managementV2Template(mac, 0xFF7F, false);
    setManagementV2(v2, 5, 0x0102, 0x2004);
    // The clock identity at bytes 20 to 27 is the MAC address with 0x29 0x03 between its halves,
    // followed by the port. The target at bytes 34 to 43 is all ones, and action 0 at byte 46
    // makes it a GET.
    const std::uint8_t expected[54] = {
        0x0D, 0x02, 0x00, 54,   5,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0x02, 0x52, 0x00, 0x29, 0x03, 0x00, 0x00, 0x07, 0xFF, 0x7F, 0x01, 0x02, 0x04, 0x7F, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 64,   64,   0,    0,    0x00, 0x01, 0x00, 0x02, 0x20, 0x04};
    EXPECT_EQ(std::memcmp(v2.data(), expected, 54), 0);
    // The last argument sets the unicast flag, which is 0x04 in the first flag byte.
    EXPECT_EQ(managementV2Template(mac, 0xFF7F, true)[6], 0x04);

    ManagementV1Message v1 = managementV1Template(mac, 0xFF80);
    setManagementV1(v1, "_ALT1", 9, 12);
    EXPECT_EQ(v1[1], 1);
    EXPECT_EQ(v1[3], 1);
    // Reading it as a C string also shows that a NUL follows the name.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&v1[4])), "_ALT1");
    EXPECT_EQ(v1[20], 2);
    EXPECT_EQ(v1[21], 1);
    // Unlike the PTPv2 form, this one carries the six bytes of the MAC address unchanged.
    EXPECT_EQ(std::memcmp(&v1[22], mac.data(), 6), 0);
    EXPECT_EQ(v1[28], 0xFF);
    EXPECT_EQ(v1[29], 0x80);
    EXPECT_EQ(v1[31], 9);
    EXPECT_EQ(v1[32], 4);
    EXPECT_EQ(v1[41], 1);
    EXPECT_EQ(v1[51], 64);
    EXPECT_EQ(v1[53], 64);
    EXPECT_EQ(v1[55], 12);
    EXPECT_EQ(v1[59], 0);
    // A longer subdomain is cut to 15 characters and stays NUL-terminated.
    setManagementV1(v1, "ABCDEFGHIJKLMNOPQRS", 9, 12);
    // The field is bytes 4 to 19: the 15 characters A to O end at byte 18 and the NUL takes the
    // last one.
    EXPECT_EQ(v1[19], 0);
    EXPECT_EQ(v1[18], 'O');
}

TEST(ManagementSender, Plan)
{
    struct Row {
        nlohmann::json settings;
        std::size_t ids, keys, subdomains;
        int firstDomain, lastDomain;
    };
    // A version drops the other version's list and leaves the domains and subdomains alone. A
    // single "id" selects one request in each version, here 0x2004 and key 14.
    const Row rows[] = {
        {nlohmann::json::object(), 6, 6, 4, 0, 255},
        {{{"domain", 5}}, 6, 6, 4, 5, 5},
        {{{"version", "PTPv1"}}, 0, 6, 4, 0, 255},
        {{{"version", "PTPv2.1"}}, 6, 0, 4, 0, 255},
        {{{"id", "port_ds"}}, 1, 1, 4, 0, 255},
        {{{"subdomain", "_ALT2"}}, 6, 6, 1, 0, 255},
        {{{"addresses", {"10.0.0.1"}}}, 6, 0, 4, 0, 255},  // no PTPv1 to unicast targets
    };
    for (const Row& row : rows) {
        ManagementSettings settings;
        // Each row starts from fresh settings, because a key missing from the JSON must mean its
        // default and not the row before.
        settings.fromJson(row.settings);
        const ManagementPlan plan = managementPlan(settings);
        EXPECT_EQ(plan.ids.size(), row.ids) << row.settings.dump();
        EXPECT_EQ(plan.keys.size(), row.keys) << row.settings.dump();
        EXPECT_EQ(plan.subdomains.size(), row.subdomains) << row.settings.dump();
        EXPECT_EQ(plan.firstDomain, row.firstDomain) << row.settings.dump();
        EXPECT_EQ(plan.lastDomain, row.lastDomain) << row.settings.dump();
    }
    ManagementSettings settings;
    settings.fromJson({{"id", "port_ds"}});
    const ManagementPlan plan = managementPlan(settings);
    EXPECT_EQ(plan.ids[0], 0x2004);
    EXPECT_EQ(plan.keys[0], 14);
    const ManagementPlan all = managementPlan(ManagementSettings{});
    // The order is checked too, since the requests leave in it.
    EXPECT_EQ(all.ids, (std::vector<std::uint16_t>{0x0001, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004}));
    EXPECT_EQ(all.keys, (std::vector<std::uint8_t>{1, 7, 10, 12, 16, 14}));
}

TEST(ManagementSender, Pacing)
{
    struct Row {
        nlohmann::json settings;
        ManagementPhase phase;
        int ms;
    };
    // At interval 30 a phase lasts 3000 ms, shared among its requests: six ids give 500 ms each.
    // The two IPv4 versions share one phase, so twelve requests give 250 ms, and a single version
    // gets 500 ms again. At interval 14 the pause is 5 ms however many requests there are.
    const Row rows[] = {
        {{{"interval", 30}}, ManagementPhase::ethernet, 500},
        {{{"interval", 30}}, ManagementPhase::ipv6, 500},
        {{{"interval", 30}}, ManagementPhase::ipv4V1, 250},
        {{{"interval", 30}}, ManagementPhase::ipv4V2, 250},
        {{{"interval", 14}}, ManagementPhase::ethernet, 5},
        {{{"interval", 14}}, ManagementPhase::ipv4V1, 5},
        {{{"interval", 30}, {"version", "PTPv1"}}, ManagementPhase::ipv4V1, 500},
        {{{"interval", 30}, {"version", "PTPv2"}}, ManagementPhase::ipv4V2, 500},
        {{{"interval", 30}, {"id", "port_ds"}}, ManagementPhase::ethernet, 3000},
        {{{"interval", 30}, {"id", "port_ds"}}, ManagementPhase::ipv4V2, 1500},
        {{{"interval", 30}, {"flood", true}}, ManagementPhase::ethernet, 0},
        {{{"interval", 0}, {"flood", true}}, ManagementPhase::ipv4V1, 0},
    };
    for (const Row& row : rows) {
        ManagementSettings settings;
        settings.fromJson(row.settings);
        // The plan must come from the same settings, as the pause depends on how many requests it
        // holds.
        EXPECT_EQ(managementPauseMs(row.phase, settings, managementPlan(settings)), row.ms)
            << row.settings.dump() << " " << static_cast<int>(row.phase);
    }
}

// The pauses of one cycle of the three phases, in ms.
std::int64_t cyclePausesMs(const ManagementSettings& settings)
{
    const ManagementPlan plan = managementPlan(settings);
    const auto paused = [&](ManagementPhase phase, std::size_t steps) {
        return static_cast<std::int64_t>(steps) * managementPauseMs(phase, settings, plan);
    };
    // With the defaults at interval 30 this is 3000 + 1500 + 1500 + 3000 = 9000 ms; at interval 14
    // it is 24 requests of 5 ms, 120 ms.
    return paused(ManagementPhase::ethernet, plan.ids.size()) + paused(ManagementPhase::ipv4V1, plan.keys.size()) +
           paused(ManagementPhase::ipv4V2, plan.ids.size()) + paused(ManagementPhase::ipv6, plan.ids.size());
}

// What the model allows a cycle's answers to spread over is what its requests take.
TEST(ManagementSender, CycleSpreadIsTheCyclesPauses)
{
    // 14 and 15 lie on the two sides of the change from short pauses to long ones. The spread is
    // given the interval alone, so it is compared with otherwise default settings.
    for (const std::uint32_t interval : {1u, 14u, 15u, 30u, 900u}) {
        ManagementSettings settings;
        settings.interval = interval;
        EXPECT_EQ(managementCycleSpreadMs(interval), cyclePausesMs(settings)) << interval;
    }
}

// The sender's main loop run on a simulated clock: it sleeps until the pacer says a cycle is
// due (in steps of at most a second), and each cycle of the three phases takes its pauses
// plus sendMs for the sending itself. The period between the second and the fourth cycle, in ms.
std::int64_t simulatedPeriodMs(const ManagementSettings& settings, std::int64_t sendMs)
{
    const std::int64_t cycleMs = sendMs + cyclePausesMs(settings);
    using namespace std::chrono;
    ManagementPacer pacer(settings);
    const ManagementPacer::Clock::time_point origin{};
    std::vector<std::int64_t> starts;
    // Time moves only inside the loop, by a wait or by a whole cycle, so the result doesn't depend
    // on the machine's speed.
    for (std::int64_t now = 0; starts.size() < 4;) {
        // Rounded up, because a remainder below a millisecond would otherwise become 0 and start
        // the cycle before it is due.
        const auto wait = ceil<milliseconds>(pacer.untilDue(origin + milliseconds(now))).count();
        if (wait > 0) {
            now += std::min<std::int64_t>(wait, 1000);
            continue;
        }
        starts.push_back(now);
        // The pacer is told the start, before the cycle's own time is added, so the interval runs
        // from start to start: a 9 s cycle at interval 30 leaves 21 s to wait.
        pacer.cycleStarted(origin + milliseconds(now));
        now += cycleMs;
    }
    // Two periods lie between these starts. With starts at 0, 1620, 3240 and 4860 the result is
    // 3240 / 2 = 1620; the first cycle, which leaves without waiting, is left out.
    return (starts[3] - starts[1]) / 2;
}

TEST(ManagementSender, CyclePeriod)
{
    struct Row {
        std::uint32_t interval;
        bool flood;
        std::int64_t sendMs;
        std::int64_t periodMs;
    };
    // Where a cycle outlasts its interval, the period is the sending plus the pauses: 1500 + 120 =
    // 1620, and 7000 + 9000 = 16000. With flood there are no pauses, so 8000 stays 8000.
    const Row rows[] = {
        // A cycle starts every interval, whatever its pacing and sending took.
        {1, false, 0, 1000},
        {5, false, 0, 5000},
        {10, false, 0, 10000},
        {14, false, 0, 14000},
        {10, true, 0, 10000},
        {5, true, 0, 5000},
        // Long pacing (3 s a phase, 9 s a cycle) still starts every interval.
        {30, false, 0, 30000},
        {15, false, 0, 15000},
        {30, true, 0, 30000},
        {10, true, 4500, 10000},
        {10, false, 2900, 10000},
        // A cycle longer than the interval: the next starts when it ends, with no burst after.
        {5, true, 8000, 8000},
        {1, false, 1500, 1620},
        {15, false, 7000, 16000},
    };
    for (const Row& row : rows) {
        ManagementSettings settings;
        settings.interval = row.interval;
        settings.flood = row.flood;
        EXPECT_EQ(simulatedPeriodMs(settings, row.sendMs), row.periodMs)
            << "interval " << row.interval << (row.flood ? " flood" : "") << ", sending " << row.sendMs << " ms";
    }
}

TEST(ManagementSender, FirstCycleLeavesAtOnce)
{
    for (std::uint32_t interval : {0u, 1u, 30u}) {
        ManagementSettings settings;
        settings.interval = interval;
        ManagementPacer pacer(settings);
        // A wait of zero or less means due. It may be negative, as the real clock can move on
        // after the pacer is made.
        EXPECT_LE(pacer.untilDue(ManagementPacer::Clock::now()).count(), 0) << interval;
    }
}

} // namespace
} // namespace qv2::capture
