// One complete model of the observed PTP network: the captured packets, the capture
// statistics, and the scopes, devices, vendors, instances and segments built from them.
// The service holds two: "current" (built live; the only one that raises events and gives
// its objects API paths) and "cache" (the store file's customisations and ids). Every
// operation runs under the service's data lock, held by the caller, unless it says it
// takes locks itself.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/Packet.h"
#include "foundation/PointerList.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/PtpTypes.h"
#include "model/Scope.h"
#include "model/Segment.h"
#include "model/Vendor.h"

namespace qv2 {
class MemoryChunk;
}

namespace qv2::model {

// Rates of one second (or their smoothed, minimum, maximum and mean forms); time 0 empty.
struct RateRecord {
    std::int64_t time = 0;
    double total = 0;
    double v1 = 0;
    double v2_0 = 0;
    double v2_1 = 0;
    std::array<double, 16> kinds{};
    double bytes = 0;
};

struct HistorySample {
    std::int64_t time = 0;
    double total = 0;
    double v1 = 0;
    double v2_0 = 0;
    double v2_1 = 0;
    double announce = 0;
    double sync = 0;
    double followUp = 0;
    double bytes = 0;
};

// Capture statistics of a dataset. lastPacket is the packet being processed, null at
// every other time; the model's events name it.
struct CaptureStatistics {
    Packet* lastPacket = nullptr;
    std::uint64_t packetCount = 0;
    std::uint64_t v1Count = 0;
    std::uint64_t v2_0Count = 0;
    std::uint64_t v2_1Count = 0;
    std::uint64_t byteCount = 0;
    std::array<std::uint64_t, 4> previousCounts{};
    std::array<std::uint64_t, 16> previousKindSizes{};
    std::uint64_t previousByteCount = 0;
    RateRecord current;
    RateRecord smoothed;
    std::deque<HistorySample> history;
    RateRecord minimum;
    RateRecord maximum;
    RateRecord mean;
    std::int32_t interval = 1;
    std::int32_t secondsInInterval = 0;
};

// The packet list of a message kind: syncReq/syncResp under sync (0), their follow-ups
// under followUp (8); lists 4, 5, 14 and 15 stay empty.
std::int32_t kindListIndex(std::int32_t kind);

class Dataset {
public:
    Dataset();
    ~Dataset();
    Dataset(const Dataset&) = delete;
    Dataset& operator=(const Dataset&) = delete;

    // Empties the model; keepIds false on "current" also restarts the id counters.
    void clear(bool keepIds);
    // This is the service's "current" dataset. Takes the data lock.
    bool isCurrent() const;

    // Look-ups: first match in list order, nothing created, no event.
    Scope* findScopeForPacket(const Packet& packet);
    Scope* findScope(const Scope& descriptor);
    Device* findDevice(const ClockIdentity& clockIdentity);
    // A scope argument matches when it is null, the instance's scope is null, or both
    // are the same scope.
    Instance* findInstance(const ClockIdentity& clockIdentity, std::uint16_t portNumber, Scope* scope);
    // portNumber -1 (0xFFFF) matches every port but the placeholder; adoptableOnly asks
    // for state -1, Master or Server.
    Instance* findInstanceOfDevice(Device* device, std::int32_t portNumber, Scope* scope, bool adoptableOnly);
    Instance* findInstanceByAddress(const std::string& address, Scope* scope);
    // The other instances of the same device in a matching scope. Takes the data lock.
    std::vector<Instance*> siblingInstances(Instance* instance);
    // The other instances whose parent or grandmaster is instance. Takes the data lock.
    std::vector<Instance*> dependentInstances(Instance* instance);
    Vendor* findVendor(const std::string& text);
    Vendor* findVendorByAliases(const std::vector<std::string>& texts);

    // Get-or-create; only "current" raises the detection events.
    Scope* getScope(const Scope& descriptor);
    Scope* getScopeForPacket(const Packet& packet);
    Device* getDevice(const PortIdentity& identity, bool raiseEvent);
    // Never null; a port of 0xFFFF becomes the placeholder port 0xFFFE.
    Instance* getInstance(Device* device, std::uint16_t portNumber, Scope* scope, bool adoptPlaceholder);
    Segment* getSegment(std::uint16_t segmentId);
    Vendor* getVendor(const std::string& name);

    // Files a packet in packets and its kind list; the dataset owns it from then on.
    void addPacket(Packet* packet);
    // Takes a captured packet into the model; the dataset owns it from then on. Caller
    // holds the data lock.
    void processPacket(Packet* packet);
    // Drops every packet whose bytes lie in chunk, after the instances, scopes and events
    // that refer to them have forgotten them. Runs on the thread that allocates packet bytes.
    void releaseChunk(MemoryChunk& chunk);
    // Deletes the scope with this id with its instances and the devices left without
    // instances; no reference to a deleted object stays behind. False when no scope has it.
    bool removeScope(std::uint64_t id);

    // Replaces the vendor list from an array and adds the built-in vendors it lacks.
    void loadVendors(const nlohmann::json& array);

    PointerDeque<Packet> packets{true};
    std::array<PointerDeque<Packet>, 16> kindPackets{
        PointerDeque<Packet>(false), PointerDeque<Packet>(false), PointerDeque<Packet>(false),
        PointerDeque<Packet>(false), PointerDeque<Packet>(false), PointerDeque<Packet>(false),
        PointerDeque<Packet>(false), PointerDeque<Packet>(false), PointerDeque<Packet>(false),
        PointerDeque<Packet>(false), PointerDeque<Packet>(false), PointerDeque<Packet>(false),
        PointerDeque<Packet>(false), PointerDeque<Packet>(false), PointerDeque<Packet>(false),
        PointerDeque<Packet>(false)};
    CaptureStatistics statistics;
    std::thread statisticsThreadHandle;
    PointerList<Scope> scopes{true};
    PointerList<Device> devices{true};
    PointerList<Vendor> vendors{true};
    PointerList<Instance> instances{true};
    PointerList<Segment> segments{true};
    nlohmann::json custom = nlohmann::json::array({nlohmann::json::array()});

private:
    // Raises a detection event in "current" (nothing elsewhere).
    void raise(std::int32_t kind, Scope* scope, Device* device, std::uint16_t port, Instance* instance);
    // Drops every link from the model and the event list to an object about to be deleted.
    void forgetInstance(Instance* instance);
    void forgetDevice(Device* device);
    void forgetScope(Scope* scope);
};

} // namespace qv2::model
