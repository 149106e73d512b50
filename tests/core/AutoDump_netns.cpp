// The automatic dump of a live capture on lo, in a network namespace of its own: rotations
// by size, several within one second, lose and repeat no frame.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "support/PacketFiles.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The UDP payload of the first PTP message sent to port 319 in a fixture.
std::string eventPayload(const std::string& path)
{
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline(path.c_str(), error);
    std::string payload;
    pcap_pkthdr* header;
    const u_char* bytes;
    // The offsets fit an untagged Ethernet frame with a 20-byte IPv4 header: bytes 12 and 13 are
    // the EtherType 0x0800, byte 23 is protocol 17 (UDP), and 36 and 37 are the destination port,
    // 0x013F = 319. The payload starts at 14 + 20 + 8 = 42. Requiring more than 42 captured bytes
    // keeps these reads in bounds and makes a match non-empty, which ends the loop. Without a
    // match, or when the file does not open, the result is empty.
    while (payload.empty() && in && pcap_next_ex(in, &header, &bytes) == 1)
        if (header->caplen > 42 && bytes[12] == 0x08 && bytes[13] == 0x00 && bytes[23] == 17 &&
            bytes[36] == 0x01 && bytes[37] == 0x3F)
            payload.assign(reinterpret_cast<const char*>(bytes) + 42, header->caplen - 42);
    if (in)
        pcap_close(in);
    return payload;
}

// Runs the calling thread (and the threads it starts) in a network namespace until destroyed.
class InNamespace {
public:
    // home is opened before setns, so it still refers to the original namespace. A failure does
    // not throw: entered stays false, and the caller has to check it.
    explicit InNamespace(const std::string& name)
        : home(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            ::close(target);
    }
    // setns acts on the calling thread alone, so the object must be destroyed on the thread that
    // created it.
    ~InNamespace()
    {
        if (entered)
            ::setns(home, CLONE_NEWNET);
        ::close(home);
    }
    int home;
    bool entered = false;
};

// Dump files in write order: by their time stamp, then by their counter.
std::vector<std::string> inWriteOrder(const std::string& directory)
{
    std::vector<std::pair<std::pair<std::string, int>, std::string>> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        std::string base = name.substr(0, name.size() - 5);  // without ".pcap"
        // A name without a counter counts as 0 and so sorts ahead of its numbered successors.
        int counter = 0;
        if (const auto dot = base.rfind('.'); dot != std::string::npos) {
            // Compared as a number, so that counter 10 follows 2; as text it would come before it.
            // The part after the last dot must be numeric, or stoi throws.
            counter = std::stoi(base.substr(dot + 1));
            base.resize(dot);
        }
        files.push_back({{base, counter}, entry.path().string()});
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> paths;
    for (const auto& file : files)
        paths.push_back(file.second);
    return paths;
}

// What the service holds in memory is the reference: its packets, written as record lines, must
// equal the lines tshark reads from the dump files joined in write order.
TEST(AutoDump, LiveRotationsWithinOneSecondLoseAndRepeatNoFrame)
{
    if (auto why = netnsSkipReason({"tshark"}); !why.empty())
        QV_LIVE_SKIP() << why;
    const std::string tag = "qvdump" + std::to_string(getpid());
    NetnsGuard guard(tag, {""});
    int status = -1;
    run("ip netns add " + tag + " && ip -n " + tag + " link set lo up", &status);
    ASSERT_EQ(status, 0);
    const std::string payload = eventPayload(std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-udp4-e2e.pcap");
    // The send loop overwrites bytes 30 and 31 of this payload, so it must reach at least that
    // far.
    ASSERT_GE(payload.size(), 44u);

    // Entered before the service exists, because threads inherit the namespace of the thread that
    // starts them.
    InNamespace inside(tag);
    ASSERT_TRUE(inside.entered);
    TempDir dir;
    const std::string dumps = dir.file("dumps");
    fs::create_directories(dumps);
    auto* service = new Quorvane(0, 0);
    service->setConfig({{"logging",
                         {{"standardStreams", {{"enabled", false}}},
                          {"syslog", {{"enabled", false}}},
                          {"file", {{"enabled", true}, {"severity", "info"}, {"filename", dir.file("log")}}}}},
                        {"memory", {{"percentage", 2}}},
                        {"api",
                         {{"http", {{"enabled", false}}},
                          {"fileServer", {{"enabled", true}, {"directory", dir.file("files")}}}}},
                        {"capture",
                         {{"interfaces", json::array({"lo"})},
                          {"initDuration", 0},
                          {"autoDump",
                           {{"enabled", true}, {"directory", dumps}, {"appendTimestamp", true}, {"maxFileSize", 1}}}}}},
                       "");
    service->applyConfig(0);

    // Large frames: 1 MiB of records (4096 bytes captured of each) every 256 frames.
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(319);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr int frames = 1200;
    // With 28 bytes of IP and UDP headers this is 60028 bytes, which fits the usual lo MTU of
    // 65536, so each datagram stays one frame.
    std::string datagram = payload + std::string(60000 - payload.size(), '\0');
    for (int i = 0; i < frames; ++i) {
        // Big-endian, so i = 300 gives bytes 1 and 44. The number makes each frame distinct, and a
        // lost or repeated one shows in the comparison.
        datagram[30] = static_cast<char>(i >> 8);  // sequenceId
        datagram[31] = static_cast<char>(i);
        ::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (i % 100 == 99)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(sender);
    // Waits at most 500 x 20 ms = 10 s, and running out of time is no failure here. The lock is
    // released before each sleep.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard data(service->dataMutex);
            if (service->current.packets.size() >= frames)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    service->stopCaptures();
    std::string expected;
    {
        std::lock_guard data(service->dataMutex);
        // At least 1081 of the 1200 must have arrived; frames that never reached the service do
        // not upset the comparison, which is not made against the number sent.
        EXPECT_GT(service->current.packets.size(), frames * 9u / 10);
        for (const Packet* p : service->current.packets.items())
            expected += recordLine(*p);
    }
    const auto files = inWriteOrder(dumps);
    // 1200 frames at 256 per file fill four files and start a fifth.
    EXPECT_GE(files.size(), 4u) << (files.empty() ? 0 : fs::file_size(files[0]));
    std::string dumped;
    for (const std::string& file : files)
        dumped += tsharkRecordLines(file);
    EXPECT_EQ(dumped, expected);
    EXPECT_EQ(fs::read_symlink(dir.file("files") + "/quorvane_auto.pcap"), files.back());
    delete service;
    const std::string log = readFile(dir.file("log"));
    EXPECT_EQ(log.find("could not be written"), std::string::npos) << log;
}

} // namespace
} // namespace qv2::test
