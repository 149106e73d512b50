// Replies that wait for their clients, against the real service with a model whose
// /api/current runs to 8 MB: clients that read slowly but steadily get their whole reply
// over HTTP and HTTPS, one that never reads is reset within its window, and floods of
// clients that never read leave the kernel's buffers for the service's sockets small.
// Python sockets and ss as the clients and the witness.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/ApiService.h"
#include "foundation/Crypto.h"
#include "support/VethLink.h"

// Named, not anonymous: unity builds put this file together with the other API tests.
namespace slowReaders {

using nlohmann::json;
using qv2::test::freePort;

std::string adminValue()
{
    std::string credentials = "admin:secret";
    qv2::base64Encode(credentials);
    return "Basic " + credentials;
}

// The service on HTTP and HTTPS with a model of 3,000 clocks (or clocks) read in.
struct ClocksService {
    explicit ClocksService(int clocks = 3000)
    {
        EXPECT_TRUE(qv2::test::makeSelfSignedCertificate(files.file("c.pem"), files.file("k.pem")));
        qv2::test::run("python3 " QV_SOURCE_DIR "/tests/api/clocks_pcap.py " + files.file("clocks.pcap") + " "
                       + std::to_string(clocks));
        service = std::make_unique<qv2::test::ServiceProcess>(json{
            {"api",
             {{"http", {{"enabled", true}, {"port", port}}},
              {"https",
               {{"enabled", true}, {"port", tlsPort}, {"cert", files.file("c.pem")}, {"key", files.file("k.pem")}}}}},
            {"capture", {{"file", files.file("clocks.pcap")}}}});
        imported = service->started()
                   && qv2::test::waitFor(
                       [this] {
                           return qv2::test::curl(qv2::test::basicHeader("admin:secret") + " " + http()
                                                  + "/api/events/*/event")
                                      .body.find("Capture Stopped")
                                  != std::string::npos;
                       },
                       std::chrono::seconds(120));
    }
    std::string http() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::string https() const { return "https://127.0.0.1:" + std::to_string(tlsPort); }

