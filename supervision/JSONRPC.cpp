// Arista eAPI and Cisco NX-API requests and the check that an answer is ours.
#include "supervision/JSONRPC.h"

#include "core/ConfigVocabulary.h"
#include "supervision/Appliance.h"
#include "supervision/JsonRead.h"

namespace qv2::supervision::interface {

// Each query becomes one POST, and its answer is reduced to bare command outputs. buildRequest
// chooses path, content type and command list from the owner's type: Arista gets its commands in
// one envelope, Nexus a batch with one envelope per command and per configured port. parseResponse
// makes the same choice again and passes the envelopes to checkEnvelope, so both calls need the
// same sequenceId and an unchanged owner type. The order of the lists matters, because outputs are
// told apart by position.
const nlohmann::json aristaEosLegacyCommands = {
    "show version", "show hostname", "show ptp", "show ptp clock", "show ptp parent", "show ptp time-property",
    "show ptp interface vlans", "show ptp source ip"};
const nlohmann::json aristaEosCommands = {"show version",
                                          "show hostname",
                                          "show ptp",
                                          "show ptp local-clock",
                                          "show ptp masters",
                                          "show ptp local-clock time-properties",
                                          "show ptp interface vlans",
                                          "show ptp source ip"};
const nlohmann::json ciscoNexusLegacyCommands = {"show hardware", "show ptp clock", "show ptp brief",
                                                 "show ptp parent", "show ptp time-property"};
const nlohmann::json ciscoNexusCommands = {"show hardware", "show ptp clock", "show ptp detail", "show ptp parent",
                                           "show ptp time-property"};

namespace {

bool isAristaType(std::int32_t type)
{
    return type == ApplianceType::aristaEosLegacy || type == ApplianceType::aristaEos;
}

bool isNexusType(std::int32_t type)
{
    return type == ApplianceType::ciscoNexusLegacy || type == ApplianceType::ciscoNexus;
}

// "show ptp port interface ethernet 1/49" or ".../1/49/2".
std::string nexusPortCommand(const PortConfig& config)
{
    // A negative subport means the port has none and is left out; subport 0 is a real one and
    // gives ".../0".
    std::string text = "show ptp port interface ethernet " + std::to_string(config.slot) + "/" +
                       std::to_string(config.port);
    if (config.subport >= 0)
        text += "/" + std::to_string(config.subport);
    return text;
}

} // namespace

nlohmann::json JSONRPC::makeEnvelope(const std::string& version, const std::string& method, nlohmann::json params,
                                     std::uint64_t id)
{
    // The library turns a braced list into an object when every element is a pair that starts with
    // a string, which is why the pairs need no explicit object call.
    return {{"jsonrpc", version}, {"method", method}, {"params", std::move(params)}, {"id", id}};
}

nlohmann::json JSONRPC::checkEnvelope(const nlohmann::json& answer, const std::string& version, std::uint64_t id)
{
    std::string jsonrpc;
    const nlohmann::json* answerId = findMember(answer, "id");
    const nlohmann::json* result = findMember(answer, "result");
    if (!readText(answer, "jsonrpc", jsonrpc) || jsonrpc != version)
        return nullptr;
    // The parser stores non-negative integers as unsigned, so an echoed id passes this test, while
    // an id sent back as text, as null or as a negative number is refused.
    if (!answerId || !answerId->is_number_unsigned() || answerId->get<std::uint64_t>() != id)
        return nullptr;
    if (!result || isEmptyJson(*result))
        return nullptr;
    return *result;
}

void JSONRPC::buildRequest(RequestEntry& entry, std::uint64_t sequenceId)
{
    entry = RequestEntry{};
    entry.method = "POST";
    // Without an owner neither branch below applies, and the entry keeps just its method, with no
    // path or body set here.
    const std::int32_t applianceType = owner ? owner->type : ApplianceType::invalid;
    if (isAristaType(applianceType)) {
        entry.path = "/command-api";
        entry.contentType = "application/json";
        const nlohmann::json& commands =
            applianceType == ApplianceType::aristaEosLegacy ? aristaEosLegacyCommands : aristaEosCommands;
        // Arista's commands share this one envelope, so the whole list uses a single id.
        entry.body = makeEnvelope("2.0", "runCmds", {{"version", 1}, {"cmds", commands}, {"format", "json"}},
                                  sequenceId);
    } else if (isNexusType(applianceType)) {
        entry.path = "/ins";
        entry.contentType = "application/json-rpc";
        // This is a copy, because the port commands are appended to it and the shared constant
        // lists must stay as they are.
        nlohmann::json commands =
            applianceType == ApplianceType::ciscoNexusLegacy ? ciscoNexusLegacyCommands : ciscoNexusCommands;
        for (const PortConfig& config : owner->portConfigs)
            commands.push_back(nexusPortCommand(config));
        entry.body = nlohmann::json::array();
        // Ids run on through the batch: with sequenceId 40 and two configured ports, the five
        // fixed commands get 40 to 44 and the port commands 45 and 46. parseResponse counts the
        // same way.
        std::uint64_t id = sequenceId;
        for (const nlohmann::json& command : commands)
            entry.body.push_back(makeEnvelope("2.0", "cli", {{"cmd", command}, {"version", 1}}, id++));
    }
}

nlohmann::json JSONRPC::parseResponse(const nlohmann::json& answer, std::uint64_t sequenceId)
{
    const std::int32_t applianceType = owner ? owner->type : ApplianceType::invalid;
    if (isAristaType(applianceType))
        return checkEnvelope(answer, "2.0", sequenceId);
    // The failure results differ in kind (null from checkEnvelope, an empty object here, an empty
    // array at the end), but isEmptyJson holds for all three.
    if (!isNexusType(applianceType) || !answer.is_array())
        return nlohmann::json::object();
    nlohmann::json outputs = nlohmann::json::array();
    bool anyAnswered = false;
    std::uint64_t id = sequenceId;
    for (const nlohmann::json& element : answer) {
        // The expected id rises for failed elements too. If an element is absent from the batch,
        // those after it no longer match their ids and become null instead of passing for another
        // command's output.
        nlohmann::json result = checkEnvelope(element, "2.0", id++);
        // A failed call keeps its place as null: answers are read by position, and one
        // failing port command must not shift the others or lose the clock.
        if (isEmptyJson(result)) {
            outputs.push_back(nullptr);
            continue;
        }
        anyAnswered = true;
        if (result.is_object() && result.size() == 1 && result.contains("body")) {
            // The body is taken out into a value of its own first, since it lives inside the
            // result that is about to be overwritten.
            nlohmann::json body = std::move(result["body"]);
            result = std::move(body);
        }
        outputs.push_back(std::move(result));
    }
    // Not one call of ours answered: the answer is not relatable to the request.
    return anyAnswered ? outputs : nlohmann::json::array();
}

} // namespace qv2::supervision::interface
