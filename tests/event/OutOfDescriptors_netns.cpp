// quorvane-service under a small file limit (prlimit), capturing on a veth link: it raises
// its soft limit to the hard one and says so; and with every descriptor taken by silent
// connections to its API, a new clock on the link still gets its log line and its syslog
// notification, from the log file and the socket the service holds open (and the receiver's
// address, looked up ahead when it is a host name).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/ConnectionLedger.h"
#include "support/TestSupport.h"
#include "support/VethLink.h"

namespace qv2::test {
namespace {

// Announces of one clock (identity 0a0b0cfffe000001) on the interface, count of them a
// quarter second apart.
const char* announcer = R"PY(
import socket, struct, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[1], 0))
clock = bytes.fromhex('0a0b0cfffe000001')
for sequence in range(int(sys.argv[2])):
    header = struct.pack('>BBHBBH8sI8sHHBb', 0x0b, 0x02, 64, 0, 0, 0, b'\0' * 8, 0, clock, 1, sequence, 5, 1)
    body = b'\0' * 10 + struct.pack('>hBBBBHB8sHB', 37, 0, 128, 248, 0xfe, 0xffff, 128, clock, 0, 0xa0)
    s.send(bytes.fromhex('011b19000000025100000002') + b'\x88\xf7' + header + body)
    time.sleep(0.25)
)PY";

// The soft and hard limit of open files of a process, as "soft:hard".
std::string fileLimitOf(pid_t pid)
{
    std::istringstream limits(readFile("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(limits, line);)
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream numbers(line.substr(std::strlen("Max open files")));
            std::string soft, hard;
            numbers >> soft >> hard;
            return soft + ":" + hard;
        }
    return "";
}

int descriptorsOf(pid_t pid)
{
    std::error_code error;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++n;
    return n;
}

// Connections to the port that never send a byte; closed by the destructor.
struct SilentClients {
    SilentClients(int port, int count)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            fds.push_back(fd);
        }
    }
    ~SilentClients()
    {
        for (int fd : fds)
            close(fd);
    }
    std::vector<int> fds;
};

TEST(OutOfDescriptors, TheServiceRaisesItsLimitAndStillLogsAndNotifies)
{
    if (auto why = netnsSkipReason({"prlimit", "python3", "curl"}); !why.empty())
        QV_LIVE_SKIP() << why;
    Link link;
    ASSERT_EQ(link.error(), "");
    const struct {
        int soft;
        int hard;
        bool flood;
        const char* limitLine;
        const char* receiver;  // the syslog notifier's address: a host name is looked up ahead
    } rows[] = {
        {64, 4096, false, "Open file limit raised from 64 to 4096", "127.0.0.1"},
        {64, 64, true, "Open file limit: 64", "127.0.0.1"},
        {64, 64, true, "Open file limit: 64", "localhost"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.limitLine) + ", notifying " + row.receiver);
#ifdef __SANITIZE_ADDRESS__
        // The undefined-behaviour sanitizer checks a dynamic type through a pipe it makes for
        // the purpose: with no descriptor left it takes any type it has not seen yet for a
        // bad one, and ends the service. The Release build runs this row.
        if (row.flood) {
            std::cout << "no flood under the sanitizers: their checks need descriptors of their own" << std::endl;
            continue;
        }
#endif
        TempDir dir;
        const int port = freePort();
        const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &size);
        writeFile(dir.file("config.json"),
                  R"({"logging": {"standardStreams": {"enabled": false}, "syslog": {"enabled": false},
                                  "file": {"enabled": true, "severity": "info", "filename": ")" +
                      dir.file("log") + R"("}},
                      "api": {"http": {"enabled": true, "port": )" + std::to_string(port) + R"(}},
                      "capture": {"interfaces": ["qm0"], "initDuration": 0},
                      "event": {"notifiers": [{"type": "syslog", "events": ["deviceDetected"],
                                "config": {"address": ")" + std::string(row.receiver) + R"(", "port": )" +
                      std::to_string(ntohs(at.sin_port)) + R"(}}]}})");
        writeFile(dir.file("announce.py"), announcer);
        const pid_t pid = static_cast<pid_t>(std::atoi(
            run("prlimit --nofile=" + std::to_string(row.soft) + ":" + std::to_string(row.hard) + " " + QV_BINARY_DIR +
                "/quorvane-service -c " + dir.file("config.json") + " -s " + dir.file("store.json") + " </dev/null >" +
                dir.file("out") + " 2>&1 & echo $!")
                .c_str()));
        ASSERT_GT(pid, 0);
        const std::string info = "curl -s -m 5 -o /dev/null -w '%{http_code}' -u quorvane:vemp http://127.0.0.1:" +
                                  std::to_string(port) + "/api/info";
        EXPECT_TRUE(waitFor([&] { return run(info) == "200"; }, std::chrono::seconds(60))) << readFile(dir.file("out"));
        EXPECT_NE(readFile(dir.file("log")).find(row.limitLine), std::string::npos) << readFile(dir.file("log"));
        EXPECT_EQ(fileLimitOf(pid), std::to_string(row.hard) + ":" + std::to_string(row.hard));
        std::unique_ptr<SilentClients> silent;
        if (row.flood) {
            // Far more than the limit: the API holds as many as its bound at this limit, and
            // those it has accepted and not yet weighed come on top: below a file limit of a
            // few hundred they may take the last descriptors for a moment.
            // The probe's own connection may still be closing: the fewest seen over a moment.
            int before = descriptorsOf(pid);
            for (int i = 0; i < 20; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                before = std::min(before, descriptorsOf(pid));
            }
            const int bound = static_cast<int>(qv2::api::connectionBound(static_cast<std::uint64_t>(row.hard)));
            silent = std::make_unique<SilentClients>(port, 8 * row.hard);
            EXPECT_TRUE(waitFor([&] { return descriptorsOf(pid) >= before + bound; }, std::chrono::seconds(30)))
                << descriptorsOf(pid) << " descriptors, " << before << " before the flood";
            std::cout << "descriptors in use before the clock: " << descriptorsOf(pid) << " of " << row.hard
                      << std::endl;
        }
        run("ip netns exec " + link.peerNamespace() + " python3 " + dir.file("announce.py") + " qm1 8");
        pollfd wait{receiver, POLLIN, 0};
        std::string notification(1024, '\0');
        if (poll(&wait, 1, 30000) == 1)
            notification.resize(static_cast<std::size_t>(std::max<ssize_t>(0, recv(receiver, notification.data(),
                                                                                     notification.size(), 0))));
        else
            notification.clear();
        if (row.flood)
            std::cout << "descriptors in use after the clock: " << descriptorsOf(pid) << std::endl;
        silent.reset();
        kill(pid, SIGTERM);
        waitFor([pid] { return kill(pid, 0) != 0; }, std::chrono::seconds(20));
        if (kill(pid, 0) == 0)
            kill(pid, SIGKILL);
        close(receiver);
        EXPECT_NE(notification.find("quorvane-service - ID0 - New PTP device (0a0b0cfffe000001) detected"),
                  std::string::npos)
            << notification << readFile(dir.file("out"));
        const std::string log = readFile(dir.file("log"));
        EXPECT_NE(log.find("info: New PTP device (0a0b0cfffe000001) detected"), std::string::npos)
            << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
}

} // namespace
} // namespace qv2::test
