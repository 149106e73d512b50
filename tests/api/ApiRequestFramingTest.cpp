// Every byte a head declares belongs to its request: a body the HTTP library does not read
// is never read as a request of its own, over HTTP and HTTPS. Host headers and an empty
// line before a request line as RFC 9112 has them, and a stalled body answered as a
// timeout. Python sockets as the clients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ApiService.h"
#include "foundation/Crypto.h"

// Named, not anonymous: unity builds put this file together with the other API tests.
namespace requestFraming {

using nlohmann::json;
using qv2::test::ApiService;
using qv2::test::freePort;

std::string authorization()
{
    std::string credentials = "admin:secret";
    qv2::base64Encode(credentials);
    return "Authorization: Basic " + credentials + "\r\n";
}

// A whole request of exactly size bytes, padded with header lines: answered 404 if it is
// ever read as a request.
std::string smuggled(std::size_t size)
{
    const std::string start = "GET /api/smuggled HTTP/1.1\r\nHost: x\r\n" + authorization();
    std::string text = start;
    std::size_t left = size - start.size() - 2;  // the empty line
    while (left > 0) {
        const std::size_t line = std::min<std::size_t>(left, 4000);
        EXPECT_GE(line, 8u);
        text += "X-P: " + std::string(line - 7, 'a') + "\r\n";
        left -= line;
    }
    return text + "\r\n";
}

const std::string lastRequest = "GET /api/info HTTP/1.1\r\nHost: x\r\n" + authorization() + "Connection: close\r\n\r\n";

// Each text on a connection of its own: the statuses of the replies, and whether it closed.
json exchange(ApiService& api, int port, bool tls, const std::vector<std::string>& texts)
{
    std::string files;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string name = api.dir.file("exchange" + std::to_string(i));
        qv2::test::writeFile(name, texts[i]);
        files += " " + name;
    }
    const json results = json::parse(qv2::test::run("python3 " QV_SOURCE_DIR "/tests/api/raw_exchange.py "
                                                    + std::to_string(port) + files + (tls ? " --tls" : "")),
                                     nullptr, false);
    EXPECT_TRUE(results.is_array() && results.size() == texts.size()) << results;
    return results.is_array() && results.size() == texts.size() ? results : json(std::vector<json>(texts.size()));
}

struct Listeners {
    qv2::test::TempDir keys;
    int port = freePort();
    int tlsPort = freePort();
    json section()
    {
        EXPECT_TRUE(qv2::test::makeSelfSignedCertificate(keys.file("c.pem"), keys.file("k.pem")));
        return {{"http", {{"enabled", true}, {"port", port}}},
                {"https", {{"enabled", true}, {"port", tlsPort}, {"cert", keys.file("c.pem")}, {"key", keys.file("k.pem")}}}};
    }
};

// A body on a method whose body the library does not read: the request is answered once,
// and the body is dropped (or, while it is still coming, the connection ends after the
// reply); without credentials such a body is refused, the log-in path included.
TEST(ApiRequestFraming, ABodyTheLibraryDoesNotReadIsNeverARequest)
{
    Listeners listeners;
    ApiService api(listeners.section());
    ASSERT_TRUE(qv2::test::waitForPort(listeners.tlsPort));
    struct Row {
        std::string name;
        std::string text;
        int status;        // the request's own reply
        bool lastAnswered;  // the request after it is answered (a body still coming may end the connection)
        bool lastMayGo;
    };
    std::vector<Row> rows;
    const struct {
        const char* method;
        int status;  // with credentials
    } methods[] = {{"GET", 200}, {"HEAD", 200}, {"OPTIONS", 200}, {"TRACE", 400}};
    for (const auto& m : methods) {
        for (const bool credentials : {false, true}) {
            for (const std::size_t size : {std::size_t{300}, std::size_t{9 * 1024}}) {
                const std::string path = credentials ? "/api/info" : "/api/commands/login";
                const std::string body = smuggled(size);
                rows.push_back({std::string(m.method) + " " + path + (credentials ? " with" : " without")
                                    + " credentials, a body of " + std::to_string(size) + " bytes",
                                std::string(m.method) + " " + path + " HTTP/1.1\r\nHost: x\r\n"
                                    + (credentials ? authorization() : "") + "Content-Length: "
                                    + std::to_string(body.size()) + "\r\n\r\n" + body + lastRequest,
                                credentials ? m.status : 401, credentials, size > 8 * 1024});
            }
        }
    }
    std::vector<std::string> texts;
    for (const Row& row : rows)
        texts.push_back(row.text);
    for (const bool tls : {false, true}) {
        const json results = exchange(api, tls ? listeners.tlsPort : listeners.port, tls, texts);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].name + (tls ? " (HTTPS)" : " (HTTP)"));
            const json answered = json::array({rows[i].status, 200});
            const json alone = json::array({rows[i].status});
            const json& statuses = results[i]["statuses"];
            if (rows[i].lastAnswered && !rows[i].lastMayGo) {
                EXPECT_EQ(statuses, answered);
            } else if (rows[i].lastAnswered) {
                EXPECT_TRUE(statuses == answered || statuses == alone) << statuses;
            } else {
                EXPECT_EQ(statuses, alone);
            }
            EXPECT_EQ(results[i]["closed"], true);
        }
    }
}

