// Configuration PUTs that change only an interface's alias restart its capture (the capture
// section changed). The apply waits for nothing the network owes it: another client's
// requests are answered throughout, and the capture is back at once, on an interface that
// carries Layer 2 PTP only (no IP address at all) as on one with addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "api/HttpLibrary.h"
#include "capture/Capture.h"
#include "core/Quorvane.h"
#include "support/ApiService.h"
#include "support/TestSupport.h"
#include "support/VethLink.h"

namespace qv2::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// GET /api/info over and over on connections of its own until stopped: what came back.
class InfoReader {
public:
    explicit InfoReader(int port) : thread_([this, port] { read(port); }) {}
    ~InfoReader() { stop(); }
    void stop()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int answered() const { return answered_; }
    int busy() const { return busy_; }      // 504
    int failed() const { return failed_; }  // another status, or no answer
    double slowestMs() const { return slowest_; }

private:
    void read(int port)
    {
        while (!done_) {
            httplib::Client client("127.0.0.1", port);
            client.set_basic_auth("admin", "secret");
            client.set_read_timeout(10, 0);
            const auto start = Clock::now();
            const auto reply = client.Get("/api/info");
            slowest_ = std::max(slowest_.load(), millisecondsSince(start));
            if (reply && reply->status == 200)
                ++answered_;
            else if (reply && reply->status == 504)
                ++busy_;
            else
                ++failed_;
        }
    }
    std::atomic<bool> done_{false};
    std::atomic<int> answered_{0}, busy_{0}, failed_{0};
    std::atomic<double> slowest_{0};
    std::thread thread_;
};

struct AddressCase {
    const char* name;
    bool addresses;  // false: every address of the interface removed first
};

class CaptureRestart : public ::testing::TestWithParam<AddressCase> {};

TEST_P(CaptureRestart, AliasOnlyPutsKeepTheApiAnsweringAndTheCaptureBackAtOnce)
{
    if (auto why = netnsSkipReason({"ip"}); !why.empty())
        QV_LIVE_SKIP() << why;
    Link link;
    ASSERT_EQ(link.error(), "");
    if (!GetParam().addresses) {
        ASSERT_EQ(run("ip addr flush dev qm0 2>&1"), "");
    }
    const int port = freePort();
    ApiService api(json{{"http", {{"enabled", true}, {"port", port}}}});
    json document = api.service->getConfig();
    document["memory"]["chunkSize"] = 16777216;  // the validator wants it
    document["capture"] = {{"interfaces", json::array({{{"name", "qm0"}, {"alias", "alias0"}}})}, {"initDuration", 0}};
    api.service->setConfig(document, "");
    api.service->applyConfig(0);

    // The alias of the capture on qm0 once it has opened its source, "" while there is none.
    const auto started = [&] {
        std::lock_guard data(api.service->dataMutex);
        for (capture::Capture* capture : api.service->captures.items())
            if (capture->name() == "qm0" && capture->hasStarted())
                return capture->alias;
        return std::string();
    };
    ASSERT_EQ(started(), "alias0") << api.newLog();

    InfoReader reader(port);
    double longestDown = 0;
    for (int put = 1; put <= 5; ++put) {
        const std::string before = "alias" + std::to_string(put - 1);
        const std::string next = "alias" + std::to_string(put);
        document["capture"]["interfaces"][0]["alias"] = next;
        httplib::Client client("127.0.0.1", port);
        client.set_basic_auth("admin", "secret");
        client.set_read_timeout(10, 0);
        const auto reply = client.Put("/api/config", document.dump(), "application/json");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << reply->body;
        // Applied a second after the answer: from the old capture's end to the new one's start.
        Clock::time_point down{};
        bool back = false;
        for (const auto limit = Clock::now() + std::chrono::seconds(30); !back && Clock::now() < limit;) {
            const std::string alias = started();
            if (down == Clock::time_point{} && alias != before)
                down = Clock::now();
            back = alias == next;
            if (!back)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(back) << api.newLog();
        const double downMs = std::chrono::duration<double, std::milli>(Clock::now() - down).count();
        std::cout << GetParam().name << ": PUT " << put << ", capture down for " << downMs << " ms" << std::endl;
        longestDown = std::max(longestDown, downMs);
    }
    reader.stop();
    // One more, applied on this thread: how long the whole apply takes.
    document["capture"]["interfaces"][0]["alias"] = "alias6";
    api.service->setConfig(document, "");
    const auto applying = Clock::now();
    api.service->applyConfig(0);
    std::cout << GetParam().name << ": an alias-only apply took " << millisecondsSince(applying) << " ms"
              << std::endl;
    EXPECT_EQ(started(), "alias6");
    std::cout << GetParam().name << ": /api/info answered " << reader.answered() << " times, " << reader.busy()
              << " times 504, " << reader.failed() << " times otherwise; slowest answer " << reader.slowestMs()
              << " ms" << std::endl;
    EXPECT_GT(reader.answered(), 0);
    EXPECT_EQ(reader.busy(), 0);
    EXPECT_EQ(reader.failed(), 0);
    // An apply that waited for an address (3 s) would show here; the restart itself takes
    // a few milliseconds, and the bound leaves a busy machine its margin.
    EXPECT_LT(longestDown, 2500) << api.newLog();
}

INSTANTIATE_TEST_SUITE_P(Interfaces, CaptureRestart,
                         ::testing::Values(AddressCase{"Layer2Only", false}, AddressCase{"WithAddresses", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qv2::test
