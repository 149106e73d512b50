// 200 concurrent clients (wrk) against the REST API, in a network namespace of its own so
// that the kernel's listen-queue counters count this listener alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/Quorvane.h"
#include "support/TestSupport.h"

// Named, not anonymous: unity builds put this file together with the other netns tests.
namespace apiload {

using qv2::test::run;

// The calling thread in a namespace for its lifetime; the service threads and the programs
// it starts meanwhile live there too.
class ThreadInNamespace {
public:
    explicit ThreadInNamespace(const std::string& name) : home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered = home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            close(target);
    }
    ~ThreadInNamespace()
    {
        if (entered)
            setns(home, CLONE_NEWNET);
        if (home >= 0)
            close(home);
    }
    int home;
    bool entered = false;
};

long long listenOverflows()
{
    const std::string out = run("nstat -asz TcpExtListenOverflows");
    std::smatch m;
    return std::regex_search(out, m, std::regex("TcpExtListenOverflows\\s+(\\d+)")) ? std::stoll(m[1]) : -1;
}

TEST(ApiLoad, TwoHundredConcurrentClientsWithoutSocketErrorsOrListenOverflows)
{
    const std::string skip = qv2::test::netnsSkipReason({"ip", "wrk", "nstat", "ss"});
    if (!skip.empty())
        QV_LIVE_SKIP() << skip;
    const std::string ns = "qvload" + std::to_string(getpid());
    qv2::test::NetnsGuard guard(ns, {""});
    int status = -1;
    run("ip netns add " + ns + " && ip -n " + ns + " link set lo up", &status);
    ASSERT_EQ(status, 0);
    ThreadInNamespace inside(ns);
    ASSERT_TRUE(inside.entered);
    // Solo mode: the local host needs no credentials, so wrk measures the server, not hashing.
    qv2::test::TempDir dir;
    const nlohmann::json config = {
        {"logging",
         {{"standardStreams", {{"enabled", false}}},
          {"file", {{"enabled", true}, {"severity", "info"}, {"filename", dir.file("service.log")}}},
          {"syslog", {{"enabled", false}}}}},
        {"memory", {{"percentage", 1}}},
    };
    const int port = 18080;  // the namespace is ours: any port is free
    auto* service = new qv2::Quorvane(port, static_cast<std::uint32_t>(getpid()));
    service->setConfig(config, "");
    service->applyConfig(0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/info";
    // Until it answers; a loaded machine may take seconds to start the service.
    for (int i = 0; i < 1200 && run("curl -s -o /dev/null -w '%{http_code}' " + url) != "200"; ++i)
        usleep(50'000);

    // The listener's backlog (Send-Q of a listening socket) is the system's largest, not 5.
    const std::string listener = run("ss -Hltn 'sport = :" + std::to_string(port) + "'");
    std::smatch queue;
    EXPECT_TRUE(std::regex_search(listener, queue, std::regex("LISTEN\\s+\\d+\\s+(\\d+)"))) << listener;
    const int systemLimit = std::stoi(qv2::test::readFile("/proc/sys/net/core/somaxconn"));
    if (!queue.empty()) {
        EXPECT_EQ(std::stoi(queue[1]), std::min(SOMAXCONN, systemLimit));
    }

    const long long before = listenOverflows();
    const std::string out = run("wrk -t 2 -c 200 -d 3s " + url + " 2>&1");
    const long long after = listenOverflows();
    delete service;
    EXPECT_GE(before, 0);
    EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
    EXPECT_NE(out.find("Requests/sec"), std::string::npos) << out;
    EXPECT_EQ(after, before) << out;
    std::printf("%sTcpExtListenOverflows: %lld before, %lld after\n", out.c_str(), before, after);
}

} // namespace apiload
