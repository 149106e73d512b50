/*
 * Manages the life of a port's model entry, from construction through resets to retirement, and
 * keeps links, partner counts and memory charges in step. Construction runs clear() and then
 * setup(), which binds the packet lists, charges memory and settles the id, taking over the user's
 * settings from a matching "cache" entry. clear() ends in reset(false), which retire() and the
 * destructor also use to drop links, partners and series.
 */
#include "model/Instance.h"

#include <cstdlib>

#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/JsonText.h"
#include "model/Scope.h"

namespace qv2::model {

namespace {

std::uint64_t instanceIdCounter = 0; // dataMutex; shared by both datasets

} // namespace

std::string instanceDisplayName(const Instance& instance)
{
    std::string text = "#" + std::to_string(instance.id) + " (";
    const std::string& address = instance.customAddress.empty() ? instance.address : instance.customAddress;
    if (!address.empty())
        text += address + ", ";
    return text + portIdentityToString(instance.portIdentity()) + ")";
}

Instance::Instance(Dataset* dataset, Device* device, std::uint16_t portNumber, Scope* scope)
    : dataset(dataset), device(device), portNumber(portNumber), scope(scope)
{
    auto lock = lockData();
    clear();
    setup();
}

PeerList& PeerList::operator=(std::initializer_list<PeerEntry> list)
{
    clear();
    for (const PeerEntry& entry : list)
        push_back(entry);
    return *this;
}

void PeerList::push_back(const PeerEntry& entry)
{
    entries.push_back(entry);
    mention(entry, 1);
}

void PeerList::clear()
{
    for (const PeerEntry& entry : entries)
        mention(entry, -1);
    entries.clear();
}

void PeerList::mention(const PeerEntry& entry, int change)
{
    // A change of -1 becomes 0xFFFFFFFF and the unsigned sum wraps: a count of 3 goes to 2.
    if (entry.peer)
        entry.peer->peerMentions += static_cast<std::uint32_t>(change);
}

Instance::~Instance()
{
    // Normally off the schedule already: the dataset retires an instance and deletes it later.
    stopThread();
    packets.clear();
    for (auto& list : packetsByKind)
        list.clear();
    activeThresholds.clear();  // no event may name an instance being destroyed
    reset(false);
    // For a retired instance, retire() has already given this charge back.
    if (!retired)
        unchargeMemory(sizeof(Instance));
}

void Instance::retire()
{
    threadRunning = false;
    if (dataset)
        dataset->watchdogs.remove(this);
    packets.clear();
    for (auto& list : packetsByKind)
        list.clear();
    activeThresholds.clear();  // the dataset closed them already, or cleared the events with the model
    reset(false);
    device = nullptr;
    scope = nullptr;
    if (!retired)
        unchargeMemory(sizeof(Instance));
    retired = true;
}

void Instance::resetIdCounter()
{
    auto lock = lockData();
    instanceIdCounter = 0;
}

void Instance::clear()
{
    packets.clear();
    for (auto& list : packetsByKind)
        list.clear();
    packetCount = 0;
    runs.clear();
    utcOffset = 0xFFFF;
    stepsRemoved = 0xFFFF;
    timeSource = 0;
    // Reads scope, which the constructor has set before it calls clear(): a port on a PTPv1 scope
    // starts as e2e, another as none.
    delayMechanism = scope && scope->version == PtpVersion::v1 ? DelayMechanism::e2e : DelayMechanism::none;
    timestampMechanism = 0;
    leap61 = leap59 = timescale = timeTraceable = frequencyTraceable = -1;
    announceReceiptTimeout = 0xFF;
    reset(false);
}

void Instance::setup()
{
    packets.bind(dataset ? &dataset->packets : nullptr);
    bindPacketLists(packetsByKind, dataset ? &dataset->packets : nullptr);
    // Charged before the early return below, so the uncharge in retire() or the destructor has its
    // counterpart even without a service.
    chargeMemory(sizeof(Instance));
    Quorvane* service = Quorvane::getInstance();
    if (!service)
        return;
    Dataset& cache = service->cache;
    // Steps over ids held by stored entries, so a new port does not take one: with 3 and 4 in use,
    // a counter at 3 moves to 5.
    while (cache.instances.findById(instanceIdCounter, nullptr, 1))
        ++instanceIdCounter;
    if (dataset && dataset->isCurrent()) {
        Instance* twin = device ? cache.findInstance(device->clockIdentity, portNumber, nullptr) : nullptr;
        if (twin) {
            // The same port in a second scope finds the same twin: ids stay unique.
            id = dataset->instances.findById(static_cast<std::uint64_t>(twin->id), nullptr, 1)
                     ? static_cast<std::int64_t>(instanceIdCounter++)
                     : twin->id;
            enforcedParent = twin->enforcedParent;
            enforceParent = twin->enforceParent;
            customAddress = twin->customAddress;
            connectionColor = twin->connectionColor;
            customColor = twin->customColor;
        } else {
            id = static_cast<std::int64_t>(instanceIdCounter++);
        }
        href = "/api/current/instances/$" + std::to_string(id);
        static constexpr char digits[] = "0123456789abcdef";
        color = "#";
        for (int i = 0; i < 6; ++i)
            color += digits[std::rand() % 16];
        if (!service->fileImport)
            startWatchdog();
    } else if (id == -1) {
        // An id already set is kept. The counter is not advanced; the search above steps past this
        // id once the entry is in the "cache" list.
        id = static_cast<std::int64_t>(instanceIdCounter);
    }
}

void Instance::reset(bool keepState)
{
    capturesStopped = false;
    captureLostSince = 0;
    syncRecords.clear();
    sequenceIdSync = sequenceIdRequest = sequenceIdAnnounce = -1;
    sequenceMarks = {};
    // With keepState the port state, links, partners and series survive; the sequence ids are
    // gone, so the next message is not measured against one from before the break.
    if (keepState)
        return;
    latestTimestamp = {};
    grandmasterQuality = previousGrandmasterQuality = ClockQuality{};
    parentDevice = nullptr;
    parent = nullptr;
    parentConfidence = 0;
    parentFromOwnWord = false;
    grandmasterDevice = nullptr;
    grandmaster = nullptr;
    peers.clear();
    // Set directly, not through setPortState(), so this raises no portStateChanged event and
    // leaves the device's sticky flags alone.
    previousState = portState = PortState::notEvaluated;
    evidence = {};
    portAnswerSequence = -1;
    portAnswerTime = 0;
    answerSequence = -1;
    answerTime = 0;
    heldParentAnswer = {};
    clearIllegalMaster();
    localQuality = previousLocalQuality = ClockQuality{};
    ctoNsPrecision = ctoHwTimestamp = measuredOffsetHwTimestamp = measuredDelayHwTimestamp = false;
    // Open alarms are closed before their samples go. retire() and the destructor empty
    // activeThresholds first, so nothing is left to close for them.
    closeThresholds(-1, "series ended: instance reset");
    for (std::int32_t metric = 0; metric < 10; ++metric)
        dropSeries(metric);
}

void Instance::dropSeries(std::int32_t metric)
{
    // The size has to be read before the clear: 100 samples of 16 bytes give back 1600.
    unchargeMemory(static_cast<std::uint32_t>(series[metric].size() * sizeof(Sample)));
    series[metric].clear();
}

void Instance::releaseChunk(const MemoryChunk& chunk, std::int64_t lastId)
{
    releasePacketsInChunk(packets, packetsByKind, chunk, lastId);
}

void Instance::forgetInstance(const Instance* other)
{
    // Link, device and confidence go together, so a later candidate does not inherit the
    // confidence this parent had built up.
    if (parent == other) {
        parent = nullptr;
        parentDevice = nullptr;
        parentConfidence = 0;
        parentFromOwnWord = false;
    }
    if (grandmaster == other) {
        grandmaster = nullptr;
        grandmasterDevice = nullptr;
    }
    // eraseIf() also lowers the peerMentions count of other for each entry it drops.
    peers.eraseIf([other](const PeerEntry& peer) { return peer.peer == other; });
}

void Instance::forgetDevice(const Device* other)
{
    if (parentDevice == other) {
        parentDevice = nullptr;
        parent = nullptr;
        parentConfidence = 0;
        parentFromOwnWord = false;
    }
    if (grandmasterDevice == other) {
        grandmasterDevice = nullptr;
        grandmaster = nullptr;
    }
    if (device == other)
        device = nullptr;
}

std::int64_t Instance::latestValue(std::int32_t metric) const
{
    // The range test comes first because it guards the index. A caller cannot tell the 0 given
    // here from a measured 0.
    if (metric < 0 || metric > 9 || series[metric].empty())
        return 0;
    return series[metric].back().value;
}

PortIdentity Instance::portIdentity() const
{
    return {device ? device->clockIdentity : ClockIdentity{}, portNumber};
}

} // namespace qv2::model
