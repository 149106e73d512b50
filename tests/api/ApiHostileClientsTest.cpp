// Hostile clients against the real server on 127.0.0.1: deep JSON, slow and oversized
// requests, floods of connections and of failed log-ins. curl, wrk and Python sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "support/ApiService.h"
#include "api/DownloadSlots.h"
#include "api/LoginThrottle.h"
#include "api/Server.h"
#include "foundation/Crypto.h"
#include "support/FakeSessionClock.h"

// Named, not anonymous: unity builds put this file together with the other API tests.
namespace hostile {

using nlohmann::json;
using qv2::test::ApiService;
using qv2::test::basicHeader;
using qv2::test::curl;
using qv2::test::freePort;
using qv2::test::opensslHash;
using qv2::test::Reply;

const std::string admin = basicHeader("admin:secret");

json httpOnly(int port)
{
    return {{"http", {{"enabled", true}, {"port", port}}}};
}

// A log-in body from a file, so that any size goes.
Reply postLogin(const ApiService& api, const std::string& body)
{
    const std::string file = api.dir.file("login-body");
    qv2::test::writeFile(file, body);
    return curl("-X POST -H 'Content-Type: application/json' --data-binary @" + file + " "
                + api.url("/api/commands/login"));
}

std::string loginBody(const std::string& user, const std::string& password)
{
    const std::uint64_t stamp = 1700000000123;
    return json({{"username", user},
                 {"password", opensslHash(password)},
                 {"timestamp", stamp},
                 {"identifier", opensslHash("PTP Quorvane ### " + user + " ### " + std::to_string(stamp))}})
        .dump();
}

// Sends text as it is on a new connection and returns what comes back until the server
// has answered (or closes, or 10 s pass).
std::string rawRequest(int port, const std::string& text)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    const timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        char buffer[4096];
        ssize_t n;
        while (reply.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            reply.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return reply;
}

// A connection from a given loopback address that sends text; -1 when it cannot be made.
int sendFrom(const char* from, int port, const std::string& text)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval wait{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0
        || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// The status of the reply on fd, from its first bytes alone: the rest is left unread.
int statusOf(int fd)
{
    char head[12];
    std::size_t got = 0;
    for (ssize_t n; got < sizeof head && (n = recv(fd, head + got, sizeof head - got, 0)) > 0;)
        got += static_cast<std::size_t>(n);
    return got == sizeof head ? std::stoi(std::string(head + 9, 3)) : 0;
}

std::string repeated(const std::string& text, std::size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

TEST(ApiHostileClients, DeeplyNestedBodiesAnswer400AndTheServiceLivesOn)
{
    ApiService api(httpOnly(freePort()));
    // Within the log-in's bound of 4 KiB the nesting check answers; past it the body is
    // refused unread.
    const struct {
        const char* name;
        std::string body;
        int status;
    } cases[] = {
        {"nested arrays", repeated("[", 2000) + repeated("]", 2000), 400},
        {"nested objects", repeated("{\"\":", 800) + "1" + repeated("}", 800), 400},
        {"nested arrays, unclosed", repeated("[", 4000), 400},
        {"a deep value inside a well-formed log-in",
         "{\"username\":\"admin\",\"password\":" + repeated("[", 1900) + repeated("]", 1900) + "}", 400},
        {"100,000 levels: past the bound", repeated("[", 100'000) + repeated("]", 100'000), 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(postLogin(api, c.body).status, c.status);
        EXPECT_EQ(curl(admin + " " + api.url("/api/info")).status, 200);
    }
    // 64 levels are still read.
    EXPECT_EQ(postLogin(api, repeated("[", 64) + repeated("]", 64)).status, 400);
    EXPECT_EQ(postLogin(api, loginBody("admin", "secret")).status, 200);
}

TEST(ApiHostileClients, SlowClientsHoldNoWorkerPastTheDeadline)
{
    ApiService api(httpOnly(freePort()));
    const auto deadline = std::chrono::seconds(2);
    qv2::api::setRequestDeadline(deadline);
    std::string credentials = "admin:secret";
    qv2::base64Encode(credentials);
    const json result = json::parse(qv2::test::run(std::string("python3 ") + QV_SOURCE_DIR
                                                   + "/tests/api/slow_clients.py " + std::to_string(api.port)
                                                   + " 200 'Basic " + credentials + "'"),
                                    nullptr, false);
    qv2::api::setRequestDeadline(std::chrono::seconds(5));
    ASSERT_TRUE(result.is_object()) << result;
    EXPECT_EQ(result["status"], 200);
    ASSERT_TRUE(result["seconds"].is_number());
    EXPECT_LT(result["seconds"].get<double>(), 2.0 + 1.0) << "answered after the slow clients' deadline plus 1 s";
    EXPECT_EQ(result["closed"], 200);
    std::printf("200 slow connections: /api/info answered after %.2f s (deadline 2 s)\n",
                result["seconds"].get<double>());
}

// Connections without credentials that never finish a log-in, stay idle between requests,
// or trickle a body they were refused (connecting again each time the server closes them),
// wait without a worker: an authorised request is answered at once while every one of
// them is still open (the deadline is long, so none is closed before). From one address
// and from 64, and past the bound of one address, where the longest waiting give way.
TEST(ApiHostileClients, SlowLogInsAndIdleKeepAlivesHoldNoWorker)
{
    ApiService api(httpOnly(freePort()));
    qv2::api::setRequestDeadline(std::chrono::seconds(60));
    std::string credentials = "admin:secret";
    qv2::base64Encode(credentials);
    const struct {
        const char* kind;
        int count;
        int addresses;  // 0: the probe's own
        int mayClose;   // connections the server may close: past the bound of one address
    } cases[] = {
        {"slow-login", 128, 1, 0},
        {"slow-login", 256, 64, 0},
        {"keep-alive", 128, 1, 0},
        {"keep-alive", 256, 64, 0},
        {"slow-login", 256 + 40, 0, 40 + 3},  // the bound is 256; each probe takes a place too
        // Declaring 60000 bytes, or chunked, one byte every 8 ms: each is refused, lingers
        // 250 ms, and comes again.
        {"refused-length", 256, 1, 256},
        {"refused-length", 512, 64, 512},
        {"refused-chunked", 256, 1, 256},
        {"refused-chunked", 512, 64, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " x" + std::to_string(c.count) + " from " + std::to_string(c.addresses));
        const json result = json::parse(
            qv2::test::run(std::string("python3 ") + QV_SOURCE_DIR + "/tests/api/idle_attackers.py "
                           + std::to_string(api.port) + " " + c.kind + " " + std::to_string(c.count) + " "
                           + std::to_string(c.addresses) + " 'Basic " + credentials + "'"),
            nullptr, false);
        ASSERT_TRUE(result.is_object()) << result;
        EXPECT_EQ(result["statuses"], json({200, 200, 200}));
        // Queued behind workers held by the attackers, they would wait for seconds.
        for (const json& seconds : result["seconds"])
            EXPECT_LT(seconds.get<double>(), 2.0) << result;
        if (c.mayClose == 0)
            EXPECT_EQ(result["openAtAnswer"], c.count) << "answered only once attackers were closed";
        else
            EXPECT_GE(result["openAtAnswer"].get<int>(), c.count - c.mayClose);
        std::printf("%s x%d from %d addresses: /api/info answered after %s s (%s closed by the server)\n", c.kind,
                    c.count, c.addresses, result["seconds"].dump().c_str(), result["closes"].dump().c_str());
    }
    qv2::api::setRequestDeadline(std::chrono::seconds(5));
}

// Downloads of a large file that are never read: each holds a descriptor and a slot while
// the reply waits to be taken, no worker. Only a few run at once, per address and in all;
// the rest are answered 503 at once, and the API answers at once meanwhile.
TEST(ApiHostileClients, UnreadDownloadsHoldFewWorkers)
{
    const int port = freePort();
    ApiService api(httpOnly(port));
    const std::string root = api.dir.file("files");
    api.reconfigureApi({{"http", {{"enabled", true}, {"port", port}}},
                        {"fileServer", {{"enabled", true}, {"directory", root}}}});
    qv2::test::writeFile(root + "/capture/big.pcap", "");
    std::filesystem::resize_file(root + "/capture/big.pcap", 1ull << 30);  // sparse: costs nothing
    std::string credentials = "reader:read";
    qv2::base64Encode(credentials);
    const std::string download = "GET /api/files/capture/big.pcap HTTP/1.1\r\nHost: q\r\nAuthorization: Basic "
                                 + credentials + "\r\n\r\n";
    const struct {
        const char* from;
        int connections;
        int running;  // the rest answered 503
    } rows[] = {
        {"127.0.0.1", 64, qv2::api::maxDownloadsPerAddress},
        {"127.0.0.2", 3, qv2::api::maxDownloadsPerAddress},
        {"127.0.0.3", 3, qv2::api::maxDownloadsPerAddress},
        {"127.0.0.4", 3, qv2::api::maxDownloadsPerAddress},
        {"127.0.0.5", 3, 0},  // all running: 4 addresses of 2
    };
    static_assert(4 * qv2::api::maxDownloadsPerAddress == qv2::api::maxDownloadsAtOnce);
    std::vector<int> held;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.from);
        std::vector<int> fds;
        for (int i = 0; i < row.connections; ++i)
            fds.push_back(sendFrom(row.from, port, download));
        std::map<int, int> statuses;
        for (int fd : fds) {
            ++statuses[fd < 0 ? -1 : statusOf(fd)];
            held.push_back(fd);
        }
        EXPECT_EQ(statuses[200], row.running);
        EXPECT_EQ(statuses[503], row.connections - row.running) << ::testing::PrintToString(statuses);
    }
    const auto started = std::chrono::steady_clock::now();
    const Reply info =
        curl("--interface 127.0.0.6 " + qv2::test::basicHeader("reader:read") + " " + api.url("/api/info"));
    EXPECT_EQ(info.status, 200);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 2.0);
    std::printf("/api/info beside %zu unread downloads: %.3f s\n", held.size(), seconds);
    // A download its client never reads is ended once its client's window is full and a
    // rate window passes without the least it must take, while the client keeps it open.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int fd : held) {
        if (fd < 0)
            continue;
        pollfd p{fd, POLLRDHUP, 0};
        while (std::chrono::steady_clock::now() < until && ::poll(&p, 1, 100) == 0) {
        }
        EXPECT_NE(p.revents & (POLLRDHUP | POLLHUP | POLLERR), 0) << "an unread download was never ended";
    }
    // Their slots are free again.
    int status = 0;
    for (int i = 0; i < 300 && status != 206; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = curl("-r 0-9 " + qv2::test::basicHeader("reader:read") + " " + api.url("/api/files/capture/big.pcap"))
                     .status;
    }
    EXPECT_EQ(status, 206);
    for (int fd : held)
        if (fd >= 0)
            close(fd);
}

