// Queries against the appliance peer over loopback: what goes on the wire, and the error
// recorded for every fault the peer plays.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "supervision/Appliance.h"
#include "supervision/Interface.h"
#include "supervision/WebAPI.h"
#include "support/AppliancePeer.h"

namespace appliance_peer_test {

using namespace qv2::supervision;
using nlohmann::json;
using qv2::test::AppliancePeer;

// Gives each test its own directory and short time limits. A test starts a peer with startPeer,
// points an appliance at the peer's port, chooses the peer's behaviour with setScenario and then
// compares the appliance's status with the requests the peer has logged.
class PeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An array, not a pointer to a literal: mkdtemp writes the final name over the X
        // characters.
        char pattern[] = "/tmp/qv-peer-XXXXXX";
        dir = mkdtemp(pattern);
        // webLimits returns a reference to limits shared by the whole process, so what is set here
        // applies to queries made afterwards without being passed to an appliance. The deadline is
        // longer than each single timeout and stops an exchange that never runs into one of them.
        interface::WebLimits& limits = interface::webLimits();
        limits.connectTimeout = std::chrono::milliseconds(2000);
        limits.readTimeout = std::chrono::milliseconds(2000);
        limits.writeTimeout = std::chrono::milliseconds(2000);
        limits.deadline = std::chrono::milliseconds(3000);
    }
    void TearDown() override
    {
        // Puts the defaults back, since the limits would otherwise stay shortened for tests that
        // run later in the same process.
        interface::webLimits() = interface::WebLimits{};
        std::filesystem::remove_all(dir);
    }

    // The peer chooses its port itself, and callers read it from port(). The check is an EXPECT
    // because the fatal ASSERT macros can only be used in functions that return void.
    std::unique_ptr<AppliancePeer> startPeer(const std::string& fixture, const std::string& host = "127.0.0.1",
                                             bool tls = false, const std::string& auth = "")
    {
        AppliancePeer::Options options;
        options.fixture = std::string(QV_SOURCE_DIR) + "/tests/fixtures/supervision/" + fixture + ".json";
        options.scenario = dir + "/scenario-" + host + ".json";
        options.log = dir + "/log-" + host + ".jsonl";
        options.host = host;
        options.auth = auth;
        if (tls) {
            options.certificate = certificateDir() + "/cert.pem";
            options.key = certificateDir() + "/key.pem";
        }
        auto peer = std::make_unique<AppliancePeer>(options);
        EXPECT_NE(peer->port(), 0);
        return peer;
    }

    // The certificate is made on the first call and kept for the rest of the process. It lies
    // outside dir, which TearDown removes after each test while the static path stays in use. The
    // process id keeps test programs that run at the same time apart.
    static const std::string& certificateDir()
    {
        static const std::string made = [] {
            const std::string path = "/tmp/qv-peer-cert-" + std::to_string(getpid());
            std::filesystem::create_directories(path);
            EXPECT_TRUE(qv2::test::makeTestCertificate(path));
            return path;
        }();
        return made;
    }

    static std::unique_ptr<Appliance> appliance(const char* type, int port, bool https = false,
                                                const char* auth = "Disabled", const char* host = "127.0.0.1")
    {
        // Arista and Nexus types are queried over JSON-RPC, other types over REST-API. A test that
        // wants another combination has to build its Appliance itself.
        const char* interfaceType = std::string(type).find("Arista") != std::string::npos ||
                                            std::string(type).find("Nexus") != std::string::npos
                                        ? "JSON-RPC"
                                        : "REST-API";
        json config = {{"https", https}, {"port", port}, {"authType", auth}};
        // Credentials are added for BasicAuth alone. The quote and the dollar sign in the password
        // show that such characters get through unchanged.
        if (std::string(auth) == "BasicAuth")
            config.update({{"username", "admin"}, {"password", "s3cr\"et$"}});
        auto made = std::make_unique<Appliance>(
            0, json({{"type", type}, {"address", host}, {"interface", {{"type", interfaceType}, {"config", config}}}}));
        EXPECT_TRUE(made->usable());
        return made;
    }

    std::string dir;
};

// Returns the value of the first header of that name, or null when there is none, so a test can
// also check that a header was not sent. Names are compared without regard to case, as HTTP
// requires.
json header(const json& logged, const std::string& name)
{
    for (const json& pair : logged["headers"])
        if (strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0)
            return pair[1];
    return nullptr;
}

