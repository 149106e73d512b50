#include "model/Dataset.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "foundation/WallClock.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/Scope.h"
#include "model/Segment.h"
#include "model/Vendor.h"

namespace qv2::model {

namespace {

// A packet walk gives up after this many consecutive packets outside the chunk.
constexpr std::uint32_t missLimit = 32;

bool scopeMatches(const Scope* a, const Scope* b)
{
    return !a || !b || a == b;
}

// The service's event list, null without a service.
PointerDeque<event::Event>* eventList()
{
    Quorvane* service = Quorvane::getInstance();
    return service ? &service->events : nullptr;
}

} // namespace

std::int32_t kindListIndex(std::int32_t kind)
{
    return scopeListKind(kind);
}

Dataset::Dataset()
{
    bindPacketLists(kindPackets, &packets);
}

Dataset::~Dataset()
{
    endStatisticsThread();
    watchdogs.stop();
    clear(true);
    reapInstances();
}

bool Dataset::isCurrent() const
{
    Quorvane* service = Quorvane::getInstance();
    if (!service)
        return false;
    auto lock = lockData();
    return this == &service->current;
}

void Dataset::clear(bool keepIds)
{
    auto lock = lockData();
    const bool current = isCurrent();
    if (!keepIds && current) {
        Packet::resetIdCounter();
        Scope::resetIdCounter();
        Device::resetIdCounter();
        Vendor::resetIdCounter();
        Instance::resetIdCounter();
    }
    // Events that outlive the model must not point into it.
    if (current)
        if (auto* events = eventList())
            for (event::Event* event : events->items()) {
                event->packet = nullptr;
                event->scope = nullptr;
                event->device = nullptr;
                event->instance = nullptr;
            }
    // Every watchdog is told to stop before anything it could look at goes.
    ++generation;
    for (Instance* instance : instances.items())
        instance->retire();
    retiredInstances.insert(retiredInstances.end(), instances.items().begin(), instances.items().end());
    instances.setOwner(false);
    instances.clear();
    instances.setOwner(true);
    statistics.lastPacket = nullptr;
    packets.clear();
    for (auto& list : kindPackets)
        list.clear();
    clearStatistics();
    devices.clear();
    deviceHints.clear();
    deviceHintsComplete = false;
    vendors.clear();
    scopes.clear();
    segments.clear();
    custom = nlohmann::json::array();
    instancesRefused = false;
    lastRefusal = {};
    if (!retiredInstances.empty())
        if (Quorvane* service = Quorvane::getInstance())
            service->queueInstanceReap();
}

Scope* Dataset::findScopeForPacket(const Packet& packet)
{
    for (Scope* scope : scopes.items())
        if (scope->matches(packet))
            return scope;
    return nullptr;
}

Scope* Dataset::findScope(const Scope& descriptor)
{
    for (Scope* scope : scopes.items())
        if (scope->equals(descriptor))
            return scope;
    return nullptr;
}

Device* Dataset::findDevice(const ClockIdentity& clockIdentity)
{
    // Every packet looks up its sender: with thousands of devices the walk costs more than
    // the rest of the packet. A hint is used only when the device is still at its position
    // (compared as a pointer before it is read); devices are only appended or removed, and
    // a device's identity never changes, so no earlier device can match it instead.
    const auto keyOf = [](const ClockIdentity& identity) {
        std::uint64_t key = 0;
        std::memcpy(&key, identity.data(), sizeof key);
        return key;
    };
    const std::uint64_t key = keyOf(clockIdentity);
    if (const auto known = deviceHints.find(key); known != deviceHints.end()) {
        // Since the hint was right the device moved to the front by at most the number of
        // devices removed meanwhile: looked for there, the hint is right again.
        DeviceHint& hint = known->second;
        const std::uint64_t moved = devicesRemoved - hint.removedBefore;
        for (std::uint64_t back = 0; back <= moved && back <= hint.index; ++back) {
            const auto at = static_cast<std::uint32_t>(hint.index - back);
            if (at < devices.size() && devices.at(at) == hint.device && hint.device->clockIdentity == clockIdentity) {
                hint.index = at;
                hint.removedBefore = devicesRemoved;
                return devices.at(at);
            }
        }
    } else if (deviceHintsComplete) {
        return nullptr;
    }
    // One walk rebuilds every hint; the first device of an identity is the one found.
    deviceHints.clear();
    Device* found = nullptr;
    for (std::uint32_t i = 0; i < devices.size(); ++i) {
        Device* device = devices.at(i);
        deviceHints.try_emplace(keyOf(device->clockIdentity), DeviceHint{device, i, devicesRemoved});
        if (!found && device->clockIdentity == clockIdentity)
            found = device;
    }
    deviceHintsComplete = true;
    return found;
}

void Dataset::noteDeviceAppended(Device* device)
{
    if (!device)
        return;
    device->listOrder = ++devicesAppended;
    indexCustomChief(*device, -1, device->customChiefId());
    if (!deviceHintsComplete)
        return;
    std::uint64_t key = 0;
    std::memcpy(&key, device->clockIdentity.data(), sizeof key);
    deviceHints[key] = {device, static_cast<std::uint32_t>(devices.size() - 1), devicesRemoved};
}

const std::vector<Device*>& Dataset::customNamersOf(std::int64_t chief) const
{
    static const std::vector<Device*> none;
    const auto it = customNamers.find(chief);
    return it == customNamers.end() ? none : it->second;
}

void Dataset::indexCustomChief(Device& device, std::int64_t before, std::int64_t after)
{
    if (before != -1)
        if (const auto it = customNamers.find(before); it != customNamers.end()) {
            std::erase(it->second, &device);
            if (it->second.empty())
                customNamers.erase(it);
        }
    if (after == -1)
        return;
    std::vector<Device*>& namers = customNamers[after];
    const auto at = std::lower_bound(namers.begin(), namers.end(), device.listOrder,
                                     [](const Device* d, std::uint64_t order) { return d->listOrder < order; });
    namers.insert(at, &device);
}

Instance* Dataset::findInstance(const ClockIdentity& clockIdentity, std::uint16_t portNumber, Scope* scope)
{
    for (Instance* instance : instances.items())
        if (instance->device && instance->device->clockIdentity == clockIdentity &&
            instance->portNumber == portNumber && scopeMatches(instance->scope, scope))
            return instance;
    return nullptr;
}

Instance* Dataset::findInstanceOfDevice(Device* device, std::int32_t portNumber, Scope* scope, bool adoptableOnly)
{
    const bool anyPort = portNumber == -1 || portNumber == PortIdentity::anyPort;
    const auto matches = [&](const Instance* instance) {
        if (instance->device != device || !scopeMatches(instance->scope, scope))
            return false;
        if (anyPort ? instance->portNumber == PortIdentity::placeholderPort : instance->portNumber != portNumber)
            return false;
        return !adoptableOnly || instance->portState == PortState::notEvaluated ||
               instance->portState == PortState::master || instance->portState == PortState::server;
    };
    // Every packet looks up its sender here: with thousands of ports, walking every instance
    // costs more than the rest of the packet. A device lists its instances in the order
    // they joined this list, so its own list gives the same first match.
    if (device) {
        for (Instance* instance : device->instances)
            if (instance->dataset == this && matches(instance))
                return instance;
        return nullptr;
    }
    for (Instance* instance : instances.items())
        if (matches(instance))
            return instance;
    return nullptr;
}

Instance* Dataset::findInstanceByAddress(const std::string& address, Scope* scope)
{
    for (Instance* instance : instances.items())
        if (instance->address == address && scopeMatches(instance->scope, scope))
            return instance;
    return nullptr;
}

std::vector<Instance*> Dataset::siblingInstances(Instance* instance)
{
    auto lock = lockData();
    std::vector<Instance*> siblings;
    const auto sibling = [instance](const Instance* other) {
        return other != instance && other->device == instance->device && scopeMatches(other->scope, instance->scope);
    };
    // A device lists its instances in the order they joined this list: no walk over all.
    if (instance->device) {
        for (Instance* other : instance->device->instances)
            if (other->dataset == this && sibling(other))
                siblings.push_back(other);
        return siblings;
    }
    for (Instance* other : instances.items())
        if (sibling(other))
            siblings.push_back(other);
    return siblings;
}

std::vector<Instance*> Dataset::dependentInstances(Instance* instance)
{
    auto lock = lockData();
    std::vector<Instance*> dependants;
    for (Instance* other : instances.items())
        if (other != instance && (other->parent == instance || other->grandmaster == instance))
            dependants.push_back(other);
    return dependants;
}

Vendor* Dataset::findVendor(const std::string& text)
{
    for (Vendor* vendor : vendors.items())
        if (vendor->matches(text))
            return vendor;
    return nullptr;
}

Vendor* Dataset::findVendorByAliases(const std::vector<std::string>& texts)
{
    for (const std::string& text : texts)
        if (Vendor* vendor = findVendor(text))
            return vendor;
    return nullptr;
}

void Dataset::raise(std::int32_t kind, Scope* scope, Device* device, std::uint16_t port, Instance* instance)
{
    if (!isCurrent())
        return;
    Quorvane::getInstance()->addEvent(
        new event::Event(kind, EventSeverity::info, statistics.lastPacket, scope, device, port, instance), true);
}

Scope* Dataset::getScope(const Scope& descriptor)
{
    if (Scope* scope = findScope(descriptor))
        return scope;
    Scope* scope = descriptor.version == PtpVersion::v1
                       ? new Scope(this, descriptor.protocol, descriptor.subdomainText(), descriptor.vlanId,
                                   descriptor.segmentId)
                       : new Scope(this, descriptor.version, descriptor.protocol, descriptor.domain[0],
                                   descriptor.vlanId, descriptor.sdoId, descriptor.segmentId);
    scopes.pushBack(scope);
    raise(EventKind::scopeDetected, scope, nullptr, PortIdentity::anyPort, nullptr);
    return scope;
}

Scope* Dataset::getScopeForPacket(const Packet& packet)
{
    if (Scope* scope = findScopeForPacket(packet)) {
        if (packet.version != scope->version)
            scope->markCompatibility();
        return scope;
    }
    auto* scope = new Scope(this, packet);
    scopes.pushBack(scope);
    raise(EventKind::scopeDetected, scope, nullptr, PortIdentity::anyPort, nullptr);
    return scope;
}

Device* Dataset::getDevice(const PortIdentity& identity, bool raiseEvent)
{
    if (Device* device = findDevice(identity.clockIdentity))
        return device;
    if (!admits(true))
        return nullptr;
    auto* device = new Device(this, identity);
    devices.pushBack(device);
    noteDeviceAppended(device);
    if (raiseEvent)
        raise(EventKind::deviceDetected, nullptr, device, PortIdentity::anyPort, nullptr);
    return device;
}

Instance* Dataset::getInstance(Device* device, std::uint16_t portNumber, Scope* scope, bool adoptPlaceholder)
{
    Instance* found = nullptr;
    if (portNumber == PortIdentity::placeholderPort) {
        if (device && device->ports.size() == 1)
            found = findInstanceOfDevice(device, -1, nullptr, true);
        if (!found)
            found = findInstanceOfDevice(device, PortIdentity::placeholderPort, nullptr, false);
    } else {
        found = findInstanceOfDevice(device, portNumber, scope, false);
        if (!found && adoptPlaceholder) {
            found = findInstanceOfDevice(device, PortIdentity::placeholderPort, nullptr, true);
            if (found) {
                found->portNumber = portNumber;
                if (found->device)
                    found->device->addPort(portNumber, true);
            }
        }
    }
    if (found)
        return found;
    const std::uint16_t port = portNumber == PortIdentity::anyPort ? PortIdentity::placeholderPort : portNumber;
    if (!admits(false))
        return nullptr;
    auto* instance = new Instance(this, device, port, scope);
    instances.pushBack(instance);
    if (device)
        device->addInstance(instance);
    raise(EventKind::instanceDetected, scope, device, port, instance);
    return instance;
}

bool Dataset::admits(bool device)
{
    // Anyone on a captured link can make up clock identities: their devices and instances
    // are bounded by the memory setting, with one warning per episode of refusals.
    const std::uint64_t limit = instanceLimit();
    if (instances.size() < limit && (!device || devices.size() < limit)) {
        instancesRefused = false;
        return true;
    }
    if (!refusalEpisode())
        qlog().warning("New PTP instances are refused: the memory setting allows %llu",
                       static_cast<unsigned long long>(limit));
    instancesRefused = true;
    lastRefusal = std::chrono::steady_clock::now();
    return false;
}

bool Dataset::refusalEpisode() const
{
    return lastRefusal != std::chrono::steady_clock::time_point{} &&
           std::chrono::steady_clock::now() - lastRefusal < refusalQuiet;
}

bool Dataset::refusing() const
{
    const std::uint64_t limit = instanceLimit();
    return instancesRefused && (instances.size() >= limit || devices.size() >= limit);
}

nlohmann::json Dataset::limitJson() const
{
    return {{"allows", instanceLimit()},
            {"devices", devices.size()},
            {"instances", instances.size()},
            {"refusing", refusing()}};
}

std::uint64_t Dataset::instanceLimit() const
{
    Quorvane* service = Quorvane::getInstance();
    if (!service || !service->memoryStore || this != &service->current)
        return std::numeric_limits<std::uint64_t>::max();
    return service->memoryStore->maxBytes / instanceShareDivisor / instanceCost;
}

Segment* Dataset::getSegment(std::uint16_t segmentId)
{
    if (Segment* segment = segments.findById(segmentId, nullptr, 1))
        return segment;
    auto* segment = new Segment(this, segmentId);
    segments.pushBack(segment);
    return segment;
}

Vendor* Dataset::getVendor(const std::string& name)
{
    if (Vendor* vendor = findVendor(name))
        return vendor;
    // Every 16-bit id is taken: no record rather than one sharing another's id.
    if (Vendor::freeIds() == 0)
        return nullptr;
    auto* vendor = new Vendor(this, name);
    vendors.pushBack(vendor);
    return vendor;
}

void Dataset::addPacket(Packet* packet)
{
    // The handles of the other lists count arrivals in 32 bits: after 2^32 - 1 of them
    // the oldest packet, if it is still here, makes room.
    if (packets.full())
        dropOldestPacket();
    packets.pushBack(packet);
    if (packet->messageKind >= 0 && packet->messageKind <= 15)
        kindPackets[kindListIndex(packet->messageKind)].pushBack(packet);
}

void Dataset::releaseChunk(MemoryChunk& chunk)
{
    const std::uint32_t claims = chunk.claims();
    if (claims == 0)
        return;
    // Which packets go: walk from the oldest until 32 in a row lie outside the chunk. When
    // that finds fewer packets than the chunk has claims, walk the rest as well: packets
    // left behind would keep the chunk from being reused (claims held by packets not yet
    // in the model are not found either way).
    std::unordered_set<const Packet*> dropped;
    std::int64_t lastId = -1;
    const auto& list = packets.items();
    std::size_t i = 0;
    for (std::uint32_t misses = 0; i < list.size() && misses < missLimit; ++i) {
        if (chunk.contains(list[i]->data())) {
            dropped.insert(list[i]);
            lastId = std::max<std::int64_t>(lastId, list[i]->id);
            misses = 0;
        } else {
            ++misses;
        }
    }
    if (dropped.size() < claims)
        for (; i < list.size(); ++i)
            if (chunk.contains(list[i]->data())) {
                dropped.insert(list[i]);
                lastId = std::max<std::int64_t>(lastId, list[i]->id);
            }
    if (dropped.empty())
        return;

    for (Instance* instance : instances.items())
        instance->releaseChunk(chunk, lastId);
    for (Scope* scope : scopes.items())
        scope->releaseChunk(chunk, lastId);
    if (auto* events = eventList())
        for (event::Event* event : events->items())
            if (event->packet && dropped.contains(event->packet))
                event->packet = nullptr;
    if (dropped.contains(statistics.lastPacket))
        statistics.lastPacket = nullptr;

    std::size_t left = dropped.size();
    for (std::uint32_t k = 0; k < packets.size() && left > 0;) {
        Packet* packet = packets.at(k);
        if (!dropped.contains(packet)) {
            ++k;
            continue;
        }
        if (packet->messageKind >= 0 && packet->messageKind <= 15) {
            const std::int32_t index = kindListIndex(packet->messageKind);
            // The per-second rate must not count the removal as a change of traffic.
            if (statistics.previousCounts[0] != 0 && statistics.previousKindSizes[index] > 0)
                --statistics.previousKindSizes[index];
            kindPackets[index].erase(kindPackets[index].indexOf(packet));
        }
        packets.erase(k);
        --left;
    }
}

void Dataset::dropOldestPacket()
{
    if (packets.empty())
        return;
    const Packet* oldest = packets.front();
    // Every other list is in arrival order: the oldest packet can only be at its front.
    auto dropFront = [oldest](PacketHandleList& list) {
        if (!list.empty() && list.front() == oldest)
            list.popFront();
    };
    auto dropFromAll = [&](PacketHandleList& all, KindPacketLists& byKind) {
        dropFront(all);
        for (PacketHandleList& list : byKind)
            dropFront(list);
    };
    for (Instance* instance : instances.items())
        dropFromAll(instance->packets, instance->packetsByKind);
    for (Scope* scope : scopes.items())
        dropFromAll(scope->packets, scope->kindPackets);
    for (std::size_t k = 0; k < kindPackets.size(); ++k) {
        if (kindPackets[k].empty() || kindPackets[k].front() != oldest)
            continue;
        // As on relocation: the per-second rate must not see the removal.
        if (statistics.previousCounts[0] != 0 && statistics.previousKindSizes[k] > 0)
            --statistics.previousKindSizes[k];
        kindPackets[k].popFront();
    }
    if (auto* events = eventList())
        for (event::Event* event : events->items())
            if (event->packet == oldest)
                event->packet = nullptr;
    if (statistics.lastPacket == oldest)
        statistics.lastPacket = nullptr;
    packets.popFront();
}

void Dataset::forgetInstance(Instance* instance)
{
    // The instances that refer to it are those linked to it, and those whose partner
    // list names it while any does.
    if (instance->peerMentions != 0) {
        for (Instance* other : instances.items())
            if (other != instance)
                other->forgetInstance(instance);
    } else {
        for (Instance* other : instance->linksIn.owners(instance))
            other->forgetInstance(instance);
    }
    for (Scope* scope : scopes.items())
        scope->forgetInstance(instance);
    if (instance->device)
        instance->device->removeInstance(instance);
}

void Dataset::forgetDevice(Device* device)
{
    for (Instance* instance : device->instanceLinks.owners())
        instance->forgetDevice(device);
    for (Instance* instance : device->instances)
        instance->forgetDevice(device);
    // Chief links are kept on both ends (Device::attachToChief).
    if (device->chiefDevice)
        device->chiefDevice->forgetDevice(device);
    for (Device* subordinate : std::vector<Device*>(device->subordinateDevices))
        subordinate->forgetDevice(device);
    std::uint64_t key = 0;
    std::memcpy(&key, device->clockIdentity.data(), sizeof key);
    if (const auto hint = deviceHints.find(key); hint != deviceHints.end() && hint->second.device == device)
        deviceHints.erase(hint);
}

void Dataset::forgetScope(Scope* scope)
{
    for (Instance* instance : instances.items())
        if (instance->scope == scope)
            instance->scope = nullptr;
    if (auto* events = eventList())
        for (event::Event* event : events->items())
            if (event->scope == scope)
                event->scope = nullptr;
}

bool Dataset::removeScope(std::uint64_t id)
{
    Scope* scope = scopes.findById(id, nullptr, 1);
    if (!scope)
        return false;
    std::vector<Instance*> doomed;
    for (Instance* instance : instances.items())
        if (instance->scope == scope)
            doomed.push_back(instance);
    Departures gone;
    for (Instance* instance : doomed)
        retireInstance(instance, gone);
    settleDepartures(gone);
    forgetScope(scope);
    scopes.remove(scope);
    if (!doomed.empty())
        if (Quorvane* service = Quorvane::getInstance())
            service->queueInstanceReap();
    return true;
}

void Dataset::retireInstance(Instance* instance, Departures& gone)
{
    // Its open alarms end with it; clearing the whole model drops them with the events.
    instance->closeThresholds(-1, "series ended: instance removed");
    Device* device = instance->device;
    forgetInstance(instance);
    instance->retire();
    retiredInstances.push_back(instance);
    gone.instances.insert(instance);
    // A device goes with its last instance.
    if (device && device->instances.empty() && gone.devices.insert(device).second)
        forgetDevice(device);
}

void Dataset::settleDepartures(const Departures& gone)
{
    if (gone.instances.empty() && gone.devices.empty())
        return;
    // Events keep their texts and details; they only stop naming what went.
    if (auto* events = eventList())
        events->removeIf([&gone](event::Event* event) {
            if (event->instance && gone.instances.count(event->instance)) {
                if (event->id < gone.eventsBefore && gone.placeholders.count(event->instance))
                    return true;
                event->instance = nullptr;
            }
            if (event->device && gone.devices.count(event->device))
                event->device = nullptr;
            return false;
        });
    instances.setOwner(false);
    instances.removeIf([&gone](const Instance* instance) { return gone.instances.count(instance) != 0; });
    instances.setOwner(true);
    devices.removeIf([&gone](const Device* device) { return gone.devices.count(device) != 0; });
    devicesRemoved += gone.devices.size();
}

bool Dataset::refusingWithout(const Departures& gone) const
{
    const std::uint64_t limit = instanceLimit();
    return instancesRefused &&
           (instances.size() - gone.instances.size() >= limit || devices.size() - gone.devices.size() >= limit);
}

void Dataset::removeInstance(std::int64_t id, std::uint64_t generation)
{
    const Instance* instance = nullptr;
    {
        auto lock = lockData();
        for (const Instance* candidate : instances.items())
            if (candidate->id == id) {
                instance = candidate;
                break;
            }
    }
    removeInstances({{instance, id, generation}}, 0);
    reapInstances();
}

std::size_t Dataset::removeInstances(const std::vector<Removal>& removals, std::size_t first)
{
    Quorvane* service = Quorvane::getInstance();
    if (!service || first >= removals.size())
        return removals.size() - std::min(first, removals.size());
    service->lockBoth();
    const auto deadline = std::chrono::steady_clock::now() + removalSlice;
    const std::size_t end = std::min(removals.size(), first + removalBatch);
    // Which of them are still listed, as queued: one pass over the list's pointers.
    std::unordered_map<const Instance*, std::size_t> queued;
    for (std::size_t i = first; i < end; ++i)
        if (removals[i].instance && removals[i].generation == generation)
            queued.emplace(removals[i].instance, i);
    std::vector<Instance*> listed(end - first, nullptr);
    if (!queued.empty())
        for (Instance* candidate : instances.items())
            if (const auto it = queued.find(candidate); it != queued.end() && candidate->id == removals[it->second].id)
                listed[it->second - first] = candidate;

    Departures gone;
    if (auto* events = eventList(); events && !events->empty())
        gone.eventsBefore = events->front()->id + 1;
    const std::int64_t now = realtimeNanoseconds();
    std::size_t next = first;
    while (next < end) {
        Instance* instance = listed[next++ - first];
        if (!instance)
            continue;
        // Adopted by a real port, or needed again, since the watchdog asked: it stays. A
        // quiet port goes only while new clocks are still refused.
        const bool placeholder = instance->portNumber == PortIdentity::placeholderPort;
        if (placeholder ? instance->hasActiveDependant(now) : !(refusingWithout(gone) && instance->evictable(now)))
            continue;
        if (placeholder)
            gone.placeholders.insert(instance);
        retireInstance(instance, gone);
        if (std::chrono::steady_clock::now() >= deadline)
            break;
    }
    settleDepartures(gone);
    service->unlockStateAndData();
    return next - first;
}

void Dataset::reapInstances()
{
    std::vector<Instance*> gone;
    {
        auto lock = lockData();
        // A walk in slices still holds them; it asks again when it is done.
        if (walksHeld != 0)
            return;
        gone.swap(retiredInstances);
    }
    for (Instance* instance : gone) {
        instance->stopThread();
        delete instance;
    }
}

void Dataset::loadVendors(const nlohmann::json& array)
{
    vendors.clear();
    // Entries beyond the free ids are dropped, keeping room for the built-in records.
    if (array.is_array())
        for (const auto& element : array) {
            if (Vendor::freeIds() <= builtinVendors().size())
                break;
            vendors.pushBack(new Vendor(this, element));
        }
    for (const BuiltinVendor& record : builtinVendors())
        if (!findVendorByAliases(record.aliases) && Vendor::freeIds() > 0)
            vendors.pushBack(new Vendor(this, record.aliases, record.name, record.imagePath));
}

} // namespace qv2::model
