// Hostile request bodies and connections against the real server: trickled and flooded
// uploads without credentials, a stop during a trickle, stalled TLS handshakes, hostile
// Content-Length values, a body that waits a minute for room, cross-origin writes, a second
// listener on the port, and upload names no listing should show. Python sockets, curl and
// openssl as the clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/ApiService.h"
#include "api/RequestLimits.h"
#include "api/Server.h"
#include "foundation/Crypto.h"

// Named, not anonymous: unity builds put this file together with the other API tests.
namespace hostileBodies {

using nlohmann::json;
using qv2::test::ApiService;
using qv2::test::basicHeader;
using qv2::test::curl;
using qv2::test::freePort;
using qv2::test::Reply;

const std::string admin = basicHeader("admin:secret");

std::string basicValue(std::string credentials)
{
    qv2::base64Encode(credentials);
    return "Basic " + credentials;
}

json withFiles(int port, const std::string& files)
{
    return {{"http", {{"enabled", true}, {"port", port}}}, {"fileServer", {{"enabled", true}, {"directory", files}}}};
}

json script(const std::string& arguments, const std::string& environment = "")
{
    const std::string out = qv2::test::run(environment + " python3 " QV_SOURCE_DIR "/tests/api/hostile_bodies.py "
                                           + arguments);
    return json::parse(out, nullptr, false);
}

// Sends text on a new connection; what comes back until the server closes (or 10 s).
std::string rawExchange(int port, const std::string& text)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            reply.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return reply;
}