    qv2::test::TempDir files;
    const int port = freePort();
    const int tlsPort = freePort();
    std::unique_ptr<qv2::test::ServiceProcess> service;
    bool imported = false;
};

// Each reader takes its reply at a steady rate well above the least one (16 KiB every 2 s),
// far below what the kernel's buffers take at once: the reply waits for it for a minute and
// more, and goes out whole. Beside them, a client that never reads is reset once its
// socket and window are full, within a few windows.
TEST(ApiSlowReaders, SteadyReadersGetWholeRepliesAndOneThatNeverReadsIsReset)
{
    ClocksService api;
    ASSERT_TRUE(api.imported);
    // However long a loaded machine takes to make and send it.
    const auto lengthOf = [&api] {
        return std::stoul("0" + qv2::test::run("curl -s -m 300 -o /dev/null -w '%{size_download}' "
                                               + qv2::test::basicHeader("admin:secret") + " " + api.http()
                                               + "/api/current"));
    };
    const std::size_t length = lengthOf();
    ASSERT_GT(length, 8'000'000u);
    const struct {
        std::string url;
        int rate;
        const char* from;
    } readers[] = {
        {api.http(), 100'000, "127.0.0.2"},
        {api.https(), 100'000, "127.0.0.3"},
        {api.http(), 300'000, "127.0.0.4"},
        {api.https(), 300'000, "127.0.0.5"},
    };
    std::string arguments;
    for (const auto& r : readers)
        arguments += " --reader " + r.url + " " + std::to_string(r.rate) + " " + r.from;
    const json result = json::parse(qv2::test::run("python3 " QV_SOURCE_DIR "/tests/api/steady_readers.py --path "
                                                   "/api/current --limit 240 --auth '"
                                                   + adminValue() + "'" + arguments + " --unread " + api.http()
                                                   + " 127.0.0.6"),
                                    nullptr, false);
    ASSERT_TRUE(result.is_object());
    ASSERT_EQ(result["readers"].size(), std::size(readers));
    for (const json& r : result["readers"]) {
        EXPECT_EQ(r[6], "complete") << r;
        EXPECT_EQ(r[3], length) << r;
        std::printf("%s at %s B/s: %s bytes of %zu in %s s\n", r[0].dump().c_str(), r[1].dump().c_str(),
                    r[3].dump().c_str(), length, r[5].dump().c_str());
    }
    ASSERT_EQ(result["unread"].size(), 1u);
    const json& unread = result["unread"][0][2];
    ASSERT_TRUE(unread.is_number()) << "a client that never reads was never closed";
    EXPECT_LT(unread.get<double>(), 30.0);
    // What its reply held has been given back: the service answers the same again at once.
    EXPECT_EQ(qv2::test::curl(qv2::test::basicHeader("admin:secret") + " --interface 127.0.0.6 " + api.http()
                              + "/api/current")
                  .body.size(),
              length);
}

// Readers of long replies, several connections to an address, each asking a text of its own
// (a selection per connection, as the texts of a live model differ), 9 MB each: so many at
// once take the service seconds to make, and what an address's waiting replies hold is past
// its bound. Each reply its client reads as it comes, at once or after a pause well within
// the stall allowance, comes whole: the time a reply took to make is the service's, and its
// client's progress counts from the moment it was ready.
TEST(ApiSlowReaders, RepliesSlowToMakeAreJudgedFromTheMomentTheyAreReady)
{
    ClocksService api(4000);
    ASSERT_TRUE(api.imported);
    // A service built with the sanitizers makes each text several times more slowly: half as
    // many clients still wait seconds for theirs, and leave the machine to other tests.
#ifdef __SANITIZE_ADDRESS__
    const int many = 8;
    const std::string several = "127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5";
    constexpr int replies = 32;
#else
    const int many = 16;
    const std::string several = "127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.6 127.0.0.7 127.0.0.8 127.0.0.9";
    constexpr int replies = 64;
#endif
    const struct {
        const char* name;
        std::string from;
        int perAddress;
        double pause;  // between a reply's head and the first read of its body
    } rows[] = {
        {"many connections from one address, reading at once", "127.0.0.2", many, 0},
        {"2 connections from each of several addresses, reading at once", several, 2, 0},
        {"many connections from one address, reading after 0.5 s", "127.0.0.2", many, 0.5},
        {"2 connections from each of several addresses, reading after 0.5 s", several, 2, 0.5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const json result = json::parse(
            qv2::test::run("python3 " QV_SOURCE_DIR "/tests/api/full_speed_readers.py --url '" + api.http()
                           + "/api/current/instances/[{i},4000]' --auth '" + adminValue() + "' --from " + row.from
                           + " --per-address " + std::to_string(row.perAddress) + " --pause "
                           + std::to_string(row.pause) + " --replies " + std::to_string(replies) + " --limit 600"),
            nullptr, false);
        ASSERT_TRUE(result.is_object());
        EXPECT_TRUE(result["cut"].empty()) << result["cut"];
        EXPECT_EQ(result["whole"], replies) << result;
        // Texts were read (others may be 503 or 504: making waits its turn, and the locks).
        EXPECT_GT(result["statuses"].value("200", 0), 0) << result;
        std::printf("%s: %s whole (%s), %zu cut, in %s s\n", row.name, result["whole"].dump().c_str(),
                    result["statuses"].dump().c_str(), result["cut"].size(), result["seconds"].dump().c_str());
    }
}

// Clients that never read their replies hold the kernel's buffers only as far as the
// waiting replies' bounds reach: each socket's send buffer is bounded, what sockets hold
// counts with the replies, and a connection ended for that is reset, so that no closed
// socket keeps its queue. Without these, the first flood made the kernel hold about a GiB.
TEST(ApiSlowReaders, FloodsOfUnreadRepliesLeaveTheKernelLittle)
{
    ClocksService api;
    ASSERT_TRUE(api.imported);
    const std::string port = std::to_string(api.port);
    const struct {
        const char* name;
        std::string flood;
    } floods[] = {
        {"256 authorised clients of /api/current from one address", "--count 256 --request /api/current --flood-auth"},
        {"1000 clients from 4 addresses, each asking for /js/app.js 5 times at once",
         "--count 1000 --addresses 4 --request /js/app.js --pipeline 5"},
    };
    for (const auto& f : floods) {
        SCOPED_TRACE(f.name);
        // The flood runs until enough replies have begun that, kept in the kernel, they would
        // pass the bound below many times over (each /api/current here is 8.7 MB), however
        // long a loaded machine takes for them, and 10 s more.
        const json result = json::parse(
            qv2::test::run("python3 " QV_SOURCE_DIR "/tests/api/connection_floods.py --kind unread --window 0 --port "
                           + port + " --kernel " + port + " --await-replies 40 --seconds 10 --auth '" + adminValue()
                           + "' " + f.flood),
            nullptr, false);
        ASSERT_TRUE(result.is_object());
        EXPECT_GE(result["attack"]["replies"].get<int>(), 40) << result;
        // Per address at most the waiting replies' 16 MiB, each socket's buffer, and what
        // is on its way out meanwhile.
        const auto most = result["kernel"]["most"].get<std::uint64_t>();
        EXPECT_LT(most, 128u << 20) << result;
        std::printf("%s: the kernel held at most %.1f MiB for the service's sockets, %.1f MiB at the end\n", f.name,
                    most / 1048576.0, result["kernel"]["last"].get<double>() / 1048576.0);
    }
}

} // namespace slowReaders
