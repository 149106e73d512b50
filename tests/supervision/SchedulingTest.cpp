// When an appliance is due, which Sequence-ID a query gets, the retry rhythm after
// errors, reset, and a stop that cuts a held query short.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "supervision/Supervisor.h"
#include "supervision/WebAPI.h"
#include "support/AppliancePeer.h"

namespace scheduling_test {

using namespace qv2::supervision;
using nlohmann::json;

// Drives an appliance's schedule by recording results by hand under a fake clock, then runs a real
// supervisor against a local peer. In the clock-driven tests, time moves when the test changes the
// clock's value, so due times can be checked to a fraction of a second. The held-query test uses
// real time and threads, because it measures how fast a stop returns.
constexpr std::int64_t second = 1000000000;

// Replaces the process-wide supervision clock for the life of the object. The installed functions
// read this object's value through a captured pointer, so the destructor must restore the real
// clock before that value is gone. Tests declare it ahead of the appliance, so that it is also
// destroyed after it.
struct FakeClock {
    FakeClock()
    {
        supervisionClock().monotonicNs = [this] { return now; };
        supervisionClock().realtime = [this] { return timespec{1700000000 + now / second, 0}; };
    }
    ~FakeClock() { resetSupervisionClock(); }
    std::int64_t now = 1000 * second;
};

json disabledEntry(const std::string& address = "192.0.2.1", int port = 80)
{
    // No interval is given, so the due times in these tests rest on the default of 60 seconds.
    return {{"type", "Zelmar veloBrix"},
            {"address", address},
            {"interface", {{"type", "REST-API"}, {"config", {{"https", false}, {"port", port}, {"authType", "Disabled"}}}}}};
}

TEST(Scheduling, DueAndSequenceIds)
{
    FakeClock clock;
    Appliance appliance(0, disabledEntry());
    std::uint64_t sequence = 0;
    // An appliance without any result is due at once, and its first query gets number 1.
    EXPECT_TRUE(appliance.isDue(clock.now, &sequence));
    EXPECT_EQ(sequence, 1u);
    SupervisionResponse response;
    appliance.recordResult(&response, 1, "");
    appliance.recordResult(&response, 2, "");
    appliance.recordResult(&response, 3, "");
    // A query counts as due half a second before the interval ends: 59.4 s after the last result
    // is too early, 59.5 s is enough.
    EXPECT_FALSE(appliance.isDue(clock.now + 59400000000, &sequence));
    EXPECT_TRUE(appliance.isDue(clock.now + 59500000000, &sequence));
    // The next number follows the last recorded one, 3 + 1.
    EXPECT_EQ(sequence, 4u);
}

TEST(Scheduling, TwoQuickRetriesThenAFullInterval)
{
    FakeClock clock;
    Appliance appliance(0, disabledEntry());
    SupervisionResponse response;
    appliance.recordResult(&response, 1, "");
    const std::int64_t success = clock.now;
    clock.now += 59 * second; // due again: the queries below fail
    // The errors fall 60, 61 and 62 s after the success. After the first two the interval still
    // counts from the success, so the appliance is due a second later; the third starts a new
    // interval.
    for (int error = 1; error <= 3; ++error) {
        clock.now += second;
        appliance.recordResult(&response, 1 + error, "Status code 500");
        // The first two errors leave the interval's start alone.
        EXPECT_EQ(appliance.isDue(clock.now + second, nullptr), error < 3) << error;
    }
    // This same moment was due after the first error. It no longer is, because the interval now
    // starts at the third error, 62 s after the success.
    EXPECT_FALSE(appliance.isDue(success + 61 * second, nullptr));
    EXPECT_TRUE(appliance.isDue(clock.now + 60 * second, nullptr));
    Appliance::Status status = appliance.status();
    EXPECT_EQ(status.countConsecutiveError, 3u);
    EXPECT_EQ(status.countError, 3u);

    appliance.recordResult(&response, 5, "");
    status = appliance.status();
    // A success clears the run of errors but keeps the text of the last one, so a past failure can
    // still be seen.
    EXPECT_EQ(status.countConsecutiveError, 0u);
    EXPECT_EQ(status.lastError, "Status code 500");

    // Without a response the full interval passes at once.
    appliance.recordResult(nullptr, 6, "Invalid interface");
    EXPECT_FALSE(appliance.isDue(clock.now + second, nullptr));

    // Reset drops the last response, the counts, the times and the error text, which also makes
    // the appliance due at once.
    appliance.reset();
    const json shown = appliance.toJson(true);
    EXPECT_FALSE(shown.contains("lastResponse"));
    EXPECT_EQ(shown["queries"], json({{"count", {{"total", 0}, {"success", 0}, {"error", 0}, {"consecutiveError", 0}}},
                                      {"timestamps", {{"last", 0}, {"success", 0}, {"error", 0}}}}));
    EXPECT_EQ(shown["lastError"], "");
    EXPECT_TRUE(appliance.isDue(clock.now, nullptr));
}

TEST(Scheduling, StopCutsAHeldQueryShortAndRecordsNothing)
{
    char pattern[] = "/tmp/qv-sched-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the pattern has to be a writable array.
    const std::string dir = mkdtemp(pattern);
    qv2::test::AppliancePeer::Options options;
    options.fixture = std::string(QV_SOURCE_DIR) + "/tests/fixtures/supervision/zelmar-velobrix.json";
    options.scenario = dir + "/scenario.json";
    options.log = dir + "/log.jsonl";
    qv2::test::AppliancePeer peer(options);
    ASSERT_NE(peer.port(), 0);
    // Must be in place before the supervisor starts, or the first query could be answered before
    // the stop.
    peer.setScenario(R"({"hold": 30})");
    Supervisor supervisor(json({{"appliances", {disabledEntry("127.0.0.1", peer.port())}}}));
    ASSERT_EQ(supervisor.appliances.size(), 1u);
    supervisor.start();
    supervisor.start(); // running already: no second set of threads
    // Stopping before the request has reached the peer would not show that an open query is cut
    // short.
    while (peer.loggedRequests().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto before = std::chrono::steady_clock::now();
    supervisor.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    // The cut query counts neither as a success nor as an error.
    EXPECT_EQ(supervisor.appliances[0]->status().countTotal, 0u);
    // One request shows that the second start added no further polling and that the stop caused no
    // retry.
    EXPECT_EQ(peer.loggedRequests().size(), 1u);
    supervisor.stop(); // stopped already: returns at once
    std::filesystem::remove_all(dir);
}

TEST(Scheduling, SlicesAndEquality)
{
    json list = json::array();
    for (int i = 0; i < 5; ++i)
        list.push_back(disabledEntry("192.0.2." + std::to_string(i + 1)));
    const Supervisor a(json({{"appliances", list}}));
    const Supervisor b(json({{"appliances", list}}));
    EXPECT_TRUE(a.equals(&b));
    // The id of an appliance is its position in the configured list, counted from 0.
    EXPECT_EQ(a.toJson(true)["appliances"][4]["id"], 4);
    Supervisor never(json::object());
    never.stop();
    EXPECT_FALSE(never.isRunning());
}

} // namespace scheduling_test
