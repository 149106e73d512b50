// The interface base, its factory and the request log's JSON.
#include "supervision/Interface.h"

#include <strings.h>

#include "supervision/JSONRPC.h"
#include "supervision/JsonRead.h"
#include "supervision/RESTAPI.h"

namespace qv2::supervision::interface {

namespace {

// Maps interface type numbers to names and back, creates the matching interface from its JSON and
// writes configs and logged requests as JSON. create and wrapConfig share this table, so a type
// name written by one can be read by the other.
struct InterfaceTypeRow {
    std::int32_t type;
    const char* name;
};
constexpr InterfaceTypeRow interfaceTypeRows[] = {
    {InterfaceType::restApi, "REST-API"},
    {InterfaceType::jsonRpc, "JSON-RPC"},
};

} // namespace

const char* interfaceTypeName(std::int32_t type)
{
    for (const InterfaceTypeRow& row : interfaceTypeRows)
        if (row.type == type)
            return row.name;
    return "invalid";
}

std::unique_ptr<Interface> Interface::create(Appliance* owner, const nlohmann::json& object)
{
    std::string name;
    const nlohmann::json* config = findMember(object, "config");
    // The config is only checked here; the whole object goes on to the constructor.
    if (!readText(object, "type", name) || !config || !config->is_object())
        return nullptr;
    for (const InterfaceTypeRow& row : interfaceTypeRows) {
        if (strcasecmp(name.c_str(), row.name) != 0)
            continue;
        if (row.type == InterfaceType::restApi)
            return std::make_unique<RESTAPI>(owner, object);
        // Reached by every row other than REST-API, so a new row in the table needs its own branch
        // before this.
        return std::make_unique<JSONRPC>(owner, object);
    }
    return nullptr;
}

nlohmann::json Interface::wrapConfig(nlohmann::json config) const
{
    return {{"config", std::move(config)}, {"type", interfaceTypeName(type)}};
}

nlohmann::json RequestEntry::toJson() const
{
    // Whole seconds only; the fraction of the timestamp is dropped.
    return {{"timestamp", static_cast<std::int64_t>(timestamp.tv_sec)},
            {"method", method},
            {"contentType", contentType},
            {"path", path},
            {"body", body}};
}

} // namespace qv2::supervision::interface