// Peak resident memory of this process since the last reset (VmHWM), in bytes.
std::size_t peakResidentBytes()
{
    std::ifstream in("/proc/self/status");
    // The kernel gives the value in kB after the six characters "VmHWM:". stoul skips the blanks
    // before the number and stops at the unit: 20480 kB becomes 20971520 bytes.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// Starts a new peak at the current resident size.
void resetPeakResident()
{
    // The stream is a temporary, closed at the end of the statement, so the value has reached the
    // kernel before the next line reads the peak.
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::size_t threadCount()
{
    std::size_t count = 0;
    // Linux keeps one directory per thread of the process here.
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

TEST_F(PeerTest, FaultsBecomeErrors)
{
    // One peer and one appliance serve all rows, so a fault must not spoil the row after it.
    auto peer = startPeer("arista-eos");
    struct Case {
        const char* what;
        json scenario;
        const char* lastError;
    };
    // The rows hold bare pointers into these strings, which therefore have to live as long as the
    // table.
    const std::string incomplete = "Incomplete response (missing mandatory PTP information)";
    const std::string notJson = "Invalid response (not in a valid JSON format)";
    const std::string notOurs = "Invalid response (not relatable to our request)";
    // The last row carries a fixed id 15, which has to equal its update number because it is the
    // fifteenth row. With a row added or removed before it the answer would no longer match the
    // request, and the error would be the one for a foreign id.
    const Case cases[] = {
        {"fixture answer", json::object(), ""},
        {"401", {{"status", 401}}, "Status code 401"},
        {"500", {{"status", 500}}, "Status code 500"},
        {"HTML", {{"body", "<html><body>login</body></html>"}}, notJson.c_str()},
        {"cut JSON", {{"body", "{\"a\":"}}, notJson.c_str()},
        {"unasked gzip", {{"gzip", true}}, notJson.c_str()},
        {"deep nesting", {{"nested", 200000}}, notJson.c_str()},
        {"short body", {{"shortBody", {1000, 10}}}, "Failed to read connection"},
        {"dripping", {{"drip", 0.5}}, "Connection timed out"},
        {"dripping headers", {{"dripHeaders", 0.5}}, "Connection timed out"},
        {"64 MiB", {{"large", 64 << 20}}, "Response too large"},
        {"id + 1", {{"idDelta", 1}}, notOurs.c_str()},
        {"id as text", {{"idAsText", true}}, notOurs.c_str()},
        {"relative redirect", {{"redirect", "/redirected/command-api"}}, ""},
        {"not all commands known", {{"body", R"({"jsonrpc": "2.0", "id": 15, "result": [{}]})"}}, incomplete.c_str()},
    };
    auto arista = appliance("Arista EOS", peer->port());
    std::uint64_t sequence = 0;
    std::uint64_t errors = 0;
    for (const Case& c : cases) {
        peer->setScenario(c.scenario.dump());
        // An empty error text marks a row that has to succeed.
        const bool success = *c.lastError == '\0';
        errors += success ? 0 : 1;
        // The number passed to update goes out as the request id, so it has to rise by one per
        // row, starting with 1.
        EXPECT_EQ(arista->update(++sequence), success) << c.what;
        // A success keeps the text of the last error.
        if (!success) {
            EXPECT_EQ(arista->status().lastError, c.lastError) << c.what;
        }
    }
    // The counters count updates, not requests: a successful first update sends two requests and
    // still adds one. Of the 15 rows 13 fail and 2 succeed.
    EXPECT_EQ(arista->status().countError, errors);
    EXPECT_EQ(arista->status().countSuccess, std::size(cases) - errors);
}

// Whatever the switch sends, the update fails with a bounded cost and the next one works:
// status and header lines, their number and total size are bounded before anything keeps
// them, and so is the body, declared or not.
TEST_F(PeerTest, HostileAnswersFailWithBoundedMemory)
{
    // As above, one appliance goes through all rows, and after each of them it also has to get an
    // ordinary answer.
    auto peer = startPeer("arista-eos");
    struct Case {
        const char* what;
        json scenario;
        const char* lastError;
    };
    const char* const headerTooLarge = "Response header too large";
    // A pair for "headerLines" gives the number of lines and their length, so 100000 lines of 1000
    // bytes make the 100 MB of that row. Two rows exceed the limit with many lines and one with a
    // single long line.
    const Case cases[] = {
        {"32 KiB status line", {{"statusLine", 32 << 10}}, headerTooLarge},
        {"1 MiB status line", {{"statusLine", 1 << 20}}, headerTooLarge},
        {"100,000 short header lines", {{"headerLines", {100000, 20}}}, headerTooLarge},
        {"100 MB of header lines", {{"headerLines", {100000, 1000}}}, headerTooLarge},
        {"one 1 MiB header line", {{"headerLines", {1, 1 << 20}}}, headerTooLarge},
        {"64 MiB body, declared", {{"large", 64 << 20}}, "Response too large"},
        {"64 MiB body, undeclared", {{"largeUnsized", 64 << 20}}, "Response too large"},
        // Inside the bounds: an ordinary answer with a long header or a few dozen more.
        {"8,000-byte header line", {{"headerLines", {1, 8000}}}, ""},
        {"90 more header lines", {{"headerLines", {90, 100}}}, ""},
    };
    // As large as the 64 MiB bodies above: a client that kept such a body whole would use up the
    // allowance and fail the check.
    const std::size_t allowance = 64u << 20;
    auto arista = appliance("Arista EOS", peer->port());
    std::uint64_t sequence = 0;
    for (const Case& c : cases) {
        peer->setScenario(c.scenario.dump());
        // Reset first, then read. Without the reset the peak of an earlier row would remain and
        // hide what this row needs. From here on the peak can only grow, so the subtraction below
        // does not wrap.
        resetPeakResident();
        const std::size_t before = peakResidentBytes();
        const bool success = *c.lastError == '\0';
        EXPECT_EQ(arista->update(++sequence), success) << c.what;
        if (!success) {
            EXPECT_EQ(arista->status().lastError, c.lastError) << c.what;
        }
        EXPECT_LT(peakResidentBytes() - before, allowance) << c.what;
        // An empty scenario brings back the answers of the fixture. This second update must
        // succeed whether or not the row was meant to fail.
        peer->setScenario("{}");
        EXPECT_TRUE(arista->update(++sequence)) << "after " << c.what;
    }
}

// The query runs on its caller's thread: no thread per request that could fail to start.
TEST_F(PeerTest, QueryStartsNoThread)
{
    auto peer = startPeer("arista-eos");
    // The peer holds its answer back, so the query is still under way when the threads are
    // counted.
    peer->setScenario(json({{"hold", 1.5}}).dump());
    auto arista = appliance("Arista EOS", peer->port());
    // Counted before the caller exists, so the one additional thread expected below is the caller
    // itself.
    const std::size_t before = threadCount();
    std::thread caller([&] { EXPECT_TRUE(arista->update(1)); });
    // Once the peer has logged the request, the query has connected and sent it. A thread started
    // for the query would exist by now.
    while (peer->loggedRequests().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An EXPECT, not an ASSERT: leaving the test here would destroy a thread that has not been
    // joined, which ends the whole program.
    EXPECT_EQ(threadCount(), before + 1);
    caller.join();
}

TEST_F(PeerTest, RedirectToAnotherHostIsNotFollowed)
{
    // The second peer stands for the foreign host. It only has to listen and log, so that a
    // followed redirect would be seen.
    auto other = startPeer("arista-eos", "127.0.0.2");
    auto peer = startPeer("arista-eos");
    peer->setScenario(json({{"redirect", "http://127.0.0.2:" + std::to_string(other->port()) + "/command-api"}}).dump());
    // BasicAuth, because a followed redirect could carry the credentials to the other host.
    auto arista = appliance("Arista EOS", peer->port(), false, "BasicAuth");
    EXPECT_FALSE(arista->update(1));
    // The redirect itself is recorded as the error, unlike the relative redirect in
    // FaultsBecomeErrors, which stays on the same host and is followed.
    EXPECT_EQ(arista->status().lastError, "Status code 302");
    EXPECT_TRUE(other->loggedRequests().empty());
}

TEST_F(PeerTest, IPv6AddressInBrackets)
{
    auto peer = startPeer("arista-eos", "::1");
    // The address is configured without brackets. In a URL they are needed to tell the colons of
    // the address from the one before the port, so the update succeeds only if they are added for
    // the connection.
    auto arista = appliance("Arista EOS", peer->port(), false, "Disabled", "::1");
    EXPECT_TRUE(arista->update(1)) << arista->status().lastError;
    // The request log shows the address as configured.
    EXPECT_EQ(arista->toJson(true)["lastResponse"]["requests"][0]["path"],
              "http://::1:" + std::to_string(peer->port()) + "/command-api");
}

TEST_F(PeerTest, NothingListening)
{
    auto peer = startPeer("arista-eos");
    // The port is read before the peer goes away. It was in use a moment ago and is free after the
    // reset, so a connection to it is refused.
    const int port = peer->port();
    peer.reset();
    auto arista = appliance("Arista EOS", port);
    EXPECT_FALSE(arista->update(1));
    EXPECT_EQ(arista->status().lastError, "Could not establish connection");
}

TEST_F(PeerTest, SelfSignedCertificateSwitchesVerificationOff)
{
    auto peer = startPeer("zelmar-velobrix", "127.0.0.1", true);
    auto velobrix = appliance("Zelmar veloBrix", peer->port(), true);
    // The first update fails and, as a side effect, switches verification off for this appliance.
    // The second one then accepts the same certificate.
    EXPECT_FALSE(velobrix->update(1));
    EXPECT_EQ(velobrix->status().lastError, "SSL server verification failed, disabling verification...");
    EXPECT_EQ(velobrix->toJson(true)["interface"]["config"]["sslVerified"], false);
    EXPECT_TRUE(velobrix->update(2));
    EXPECT_EQ(velobrix->status().countSuccess, 1u);
    // Two updates but one request: the first broke off during the TLS handshake, before anything
    // of HTTP was sent.
    ASSERT_EQ(peer->loggedRequests().size(), 1u);
    EXPECT_EQ(json::parse(peer->loggedRequests()[0])["path"], "/api/state");
}

TEST_F(PeerTest, RequestsOnTheWire)
{
    // The peer expects the same credentials that appliance() configures for BasicAuth, so the two
    // have to be changed together.
    auto peer = startPeer("arista-eos", "127.0.0.1", false, "admin:s3cr\"et$");
    peer->setScenario(json({{"setCookie", "nxapi_auth=abc:123; Path=/; HttpOnly"}}).dump());
    auto arista = appliance("Arista EOS", peer->port(), false, "BasicAuth");
    EXPECT_TRUE(arista->update(7));
    EXPECT_TRUE(arista->update(8));
    // The first update asks twice: the switch's interface list is new.
    auto logged = peer->loggedRequests();
    // Entries 0 and 1 belong to update 7, entry 2 to update 8. The check is fatal because the
    // lines below index into the list.
    ASSERT_EQ(logged.size(), 3u);
    // Parsed twice: a log line is JSON, and its "body" is a string that holds the JSON text of the
    // request.
    EXPECT_EQ(json::parse(json::parse(logged[1])["body"].get<std::string>())["id"], 7);
    const json first = json::parse(logged[0]);
    EXPECT_EQ(first["method"], "POST");
    EXPECT_EQ(first["path"], "/command-api");
    EXPECT_EQ(header(first, "Content-Type"), "application/json");
    EXPECT_EQ(json::parse(first["body"].get<std::string>()),
              json({{"id", 7}, {"jsonrpc", "2.0"}, {"method", "runCmds"},
                    {"params", {{"version", 1}, {"format", "json"}, {"cmds", {"show version", "show hostname", "show ptp",
                     "show ptp local-clock", "show ptp masters", "show ptp local-clock time-properties",
                     "show ptp interface vlans", "show ptp source ip"}}}}}));
    EXPECT_EQ(header(first, "Authorization").get<std::string>().rfind("Basic ", 0), 0u);
    // The cookie from the first answer goes out with the very next request, within the same
    // update. Only name and value are sent back, not Path and HttpOnly.
    EXPECT_EQ(header(json::parse(logged[1]), "cookie"), "nxapi_auth=abc:123");
    // The request log keeps the full URL.
    const json shown = arista->toJson(true)["lastResponse"]["requests"][0];
    EXPECT_EQ(shown["path"], "http://127.0.0.1:" + std::to_string(peer->port()) + "/command-api");
    EXPECT_TRUE(shown["body"].is_object());

    // Other cookies go back whole; no credentials without BasicAuth.
    peer->setScenario(json({{"setCookie", "session=1; Path=/"}}).dump());
    // A new appliance starts without cookies and asks twice on its first update. Its requests are
    // entries 3 and 4, and entry 4 is the first that can carry the cookie.
    auto open = appliance("Arista EOS", peer->port());
    open->update(1);
    open->update(2);
    logged = peer->loggedRequests();
    EXPECT_EQ(header(json::parse(logged[4]), "cookie"), "session=1; Path=/");
    EXPECT_TRUE(header(json::parse(logged[4]), "Authorization").is_null());
}

TEST_F(PeerTest, NexusBatchesAndPortCommands)
{
    auto peer = startPeer("cisco-nexus");
    auto nexus = appliance("Cisco Nexus", peer->port());
    std::string error;
    // Calls the interface directly instead of update, so the ports can be set by hand between the
    // two queries.
    EXPECT_TRUE(nexus->interface->query(10, error)) << error;
    SupervisedClock clock;
    nexus->portConfigs = {PortConfig(3, clock, "Eth1/1"), PortConfig(3, clock, "Eth1/2"),
                          PortConfig(3, clock, "Eth1/49/2")};
    EXPECT_TRUE(nexus->interface->query(10, error)) << error;
    const auto logged = peer->loggedRequests();
    ASSERT_EQ(logged.size(), 2u);
    const json plain = json::parse(json::parse(logged[0])["body"].get<std::string>());
    ASSERT_EQ(plain.size(), 5u);
    // The number passed to query is the id of the first command, and the others count on from it:
    // 10 to 14 for the five fixed commands, 15 to 17 for the three ports.
    EXPECT_EQ(plain[0]["id"], 10);
    EXPECT_EQ(plain[4]["id"], 14);
    EXPECT_EQ(plain[0]["params"], json({{"cmd", "show hardware"}, {"version", 1}}));
    EXPECT_EQ(header(json::parse(logged[0]), "Content-Type"), "application/json-rpc");
    const json ports = json::parse(json::parse(logged[1])["body"].get<std::string>());
    ASSERT_EQ(ports.size(), 8u);
    // The port name is rewritten for the command: "Eth1/1" becomes "ethernet 1/1". A name with
    // three parts such as "Eth1/49/2" keeps them all.
    EXPECT_EQ(ports[5]["params"]["cmd"], "show ptp port interface ethernet 1/1");
    EXPECT_EQ(ports[5]["id"], 15);
    EXPECT_EQ(ports[6]["id"], 16);
    EXPECT_EQ(ports[7]["params"]["cmd"], "show ptp port interface ethernet 1/49/2");
    // The third port command is unknown to the peer: its "error" keeps its place as null.
    const json& result = nexus->interface->lastResult;
    // One result per command, in the order of the commands, so position 7 belongs to Eth1/49/2.
    // Leaving the failed one out would shift later results to the wrong port.
    ASSERT_EQ(result.size(), 8u);
    EXPECT_TRUE(result[6].is_object());
    EXPECT_TRUE(result[7].is_null());
}

TEST_F(PeerTest, CatalystFourGetsAndTheFailingThird)
{
    auto peer = startPeer("cisco-catalyst");
    auto catalyst = appliance("Cisco Catalyst", peer->port());
    EXPECT_TRUE(catalyst->update(1));
    EXPECT_EQ(catalyst->status().lastError, "");
    auto logged = peer->loggedRequests();
    ASSERT_EQ(logged.size(), 4u);
    // Listed in the order in which they are requested.
    const char* paths[] = {"/restconf/data/Cisco-IOS-XE-native:native/version",
                           "/restconf/data/Cisco-IOS-XE-native:native/hostname",
                           "/restconf/data/Cisco-IOS-XE-platform-oper:components",
                           "/restconf/data/Cisco-IOS-XE-switch-ptp-oper:switch-ptp-oper-data"};
    for (std::size_t i = 0; i < 4; ++i) {
        const json request = json::parse(logged[i]);
        EXPECT_EQ(request["method"], "GET");
        EXPECT_EQ(request["path"], paths[i]);
        EXPECT_EQ(header(request, "Accept"), "application/yang-data+json");
    }
    EXPECT_EQ(catalyst->interface->lastResult.size(), 4u);

    // The peer counts requests from the start, beginning with 1. The first update used 1 to 4, so
    // number 7 is the third request of the second update.
    peer->setScenario(json({{"statusAt", {{"7", 404}}}}).dump());
    EXPECT_FALSE(catalyst->update(2));
    EXPECT_EQ(catalyst->status().lastError, "Status code 404");
    // 4 + 3: the query stops at the failure and does not send its fourth request.
    EXPECT_EQ(peer->loggedRequests().size(), 7u);
    // The appliance's own request log covers the latest update alone, so it shows 3 entries where
    // the peer has 7.
    EXPECT_EQ(catalyst->toJson(true)["lastResponse"]["requests"].size(), 3u);

    // A Nexus behind REST-API has no path: nothing is sent.
    auto misfit = std::make_unique<Appliance>(
        0, json({{"type", "Cisco Nexus"}, {"address", "127.0.0.1"},
                 {"interface", {{"type", "REST-API"}, {"config", {{"authType", "Disabled"}, {"port", peer->port()}, {"https", false}}}}}}));
    EXPECT_FALSE(misfit->update(1));
    EXPECT_EQ(misfit->status().lastError, "Invalid path or request");
    // The list is present and empty. It is neither missing nor null when a query ends before its
    // first request.
    EXPECT_EQ(misfit->toJson(true)["lastResponse"]["requests"], json::array());
}

} // namespace appliance_peer_test