// A head is framed as the HTTP library frames it: one the library cannot read as one
// request is answered once and ends its connection, and nothing of it is read as a request
// of its own, over HTTP and HTTPS. Requests that parse, sent at once, are answered in order.
TEST(ApiHostileClients, OneHeadIsOneRequestAndARefusedOneEndsItsConnection)
{
    qv2::test::TempDir keys;
    ASSERT_TRUE(qv2::test::makeSelfSignedCertificate(keys.file("c.pem"), keys.file("k.pem")));
    const int port = freePort();
    const int tlsPort = freePort();
    ApiService api({{"http", {{"enabled", true}, {"port", port}}},
                    {"https", {{"enabled", true}, {"port", tlsPort}, {"cert", keys.file("c.pem")}, {"key", keys.file("k.pem")}}}});
    ASSERT_TRUE(qv2::test::waitForPort(tlsPort));
    std::string credentials = "admin:secret";
    qv2::base64Encode(credentials);
    const std::string config = "GET /api/config HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + credentials + "\r\n\r\n";
    const struct {
        const char* name;
        std::string text;
        std::vector<int> statuses;  // then the server closes
    } rows[] = {
        {"a header line past 8 KiB, then the lines of a second request",
         "GET /x HTTP/1.1\r\nX-L: " + std::string(9000, 'a') + "\r\n" + config, {400}},
        {"bare line feeds, then a request", "GET / HTTP/1.1\nHost: x\n\n" + config, {400}},
        {"a header name with a space, a body, then a request",
         "POST /api/commands/login HTTP/1.1\r\nHost: x\r\nContent Length: 5\r\n\r\nhello" + config, {400}},
        {"a bare carriage return in a header", "GET / HTTP/1.1\r\nHost: x\ry\r\n\r\n" + config, {400}},
        {"a folded header line", "GET / HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n" + config, {400}},
        {"a request line past 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n" + config, {414}},
        {"a head past 64 KiB in lines of 4 KiB",
         "GET / HTTP/1.1\r\n" + repeated("X-F: " + std::string(4000, 'a') + "\r\n", 17) + "\r\n" + config, {400}},
        {"a method the library does not know, then a request", "BREW / HTTP/1.1\r\nHost: x\r\n\r\n" + config, {400}},
        {"two requests sent at once", config + "GET /api/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         {200, 401}},
    };
    std::string files;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        qv2::test::writeFile(api.dir.file("request" + std::to_string(i)), rows[i].text);
        files += " " + api.dir.file("request" + std::to_string(i));
    }
    for (const bool tls : {false, true}) {
        const json results = json::parse(qv2::test::run("python3 " QV_SOURCE_DIR "/tests/api/raw_exchange.py "
                                                        + std::to_string(tls ? tlsPort : port) + files
                                                        + (tls ? " --tls" : "")),
                                         nullptr, false);
        ASSERT_TRUE(results.is_array() && results.size() == std::size(rows)) << results;
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            SCOPED_TRACE(std::string(rows[i].name) + (tls ? " (HTTPS)" : " (HTTP)"));
            EXPECT_EQ(results[i]["statuses"], json(rows[i].statuses));
            EXPECT_EQ(results[i]["closed"], true);
        }
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(curl("--interface 127.0.0.2 " + admin + " " + api.url("/api/info")).status, 200);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2.0);
}