bool running(int pid)
{
    const std::string stat = qv2::test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

int statusOf(const std::string& reply)
{
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

TEST(ApiHostileBodies, TrickledUploadsWithoutCredentialsAreRefusedAtTheirHeaders)
{
    qv2::test::TempDir files;
    ApiService api(withFiles(freePort(), files.path()));
    const std::string auth = basicValue("admin:secret");
    // 40 uploads declaring 64 MiB, one byte every half second, for 6 s; /api/info asked
    // once a second meanwhile.
    const json result = script("trickle " + std::to_string(api.port) + " 40 '' 6", "PROBE_AUTH='" + auth + "'");
    ASSERT_TRUE(result.is_object()) << result;
    EXPECT_EQ(result["statuses"], json::array({401}));
    EXPECT_EQ(result["closed"], 40);
    EXPECT_LT(result["lastClosedAfter"].get<double>(), 2.0) << "refused uploads are closed at once";
    ASSERT_FALSE(result["probes"].empty());
    for (const auto& status : result["probes"])
        EXPECT_EQ(status, 200);
    std::printf("/api/info under 40 trickled uploads without credentials: slowest %.3f s\n",
                result["slowestProbe"].get<double>());
}

TEST(ApiHostileBodies, AuthorisedTrickleIsCutWithinARateWindowAndUploadsAreFewAtOnce)
{
    // Every 503 is the service's own refusal while it is busy: it says when to ask again.
    const auto busyReply = [](const json& reply) {
        EXPECT_EQ(reply["retryAfter"], "2") << reply;
    };
    qv2::test::TempDir files;
    ApiService api(withFiles(freePort(), files.path()));
    const std::string auth = basicValue("admin:secret");
    // Four uploads may run; the rest are told so. The four trickling ones are cut by the
    // body's rate rule, not by the 17 minutes their declared length would have allowed.
    const json trickled = script("trickle " + std::to_string(api.port) + " 12 '" + auth + "' 8",
                                 "PROBE_AUTH='" + auth + "'");
    ASSERT_TRUE(trickled.is_object()) << trickled;
    EXPECT_EQ(trickled["statuses"], json::array({408, 503}));
    EXPECT_EQ(trickled["closed"], 12);
    EXPECT_LT(trickled["lastClosedAfter"].get<double>(), 6.0);
    for (const auto& status : trickled["probes"])
        EXPECT_EQ(status, 200);
    // Four uploads that keep their rate hold the slots; a fifth is answered 503 at once.
    const json fifth = script("slots " + std::to_string(api.port) + " '" + auth + "' 4");
    ASSERT_TRUE(fifth.is_object()) << fifth;
    EXPECT_EQ(fifth["status"], 503);
    EXPECT_EQ(json::parse(fifth["body"].get<std::string>(), nullptr, false),
              json({{"message", "Too many uploads at once; try again later"}}));
    busyReply(fifth);
    // Slots go to uploads that make progress: four writers trickling at 8 KiB/s give way
    // to a new upload (asked again while 503, for up to 30 s); two from one address are
    // all that address gets, while another address still finds room.
    const struct {
        const char* name;
        std::string args;
        int status;
        bool gaveWay;  // a held upload was made to give way
    } shares[] = {
        {"four trickling writers", "4 8192 4 127.0.0.1 30", 200, true},
        {"two from one address, a third from it", "2 65536 1 127.0.0.2 0", 503, false},
        {"two from one address, one from another", "2 65536 1 127.0.0.1 0", 200, false},
    };
    for (const auto& share : shares) {
        SCOPED_TRACE(share.name);
        const json extra = script("slots " + std::to_string(api.port) + " '" + auth + "' " + share.args);
        ASSERT_TRUE(extra.is_object()) << extra;
        EXPECT_EQ(extra["status"], share.status) << extra;
        if (share.status == 503)
            busyReply(extra);
        // A trickling writer made to give way is told so, as busy. 8 KiB/s lies at the
        // bodies' rate floor: on a slowed service a writer may be cut by its own rate first
        // (408), which says nothing of busy.
        const json& held = extra["heldReplies"];
        EXPECT_EQ(!held.empty(), share.gaveWay) << extra;
        for (const json& reply : held) {
            EXPECT_TRUE(reply["status"] == 503 || reply["status"] == 408) << extra;
            if (reply["status"] == 503)
                busyReply(reply);
        }
        std::printf("%s: the next upload answered %d after %.1f s\n", share.name, extra["status"].get<int>(),
                    extra["seconds"].get<double>());
    }
    // With the slots free again an upload streams to disk whole, and nothing hidden is left.
    const std::string capture = files.file("in.pcap");
    std::string content("\xD4\xC3\xB2\xA1", 4);
    content += std::string(3 * 1024 * 1024, 'x');
    qv2::test::writeFile(capture, content);
    const Reply stored = curl(admin + " -F 'file=@" + capture + ";filename=big.pcap' " + api.url("/api/files/capture"));
    ASSERT_EQ(stored.status, 200) << stored.body;
    const std::string path = stored.json()["filename"].get<std::string>();
    EXPECT_EQ(qv2::test::readFile(path), content);
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        EXPECT_NE(entry.path().filename().string().rfind(".upload.", 0), 0u) << entry.path();
}

TEST(ApiHostileBodies, TrickledPutBodiesWaitWithoutWorkers)
{
    qv2::test::TempDir files;
    ApiService api(withFiles(freePort(), files.path()));
    // Two addresses with write access trickle 1 MiB bodies on 20 connections each, more
    // than the workers; a third client is answered while every one of them still trickles,
    // and its own whole 1 MiB body, invited once, is read and stored. Stopped, each
    // trickle gets 408.
    const json result = script("puts " + std::to_string(api.port) + " '" + basicValue("admin:secret") + "' 20");
    ASSERT_TRUE(result.is_object()) << result;
    EXPECT_EQ(result["info"], 200) << result;
    EXPECT_EQ(result["put"], 200) << result;
    EXPECT_EQ(result["interim"], 1) << result;
    EXPECT_TRUE(result["trickledMeanwhile"].get<bool>()) << "the third client waited for a trickle to end: " << result;
    EXPECT_EQ(result["statuses"], json::array({408})) << result;
    EXPECT_EQ(result["closed"], 40) << result;
    std::printf("beside 40 trickled PUT bodies: GET /api/info %.3f s, a whole 1 MiB PUT %.3f s; stopped "
                "trickles answered within %s s\n",
                result["infoSeconds"].get<double>(), result["putSeconds"].get<double>(),
                result["lastClosedAfterStop"].dump().c_str());
}

TEST(ApiHostileBodies, ParallelLargePostsWithoutCredentialsTakeNoMemory)
{
    qv2::test::TempDir files;
    ApiService api(withFiles(freePort(), files.path()));
    const json result = script("flood " + std::to_string(api.port) + " 32 63 " + std::to_string(::getpid()));
    ASSERT_TRUE(result.is_object()) << result;
    EXPECT_EQ(result["statuses"], json::array({401}));
    EXPECT_EQ(result["answered"], 32);
    // 32 bodies of 63 MiB would be 2 GB; none of it may be kept.
    EXPECT_LT(result["rssPeakMB"].get<double>() - result["rssBeforeMB"].get<double>(), 200.0) << result;
    std::printf("32 parallel 63 MiB POSTs without credentials: RSS %.1f MB before, %.1f MB peak, %.1f MB after\n",
                result["rssBeforeMB"].get<double>(), result["rssPeakMB"].get<double>(),
                result["rssAfterMB"].get<double>());
    EXPECT_EQ(curl(admin + " " + api.url("/api/info")).status, 200);
}

// 80 authorised PUTs of 4 MB at once, two from each of 40 addresses, sent as fast as the
// server reads. No read takes more than the bounds on gathered input leave (bodies 12 MiB,
// 16 MiB with heads), and a body counts until its worker has let go of it: the service grows
// by little more than that and what its workers make of the bodies in hand. A body that does
// not fit yet waits unread for its turn; every writer is answered 200 within the writers'
// own wait, none is cut.
TEST(ApiHostileBodies, EightyWritersStayWithinTheGatheredBoundAtEveryRead)
{
    const int port = freePort();
    ApiService api(json{{"http", {{"enabled", true}, {"port", port}}}});
    const json result = script("writers " + std::to_string(port) + " '" + basicValue("admin:secret") + "' 80 4000000 "
                               + std::to_string(::getpid()));
    ASSERT_TRUE(result.is_object()) << result;
    EXPECT_EQ(result["statuses"], json({{"200", 80}})) << result;
    const double grown = result["rssPeakMB"].get<double>() - result["rssBeforeMB"].get<double>();
#ifndef __SANITIZE_ADDRESS__
    // Read in one round, as they were, the bodies took 120 MB and more.
    EXPECT_LT(grown, 96.0) << result;
#endif
    std::printf("80 writers of 4 MB: %s in %.1f s, longest wait %.1f s; RSS %.1f MB before, %.1f MB more at the peak\n",
                result["statuses"].dump().c_str(), result["seconds"].get<double>(),
                result["longestWait"].get<double>(), result["rssBeforeMB"].get<double>(), grown);
    EXPECT_EQ(curl(admin + " " + api.url("/api/info")).status, 200);
}

// Three authorised bodies of 4 MiB from three addresses hold every reservation and keep
// streaming, within their own allowance (the head deadline is long here). A fourth waits
// unread for room; after a minute it is told to come back, 503 with Retry-After and the
// close, never reset. The reserved bodies do not give way to it.
TEST(ApiHostileBodies, ABodyThatFindsNoRoomForAMinuteIsToldToComeBack)
{
    const int port = freePort();
    ApiService api(json{{"http", {{"enabled", true}, {"port", port}}}});
    qv2::api::setRequestDeadline(std::chrono::seconds(30));
    const json result = script("admission " + std::to_string(port) + " '" + basicValue("admin:secret") + "' 3 "
                               + std::to_string(40 * 1024));
    qv2::api::setRequestDeadline(std::chrono::seconds(5));
    ASSERT_TRUE(result.is_object()) << result;
    EXPECT_EQ(result["status"], 503) << result;
    EXPECT_TRUE(result["retryAfter"].is_string() && std::atoi(result["retryAfter"].get<std::string>().c_str()) > 0)
        << result;
    EXPECT_EQ(result["connection"], "close") << result;
    EXPECT_GE(result["seconds"].get<double>(), 59.0) << "the room's own wait is a minute: " << result;
    EXPECT_TRUE(result["heldMeanwhile"].get<bool>()) << "a reserved body gave way: " << result;
    EXPECT_EQ(result["holders"], json::array({408})) << "stopped, each holder is cut by its own rate: " << result;
    std::printf("a body without room answered %d after %.1f s\n", result["status"].get<int>(),
                result["seconds"].get<double>());
    EXPECT_EQ(curl(admin + " " + api.url("/api/info")).status, 200);
}

TEST(ApiHostileBodies, StopEndsTheServiceDuringTrickles)
{
    qv2::test::TempDir dir;
    const int port = freePort();
    const json config = {
        {"logging", {{"standardStreams", {{"enabled", false}}}, {"syslog", {{"enabled", false}}}}},
        {"api", withFiles(port, dir.file("files"))},
        {"users", {{{"username", "admin"}, {"password", qv2::test::opensslHash("secret")}, {"writeAccess", true}}}},
    };
    qv2::test::writeFile(dir.file("config.json"), config.dump());
    const int pid = std::atoi(qv2::test::run(QV_BINARY_DIR "/quorvane-service -c " + dir.file("config.json") + " -s "
                                             + dir.file("store.json") + " </dev/null >/dev/null 2>&1 & echo $!")
                                  .c_str());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(qv2::test::waitForPort(port));
    // Trickles with and without credentials, in the background; the stop comes while they run.
    const std::string auth = basicValue("admin:secret");
    const std::string base = "python3 " QV_SOURCE_DIR "/tests/api/hostile_bodies.py trickle " + std::to_string(port);
    qv2::test::run(base + " 40 '' 20 >/dev/null 2>&1 & " + base + " 40 '" + auth + "' 20 >/dev/null 2>&1 &");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    while (running(pid) && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 15.0) << "the stop waited for trickling clients";
    std::printf("SIGTERM during 80 trickled uploads: service ended after %.2f s\n", seconds);
    ::kill(pid, SIGKILL);
}

TEST(ApiHostileBodies, StalledTlsHandshakesDoNotDelayOtherClients)
{
    const int httpsPort = freePort();
    qv2::test::TempDir keys;
    ASSERT_TRUE(qv2::test::makeSelfSignedCertificate(keys.file("c.pem"), keys.file("k.pem")));
    ApiService api({{"http", {{"enabled", true}, {"port", freePort()}}},
                    {"https",
                     {{"enabled", true}, {"port", httpsPort}, {"cert", keys.file("c.pem")}, {"key", keys.file("k.pem")}}}});
    ASSERT_TRUE(qv2::test::waitForPort(httpsPort));
    const struct {
        const char* name;
        const char* how;
    } cases[] = {
        {"200 silent connections", "silent"},
        {"200 connections stalled inside their hello", "partial"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json result = script("stalled " + std::to_string(httpsPort) + " 200 " + c.how + " \"" + admin + "\"");
        ASSERT_TRUE(result.is_object()) << result;
        EXPECT_EQ(result["status"], 200);
        // The 32 workers would each have been held for the whole 5 s deadline.
        EXPECT_LT(result["seconds"].get<double>(), 4.0);
        std::printf("HTTPS behind %s: %.3f s\n", c.name, result["seconds"].get<double>());
    }
    // openssl's own client still completes its handshake.
    int status = -1;
    const std::string out = qv2::test::run("openssl s_client -connect 127.0.0.1:" + std::to_string(httpsPort)
                                               + " </dev/null 2>&1",
                                           &status);
    EXPECT_EQ(status, 0) << out;
}

TEST(ApiHostileBodies, ContentLengthIsCheckedBeforeAnyArithmetic)
{
    qv2::test::TempDir files;
    ApiService api(withFiles(freePort(), files.path()));
    const struct {
        const char* name;
        std::string headers;
        int status;
    } cases[] = {
        {"6e14 as digits", "Content-Length: 600000000000000\r\n", 413},
        {"2^64 - 1", "Content-Length: 18446744073709551615\r\n", 413},
        {"past 64 bits", "Content-Length: 99999999999999999999999999\r\n", 413},
        {"-1", "Content-Length: -1\r\n", 400},
        {"not a number", "Content-Length: abc\r\n", 400},
        {"exponent form", "Content-Length: 6e14\r\n", 400},
        {"sign", "Content-Length: +5\r\n", 400},
        {"two that differ", "Content-Length: 5\r\nContent-Length: 6\r\n", 400},
        {"chunked", "Transfer-Encoding: chunked\r\n", 411},
    };
    for (const bool credentials : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (credentials ? ", with credentials" : ", without credentials"));
            const std::string authorization = credentials ? "Authorization: " + basicValue("admin:secret") + "\r\n" : "";
            for (const char* path : {"/api/commands/login", "/api/files/capture", "/api/config"}) {
                const std::string method = std::string(path) == "/api/config" ? "PUT " : "POST ";
                const std::string reply = rawExchange(api.port, method + path + " HTTP/1.1\r\nHost: x\r\n" + authorization
                                                                    + c.headers + "\r\nhello");
                EXPECT_EQ(statusOf(reply), c.status) << path << "\n" << reply;
            }
        }
    }
    EXPECT_EQ(curl(admin + " " + api.url("/api/info")).status, 200);
}

// A log-in body for admin/secret, as the web UI builds it.
std::string webLogin()
{
    const std::string stamp = "1700000000123";
    return json({{"username", "admin"},
                 {"password", qv2::test::opensslHash("secret")},
                 {"timestamp", 1700000000123},
                 {"identifier", qv2::test::opensslHash("PTP Quorvane ### admin ### " + stamp)}})
        .dump();
}

// Only Basic credentials, which a browser attaches by itself, make a write from another
// site's page possible; the web UI's own form and the log-in pass any Origin.
TEST(ApiHostileBodies, WritesFromAnotherOriginAreRefused)
{
    qv2::test::TempDir files;
    ApiService api(withFiles(freePort(), files.path()));
    const std::string own = "http://127.0.0.1:" + std::to_string(api.port);
    const std::string change = "-X POST -H 'Content-Type: text/plain' --data-binary '{\"password\":\"x\"}' ";
    const std::string webUI = "-H 'Authorization: webUI " + basicValue("admin:secret").substr(6) + ";' ";
    const std::string evil = "-H 'Origin: http://evil.example' ";
    const struct {
        const char* name;
        std::string args;
        int status;
    } cases[] = {
        {"no Origin (curl, scripts)", admin + " -X POST " + api.url("/api/commands/testEvent"), 200},
        {"own origin", admin + " -H 'Origin: " + own + "' -X POST " + api.url("/api/commands/testEvent"), 200},
        {"own origin, other case", admin + " -H 'Origin: HTTP://127.0.0.1:" + std::to_string(api.port) + "' -X POST "
                                       + api.url("/api/commands/testEvent"),
         200},
        {"another site, password change", admin + " " + evil + change + api.url("/api/commands/changePassword"), 403},
        {"another port", admin + " -H 'Origin: http://127.0.0.1:1' -X POST " + api.url("/api/commands/testEvent"), 403},
        {"https for an http service", admin + " -H 'Origin: https://127.0.0.1:" + std::to_string(api.port)
                                          + "' -X POST " + api.url("/api/commands/testEvent"),
         403},
        {"null origin", admin + " -H 'Origin: null' -X POST " + api.url("/api/commands/testEvent"), 403},
        {"Basic in lower case", "-H 'Authorization: basic " + basicValue("admin:secret").substr(6) + "' " + evil
                                    + "-X POST " + api.url("/api/commands/testEvent"),
         403},
        {"PUT", admin + " " + evil + "-X PUT --data-binary '{}' " + api.url("/api/config"), 403},
        {"DELETE", admin + " " + evil + "-X DELETE " + api.url("/api/current/events"), 403},
        {"log-in: its token comes in the body", evil + "-X POST --data-binary '{}' " + api.url("/api/commands/login"),
         400},
        {"the web UI's form", webUI + evil + "-X POST " + api.url("/api/commands/testEvent"), 200},
        {"the web UI's form, PUT", webUI + evil + "-X PUT --data-binary '{}' " + api.url("/api/config"), 400},
        {"no credentials", evil + "-X POST " + api.url("/api/commands/testEvent"), 401},
        {"GET from another origin reads as before", admin + " " + evil + api.url("/api/info"), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = curl(c.args);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 403) {
            EXPECT_EQ(r.json(), json({{"message", "Request from another origin refused"}}));
        }
    }
    // A preflight grants no other origin anything: a page elsewhere cannot send the web
    // UI's Authorization header.
    const Reply preflight = curl("-X OPTIONS " + evil + "-H 'Access-Control-Request-Method: POST' "
                                 "-H 'Access-Control-Request-Headers: authorization' "
                                 + api.url("/api/commands/testEvent"));
    for (const char* header : {"access-control-allow-origin", "access-control-allow-headers",
                               "access-control-allow-methods", "access-control-allow-credentials"})
        EXPECT_FALSE(preflight.has(header)) << header;
    // The password was never changed.
    EXPECT_EQ(curl(admin + " " + api.url("/api/info")).status, 200);

    // Behind a proxy that names the service in Host, the browser's Origin names the proxy:
    // the web UI logs in and writes with its token all the same.
    qv2::test::run("python3 " QV_SOURCE_DIR "/tests/api/host_proxy.py "
                                               + std::to_string(api.port) + " " + std::to_string(::getpid())
                                               + " > " + api.dir.file("proxy") + " 2>&1 & sleep 0");
    std::string port;
    for (int i = 0; i < 200 && port.find('\n') == std::string::npos; ++i) {
        port = qv2::test::readFile(api.dir.file("proxy"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int proxyPid = std::atoi(port.c_str() + port.find(' ') + 1);
    ASSERT_GT(proxyPid, 0) << port;
    const std::string proxy = "http://127.0.0.1:" + port.substr(0, port.find(' '));
    const std::string proxyOrigin = "-H 'Origin: " + proxy + "' ";
    const Reply login = curl(proxyOrigin + "-X POST -H 'Content-Type: application/json' --data-binary '" + webLogin()
                             + "' " + proxy + "/api/commands/login");
    EXPECT_EQ(login.status, 200) << login.body;
    const json session = login.json();
    ASSERT_TRUE(session.contains("session")) << login.body;
    const std::string token = session["session"]["token"].get<std::string>();
    EXPECT_EQ(curl(proxyOrigin + "-H 'Authorization: webUI " + token + ";admin' -X POST " + proxy
                   + "/api/commands/testEvent")
                  .status,
              200);
    EXPECT_EQ(curl(proxyOrigin + admin + " -X POST " + proxy + "/api/commands/testEvent").status, 403);
    ::kill(proxyPid, SIGKILL);
}

TEST(ApiHostileBodies, ASecondListenerOnThePortFails)
{
    qv2::test::TempDir files;
    ApiService api(withFiles(freePort(), files.path()));
    // Another process asking to share the port, as SO_REUSEPORT would let it.
    int status = -1;
    const std::string out = qv2::test::run(
        "python3 -c 'import socket; s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1); "
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((\"0.0.0.0\", "
            + std::to_string(api.port) + ")); s.listen()' 2>&1",
        &status);
    EXPECT_NE(status, 0) << "a second socket could bind the API's port";
    EXPECT_NE(out.find("Address already in use"), std::string::npos) << out;

    // The other way round: our listener on a port already taken fails, and says so.
    const int taken = freePort();
    const int other = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(taken));
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(other, 4), 0);
    api.newLog();
    api.reconfigureApi({{"http", {{"enabled", true}, {"port", taken}}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string log = api.newLog();
    EXPECT_NE(log.find("HTTP server could not be started: port " + std::to_string(taken) + ": Address already in use"),
              std::string::npos)
        << log;
    close(other);
}

TEST(ApiHostileBodies, UploadNamesWithControlCharactersOrBadUtf8AreRefused)
{
    qv2::test::TempDir files;
    ApiService api(withFiles(freePort(), files.path()));
    qv2::test::TempDir work;
    qv2::test::writeFile(work.file("png"), std::string("\x89PNG\r\n\x1a\n", 8) + "image");
    const struct {
        const char* name;
        std::string filename;
        int status;
        const char* message = "invalid filename";
    } cases[] = {
        {"plain", "plain.png", 200},
        {"UTF-8 accents", "r\xC3\xA9sum\xC3\xA9.png", 200},
        {"UTF-8, four bytes", "\xF0\x9F\x93\xB7.png", 200},
        // These two already break the part's header line: the form is malformed.
        {"newline", "a\nb.png", 400, "Bad Request"},
        {"carriage return", "a\rb.png", 400, "Bad Request"},
        {"tab", "a\tb.png", 400},
        {"escape", "a\x1b[31mb.png", 400},
        {"delete", "a\x7f" "b.png", 400},
        {"lone continuation byte", "a\x80.png", 400},
        {"cut sequence", "a\xC3.png", 400},
        {"overlong slash", "a\xC0\xAF.png", 400},
        {"surrogate", "a\xED\xA0\x80.png", 400},
        {"past U+10FFFF", "a\xF4\x90\x80\x80.png", 400},
        {"0xFF", "a\xFF.png", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The form is built by hand: curl would not send every byte of such names.
        std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + c.filename
                           + "\"\r\nContent-Type: image/png\r\n\r\n" + qv2::test::readFile(work.file("png")) + "\r\n--b--\r\n";
        const std::string reply = rawExchange(
            api.port, "POST /api/files/img HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: "
                          + basicValue("admin:secret") + "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                          + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(statusOf(reply), c.status) << reply;
        if (c.status == 400) {
            EXPECT_NE(reply.find(json({{"message", c.message}}).dump()), std::string::npos) << reply;
        } else {
            EXPECT_TRUE(std::filesystem::exists(files.file("img/" + c.filename)));
        }
    }
}

} // namespace hostileBodies
