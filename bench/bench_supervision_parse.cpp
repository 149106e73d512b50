// Parse of each appliance fixture into clocks, ports and interfaces: the answer as the
// interface hands it over (the fixture answering every request of one query, the Cisco
// Nexus one with its interface list already stored), records rebuilt every iteration.
// And how long the data lock is held while a 64-port answer enters the model, as the
// service applies every complete response (counters p99_us and max_us over the runs;
// the first run creates the devices and instances, the others update them).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ConfigVocabulary.h"
#include "core/Quorvane.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "model/Dataset.h"
#include "supervision/Appliance.h"
#include "supervision/SupervisionResponse.h"
#include "supervision/WebAPI.h"

namespace {

using nlohmann::json;
using namespace qv2::supervision;

// A file that can't be opened leaves the text empty, and that ends like malformed JSON: with
// exceptions switched off in the parse call, the caller gets a discarded value instead of a throw.
json loadParseFixture(const std::string& name)
{
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/fixtures/supervision/" + name + ".json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, false);
}

json rpcEnvelope(const json& id, json result)
{
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// The peer's answer to one request (appliance-peer.py's rules).
json fixtureReply(const json& fixture, const interface::RequestEntry& entry)
{
    // The shape of the reply follows the request. A GET is looked up under its method and path,
    // with null when the fixture has no such key; /command-api gets one envelope holding an array
    // of outputs; any other path is taken as a batch and gets an array with one envelope per call.
    if (entry.method == "GET")
        return fixture.value("GET " + entry.path, json());
    if (entry.path == "/command-api") {
        json outputs = json::array();
        // A command the fixture lacks still adds an empty object, so output number i keeps
        // belonging to command number i.
        for (const json& command : entry.body["params"]["cmds"])
            outputs.push_back(fixture.value(command.get<std::string>(), json::object()));
        return rpcEnvelope(entry.body["id"], std::move(outputs));
    }
    json calls = json::array();
    // Each call keeps its own id, and its output sits one level deeper than above, under "body" in
    // the result.
    for (const json& call : entry.body)
        calls.push_back(rpcEnvelope(call["id"], {{"body", fixture.value(call["params"]["cmd"].get<std::string>(), json::object())}}));
    return calls;
}

std::unique_ptr<Appliance> makeParseAppliance(std::int32_t type)
{
    // This relies on the numeric order of the type constants: a type numbered after ciscoNexus is
    // set up with REST-API.
    const bool jsonRpc = type <= qv2::ApplianceType::ciscoNexus;
    const json entry = {{"type", qv2::applianceTypeName(type)},
                        {"address", "127.0.0.1"},
                        {"interface",
                         {{"type", jsonRpc ? "JSON-RPC" : "REST-API"},
                          {"config", {{"https", false}, {"port", 1}, {"authType", "Disabled"}}}}}};
    return std::make_unique<Appliance>(0, entry);
}

// One query's result from the fixture.
json queryResult(Appliance& appliance, const json& fixture)
{
    auto* web = dynamic_cast<interface::WebAPI*>(appliance.interface.get());
    // The loop below counts stored requests. Without this, a second query on the same appliance,
    // as the Nexus types make, would find the count already reached and return null.
    web->requests.clear();
    json result;
    while (static_cast<std::int32_t>(web->requests.size()) < web->requestsPerQuery) {
        interface::RequestEntry entry;
        web->buildRequest(entry, 1);
        // Storing the entry is what moves the loop on towards requestsPerQuery.
        web->requests.push_back(entry);
        // Each pass overwrites the result, so what the caller gets is the return value of the
        // query's last request.
        result = web->parseResponse(fixtureReply(fixture, entry), 1);
    }
    return result;
}

void parseFixture(benchmark::State& state, const char* name, std::int32_t type)
{
    const json fixture = loadParseFixture(name);
    auto appliance = makeParseAppliance(type);
    SupervisionResponse response;
    response.owner = appliance.get();
    response.interfaceType = appliance->interface->type;
    response.data = queryResult(*appliance, fixture);
    response.parse();
    // The Nexus parse asks for every port once the interface list is known.
    if (type == qv2::ApplianceType::ciscoNexusLegacy || type == qv2::ApplianceType::ciscoNexus) {
        // The list from the first parse has to be stored before the second query, whose answer
        // then replaces the first as the data being timed.
        appliance->portConfigs = response.portConfigs;
        response.data = queryResult(*appliance, fixture);
    }
    std::size_t ports = 0;
    for (auto _ : state) {
        // Emptied so that each iteration builds its records from nothing and doesn't add to or
        // reuse those of the one before.
        response.clocks.clear();
        response.portConfigs.clear();
        response.parse();
        // Reset each time, so the counter reports the ports of one parse and not a sum over the
        // iterations.
        ports = 0;
        for (const SupervisedClock& clock : response.clocks)
            ports += clock.ports.size();
        benchmark::DoNotOptimize(ports);
    }
    state.counters["ports"] = static_cast<double>(ports);
    // Checked after the loop, so it judges the records of the last timed parse.
    if (!response.isComplete())
        state.SkipWithError("fixture parses to an incomplete response");
}

// The two Arista types share one fixture, as do the two Nexus types, so each pair compares two
// request and parse paths over the same device data.
BENCHMARK_CAPTURE(parseFixture, arista_eos_legacy, "arista-eos", qv2::ApplianceType::aristaEosLegacy);
BENCHMARK_CAPTURE(parseFixture, arista_eos, "arista-eos", qv2::ApplianceType::aristaEos);
BENCHMARK_CAPTURE(parseFixture, cisco_nexus_legacy, "cisco-nexus", qv2::ApplianceType::ciscoNexusLegacy);
BENCHMARK_CAPTURE(parseFixture, cisco_nexus, "cisco-nexus", qv2::ApplianceType::ciscoNexus);
BENCHMARK_CAPTURE(parseFixture, luminex_gigacore_gen2, "luminex-gigacore-gen2", qv2::ApplianceType::luminexGigaCoreGen2);
BENCHMARK_CAPTURE(parseFixture, zelmar_korvex, "zelmar-korvex", qv2::ApplianceType::zelmarKorvex);
BENCHMARK_CAPTURE(parseFixture, zelmar_velobrix, "zelmar-velobrix", qv2::ApplianceType::zelmarVeloBrix);
BENCHMARK_CAPTURE(parseFixture, cisco_catalyst, "cisco-catalyst", qv2::ApplianceType::ciscoCatalyst);

// A veloBrix answer with one clock of 64 ports, each a copy of the fixture's first instance.
json sixtyFourPortAnswer()
{
    json answer = loadParseFixture("zelmar-velobrix")["GET /api/state"];
    // This must be a copy: the array it comes from is emptied two lines down through a reference
    // into the same answer.
    const json first = answer["data"]["ptp"]["instances"][0];
    json& instances = answer["data"]["ptp"]["instances"];
    instances = json::array();
    for (int port = 1; port <= 64; ++port) {
        json instance = first;
        // The copies differ only in port number and label: the third has portID 3 and "eth3".
        instance["portDataset"]["portID"] = port;
        instance["intfLabel"] = "eth" + std::to_string(port);
        instances.push_back(std::move(instance));
    }
    return answer;
}

void applyHold(benchmark::State& state)
{
    // The library may call this function several times with growing iteration counts. The static
    // keeps one service across those calls, so devices created by the first are still in the model
    // for the next.
    static qv2::Quorvane* service = [] {
        auto* created = new qv2::Quorvane(0, 0);
        created->memoryStore = new qv2::MemoryStore(64ull << 20, 1ull << 20);
        created->initFinished = true;
        return created;
    }();
    auto appliance = makeParseAppliance(qv2::ApplianceType::zelmarVeloBrix);
    SupervisionResponse response;
    response.owner = appliance.get();
    response.interfaceType = appliance->interface->type;
    response.interval = 1;
    response.data = sixtyFourPortAnswer();
    response.parse();
    // Checked before timing, so that no figures are reported for a smaller answer than the one
    // intended.
    if (response.clocks.size() != 1 || response.clocks[0].ports.size() != 64) {
        state.SkipWithError("the 64-port answer did not parse to 64 ports");
        return;
    }
    // The loop writes its time stamp into requests[0], so one entry must exist.
    response.requests.emplace_back();
    std::vector<double> holds;
    for (auto _ : state) {
        // Each application carries a new wall-clock time, set before the timed section starts.
        timespec_get(&response.requests[0].timestamp, TIME_UTC);
        // The clock is read before the lock is taken and again after the inner block has ended, so
        // a sample covers taking the lock, applying the response and releasing it.
        const auto start = std::chrono::steady_clock::now();
        {
            auto lock = qv2::lockData();
            service->current.applySupervisionResponse(response);
        }
        holds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(holds.begin(), holds.end());
    // With 1000 samples this is index 990, so nine larger ones lie above it. With 100 or fewer it
    // is the last index, and p99_us equals max_us.
    state.counters["p99_us"] = holds[holds.size() * 99 / 100];
    state.counters["max_us"] = holds.back();
}
BENCHMARK(applyHold);

} // namespace
