// Floods of connections without credentials against the real server: TLS ClientHellos
// beyond what one core can sign, and a churn of new connections from many addresses beside
// a client that sends its head in two parts. Python sockets and curl as the clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/ApiService.h"
#include "foundation/Crypto.h"

// Named, not anonymous: unity builds put this file together with the other API tests.
namespace hostileConnections {

using nlohmann::json;
using qv2::test::freePort;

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
        {"256 at once from one address", 256, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json result = flood("--kind hello --port " + std::to_string(httpsPort) + " --count "
                                  + std::to_string(c.count) + " --addresses " + std::to_string(c.addresses) + probes);
        // The request deadline (5 s) would close a handshake left waiting behind the flood.
        const double slowest = expectAnswered(result, 4.0);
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
    const json result = flood("--kind churn --port " + std::to_string(port)
                              + " --count 4000 --rate 2000 --addresses 250 --rounds 4 --gap 1 --split "
                              + std::to_string(port));
    const double slowest = expectAnswered(result, 10.0);
    std::printf("Split head beside %s new connections in %s s from 250 addresses: slowest %.3f s\n",
                result["attack"]["connects"].dump().c_str(), result["attack"]["seconds"].dump().c_str(), slowest);
}

} // namespace hostileConnections
