// Capture start, file import, stop and network changes racing each other and the packet
// path; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <netpacket/packet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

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
        QV_LIVE_SKIP() << "live capture on lo needs root";
    TempDir dir;
    // Deleted however the checks end: a service left capturing would outlive the test.
    std::unique_ptr<Quorvane> service(new Quorvane(0, 0));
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
    service.reset();
    const std::string text = readFile(dir.file("log"));
    EXPECT_NE(text.find("Live capture on interface lo started"), std::string::npos) << text;
    EXPECT_NE(text.find("Live capture on interface lo stopped"), std::string::npos) << text;
}

TEST(CaptureConcurrency, StartImportStopAndNetworkChangesRace)
{
    if (geteuid() != 0)
        QV_LIVE_SKIP() << "live capture on lo needs root";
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

// Moves the calling thread (and every thread and process it starts from now on) into a
// network namespace of its own, which ends with the process: no name to clean up, and the
// host's interfaces are never touched. There: lo and the veth pair qva/qvb, up, with IPv4.
bool enterPrivateNetwork()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int status = -1;
    run("ip link set lo up && ip link add qva type veth peer name qvb && ip addr add 10.78.0.1/24 dev qva && "
        "ip addr add 10.78.0.2/24 dev qvb && ip link set qva up && ip link set qvb up 2>&1",
        &status);
    return status == 0;
}

std::vector<std::vector<std::uint8_t>> framesOf(const std::string& file)
{
    std::vector<std::vector<std::uint8_t>> frames;
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline(file.c_str(), error);
    if (!in)
        return frames;
    pcap_pkthdr* header;
    const u_char* bytes;
    while (pcap_next_ex(in, &header, &bytes) == 1)
        frames.emplace_back(bytes, bytes + header->caplen);
    pcap_close(in);
    return frames;
}

TEST(CaptureConcurrency, StopsAndNetworkChangesWhilePacketsFlowOnSeveralCaptures)
{
    if (geteuid() != 0)
        QV_LIVE_SKIP() << "network namespaces need root";
    ASSERT_TRUE(enterPrivateNetwork());
    // A ptp4l grandmaster and client over IEEE 802.3, sent again and again on qva: the
    // captures on both ends see it, and every Sync asks the capture list for its source.
    const auto frames = framesOf(std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-l2-e2e.pcap");
    ASSERT_FALSE(frames.empty());
    const int sender = ::socket(AF_PACKET, SOCK_RAW, 0);
    ASSERT_GE(sender, 0);
    sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("qva"));
    to.sll_halen = 6;
    ASSERT_NE(to.sll_ifindex, 0);
    std::atomic<bool> done{false};
    std::thread traffic([&] {
        while (!done)
            for (const auto& frame : frames) {
                std::memcpy(to.sll_addr, frame.data(), 6);
                ::sendto(sender, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
    });

    TempDir dir;
    const json withOffsets = {{"name", "qva"}, {"captureTimeOffsets", true}};
    const json interfaces = json::array({withOffsets, {{"name", "qvb"}, {"captureTimeOffsets", true}}, "qvb"});
    const json documents[] = {documentWith({{"interfaces", interfaces}, {"initDuration", 0}}, dir.file("log")),
                              documentWith({{"interfaces", interfaces}, {"initDuration", 1}}, dir.file("log"))};
    auto* service = new Quorvane(0, 0);
    std::atomic<bool> changing{true};
    std::thread changes([&] {
        for (int i = 0; changing; ++i) {
            service->onNetworkChange(i % 2 ? 4 : 5, "qvb");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::size_t instancesSeen = 0;
    for (int round = 0; round < 6; ++round) {
        service->setConfig(documents[round % 2], "");
        service->applyConfig(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::lock_guard data(service->dataMutex);
            instancesSeen = std::max<std::size_t>(instancesSeen, service->current.instances.size());
        }
        if (round == 3)
            service->stopCaptures();
    }
    changing = false;
    changes.join();
    service->startCaptures(true);
    EXPECT_EQ(liveCaptures(*service), 3u);
    delete service;
    done = true;
    traffic.join();
    ::close(sender);
    EXPECT_GT(instancesSeen, 0u) << readFile(dir.file("log"));
}

} // namespace
} // namespace qv2::test
