// Capture start, file import, stop and network changes racing each other and the packet
// path; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture/Capture.h"
#include "core/Quorvane.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

using nlohmann::json;

json documentWith(const json& capture, const std::string& log)
{
    return {{"logging",
             {{"standardStreams", {{"enabled", false}}},
              {"syslog", {{"enabled", false}}},
              {"file", {{"enabled", true}, {"severity", "info"}, {"filename", log}}}}},
            {"api", {{"http", {{"enabled", false}}}}},
            {"capture", capture}};
}

std::size_t liveCaptures(Quorvane& service)
{
    std::lock_guard state(service.stateMutex);
    return service.captures.size();
}

TEST(CaptureConcurrency, NetworkChangesRebuildTheInterfaceCaptures)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "live capture on lo needs root";
    TempDir dir;
    auto* service = new Quorvane(0, 0);
    service->setConfig(documentWith({{"interfaces", json::array({"lo"})}, {"initDuration", 10}}, dir.file("log")), "");
    service->applyConfig(0);
    EXPECT_EQ(liveCaptures(*service), 1u);
    EXPECT_FALSE(service->isInitialized());
    service->onNetworkChange(3, "lo");
    EXPECT_EQ(liveCaptures(*service), 1u);
    service->onNetworkChange(5, "lo");
    EXPECT_EQ(liveCaptures(*service), 0u);
    service->onNetworkChange(4, "lo");
    EXPECT_EQ(liveCaptures(*service), 1u);
    service->onNetworkChange(4, "eth-none");
    EXPECT_EQ(liveCaptures(*service), 1u);

    // A stop in the initialisation phase ends the countdown and leaves the phase open.
    service->stopCaptures();
    EXPECT_EQ(liveCaptures(*service), 0u);
    EXPECT_FALSE(service->isInitialized());
    // Stopped captures are not brought back by a link coming up.
    service->onNetworkChange(4, "lo");
    EXPECT_EQ(liveCaptures(*service), 0u);

    service->raiseTestEvent();
    {
        std::lock_guard data(service->dataMutex);
        ASSERT_GT(service->events.size(), 0u);
        EXPECT_EQ(service->events.at(0)->brief, "Test Event");  // newest first
    }
    delete service;
    const std::string text = readFile(dir.file("log"));
    EXPECT_NE(text.find("Live capture on interface lo started"), std::string::npos) << text;
    EXPECT_NE(text.find("Live capture on interface lo stopped"), std::string::npos) << text;
}

TEST(CaptureConcurrency, StartImportStopAndNetworkChangesRace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "live capture on lo needs root";
    TempDir dir;
    const std::string file = std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-two-domains.pcap";
    const json live = documentWith({{"interfaces", json::array({"lo"})}, {"initDuration", 1}}, dir.file("log"));
    const json import = documentWith({{"file", file}}, dir.file("log"));
    auto* service = new Quorvane(0, 0);
    service->setConfig(live, "");
    service->applyConfig(0);

    std::atomic<bool> done{false};
    std::thread changes([&] {
        for (int i = 0; !done; ++i)
            service->onNetworkChange(i % 2 ? 4 : 5, "lo");
    });
    std::thread events([&] {
        while (!done) {
            service->raiseTestEvent();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (int round = 0; round < 6; ++round) {
        service->setConfig(round % 2 ? live : import, "");
        service->applyConfig(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    done = true;
    changes.join();
    events.join();
    delete service;
    EXPECT_NE(readFile(dir.file("log")).find("quorvane-service stopped"), std::string::npos);
}

} // namespace
} // namespace qv2::test
