// PUT and DELETE against the real server on 127.0.0.1: curl for the configuration, the
// library's own client for the customisation and deletion round trips.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/ApiService.h"
#include "api/HttpLibrary.h"
#include "core/Quorvane.h"
#include "foundation/Crypto.h"

namespace api_put_test {
namespace {

using nlohmann::json;
using qv2::test::ApiService;
using qv2::test::basicHeader;
using qv2::test::curl;
using qv2::test::freePort;
using qv2::test::opensslHash;
using qv2::test::Reply;

const std::string admin = basicHeader("admin:secret");
const std::string reader = basicHeader("reader:read");
const std::string fixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/";

json httpOnly(int port)
{
    return {{"http", {{"enabled", true}, {"port", port}}}};
}

// curl with the body sent from a file, so that any size and any byte goes through as is.
Reply send(const std::string& method, const std::string& url, const std::string& body,
           const std::string& auth = admin)
{
    qv2::test::TempDir dir;
    qv2::test::writeFile(dir.file("body"), body);
    return curl("-X " + method + " --data-binary @" + dir.file("body") + " -H 'Content-Type: application/json' " +
                auth + " '" + url + "'");
}

Reply put(const ApiService& api, const std::string& path, const json& body, const std::string& auth = admin)
{
    return send("PUT", api.url(path), body.dump(), auth);
}

json get(const ApiService& api, const std::string& path)
{
    return curl(admin + " '" + api.url(path) + "'").json();
}

// The document in force, as a client would edit it.
json document(const ApiService& api)
{
    return get(api, "/api/config");
}

// Polls GET path until ready holds for its JSON; false after about 20 s.
template <typename Ready>
bool waitFor(const ApiService& api, const std::string& path, Ready ready)
{
    for (int i = 0; i < 400; ++i) {
        if (ready(get(api, path)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// GET /api/config as the README's curl fetches it, again until it is answered: the apply of
// the document before may hold the service for a while (sanitizer builds on a busy machine).
Reply fetchConfig(const ApiService& api)
{
    Reply fetched;
    for (int i = 0; i < 60 && (fetched = curl("-u admin:secret " + api.url("/api/config"))).status != 200; ++i)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    return fetched;
}

httplib::Client client(const ApiService& api)
{
    httplib::Client c("127.0.0.1", api.port);
    c.set_basic_auth("admin", "secret");
    c.set_read_timeout(20, 0);
    return c;
}

// Imports a recorded trace and waits until its instances are in the model.
json importTrace(ApiService& api, const std::string& file, std::size_t instances)
{
    json config = document(api);
    config["capture"] = {{"file", fixtures + file}};
    EXPECT_EQ(put(api, "/api/config", config).status, 200);
    json found;
    EXPECT_TRUE(waitFor(api, "/api/current/instances", [&](const json& j) {
        found = j;
        return j.is_array() && j.size() >= instances;
    }));
    return found;
}

TEST(ApiPut, RefusedDocumentsChangeNothingAndLogNoError)
{
    ApiService api(httpOnly(freePort()));
    const json before = get(api, "/api/config");
    const std::string fileBefore = qv2::test::readFile(api.configFile);
    ASSERT_FALSE(fileBefore.empty());
    const json valid = document(api);
    json network = get(api, "/api/network");
    std::string names;
    for (const json& i : network["interfaces"])
        names += (names.empty() ? "" : ", ") + i["name"].get<std::string>();

    const auto with = [&](const json& patch) {
        json d = valid;
        d.merge_patch(patch);
        return d;
    };
    struct Case {
        json document;
        std::string message;
    };
    const Case cases[] = {
        {with({{"api", {{"http", {{"port", 0}}}}}}), "HTTP port must be an integer between 1 and 65535."},
        {with({{"api", {{"https", {{"enabled", true}}}}}}),
         "HTTPS port must be specified. HTTPS certificate must be specified. HTTPS key must be specified."},
        {with({{"capture", {{"interfaces", {{{"name", "nope0"}}}}}}}),
         "Name of interface capture configuration must be one of: " + names + "."},
        {with({{"event", {{"notifiers", {{{"type", "syslog"}, {"config", {{"address", "no-such-host.invalid"}}}}}}}}}),
         "Address of syslog notifier configuration must be a valid hostname or IPv4/IPv6 address."},
    };
    api.newLog();
    for (const Case& c : cases) {
        const Reply r = put(api, "/api/config", c.document);
        EXPECT_EQ(r.status, 400);
        json expected = c.document;
        expected["message"] = c.message;
        EXPECT_EQ(r.json(), expected);
    }
    // Neither the document in force nor its file changed; a refusal is no error of ours.
    EXPECT_EQ(get(api, "/api/config"), before);
    EXPECT_EQ(qv2::test::readFile(api.configFile), fileBefore);
    EXPECT_EQ(api.newLog().find(" error: "), std::string::npos);

    // A syslog host the resolver knows passes.
    EXPECT_EQ(put(api, "/api/config",
                  with({{"event", {{"notifiers", {{{"type", "syslog"}, {"config", {{"address", "localhost"}}}}}}}}}))
                  .status,
              200);
}

// The README's own command: curl's --data-binary declares a form, and no route reads one;
// each route's bound holds whatever type a body declares, and a 413 says which bound it met.
TEST(ApiPut, TheReadmeCommandTakesDocumentsOfAnySizeWithinTheBound)
{
    ApiService api(httpOnly(freePort()));
    // A threshold over many ports: a document of a few hundred bytes per thousand of them.
    const auto withPorts = [&](std::size_t ports) {
        const Reply fetched = fetchConfig(api);
        EXPECT_EQ(fetched.status, 200);
        json document = fetched.json();
        json instances = json::array();
        char mac[18];
        for (std::size_t i = 0; i < ports; ++i) {
            std::snprintf(mac, sizeof mac, "00:1b:21:%02x:%02x:%02x", unsigned(i >> 16 & 0xff), unsigned(i >> 8 & 0xff),
                          unsigned(i & 0xff));
            instances.push_back(mac);
        }
        document["statistics"] = {{"thresholds", {{{"metric", "reportedOffset"}, {"severity", "Warning"},
                                                   {"threshold", 1000}, {"instances", instances}}}}};
        return document;
    };
    const std::string file = api.dir.file("new.json");
    const struct {
        const char* name;
        std::size_t ports;
        std::string type;  // as curl is told, or its default
        int status;
        std::string message;
    } rows[] = {
        {"10 KiB", 500, "", 200, ""},
        {"1 MiB", 55'000, "", 200, ""},
        {"1 MiB declared as multipart", 55'000, "-H 'Content-Type: multipart/form-data; boundary=x' ", 200, ""},
        {"1 MiB declared as JSON", 55'000, "-H 'Content-Type: application/json' ", 200, ""},
        {"5 MiB", 270'000, "", 413, "Request body larger than 4 MiB, the most a PUT of this path may carry"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const json document = withPorts(row.ports);
        qv2::test::writeFile(file, document.dump());
        const Reply r = curl("-u admin:secret -X PUT " + row.type + "--data-binary @" + file + " " + api.url("/api/config"));
        EXPECT_EQ(r.status, row.status) << r.body.substr(0, 200);
        if (row.status == 200)
            EXPECT_EQ(r.json()["statistics"], document["statistics"]);
        else
            EXPECT_EQ(r.json(), json({{"message", row.message}}));
    }
    EXPECT_EQ(fetchConfig(api).json()["statistics"]["thresholds"][0]["instances"].size(), 55'000u);
}

// "Fetch it, edit it with jq, send it back": whatever form the service read its file in,
// what GET gives, PUT takes, sent as the README sends it. Each row is a document as a file
// may hold it, set as the service sets the file it starts with; the captures import a file,
// so that none starts on an interface.
TEST(ApiPut, WhatGetGivesPutTakesBack)
{
    ApiService api(httpOnly(freePort()));
    const json interfaces = get(api, "/api/network")["interfaces"];
    ASSERT_FALSE(interfaces.empty());
    const std::string name = interfaces[0]["name"];
    const json capture = {{"file", fixtures + "ptp-l2-e2e.pcap"}};
    const auto with = [&](const json& patch) {
        json document = api.config;
        document.merge_patch(patch);
        return document;
    };
    const auto capturing = [&](const json& patch) {
        json section = capture;
        section.merge_patch(patch);
        return with({{"capture", section}});
    };
    const struct {
        const char* name;
        json document;
    } rows[] = {
        {"memory as a percentage without a chunk size", api.config},
        {"memory as max bytes", with({{"memory", {{"percentage", nullptr}, {"max", 64 << 20}}}})},
        {"interfaces by name", capturing({{"interfaces", {name}}})},
        {"a boolean dashcam", capturing({{"dashcam", false}})},
        {"addresses as lists, MAC among them",
         capturing({{"interfaces",
                     {{{"name", name},
                       {"addressFilter", {"192.0.2.1", "00:1b:21:00:00:01"}},
                       {"management", {{"enabled", true}, {"addresses", {"192.0.2.2", "00:1b:21:00:00:02"}}}}}}}})},
        {"an Echoline Monitor node of MAC form without a domain",
         capturing({{"interfaces",
                     {{{"name", name},
                       {"echolineMonitor", {{"enabled", true}, {"specificNodes", {{{"address", "00:1b:21:00:00:03"}}}}}}}}}})},
        {"a remote connection without an encryption type",
         capturing({{"remoteConnections", {{{"host", "192.0.2.1"}, {"port", 32676}}}}})},
        {"an SNMP notifier with its reader's defaults",
         with({{"event", {{"notifiers", {{{"type", "snmp"}, {"config", {{"receiver", "192.0.2.5"}}}}}}}}})},
        {"a switch with its password in plain text",
         with({{"capture", capture},
               {"supervision",
                {{"appliances",
                  {{{"type", "Zelmar veloBrix"}, {"address", "127.0.0.1"}, {"interval", 10},
                    {"interface", {{"type", "REST-API"}, {"config", {{"authType", "BasicAuth"}, {"username", "admin"},
                                                                      {"password", "secret"}}}}}}}}}}})},
    };
    const std::string file = api.dir.file("fetched.json");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        api.service->setConfig(row.document, "");
        const Reply fetched = fetchConfig(api);
        ASSERT_EQ(fetched.status, 200);
        qv2::test::writeFile(file, fetched.body);
        const Reply sent = curl("-u admin:secret -X PUT --data-binary @" + file + " " + api.url("/api/config"));
        EXPECT_EQ(sent.status, 200) << sent.body;
        EXPECT_EQ(sent.json(), fetched.json());
    }
}

TEST(ApiPut, NoObjectAndDeepNestingAre400AndTheServiceRuns)
{
    ApiService api(httpOnly(freePort()));
    const std::string fileBefore = qv2::test::readFile(api.configFile);
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    std::string deepObject;
    for (int i = 0; i < 2000; ++i)
        deepObject += "{\"a\":";
    deepObject += "1" + std::string(2000, '}');
    struct Case {
        std::string body;
        json reply;
    };
    const Case cases[] = {
        {"[1, 2]", {{"message", "Configuration must be a JSON object."}}},
        {"\"text\"", {{"message", "Configuration must be a JSON object."}}},
        {"null", {{"message", "Configuration must be a JSON object."}}},
        {"{\"api\": ", {{"message", "Bad Request"}}},
        {"", {{"message", "Bad Request"}}},
        {deep, {{"message", "Bad Request"}}},
        {deepObject, {{"message", "Bad Request"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 20));
        const Reply r = send("PUT", api.url("/api/config"), c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json(), c.reply);
    }
    // Nested 33 deep inside an unknown key: refused; 32 deep is kept as it is.
    json nested = 1;
    for (int i = 0; i < 31; ++i)
        nested = json::array({nested});
    json doc = document(api);
    doc["extra"] = nested;
    EXPECT_EQ(put(api, "/api/config", doc).status, 200);
    doc["extra"] = json::array({nested});
    EXPECT_EQ(put(api, "/api/config", doc).status, 400);
    EXPECT_EQ(curl(admin + " " + api.url("/api/info")).status, 200);
    for (const std::string path : {"/api/current/devices/0/custom", "/api/cache/vendors"})
        EXPECT_EQ(send("PUT", api.url(path), deep).status, path == "/api/cache/vendors" ? 400 : 404) << path;
}

TEST(ApiPut, FilesAreOwnerOnlyAndAFailedWriteChangesNothing)
{
    ApiService api(httpOnly(freePort()));
    struct stat status;
    ASSERT_EQ(::stat(api.configFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const json before = get(api, "/api/config");
    // The configuration file replaced by a directory: 500, the old document stays.
    std::filesystem::remove(api.configFile);
    ASSERT_TRUE(std::filesystem::create_directory(api.configFile));
    json changed = document(api);
    changed["terminology"] = {{"states", {{{"value", "Master"}, {"display", "Leader"}}}}};
    const Reply r = put(api, "/api/config", changed);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json(), json({{"message", "Internal Server Error"}}));
    EXPECT_EQ(get(api, "/api/config"), before);
    EXPECT_TRUE(std::filesystem::is_directory(api.configFile));
}

TEST(ApiPut, LogFileMayNotNameAnotherExistingFile)
{
    ApiService api(httpOnly(freePort()));
    const std::string other = api.dir.file("precious.txt");
    qv2::test::writeFile(other, "keep me");
    json doc = document(api);
    doc["logging"]["file"]["filename"] = other;
    const Reply r = put(api, "/api/config", doc);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["message"],
              "Filename of file logging configuration must not name an existing file other than the current log file.");
    EXPECT_EQ(qv2::test::readFile(other), "keep me");
    // The file in use, and a file that does not exist yet, pass.
    doc["logging"]["file"]["filename"] = api.logFile;
    EXPECT_EQ(put(api, "/api/config", doc).status, 200);
    doc["logging"]["file"]["filename"] = api.dir.file("new.log");
    EXPECT_EQ(put(api, "/api/config", doc).status, 200);
}

// A document that leaves no account would bring back the default one with its published
// password: refused, whatever else is wrong with it, and nothing changes.
TEST(ApiPut, DocumentThatLeavesNoUserIsRefused)
{
    ApiService api(httpOnly(freePort()));
    const json before = get(api, "/api/config");
    const std::string fileBefore = qv2::test::readFile(api.configFile);
    const json valid = document(api);
    const std::string message =
        "Users part of the configuration must hold at least one user with a username and a password.";
    const auto withUsers = [&](const json& users) {
        json d = valid;
        if (users.is_null())
            d.erase("users");
        else
            d["users"] = users;
        return d;
    };
    struct Case {
        const char* name;
        json document;
        std::string message;
    };
    const Case cases[] = {
        {"empty list", withUsers(json::array()), message},
        {"no users section", withUsers(nullptr), message},
        {"no password", withUsers({{{"username", "x"}}}), "Password property of user object must be specified. " + message},
        {"empty name and password",
         withUsers({{{"username", ""}, {"password", opensslHash("x")}}, {{"username", "y"}, {"password", ""}}}), message},
        {"and another fault", [&] {
             json d = withUsers(json::array());
             d["api"]["http"]["port"] = 0;
             return d;
         }(),
         "HTTP port must be an integer between 1 and 65535. " + message},
    };
    api.newLog();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = put(api, "/api/config", c.document);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json()["message"], c.message);
    }
    EXPECT_EQ(get(api, "/api/config"), before);
    EXPECT_EQ(qv2::test::readFile(api.configFile), fileBefore);
    EXPECT_EQ(api.newLog().find(" error: "), std::string::npos);  // the client erred, not we
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // an apply would have run by now
    EXPECT_EQ(curl(basicHeader("quorvane:vemp") + " " + api.url("/api/info")).status, 401);
    EXPECT_EQ(curl(admin + " " + api.url("/api/info")).status, 200);

    // One usable account is enough, a new one given by its client hash included.
    EXPECT_EQ(put(api, "/api/config", withUsers({{{"username", ""}, {"password", "h"}},
                                                {{"username", "solo"}, {"password", opensslHash("pw")}}}))
                  .status,
              200);
    // The apply comes a second later, or later still on a busy machine: it is seen when the
    // old account stops working. Asking with the new one before that would count failed
    // log-ins until the address is throttled.
    int status = 0;
    for (int i = 0; i < 600 && status != 401; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = curl(admin + " " + api.url("/api/info")).status;
    }
    ASSERT_EQ(status, 401);
    EXPECT_EQ(curl(basicHeader("solo:pw") + " " + api.url("/api/info")).status, 200);
}

// Every section a PUT applies now, each read back with its effect.
TEST(ApiPut, SectionsActAfterThePut)
{
    ApiService api(httpOnly(freePort()));
    importTrace(api, "ptp-udp4-e2e.pcap", 2);
    json config = document(api);
    const json captures = get(api, "/api/captures");
    ASSERT_EQ(captures.size(), 1u);

    // The same document again: its apply (seen through the next one's effect) keeps every
    // capture and its id.
    EXPECT_EQ(put(api, "/api/config", config).status, 200);

    // terminology: the state texts of the instances.
    config["terminology"] = {{"states", {{{"value", "Master"}, {"display", "Leader"}},
                                         {{"value", "Slave"}, {"display", "Follower"}}}}};
    EXPECT_EQ(put(api, "/api/config", config).status, 200);
    EXPECT_TRUE(waitFor(api, "/api/current/instances/*/state", [](const json& j) {
        return j.dump().find("Leader") != std::string::npos && j.dump().find("Follower") != std::string::npos;
    }));
    EXPECT_EQ(get(api, "/api/captures"), captures);

    // memory: the store's percentage.
    config["memory"] = {{"percentage", 2.5}, {"chunkSize", 262144}};
    EXPECT_EQ(put(api, "/api/config", config).status, 200);
    EXPECT_TRUE(waitFor(api, "/api/memory", [](const json& j) { return j.value("percentage", 0.0) == 2.5; }));

    // users: a new reader logs in; the removed reader's session is refused.
    const json session = curl("-X POST -d '" +
                              json({{"username", "reader"},
                                    {"password", opensslHash("read")},
                                    {"timestamp", 7},
                                    {"identifier", opensslHash("PTP Quorvane ### reader ### 7")}})
                                  .dump() +
                              "' " + api.url("/api/commands/login"))
                             .json();
    ASSERT_TRUE(session.contains("session")) << session.dump();
    const std::string webUI =
        "-H 'Authorization: webUI " + session["session"]["token"].get<std::string>() + ";reader' ";
    EXPECT_EQ(curl(webUI + api.url("/api/info")).status, 200);
    config["users"] = {config["users"][0],
                       {{"username", "viewer"}, {"password", opensslHash("view")}, {"writeAccess", false}}};
    EXPECT_EQ(put(api, "/api/config", config).status, 200);
    const std::string viewer = basicHeader("viewer:view");
    // Applied once the stored password is salted; failed tries would count against the
    // address's log-in budget.
    const std::string plain = opensslHash("view");
    EXPECT_TRUE(waitFor(api, "/api/config", [&](const json& j) {
        return j["users"].size() > 1 && j["users"][1].value("password", plain) != plain;
    }));
    EXPECT_EQ(curl(viewer + " " + api.url("/api/info")).status, 200);
    EXPECT_EQ(curl(viewer + " -X PUT -d '[]' " + api.url("/api/cache/vendors")).status, 403);
    EXPECT_EQ(curl(webUI + api.url("/api/info")).status, 401);
    config = document(api);  // users now salted

    // statistics: thresholds raise events when the trace is read again.
    auto thresholdEvents = [&] {
        const std::string events = get(api, "/api/events").dump();
        return qv2::test::occurrences(events, "hreshold");
    };
    EXPECT_EQ(thresholdEvents(), 0u);
    json thresholds = json::array();
    for (const char* metric : {"reportedOffset", "cto"})  // the trace has capture time offsets
        thresholds.push_back({{"metric", metric}, {"severity", "Warning"}, {"threshold", 1}});
    config["statistics"] = {{"maxEntries", 50}, {"thresholds", thresholds}};
    config["capture"]["initDuration"] = 0;  // a changed section: the trace is read again
    EXPECT_EQ(put(api, "/api/config", config).status, 200);
    for (int i = 0; i < 400 && thresholdEvents() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(thresholdEvents(), 0u);

    // capture: the capture list follows the section.
    config["capture"] = {{"file", fixtures + "ptp-l2-e2e.pcap"}};
    EXPECT_EQ(put(api, "/api/config", config).status, 200);
    EXPECT_TRUE(waitFor(api, "/api/captures", [](const json& j) {
        return j.dump().find("ptp-l2-e2e.pcap") != std::string::npos;
    }));

    // remote: its port accepts.
    const int remotePort = freePort();
    config["remote"] = {{"enabled", true}, {"port", remotePort}};
    EXPECT_EQ(put(api, "/api/config", config).status, 200);
    EXPECT_TRUE(qv2::test::waitForPort(remotePort));

    // logging: from now on only errors reach the (fresh) log file.
    config["logging"]["file"]["severity"] = "error";
    EXPECT_EQ(put(api, "/api/config", config).status, 200);
    bool errorsOnly = false;
    for (int i = 0; i < 400 && !errorsOnly; ++i) {
        curl(admin + " " + api.url("/api/nope"));
        const std::string log = qv2::test::readFile(api.logFile);
        errorsOnly = log.find("failed (404: not found)") != std::string::npos &&
                     log.find(" info: ") == std::string::npos && log.find(" debug: ") == std::string::npos;
        if (!errorsOnly)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(errorsOnly) << qv2::test::readFile(api.logFile);

    // api: the server moves to the new port.
    const int newPort = freePort();
    config["api"]["http"]["port"] = newPort;
    EXPECT_EQ(put(api, "/api/config", config).status, 200);
    ASSERT_TRUE(qv2::test::waitForPort(newPort));
    api.port = newPort;
    EXPECT_EQ(curl(admin + " " + api.url("/api/info")).status, 200);
}

TEST(ApiPut, CustomisationRoundTripsAndSurvivesARestart)
{
    const int port = freePort();
    json withStore;
    std::string storeText;
    std::uint64_t deviceId = 0;
    qv2::test::TempDir keep;
    const std::string storeFile = keep.file("store.json");
    {
        ApiService api(httpOnly(port));
        api.service->loadStore(nullptr, storeFile);
        importTrace(api, "ptp-two-domains.pcap", 4);
        const json devices = get(api, "/api/current/devices");
        ASSERT_GE(devices.size(), 2u);
        deviceId = devices[1]["id"].get<std::uint64_t>();
        const std::string byId = "/api/current/devices/$" + std::to_string(deviceId);
        httplib::Client c = client(api);

        auto r = c.Put(byId + "/custom", R"({"alias": "GM-A", "location": "rack 3"})", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "");
        EXPECT_EQ(get(api, byId + "/custom/alias"), "GM-A");
        // A position selects too.
        r = c.Put("/api/current/devices/0/custom", R"({"alias": "first"})", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(get(api, "/api/current/devices/0/custom/alias"), "first");

        struct Case {
            std::string path;
            std::string body;
            int status;
        };
        const std::string huge = "18446744073709551616";  // 2^64
        const Case cases[] = {
            {byId, "{}", 404},
            {byId + "/name", "{}", 404},
            {byId + "/", "{}", 404},
            {"/api/current/devices/$/custom", "{}", 404},
            {"/api/current/devices/$abc/custom", "{}", 404},
            {"/api/current/devices/$" + huge + "/custom", "{}", 404},
            {"/api/current/devices/$" + std::to_string(deviceId) + "x/custom", "{}", 404},
            {"/api/current/devices/+0/custom", "{}", 404},
            {"/api/current/devices/999/custom", "{}", 404},
            {"/api/current/gadgets/0/custom", "{}", 404},
            {byId + "/custom", "{\"alias\": ", 400},
            {byId + "/custom", "[1]", 400},
            {byId + "/custom", "\"GM\"", 400},
            {"/api/current/scopes/0/custom", R"({"name": "studio"})", 200},
            {"/api/current/instances/0/custom", R"({"alias": "port one"})", 200},
            {"/api/cache/vendors", R"({"name": "x"})", 400},
            {"/api/cache/vendors", "[]", 200},
            {"/api/cache/grandmasters", R"([{"clockId": "x"}])", 200},
            {"/api/cache/grandmasters/", "[]", 404},
            {"/api/cache/other", "[]", 404},
            {"/api/nothing", "{}", 404},
        };
        for (const Case& k : cases) {
            r = c.Put(k.path, k.body, "application/json");
            ASSERT_TRUE(r) << k.path;
            EXPECT_EQ(r->status, k.status) << k.path << " " << k.body;
        }
        EXPECT_EQ(get(api, byId + "/custom/alias"), "GM-A");  // refused bodies changed nothing

        // Segments come from live captures: two made here. An empty selector is the first
        // one; a segment keeps its id.
        api.service->lockBoth();
        api.service->current.getSegment(7);
        api.service->current.getSegment(9);
        api.service->unlockStateAndData();
        const json segments = get(api, "/api/current/segments");
        ASSERT_GE(segments.size(), 1u) << segments.dump();
        const auto segmentId = segments[0]["id"].get<std::uint64_t>();
        const std::string segment = "/api/current/segments/$" + std::to_string(segmentId);
        const Case segmentCases[] = {
            {"/api/current/segments/", R"({"name": "Studio A"})", 200},
            {segment, R"({"name": "Studio B", "id": )" + std::to_string(segmentId) + "}", 200},
            {segment, R"({"name": "Studio C", "id": 4242})", 400},
            {segment, R"({"name": "Studio C", "id": "1"})", 400},
            {segment, "[]", 400},
            {"/api/current/segments/$65536", "{}", 404},
            {"/api/current/segments/0/x", "{}", 404},
        };
        for (const Case& k : segmentCases) {
            r = c.Put(k.path, k.body, "application/json");
            ASSERT_TRUE(r) << k.path;
            EXPECT_EQ(r->status, k.status) << k.path << " " << k.body;
        }
        EXPECT_EQ(get(api, segment + "/name"), "Studio B");
        EXPECT_EQ(get(api, "/api/current/segments/0/id"), segmentId);

        struct stat status;
        ASSERT_EQ(::stat(storeFile.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);

        // The store file replaced by a directory: 500, and the change stays in memory.
        std::filesystem::rename(storeFile, keep.file("saved.json"));
        ASSERT_TRUE(std::filesystem::create_directory(storeFile));
        r = c.Put(byId + "/custom", R"({"alias": "GM-A"})", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        std::filesystem::remove(storeFile);
        std::filesystem::rename(keep.file("saved.json"), storeFile);
        storeText = qv2::test::readFile(storeFile);
    }
    // A new service with the store file: the alias comes back with the device.
    ApiService api(httpOnly(port));
    api.service->loadStore(json::parse(storeText), storeFile);
    importTrace(api, "ptp-two-domains.pcap", 4);
    EXPECT_EQ(get(api, "/api/current/devices/$" + std::to_string(deviceId) + "/custom/alias"), "GM-A");
}

TEST(ApiDelete, ScopesOfTheLiveModel)
{
    ApiService api(httpOnly(freePort()));
    importTrace(api, "ptp-two-domains.pcap", 4);
    const json scopes = get(api, "/api/current/scopes");
    ASSERT_EQ(scopes.size(), 2u);
    const std::string id = std::to_string(scopes[1]["id"].get<std::uint64_t>());
    httplib::Client c = client(api);
    struct Case {
        std::string path;
        int status;
    };
    const Case cases[] = {
        {"/api/current/scopes/" + id, 405},
        {"/api/current/devices/$" + id, 405},
        {"/api/current/scopes/$" + id + "x", 404},
        {"/api/current/scopes/$-1", 404},
        {"/api/current/scopes/$18446744073709551616", 404},
        {"/api/current/scopes$" + id, 404},
        {"/api/current", 404},
        {"/api/current/scopes/$" + id, 200},
        {"/api/current/scopes/$" + id, 404},
    };
    for (const Case& k : cases) {
        auto r = c.Delete(k.path);
        ASSERT_TRUE(r) << k.path;
        EXPECT_EQ(r->status, k.status) << k.path;
        if (k.status == 200) {
            EXPECT_EQ(r->body, "");
        }
    }
    const json left = get(api, "/api/current/scopes");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], scopes[0]["id"]);
    for (const json& instance : get(api, "/api/current/instances"))
        EXPECT_NE(instance.dump().find("\"scope\""), std::string::npos);
    // "$" alone is id 0.
    const bool zeroExists = scopes[0]["id"] == 0;
    auto r = c.Delete("/api/current/scopes/$");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, zeroExists ? 200 : 404);
}

TEST(ApiDelete, ListedFilesOfTheFileServer)
{
    qv2::test::TempDir files;
    qv2::test::TempDir outside;
    const int port = freePort();
    ApiService api({{"http", {{"enabled", true}, {"port", port}}},
                    {"fileServer", {{"enabled", true}, {"directory", files.path()}}}});
    qv2::test::writeFile(files.file("capture/trace.pcap"), "pcap");
    qv2::test::writeFile(outside.file("target.pcap"), "target");
    qv2::test::writeFile(outside.file("x"), "x");
    // A link inside the directory is listed and can go; one leading out is neither.
    qv2::test::writeFile(files.file("capture/kept.pcap"), "kept");
    ASSERT_EQ(::symlink(files.file("capture/kept.pcap").c_str(), files.file("capture/link.pcap").c_str()), 0);
    ASSERT_EQ(::symlink(outside.file("target.pcap").c_str(), files.file("capture/out.pcap").c_str()), 0);
    ASSERT_TRUE(waitFor(api, "/api/files", [](const json& j) { return j.contains("capture") && j["capture"].size() == 3; }));

    const std::string base = api.url("/api/files");
    struct Case {
        std::string args;
        int status;
    };
    const Case cases[] = {
        {base, 403},
        {base + "/capture", 403},
        {base + "x", 404},
        {base + "/other/x", 404},
        {base + "/capturex", 404},
        {base + "/capture/nothing.pcap", 404},
        {"--path-as-is " + base + "/capture/../../" + outside.path().substr(1) + "/x", 404},
        {base + "/capture/..%2F..%2Fx", 404},
        {base + "/capture/trace.pcap", 200},
        {base + "/capture/trace.pcap", 404},
        {base + "/capture/link.pcap", 200},
        {base + "/capture/out.pcap", 404},
    };
    for (const Case& k : cases) {
        const Reply r = curl("-X DELETE " + admin + " " + k.args);
        EXPECT_EQ(r.status, k.status) << k.args;
    }
    EXPECT_FALSE(std::filesystem::exists(files.file("capture/trace.pcap")));
    EXPECT_FALSE(std::filesystem::is_symlink(files.file("capture/link.pcap")));
    EXPECT_EQ(qv2::test::readFile(files.file("capture/kept.pcap")), "kept");
    EXPECT_EQ(qv2::test::readFile(outside.file("target.pcap")), "target");
    EXPECT_EQ(qv2::test::readFile(outside.file("x")), "x");

    // With the file server off every file deletion is 405.
    api.reconfigureApi(httpOnly(port));
    EXPECT_EQ(curl("-X DELETE " + admin + " " + base + "/capture/x").status, 405);
}

// Every PUT and DELETE route: no credentials 401 with the challenge, a reader 403, a
// writer and a local request in solo mode get past the authorisation.
TEST(ApiAuthorisation, EveryPutAndDeleteRoute)
{
    const std::pair<const char*, const char*> routes[] = {
        {"PUT", "/api/config"},
        {"PUT", "/api/current/devices/$1/custom"},
        {"PUT", "/api/current/scopes/$1/custom"},
        {"PUT", "/api/current/instances/$1/custom"},
        {"PUT", "/api/current/segments/$1"},
        {"PUT", "/api/cache/vendors"},
        {"PUT", "/api/cache/grandmasters"},
        {"DELETE", "/api/current/scopes/$1"},
        {"DELETE", "/api/files/capture/x"},
    };
    // The body is JSON, but no valid document: past the authorisation it is refused.
    const std::string body = "{\"api\": 5}";
    const auto passed = [](int status) { return status == 400 || status == 404 || status == 405; };
    {
        ApiService api(httpOnly(freePort()));
        for (const auto& [method, path] : routes) {
            SCOPED_TRACE(std::string(method) + " " + path);
            const Reply none = send(method, api.url(path), body, "");
            EXPECT_EQ(none.status, 401);
            EXPECT_EQ(none.has("www-authenticate") ? none.headers.at("www-authenticate") : "",
                      "Basic realm=\"Access to the REST API\", charset=\"UTF-8\"");
            EXPECT_EQ(send(method, api.url(path), body, reader).status, 403);
            EXPECT_PRED1(passed, send(method, api.url(path), body).status);
        }
    }
    // One service per process: the solo one comes second.
    ApiService solo(json::object(), static_cast<std::uint32_t>(freePort()), static_cast<std::uint32_t>(getpid()));
    for (const auto& [method, path] : routes)
        EXPECT_PRED1(passed, send(method, solo.url(path), body, "").status) << method << " " << path;
}

} // namespace
} // namespace api_put_test
