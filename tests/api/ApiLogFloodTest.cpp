// Refused requests cannot flood the log: a client without credentials (Python's HTTP
// client, as fast as it can) gets a few error lines per second, and the rest are counted
// in one summary line once the window has passed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "foundation/LogFlood.h"
#include "support/ApiService.h"

// Named, not anonymous: unity builds put this file together with the other API tests.
namespace logflood {

using nlohmann::json;
using qv2::test::ApiService;

// Sends count requests for path on one connection each way the client likes; returns the
// seconds it took.
double flood(int port, const std::string& path, int count, const std::string& authorization)
{
    const std::string script = "import http.client, json, sys, time\n"
                               "port, path, count, auth = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]\n"
                               "headers = {'Authorization': auth} if auth else {}\n"
                               "start = time.monotonic()\n"
                               "c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)\n"
                               "for i in range(count):\n"
                               "    try:\n"
                               "        c.request('GET', path, headers=headers); c.getresponse().read()\n"
                               "    except Exception:\n"
                               "        c.close(); c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)\n"
                               "        c.request('GET', path, headers=headers); c.getresponse().read()\n"
                               "print(json.dumps({'seconds': time.monotonic() - start}))\n";
    const json result = json::parse(qv2::test::run("python3 -c \"$(cat <<'PY'\n" + script + "PY\n)\" " +
                                                   std::to_string(port) + " '" + path + "' " + std::to_string(count) +
                                                   " '" + authorization + "'"),
                                    nullptr, false);
    return result.is_object() && result["seconds"].is_number() ? result["seconds"].get<double>() : -1;
}

// Lines holding line, and the sum of N over "N similar lines suppressed (from source: kind...)".
std::pair<std::uint64_t, std::uint64_t> writtenAndSuppressed(const std::string& log, const std::string& line,
                                                             const std::string& source, const std::string& kind)
{
    std::uint64_t written = 0, suppressed = 0;
    std::istringstream in(log);
    for (std::string text; std::getline(in, text);) {
        if (text.find(line) != std::string::npos)
            ++written;
        const std::size_t at = text.find(" similar lines suppressed (from " + source + ": " + kind);
        if (at == std::string::npos)
            continue;
        const std::size_t start = text.rfind(' ', at - 1) + 1;
        suppressed += std::stoull(text.substr(start, at - start));
    }
    return {written, suppressed};
}

TEST(ApiLogFlood, RefusedRequestsAreSummarised)
{
    ApiService api(json{{"http", {{"enabled", true}, {"port", qv2::test::freePort()}}}});
    api.newLog();
    const struct {
        std::string path;
        std::string authorization;
        int count;
        std::string line; // the line each request writes while not limited
        std::string kind; // the start of that line's format
    } cases[] = {
        {"/api/info", "", 600, "GET request for path '/api/info' failed (401: unauthorized)",
         "%s request for path '%s' failed (%d: %s)"},
        {"/api/info", "webUI x;y", 300, "Session Validation for user y from 127.0.0.1 failed (401: invalid token)",
         "Session Validation for user %s from %s failed (%d: invalid token)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const double seconds = flood(api.port, c.path, c.count, c.authorization);
        ASSERT_GT(seconds, 0);
        // The summaries come with the next line once the window has passed.
        std::this_thread::sleep_for(qv2::LogFlood::window + std::chrono::milliseconds(200));
        EXPECT_EQ(qv2::test::curl(qv2::test::basicHeader("admin:secret") + " " + api.url("/api/info")).status, 200);
        const std::string log = api.newLog();
        const auto [written, suppressed] = writtenAndSuppressed(log, c.line, "127.0.0.1", c.kind);
        // Every refused request is either told or counted.
        EXPECT_EQ(written + suppressed, static_cast<std::uint64_t>(c.count)) << log.substr(0, 4000);
        // A few per window of the flood, no more.
        const auto windows = static_cast<std::uint64_t>(seconds / 1.0) + 2;
        EXPECT_LE(written, windows * qv2::LogFlood::burst) << seconds << " s";
        std::printf("%d refused requests in %.2f s: %zu log bytes (%.0f bytes/s), %llu lines written\n", c.count,
                    seconds, log.size(), static_cast<double>(log.size()) / seconds,
                    static_cast<unsigned long long>(written));
    }
}

} // namespace logflood
