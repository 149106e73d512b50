// Fixture road and record dump of the supervision tests.
#include "support/SupervisionRecordDump.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/ConfigVocabulary.h"
#include "supervision/Interface.h"
#include "supervision/WebAPI.h"

namespace qv2::test {

using nlohmann::json;
using namespace qv2::supervision;
using qv2::supervision::interface::RequestEntry;

namespace {

// A missing file gives null, but malformed text gives a discarded value instead, because parse is
// told not to throw. Callers that test only for null do not notice the second case.
json readJsonOrNull(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return nullptr;
    return json::parse(in, nullptr, false);
}

std::string identityText(const ClockIdentity& identity)
{
    return clockIdentityToString(identity);
}

json dumpQuality(const ClockQuality& quality)
{
    // A braced list of pairs that each start with a string becomes a JSON object. valid is turned
    // into a boolean here, so an expected file must say true or false: in this library's
    // comparison the number 1 does not equal true.
    return {{"valid", quality.valid != 0},
            {"priority1", quality.priority1},
            {"clockClass", quality.clockClass},
            {"clockAccuracy", quality.clockAccuracy},
            {"clockVariance", quality.clockVariance},
            {"priority2", quality.priority2},
            {"clockID", identityText(quality.grandmasterIdentity)}};
}

json dumpParent(const ParentData& parent)
{
    return {{"parentPortIdentity",
             {{"clockID", identityText(parent.parentPortIdentity.clockIdentity)},
              {"portNumber", parent.parentPortIdentity.portNumber}}},
            {"parentStats", parent.parentStats},
            {"observedParentOffsetScaledLogVariance", parent.observedParentOffsetScaledLogVariance},
            {"observedParentClockPhaseChangeRate", parent.observedParentClockPhaseChangeRate},
            {"grandmasterPriority1", parent.grandmasterPriority1},
            {"grandmasterClockClass", parent.grandmasterClockClass},
            {"grandmasterClockAccuracy", parent.grandmasterClockAccuracy},
            {"grandmasterClockVariance", parent.grandmasterClockVariance},
            {"grandmasterPriority2", parent.grandmasterPriority2},
            {"grandmasterIdentity", identityText(parent.grandmasterIdentity)}};
}

json dumpPort(const SupervisedPort& port)
{
    // The valid fields of current and timeProperties are dumped in their own type, without the
    // conversion to boolean that dumpQuality makes.
    return {{"portNumber", port.portNumber},
            {"address", port.address},
            {"segmentID", port.segmentID},
            {"portState", port.portState},
            {"delayMechanism", port.delayMechanism},
            {"timestampMechanism", port.timestampMechanism},
            {"transport", port.transport},
            {"vlanID", port.vlanID},
            {"version", port.version},
            {"sdoID", port.sdoID},
            {"domainNumber", port.domainNumber},
            {"subdomainName", port.subdomainName},
            {"current",
             {{"valid", port.current.valid},
              {"stepsRemoved", port.current.stepsRemoved},
              {"offsetFromMaster", port.current.offsetFromMaster},
              {"meanPathDelay", port.current.meanPathDelay}}},
            {"timeProperties",
             {{"valid", port.timeProperties.valid},
              {"currentUtcOffset", port.timeProperties.currentUtcOffset},
              {"flags", port.timeProperties.flags},
              {"timeSource", port.timeProperties.timeSource}}},
            {"localQuality", dumpQuality(port.localQuality)},
            {"parent", dumpParent(port.parent)},
            {"parentAddress", port.parentAddress},
            {"logSyncInterval", port.logSyncInterval},
            {"logAnnounceInterval", port.logAnnounceInterval},
            {"logMinDelayReqInterval", port.logMinDelayReqInterval},
            {"announceReceiptTimeout", port.announceReceiptTimeout}};
}

json dumpClock(const SupervisedClock& clock)
{
    // Starting from an explicit array makes a clock without ports dump as [] rather than null,
    // which an expected empty array would not match.
    json ports = json::array();
    for (const SupervisedPort& port : clock.ports)
        ports.push_back(dumpPort(port));
    return {{"identity", identityText(clock.clockIdentity())},
            {"type", clock.type},
            {"slavePort", clock.slavePort},
            {"localQuality", dumpQuality(clock.localQuality)},
            {"parent", dumpParent(clock.parent)},
            {"parentAddress", clock.parentAddress},
            {"manufacturer", clock.manufacturer},
            {"modelName", clock.modelName},
            {"hardwareRevision", clock.hardwareRevision},
            {"softwareRevision", clock.softwareRevision},
            {"firmwareRevision", clock.firmwareRevision},
            {"hostName", clock.hostName},
            {"ports", std::move(ports)}};
}

json dumpPortConfig(const PortConfig& config)
{
    // As with the ports, an explicit object keeps an empty property map as {} instead of null.
    json properties = json::object();
    for (const auto& [key, value] : config.properties)
        properties[key] = value;
    return {{"name", config.name},
            {"slot", config.slot},
            {"module", config.module},
            {"port", config.port},
            {"subport", config.subport},
            {"clockID", identityText(config.clockID)},
            {"interfaceIndex", config.interfaceIndex},
            {"properties", std::move(properties)}};
}

bool isJsonRpcType(std::int32_t type)
{
    // A range test on the type numbers: it holds only while the types from aristaEosLegacy to
    // ciscoNexus are numbered without a REST type between them.
    return type >= ApplianceType::aristaEosLegacy && type <= ApplianceType::ciscoNexus;
}

// One eAPI or NX-API call answered from the fixture, as the peer does.
json fixtureCall(const json& fixture, const json& command, const json& id, bool nxapi)
{
    // is_string comes first because get<std::string> throws on any other JSON type. Testing
    // contains here also guards the lookup below, since operator[] on a const object must not be
    // given a missing key.
    if (!command.is_string() || !fixture.contains(command.get<std::string>()))
        return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32602}, {"message", "Invalid command"}}}};
    const json& output = fixture[command.get<std::string>()];
    // NX-API wraps the output once more: an output {"a": 1} becomes {"result": {"body": {"a": 1}}}
    // there, and {"result": {"a": 1}} for eAPI.
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", nxapi ? json({{"body", output}}) : output}};
}

