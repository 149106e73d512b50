/*
 * Carries custom details across restarts between the live model in current, its copy in cache and
 * the store file. Loading runs from file to cache to current, where objects found in both take
 * over the cached id and custom fields. The store calls run the other way: they copy one change
 * into the cache and write the whole cache out, so their false can mean a refused argument, no
 * store path or a failed write.
 */
#include "core/Quorvane.h"

#include "core/ConfigFile.h"
#include "foundation/Logger.h"
#include "model/Instance.h"

namespace qv2 {

void Quorvane::loadStore(const nlohmann::json& document, const std::string& path)
{
    lockBoth();
    // A null document leaves the cache as it is, but the path is still set below, so that a later
    // save can create the file.
    if (!document.is_null())
        cache.loadStore(document);
    storePath = path;
    for (model::Device* device : current.devices.items())
        device->relinkVendor();
    for (model::Device* twin : cache.devices.items())
        if (model::Device* device = current.findDevice(twin->clockIdentity)) {
            // The href embeds the id, so both change together: id 7 gives /api/current/devices/$7.
            device->id = twin->id;
            device->href = "/api/current/devices/$" + std::to_string(device->id);
            device->copyCustom(*twin);
        }
    for (model::Segment* twin : cache.segments.items())
        if (model::Segment* segment = current.segments.findById(twin->id, nullptr, 1))
            segment->copyCustom(*twin);
    for (model::Scope* twin : cache.scopes.items())
        if (model::Scope* scope = current.findScope(*twin)) {
            scope->id = twin->id;
            scope->href = "/api/current/scopes/$" + std::to_string(scope->id);
            scope->copyCustom(*twin);
        }
    for (model::Instance* twin : cache.instances.items())
        if (twin->device)
            if (model::Instance* instance = current.findInstance(twin->device->clockIdentity, twin->portNumber, nullptr)) {
                // Another "current" instance holding the id keeps it: ids stay unique.
                model::Instance* holder = current.instances.findById(static_cast<std::uint64_t>(twin->id), nullptr, 1);
                if (!holder || holder == instance) {
                    instance->id = twin->id;
                    instance->href = "/api/current/instances/$" + std::to_string(instance->id);
                }
                // Copied even when the id was not taken over: an instance whose stored id 5 is
                // held by another keeps its own id and href.
                instance->copyCustom(*twin);
            }
    unlockStateAndData();
}

bool Quorvane::saveStore()
{
    // Without a path nothing is written or logged, while the cache keeps the change.
    if (storePath.empty())
        return false;
    if (writeDocumentFile(storePath, cache.toJson(), ExistingMode::ownerOnly))
        return true;
    qlog().error("Store file %s could not be written", storePath.c_str());
    return false;
}

bool Quorvane::storeDevice(model::Device* device)
{
    if (!device)
        return false;
    model::Device* twin = cache.getDevice({device->clockIdentity, PortIdentity::placeholderPort}, false);
    twin->id = device->id;
    twin->copyCustom(*device);
    return saveStore();
}

bool Quorvane::storeSegment(model::Segment* segment)
{
    if (!segment)
        return false;
    // The lookup key is the id itself, so unlike for the other kinds no id has to be copied.
    cache.getSegment(segment->id)->copyCustom(*segment);
    return saveStore();
}

bool Quorvane::storeScope(model::Scope* scope)
{
    if (!scope)
        return false;
    model::Scope* twin = cache.getScope(*scope);
    twin->id = scope->id;
    twin->copyCustom(*scope);
    return saveStore();
}

bool Quorvane::storeInstance(model::Instance* instance)
{
    // The device supplies the clock identity, which is half of the instance's key in the cache.
    if (!instance || !instance->device)
        return false;
    model::Device* device = cache.getDevice({instance->device->clockIdentity, PortIdentity::placeholderPort}, false);
    // The device keeps its id too, or the next start would give the live one another.
    device->id = instance->device->id;
    model::Instance* twin = cache.getInstance(device, instance->portNumber, nullptr, false);
    twin->id = instance->id;
    twin->copyCustom(*instance);
    return saveStore();
}

bool Quorvane::storeVendors(const nlohmann::json& array)
{
    cache.loadVendors(array);
    for (model::Device* device : current.devices.items())
        device->relinkVendor();
    return saveStore();
}

bool Quorvane::storeGrandmasters(const nlohmann::json& value)
{
    cache.setCustom(value);
    return saveStore();
}

} // namespace qv2
