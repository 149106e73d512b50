// Each appliance type end to end over loopback: the peer answers from the type's fixture,
// the service polls it, and the REST API shows the status, the device with its
// instances, scopes, interface names and parent links, and the detection events. What
// to expect comes from the fixture's expected records.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/ConfigVocabulary.h"
#include "core/Quorvane.h"
#include "event/Event.h"
#include "model/PtpTypes.h"
#include "model/Scope.h"
#include "support/AppliancePeer.h"
#include "support/ApiService.h"
#include "support/SupervisionRecordDump.h"

namespace supervision_end_to_end_test {

using namespace qv2::test;
using nlohmann::json;

// Runs the whole chain for each appliance type: a peer serves the fixture, the service polls it,
// and the REST API is read back and compared with the fixture's expected records. For each pair of
// fixture and type the test writes a supervision section, waits for the first successful query,
// then checks the counts, the current view and the events. The comparison follows ids through the
// view, from a clock's device to its instances and from there to scope, parent and grandmaster.
// Look-ups return pointers into the JSON they were given, so that JSON must outlive them.
const json* findElement(const json& list, const char* key, const json& value)
{
    // A member that is not an array counts as having no match, so the caller reports a failed
    // expectation.
    if (!list.is_array())
        return nullptr;
    for (const json& element : list)
        if (element.is_object() && element.value(key, json()) == value)
            return &element;
    return nullptr;
}

bool hasEvent(const json& events, std::int32_t kind)
{
    for (const json& event : events)
        if (event.is_object() && event.value("event", json()) == qv2::event::eventKindDisplayName(kind))
            return true;
    return false;
}

// An instance is made for a port with a number and a state; a scope for one with a
// transport, a version and (PTPv2) a domain of 0 to 255.
bool portHasScope(const json& port)
{
    const int version = port["version"];
    const int domain = port["domainNumber"];
    // Versions 2 and 18 are judged by their domain number, other versions by their subdomain name.
    // A version 2 port with domain -1 has no scope, nor has a version 1 port with an empty
    // subdomain.
    return port["transport"] != 0 && version != 0 &&
           ((version == 2 || version == 18) ? domain >= 0 && domain <= 255 : port["subdomainName"] != "");
}

void checkDeviceAndInstances(const json& current, const json& clock, const json& portConfigs, const std::string& what)
{
    const json* device = findElement(current["devices"], "clockID", clock["identity"]);
    // A failed assertion leaves just this helper; the caller still goes on to the next clock.
    ASSERT_NE(device, nullptr) << what << ": no device " << clock["identity"];
    // An empty expected text means that the fixture reports nothing for the field, so there is
    // nothing to compare.
    for (const char* key : {"modelName", "hardwareRevision", "softwareRevision", "firmwareRevision"})
        if (clock[key] != "") {
            EXPECT_EQ((*device)[key], clock[key]) << what << " " << key;
        }
    if (clock["hostName"] != "") {
        EXPECT_EQ((*device)["alias"], clock["hostName"]) << what;
    }
    // A name appears in the device's mappings under its interface index, so configs of other
    // clocks, without an index or without a name are left out.
    for (const json& config : portConfigs)
        if (config["clockID"] == clock["identity"] && config["interfaceIndex"] != 0 && config["name"] != "") {
            const json* mapping = findElement((*device)["portMappings"], "id", config["interfaceIndex"]);
            ASSERT_NE(mapping, nullptr) << what << ": interface " << config["name"];
            EXPECT_EQ((*mapping)["name"], config["name"]) << what;
        }
    for (const json& port : clock["ports"]) {
        // These are the defaults for a port whose number or state was not reported; no instance is
        // expected for it.
        if (port["portNumber"] == 0xFFFE || port["portState"] == -1)
            continue;
        const std::string name = what + " port " + port["portNumber"].dump();
        const json* instance = nullptr;
        // An instance is identified by device and port number together, since port numbers repeat
        // between devices. The one-key look-up above cannot do this.
        for (const json& element : current["instances"])
            if (element.value("device", json()) == (*device)["id"] && element.value("port", json()) == port["portNumber"])
                instance = &element;
        ASSERT_NE(instance, nullptr) << name;
        EXPECT_EQ((*instance)["state"], qv2::portStateDisplayName(port["portState"].get<std::int32_t>())) << name;
        if (!portHasScope(port)) {
            EXPECT_TRUE((*instance)["scope"].is_null()) << name;
            continue;
        }
        const json* scope = findElement(current["scopes"], "id", (*instance)["scope"]);
        ASSERT_NE(scope, nullptr) << name;
        EXPECT_EQ((*scope)["domain"], port["domainNumber"]) << name;
        EXPECT_EQ((*scope)["protocol"], qv2::transportName(port["transport"].get<std::int32_t>())) << name;
        if (port["sdoID"] != 0) {
            EXPECT_EQ((*scope)["sdoID"], qv2::model::sdoIdText(port["sdoID"].get<std::uint16_t>())) << name;
        }
        // 0xFFFF marks a port without a VLAN in the records, which the API shows as the text
        // "none".
        EXPECT_EQ((*scope)["vlanID"], port["vlanID"] == 0xFFFF ? json("none") : port["vlanID"]) << name;
        // The port's own parent data, else the clock's, links the instance to its parent.
        const json& parent =
            port["parent"]["grandmasterIdentity"] != "0000000000000000" ? port["parent"] : clock["parent"];
        // Neither the port nor its clock names a grandmaster, so there is no parent link to
        // follow.
        if (parent["grandmasterIdentity"] == "0000000000000000")
            continue;
        // An initializing, faulty, disabled or listening port has no parent, whatever parent
        // data its clock still reports.
        if (port["portState"].get<std::int32_t>() <= 4) {
            EXPECT_TRUE((*instance)["parentDevice"].is_null()) << name;
            continue;
        }
        // The link is a device id, not a clock identity. Finding it in the list also proves that
        // the parent was added as a device of its own.
        const json* parentDevice = findElement(current["devices"], "id", (*instance)["parentDevice"]);
        ASSERT_NE(parentDevice, nullptr) << name;
        EXPECT_EQ((*parentDevice)["clockID"], parent["parentPortIdentity"]["clockID"]) << name;
        // The grandmaster may be a different device from the direct parent, so its link is
        // resolved separately.
        const json* grandmaster = findElement(current["devices"], "id", (*instance)["grandmasterDevice"]);
        ASSERT_NE(grandmaster, nullptr) << name;
        EXPECT_EQ((*grandmaster)["clockID"], parent["grandmasterIdentity"]) << name;
    }
}

TEST(SupervisionEndToEnd, EveryTypeThroughTheService)
{
    // Counts the completed runs, so that the test cannot pass when every fixture was skipped.
    int checked = 0;
    for (const SupervisionFixture& fixture : supervisionFixtures()) {
        const json expected = loadSupervisionExpected(fixture.name);
        if (expected.is_null())
            continue;
        for (const std::int32_t type : fixture.types) {
            const std::string what = fixture.name + " as " + qv2::applianceTypeName(type);
            // A new service for each type keeps devices and events of an earlier run from
            // satisfying the checks of this one.
            ApiService api(json({{"http", {{"enabled", true}, {"port", freePort()}}}}));
            const std::string admin = basicHeader("admin:secret");
            AppliancePeer::Options options;
            options.fixture = supervisionFixturePath(fixture.name);
            options.log = api.dir.file("peer.jsonl");
            AppliancePeer peer(options);
            ASSERT_NE(peer.port(), 0) << what;
            // Relies on the numeric order of the types: those up to this value are set up with
            // JSON-RPC, the later ones with REST-API. A new type has to be placed with this in
            // mind.
            const bool jsonRpc = type <= qv2::ApplianceType::ciscoNexus;
            // Starting from the running configuration keeps the other sections, among them the
            // HTTP port that the requests below need.
            json document = api.service->getConfig();
            document["supervision"] = {
                {"appliances",
                 {{{"type", qv2::applianceTypeName(type)},
                   {"address", "127.0.0.1"},
                   {"interval", 1},
                   {"interface",
                    {{"type", jsonRpc ? "JSON-RPC" : "REST-API"},
                     {"config", {{"https", false}, {"port", peer.port()}, {"authType", "Disabled"}}}}}}}}};
            api.service->setConfig(document, api.configFile);
            api.service->applyConfig(0);

            json status;
            // Waits for at least 30 s in total (300 rounds of 100 ms) but ends with the first
            // success. An answer that is not a JSON object counts as not ready yet.
            for (int i = 0; i < 300; ++i) {
                status = curl(admin + " " + api.url("/api/supervision")).json();
                if (status.is_object() && status["appliances"][0]["queries"]["count"]["success"].get<int>() >= 1)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            const json& appliance = status["appliances"][0];
            // Stops the test here, because without a success there is no last response to compare;
            // the full status goes into the message.
            ASSERT_GE(appliance["queries"]["count"]["success"].get<int>(), 1) << what << ": " << status.dump();
            EXPECT_EQ(appliance["lastError"], "") << what;
            // This count takes in every expected port, also those without a number or state, which
            // get no instance in the current view. The two can therefore differ.
            std::size_t instances = 0;
            for (const json& clock : expected["clocks"])
                instances += clock["ports"].size();
            EXPECT_EQ(appliance["lastResponse"]["countDevices"], expected["clocks"].size()) << what;
            EXPECT_EQ(appliance["lastResponse"]["countInstances"], instances) << what;

            const json current = curl(admin + " " + api.url("/api/current")).json();
            for (const json& clock : expected["clocks"])
                checkDeviceAndInstances(current, clock, expected["portConfigs"], what);
            const json events = curl(admin + " " + api.url("/api/events")).json();
            EXPECT_TRUE(hasEvent(events, qv2::EventKind::deviceDetected)) << what;
            EXPECT_TRUE(hasEvent(events, qv2::EventKind::scopeDetected)) << what;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

} // namespace supervision_end_to_end_test
