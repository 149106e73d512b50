// Floods of connections without credentials against the real server: TLS ClientHellos
// beyond what one core can sign, and a churn of new connections from many addresses beside
// a client that sends its head in two parts. Python sockets and curl as the clients.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "support/ApiService.h"
#include "foundation/Crypto.h"

// Named, not anonymous: unity builds put this file together with the other API tests.
namespace hostileConnections {

using nlohmann::json;
using qv2::test::freePort;

// A service built with the sanitizers takes in and serves each connection several times
// more slowly: its floods come at a lower rate, still past every bound.
#ifdef __SANITIZE_ADDRESS__
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

std::string basicValue(std::string credentials)
{
    qv2::base64Encode(credentials);
    return "Basic " + credentials;
}

json flood(const std::string& arguments)
{
    return json::parse(qv2::test::run("python3 " QV_SOURCE_DIR "/tests/api/connection_floods.py " + arguments
                                      + " --auth '" + basicValue("admin:secret") + "'"),
                       nullptr, false);
}

// Every probe answered 200 within bound; the slowest one's time.
double expectAnswered(const json& result, double bound)
{
    double slowest = 0;
    EXPECT_TRUE(result.is_object() && !result["probes"].empty()) << result;
    if (!result.is_object())
        return slowest;
    for (const json& probe : result["probes"]) {
        EXPECT_EQ(probe[1], 200) << probe;
        EXPECT_LT(probe[2].get<double>(), bound) << probe;
        slowest = std::max(slowest, probe[2].get<double>());
    }
    return slowest;
}

// Each ClientHello makes the server sign with its 4096-bit key; a client that closes once
// its hello is answered and connects again asks for more signatures than one core makes.
// Handshakes spread over the cores and are served by address in rounds, so an authorised
// client's handshake waits behind one round at most, and plain HTTP not at all.
TEST(ApiHostileConnections, ClientHelloFloodsLeaveAuthorisedRequestsAnswered)
{
    qv2::test::TempDir keys;
    // The key quorvane-certgen makes: one signature costs a core several milliseconds.
    ASSERT_TRUE(qv2::test::makeSelfSignedCertificate(keys.file("c.pem"), keys.file("k.pem"), 4096));
    const int httpsPort = freePort();
    qv2::test::ApiService api({{"http", {{"enabled", true}, {"port", freePort()}}},
                               {"https",
                                {{"enabled", true},
                                 {"port", httpsPort},
                                 {"cert", keys.file("c.pem")},
                                 {"key", keys.file("k.pem")}}}});
    ASSERT_TRUE(qv2::test::waitForPort(httpsPort));
    const std::string probes = " --probe https://127.0.0.1:" + std::to_string(httpsPort) + "/api/info --probe "
                               + api.url("/api/info");
    const struct {
        const char* name;
        int count;
        int addresses;
    } cases[] = {
        {"1024 at once from 64 addresses", 1024, 64},
        {"1000 at once from 1000 addresses", 1000, 1000},
        {"256 at once from one address", 256, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json result = flood("--kind hello --port " + std::to_string(httpsPort) + " --count "
                                  + std::to_string(c.count) + " --addresses " + std::to_string(c.addresses) + probes);
        // The request deadline (5 s) would close a handshake left waiting behind the flood.
        const double slowest = expectAnswered(result, 4.0);
        // The flood reached the server: its hellos were answered.
        EXPECT_GE(result["attack"]["replies"].get<int>(), std::min(c.count, 64)) << result;
        std::printf("ClientHellos, %s: %s hellos answered in %s s; slowest authorised request %.3f s\n", c.name,
                    result["attack"]["replies"].dump().c_str(), result["attack"]["seconds"].dump().c_str(), slowest);
    }
}

// With the connection bound reached, a newcomer takes the place of a connection of the
// address that holds the most, not of the one that has waited longest: a client that sends
// its head in two parts keeps its place beside a churn of new connections from 250
// addresses that cycles the whole bound faster than its pause.
TEST(ApiHostileConnections, SplitHeadKeepsItsPlaceBesideAChurnFromManyAddresses)
{
    const int port = freePort();
    // A file limit of 1,024 leaves the listeners a bound of 768 connections.
    qv2::test::ServiceProcess service({{"api", {{"http", {{"enabled", true}, {"port", port}}}}}},
                                      "prlimit --nofile=1024:1024");
    ASSERT_TRUE(service.started());
    // 1000 a second still cycle the bound within the pause.
    const std::string rate = sanitized ? " --rate 1000" : " --rate 2000";
    const json result = flood("--kind churn --port " + std::to_string(port) + " --count 4000 --addresses 250" + rate
                              + " --rounds 4 --gap 1 --split " + std::to_string(port));
    const double slowest = expectAnswered(result, 10.0);
    EXPECT_GE(result["attack"]["connects"].get<int>(), 4000) << "the churn did not connect";
    std::printf("Split head beside %s new connections in %s s from 250 addresses: slowest %.3f s\n",
                result["attack"]["connects"].dump().c_str(), result["attack"]["seconds"].dump().c_str(), slowest);
}

// Under file limits near and at the floor (a bound of 16 connections), silent connections
// that come again as soon as they are closed, from two addresses or from a thousand, over
// HTTP and HTTPS, never make a newcomer give way, whether its first bytes (its request, or
// its TLS hello) come at once or a round trip or more later: arrivals waiting to be taken in
// never outnumber the bound, a connection that has sent nothing is not taken for silent
// within its grace, and the floods' own silent connections go first.
TEST(ApiHostileConnections, NewcomersAnsweredBesideSilentFloodsAtSmallFileLimits)
{
    qv2::test::TempDir keys;
    ASSERT_TRUE(qv2::test::makeSelfSignedCertificate(keys.file("c.pem"), keys.file("k.pem")));
    const struct {
        int fileLimit;
        const char* flood;
    } rows[] = {
        {272, "--count 500 --addresses 2"},
        {272, "--count 2000 --addresses 1000"},
        {64, "--count 500 --addresses 2"},
        {64, "--count 2000 --addresses 1000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.fileLimit) + " files, " + row.flood);
        const int port = freePort();
        const int tlsPort = freePort();
        const std::string limit = std::to_string(row.fileLimit);
        qv2::test::ServiceProcess service({{"api",
                                            {{"http", {{"enabled", true}, {"port", port}}},
                                             {"https",
                                              {{"enabled", true},
                                               {"port", tlsPort},
                                               {"cert", keys.file("c.pem")},
                                               {"key", keys.file("k.pem")}}}}}},
                                          "prlimit --nofile=" + limit + ":" + limit);
        ASSERT_TRUE(service.started());
        std::string newcomers;
        for (const char* late : {"0", "2", "10", "100"})
            newcomers += std::string(" --late http://127.0.0.1:") + std::to_string(port) + "/api/info " + late
                         + " --late https://127.0.0.1:" + std::to_string(tlsPort) + "/api/info " + late;
        const json result = flood("--kind silent --port " + std::to_string(port) + " --port " + std::to_string(tlsPort)
                                  + " " + row.flood + " --rounds 3 --probe-from 127.9.9.9" + newcomers);
        const double slowest = expectAnswered(result, 10.0);
        EXPECT_EQ(result["probes"].size(), 24u);
        EXPECT_GT(result["attack"]["closed"].get<int>(), 100) << "the flood did not reach the bound";
        std::printf("File limit %d, silent %s: %zu newcomers answered, slowest %.3f s\n", row.fileLimit, row.flood,
                    result["probes"].size(), slowest);
    }
}

// A process that keeps a core busy for its lifetime.
struct BusyCore {
    explicit BusyCore(int core) : pid(::fork())
    {
        if (pid != 0)
            return;
        cpu_set_t cores;
        CPU_ZERO(&cores);
        CPU_SET(core, &cores);
        ::sched_setaffinity(0, sizeof cores, &cores);
        volatile unsigned spin = 0;
        for (;;)
            spin = spin + 1;
    }
    ~BusyCore()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    BusyCore(const BusyCore&) = delete;
    BusyCore& operator=(const BusyCore&) = delete;
    const pid_t pid;
};

// 200 kept-alive clients from one address, within its bound of 256: each connection closes
// after its fifth request and its client connects again, over HTTP and over HTTPS (a new
// handshake each time, with the 4,096-bit key quorvane-certgen makes). No connection is
// reset, nor a handshake: one that only waits to close is not counted in its address's
// share, and a handshake in progress or a request arriving is never silent. The service has
// one core, kept busy beside it.
TEST(ApiHostileConnections, KeptAliveClientsWithinTheBoundOfAnAddressLoseNothing)
{
    qv2::test::TempDir keys;
    // A sanitizer build on its one busy core takes each step several times more slowly: 64
    // clients and a 2,048-bit key there keep the handshakes within the request deadline.
    ASSERT_TRUE(qv2::test::makeSelfSignedCertificate(keys.file("c.pem"), keys.file("k.pem"), sanitized ? 2048 : 4096));
    const std::string clients = sanitized ? "64" : "200";
    const int port = freePort();
    const int tlsPort = freePort();
    qv2::test::ServiceProcess service(json{
        {"api",
         {{"http", {{"enabled", true}, {"port", port}}},
          {"https", {{"enabled", true}, {"port", tlsPort}, {"cert", keys.file("c.pem")}, {"key", keys.file("k.pem")}}}}}},
        "taskset -c 0");
    ASSERT_TRUE(service.started());
    // The service's one core busy too: the room's rounds come late.
    const BusyCore busy(0);
    std::string credentials = "admin:secret";
    qv2::base64Encode(credentials);
    for (const std::string& url : {"http://127.0.0.1:" + std::to_string(port) + "/api/info",
                                  "https://127.0.0.1:" + std::to_string(tlsPort) + "/api/info"}) {
        SCOPED_TRACE(url);
        // Replies may be slow on a loaded machine: only a reset or a refusal is an error here.
        const std::string out = qv2::test::run("wrk -t4 -c" + clients + " -d8s --timeout 60s -H 'Authorization: Basic "
                                               + credentials + "' " + url + " 2>&1");
        EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
        EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
        EXPECT_NE(out.find("Requests/sec"), std::string::npos) << out;
        std::printf("wrk -c%s from one address on %s:\n%s", clients.c_str(), url.c_str(), out.c_str());
    }
}

// Unfinished heads of 63 KiB without credentials, from 96 addresses five at a time, coming
// again as soon as they are closed, hold more than the heads' bound: they give way among
// themselves, the address that holds most first, and never make an authorised body give
// way, however large, whatever its pace, invited or not.
TEST(ApiHostileConnections, HeadFloodsWithoutCredentialsLeaveAuthorisedBodiesWhole)
{
    const int port = freePort();
    qv2::test::ServiceProcess service(json{{"api", {{"http", {{"enabled", true}, {"port", port}}}}}});
    ASSERT_TRUE(service.started());
    const std::string url = " http://127.0.0.1:" + std::to_string(port) + "/api/cache/vendors ";
    const json result = flood("--kind heads --port " + std::to_string(port)
                              + " --count 480 --addresses 96 --rounds 1 --settle 2 --probe-from 127.9.9.9 --put" + url
                              + "3000000 1000000 0 --put" + url + "3000000 1000000 1 --put" + url
                              + "1500000 300000 1");
    expectAnswered(result, 30.0);
    EXPECT_EQ(result["probes"].size(), 3u);
    EXPECT_GT(result["attack"]["closed"].get<int>(), 480) << "the heads never reached their bound";
    std::printf("PUTs beside 480 heads from 96 addresses (%s closed by the server): %s\n",
                result["attack"]["closed"].dump().c_str(), result["probes"].dump().c_str());
}

// One service under a file limit of 1,024, which leaves its listeners 768 connections, with
// a model whose instance list runs to megabytes, flooded in turn by clients that never read
// their replies (at an Ethernet segment size: on loopback the kernel would otherwise take
// whole replies), by complete requests past the bound, and by silent connections from more
// addresses than the bound, all of which sort below the prober's. Authorised probes from
// another address are answered within 2 s of their last byte, and the connections leave
// the reserve of descriptors whole.
TEST(ApiHostileConnections, FloodsLeaveProbesAnsweredAndTheReserveWhole)
{
    qv2::test::TempDir dir;
    ASSERT_TRUE(qv2::test::makeSelfSignedCertificate(dir.file("c.pem"), dir.file("k.pem")));
    qv2::test::run("python3 " QV_SOURCE_DIR "/tests/api/clocks_pcap.py " + dir.file("clocks.pcap") + " 1000");
    const int port = freePort();
    const int tlsPort = freePort();
    qv2::test::ServiceProcess service(
        {{"api",
          {{"http", {{"enabled", true}, {"port", port}}},
           {"https", {{"enabled", true}, {"port", tlsPort}, {"cert", dir.file("c.pem")}, {"key", dir.file("k.pem")}}}}},
         {"capture", {{"file", dir.file("clocks.pcap")}}}},
        "prlimit --nofile=1024:1024");
    ASSERT_TRUE(service.started());
    // The recording is read in once the service runs.
    bool imported = false;
    for (int i = 0; i < 600 && !imported; ++i) {
        imported = qv2::test::curl(qv2::test::basicHeader("admin:secret") + " http://127.0.0.1:" + std::to_string(port)
                                   + "/api/events/*/event")
                       .body.find("Capture Stopped")
                   != std::string::npos;
        if (!imported)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(imported);
    const std::string ports = " --port " + std::to_string(port);
    const std::string probe = " --probe http://127.0.0.1:" + std::to_string(port) + "/api/info --probe-from 127.9.9.9";
    const std::string split = " --split " + std::to_string(port) + " --split-from 127.9.9.9";
    // The complete requests past the bound come again every 2 s, or 4 s where it is slower.
    const std::string recycle = sanitized ? " --recycle 4" : " --recycle 2";
    const struct {
        const char* name;
        std::string flood;
        double gap;        // of the split probes, when there are any
        int leastReplies;  // replies the flood's clients saw begin before the probes
        int leastClosed;   // of the flood's connections closed by the server before the probes
    } rows[] = {
        // The clients that never read are closed for it, while they keep their ends open.
        {"128 clients that never read a web file, from 8 addresses",
         "--kind unread --count 128 --addresses 8 --request /js/app.js --await-replies 64 --await-closed 64" + probe, 0,
         64, 64},
        {"64 authorised clients that never read a list of megabytes, from one address",
         "--kind unread --count 64 --addresses 1 --request /api/current/instances --flood-auth --await-replies 16"
         " --await-closed 16"
             + probe,
         0, 16, 16},
        {"820 complete requests from 200 addresses whose replies go unread, beside a split head",
         "--kind unread --count 820 --addresses 200 --gap 0.2" + recycle + split, 0.2, 1, 0},
        {"1200 complete requests from 4 addresses whose replies go unread, beside a split head",
         "--kind unread --count 1200 --addresses 4 --gap 0.2" + recycle + split, 0.2, 1, 0},
        {"900 silent connections from 2000 addresses below the prober's, split heads over HTTP and HTTPS",
         "--kind silent --count 900 --addresses 2000 --split-tls-from 127.9.9.8 --split-tls " + std::to_string(tlsPort)
             + split,
         1.0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const json result = flood(row.flood + ports + " --settle 2 --pid " + std::to_string(service.pid));
        // A probe's own round trips beside the flood; a sanitized service takes longer.
        expectAnswered(result, row.gap + (sanitized ? 4.0 : 2.0));
        if (!result.is_object())
            continue;
        EXPECT_GE(result["attack"]["replies"].get<int>(), row.leastReplies) << result["attack"];
        EXPECT_GE(result["attack"]["closed"].get<int>(), row.leastClosed) << result["attack"];
        // 768 connections, those accepted and not yet taken in (up to 32 and one per
        // listener), the listeners, the log and the rest the service keeps open: at least
        // half of the reserve of 256 stays free. Without the bound, the flood takes all 1,024.
        EXPECT_LE(result["descriptors"].get<int>(), 768 + 128);
        std::printf("%s: %zu probes, slowest %.3f s; %s replies begun; at most %d descriptors\n", row.name,
                    result["probes"].size(), expectAnswered(result, 60), result["attack"]["replies"].dump().c_str(),
                    result["descriptors"].get<int>());
    }
}

} // namespace hostileConnections
