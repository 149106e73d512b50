// quorvane-service under a file limit of 1,024, capturing on a veth link, with its
// listeners flooded by connections from 64 addresses (silent ones, a churn, and complete
// requests whose replies go unread): authorised requests are still answered, and a new
// clock on the link still reaches a syslog notifier and the log. The connections of all
// listeners together leave a reserve of descriptors for the rest.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "support/ApiService.h"
#include "support/VethLink.h"

// Named, not anonymous: unity builds put this file together with the other netns tests.
namespace descriptors {

using nlohmann::json;
using qv2::test::run;

// What a UDP socket on 127.0.0.1 receives: the syslog notifier's peer.
class SyslogListener {
public:
    SyslogListener() : fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        const timeval wait{0, 200'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~SyslogListener() { ::close(fd); }
    // Waits up to limit for a message that contains text; every message goes to received.
    bool await(const std::string& text, std::chrono::seconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (received.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                received.append(buffer, static_cast<std::size_t>(n)).append("\n");
        }
        return received.find(text) != std::string::npos;
    }

    int fd;
    int port = 0;
    std::string received;
};

std::size_t openDescriptors(int pid)
{
    std::size_t count = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (::readdir(d))
            ++count;
        ::closedir(d);
    }
    return count;
}

std::string basicValue()
{
    return "Basic YWRtaW46c2VjcmV0";  // admin:secret
}

TEST(ApiDescriptors, FloodedListenersLeaveAnswersAndAlarmsUnderASmallFileLimit)
{
    if (auto why = qv2::test::netnsSkipReason({"ptp4l", "prlimit", "openssl", "curl"}); !why.empty())
        QV_LIVE_SKIP() << why;
    qv2::test::Link link;
    ASSERT_TRUE(link.error().empty()) << link.error();
    qv2::test::TempDir dir;
    ASSERT_TRUE(qv2::test::makeSelfSignedCertificate(dir.file("c.pem"), dir.file("k.pem")));
    SyslogListener syslog;
    const int http = 18080, https = 18443;  // the namespace is ours
    const json notifier = {{"type", "syslog"},
                           {"events", {"deviceDetected"}},
                           {"config", {{"address", "127.0.0.1"}, {"port", syslog.port}, {"protocol", "udp"}}}};
    qv2::test::ServiceProcess service(
        {{"api",
          {{"http", {{"enabled", true}, {"port", http}}},
           {"https", {{"enabled", true}, {"port", https}, {"cert", dir.file("c.pem")}, {"key", dir.file("k.pem")}}}}},
         {"capture", {{"interfaces", {"qm0"}}, {"initDuration", 0}}},
         {"event", {{"notifiers", {notifier}}}}},
        "prlimit --nofile=1024:1024");
    ASSERT_TRUE(service.started());
    const std::string both = " --port " + std::to_string(http) + " --port " + std::to_string(https);
#ifdef __SANITIZE_ADDRESS__
    // A service built with the sanitizers takes in and serves each connection several times
    // more slowly: a quarter of the rate still holds more than the bound.
    const std::string rate = " --rate 250";
    // New connections are held only until their deadline (5 s): to hold the bound they must
    // come faster than 154 a second, whatever share of the cores the flood gets.
    const std::string churnRate = " --rate 1000";
#else
    const std::string rate = " --rate 1000", churnRate = rate;
#endif
#ifdef __SANITIZE_ADDRESS__
    // A sanitized service may leave its accept queue full for a moment, and the kernel drops
    // the probe's SYN: its retries come after 1, 3 and 7 s.
    const double answerBound = 8.0;
#else
    const double answerBound = 2.0;
#endif
    const struct {
        const char* name;
        std::string flood;
        const char* clock;  // a new clock announced on the link meanwhile
    } cases[] = {
        // Connections the server closes come again, at the rate.
        {"2000 silent connections to each listener from 64 addresses",
         "--kind silent --count 4000 --addresses 64" + rate + both, "025100.fffe.0000a1"},
        {"new connections from 64 addresses", "--kind churn --count 4000 --addresses 64" + churnRate + both,
         "025100.fffe.0000a2"},
        // Each asks for a web file whole and never reads it, and makes way for another 4 s on.
        {"complete requests from 64 addresses whose replies go unread",
         "--kind unread --count 4000 --addresses 64 --recycle 4" + rate + " --port " + std::to_string(http),
         "025100.fffe.0000a3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef __SANITIZE_ADDRESS__
        // Unread replies leave within seconds, so the connections held are the rate the
        // service serves times that: a sanitizer build serves too few to reach the bound.
        // The Release build runs this row; the hostile-connection tests run unread clients
        // under the sanitizers.
        if (c.flood.find("--kind unread") != std::string::npos) {
            std::printf("%s: not under the sanitizers\n", c.name);
            continue;
        }
#endif
        const std::string flood = run("python3 " QV_SOURCE_DIR "/tests/api/connection_floods.py " + c.flood
                                      + " --seconds 120 >/dev/null 2>&1 & echo $!");
        // The listeners hold as many connections as their bound (768) lets them, and no
        // more: the reserve for the capture, the log and the notifier stays.
        EXPECT_TRUE(qv2::test::waitFor([&] { return openDescriptors(service.pid) > 700; }, std::chrono::seconds(60)))
            << openDescriptors(service.pid);
        std::size_t most = 0;
        for (int i = 0; i < 30; ++i) {
            most = std::max(most, openDescriptors(service.pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_LE(most, 768u + 128u);
        for (const int port : {http, https}) {
            const std::string out =
                run("curl -sk -o /dev/null -w '%{http_code} %{time_total}' --max-time 30 -H 'Authorization: "
                    + basicValue() + "' " + (port == https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port)
                    + "/api/info");
            EXPECT_EQ(std::atoi(out.c_str()), 200) << port << ": " << out;
            EXPECT_LT(std::atof(out.c_str() + out.find(' ')), answerBound) << port << ": " << out;
            std::printf("%s: authorised request on port %d: %s s\n", c.name, port, out.c_str() + out.find(' ') + 1);
        }
        // The clock's identity as the service writes it: 16 hex digits.
        std::string identity = c.clock;
        std::erase(identity, '.');
        qv2::test::writeFile(dir.file("ptp4l.cfg"), std::string("[global]\nfree_running 1\ntime_stamping software\n"
                                                                "logAnnounceInterval -2\nclockIdentity ")
                                                        + c.clock + "\nuds_address /run/" + link.tag() + "-ptp4l\n");
        const pid_t clock = link.start("ptp4l -i qm1 -S -2 -f " + dir.file("ptp4l.cfg"), dir.file("ptp4l.log"));
        EXPECT_TRUE(syslog.await("New PTP device (" + identity + ") detected", std::chrono::seconds(60)))
            << syslog.received << qv2::test::readFile(dir.file("ptp4l.log"));
        EXPECT_TRUE(qv2::test::waitFor(
            [&] {
                return qv2::test::readFile(service.logFile).find("New PTP device (" + identity + ")") != std::string::npos;
            },
            std::chrono::seconds(30)));
        ::kill(clock, SIGTERM);
        ::kill(std::atoi(flood.c_str()), SIGTERM);
    }
}

} // namespace descriptors
