// Clients loop over the capture commands, the export and its progress and the test event
// while configurations change the "api" section (the listeners restart) and the "capture"
// section, then the service is torn down under them: no request hangs, every answered one
// is 200, 201 or 504, and the service ends. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/ApiService.h"
#include "core/Quorvane.h"

namespace qv2::test {
namespace {

using nlohmann::json;

TEST(CommandsConcurrency, CommandsRaceApiRestartsCaptureChangesAndShutdown)
{
    const int port = freePort();
    TempDir work;
    const json api = {{"http", {{"enabled", true}, {"port", port}}},
                      {"fileServer", {{"enabled", true}, {"directory", work.file("files")}}}};
    json restarted = api;
    restarted["https"] = {{"enabled", false}, {"port", 8443}};
    auto* service = new ApiService(api);
    const std::string fixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/";

    const char* const requests[] = {
        "-d '' /api/commands/start", "-d '' /api/commands/stop",   "-d '' /api/commands/reset",
        "-d '' /api/commands/export", "/api/exportProgress",        "-d '' /api/commands/testEvent",
    };
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::mutex resultsMutex;
    std::map<std::string, int> answered;  // "status" or "curl exit" -> count
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            for (std::size_t i = static_cast<std::size_t>(c); !stop; ++i) {
                const std::string args = requests[i % std::size(requests)];
                const auto space = args.rfind(' ');
                const std::string path = space == std::string::npos ? args : args.substr(space + 1);
                const std::string options = space == std::string::npos ? "" : args.substr(0, space);
                int exitCode = 0;
                const std::string code =
                    run("curl -s --max-time 60 -o /dev/null -w '%{http_code}' -u admin:secret " + options +
                            " http://127.0.0.1:" + std::to_string(port) + path,
                        &exitCode);
                served += code != "000";
                std::lock_guard lock(resultsMutex);
                ++answered[code == "000" ? "exit " + std::to_string(exitCode) : code];
            }
        });

    for (int round = 0; round < 8; ++round) {
        json document = service->service->getConfig();
        document["api"] = round % 2 ? api : restarted;
        document["capture"] = {{"file", fixtures + (round % 2 ? "ptp-v1.pcap" : "ptp-l2-e2e.pcap")}};
        service->service->setConfig(document, "");
        service->service->applyConfig(0);
    }
    // On a busy machine the listeners may not have come up between restarts: the last ones
    // must, before the service goes.
    for (int waited = 0; served == 0 && waited < 1200; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    delete service;  // what SIGTERM does, with the clients still sending
    stop = true;
    for (std::thread& client : clients)
        client.join();

    std::string summary;
    int accepted = 0;
    for (const auto& [what, count] : answered) {
        summary += what + ": " + std::to_string(count) + "\n";
        if (what.rfind("exit", 0) == 0) {
            // Refused or cut while the listeners restart or go; a timeout would be a hang.
            EXPECT_NE(what, "exit 28") << summary;
        } else {
            accepted += count;
            EXPECT_TRUE(what == "200" || what == "201" || what == "504") << summary;
        }
    }
    EXPECT_GT(accepted, 0) << summary;
}

} // namespace
} // namespace qv2::test