// A client that stops is told so as the README says: a head, or a body of up to 8 KiB that
// comes with it, that has not come whole by the deadline is answered 400, a longer body that
// stops 408, each with Connection: close; a kept-alive connection that has sent nothing of
// its next request just closes.
TEST(ApiHostileClients, RequestsThatStopAreAnsweredAndIdleOnesClosed)
{
    const int port = freePort();
    ApiService api(httpOnly(port));
    qv2::api::setRequestDeadline(std::chrono::seconds(2));
    std::string credentials = "admin:secret";
    qv2::base64Encode(credentials);
    const std::string authorization = "Authorization: Basic " + credentials;
    const struct {
        const char* name;
        std::string text;
        json statuses;
    } rows[] = {
        {"a request line alone", "GET /api/info HTTP/1.1\r\n", {400}},
        {"a head without its end", "GET /api/info HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n", {400}},
        {"a small body cut short", "PUT /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"a\":", {400}},
        {"a longer body cut short", "PUT /api/config HTTP/1.1\r\nHost: x\r\n" + authorization
                                        + "\r\nContent-Length: 100000\r\n\r\n" + std::string(9000, ' '),
         {408}},
        {"a kept-alive connection idle after its reply",
         "GET /api/info HTTP/1.1\r\nHost: x\r\n" + authorization + "\r\n\r\n", {200}},
    };
    std::string files;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        qv2::test::writeFile(api.dir.file("stops" + std::to_string(i)), rows[i].text);
        files += " " + api.dir.file("stops" + std::to_string(i));
    }
    const json results = json::parse(
        qv2::test::run("python3 " QV_SOURCE_DIR "/tests/api/raw_exchange.py " + std::to_string(port) + files), nullptr,
        false);
    qv2::api::setRequestDeadline(std::chrono::seconds(5));
    ASSERT_TRUE(results.is_array() && results.size() == std::size(rows)) << results;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(results[i]["statuses"], rows[i].statuses);
        EXPECT_EQ(results[i]["closed"], true);
    }
}

