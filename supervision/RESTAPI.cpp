// GET requests of the REST appliances and the collection of their answers.
#include "supervision/RESTAPI.h"

#include "core/ConfigVocabulary.h"
#include "supervision/Appliance.h"

namespace qv2::supervision::interface {

namespace {

// The four RESTCONF GETs of a Cisco Catalyst query, in sending order.
constexpr const char* catalystPaths[] = {
    "/restconf/data/Cisco-IOS-XE-native:native/version",
    "/restconf/data/Cisco-IOS-XE-native:native/hostname",
    "/restconf/data/Cisco-IOS-XE-platform-oper:components",
    "/restconf/data/Cisco-IOS-XE-switch-ptp-oper:switch-ptp-oper-data",
};

} // namespace

RESTAPI::RESTAPI(Appliance* owner, const nlohmann::json& interfaceObject) : WebAPI(owner, interfaceObject, 0)
{
    // Only a Catalyst query takes several requests. The count follows the path table, and it also
    // makes parseResponse collect answers instead of replacing them.
    if (owner && owner->type == ApplianceType::ciscoCatalyst)
        requestsPerQuery = static_cast<std::int32_t>(std::size(catalystPaths));
}

void RESTAPI::buildRequest(RequestEntry& entry, std::uint64_t)
{
    entry = RequestEntry{};
    entry.method = "GET";
    entry.contentType = "application/json";
    switch (owner ? owner->type : ApplianceType::invalid) {
    case ApplianceType::luminexGigaCoreGen2:
    case ApplianceType::zelmarKorvex:
        entry.path = "/api";
        break;
    case ApplianceType::zelmarVeloBrix:
        entry.path = "/api/state";
        break;
    case ApplianceType::ciscoCatalyst:
        entry.contentType = "application/yang-data+json";
        // The number of requests already held selects the path: with none held the version is
        // asked for, with three the PTP data. The new entry must therefore be added after this
        // call. Once the table is used up, the path stays unset.
        if (requests.size() < std::size(catalystPaths))
            entry.path = catalystPaths[requests.size()];
        break;
    default:
        break;
    }
}

nlohmann::json RESTAPI::parseResponse(const nlohmann::json& answer, std::uint64_t)
{
    if (requestsPerQuery < 2) {
        answers = answer;
    } else {
        // With one request held, this is the first answer of a query, so the collection starts
        // afresh and nothing from the previous query remains.
        if (requests.size() == 1)
            answers = nlohmann::json::array();
        answers.push_back(answer);
    }
    // During a Catalyst query this is the collection so far: one element after the first answer,
    // four after the last, in the order they arrived.
    return answers;
}

} // namespace qv2::supervision::interface