// The peer's answer to one request, or null for a 404.
json fixtureAnswer(const json& fixture, const RequestEntry& entry)
{
    if (entry.method == "GET") {
        // GET answers are stored under the method and path joined by a space, while commands are
        // stored under their bare text. A key whose stored value is null reads as a 404 too.
        const auto it = fixture.find("GET " + entry.path);
        return it == fixture.end() ? json() : *it;
    }
    if (entry.path == "/command-api" && entry.body.is_object()) {
        // The body must hold params and id, since both are read through a const reference that
        // cannot insert them. A missing cmds counts as an empty list and yields an empty result
        // array.
        const json commands = entry.body["params"].value("cmds", json::array());
        // One unknown command fails the whole eAPI request: with the first of two commands known
        // and the second not, the answer is a single error and no outputs. The check runs over the
        // full list before any output is collected.
        for (const json& command : commands)
            if (!command.is_string() || !fixture.contains(command.get<std::string>()))
                return fixtureCall(fixture, command, entry.body["id"], false);
        // Outputs carry no command names, so their order must follow the order of cmds.
        json outputs = json::array();
        for (const json& command : commands)
            outputs.push_back(fixture[command.get<std::string>()]);
        return {{"jsonrpc", "2.0"}, {"id", entry.body["id"]}, {"result", std::move(outputs)}};
    }
    // NX-API sends a batch of separate calls, so each gets its own answer and id. An unknown
    // command puts an error in its own element and leaves the others with their results.
    if (entry.path == "/ins" && entry.body.is_array()) {
        json calls = json::array();
        for (const json& call : entry.body)
            calls.push_back(fixtureCall(fixture, call["params"]["cmd"], call["id"], true));
        return calls;
    }
    return nullptr;
}

} // namespace

