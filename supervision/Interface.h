// The interface an appliance talks through: the base the appliance sees, its factory and
// the log of the requests of the last query.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "supervision/RequestEntry.h"

namespace qv2::supervision {
class Appliance;
}

namespace qv2::supervision::interface {

struct InterfaceType {
    enum : std::int32_t { invalid = -1, restApi = 0, jsonRpc = 1 };
};
// "REST-API", "JSON-RPC", "invalid" otherwise.
const char* interfaceTypeName(std::int32_t type);

class Interface {
public:
    Interface(Appliance* owner, std::int32_t type) : owner(owner), type(type) {}
    virtual ~Interface() = default;
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    virtual bool valid() const { return type != InterfaceType::invalid; }
    // One query; false with errorText set on failure. Supervision thread.
    virtual bool query(std::uint64_t sequenceId, std::string& errorText) = 0;
    virtual nlohmann::json toJson(bool withStatus) const = 0;
    virtual void releaseClient() = 0;
    // Cuts an in-flight query short and refuses new ones until clearAbort. Any thread.
    virtual void abort() = 0;
    virtual void clearAbort() = 0;

    // An interface for the "type" ("REST-API", "JSON-RPC", case ignored) and "config" of
    // object; null when either is missing or mistyped or the type is unknown.
    static std::unique_ptr<Interface> create(Appliance* owner, const nlohmann::json& object);
    // {"config": config, "type": name of this interface's type}.
    nlohmann::json wrapConfig(nlohmann::json config) const;

    Appliance* owner;                      // not owned
    const std::int32_t type;
    std::vector<RequestEntry> requests;    // supervision thread
    nlohmann::json lastResult;             // supervision thread
};

} // namespace qv2::supervision::interface