// A reply says whether its connection stays: an HTTP/1.0 client keeps it only when told
// "Connection: keep-alive" (RFC 9112, C.2.2), and one the server closes says "close".
TEST(ApiRequestFraming, RepliesSayWhetherTheConnectionStays)
{
    Listeners listeners;
    ApiService api(listeners.section());
    ASSERT_TRUE(qv2::test::waitForPort(listeners.tlsPort));
    const std::string info = "GET /api/info ";
    const std::string host = "Host: a\r\n" + authorization();
    const struct {
        const char* name;
        std::string text;
        json statuses;
        json connections;
    } rows[] = {
        {"HTTP/1.0, Keep-Alive", info + "HTTP/1.0\r\n" + host + "Connection: Keep-Alive\r\n\r\n" + lastRequest,
         {200, 200}, {"keep-alive", "close"}},
        {"HTTP/1.0 without Connection", info + "HTTP/1.0\r\n" + host + "\r\n" + lastRequest, {200}, {"close"}},
        {"HTTP/1.1 without Connection", info + "HTTP/1.1\r\n" + host + "\r\n" + lastRequest, {200, 200}, {"", "close"}},
    };
    std::vector<std::string> texts;
    for (const auto& row : rows)
        texts.push_back(row.text);
    for (const bool tls : {false, true}) {
        const json results = exchange(api, tls ? listeners.tlsPort : listeners.port, tls, texts);
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            SCOPED_TRACE(std::string(rows[i].name) + (tls ? " (HTTPS)" : " (HTTP)"));
            EXPECT_EQ(results[i]["statuses"], rows[i].statuses);
            EXPECT_EQ(results[i]["connections"], rows[i].connections);
            EXPECT_EQ(results[i]["closed"], true);
        }
    }
}

// RFC 9112: one Host (3.2), one empty line before a request line ignored (2.2); and a body
// that stops coming is a timeout.
TEST(ApiRequestFraming, HostHeadersEmptyLinesAndStalledBodies)
{
    Listeners listeners;
    ApiService api(listeners.section());
    const std::string info = "GET /api/info HTTP/1.1\r\n" + authorization() + "Connection: close\r\n";
    const struct {
        const char* name;
        std::string text;
        json statuses;
    } rows[] = {
        {"HTTP/1.1 without Host", info + "\r\n", {400}},
        {"two Host headers", info + "Host: a\r\nHost: b\r\n\r\n", {400}},
        {"two Host headers, one spelled in lower case", info + "Host: a\r\nhost: a\r\n\r\n", {400}},
        {"HTTP/1.0 without Host", "GET /api/info HTTP/1.0\r\n" + authorization() + "\r\n", {200}},
        {"one Host", info + "Host: a\r\n\r\n", {200}},
        {"an empty line before the request line", "\r\n" + info + "Host: a\r\n\r\n", {200}},
        {"two empty lines before it", "\r\n\r\n" + info + "Host: a\r\n\r\n", {400}},
        {"a body, an empty line, a request", "OPTIONS /api HTTP/1.1\r\nHost: a\r\n" + authorization()
                                                  + "Content-Length: 2\r\n\r\n{}\r\n" + info + "Host: a\r\n\r\n",
         {200, 200}},
        {"a body that stops coming", "PUT /api/config HTTP/1.1\r\nHost: a\r\n" + authorization()
                                          + "Content-Length: 100000\r\n\r\n" + std::string(9000, ' '),
         {408}},
    };
    std::vector<std::string> texts;
    for (const auto& row : rows)
        texts.push_back(row.text);
    const json results = exchange(api, listeners.port, false, texts);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(results[i]["statuses"], rows[i].statuses);
        EXPECT_EQ(results[i]["closed"], true);
    }
}

