// The remote-capture server under every kind of client at once, on the loopback: packets
// from two capture threads, a reading client, one that never reads, one that comes and
// goes, silent connections that wait for their deadlines, and the server replaced while
// all of it runs. Meant for ThreadSanitizer; the checks are only that nothing is lost
// that should arrive and that the service ends cleanly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "capture/Packet.h"
#include "capture/RemoteProtocol.h"
#include "capture/RemoteServer.h"
#include "core/Quorvane.h"
#include "capture/RemoteTestSockets.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One test starts a service with a remote-capture server and runs six threads against it until a
// shared flag is raised: two push the same frame in, four open sockets that differ in how they
// behave after connecting. The main thread meanwhile configures the server a second time, then
// switches it off, and only afterwards raises the flag and joins. Everything the threads touch is
// a local of the test, so the joins must come before the service is deleted and the locals go. The
// results are a packet counter and the log file.
const std::string key = "0123456789abcdef0123456789ABCDEF";

// MSG_NOSIGNAL matters here: the server may already have closed the connection, and a plain send
// would then raise SIGPIPE and end the whole test process. The result is ignored for the same
// reason.
void sendInit(int fd, std::int32_t encType)
{
    std::uint8_t init[remote::remoteHeaderSize];
    ::send(fd, init, remote::buildInit(init, encType), MSG_NOSIGNAL);
}

// Reads for the given time; counts the packet messages that open with the key.
std::size_t readFor(int fd, remote::RemoteFramer& framer, std::chrono::milliseconds span)
{
    std::size_t packets = 0;
    // The end is checked between polls of at most 50 ms, so a call may overrun its span by about
    // that much.
    const auto end = std::chrono::steady_clock::now() + span;
    remote::RemoteMessage message;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd, framer.freeSpace(), framer.freeBytes(), 0);
        if (n <= 0)
            break;
        framer.commit(static_cast<std::size_t>(n));
        // One recv can complete several messages or none, so the framer is drained before the next
        // read.
        while (framer.next(message))
            packets += message.type == 4 ? 1 : 0;
    }
    return packets;
}

TEST(RemoteServerConcurrency, EveryKindOfClientWhilePacketsFlowAndTheServerIsReplaced)
{
    TempDir dir;
    auto* service = new Quorvane(0, 0);
    service->configureLogging({{"standardStreams", {{"enabled", false}}},
                               {"syslog", {{"enabled", false}}},
                               {"file", {{"enabled", true}, {"severity", "debug"}, {"filename", dir.file("log")}}}});
    service->configureMemory({{"percentage", 1}, {"chunkSize", 1048576}});
    {
        // The flag is changed under the data lock, as capture threads are about to use the
        // service.
        std::lock_guard data(service->dataMutex);
        service->evaluationEnabled = false;
    }
    const std::uint16_t port = freePort();
    const json section = {{"enabled", true},
                          {"port", port},
                          {"clients", json::array({{{"address", "127.0.0.1"}, {"encType", "aes-256"}, {"encKey", key}},
                                                   {{"address", "127.0.0.1"}},
                                                   {{"address", "127.0.0.2"}},
                                                   {{"address", "127.0.0.3"}}})}};
    service->configureRemote(section);
    std::this_thread::sleep_for(200ms);

    // Twelve address bytes, then EtherType 0x88F7, PTP over Ethernet; the rest stays zero.
    std::vector<std::uint8_t> frame(600, 0);
    for (std::size_t i = 0; i < 12; ++i)
        frame[i] = static_cast<std::uint8_t>(i + 1);
    frame[12] = 0x88;
    frame[13] = 0xF7;
    pcap_pkthdr header = {};
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());

    // Atomic because the main thread writes it while six others read it without a lock.
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!done) {
                service->onPacket(new Packet("eth0", 0xFFFF, header, frame.data(), 0));
                std::this_thread::sleep_for(100us);
            }
        });
    std::atomic<std::size_t> readerPackets{0};
    threads.emplace_back([&] {
        while (!done) {
            const int fd = connectFrom("127.0.0.1", port);
            if (fd < 0) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            sendInit(fd, remote::encryptionAes256);
            // The framer outlives the single readFor calls, so a message cut in two by the 100 ms
            // limit is completed in the next call.
            remote::RemoteFramer framer(remote::encryptionAes256, key, "server");
            while (!done)
                readerPackets += readFor(fd, framer, 100ms);
            ::close(fd);
        }
    });
    threads.emplace_back([&] { // comes and goes
        while (!done) {
            const int fd = connectFrom("127.0.0.1", port);
            if (fd >= 0) {
                sendInit(fd, remote::encryptionNone);
                remote::RemoteFramer framer(remote::encryptionNone, "", "server");
                readFor(fd, framer, 150ms);
                ::close(fd);
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    threads.emplace_back([&] { // never reads
        // The descriptors are kept until the end: closing one would turn a client that does not
        // read into one that hung up.
        std::vector<int> held;
        while (!done) {
            const int fd = connectFrom("127.0.0.2", port);
            if (fd >= 0) {
                sendInit(fd, remote::encryptionNone);
                held.push_back(fd);
            }
            std::this_thread::sleep_for(700ms);
        }
        for (int fd : held)
            ::close(fd);
    });
    threads.emplace_back([&] { // silent, replacing each other
        std::vector<int> held;
        while (!done) {
            const int fd = connectFrom("127.0.0.3", port);
            if (fd >= 0)
                held.push_back(fd);
            // Far shorter than the time a connection has for its init, so a newer one arrives
            // while the older still waits; this produces the "replaced" line checked below.
            std::this_thread::sleep_for(30ms);
        }
        for (int fd : held)
            ::close(fd);
    });

    std::this_thread::sleep_for(1500ms);
    service->configureRemote(section); // replaced while everything runs
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(service->hasRemoteServer());
    // Switched off before the flag is raised, so packets and connection attempts also meet a
    // service without a server for 200 ms.
    service->configureRemote({{"enabled", false}});
    std::this_thread::sleep_for(200ms);
    done = true;
    for (std::thread& thread : threads)
        thread.join();
    delete service;
    // Only "more than none": how many packets get through depends on scheduling.
    EXPECT_GT(readerPackets.load(), 0u);
    const std::string log = readFile(dir.file("log"));
    EXPECT_NE(log.find("Connection to remote capture client 127.0.0.1 established"), std::string::npos);
    EXPECT_NE(log.find("replaced by a newer connection"), std::string::npos);
}

} // namespace
} // namespace qv2::test
