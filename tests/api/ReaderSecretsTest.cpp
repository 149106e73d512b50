// A user without write access reads every GET route of a service that holds every kind of
// secret (account hashes and salts, SMTP and SNMP passwords, remote-capture keys, a switch
// password), before and while a supervisor runs: no secret text reaches the reader, and the
// openssl command line recovers the switch password from what a writer sees, never from
// what a reader sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "support/ApiService.h"
#include "core/Quorvane.h"
#include "support/AppliancePeer.h"

namespace reader_secrets_test {
namespace {

using nlohmann::json;
using qv2::test::ApiService;
using qv2::test::basicHeader;
using qv2::test::curl;
using qv2::test::freePort;

const std::string admin = basicHeader("admin:secret");
const std::string reader = basicHeader("reader:read");

// The key every installation enciphers stored switch passwords with.
const std::string credentialKey = "qzv7K#mT&Rbw3N!XG$HJn~%Y*h5(d^E)";

const std::string switchPassword = "sw1tch-Pa55word";
const std::string smtpPassword = "smtp-Pa55word-x7";
const std::string snmpCommunity = "snmp-c0mmunity-x7";
const std::string snmpAuthPassword = "snmp-auth-Pa55-x7";
const std::string snmpPrivPassword = "snmp-priv-Pa55-x7";
const std::string serverKey = "S3rverKey-0123456789abcdefghijkl";  // 32 characters
const std::string clientKey = "C1ientKey-0123456789abcdefghijkl";

std::string hex(const std::string& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// What the openssl command line deciphers from a stored (password, salt) pair with the
// built-in key; "" when it cannot (not hex, wrong padding, ...).
std::string opensslDecipher(const std::string& cipherHex, const std::string& salt)
{
    if (cipherHex.empty() || cipherHex.size() % 2 != 0 || salt.size() < 16)
        return {};
    std::string cipher;
    for (std::size_t i = 0; i < cipherHex.size(); i += 2) {
        const std::string pair = cipherHex.substr(i, 2);
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return {};
        cipher += static_cast<char>(std::stoi(pair, nullptr, 16));
    }
    qv2::test::TempDir dir;
    qv2::test::writeFile(dir.file("cipher"), cipher);
    int status = -1;
    const std::string plain = qv2::test::run("openssl enc -d -aes-256-cbc -K " + hex(credentialKey) + " -iv "
                                                 + hex(salt.substr(0, 16)) + " -in " + dir.file("cipher")
                                                 + " 2>/dev/null",
                                             &status);
    return status == 0 ? plain : std::string();
}

// Every object below value that holds a "password" and a "salt" string.
void collectPairs(const json& value, std::vector<std::pair<std::string, std::string>>& pairs)
{
    if (value.is_object()) {
        const auto password = value.find("password");
        const auto salt = value.find("salt");
        if (password != value.end() && salt != value.end() && password->is_string() && salt->is_string())
            pairs.emplace_back(password->get<std::string>(), salt->get<std::string>());
    }
    if (value.is_structured())
        for (const json& element : value)
            collectPairs(element, pairs);
}

json readJsonFile(const std::string& path)
{
    std::ifstream in(path);
    return json::parse(in, nullptr, false);
}

// The document with a secret of every kind; the switch peer answers at port.
json withSecrets(json document, int peerPort)
{
    document["event"]["notifiers"] = {
        {{"type", "smtp"},
         {"events", json::array()},
         {"config",
          {{"smarthost", "127.0.0.1"},
           {"port", 1},
           {"sender", "qv@example.org"},
           {"recipients", {"ops@example.org"}},
           {"authentication", {{"enabled", true}, {"username", "mailer"}, {"password", smtpPassword}}}}}},
        {{"type", "snmp"},
         {"events", json::array()},
         {"config", {{"version", "SNMPv2c"}, {"receiver", "127.0.0.1"}, {"port", 1}, {"community", snmpCommunity}}}},
        {{"type", "snmp"},
         {"events", json::array()},
         {"config",
          {{"version", "SNMPv3"},
           {"receiver", "127.0.0.1"},
           {"port", 1},
           {"securityName", "qv"},
           {"securityLevel", "authPriv"},
           {"authProtocol", "SHA"},
           {"authPassword", snmpAuthPassword},
           {"privProtocol", "AES128"},
           {"privPassword", snmpPrivPassword}}}}};
    document["remote"] = {{"enabled", true},
                          {"port", freePort()},
                          {"clients", {{{"address", "127.0.0.2"}, {"encType", "aes-256"}, {"encKey", serverKey}}}}};
    document["capture"] = {
        {"remoteConnections",
         {{{"host", "127.0.0.1"}, {"port", freePort()}, {"encType", "aes-256"}, {"encKey", clientKey}}}}};
    document["supervision"] = {
        {"appliances",
         {{{"type", "Zelmar veloBrix"},
           {"address", "127.0.0.1"},
           {"interval", 1},
           {"interface",
            {{"type", "REST-API"},
             {"config",
              {{"https", false}, {"port", peerPort}, {"authType", "BasicAuth"}, {"username", "admin"},
               {"password", switchPassword}}}}}}}}};
    return document;
}

// Every text of value, keys included.
void collectTexts(const json& value, std::vector<std::string>& texts)
{
    if (value.is_string())
        texts.push_back(value.get<std::string>());
    if (value.is_object())
        for (auto it = value.begin(); it != value.end(); ++it) {
            texts.push_back(it.key());
            collectTexts(*it, texts);
        }
    else if (value.is_array())
        for (const json& element : value)
            collectTexts(element, texts);
}

TEST(ReaderSecrets, NoRouteShowsAReaderASecret)
{
    const int port = freePort();
    ApiService api(json{{"http", {{"enabled", true}, {"port", port}}}});
    api.reconfigureApi({{"http", {{"enabled", true}, {"port", port}}},
                        {"fileServer", {{"enabled", true}, {"directory", api.dir.file("files")}}}});

    qv2::test::AppliancePeer::Options options;
    options.fixture = std::string(QV_SOURCE_DIR) + "/tests/fixtures/supervision/zelmar-velobrix.json";
    options.scenario = api.dir.file("scenario.json");
    options.log = api.dir.file("peer.jsonl");
    options.auth = "admin:" + switchPassword;
    qv2::test::AppliancePeer peer(options);
    ASSERT_NE(peer.port(), 0);

    // Stored, not yet applied: the secrets are in the document, no supervisor runs.
    api.service->setConfig(withSecrets(api.service->getConfig(), peer.port()), api.configFile);
    const json file = readJsonFile(api.configFile);
    const json stored = file["supervision"]["appliances"][0]["interface"]["config"];
    ASSERT_TRUE(stored["password"].is_string() && stored["salt"].is_string()) << stored;
    std::vector<std::string> secrets = {switchPassword, smtpPassword, snmpCommunity, snmpAuthPassword,
                                        snmpPrivPassword, serverKey, clientKey,
                                        stored["password"].get<std::string>(), stored["salt"].get<std::string>()};
    for (const json& user : file["users"])
        for (const char* key : {"password", "salt"})
            secrets.push_back(user[key].get<std::string>());
    secrets.push_back(qv2::test::opensslHash("secret"));
    secrets.push_back(qv2::test::opensslHash("read"));
    // The attack itself works on what is stored: the check below is not empty.
    ASSERT_EQ(opensslDecipher(stored["password"].get<std::string>(), stored["salt"].get<std::string>()),
              switchPassword);

    const std::vector<std::string> routes = {"/api",         "/api/info",    "/api/config",  "/api/supervision",
                                             "/api/captures", "/api/memory", "/api/network", "/api/current",
                                             "/api/cache",   "/api/events",  "/api/files",   "/api/exportProgress",
                                             "/api/solo",    "/api/"};
    const auto checkReader = [&](const char* phase) {
        for (const std::string& route : routes) {
            SCOPED_TRACE(std::string(phase) + " " + route);
            const qv2::test::Reply r = curl(reader + " " + api.url(route));
            EXPECT_TRUE(r.status == 200 || (route == "/api/supervision" && r.status == 404)) << r.status;
            std::vector<std::string> texts = {r.body};
            collectTexts(r.json(), texts);
            for (const std::string& text : texts)
                for (const std::string& secret : secrets)
                    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
            std::vector<std::pair<std::string, std::string>> pairs;
            collectPairs(r.json(), pairs);
            for (const auto& [password, salt] : pairs)
                EXPECT_NE(opensslDecipher(password, salt), switchPassword);
        }
    };
    checkReader("without a running supervisor");
    // The writer sees what the reader may not: each secret but the plain switch password
    // and the client hashes is in the writer's detailed reply.
    std::vector<std::string> forWriter;
    collectTexts(curl(admin + " " + api.url("/api")).json(), forWriter);
    for (std::size_t i = 1; i < secrets.size() - 2; ++i)
        EXPECT_NE(std::find(forWriter.begin(), forWriter.end(), secrets[i]), forWriter.end()) << secrets[i];

    api.service->applyConfig(0);
    json shown;
    for (int i = 0; i < 200; ++i) {
        shown = curl(admin + " " + api.url("/api")).json();
        if (shown.contains("supervision") && shown["supervision"]["appliances"][0].contains("lastResponse"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(shown.contains("supervision")) << shown.dump().substr(0, 400);
    ASSERT_TRUE(shown["supervision"]["appliances"][0].contains("lastResponse"));
    const json running = shown["supervision"]["appliances"][0]["interface"]["config"];
    EXPECT_EQ(opensslDecipher(running["password"].get<std::string>(), running["salt"].get<std::string>()),
              switchPassword);
    const std::set<std::string> known(secrets.begin(), secrets.end());
    for (const char* key : {"password", "salt"})
        if (!known.count(running[key].get<std::string>()))
            secrets.push_back(running[key].get<std::string>());
    // The capture list is built by the apply: its key shows to the writer only.
    EXPECT_NE(curl(admin + " " + api.url("/api/captures")).body.find(clientKey), std::string::npos);
    checkReader("with a running supervisor");
}

} // namespace
} // namespace reader_secrets_test