const std::vector<SupervisionFixture>& supervisionFixtures()
{
    // The legacy and current types of a family share one fixture, so these six files cover eight
    // types.
    static const std::vector<SupervisionFixture> fixtures = {
        {"arista-eos", {ApplianceType::aristaEosLegacy, ApplianceType::aristaEos}},
        {"cisco-nexus", {ApplianceType::ciscoNexusLegacy, ApplianceType::ciscoNexus}},
        {"luminex-gigacore-gen2", {ApplianceType::luminexGigaCoreGen2}},
        {"zelmar-korvex", {ApplianceType::zelmarKorvex}},
        {"zelmar-velobrix", {ApplianceType::zelmarVeloBrix}},
        {"cisco-catalyst", {ApplianceType::ciscoCatalyst}},
    };
    return fixtures;
}

std::string supervisionFixturePath(const std::string& name)
{
    return std::string(QV_SOURCE_DIR) + "/tests/fixtures/supervision/" + name + ".json";
}

json loadSupervisionFixture(const std::string& name)
{
    return readJsonOrNull(supervisionFixturePath(name));
}

json loadSupervisionExpected(const std::string& name)
{
    return readJsonOrNull(std::string(QV_SOURCE_DIR) + "/tests/fixtures/supervision/" + name + ".expected.json");
}

json dumpSupervisionRecords(const SupervisionResponse& response)
{
    // Clocks and port configurations keep the order of the response, and jsonSubsetMismatch
    // compares arrays by index, so a change of order shows up as a difference.
    json clocks = json::array();
    for (const SupervisedClock& clock : response.clocks)
        clocks.push_back(dumpClock(clock));
    json configs = json::array();
    for (const PortConfig& config : response.portConfigs)
        configs.push_back(dumpPortConfig(config));
    return {{"clocks", std::move(clocks)}, {"portConfigs", std::move(configs)}, {"isComplete", response.isComplete()}};
}

std::unique_ptr<Appliance> makeFixtureAppliance(std::int32_t type)
{
    // The appliance is built from a JSON entry through its constructor. The interface type has to
    // suit the appliance type, because answerFromFixture returns null for an interface that is not
    // a WebAPI.
    const json entry = {
        {"type", applianceTypeName(type)},
        {"address", "127.0.0.1"},
        {"interval", 1},
        {"segmentID", fixtureSegmentID},
        {"interface",
         {{"type", isJsonRpcType(type) ? "JSON-RPC" : "REST-API"},
          {"config", {{"https", false}, {"port", 1}, {"authType", "Disabled"}}}}}};
    return std::make_unique<Appliance>(0, entry);
}

json answerFromFixture(Appliance& appliance, const json& fixture, std::uint64_t sequenceId)
{
    auto* web = dynamic_cast<interface::WebAPI*>(appliance.interface.get());
    if (!web)
        return nullptr;
    // requests and lastResult carry state from one request to the next, so what an earlier query
    // left is dropped first. Otherwise a second call on the same appliance would start with a full
    // request list and skip the loop.
    web->requests.clear();
    web->lastResult = nullptr;
    // The number of recorded requests is the loop counter. For a query of two requests,
    // buildRequest runs with 0 and then 1 recorded, and parseResponse with 1 and then 2, since
    // each is recorded before its answer is parsed.
    while (static_cast<std::int32_t>(web->requests.size()) < web->requestsPerQuery) {
        RequestEntry entry;
        web->buildRequest(entry, sequenceId);
        if (entry.method.empty() || entry.path.empty())
            return nullptr;
        const json answer = fixtureAnswer(fixture, entry);
        web->requests.push_back(entry);
        if (answer.is_null())
            return nullptr;
        web->lastResult = web->parseResponse(answer, sequenceId);
        // An empty object or array counts as a failed query just like null, but a scalar such as 0
        // or false passes.
        if (web->lastResult.is_null() || (web->lastResult.is_structured() && web->lastResult.empty()))
            return nullptr;
    }
    return web->lastResult;
}

