// The supervision through the service: the written-back credentials, GET /api/supervision
// for writers and readers, the reset with the capture data, and no secret in any log line.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/ApiService.h"
#include "api/Secrets.h"
#include "core/Quorvane.h"
#include "foundation/Crypto.h"
#include "support/AppliancePeer.h"

namespace supervision_api_test {

using namespace qv2::test;
using nlohmann::json;

const std::string plainPassword = "pl\"ain$pw";

json readJsonFile(const std::string& path)
{
    std::ifstream in(path);
    return json::parse(in, nullptr, false);
}

TEST(SupervisionApi, ThroughTheService)
{
    const int apiPort = freePort();
    const json apiSection = {{"http", {{"enabled", true}, {"port", apiPort}}}};
    ApiService api(apiSection);
    const std::string admin = basicHeader("admin:secret");
    const std::string reader = basicHeader("reader:read");
    EXPECT_EQ(curl(admin + " " + api.url("/api/supervision")).status, 404);

    AppliancePeer::Options options;
    options.fixture = std::string(QV_SOURCE_DIR) + "/tests/fixtures/supervision/zelmar-velobrix.json";
    options.scenario = api.dir.file("scenario.json");
    options.log = api.dir.file("peer.jsonl");
    options.auth = "admin:" + plainPassword;
    AppliancePeer peer(options);
    ASSERT_NE(peer.port(), 0);

    json document = api.service->getConfig();
    document["logging"]["file"]["severity"] = "eleven";
    document["supervision"] = {
        {"appliances",
         {{{"type", "Zelmar veloBrix"},
           {"address", "127.0.0.1"},
           {"interval", 1},
           {"interface",
            {{"type", "REST-API"},
             {"config",
              {{"https", false}, {"port", peer.port()}, {"authType", "BasicAuth"}, {"username", "admin"},
               {"password", plainPassword}}}}}}}}};
    api.service->setConfig(document, api.configFile);
    // The file never holds the plain password.
    const json written = readJsonFile(api.configFile)["supervision"]["appliances"][0]["interface"]["config"];
    EXPECT_EQ(written["salt"].get<std::string>().size(), 16u);
    EXPECT_EQ(written["password"].get<std::string>().size(), 32u);
    api.service->applyConfig(0);

    // Wait for two recorded queries (the peer answers with a complete time server).
    json shown;
    for (int i = 0; i < 200; ++i) {
        shown = curl(admin + " " + api.url("/api/supervision")).json();
        if (shown.is_object() && shown["appliances"][0]["queries"]["count"]["total"].get<int>() >= 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const json& appliance = shown["appliances"][0];
    EXPECT_GE(appliance["queries"]["count"]["total"].get<int>(), 2);
    EXPECT_EQ(appliance["lastError"], "");
    EXPECT_GE(appliance["queries"]["count"]["success"].get<int>(), 1);
    EXPECT_EQ(appliance["lastResponse"]["countDevices"], 1);
    EXPECT_EQ(appliance["lastResponse"]["countInstances"], 3);
    EXPECT_EQ(appliance["interface"]["config"]["password"], written["password"]);
    const json forReader = curl(reader + " " + api.url("/api/supervision")).json();
    EXPECT_EQ(forReader["appliances"][0]["interface"]["config"]["password"], qv2::api::maskedValue);
    EXPECT_TRUE(curl(admin + " " + api.url("/api")).json().contains("supervision"));

    // The reset that goes with erasing the capture data zeroes the counts.
    api.service->stopSupervision();
    api.service->eraseCaptureData();
    shown = curl(admin + " " + api.url("/api/supervision")).json();
    EXPECT_EQ(shown["appliances"][0]["queries"]["count"]["total"], 0);
    EXPECT_FALSE(shown["appliances"][0].contains("lastResponse"));
    api.service->startSupervision();

    // Neither the password nor its Basic token shows in the log, even at "eleven".
    const std::string log = api.newLog();
    EXPECT_NE(log.find("Successfully created Web API client"), std::string::npos);
    EXPECT_EQ(log.find(plainPassword), std::string::npos);
    std::string token = "admin:" + plainPassword;
    ASSERT_TRUE(qv2::base64Encode(token));
    EXPECT_EQ(log.find(token), std::string::npos);
}

} // namespace supervision_api_test
