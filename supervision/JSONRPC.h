// JSON-RPC 2.0 appliances: Arista eAPI ("runCmds" on "/command-api") and Cisco NX-API
// ("cli" batches on "/ins"), with their fixed command lists.
#pragma once

#include "supervision/WebAPI.h"

namespace qv2::supervision::interface {

extern const nlohmann::json aristaEosLegacyCommands;
extern const nlohmann::json aristaEosCommands;
extern const nlohmann::json ciscoNexusLegacyCommands;
extern const nlohmann::json ciscoNexusCommands;

class JSONRPC : public WebAPI {
public:
    JSONRPC(Appliance* owner, const nlohmann::json& interfaceObject) : WebAPI(owner, interfaceObject, 1) {}

    void buildRequest(RequestEntry& entry, std::uint64_t sequenceId) override;
    nlohmann::json parseResponse(const nlohmann::json& answer, std::uint64_t sequenceId) override;

    static nlohmann::json makeEnvelope(const std::string& version, const std::string& method,
                                       nlohmann::json params, std::uint64_t id);
    // The answer's "result" when it is a "2.0" envelope of this id with a non-empty
    // result; null otherwise.
    static nlohmann::json checkEnvelope(const nlohmann::json& answer, const std::string& version, std::uint64_t id);
};

} // namespace qv2::supervision::interface
