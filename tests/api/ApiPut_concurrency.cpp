// PUTs of the configuration that restart the API server while other PUTs and GETs arrive:
// every request that reached a listener is answered, none hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/ApiService.h"
#include "api/HttpLibrary.h"
#include "core/Quorvane.h"

namespace {

using nlohmann::json;

TEST(ApiPutConcurrency, ServerRestartsAmidPutsAndGets)
{
    qv2::test::TempDir files;
    const int port = qv2::test::freePort();
    const auto api = [&](bool fileServer) {
        return json{{"http", {{"enabled", true}, {"port", port}}},
                    {"fileServer", {{"enabled", fileServer}, {"directory", files.path()}}}};
    };
    qv2::test::ApiService service(api(false));
    json document = service.service->getConfig();
    document["memory"]["chunkSize"] = 16777216;

    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::atomic<int> hung{0};
    std::atomic<int> unexpected{0};
    std::atomic<int> lastUnexpected{0};
    // One request on a connection of its own; a connection the restarting listener never
    // took counts as refused, a request that got no answer within the bound as hung.
    const auto request = [&](const char* method, const std::string& path, const std::string& body) {
        httplib::Client c("127.0.0.1", port);
        c.set_basic_auth("admin", "secret");
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(30, 0);
        const auto start = std::chrono::steady_clock::now();
        const auto r = std::string(method) == "GET" ? c.Get(path) : c.Put(path, body, "application/json");
        if (r) {
            const int s = r->status;
            if (s == 200 || s == 404 || s == 504) {
                ++answered;
            } else {
                ++unexpected;
                lastUnexpected = s;
            }
        } else if (std::chrono::steady_clock::now() - start > std::chrono::seconds(25)) {
            ++hung;
        } else {
            ++refused;
        }
    };
    const std::tuple<const char*, std::string, std::string> kinds[] = {
        {"GET", "/api/info", ""},
        {"GET", "/api/config", ""},
        {"PUT", "/api/cache/vendors", "[]"},
        // A body gathered in the waiting room between its two passes on workers.
        {"PUT", "/api/cache/vendors", "[" + std::string(256 * 1024, ' ') + "]"},
        {"PUT", "/api/current/devices/0/custom", "{}"},
    };
    // Each kind once before the crowd: the HTTP library fills caches of its own on first use.
    for (const auto& [method, path, body] : kinds)
        request(method, path, body);
    std::vector<std::thread> clients;
    for (const auto& [method, path, body] : kinds)
        clients.emplace_back([&, method, path, body] {
            while (!done)
                request(method, path, body);
        });
    // Each document restarts the listeners a second after its reply.
    for (int i = 0; i < 6; ++i) {
        document["api"] = api(i % 2 == 0);
        httplib::Client c("127.0.0.1", port);
        c.set_basic_auth("admin", "secret");
        for (int tries = 0; tries < 200; ++tries) {
            const auto r = c.Put("/api/config", document.dump(), "application/json");
            if (r && r->status == 200)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The restart is seen when the file listing appears or goes.
        for (int tries = 0; tries < 500; ++tries) {
            const auto r = c.Get("/api/files");
            if (r && (r->status == 200) == (i % 2 == 0))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    done = true;
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(unexpected, 0) << "last status " << lastUnexpected;
    EXPECT_GT(answered, 0);
}

} // namespace
