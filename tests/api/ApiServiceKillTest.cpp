// The configuration file of the built quorvane-service, killed with SIGKILL at varied
// points while PUTs alternate two documents: it always parses as one of the two.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/ApiService.h"
#include "api/HttpLibrary.h"

namespace {

using nlohmann::json;

const std::string program = QV_BINARY_DIR "/quorvane-service";

bool running(int pid)
{
    const std::string stat = qv2::test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(ApiServiceKill, ConfigurationFileIsAlwaysOneOfTheDocuments)
{
    qv2::test::TempDir dir;
    const std::string configFile = dir.file("config.json");
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const int port = qv2::test::freePort();
        const json start = {
            {"logging", {{"standardStreams", {{"enabled", false}}}, {"syslog", {{"enabled", false}}}}},
            {"api", {{"http", {{"enabled", true}, {"port", port}}}}},
            {"users", {{{"username", "admin"}, {"password", qv2::test::opensslHash("secret")}, {"writeAccess", true}}}},
        };
        qv2::test::writeFile(configFile, start.dump());
        const int pid = std::atoi(qv2::test::run(program + " -c " + configFile + " -s " + dir.file("store.json") +
                                                 " </dev/null >/dev/null 2>&1 & echo $!")
                                      .c_str());
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(qv2::test::waitForPort(port));
        httplib::Client c("127.0.0.1", port);
        c.set_basic_auth("admin", "secret");
        auto r = c.Get("/api/config");
        ASSERT_TRUE(r);
        json documents[2] = {json::parse(r->body), json::parse(r->body)};
        documents[0]["terminology"] = {{"states", {{{"value", "Master"}, {"display", "Leader"}}}}};
        documents[1]["terminology"] = {{"states", {{{"value", "Master"}, {"display", "Source"}}}}};
        json stored[2];
        for (int i = 0; i < 2; ++i) {
            r = c.Put("/api/config", documents[i].dump(), "application/json");
            ASSERT_TRUE(r && r->status == 200);
            stored[i] = json::parse(r->body);
        }
        std::atomic<bool> stop{false};
        std::atomic<int> puts{0};
        std::thread writer([&] {
            httplib::Client w("127.0.0.1", port);
            w.set_basic_auth("admin", "secret");
            for (int i = 0; !stop; ++i)
                if (w.Put("/api/config", documents[i % 2].dump(), "application/json"))
                    ++puts;
        });
        // Varied points: after a growing number of PUTs, then a varied pause.
        while (puts < 3 + round * 7)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::microseconds(round * 1700));
        ::kill(pid, SIGKILL);
        while (running(pid))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
        writer.join();
        const json onDisk = json::parse(qv2::test::readFile(configFile), nullptr, false);
        EXPECT_TRUE(onDisk == stored[0] || onDisk == stored[1]) << qv2::test::readFile(configFile);
    }
}

} // namespace
