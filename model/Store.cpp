// The store document of "cache": what the user customised and the ids of the objects it
// knows, written to and read back from the store file.
#include <nlohmann/json.hpp>

#include "capture/PtpVocabulary.h"
#include "foundation/Memory.h"
#include "model/Dataset.h"

namespace qv2::model {

namespace {

// A scope entry that could never describe a captured scope.
bool isUsableScope(const Scope& scope)
{
    if (scope.version == PtpVersion::invalid || scope.version == PtpVersion::any)
        return false;
    if (scope.protocol == Transport::invalid || scope.protocol == Transport::any)
        return false;
    return scope.version != PtpVersion::v1 || !scope.subdomainText().empty();
}

const nlohmann::json* arrayAt(const nlohmann::json& document, const char* key)
{
    const auto found = document.find(key);
    return found != document.end() && found->is_array() ? &*found : nullptr;
}

} // namespace

nlohmann::json Dataset::toJson()
{
    if (isCurrent())
        return viewJson();
    auto lock = lockData();
    nlohmann::json document = nlohmann::json::object();
    nlohmann::json& deviceEntries = document["devices"] = nlohmann::json::array();
    for (Device* device : devices.items())
        deviceEntries.push_back(device->toStoreJson());
    nlohmann::json& vendorEntries = document["vendors"] = nlohmann::json::array();
    // Records for unregistered OUIs come back with their devices; storing them would
    // grow the file with every clock ever seen.
    for (const Vendor* vendor : vendors.items())
        if (!vendor->isUnknownOuiRecord())
            vendorEntries.push_back(vendor->toJson(-1, false));
    document["grandmasters"] = custom;
    nlohmann::json& segmentEntries = document["segments"] = nlohmann::json::array();
    for (const Segment* segment : segments.items())
        segmentEntries.push_back(segment->toJson(-1, false));
    nlohmann::json& scopeEntries = document["scopes"] = nlohmann::json::array();
    for (const Scope* scope : scopes.items())
        scopeEntries.push_back(scope->toStoreJson());
    nlohmann::json& instanceEntries = document["instances"] = nlohmann::json::array();
    for (const Instance* instance : instances.items())
        instanceEntries.push_back(instance->toStoreJson());
    return document;
}

void Dataset::loadStore(const nlohmann::json& document)
{
    if (isCurrent())
        return;
    auto lock = lockData();
    clear(false);
    // Anything but an object reads as an empty document.
    static const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json& doc = document.is_object() ? document : empty;

    // Later entries for an object already read could never be found: they are dropped.
    if (const nlohmann::json* entries = arrayAt(doc, "devices"))
        for (const auto& entry : *entries) {
            auto* device = new Device(this, entry);
            if (isClockIdentityEmpty(device->clockIdentity) || findDevice(device->clockIdentity))
                delete device;
            else {
                devices.pushBack(device);
                noteDeviceAppended(device);
            }
        }

    const auto vendorList = doc.find("vendors");
    loadVendors(vendorList != doc.end() ? *vendorList : nlohmann::json::array());

    const auto grandmasters = doc.find("grandmasters");
    setCustom(grandmasters != doc.end() ? *grandmasters : nlohmann::json::array());

    if (const nlohmann::json* entries = arrayAt(doc, "segments"))
        for (const auto& entry : *entries) {
            auto* segment = new Segment(this, entry);
            if (segment->id == 0xFFFF || segments.findById(segment->id, nullptr, 1))
                delete segment;
            else
                segments.pushBack(segment);
        }

    if (const nlohmann::json* entries = arrayAt(doc, "scopes"))
        for (const auto& entry : *entries) {
            auto* scope = new Scope(this, entry);
            if (!isUsableScope(*scope) || findScope(*scope))
                delete scope;
            else
                scopes.pushBack(scope);
        }

    // Devices come first: an instance entry names its device by clock identity.
    if (const nlohmann::json* entries = arrayAt(doc, "instances"))
        for (const auto& entry : *entries) {
            const std::size_t knownDevices = devices.size(), knownVendors = vendors.size();
            auto* instance = new Instance(this, nullptr, PortIdentity::placeholderPort, nullptr);
            instance->fromStoreJson(entry);
            Device* device = instance->device;
            if (device && instance->portNumber <= 0xFFFD &&
                !findInstance(device->clockIdentity, instance->portNumber, nullptr)) {
                instances.pushBack(instance);
                device->addInstance(instance);
                continue;
            }
            instance->device = nullptr;
            delete instance;
            // A device made only for a dropped entry, and its vendor record, were never in
            // the document.
            while (devices.size() > knownDevices)
                devices.popBack();
            while (vendors.size() > knownVendors)
                vendors.popBack();
        }
}

void Dataset::setCustom(const nlohmann::json& value)
{
    custom = value;
}

} // namespace qv2::model