SupervisionResponse parseFromFixture(Appliance& appliance, const json& fixture)
{
    // At most two rounds. A fresh appliance whose answer lists two interfaces differs from its
    // empty stored list, so the list is stored and round 0 repeats. Round 1 normally finds the
    // same list and returns; if it differs again, it is stored but not asked for a third time.
    for (int attempt = 0;; ++attempt) {
        SupervisionResponse response;
        // parse() takes no arguments, so the response's fields are filled before it is called.
        // owner is a plain pointer, so the appliance must outlive any use of it through the
        // response.
        response.owner = &appliance;
        response.address = appliance.address;
        response.interval = appliance.interval;
        response.interfaceType = appliance.interface ? appliance.interface->type : -1;
        response.segmentID = appliance.segmentID;
        response.data = answerFromFixture(appliance, fixture);
        response.parse();
        if (appliance.type <= ApplianceType::luminexGigaCoreGen2 &&
            !samePortConfigs(response.portConfigs, appliance.portConfigs)) {
            appliance.portConfigs = response.portConfigs;
            if (attempt == 0)
                continue;
        }
        return response;
    }
}

json parsedFixtureDump(const std::string& name, std::int32_t type, const json& patch)
{
    json fixture = loadSupervisionFixture(name);
    if (!patch.empty()) {
        try {
            // patch returns a changed copy and throws if an operation fails, so a partly applied
            // patch never reaches the parser.
            fixture = fixture.patch(patch);
        } catch (const json::exception& error) {
            ADD_FAILURE() << name << ": patch " << patch.dump() << " does not apply: " << error.what();
            return nullptr;
        }
    }
    return parsedFixtureDump(fixture, type);
}

json parsedFixtureDump(const json& fixture, std::int32_t type)
{
    // A new appliance for each dump keeps an interface list stored by an earlier parse from
    // influencing this one. It lives until the dump is finished, as the response points to it.
    auto appliance = makeFixtureAppliance(type);
    return dumpSupervisionRecords(parseFromFixture(*appliance, fixture));
}

std::string jsonSubsetMismatch(const json& actual, const json& expected, const std::string& path)
{
    // Extra keys in actual are ignored, so an expected {} accepts any object. With an expected
    // {"clocks": [{"type": 1}]} and an actual type of 2, the recursion builds the path step by
    // step and returns "/clocks/0/type: expected 1, got 2".
    if (expected.is_object()) {
        if (!actual.is_object())
            return path + ": expected an object, got " + actual.dump();
        for (const auto& [key, value] : expected.items()) {
            const auto it = actual.find(key);
            if (it == actual.end())
                return path + "/" + key + ": missing";
            std::string mismatch = jsonSubsetMismatch(*it, value, path + "/" + key);
            if (!mismatch.empty())
                return mismatch;
        }
        return "";
    }
    if (expected.is_array()) {
        // Arrays get no subset treatment at their own level: a surplus element is a mismatch. The
        // equal length also keeps the index into actual within bounds below.
        if (!actual.is_array() || actual.size() != expected.size())
            return path + ": expected " + std::to_string(expected.size()) + " elements, got " + actual.dump();
        for (std::size_t i = 0; i < expected.size(); ++i) {
            std::string mismatch = jsonSubsetMismatch(actual[i], expected[i], path + "/" + std::to_string(i));
            if (!mismatch.empty())
                return mismatch;
        }
        return "";
    }
    // Scalars and null must be equal. Numbers compare by value, so 1 matches 1.0 but not true or
    // "1".
    if (actual != expected)
        return path + ": expected " + expected.dump() + ", got " + actual.dump();
    return "";
}

} // namespace qv2::test
