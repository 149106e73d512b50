// Start, stop and restart of the API server while requests arrive.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api/Server.h"
#include "api/WebFiles.h"
#include "core/Quorvane.h"
#include "support/ApiService.h"
#include "support/TestSupport.h"

namespace {

using qv2::test::freePort;

// A service with HTTP and HTTPS listening, its certificate in dir; null when they do not come up.
qv2::Quorvane* bothListeners(const qv2::test::TempDir& dir, int httpPort, int httpsPort)
{
    if (!qv2::test::makeSelfSignedCertificate(dir.file("c.pem"), dir.file("k.pem")))
        return nullptr;
    auto* service = new qv2::Quorvane(0, 0);
    const nlohmann::json config = {
        {"logging", {{"standardStreams", {{"enabled", false}}}, {"syslog", {{"enabled", false}}}}},
        {"api",
         {{"http", {{"enabled", true}, {"port", httpPort}}},
          {"https", {{"enabled", true}, {"port", httpsPort}, {"cert", dir.file("c.pem")}, {"key", dir.file("k.pem")}}}}}};
    service->setConfig(config, "");
    service->applyConfig(0);
    // The listeners bind on threads of their own; a slow machine (or a sanitizer) may not
    // have them up when the apply returns.
    if (!qv2::test::waitForPort(httpPort) || !qv2::test::waitForPort(httpsPort)) {
        delete service;
        return nullptr;
    }
    return service;
}

TEST(ApiServerConcurrency, StopRightAfterStartNeverHangs)
{
    auto* service = new qv2::Quorvane(0, 0);
    const int port = freePort();
    // Stopped before, while or after the listener binds: each must end.
    for (int i = 0; i < 6; ++i) {
        auto* server = new qv2::api::Server(true, port, false, 0, "", "", false, "");
        if (i % 2 == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(i));
        delete server;
    }
    delete service;
}

TEST(ApiServerConcurrency, RequestsWhileTheServerRestarts)
{
    qv2::test::TempDir dir;
    const int port = freePort();
    const auto api = [&](bool files) {
        return nlohmann::json{{"http", {{"enabled", true}, {"port", port}}},
                              {"fileServer", {{"enabled", files}, {"directory", dir.file("files")}}}};
    };
    auto* service = new qv2::Quorvane(0, 0);
    nlohmann::json config = {{"logging", {{"standardStreams", {{"enabled", false}}}, {"syslog", {{"enabled", false}}}}},
                             {"api", api(false)}};
    service->setConfig(config, "");
    service->applyConfig(0);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> unexpected{0};
    std::thread client([&] {
        const std::string command = "curl -s -o /dev/null --max-time 20 -w '%{http_code}' -u quorvane:vemp "
                                    "http://127.0.0.1:" + std::to_string(port) + "/api/info";
        while (!done) {
            const int status = std::atoi(qv2::test::run(command).c_str());
            // 0: refused while the listener is down; 504: the apply held the state lock.
            if (status == 200)
                ++answered;
            else if (status != 0 && status != 504)
                ++unexpected;
        }
    });
    for (int i = 0; i < 3; ++i) {
        config["api"] = api(i % 2 == 0);
        service->setConfig(config, "");
        service->applyConfig(0);
    }
    while (answered == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = true;
    client.join();
    EXPECT_EQ(unexpected, 0);
    delete service;
}

// Kept-alive connections, over HTTP and TLS, go back to the waiting room after each reply
// and to whichever worker is free for the next request, while the server stops under them.
TEST(ApiServerConcurrency, KeptAliveConnectionsMoveBetweenWorkersAndStop)
{
    const int httpPort = freePort();
    const int httpsPort = freePort();
    qv2::test::TempDir dir;
    auto* service = bothListeners(dir, httpPort, httpsPort);
    ASSERT_TRUE(service);
    // Each curl asks the same URL five times on one connection; the first round must be
    // answered whole, later ones may meet the stop.
    const auto rounds = [](const std::string& url) {
        std::string urls;
        for (int i = 0; i < 5; ++i)
            urls += " -o /dev/null " + url;
        return "curl -sk --max-time 20 -w '%{http_code} %{num_connects}\\n' -u quorvane:vemp" + urls;
    };
    std::atomic<int> firstRounds{0};
    std::atomic<int> firstRoundsWhole{0};
    std::atomic<bool> stopping{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&, t] {
            const std::string url = t % 2 ? "https://127.0.0.1:" + std::to_string(httpsPort) + "/api/info"
                                          : "http://127.0.0.1:" + std::to_string(httpPort) + "/api/info";
            for (int round = 0; round == 0 || !stopping; ++round) {
                const std::string out = qv2::test::run(rounds(url));
                // Five answers over a single connection.
                if (round == 0) {
                    firstRoundsWhole += out == "200 1\n200 0\n200 0\n200 0\n200 0\n";
                    ++firstRounds;
                }
            }
        });
    while (firstRounds < 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopping = true;
    delete service;
    for (auto& c : clients)
        c.join();
    EXPECT_EQ(firstRoundsWhole, 4);
}

// More clients than a listener has workers, over HTTP and TLS, each asking for a web file
// three times on one connection: their complete requests wait in the waiting room for a
// worker, and replies the socket does not take at once wait there for their clients, while
// clients that never read keep replies waiting and the server stops under them all.
TEST(ApiServerConcurrency, QueuedRequestsAndWaitingRepliesMoveBetweenThreadsAndStop)
{
    const int httpPort = freePort();
    const int httpsPort = freePort();
    qv2::test::TempDir dir;
    auto* service = bothListeners(dir, httpPort, httpsPort);
    ASSERT_TRUE(service);
    const std::size_t size = qv2::api::WebFile("/js/app.js").body().size();
    const std::string unread = qv2::test::run("python3 " QV_SOURCE_DIR "/tests/api/connection_floods.py --kind unread "
                                              "--count 64 --addresses 4 --recycle 1 --seconds 60 --port "
                                              + std::to_string(httpPort) + " >/dev/null 2>&1 & echo $!");
    const std::string whole = "200 " + std::to_string(size) + "\n";
    std::atomic<int> firstRounds{0};
    std::atomic<int> firstRoundsWhole{0};
    std::atomic<bool> stopping{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 40; ++t)
        clients.emplace_back([&, t] {
            const std::string url = (t % 2 ? "https://127.0.0.1:" + std::to_string(httpsPort)
                                           : "http://127.0.0.1:" + std::to_string(httpPort))
                                    + "/js/app.js";
            const std::string command = "curl -sk --max-time 60 -w '%{http_code} %{size_download}\\n' -o /dev/null "
                                        + url + " -o /dev/null " + url + " -o /dev/null " + url;
            for (int round = 0; round == 0 || !stopping; ++round) {
                const std::string out = qv2::test::run(command);
                if (round == 0) {
                    firstRoundsWhole += out == whole + whole + whole;
                    ++firstRounds;
                }
            }
        });
    while (firstRounds < 40)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopping = true;
    delete service;
    for (auto& c : clients)
        c.join();
    ::kill(std::atoi(unread.c_str()), SIGTERM);
    EXPECT_EQ(firstRoundsWhole, 40);
}

} // namespace
