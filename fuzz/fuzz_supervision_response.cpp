// libFuzzer target: any bytes as an appliance's answer, run along the road of a real query.
// The first byte picks the appliance type (low three bits) and the interface type (bit 3:
// REST-API or JSON-RPC, so mismatches reach the parsers' shape checks too); the second is
// the number of interfaces the appliance already stores, which the Cisco Nexus requests
// and answers are built from; the rest is the answer text. It is parsed as the interface
// parses a body, checked by the interface for every request of one query, parsed into
// records, tested for completeness, shown, and a complete response is applied to a scratch
// dataset under the data lock.
// Built by scripts/fuzz.sh (cmake -DQV_FUZZ=ON with clang).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ConfigVocabulary.h"
#include "core/Quorvane.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "model/Dataset.h"
#include "supervision/Appliance.h"
#include "supervision/JsonRead.h"
#include "supervision/SupervisionResponse.h"
#include "supervision/WebAPI.h"

namespace {

using nlohmann::json;
using namespace qv2::supervision;

struct SupervisionFuzzService {
    SupervisionFuzzService()
    {
        quorvane = new qv2::Quorvane(0, 0);
        quorvane->memoryStore = new qv2::MemoryStore(64ull << 20, 1ull << 20);
    }
    qv2::Quorvane* quorvane;
};

constexpr std::uint64_t fuzzSequenceId = 1;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static SupervisionFuzzService service;
    if (size < 2)
        return 0;
    const std::int32_t type = data[0] & 7;
    const bool jsonRpc = (data[0] >> 3) & 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    json answer;
    if (!parseBoundedJson(text, answer, interface::webLimits().maxDepth))
        return 0;

    const json entry = {{"type", qv2::applianceTypeName(type)},
                        {"address", "127.0.0.1"},
                        {"segmentID", 7},
                        {"interface",
                         {{"type", jsonRpc ? "JSON-RPC" : "REST-API"},
                          {"config", {{"https", false}, {"port", 1}, {"authType", "Disabled"}}}}}};
    Appliance appliance(0, entry);
    auto* web = dynamic_cast<interface::WebAPI*>(appliance.interface.get());
    if (!web)
        std::abort();
    SupervisedClock stored;
    stored.localQuality.grandmasterIdentity = {0, 1, 2, 0xFF, 0xFE, 3, 4, 5};
    for (unsigned i = 0; i < data[1]; ++i)
        appliance.portConfigs.emplace_back(qv2::ApplianceType::ciscoNexus, stored, "Eth1/" + std::to_string(i + 1));

    // Every request of the query gets the same answer; a result that does not belong to
    // its request ends the query, as on the wire.
    while (static_cast<std::int32_t>(web->requests.size()) < web->requestsPerQuery) {
        interface::RequestEntry request;
        web->buildRequest(request, fuzzSequenceId);
        web->requests.push_back(request);
        web->lastResult = web->parseResponse(answer, fuzzSequenceId);
        if (isEmptyJson(web->lastResult))
            return 0;
    }

    SupervisionResponse response;
    response.owner = &appliance;
    response.address = appliance.address;
    response.interval = appliance.interval;
    response.interfaceType = web->type;
    response.segmentID = appliance.segmentID;
    response.requests = web->requests;
    response.data = web->lastResult;
    response.parse();
    const bool complete = response.isComplete();
    (void)response.toJson().dump();
    if (!complete)
        return 0;
    qv2::model::Dataset scratch;
    {
        auto lock = qv2::lockData();
        scratch.applySupervisionResponse(response);
    }
    return 0;
}
