// Dead receivers never stall the capture or the raisers: with the SMTP and syslog peers
// stalled, an import takes in every packet, addEvent keeps returning and the queue drops
// its oldest snapshots, counted. Raisers, reapplies and erasures race (also under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/Quorvane.h"
#include "event/Handler.h"
#include "event/Peers.h"

namespace qv2::test {
namespace {

using json = nlohmann::json;

// Runs a whole Quorvane service while its TCP syslog receiver accepts no further connection and
// its SMTP receiver sends no greeting. The fixture stalls both receivers before a test builds the
// service, then supplies an event section that sends every listed event kind to both notifiers.
// One test imports a capture and floods the service with test events; the other reconfigures and
// erases while three threads raise events. What the tests read of the packets, the events and the
// handler's queue is shared with the service's threads, so they take dataMutex for it.
json allKinds()
{
    json names = json::array();
    for (std::int32_t kind = 0; kind <= EventKind::metricNormalized; ++kind)
        names.push_back(eventTypeName(kind));
    return names;
}

class StalledPeers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before any service starts: the notifier's own connect must find the
        // listener's queue already full.
        syslog.stall();
        smtpPort = freePort();
        smtp = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/bin/socat",
                                     "TCP4-LISTEN:" + std::to_string(smtpPort) + ",bind=127.0.0.1,reuseaddr,fork",
                                     "EXEC:sleep 30"},
            dir.file("socat.out"));
        // The spawn returns before socat listens. Looking at the listening sockets with ss avoids
        // opening a connection to find out.
        ASSERT_TRUE(waitFor([&] {
            return run("ss -ltnH 'sport = :" + std::to_string(smtpPort) + "'").find("LISTEN") != std::string::npos;
        }));
    }
    json eventSection(int variant = 0) const
    {
        // The variant is the alarm's threshold: 0 gives port >= 0 and 1 gives port >= 1, so two
        // variants differ in the alarm and not in the notifiers.
        return {{"notifiers",
                 {{{"type", "syslog"},
                   {"events", allKinds()},
                   {"config", {{"address", "127.0.0.1"}, {"port", syslog.port()}, {"protocol", "tcp"}}}},
                  {{"type", "smtp"},
                   {"events", allKinds()},
                   {"config",
                    {{"smarthost", "127.0.0.1"}, {"port", smtpPort}, {"recipients", {"a@example.net"}}}}}}},
                {"alarms",
                 {{{"severity", "Info"},
                   {"condition", {{"left", "/api/current/instances/*/port"}, {"operator", "ge"}, {"right", variant}}}}}}};
    }
    json document(const json& capture) const
    {
        return {{"logging",
                 {{"standardStreams", {{"enabled", false}}},
                  {"syslog", {{"enabled", false}}},
                  {"file", {{"enabled", true}, {"severity", "info"}, {"filename", dir.file("log")}}}}},
                {"api", {{"http", {{"enabled", false}}}}},
                {"capture", capture},
                {"event", eventSection()}};
    }

    // Declared first, so destroyed last: socat is killed before the directory holding its output
    // goes.
    TempDir dir;
    TestSocket syslog{SOCK_STREAM, 0};
    std::uint16_t smtpPort = 0;
    std::unique_ptr<PeerProcess> smtp;
};

TEST_F(StalledPeers, ImportAndRaisersNeverWait)
{
    const std::string file = std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-two-domains.pcap";
    const std::size_t frames = occurrences(run("tcpdump -nr " + file + " 2>/dev/null"), "\n");
    // Without this, a tcpdump that failed would give 0 frames and the wait below would hold at
    // once.
    ASSERT_GT(frames, 0u);
    // Deleted however the checks end: a service left importing would outlive the test.
    std::unique_ptr<Quorvane> service(new Quorvane(0, 0));
    service->setConfig(document({{"file", file}}), "");
    service->applyConfig(0);
    ASSERT_NE(service->eventHandler, nullptr);
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard data(service->dataMutex);
        return service->current.packets.size() >= frames;
    }));
    {
        std::lock_guard data(service->dataMutex);
        // The wait ends at frames or more; this also rules out a packet taken in twice.
        EXPECT_EQ(service->current.packets.size(), frames);
    }
    // The number must be large enough to overflow both the handler's queue and the service's event
    // list, or the checks on droppedTotal and maxEvents would fail.
    for (int i = 0; i < 10000; ++i)
        service->raiseTestEvent();
    {
        std::lock_guard data(service->dataMutex);
        EXPECT_LE(service->eventHandler->queued(), event::Handler::maxQueued);
        EXPECT_GT(service->eventHandler->droppedTotal(), 0u);
        EXPECT_EQ(service->events.size(), Quorvane::maxEvents);
    }
    // The next pass says how many went.
    EXPECT_TRUE(waitFor([&] { return readFile(dir.file("log")).find("queued events dropped") != std::string::npos; }))
        << readFile(dir.file("log"));
    // Ends the service while both receivers are still stalled, so its destruction is part of the
    // test.
    service.reset();
}

TEST_F(StalledPeers, RaisersReappliesAndErasuresRace)
{
    auto* service = new Quorvane(0, 0);
    service->setConfig(document(json::object()), "");
    service->applyConfig(0);
    {
        std::lock_guard data(service->dataMutex);
        service->initFinished = true;
    }
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> raised{0};
    std::vector<std::thread> raisers;
    for (int t = 0; t < 3; ++t)
        raisers.emplace_back([&] {
            while (!done) {
                service->raiseTestEvent();
                ++raised;
            }
        });
    for (int round = 0; round < 3; ++round) {
        // The rounds use variants 0, 1 and 0, so each reapply differs from the section before it,
        // except the first, which repeats the one from document().
        service->configureEvents(eventSection(round % 2));
        service->eraseCaptureData();
    }
    done = true;
    // The raisers use the service through the pointer, so they must have ended before the delete
    // below.
    for (std::thread& t : raisers)
        t.join();
    EXPECT_GT(raised.load(), 0u);
    {
        std::lock_guard data(service->dataMutex);
        EXPECT_LE(service->eventHandler->queued(), event::Handler::maxQueued);
        // Only an upper bound: how many events remain depends on how the erasures and the raisers
        // interleave.
        EXPECT_LE(service->events.size(), Quorvane::maxEvents);
    }
    delete service;
}

} // namespace
} // namespace qv2::test
