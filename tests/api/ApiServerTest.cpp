// The REST API against the real server on 127.0.0.1, with curl and openssl as clients.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "support/ApiService.h"
#include "capture/PacketFrames.h"
#include "core/ConfigVocabulary.h"
#include "event/Event.h"
#include "api/Secrets.h"
#include "api/Server.h"
#include "api/Session.h"
#include "support/FakeSessionClock.h"
#include "core/Quorvane.h"
#include "model/DeferredJson.h"
#include "foundation/Crypto.h"

namespace api_server_test {
namespace {

using nlohmann::json;
using qv2::test::ApiService;
using qv2::test::basicHeader;
using qv2::test::curl;
using qv2::test::fakeNow;
using qv2::test::freePort;
using qv2::test::opensslHash;
using qv2::test::Reply;

// A piece of curl's command line, not a bare header: the tests join it to a URL with a space and
// pass the whole to curl. The same holds for reader below, so whatever is appended to either needs
// a blank in front.
const std::string admin = basicHeader("admin:secret");
// What a caller without write access sees in place of salts, password hashes and remote keys.
// Taken from the server's own constant, so the comparisons follow when the mask changes.
const std::string masked = qv2::api::maskedValue;
// Put into the configuration by GetRoutes and then looked for in the replies: admin must get
// exactly this text back, reader must get the mask. Any other value works as long as it differs
// from the mask.
const std::string remoteKey = "0123456789abcdef0123456789abcdef";
// The second user of the configuration, without write access: it may read, its writes are answered
// 403, and changing its own password is the one POST that ChangePassword shows it may make.
const std::string reader = basicHeader("reader:read");

// The smallest "api" section: one plain listener and no word of HTTPS or a file server. GetRoutes
// relies on that, since "/api/files" answers 405 as long as no file server is configured.
json httpOnly(int port)
{
    return {{"http", {{"enabled", true}, {"port", port}}}};
}

// Shared by the HTTP and the HTTPS test, and called for refusals as well as successes. Names are
// looked up in lower case. at() throws on a header that is absent, so a missing header ends the
// test at once, while a wrong value is reported and the remaining ones are still compared.
void expectDefaultHeaders(const Reply& r)
{
    EXPECT_EQ(r.headers.at("cache-control"), "max-age=0, no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.headers.at("pragma"), "no-cache");
    EXPECT_EQ(r.headers.at("content-security-policy"),
              "default-src 'self' ; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' "
              "'unsafe-inline';img-src 'self' data:; form-action 'self'; frame-ancestors 'self'");
    EXPECT_EQ(r.headers.at("strict-transport-security"), "max-age=31536000; includeSubDomains");
    EXPECT_EQ(r.headers.at("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.headers.at("x-frame-options"), "SAMEORIGIN");
    EXPECT_EQ(r.headers.at("x-xss-protection"), "1; mode=block");
    // This has force where the request offered an encoding, as in the test below; a client that
    // offers none would get plain text anyway.
    EXPECT_FALSE(r.has("content-encoding"));
}

// Runs one request for each sort of reply (JSON, refusal, web page, unknown page, OPTIONS,
// download) with encodings offered, and applies the same header check to them all. A new way of
// answering that bypasses the common headers needs a row here to be noticed.
TEST(ApiServer, DefaultHeadersOnEveryReplyAndNothingCompressed)
{
    const int port = freePort();
    qv2::test::TempDir files;
    ApiService api({{"http", {{"enabled", true}, {"port", port}}},
                    {"fileServer", {{"enabled", true}, {"directory", files.path()}}}});
    const std::string text(4000, 'a');  // compressible, as every reply below
    qv2::test::writeFile(files.file("capture/notes.txt"), text);

    struct Case {
        std::string args;
        int status;
        bool jsonBody;
    };
    // "/Index.html" against "/index.html" shows that page names are matched by case. OPTIONS
    // answers 200 without credentials even for a path that no route serves. The PUT without
    // credentials shows that a refused write carries the same headers as a refused read.
    const Case cases[] = {
        {admin + " " + api.url("/api/config"), 200, true},
        {api.url("/api/config"), 401, true},
        {api.url("/index.html"), 200, false},
        {api.url("/Index.html"), 404, false},
        {"-X OPTIONS " + api.url("/api/anything"), 200, false},
        {admin + " " + api.url("/api/files/capture/notes.txt"), 200, false},
        {"-X PUT -d '' " + api.url("/api/config"), 401, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Reply r = curl("-H 'Accept-Encoding: gzip, deflate, br' " + c.args);
        EXPECT_EQ(r.status, c.status);
        expectDefaultHeaders(r);
        // The flag is needed because some bodies are no JSON at all: pages, downloads and the
        // empty reply to OPTIONS. A body that fails to parse comes back as a discarded value,
        // which is what the check inside looks for.
        if (c.jsonBody) {
            EXPECT_EQ(r.headers.at("content-type"), "application/json");
            EXPECT_FALSE(r.json().is_discarded()) << r.body;
        }
    }
    // curl does not unpack a reply unless it is given --compressed, so a compressed download would
    // show here as different bytes even if its header were missing.
    EXPECT_EQ(curl(admin + " -H 'Accept-Encoding: gzip' " + api.url("/api/files/capture/notes.txt")).body, text);
    EXPECT_TRUE(curl("-X OPTIONS " + api.url("/api/x")).body.empty());
}

// Sends one request per row and checks three things together: the status, whether the reply asks
// for credentials, and the log line. The challenge comes when no usable scheme was found: no
// header, an unknown scheme, a lower-case header name, or "Basic" with nothing after it. Once a
// "webUI" value or a Basic text has been looked at, a refusal carries no challenge.
TEST(ApiServer, AuthorisationCases)
{
    ApiService api(httpOnly(freePort()));
    std::string adminBase64 = "admin:secret";
    qv2::base64Encode(adminBase64);
    const auto header = [](const std::string& value) { return "-H 'Authorization: " + value + "' "; };
    // Takes its text by value because base64Encode rewrites its argument in place. The header
    // lambda above sends its value as it stands, which is what the malformed rows need.
    const auto basic = [](std::string text) {
        qv2::base64Encode(text);
        return "-H 'Authorization: Basic " + text + "' ";
    };
    struct Case {
        std::string args;
        std::string method;
        int status;
        bool challenge;
        std::string logLine;  // "" when none is expected
    };
    // Malformed and wrong are kept apart. "admin" has no colon and "admin:" has an empty password:
    // both are 400. ":secret" has an empty name, which is merely an unknown user: 401, with
    // nothing after "unknown user " in the log. The row with base64 credentials before the
    // semicolon and no user after it shows that the "webUI" scheme also takes a name and password,
    // logged as Basic Authentication.
    const Case cases[] = {
        {"", "GET", 401, true, ""},
        {header("Bearer abc"), "GET", 401, true, ""},
        {"-H 'authorization: Basic " + adminBase64 + "' ", "GET", 401, true, ""},
        {header("Basic"), "GET", 401, true, ""},
        {header("webUI abc"), "GET", 400, false, "Session Validation from 127.0.0.1 failed (400: bad request)"},
        {header("webUI"), "GET", 400, false, "Session Validation from 127.0.0.1 failed (400: bad request)"},
        {header("webUI nosuchtoken;admin"), "GET", 401, false,
         "Session Validation for user admin from 127.0.0.1 failed (401: invalid token)"},
        {header("webUI " + adminBase64 + ";"), "GET", 200, false,
         "Basic Authentication for user admin from 127.0.0.1 successful"},
        {basic("admin"), "GET", 400, false, "Basic Authentication from 127.0.0.1 failed (400: bad request)"},
        {basic("admin:"), "GET", 400, false, "Basic Authentication from 127.0.0.1 failed (400: bad request)"},
        {header("Basic abc"), "GET", 400, false, "Basic Authentication from 127.0.0.1 failed (400: bad request)"},
        {basic(":secret"), "GET", 401, false, "Basic Authentication from 127.0.0.1 failed (401: unknown user )"},
        {basic("nobody:secret"), "GET", 401, false,
         "Basic Authentication from 127.0.0.1 failed (401: unknown user nobody)"},
        {basic("admin:wrong"), "GET", 401, false,
         "Basic Authentication from 127.0.0.1 failed (401: invalid password for user admin)"},
        {basic("reader:read"), "POST", 403, false,
         "Basic Authentication from 127.0.0.1 failed (403: no write permissions for user reader)"},
        {basic("reader:read"), "GET", 200, false,
         "GET request for path '/api/info' received from 127.0.0.1 via REST API"},
        // Write access granted; the command itself comes later.
        {basic("admin:secret"), "POST", 404, false,
         "POST request for path '/api/info' received from 127.0.0.1 via REST API"},
    };
    // newLog() hands out what was logged since its last call. Reading it here drops the start-up
    // lines, so the first row is judged by its own request alone.
    api.newLog();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.args);
        // The library wants a Content-Length on every POST, as browsers send it.
        const Reply r = curl("-X " + c.method + (c.method == "POST" ? " -d '' " : " ") + c.args + api.url("/api/info"));
        EXPECT_EQ(r.status, c.status);
        // Compared with the flag rather than just expected, so a challenge where none belongs
        // fails as much as a missing one. A browser would answer such a challenge with its own
        // password dialog.
        EXPECT_EQ(r.has("www-authenticate"), c.challenge);
        if (c.challenge) {
            EXPECT_EQ(r.headers.at("www-authenticate"), "Basic realm=\"Access to the REST API\", charset=\"UTF-8\"");
        }
        // The body of a refusal holds the plain reason phrase and nothing more. The detail, such
        // as which user was unknown, is found in the log line checked below and not in the reply.
        if (c.status > 299) {
            EXPECT_EQ(r.json(), json({{"message", qv2::api::reasonPhrase(c.status)}}));
        }
        // Read once, without waiting: the server has to have written its line by the time curl has
        // the reply. Calling it for each row also keeps a line of one row from satisfying the
        // next.
        const std::string log = api.newLog();
        // Rows without a line are those that got a challenge. A request that brought no usable
        // credentials must not be logged as a failed authentication.
        if (c.logLine.empty()) {
            EXPECT_EQ(log.find("Authentication"), std::string::npos) << log;
            EXPECT_EQ(log.find("Validation"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        }
    }
}

// The token stays empty when the reply has no session, so a refused log-in can be passed around
// like a successful one and its reply examined.
struct Login {
    Reply reply;
    std::string token;
};

// Logs in as the web UI does: the hash of the password instead of the password, plus an
// identifier, which is a hash over a fixed prefix, the user name and a time stamp. The server
// expects that stamp to be the one in "timestamp". Passing two different stamps therefore makes a
// well-formed request whose identifier does not fit, answered 400.
Login login(const ApiService& api, const std::string& user, const std::string& password,
            std::uint64_t timestamp = 1700000000123, std::uint64_t identifiedTimestamp = 1700000000123)
{
    const json body = {{"username", user},
                       {"password", opensslHash(password)},
                       {"timestamp", timestamp},
                       {"identifier", opensslHash("PTP Quorvane ### " + user + " ### "
                                                  + std::to_string(identifiedTimestamp))}};
    Login result;
    // The body goes through the shell in single quotes, so a user name with a single quote in it
    // would break the command.
    result.reply = curl("-X POST -d '" + body.dump() + "' " + api.url("/api/commands/login"));
    // A reply that is no JSON object, as after a failed connection, is passed over here; without
    // this check the lookups below would fail on it.
    const json j = result.reply.json();
    if (j.is_object() && j.contains("session"))
        result.token = j["session"]["token"].get<std::string>();
    return result;
}

// The value names token and user, joined by a semicolon, and the two must belong together:
// LogInUseAndLogOut sends admin's token with the name reader and gets 401. The text ends in a
// blank so that a URL can follow directly.
std::string webUI(const std::string& token, const std::string& user)
{
    return "-H 'Authorization: webUI " + token + ";" + user + "' ";
}

// Follows sessions from log-in to log-out. The steps build on each other: first.token is taken at
// the start, used throughout and ended near the bottom, so a step that logs admin out earlier
// would break those after it.
TEST(ApiServer, LogInUseAndLogOut)
{
    ApiService api(httpOnly(freePort()));
    api.newLog();
    const Login first = login(api, "admin", "secret");
    ASSERT_EQ(first.reply.status, 200) << first.reply.body;
    const json session = first.reply.json()["session"];
    EXPECT_EQ(first.reply.json()["message"], "OK");
    EXPECT_EQ(first.token.size(), 44u);
    // Compares the whole object, so an additional field in the session fails here too.
    EXPECT_EQ(session, json({{"token", first.token}, {"username", "admin"}, {"writeAccess", true}}));
    EXPECT_NE(api.newLog().find("User admin logged in from 127.0.0.1, sucessfully"), std::string::npos);
    // Logging in again while the session lives returns the same session instead of opening a
    // second one. One log-out therefore ends it for each client that holds the token.
    EXPECT_EQ(login(api, "admin", "secret").token, first.token);

    const Reply info = curl(webUI(first.token, "admin") + api.url("/api/info"));
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.json()["name"], "PTP Quorvane");
    // The log tells the two ways in apart: a request with a session token is "via web UI", one
    // with Basic credentials "via REST API", as AuthorisationCases expects.
    EXPECT_NE(api.newLog().find("GET request for path '/api/info' received from 127.0.0.1 via web UI"),
              std::string::npos);

    // Refused log-ins: no challenge, fixed texts.
    const Login wrongStamp = login(api, "admin", "secret", 1700000000123, 1700000000124);
    // The identifier was made for the stamp ending in 124 while the body says 123. Name and
    // password are right, so the 400 comes from the mismatch alone.
    EXPECT_EQ(wrongStamp.reply.status, 400);
    EXPECT_EQ(wrongStamp.reply.json(), json({{"message", "Bad Request"}}));
    // A wrong password and an unknown user must give the client the same status and the same text,
    // so that it cannot find out which names exist. The log, read further down, does tell them
    // apart.
    for (const auto& [user, password] : {std::pair{"admin", "wrong"}, std::pair{"nobody", "secret"}}) {
        const Login refused = login(api, user, password);
        EXPECT_EQ(refused.reply.status, 401);
        EXPECT_FALSE(refused.reply.has("www-authenticate"));
        EXPECT_EQ(refused.reply.json()["message"],
                  "Could not find any active account matching the username and password you entered.");
    }
    EXPECT_EQ(curl("-X POST -d '{' " + api.url("/api/commands/login")).status, 400);
    // One read covers the refusals since the log-in was checked: the stamp that does not fit, the
    // two wrong accounts and the broken JSON.
    const std::string log = api.newLog();
    EXPECT_NE(log.find("Login attempt from 127.0.0.1 failed (400: bad request)"), std::string::npos);
    EXPECT_NE(log.find("Login attempt from 127.0.0.1 failed (401: invalid password for user admin)"),
              std::string::npos);
    EXPECT_NE(log.find("Login attempt from 127.0.0.1 failed (401: unknown user nobody)"), std::string::npos);
    // A refused log-in is logged by its own line and must not appear a second time as a failed
    // request in general.
    EXPECT_EQ(log.find("request for path '/api/commands/login' failed"), std::string::npos);

    // A reader's session reads but does not write.
    const Login readerLogin = login(api, "reader", "read");
    const Reply readerConfig = curl(webUI(readerLogin.token, "reader") + api.url("/api/config"));
    EXPECT_EQ(readerConfig.status, 200);
    // The first user is admin: a reader gets the masks for other accounts as well as for its own.
    EXPECT_EQ(readerConfig.json()["users"][0]["salt"], masked);
    const Login adminLogin = login(api, "admin", "secret");
    const json adminConfig = curl(webUI(adminLogin.token, "admin") + api.url("/api/config")).json();
    // With write access the real salt comes back, 32 characters long. The mask would fail the
    // length check unless it happened to be that long.
    EXPECT_EQ(adminConfig["users"][0]["salt"].get<std::string>().size(), 32u) << adminConfig.dump();
    EXPECT_EQ(curl("-X POST -d '' " + webUI(readerLogin.token, "reader") + api.url("/api/commands/start")).status, 403);
    EXPECT_NE(api.newLog().find("Session Validation for user reader from 127.0.0.1 failed (403: no write permissions)"),
              std::string::npos);

    const std::string logout = "-X POST -d '' " + api.url("/api/commands/logout");
    struct Case {
        std::string args;
        int status;
    };
    // The order of the rows matters. The first four must leave the session alive: no header, a
    // value without a semicolon, a wrong token, and the right token with another user's name. The
    // fifth ends the session, and the sixth repeats it to show that the token is then unknown.
    const Case cases[] = {
        {logout, 400},
        {"-H 'Authorization: webUI nosemicolon' " + logout, 400},
        {webUI("wrongtoken", "admin") + logout, 401},
        {webUI(first.token, "reader") + logout, 401},
        {webUI(first.token, "admin") + logout, 200},
        {webUI(first.token, "admin") + logout, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Reply r = curl(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json(), json({{"message", qv2::api::reasonPhrase(c.status)}}));
        EXPECT_FALSE(r.has("www-authenticate"));
    }
    EXPECT_NE(api.newLog().find("User admin (127.0.0.1) logged out"), std::string::npos);
    // The token is dead for ordinary requests too, not just for a second log-out.
    EXPECT_EQ(curl(webUI(first.token, "admin") + api.url("/api/info")).status, 401);
}

// Each change is checked in two places: in the replies to requests with the old and the new
// password, and in the configuration file, which has to hold the result for the next start.
TEST(ApiServer, ChangePassword)
{
    ApiService api(httpOnly(freePort()));
    // The body holds just the hash of the new password. Whose password changes follows from the
    // credentials of the request, so a user can name no one but itself. The auth text has to end
    // in a blank, because "-d" follows it directly.
    const auto change = [&](const std::string& auth, const std::string& password) {
        const json body = {{"password", opensslHash(password)}};
        return curl("-X POST " + auth + "-d '" + body.dump() + "' " + api.url("/api/commands/changePassword"));
    };
    // Reads the file anew at each call, so what it returns is what was written to disk and not
    // what the service has in memory. It returns null when the file has no such user, and the
    // checks that call it then fail.
    const auto storedReader = [&] {
        const json file = json::parse(qv2::test::readFile(api.configFile), nullptr, false);
        for (const auto& user : file["users"])
            if (user["username"] == "reader")
                return user;
        return json();
    };
    const json before = storedReader();
    ASSERT_EQ(before["salt"].get<std::string>().size(), 32u);

    EXPECT_EQ(change("", "new").status, 401);
    // Setting the password that is already in force is refused, and the stored entry must stay
    // exactly as it was, salt included. A server that drew a new salt before comparing would be
    // caught two lines below.
    const Reply same = change(reader + " ", "read");
    EXPECT_EQ(same.status, 400);
    EXPECT_EQ(same.json(), json({{"message", "This password matches the current password."}}));
    EXPECT_EQ(storedReader(), before);

    // A reader may change its own password; the file keeps the new salt and hash.
    const Reply changed = change(reader + " ", "new");
    EXPECT_EQ(changed.status, 200);
    EXPECT_TRUE(changed.body.empty());
    // The salt has to change along with the hash. Were just the hash replaced, the old salt would
    // go on being used for the new password.
    EXPECT_NE(storedReader()["salt"], before["salt"]);
    EXPECT_NE(storedReader()["password"], before["password"]);
    // The old password stops working at once, without a restart. From here on the constant reader
    // no longer fits this service, and the lines below build their own header.
    EXPECT_EQ(curl(reader + " " + api.url("/api/info")).status, 401);
    EXPECT_EQ(curl(basicHeader("reader:new") + " " + api.url("/api/info")).status, 200);
    // Logs in with the password just set and changes it once more, this time to an empty one and
    // with a JSON content type. The body still holds a hash, that of the empty text, so the change
    // is accepted.
    EXPECT_EQ(change(basicHeader("reader:new") + " -H 'Content-Type: application/json' ", "").status, 200);
    EXPECT_EQ(curl("-X POST " + basicHeader("reader:") + " -d '{}' " + api.url("/api/commands/changePassword")).status,
              400);
    EXPECT_NE(api.newLog().find("Changed password for user reader from 127.0.0.1, sucessfully"), std::string::npos);
}

// A table of paths with the user that asks, the status and a check of the body. Paths must match
// exactly: "/api/" answers like "/api", but "/api/info/", "/api/Info" and "/api/eventsX" are 404.
TEST(ApiServer, GetRoutes)
{
    ApiService api(httpOnly(freePort()));
    // Starts from the running configuration and replaces just "remote", so the two users stay as
    // they are. The client's key is there to be shown or masked; "enabled" is false, because the
    // test needs the entry and no remote connection.
    json withRemote = api.service->getConfig();
    withRemote["remote"] = {{"enabled", false},
                            {"port", 32676},
                            {"clients", {{{"address", "10.0.0.9"}, {"encType", "aes-256"}, {"encKey", remoteKey}}}}};
    api.service->setConfig(withRemote, "");
    api.service->applyConfig(0);
    using Check = bool (*)(const json&);
    struct Case {
        std::string path;
        std::string auth;
        int status;
        // A plain function pointer, so the lambdas in the table cannot capture. They reach masked
        // and remoteKey because those live at namespace scope. Null means that the body is not
        // looked at.
        Check check;
    };
    const auto notFound = [](const json& j) { return j == json({{"message", "Not Found"}}); };
    const Case cases[] = {
        {"/api/solo", "", 200, [](const json& j) { return j == json(false); }},
        {"/api", "", 401, nullptr},
        {"/api", admin, 200,
         [](const json& j) {
             // The whole of "/api" in one reply, seen by admin on a fresh service: no captures, no
             // scopes, no events, and salt and key in clear. With no event at all both "latest"
             // and "oldest" are null.
             return j["info"]["name"] == "PTP Quorvane" && j["memory"].contains("percentage")
                    && j["network"].contains("interfaces") && j["captures"] == json::array()
                    && j["current"]["scopes"] == json::array() && j["cache"].contains("instances")
                    && j["events"] == json({{"count", 0}, {"latest", nullptr}, {"oldest", nullptr}})
                    && j["config"]["users"][0]["salt"].get<std::string>().size() == 32
                    && j["config"]["remote"]["clients"][0]["encKey"] == remoteKey;
         }},
        {"/api/", reader, 200,
         [](const json& j) {
             // The same reply for a reader: its own password hash is masked just as the remote key
             // is. This shows that the combined reply applies the same masking as "/api/config"
             // does.
             return j["info"].is_object() && j["current"].is_object() && j["config"]["users"][1]["password"] == masked
                    && j["config"]["remote"]["clients"][0]["encKey"] == masked;
         }},
        {"/api/info", reader, 200,
         [](const json& j) {
             // Compared as a whole, so a new field fails here, and version and build date have to
             // be changed together with those of the program.
             return j == json({{"name", "PTP Quorvane"}, {"version", "2.2.2"}, {"buildDate", "2026-05-19T13:25:54"},
                               {"platform", "Linux"}, {"running", true}});
         }},
        {"/api/info/", admin, 404, notFound},
        {"/api/Info", admin, 404, notFound},
        {"/api/memory", reader, 200, [](const json& j) { return j["percentage"] == 1.0 && j.contains("used"); }},
        {"/api/network", reader, 200, [](const json& j) { return j["interfaces"].is_array(); }},
        {"/api/config", reader, 200,
         [](const json& j) {
             // Users are addressed by position, admin first and reader second, and the size is
             // checked as well. The name, the write access and the address of the remote client
             // stay readable; the mask covers the secrets alone.
             const json& user = j["users"][0];
             return j["users"].size() == 2 && user["username"] == "admin" && user["writeAccess"] == true
                    && user["salt"] == masked && user["password"] == masked
                    && j["remote"]["clients"][0]["encKey"] == masked && j["remote"]["clients"][0]["address"] == "10.0.0.9";
         }},
        {"/api/config", admin, 200,
         [](const json& j) {
             return j["users"][1]["salt"].get<std::string>().size() == 32 && j["users"][1]["password"] != masked
                    && j["remote"]["clients"][0]["encKey"] == remoteKey;
         }},
        {"/api/files", admin, 405, [](const json& j) { return j == json({{"message", "Method Not Allowed"}}); }},
        {"/api/exportProgress", admin, 200, [](const json& j) { return j == json({{"exportProgress", -1}}); }},
        {"/api/captures", reader, 200, [](const json& j) { return j.is_array(); }},
        {"/api/supervision", admin, 404, notFound},
        {"/api/events", admin, 200, [](const json& j) { return j == json::array(); }},
        {"/api/events/$7", admin, 200, [](const json& j) { return j == json::array(); }},
        {"/api/eventsX", admin, 404, notFound},
        {"/api/current/scopes", admin, 200, [](const json& j) { return j == json::array(); }},
        {"/api/current/instances/$3/state", reader, 200, [](const json& j) { return j == json::array(); }},
        {"/api/current", reader, 200, [](const json& j) { return j["scopes"] == json::array(); }},
        {"/api/currentX", admin, 404, notFound},
        {"/api/cache/", admin, 200, [](const json& j) { return j.is_object(); }},
        {"/api/nothing", admin, 404, notFound},
        // Outside "/api" the web UI's files, without authorisation.
        {"/", "", 200, nullptr},
        {"/Index.html", "", 404, nullptr},
    };
    api.newLog();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The single quotes keep the shell away from "$7" and "$3", which it would otherwise
        // replace by its own parameters and so request another path.
        const Reply r = curl(c.auth + " '" + api.url(c.path) + "'");
        EXPECT_EQ(r.status, c.status);
        if (c.check) {
            EXPECT_TRUE(c.check(r.json())) << r.body;
        }
    }
    // The log was emptied before the loop and is read once after it, so this line may stand
    // anywhere among those of the table.
    EXPECT_NE(api.newLog().find("GET request for path '/api/info/' failed (404: not found)"), std::string::npos);

    // One event is the latest and no oldest one.
    std::uint64_t id = 0;
    {
        // Requests are answered on other threads, so the test changes the event list under the
        // same lock. The id is read from the front, where the newest event stands, before the lock
        // is released at the end of the block.
        std::lock_guard data(api.service->dataMutex);
        api.service->addEvent(new qv2::event::Event(qv2::EventKind::testEvent, qv2::EventSeverity::info, nullptr,
                                                    nullptr, nullptr, 0xFFFF, nullptr),
                              false);
        id = api.service->events.front()->id;
    }
    const json events = curl(admin + " " + api.url("/api")).json()["events"];
    // A single event is given as "latest" and not repeated as "oldest", which stays null until
    // there are two. SelectionsOverEventsAndModel shows the other case: with two events both ends
    // are filled and differ.
    EXPECT_EQ(events["count"], 1);
    EXPECT_EQ(events["latest"]["id"], id);
    EXPECT_FALSE(events["latest"].contains("_index"));
    EXPECT_TRUE(events["oldest"].is_null());
}

// Bodies are read whole before any authorisation: their size is bounded per route, before
// the body is read.
TEST(ApiServer, RequestBodiesAreBounded)
{
    ApiService api(httpOnly(freePort()));
    const std::string file = api.dir.file("body");
    // Sends a body of the given size and returns just the status. The file is shared by the rows
    // and resized for each one.
    const auto post = [&](const std::string& path, std::size_t size, const std::string& extra) {
        // Growing a file this way fills it with zero bytes without writing them one by one, which
        // keeps the very large row cheap. It fails on a file that does not exist, hence the empty
        // one written below before the first call.
        std::filesystem::resize_file(file, size);
        // JSON as the web UI sends it (any other declared type meets the same bounds).
        return curl("-X POST -H 'Content-Type: application/json' " + extra + " --data-binary @" + file + " "
                    + api.url(path))
            .status;
    };
    qv2::test::writeFile(file, "");
    struct Case {
        const char* name;
        const char* path;
        std::size_t size;
        std::string extra;
        int status;
    };
    // The log-in route takes 4096 bytes. At that size the body is read and the zero bytes are
    // refused as a log-in, 400; one byte more is 413. A chunked body announces no size that could
    // be held against the bound, so it is refused with 411 although it has just 10 bytes.
    const Case cases[] = {
        {"log-in at its bound: read, then refused as a bad log-in", "/api/commands/login", 4096, "", 400},
        {"log-in one byte over", "/api/commands/login", 4097, "", 413},
        {"log-out, which has no body", "/api/commands/logout", 4097, "", 413},
        {"upload one byte over the overall bound", "/api/files/capture", qv2::api::maxRequestBody + 1, "",
         413},
        {"without a length", "/api/commands/login", 10, "-H 'Transfer-Encoding: chunked'", 411},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post(c.path, c.size, c.extra), c.status);
        // Asked after each refusal, on a connection of its own: a body that was turned away must
        // not keep the server from answering the next client.
        EXPECT_EQ(curl(admin + " " + api.url("/api/info")).status, 200);
    }
}

// What a client sends can put no line of its own into the log.
TEST(ApiServer, ClientTextIsEscapedInTheLog)
{
    ApiService api(httpOnly(freePort()));
    api.newLog();
    // A line break never reaches the routes ("." stops at it); other controls do.
    EXPECT_EQ(curl(admin + " '" + api.url("/api/x%1b%5b2J%07") + "'").status, 404);
    // The line break travels inside base64 here and as a JSON escape in the log-in below. In both
    // forms it is harmless on the wire and becomes a real line break once decoded, which is the
    // text that must be escaped before it is logged.
    EXPECT_EQ(curl(basicHeader("ev\nil:pw") + " " + api.url("/api/info")).status, 401);
    EXPECT_EQ(curl("-X POST -d '{\"username\":\"ev\\u000ail\",\"password\":\"x\",\"timestamp\":1,"
                   "\"identifier\":\"x\"}' " +
                   api.url("/api/commands/login"))
                  .status,
              401);
    const std::string log = api.newLog();
    // Control characters turn into \x and two hex digits, while printable ones stay: %1b%5b2J%07
    // is logged as \x1b[2J\x07. The bracket was encoded in the URL too, but comes out as itself.
    EXPECT_NE(log.find("GET request for path '/api/x\\x1b[2J\\x07' failed (404: not found)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Basic Authentication from 127.0.0.1 failed (401: unknown user ev\\x0ail)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Login attempt from 127.0.0.1 failed (401: unknown user ev\\x0ail)"), std::string::npos)
        << log;
    // The final proof for both requests: had one line break gone through, some line of the log
    // would begin with "il".
    EXPECT_EQ(log.find("\nil"), std::string::npos);
}

// Selections over the event list and the model, with the 10000-element limit.
TEST(ApiServer, SelectionsOverEventsAndModel)
{
    ApiService api(httpOnly(freePort()));
    std::uint64_t firstEvent = 0;
    {
        // Held while the events and the packets go in, and released at the end of the block,
        // before the first request is sent.
        std::lock_guard data(api.service->dataMutex);
        for (int i = 0; i < 2; ++i)
            api.service->addEvent(new qv2::event::Event(qv2::EventKind::testEvent, qv2::EventSeverity::info, nullptr, nullptr,
                                                   nullptr, 0xFFFF, nullptr),
                                  false);
        // New events go to the front of the list, so the back holds the older of the two.
        firstEvent = api.service->events.back()->id;
        const std::vector<std::uint8_t> frame = qv2::test::buildFrame({});
        pcap_pkthdr header{};
        // Both lengths are the same, so each packet counts as captured in full. One frame serves
        // for all the packets; they differ by their ids.
        header.caplen = header.len = static_cast<std::uint32_t>(frame.size());
        // One more than the limit of 10000, so that "*" goes over it by a single element while the
        // range [0,10000] further down still fits.
        for (int i = 0; i < 10001; ++i) {
            auto* p = new qv2::Packet("eth0", 0xFFFF, header, frame.data(), 0);
            // The packets are put straight into the model, so the test gives each one its id
            // before handing it over.
            p->id = static_cast<std::int64_t>(qv2::Packet::assignId());
            api.service->current.addPacket(p);
        }
    }
    // "$" selects by id, in contrast to the positions in square brackets. Such a selection gives
    // the element itself, not a list of one, and a further path step gives that member's bare
    // value, as "/brief" does below. An id that does not exist is 404.
    const std::string first = "/api/events/$" + std::to_string(firstEvent);
    const Reply one = curl(admin + " '" + api.url(first) + "'");
    EXPECT_EQ(one.json()["id"], firstEvent) << one.status << " " << one.body;
    EXPECT_EQ(curl(admin + " '" + api.url(first + "/brief") + "'").json(), "Test Event");
    EXPECT_EQ(curl(admin + " '" + api.url("/api/events/$999999") + "'").status, 404);
    EXPECT_EQ(curl(admin + " " + api.url("/api/events")).json().size(), 2u);
    const json events = curl(admin + " " + api.url("/api")).json()["events"];
    EXPECT_EQ(events["count"], 2);
    EXPECT_EQ(events["oldest"]["id"], firstEvent);
    EXPECT_NE(events["latest"]["id"], firstEvent);

    const Reply tooMany = curl(admin + " " + api.url("/api/current/packets/*"));
    EXPECT_EQ(tooMany.status, 413);
    EXPECT_EQ(tooMany.json(), json({{"message", "Selection of more than 10000 elements"}}));
    // The end of a range is not included: [0,3] gives the elements 0, 1 and 2. The option -g is
    // needed because curl would otherwise take the brackets for a pattern of its own.
    const Reply some = curl("-g " + admin + " '" + api.url("/api/current/packets/[0,3]?messageFilter=sync") + "'");
    EXPECT_EQ(some.status, 200);
    EXPECT_EQ(some.json().size(), 3u);

    // A long list goes out piece by piece: the model's text, its length announced (also to
    // HEAD), ranges cut or refused as in every other reply.
    std::string expected;
    {
        std::lock_guard data(api.service->dataMutex);
        // Makes the expected text directly from the model, under the lock. The HTTP reply must
        // equal it byte for byte, so the pieces it is sent in may neither lose nor repeat anything
        // at their borders.
        expected = qv2::model::jsonText(api.service->current.get("packets/[0,10000]"));
    }
    const std::string list = "-g " + admin + " '" + api.url("/api/current/packets/[0,10000]") + "'";
    Reply whole = curl(list);
    EXPECT_EQ(whole.body, expected);
    EXPECT_EQ(whole.headers["content-length"], std::to_string(expected.size()));
    EXPECT_EQ(whole.headers["content-type"], "application/json");
    // -I sends HEAD, which has to announce the same length as GET although no body follows.
    Reply head = curl("-I " + list);
    EXPECT_EQ(head.headers["content-length"], std::to_string(expected.size()));
    // Both ends of an HTTP range count, so 0-9 is ten bytes, unlike the ranges of the path
    // selector. The next line starts at the size itself, one past the last byte, which is 416.
    EXPECT_EQ(curl("-H 'Range: bytes=0-9' " + list).body, expected.substr(0, 10));
    EXPECT_EQ(curl("-H 'Range: bytes=" + std::to_string(expected.size()) + "-' " + list).status, 416);
}

// Path queries on an instance the model built from a recorded trace.
TEST(ApiServer, SelectionsOnARealInstance)
{
    ApiService api(httpOnly(freePort()));
    json withImport = api.service->getConfig();
    // The import of the recorded trace starts when the configuration is applied and goes on in the
    // background, so the instances appear some time after applyConfig() has returned.
    withImport["capture"] = {{"file", std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-l2-p2p.pcap"}};
    api.service->setConfig(withImport, "");
    api.service->applyConfig(0);
    json instances;
    // Asks about every 100 ms, up to 100 times, which gives the import some ten seconds. It stops
    // as soon as two instances are there; the null value at the start has size 0, so the first
    // round always runs.
    for (int i = 0; i < 100 && instances.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        instances = curl(reader + " " + api.url("/api/current/instances")).json();
    }
    ASSERT_EQ(instances.size(), 2u) << instances.dump();
    const json& instance = instances[1];  // the peer side: no measurement series of its own
    const std::string path = "/api/current/instances/$" + std::to_string(instance["id"].get<std::uint64_t>());
    struct Case {
        std::string path;
        int status;
        json body;
    };
    // The expected values come from the list fetched above, so the table checks the way a path is
    // resolved and not the numbers of the trace. The limit applies to the width that is asked for:
    // [0,10001] is refused although just two instances exist, while [0,10000] is accepted and
    // returns those two.
    const Case cases[] = {
        {path + "/state", 200, instance["state"]},
        {path + "/noSuchKey", 404, {{"message", "Not Found"}}},
        {"/api/current/instances/$999999/state", 404, {{"message", "Not Found"}}},
        // A value that is itself an empty object (no series yet) is an answer, not a
        // selection too large; only the selector's own limit answers 413.
        {path + "/statistics", 200, json::object()},
        {"/api/current/instances/[0,10001]", 413, {{"message", "Selection of more than 10000 elements"}}},
        {"/api/current/instances/[0,10001]/statistics", 413, {{"message", "Selection of more than 10000 elements"}}},
        {"/api/current/instances/[0,10000]/state", 200, json::array({instances[0]["state"], instance["state"]})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Reply r = curl("-g " + reader + " '" + api.url(c.path) + "'");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json(), c.body);
    }
}

// Goes through the life of one file server directory: created on demand, listed, downloaded from,
// given links that lead in and out, and at last replaced by settings that switch the file server
// off. Later steps use files and links made earlier, so the order has to stay.
TEST(ApiServer, FileServer)
{
    const int port = freePort();
    ApiService api(httpOnly(port));
    // Neither "deep" nor "files" exists yet, so the server has to create more than one level, and
    // the subdirectories "capture" and "img" in it.
    const std::string root = api.dir.file("deep/files");
    api.newLog();
    api.reconfigureApi({{"http", {{"enabled", true}, {"port", port}}},
                        {"fileServer", {{"enabled", true}, {"directory", root + "///"}}}});
    // The trailing slashes are gone in the stored directory. The paths in the listing are built on
    // it, as the check of "localPath" below shows.
    EXPECT_EQ(api.service->apiServer->fileServerDir, root);
    EXPECT_TRUE(std::filesystem::is_directory(root + "/capture"));
    EXPECT_TRUE(std::filesystem::is_directory(root + "/img"));
    EXPECT_NE(api.newLog().find("File server directory " + root + " does not exist. Creating it..."),
              std::string::npos);

    // What follows is a mix of names that belong in the listing and names that do not. In
    // "capture", the hidden file and the subdirectory must be left out and the link to a file
    // inside kept. In "img", the name has to end in an image extension, in any case, and then even
    // a leading dot does no harm: ".dot.JPG" is listed.
    qv2::test::writeFile(root + "/capture/trace.pcap", "0123456789");
    qv2::test::writeFile(root + "/capture/.hidden", "x");
    std::filesystem::create_symlink(root + "/capture/trace.pcap", root + "/capture/link.pcap");
    std::filesystem::create_directory(root + "/capture/sub");
    for (const char* name : {"photo.Png", "a.jpeg", ".dot.JPG", "readme.txt", "noext", "trailing."})
        qv2::test::writeFile(root + "/img/" + name, "abc");

    // The listing is rebuilt every second.
    json listing;
    // The files were written after the start, so the first replies may still show the older
    // listing. Waits up to some ten seconds for the two expected entries; if they do not come, the
    // comparisons below report what was there.
    for (int i = 0; i < 100; ++i) {
        listing = curl(admin + " " + api.url("/api/files")).json();
        if (listing.contains("capture") && listing["capture"].size() == 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A set, since the order of the listing is not promised. Name and size are joined into one
    // text: the link shows 10, the size of the file it leads to, not that of the link.
    std::set<std::string> capture;
    for (const auto& e : listing["capture"])
        capture.insert(e["filename"].get<std::string>() + ":" + std::to_string(e["size"].get<int>()));
    EXPECT_EQ(capture, (std::set<std::string>{"link.pcap:10", "trace.pcap:10"}));
    std::set<std::string> img;
    for (const auto& e : listing["img"])
        img.insert(e["filename"].get<std::string>());
    EXPECT_EQ(img, (std::set<std::string>{"photo.Png", "a.jpeg", ".dot.JPG"}));
    for (const auto& e : listing["capture"])
        if (e["filename"] == "trace.pcap") {
            EXPECT_EQ(e, json({{"filename", "trace.pcap"}, {"localPath", root + "/capture/trace.pcap"},
                               {"apiPath", "/api/files/capture/trace.pcap"}, {"size", 10}}));
        }

    // Downloads need read access, except the images the web UI shows; no link leads out,
    // and the listing shows none that does.
    std::filesystem::create_symlink("/etc/passwd", root + "/capture/passwd");
    std::filesystem::create_symlink("/etc/passwd", root + "/img/passwd.png");
    // Seen from root/capture, "../.." goes above the directory and "files/capture" comes back into
    // it. The text looks like a way out, but the resolved target lies inside, so this link has to
    // be listed.
    std::filesystem::create_symlink("../../files/capture/trace.pcap", root + "/capture/relative.pcap");
    // Written last on purpose, as a marker: once it is listed, the listing was built after the
    // links were made. Without it, the absence of "passwd" could just mean that the listing was
    // still the old one.
    qv2::test::writeFile(root + "/capture/late.pcap", "1");
    for (int i = 0; i < 100; ++i) {
        listing = curl(admin + " " + api.url("/api/files")).json();
        if (listing.dump().find("late.pcap") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    capture.clear();
    for (const auto& e : listing["capture"])
        capture.insert(e["filename"].get<std::string>());
    EXPECT_EQ(capture, (std::set<std::string>{"link.pcap", "trace.pcap", "relative.pcap", "late.pcap"}));
    EXPECT_EQ(listing["img"].dump().find("passwd"), std::string::npos);
    // The status depends on who asks. With read access, a missing file and a link that leads out
    // are both 404. Without it the answer is 401, even for an image name when the link behind it
    // leads out, and the plain image alone is served. A null body is not compared.
    const struct {
        std::string args;
        int status;
        const char* body;
    } downloads[] = {
        {api.url("/api/files/capture/trace.pcap"), 401, nullptr},
        {reader + " " + api.url("/api/files/capture/trace.pcap"), 200, "0123456789"},
        {"-H 'Authorization: webUI nosuchtoken;reader' " + api.url("/api/files/capture/trace.pcap"), 401, nullptr},
        {reader + " " + api.url("/api/files/capture/link.pcap"), 200, "0123456789"},
        {api.url("/api/files/img/photo.Png"), 200, "abc"},
        {reader + " " + api.url("/api/files/capture/passwd"), 404, nullptr},
        {api.url("/api/files/img/passwd.png"), 401, nullptr},
        {api.url("/api/files/capture/missing.pcap"), 401, nullptr},
        {admin + " " + api.url("/api/files/capture/missing.pcap"), 404, nullptr},
        {"--path-as-is " + api.url("/api/files/../config.json"), 401, nullptr},
        {"--path-as-is " + api.url("/api/files/img/../capture/trace.pcap"), 401, nullptr},
        {api.url("/api/filescapture/trace.pcap"), 401, nullptr},  // the mount point is a bare prefix
    };
    for (const auto& d : downloads) {
        SCOPED_TRACE(d.args);
        const Reply download = curl(d.args);
        EXPECT_EQ(download.status, d.status);
        if (d.body) {
            EXPECT_EQ(download.body, d.body);
        }
        // Text that the linked system file would bring along. It is looked for in each reply,
        // whatever the status, so a refusal that still carried the contents would be caught.
        EXPECT_EQ(download.body.find("root:"), std::string::npos);
    }
    // Many ranges would multiply the file in memory: the whole file instead; one range stays.
    const Reply ranges = curl("-r 0-2,0-2,0-2,1-1 " + api.url("/api/files/img/photo.Png"));
    EXPECT_EQ(ranges.status, 200);
    EXPECT_EQ(ranges.body, "abc");
    // Position 1 of "abc", counted from 0: the single range is honoured, whereas the four ranges
    // above gave the whole file.
    EXPECT_EQ(curl("-r 1-1 " + api.url("/api/files/img/photo.Png")).body, "b");
    EXPECT_EQ(curl(reader + " " + api.url("/api/files/capture/trace.pcap")).headers.at("content-type"),
              "application/octet-stream");

    // A subdirectory that is itself a link lists what it leads to only while that lies
    // inside the directory.
    std::filesystem::create_directory(api.dir.file("outside"));
    std::filesystem::create_directory(root + "/pictures");
    qv2::test::writeFile(api.dir.file("outside/leak.png"), "secret");
    qv2::test::writeFile(root + "/pictures/kept.png", "abc");
    // Clears the name so that a link can take the place of the real "img" directory in the rounds
    // below.
    std::filesystem::remove_all(root + "/img");
    // The first target lies beside the directory, so nothing may be listed. The second is relative
    // and resolves to root/pictures, which lies inside, so its file appears.
    const struct {
        std::string target;
        std::set<std::string> listed;
    } links[] = {
        {api.dir.file("outside"), {}},
        {"pictures", {"kept.png"}},
    };
    for (const auto& link : links) {
        SCOPED_TRACE(link.target);
        // Removes the link of the round before and leaves what it leads to untouched. In the first
        // round there is nothing to remove, which is no error.
        std::filesystem::remove(root + "/img");
        std::filesystem::create_symlink(link.target, root + "/img");
        // The name is built from the number of expected files: marker0.pcap in the first round,
        // marker1.pcap in the second. Were it the same in both, the second round would find the
        // first round's marker and compare a listing made before the link was changed.
        const std::string marker = "marker" + std::to_string(link.listed.size()) + ".pcap";
        qv2::test::writeFile(root + "/capture/" + marker, "1");
        // Starts with the listing from the steps before, which cannot hold the new marker yet, and
        // fetches a new one after each pause.
        for (int i = 0; i < 100 && listing.dump().find(marker) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            listing = curl(admin + " " + api.url("/api/files")).json();
        }
        img.clear();
        for (const auto& e : listing["img"])
            img.insert(e["filename"].get<std::string>());
        EXPECT_EQ(img, link.listed);
        // A hidden entry must not be reachable by name either. In the first round the file exists
        // behind the link and lies outside; in the second it does not exist.
        EXPECT_EQ(curl(reader + " " + api.url("/api/files/img/leak.png")).status, 404);
    }

    // A regular file where the directory should be switches the file server off.
    const std::string plain = api.dir.file("plain");
    qv2::test::writeFile(plain, "x");
    api.newLog();
    api.reconfigureApi({{"http", {{"enabled", true}, {"port", port}}},
                        {"fileServer", {{"enabled", true}, {"directory", plain}}}});
    // The log is read right after the new configuration was applied. The file server then behaves
    // as if it had never been enabled: the listing is 405 and the directory empty.
    EXPECT_NE(api.newLog().find("File server directory " + plain
                                + " points to an existing file. Disabling file sever..."),
              std::string::npos);
    EXPECT_EQ(curl(admin + " " + api.url("/api/files")).status, 405);
    EXPECT_EQ(api.service->apiServer->fileServerDirectory(), "");

    // A directory of "/" alone is stored empty: the file server stays off.
    api.reconfigureApi({{"http", {{"enabled", true}, {"port", port}}},
                        {"fileServer", {{"enabled", true}, {"directory", "/"}}}});
    // Looks at the flag and the directory together: the flag may remain set, and the file server
    // counts as off as long as its directory is empty.
    EXPECT_FALSE(api.service->apiServer->fileServerEnabled && !api.service->apiServer->fileServerDir.empty());
    EXPECT_EQ(curl(admin + " " + api.url("/api/files")).status, 405);
}

// Without credentials every download but a served image is 401, and alike whether the
// path exists, lies outside the directory, is a directory or a link: no existence oracle.
TEST(ApiServer, FileServerTellsStrangersNothingOfThePaths)
{
    // Sets up each kind of path a stranger could probe for, asks for them without credentials and
    // expects identical answers, then asks for a choice of them as a reader to show that they
    // really do differ.
    const int port = freePort();
    ApiService api(httpOnly(port));
    const std::string root = api.dir.file("files");
    api.reconfigureApi({{"http", {{"enabled", true}, {"port", port}}},
                        {"fileServer", {{"enabled", true}, {"directory", root}}}});
    qv2::test::writeFile(root + "/capture/trace.pcap", "0123456789");
    qv2::test::writeFile(root + "/img/photo.png", "abc");
    std::filesystem::create_directory(root + "/capture/sub");
    std::filesystem::create_symlink("/etc/passwd", root + "/capture/passwd");
    std::filesystem::create_symlink(root + "/capture/trace.pcap", root + "/img/trace.png");
    std::filesystem::create_symlink("/etc/passwd", root + "/img/passwd.png");
    std::filesystem::create_directory(root + "/img/folder.png");
    // Rows below ask for this file from outside the directory. If it were not there, "outside,
    // exists" and "outside, does not" would be the same case and the comparison would prove
    // nothing.
    ASSERT_TRUE(std::filesystem::exists(api.configFile));  // beside the directory

    // Rows come in pairs that differ in one point, mostly whether the target exists. A row whose
    // status or body stands out would tell a stranger something about the disk. "trace.png" is the
    // subtle one: an image name inside the image directory, but linked to capture data, so it is
    // not served as an image.
    const char* strangers[] = {
        "/api/files/capture/trace.pcap",         // exists
        "/api/files/capture/missing.pcap",       // does not
        "/api/files/capture/sub",                // a directory
        "/api/files/capture/",                   //
        "/api/files/capture/passwd",             // a link out of the directory
        "/api/files/../config.json",             // outside, exists
        "/api/files/../missing.json",            // outside, does not
        "/api/files/capture/../../config.json",  //
        "/api/files/img/../../config.json",      // through the image directory
        "/api/files/img/../../missing.json",     //
        "/api/files/img/../capture/trace.pcap",  //
        "/api/files/img/trace.png",              // an image name linked to capture data
        "/api/files/img/missing.png",            //
        "/api/files/img/passwd.png",             // an image name linked out of the directory
        "/api/files/img/folder.png",             // an image name that is a directory
        "/api/files/%2e%2e/config.json",         // encoded
        "/api/files/..%2fconfig.json",           //
        "/api/files/",                           //
        "/api/filescapture/trace.pcap",          //
        "/api/files//etc/passwd",                //
    };
    const json unauthorized = {{"message", "Unauthorized"}};
    for (const char* path : strangers) {
        SCOPED_TRACE(path);
        // GET and HEAD alike, because a HEAD that answered otherwise would give away the same
        // facts. HEAD brings no body, so the text is compared for GET alone.
        for (const char* method : {"", "-I "}) {
            // Without --path-as-is curl would resolve ".." itself, and the server would never see
            // these paths.
            const Reply r = curl(std::string("--path-as-is ") + method + "'" + api.url(path) + "'");
            EXPECT_EQ(r.status, 401);
            if (*method == '\0') {
                EXPECT_EQ(r.json(), unauthorized);
            }
        }
    }
    // The web UI's images go without credentials; with them, paths answer as they are.
    EXPECT_EQ(curl(api.url("/api/files/img/photo.png")).body, "abc");
    // With read access the answers do tell paths apart. "trace.png" is now 200, since its target
    // lies inside the directory, while a link out, a directory and a path above the root are 404.
    const struct {
        const char* path;
        int status;
    } known[] = {
        {"/api/files/capture/trace.pcap", 200},  {"/api/files/capture/missing.pcap", 404},
        {"/api/files/capture/sub", 404},          {"/api/files/capture/passwd", 404},
        {"/api/files/../config.json", 404},       {"/api/files/img/trace.png", 200},
        {"/api/files", 200},                      {"/api/files/img/passwd.png", 404},
        {"/api/files/img/folder.png", 404},
    };
    for (const auto& k : known) {
        SCOPED_TRACE(k.path);
        const Reply r = curl("--path-as-is " + reader + " '" + api.url(k.path) + "'");
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.body.find("root:"), std::string::npos);
    }
}

// One range of a download, a JSON reply or a web UI file: 206 with the part and its
// Content-Range; past the end 416 with "bytes */size". Harmless headers change nothing.
TEST(ApiServer, RangedRepliesArePartial)
{
    const int port = freePort();
    ApiService api(httpOnly(port));
    const std::string root = api.dir.file("files");
    api.reconfigureApi({{"http", {{"enabled", true}, {"port", port}}},
                        {"fileServer", {{"enabled", true}, {"directory", root}}}});
    // Ten digits, each equal to its own position, so a part shows at a glance where it was cut.
    qv2::test::writeFile(root + "/capture/trace.pcap", "0123456789");
    qv2::test::writeFile(root + "/capture/empty.pcap", "");
    const std::string file = reader + " " + api.url("/api/files/capture/trace.pcap");
    struct Case {
        const char* range;
        int status;
        const char* body;
        const char* contentRange;
    };
    // Traced for size 10: "-4" means the last four bytes, 10 - 4 = 6, hence 6-9. "5-100" ends at
    // the last byte, 9. "-100" asks for more than there is and gets everything, still as a 206.
    // "10-" starts one past the end and "-0" asks for no bytes at all: both are 416, with the size
    // but no range.
    const Case cases[] = {
        {"0-3", 206, "0123", "bytes 0-3/10"},
        {"3-", 206, "3456789", "bytes 3-9/10"},
        {"-4", 206, "6789", "bytes 6-9/10"},
        {"9-9", 206, "9", "bytes 9-9/10"},
        {"5-100", 206, "56789", "bytes 5-9/10"},  // clamped to the end
        {"-100", 206, "0123456789", "bytes 0-9/10"},
        {"0-", 206, "0123456789", "bytes 0-9/10"},
        {"10-", 416, nullptr, "bytes */10"},
        {"20-30", 416, nullptr, "bytes */10"},
        {"-0", 416, nullptr, "bytes */10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        Reply r = curl(std::string("-r ") + c.range + " " + file);
        EXPECT_EQ(r.status, c.status);
        // The brackets give an empty text for a missing header, so the comparison fails with a
        // readable message instead of an exception. That is why the reply is not const here.
        EXPECT_EQ(r.headers["content-range"], c.contentRange);
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
            // The length of the part, not of the file: a client that waited for ten bytes after
            // "0-3" would hang.
            EXPECT_EQ(r.headers["content-length"], std::to_string(std::string(c.body).size()));
        } else {
            EXPECT_EQ(r.json(), json({{"message", "Range Not Satisfiable"}}));
        }
    }
    // A Range header that names no range we serve is ignored: the whole file.
    const struct {
        // Sent as a raw header, since curl's own -r option would put "bytes=" in front by itself.
        const char* header;
        int status;
        const char* body;
    } odd[] = {
        {"items=0-3", 200, "0123456789"},
        {"bytes=5-2", 200, "0123456789"},                       // reversed
        {"bytes=0-3,", 200, "0123456789"},                      // a stray comma
        {"bytes=,0-3", 200, "0123456789"},                      //
        {"bytes=-", 200, "0123456789"},                         //
        {"bytes=0-3x", 200, "0123456789"},                      //
        {"bytes=99999999999999999999-", 200, "0123456789"},    // past 64 bits
        {"bytes=0-99999999999999999999", 200, "0123456789"},   //
        {"bytes=5-9223372036854775807", 206, "56789"},         // the largest: clamped
        {"bytes = 0-3", 200, "0123456789"},                     //
        {"bytes= 0-3", 200, "0123456789"},                      // a blank where none goes
        {"bytes=\t0-3", 200, "0123456789"},                     //
        {"bytes=0 -3", 200, "0123456789"},                      //
        {"bytes=0-3 ,5-6", 200, "0123456789"},                  //
        {"bytes=0-3, 5-6", 200, "0123456789"},                  // several: the whole
        {"bytes=0-3,\t 5-6", 200, "0123456789"},                //
    };
    for (const auto& o : odd) {
        SCOPED_TRACE(o.header);
        // An unusable Range is treated as absent, so the reply is the whole file with 200 and not
        // an error. The largest 64-bit number still counts as a position and is clamped to the
        // end, 5-9, while a number with more digits than 64 bits hold makes the header unusable.
        Reply r = curl(std::string("-H 'Range: ") + o.header + "' " + file);
        EXPECT_EQ(r.status, o.status);
        EXPECT_EQ(r.body, o.body);
    }
    Reply whole = curl(file);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "0123456789");
    EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
    EXPECT_FALSE(whole.has("content-range"));
    Reply empty = curl("-r 0-0 " + reader + " " + api.url("/api/files/capture/empty.pcap"));
    // An empty file has no byte 0, so even the smallest range lies past its end, and the size in
    // the header is 0.
    EXPECT_EQ(empty.status, 416);
    EXPECT_EQ(empty.headers["content-range"], "bytes */0");

    // A JSON reply and a web UI file are cut alike; a refusal goes out whole.
    const std::string info = curl(reader + " " + api.url("/api/info")).body;
    // This body is the yardstick for the parts below, which works because "/api/info" gives the
    // same text each time as long as the service keeps running.
    const std::string size = std::to_string(info.size());
    Reply part = curl("-r 2-5 " + reader + " " + api.url("/api/info"));
    EXPECT_EQ(part.status, 206);
    // 2-5 includes both ends, so it is four bytes from position 2.
    EXPECT_EQ(part.body, info.substr(2, 4));
    EXPECT_EQ(part.headers["content-range"], "bytes 2-5/" + size);
    part = curl("-r 5-100000 " + reader + " " + api.url("/api/info"));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, info.substr(5));
    EXPECT_EQ(part.headers["content-range"], "bytes 5-" + std::to_string(info.size() - 1) + "/" + size);
    part = curl("-r " + size + "- " + reader + " " + api.url("/api/info"));
    EXPECT_EQ(part.status, 416);
    EXPECT_EQ(part.headers["content-range"], "bytes */" + size);
    Reply page = curl(api.url("/"));
    part = curl("-r 0-9 " + api.url("/"));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, page.body.substr(0, 10));
    part = curl("-r 0-3 " + api.url("/api/files/capture/trace.pcap"));
    // The range must not touch a refusal: a cut JSON text could not be parsed, and a 206 would
    // hide that access was denied.
    EXPECT_EQ(part.status, 401);
    EXPECT_EQ(part.json(), json({{"message", "Unauthorized"}}));
    EXPECT_FALSE(part.has("content-range"));
    // Other methods take no range: their replies go out whole.
    part = curl("-X POST -r 0-3 -H 'Content-Type: application/json' --data-binary '{}' "
                + api.url("/api/commands/login"));
    EXPECT_EQ(part.status, 400);
    EXPECT_EQ(part.json(), json({{"message", "Bad Request"}}));

    // Clients that offer encodings or send other harmless headers get the same replies.
    for (const char* extra : {"--compressed", "-H 'Accept-Encoding: gzip, deflate, br'", "-H 'DNT: 1'",
                              "-H 'X-Requested-With: XMLHttpRequest' -H 'Accept-Language: de'"}) {
        SCOPED_TRACE(extra);
        Reply r = curl(std::string(extra) + " " + file);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "0123456789");
        // --compressed makes curl unpack the reply on its own, so the body would look right even
        // if it had been compressed. This header is what gives it away.
        EXPECT_FALSE(r.has("content-encoding"));
        r = curl(std::string(extra) + " -r 1-2 " + file);
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.body, "12");
        r = curl(std::string(extra) + " " + reader + " " + api.url("/api/info"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, info);
        EXPECT_FALSE(r.has("content-encoding"));
    }
}

// Takes HTTPS through three settings on a service whose HTTP listener has to go on answering in
// each: no certificate, a good pair, and a broken key.
TEST(ApiServer, Https)
{
    const int httpPort = freePort();
    ApiService api(httpOnly(httpPort));
    const std::string cert = api.dir.file("cert.pem");
    const std::string key = api.dir.file("key.pem");
    // The rest of the test would fail in confusing ways without the pair, so it stops here.
    ASSERT_TRUE(qv2::test::makeSelfSignedCertificate(cert, key));

    // Enabled without a certificate: HTTP only, nothing said about HTTPS.
    const int httpsPort = freePort();
    api.newLog();
    // The key is named and the certificate is not. That counts as not configured: no listener, no
    // line in the log, and a connection to the port gets no reply, which the helper reports as
    // status 0.
    api.reconfigureApi({{"http", {{"enabled", true}, {"port", httpPort}}},
                        {"https", {{"enabled", true}, {"port", httpsPort}, {"cert", ""}, {"key", key}}}});
    EXPECT_EQ(api.newLog().find("HTTPS"), std::string::npos);
    EXPECT_EQ(curl(admin + " " + api.url("/api/info")).status, 200);
    EXPECT_EQ(curl("-k https://127.0.0.1:" + std::to_string(httpsPort) + "/api/info").status, 0);

    api.reconfigureApi({{"http", {{"enabled", true}, {"port", httpPort}}},
                        {"https", {{"enabled", true}, {"port", httpsPort}, {"cert", cert}, {"key", key}}}});
    // Waits until the port takes connections, because the first handshake below is tried just
    // once.
    ASSERT_TRUE(qv2::test::waitForPort(httpsPort));
    const std::string url = "https://127.0.0.1:" + std::to_string(httpsPort) + "/api/info";
    // A 1 MiB body, gathered in the waiting room between the request's passes on workers.
    const std::string vendors = api.dir.file("vendors.json");
    // An empty JSON array padded with blanks: large on the wire and trivial to apply, so the PUT
    // tests the transport and not the route.
    qv2::test::writeFile(vendors, "[" + std::string(1024 * 1024, ' ') + "]");
    // The option --tlsv1.2 sets a lower bound alone, so --tls-max is needed to keep curl from
    // agreeing on 1.3 and testing the same version twice.
    for (const char* version : {"--tlsv1.2 --tls-max 1.2", "--tlsv1.3"}) {
        SCOPED_TRACE(version);
        const Reply r = curl(std::string("-k ") + version + " " + admin + " " + url);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json()["name"], "PTP Quorvane");
        expectDefaultHeaders(r);
        const Reply put = curl(std::string("-k ") + version + " " + admin + " -X PUT -H 'Content-Type: application/json'"
                               + " --data-binary @" + vendors + " https://127.0.0.1:" + std::to_string(httpsPort)
                               + "/api/cache/vendors");
        EXPECT_EQ(put.status, 200) << put.body;
    }
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        int status = -1;
        // A second client that prints what was agreed. The empty standard input makes it end after
        // the handshake, and -1 in status would show that the command never ran.
        const std::string out = qv2::test::run("openssl s_client -connect 127.0.0.1:" + std::to_string(httpsPort)
                                                   + " " + version + " </dev/null 2>&1",
                                               &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(std::string(version) == "-tls1_2" ? "New, TLSv1.2" : "New, TLSv1.3"), std::string::npos)
            << out;
    }
    EXPECT_EQ(curl(admin + " " + api.url("/api/info")).status, 200);

    // Unusable key: HTTPS refuses to start, HTTP is not affected.
    qv2::test::writeFile(key, "not a key");
    api.newLog();
    // The paths and ports are those of the working configuration; the content of the key file is
    // now unusable. The failure is reported in the log and stays with HTTPS, while HTTP answers as
    // before.
    api.reconfigureApi({{"http", {{"enabled", true}, {"port", httpPort}}},
                        {"https", {{"enabled", true}, {"port", httpsPort + 0}, {"cert", cert}, {"key", key + ""}}},
                        {"fileServer", {{"enabled", false}}}});
    EXPECT_EQ(curl(admin + " " + api.url("/api/info")).status, 200);
    EXPECT_NE(api.newLog().find("HTTPS server could not be started: Port already used? Invalid certificate or key file?"),
              std::string::npos);
}

TEST(ApiServer, SessionExpiresAfter900SecondsWithoutUse)
{
    // Replaces the session clock by fakeNow, so that 900 seconds pass without waiting. Declared
    // before the service, it is in place before the first log-in and is removed after the service
    // is gone.
    qv2::test::FakeSessionClock clock;
    // The session clock counts nanoseconds.
    constexpr std::int64_t second = 1'000'000'000;
    fakeNow = 1000 * second;
    ApiService api(httpOnly(freePort()));
    const std::string token = login(api, "admin", "secret").token;
    ASSERT_FALSE(token.empty());
    const std::string info = webUI(token, "admin") + api.url("/api/info");

    // Twice 899 seconds make 1798 since the log-in, far past the limit. The session survives
    // because each use starts the 900 seconds again.
    fakeNow += 899 * second;
    EXPECT_EQ(curl(info).status, 200);  // still live; the 900 s start again
    fakeNow += 899 * second;
    EXPECT_EQ(curl(info).status, 200);
    // Exactly 900 seconds after the last use is already too late. A test with 901 would not notice
    // if the comparison were moved by one.
    fakeNow += 900 * second;
    EXPECT_EQ(curl(info).status, 401);
    // The refused request has also removed the session, so expired ones do not pile up. The next
    // log-in then has to draw a new token; reviving the old one would fail below.
    EXPECT_TRUE(api.service->sessions.empty());
    const std::string again = login(api, "admin", "secret").token;
    EXPECT_NE(again, token);
}

TEST(ApiServer, BusyServiceAnswers504)
{
    ApiService api(httpOnly(freePort()));
    // Taken after the service has started and held through the requests, as a long operation would
    // hold it. Being declared after api, it is released before the service is torn down.
    std::lock_guard state(api.service->stateMutex);
    // The request gives up waiting for the lock and is answered, instead of hanging until the
    // client loses patience. The log-in below depends on the same lock and ends the same way.
    EXPECT_EQ(curl(admin + " " + api.url("/api/info")).status, 504);
    EXPECT_EQ(login(api, "admin", "secret").reply.status, 504);
    const Reply solo = curl(api.url("/api/solo"));  // takes no lock
    EXPECT_EQ(solo.status, 200);
    EXPECT_EQ(solo.body, "false");
}

TEST(ApiServer, SoloModeServesTheLocalHostOnly)
{
    // The port goes to the constructor apart from the "api" section, together with the id of this
    // process. The section names another free port, so the check below can tell which of the two
    // was used.
    const int soloPort = freePort();
    // The configured HTTP port is ignored in solo mode.
    ApiService api(httpOnly(freePort()), static_cast<std::uint32_t>(soloPort), static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(api.service->apiServer->httpPort, soloPort);
    EXPECT_FALSE(api.service->apiServer->httpsEnabled);
    // No credentials are sent: in solo mode a request from this host is let in without them. The
    // same request in the normal mode is 401, as AuthorisationCases shows.
    const Reply local = curl(api.url("/api/info"));
    EXPECT_EQ(local.status, 200);
    EXPECT_EQ(local.json()["name"], "PTP Quorvane");
    EXPECT_EQ(curl(api.url("/api/solo")).body, "true");

    // All of 127.0.0.0/8 is this host. Other sources: ApiSolo in the netns tests.
    api.newLog();
    EXPECT_EQ(curl("--interface 127.0.0.2 " + api.url("/api/info")).status, 200);
    EXPECT_EQ(api.newLog().find("Remote access"), std::string::npos);
}

} // namespace
} // namespace api_server_test
