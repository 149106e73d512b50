// Appliances that publish their state over plain GETs: Luminex and KORVEX ("/api"),
// veloBrix ("/api/state") and Cisco Catalyst (four RESTCONF GETs per query).
#pragma once

#include "supervision/WebAPI.h"

namespace qv2::supervision::interface {

class RESTAPI : public WebAPI {
public:
    RESTAPI(Appliance* owner, const nlohmann::json& interfaceObject);

    void buildRequest(RequestEntry& entry, std::uint64_t sequenceId) override;
    nlohmann::json parseResponse(const nlohmann::json& answer, std::uint64_t sequenceId) override;

    nlohmann::json answers; // supervision thread; this query's answers
};

} // namespace qv2::supervision::interface