// A connection that is to close once its reply is out waits for its client to take what its
// socket still holds for a bounded time: a client that stops reading with a little of its
// reply left, after taking the rest at once (which, window by window, would pay for the
// little left for minutes), is let go within that time.
TEST(ApiHostileClients, AClosingConnectionWaitsForItsClientBoundedly)
{
    const int port = freePort();
    ApiService api(httpOnly(port));
    std::string credentials = "admin:secret";
    qv2::base64Encode(credentials);
    const json result = json::parse(
        qv2::test::run("python3 " QV_SOURCE_DIR "/tests/api/steady_readers.py --path /js/app.js --auth 'Basic "
                       + credentials + "' --limit 120 --stops " + api.url("") + " 127.0.0.2"),
        nullptr, false);
    ASSERT_TRUE(result.is_object()) << result;
    ASSERT_EQ(result["stops"].size(), 1u) << result;
    const json& ended = result["stops"][0][2];
    ASSERT_TRUE(ended.is_number()) << "the server kept the connection: " << result;
    // A window of 2 s for what is left, and the room's look every 50 ms.
    EXPECT_LT(ended.get<double>(), 20.0) << result;
    std::printf("a client that stopped with a little of its reply left was let go after %.2f s\n",
                ended.get<double>());
}

TEST(ApiHostileClients, OversizedAndLengthlessRequests)
{
    ApiService api(httpOnly(freePort()));
    // A header section far beyond its bound closes the connection; the service goes on.
    const std::string huge(100'000, 'a');
    EXPECT_NE(curl("-H 'X-Filler: " + huge + "' " + admin + " " + api.url("/api/info")).status, 200);
    EXPECT_EQ(curl(admin + " " + api.url("/api/info")).status, 200);

    // A log-out without Content-Length and without body is routed at once as an empty body,
    // and the token is gone.
    const json session = json::parse(postLogin(api, loginBody("admin", "secret")).body)["session"];
    const std::string token = session["token"].get<std::string>();
    const std::string webUI = "-H 'Authorization: webUI " + token + ";admin' ";
    const std::string reply = rawRequest(api.port, "POST /api/commands/logout HTTP/1.1\r\nHost: x\r\n"
                                                   "Authorization: webUI " + token + ";admin\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(curl(webUI + api.url("/api/info")).status, 401);
}

TEST(ApiHostileClients, HugeUserNamesBarelyGrowTheLog)
{
    ApiService api(httpOnly(freePort()));
    api.newLog();
    const auto logSize = [&] { return std::filesystem::file_size(api.logFile); };
    const struct {
        const char* name;
        std::size_t size;
        int status;
    } cases[] = {
        {"10 MB: refused before it is read", 10'000'000, 413},
        {"5 KB: past the log-in's bound, refused before it is read", 5'000, 413},
        {"3.5 KB: read, looked up, and cut in the log", 3'500, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = logSize();
        EXPECT_EQ(postLogin(api, loginBody(std::string(c.size, 'u'), "x")).status, c.status);
        const auto growth = logSize() - before;
        EXPECT_LT(growth, 1024u);
        std::printf("%s: log grew by %ju bytes\n", c.name, static_cast<std::uintmax_t>(growth));
    }
    EXPECT_NE(api.newLog().find("unknown user " + std::string(128, 'u') + "...(3500 bytes))"), std::string::npos);
}

TEST(ApiHostileClients, LogInShapeFirstThenThrottledPerAddress)
{
    qv2::test::FakeSessionClock clock;
    qv2::test::fakeNow = 1'000'000'000'000;
    ApiService api(httpOnly(freePort()));
    api.newLog();
    // A malformed body answers alike whether the user exists or not.
    const json known = json::parse(loginBody("admin", "secret"));
    const json unknown = json::parse(loginBody("nobody", "secret"));
    std::vector<Reply> malformed;
    for (json body : {known, unknown}) {
        body.erase("identifier");
        malformed.push_back(postLogin(api, body.dump()));
    }
    EXPECT_EQ(malformed[0].status, 400);
    EXPECT_EQ(malformed[0].status, malformed[1].status);
    EXPECT_EQ(malformed[0].body, malformed[1].body);
    const std::string log = api.newLog();
    EXPECT_EQ(qv2::test::occurrences(log, "Login attempt from 127.0.0.1 failed (400: bad request)"), 2u) << log;
    EXPECT_EQ(log.find("unknown user"), std::string::npos);

    // Ten failures within a minute (the two above among them), log-ins and Basic alike; the
    // eleventh attempt answers 429 even with the right password, without hashing.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(postLogin(api, loginBody("admin", "wrong")).status, 401);
    EXPECT_EQ(curl(basicHeader("admin:wrong") + " " + api.url("/api/info")).status, 401);
    api.newLog();
    qv2::test::fakeNow += 59'000'000'000;
    EXPECT_EQ(curl(basicHeader("admin:wrong") + " " + api.url("/api/info")).status, 401);  // the tenth
    const struct {
        const char* name;
        std::string args;
    } refused[] = {
        {"log-in", "-X POST --data-binary '" + loginBody("admin", "secret") + "' " + api.url("/api/commands/login")},
        {"Basic", admin + " " + api.url("/api/info")},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        const Reply reply = curl(r.args);
        EXPECT_EQ(reply.status, 429);
        EXPECT_EQ(reply.json(), json({{"message", "Too Many Requests"}}));
    }
    const std::string throttled = api.newLog();
    EXPECT_EQ(qv2::test::occurrences(throttled, "Too many failed log-ins from 127.0.0.1"), 1u) << throttled;
    EXPECT_EQ(throttled.find("Basic Authentication for user admin"), std::string::npos);

    // A minute later a correct log-in works again.
    qv2::test::fakeNow += 60'000'000'000;
    EXPECT_EQ(postLogin(api, loginBody("admin", "secret")).status, 200);
    EXPECT_EQ(curl(admin + " " + api.url("/api/info")).status, 200);
}

} // namespace hostile