// The version is the one the library reads from the request line, blanks around its words
// ignored; Connection options are a list, in any case (RFC 9110, 7.6.1). A connection kept
// open answers the request that follows; one that closes answers only the first.
TEST(ApiRequestFraming, VersionAndConnectionOptionsAsParsed)
{
    Listeners listeners;
    ApiService api(listeners.section());
    ASSERT_TRUE(qv2::test::waitForPort(listeners.tlsPort));
    const std::string info = "GET /api/info ";
    const std::string host = "Host: a\r\n" + authorization();
    const struct {
        const char* name;
        std::string text;
        json statuses;
    } rows[] = {
        {"HTTP/1.1 and a blank, without Host", info + "HTTP/1.1 \r\n" + authorization() + "\r\n", {400}},
        {"HTTP/1.1 and a tab, without Host", info + "HTTP/1.1\t\r\n" + authorization() + "\r\n", {400}},
        {"words two blanks apart, without Host", "GET  /api/info  HTTP/1.1\r\n" + authorization() + "\r\n", {400}},
        {"HTTP/1.0 and a blank, without Host", info + "HTTP/1.0 \r\n" + authorization() + "\r\n", {200}},
        {"HTTP/1.0, keep-alive", info + "HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n" + lastRequest, {200, 200}},
        {"HTTP/1.0, Keep-Alive", info + "HTTP/1.0\r\n" + host + "Connection: Keep-Alive\r\n\r\n" + lastRequest, {200, 200}},
        {"HTTP/1.0, a list with KEEP-ALIVE", info + "HTTP/1.0\r\n" + host + "Connection: x-opt,KEEP-ALIVE \r\n\r\n" + lastRequest,
         {200, 200}},
        {"HTTP/1.0 without Connection", info + "HTTP/1.0\r\n" + host + "\r\n" + lastRequest, {200}},
        {"HTTP/1.0, keep-alive and close", info + "HTTP/1.0\r\n" + host + "Connection: keep-alive, close\r\n\r\n" + lastRequest,
         {200}},
        {"HTTP/1.1, Close", info + "HTTP/1.1\r\n" + host + "Connection: Close\r\n\r\n" + lastRequest, {200}},
        {"HTTP/1.1, CLOSE", info + "HTTP/1.1\r\n" + host + "Connection: CLOSE\r\n\r\n" + lastRequest, {200}},
        {"HTTP/1.1, close in a list", info + "HTTP/1.1\r\n" + host + "Connection: keep-alive,Close\r\n\r\n" + lastRequest, {200}},
        {"HTTP/1.1, close on a second Connection line",
         info + "HTTP/1.1\r\n" + host + "Connection: x-opt\r\nConnection: close\r\n\r\n" + lastRequest, {200}},
        {"HTTP/1.1, keep-alive", info + "HTTP/1.1\r\n" + host + "Connection: keep-alive\r\n\r\n" + lastRequest, {200, 200}},
        {"HTTP/1.1 without Connection", info + "HTTP/1.1\r\n" + host + "\r\n" + lastRequest, {200, 200}},
    };
    std::vector<std::string> texts;
    for (const auto& row : rows)
        texts.push_back(row.text);
    for (const bool tls : {false, true}) {
        const json results = exchange(api, tls ? listeners.tlsPort : listeners.port, tls, texts);
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            SCOPED_TRACE(std::string(rows[i].name) + (tls ? " (HTTPS)" : " (HTTP)"));
            EXPECT_EQ(results[i]["statuses"], rows[i].statuses);
            EXPECT_EQ(results[i]["closed"], true);
        }
    }
}

} // namespace requestFraming
