// 32 readers at once of the whole model of 3,000 made-up clocks, which quorvane-service
// imports from a capture file: every reply is the whole model or a 503, none is 504, and
// what the replies cost the process stays within a few times the reply's size and goes back
// once they are done.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "support/ApiService.h"
#include "support/VethLink.h"

namespace replyLoad {

using nlohmann::json;
using qv2::test::run;

constexpr int clocks = 3000;
constexpr int readers = 32;
#ifdef __SANITIZE_ADDRESS__
// The sanitizers' own memory and pace: one round, and RSS says nothing of the replies.
constexpr int rounds = 1;
constexpr bool measured = false;
#else
constexpr int rounds = 3;
constexpr bool measured = true;
#endif
const std::string admin = "-u admin:secret";

long statusKiB(int pid, const std::string& field)
{
    const std::string status = qv2::test::readFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find(field + ":");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + field.size() + 1);
}

TEST(ApiReplyLoad, ThirtyTwoReadersOfTheWholeModelStayWithinItsSize)
{
    qv2::test::TempDir dir;
    const std::string capture = dir.file("clocks.pcap");
    run("python3 " QV_SOURCE_DIR "/tests/api/announce_capture.py " + capture + " " + std::to_string(clocks));
    const int port = qv2::test::freePort();
    // A setting of 256 MiB: replies in progress may hold 32 MiB.
    qv2::test::ServiceProcess service({{"api", {{"http", {{"enabled", true}, {"port", port}}}}},
                                       {"capture", {{"file", capture}}},
                                       {"memory", {{"max", 256 << 20}}}});
    ASSERT_TRUE(service.started());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/current";
    ASSERT_TRUE(qv2::test::waitFor(
        [&] {
            const json last = json::parse(run("curl -s -m 30 " + admin + " " + url + "/devices/-1"), nullptr, false);
            return last.is_object() && last.value("_index", 0) == clocks - 1;
        },
        std::chrono::seconds(180)));
    const std::size_t size = std::stoul(run("curl -s -m 60 -o /dev/null -w '%{size_download}' " + admin + " " + url));
    ASSERT_GT(size, 5u << 20);

    // Rounds of 32 at once.
    const long before = statusKiB(service.pid, "VmRSS");
    qv2::test::writeFile("/proc/" + std::to_string(service.pid) + "/clear_refs", "5");  // peak from here
    std::string urls;
    for (int i = 0; i < rounds * readers; ++i)
        urls += " -o /dev/null " + url;
    const std::string results = run("curl -s --no-progress-meter -Z --parallel-max " + std::to_string(readers) +
                                    " -m 120 -w '%{http_code} %{size_download} %{exitcode}\\n' " +
                                    admin + urls);
    const long peak = statusKiB(service.pid, "VmHWM");
    std::map<int, int> statuses;
    int whole = 0;
    std::istringstream lines(results);
    for (std::string line; std::getline(lines, line);) {
        int status = 0;
        std::size_t length = 0;
        int exit = 0;
        std::istringstream(line) >> status >> length >> exit;
        ++statuses[status];
        if (status == 0)
            ADD_FAILURE() << "curl exit " << exit;
        whole += status == 200 && length == size;
    }
    std::ostringstream seen;
    for (const auto& [status, count] : statuses)
        seen << status << ": " << count << "  ";
    const std::string figures = "statuses " + seen.str() + "RSS before " + std::to_string(before >> 10) +
                                " MiB, peak " + std::to_string(peak >> 10) + " MiB, reply " +
                                std::to_string(size >> 10) + " KiB";
    std::cout << figures << "\n";
    SCOPED_TRACE(figures);
    EXPECT_EQ(statuses[504], 0);
    EXPECT_EQ(statuses[200] + statuses[503], rounds * readers);
    EXPECT_EQ(whole, statuses[200]);
    EXPECT_GT(whole, 0);
    if (!measured)
        return;
    // One text shared by all of them, the bound of 32 MiB at the very most, and what making
    // them costs on the way.
    EXPECT_LT(peak - before, static_cast<long>((32u << 20) + 4 * size) >> 10);
    // And the memory goes back once they are done.
    EXPECT_TRUE(qv2::test::waitFor([&] { return statusKiB(service.pid, "VmRSS") < before + (long(2 * size) >> 10); },
                                   std::chrono::seconds(30)))
        << "RSS " << statusKiB(service.pid, "VmRSS") << " KiB";
}

} // namespace replyLoad
