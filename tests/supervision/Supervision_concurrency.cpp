// The supervision inside the service under concurrent use: a held query leaves the
// service locks free and a stop cuts it short; queries, status readers, applies, starts,
// stops and resets mixed; no query while a capture file is imported.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/Quorvane.h"
#include "supervision/Supervisor.h"
#include "support/AppliancePeer.h"

namespace supervision_concurrency_test {

// As in the service program: a query cut short by a stop may write to a peer that has
// already closed, which must fail the write, not end the process.
[[maybe_unused]] const bool pipeSignalIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

using nlohmann::json;
using qv2::test::AppliancePeer;

// A test must declare this before its peer and service: locals go in reverse order, so the peer
// has ended before the directory holding its log and scenario is removed.
struct PeerDir {
    PeerDir()
    {
        char pattern[] = "/tmp/qv-supc-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~PeerDir() { std::filesystem::remove_all(path); }
    std::string path;
};

// The scenario file is only named here and does not exist until setScenario writes it.
std::unique_ptr<AppliancePeer> startPeer(const PeerDir& dir)
{
    AppliancePeer::Options options;
    options.fixture = std::string(QV_SOURCE_DIR) + "/tests/fixtures/supervision/zelmar-velobrix.json";
    options.scenario = dir.path + "/scenario.json";
    options.log = dir.path + "/log.jsonl";
    return std::make_unique<AppliancePeer>(options);
}

// All count entries point at the one peer, so document(port, 3, 1) gives three appliances that
// differ in nothing and share its request log.
json document(int port, int count, int interval)
{
    json appliances = json::array();
    for (int i = 0; i < count; ++i)
        appliances.push_back({{"type", "Zelmar veloBrix"},
                              {"address", "127.0.0.1"},
                              {"interval", interval},
                              {"interface",
                               {{"type", "REST-API"},
                                {"config", {{"https", false}, {"port", port}, {"authType", "Disabled"}}}}}});
    return {{"logging", {{"syslog", {{"enabled", false}}}, {"standardStreams", {{"enabled", false}}}}},
            {"api", {{"http", {{"enabled", false}}}}},
            {"supervision", {{"appliances", appliances}}}};
}

std::uint64_t totalQueries(qv2::Quorvane& service)
{
    // Held over both the null check and the walk, so the supervisor cannot be replaced between
    // them by code that takes this mutex.
    std::lock_guard state(service.stateMutex);
    std::uint64_t total = 0;
    if (service.runningSupervisor)
        for (const auto* appliance : service.runningSupervisor->appliances.items())
            total += appliance->status().countTotal;
    return total;
}

TEST(SupervisionConcurrency, HeldQueryLeavesTheLocksFreeAndStopCutsItShort)
{
    PeerDir dir;
    auto peer = startPeer(dir);
    ASSERT_NE(peer->port(), 0);
    // Written before applyConfig starts the queries, so that the very first request already finds
    // the hold.
    peer->setScenario(R"({"hold": 30})");
    qv2::Quorvane service(0, 0);
    service.setConfig(document(peer->port(), 1, 60), "");
    service.applyConfig(0);
    // A logged request proves that a query has reached the peer. Without this wait the stop could
    // come before there is a query to cut short.
    while (peer->loggedRequests().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // With the query still unanswered, this would block if the querying thread kept the state or
    // the data lock.
    service.lockBoth();
    service.unlockStateAndData();
    const auto before = std::chrono::steady_clock::now();
    service.stopSupervision();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    // The sum is 0 when no supervisor is running, and also when its appliances have counted no
    // query.
    EXPECT_EQ(totalQueries(service), 0u);
}

// Three threads work on one service for four seconds: a status reader, an applier, and one that
// stops, starts and erases. A deadlock shows as a join that does not return.
TEST(SupervisionConcurrency, QueriesReadersAppliesStartsStopsResetsMixed)
{
    PeerDir dir;
    auto peer = startPeer(dir);
    ASSERT_NE(peer->port(), 0);
    qv2::Quorvane service(0, 0);
    service.setConfig(document(peer->port(), 3, 1), "");
    service.applyConfig(0);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!done) {
            // A timed try, so a reader that does not get the lock comes back to look at done.
            if (service.tryLockStateMutex(10)) {
                const json status = service.supervisionStatus();
                // The status is a value of its own, so it can be checked after the unlock without
                // holding up the other threads.
                service.stateMutex.unlock();
                // Null has to be tested first, because [] with a key throws on a const null value.
                EXPECT_TRUE(status.is_null() || status["appliances"].is_array());
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            // Gives 2, 3, 2, 3 appliances. The document applied above has 3, so each apply of this
            // thread changes the count from the one before.
            service.setConfig(document(peer->port(), 2 + i % 2, 1), "");
            service.applyConfig(0);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            // Steps 0, 1, 2 are stop, start, erase, then over again. At 50 ms a step that is at
            // most about 80 steps in the four seconds.
            if (i % 3 == 0)
                service.stopSupervision();
            else if (i % 3 == 1)
                service.startSupervision();
            else
                service.eraseCaptureData();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The threads use the locals by reference, so they must be told to end and be joined before
    // the test returns.
    done = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(peer->loggedRequests().empty());
}

TEST(SupervisionConcurrency, NoQueryDuringAnImport)
{
    PeerDir dir;
    auto peer = startPeer(dir);
    ASSERT_NE(peer->port(), 0);
    qv2::Quorvane service(0, 0);
    json importing = document(peer->port(), 1, 1);
    importing["capture"] = {{"file", std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-l2-e2e.pcap"}};
    service.setConfig(importing, "");
    service.applyConfig(0);
    {
        // Held for the two pointers only; keeping it through the wait below could itself hold the
        // service back and hide a query.
        std::lock_guard state(service.stateMutex);
        EXPECT_EQ(service.runningSupervisor, nullptr);
        // The appliance was accepted from the document, so the silence of the peer is not that of
        // an empty configuration.
        EXPECT_NE(service.configuredSupervisor, nullptr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(peer->loggedRequests().empty());
}

} // namespace supervision_concurrency_test
