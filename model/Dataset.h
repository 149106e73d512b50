// One complete model of the observed PTP network: the captured packets, the capture
// statistics, and the scopes, devices, vendors, instances and segments built from them.
// The service holds two: "current" (built live; the only one that raises events and gives
// its objects API paths) and "cache" (the store file's customisations and ids). Every
// operation runs under the service's data lock, held by the caller, unless it says it
// takes locks itself.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/Packet.h"
#include "foundation/PointerList.h"
#include "model/CopyBreaks.h"
#include "model/DeferredJson.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/PacketHandleList.h"
#include "model/PtpTypes.h"
#include "model/Scope.h"
#include "model/Segment.h"
#include "model/Statistics.h"
#include "model/Vendor.h"
#include "model/WatchdogPool.h"

namespace qv2 {
class MemoryChunk;
class Quorvane;
}

namespace qv2::supervision {
struct ParentData;
struct SupervisedClock;
struct SupervisedPort;
struct SupervisionResponse;
}

namespace qv2::model {

// --- Message processing and parent data (model/DatasetProcessing.cpp, model/ParentData.cpp)
// EUI-48 to EUI-64: bytes 0-2, then FF FE, then bytes 3-5.
ClockIdentity eui48ToClockIdentity(const std::uint8_t* eui48);
// The instance is the grandmaster of its own: stepsRemoved 0, no parent, itself as grandmaster.
void becomeOwnGrandmaster(Instance* instance);
// The IEEE 1588-2002 parent data set (management key 13), host order; identities already
// EUI-64 and zero when the communication technology is not Ethernet.
struct ParentDataV1 {
    ClockIdentity parentIdentity{};
    std::uint16_t parentPort = 0;
    bool parentFollowupCapable = false;
    ClockIdentity grandmasterIdentity{};
    std::uint16_t grandmasterPort = 0;
    std::uint8_t grandmasterStratum = 0;
    char grandmasterIdentifier[4] = {};
    std::uint16_t grandmasterVariance = 0;
    bool grandmasterPreferred = false;
    bool grandmasterIsBoundaryClock = false;
};

// Two management answers belong to one management cycle (capture/CaptureWatch.h).
using capture::sameManagementCycle;

// When a port reported its parent data set: the capture time (ns) and the management
// cycle's sequence id (-1: none, as for a monitoring response or a supervision result).
// Time 0 means unknown: every management answer a named port gave counts as newer.
struct ParentReport {
    std::int64_t time = 0;
    std::int32_t sequence = -1;
};

// Whether what another port reports of this one (its parent data set, a sync response's
// grandmaster) may set its state, quality and links. A port with a word of its own keeps
// what that word gives: its state rests on its own management or monitoring answer, its
// switch's supervision record or the designated parent (its evidence is external); it answered
// management in the reporting cycle or later; or it sent periodic messages, by which its
// state goes and ages. A placeholder has none. Caller holds the data lock.
bool takesReport(const Instance& port, const ParentReport& report);

// What a report says of another port, the parent or grandmaster it names: the quality of
// the grandmaster, whether the port is that grandmaster, else the grandmaster it follows
// (its parent at one step) and its distance. Fields left unset say nothing.
struct ReportedPort {
    const ClockQuality* quality = nullptr;
    const Scope* scope = nullptr;          // the reporter's: a port of another takes no quality or distance
    bool grandmaster = false;              // it is its own grandmaster
    Instance* follows = nullptr;           // else the grandmaster it follows
    std::uint16_t stepsRemoved = 0xFFFF;   // its distance from the grandmaster; 0xFFFF none
    std::int32_t timeSource = -1;          // -1 none
    std::uint32_t timestampMechanism = 0;  // 0 none
    std::int32_t role = PortState::master; // Master while a port follows it, or Server
};
// Applies what a report says of another port. Only a port without a word of its own
// (takesReport) takes it: its state, quality and links; it becomes Master only while a
// port that follows it rests on current evidence of its own, or Server (unless Master)
// at once. A port with a word of its own is only linked, by the caller. Data lock.
void applyReportedPort(Instance& port, const ReportedPort& said, const ParentReport& report);

// The packet list of a message kind: syncReq/syncResp under sync (0), their follow-ups
// under followUp (8); lists 4, 5, 14 and 15 stay empty.
std::int32_t kindListIndex(std::int32_t kind);

class Dataset {
public:
    Dataset();
    ~Dataset();
    Dataset(const Dataset&) = delete;
    Dataset& operator=(const Dataset&) = delete;

    // Empties the model; keepIds false on "current" also restarts the id counters. The
    // instances are retired, not deleted: they leave the watchdog schedule first, and are
    // deleted by reapInstances (the service's model worker asks for it), so a caller may
    // hold the data lock. Pending placeholder removals become no-ops.
    void clear(bool keepIds);
    // This is the service's "current" dataset. Takes the data lock.
    bool isCurrent() const;
    // Ages, at capture time at (real-time ns), the ports heard through the capture of watch
    // that are past their start-up, their events dated at: in slices of agingSlice ports,
    // each under the data lock, which is given back (and offered to waiting requests)
    // between them. The caller holds no service lock.
    void ageHeardOn(const capture::CaptureWatch* watch, std::int64_t at);
    static constexpr std::size_t agingSlice = 256;
    // The arrival as the model takes it: through a capture (the loose watch when none),
    // at a time, answering a cycle of ours when it does.
    capture::Arrival arrivalOf(const Packet& packet, const capture::Arrival& arrival);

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

    // The devices of this dataset that name chief (a device id, held by a device or not)
    // as their custom chief, in list order: an index kept as customisations change and
    // devices come and go, so that no view walks every device. Caller holds the data lock.
    const std::vector<Device*>& customNamersOf(std::int64_t chief) const;
    // Moves device, one of devices, in that index from chief before to chief after (-1:
    // none). Called by the device when its custom chief changes or it goes. Data lock.
    void indexCustomChief(Device& device, std::int64_t before, std::int64_t after);

    // Get-or-create; only "current" raises the detection events.
    Scope* getScope(const Scope& descriptor);
    Scope* getScopeForPacket(const Packet& packet);
    // Null only when a new device of "current" is refused because the model's share of
    // memory is used up (see instanceLimit).
    Device* getDevice(const PortIdentity& identity, bool raiseEvent);
    // A port of 0xFFFF becomes the placeholder port 0xFFFE. Null only when a new instance
    // of "current" is refused because the model's share of memory is used up.
    Instance* getInstance(Device* device, std::uint16_t portNumber, Scope* scope, bool adoptPlaceholder);
    // What one instance of "current" costs in the memory accounting, its watchdog and a
    // device of its own included.
    static constexpr std::uint64_t instanceCost = sizeof(Instance) + WatchdogPool::slotBytes + sizeof(Device);
    // The instances and devices of "current" may take this share of the memory setting,
    // leaving the rest to the packets.
    static constexpr std::uint64_t instanceShareDivisor = 2;
    // The number of instances, and of devices, the memory setting allows ("current" only;
    // no limit without a memory store).
    std::uint64_t instanceLimit() const;
    // New clocks are being refused: one was, and the devices or instances still fill
    // their limit. Lifts once entries are removed (aged out, deleted or cleared).
    bool refusing() const;
    // An episode of refusals: the last new clock was refused less than refusalQuiet ago.
    // While the model is full, each quiet port that goes lets one more new clock in, so
    // refusing() comes and goes with every eviction while the episode lasts. Data lock.
    bool refusalEpisode() const;
    static constexpr std::chrono::seconds refusalQuiet{60};
    // /api/memory's view of the above: {"allows", "devices", "instances", "refusing"}.
    nlohmann::json limitJson() const;
    Segment* getSegment(std::uint16_t segmentId);
    // Null only when every vendor id is in use.
    Vendor* getVendor(const std::string& name);

    // Files a packet in packets and its kind list; the dataset owns it from then on.
    void addPacket(Packet* packet);
    // Takes a captured packet into the model; the dataset owns it from then on. arrival
    // tells how it came (none: through no capture the service runs). Caller holds the
    // data lock.
    void processPacket(Packet* packet, const capture::Arrival& arrival = {});
    // Applies a port's reported parent data set (host order): the clock's word about its
    // own parent, which holds for the instance and its siblings on the same device (all
    // its ports in the scope): parent, grandmaster and quality, the clock itself when the
    // set names it as parent and grandmaster. Then its word about the parent and the
    // grandmaster (applyReportedPort). Caller holds the data lock; the sibling search
    // takes it again.
    void applyParentData(Scope* scope, Instance* instance, const supervision::ParentData& set,
                         const ParentReport& report = {});
    // The same for a PTPv1 sender's parent data set answer.
    void applyParentDataV1(Scope* scope, Instance* sender, const ParentDataV1& set, const ParentReport& report = {});
    // A supervision result: its clocks become devices (the first the chief of the
    // others), their ports instances with their scopes and parent data. Caller holds the
    // data lock.
    void applySupervisionResponse(const supervision::SupervisionResponse& response);
    void applySupervisionPort(Device* device, const supervision::SupervisionResponse& response,
                              const supervision::SupervisedClock& clock, const supervision::SupervisedPort& port);
    // The scope a supervised port reports (version, transport, domain or subdomain, VLAN,
    // sdoId, segment), created when new.
    Scope* getScopeForPort(const supervision::SupervisedPort& port);
    // Drops every packet whose bytes lie in chunk, after the instances, scopes and events
    // that refer to them have forgotten them. Runs on the thread that allocates packet bytes.
    void releaseChunk(MemoryChunk& chunk);
    // Drops the oldest packet after everything that refers to it has forgotten it.
    void dropOldestPacket();
    // Deletes the scope with this id with its instances and the devices left without
    // instances; no reference to a deleted object stays behind. False when no scope has it.
    // The instances are retired as by clear; a caller that then holds no lock may call
    // Quorvane::settleInstances to have them deleted at once.
    bool removeScope(std::uint64_t id);

    // --- Instance removal and reaping -----------------------------------------------------
    // Removes the placeholder with this id, found again under both service locks, when it
    // still is a placeholder that no active instance depends on and the dataset was not
    // cleared since generation: the events that name it are deleted, every link to it is
    // dropped, then it is retired and reaped. Likewise a quiet port (Instance::evictable)
    // while new clocks are refused, its events kept. A device left without instances goes
    // with it. Takes both locks (Quorvane::lockBoth); the caller holds neither. Run by the
    // service's model worker.
    void removeInstance(std::int64_t id, std::uint64_t generation);
    // A removal the model worker was asked for: the instance as it was queued (compared
    // with those listed, never followed unless it is one of them), its id and the dataset's
    // generation then.
    struct Removal {
        const Instance* instance = nullptr;
        std::int64_t id = -1;
        std::uint64_t generation = 0;
    };
    // Runs the removals from first on as removeInstance does, under both service locks
    // taken once, for about removalSlice at most, so that a burst of removals gives the
    // locks back between slices; what goes costs what refers to it, not a walk over every
    // instance. Returns how many removals it went through, at least one while any are left.
    // The caller holds neither lock, and reaps afterwards (reapInstances).
    std::size_t removeInstances(const std::vector<Removal>& removals, std::size_t first);
    static constexpr auto removalSlice = std::chrono::milliseconds(4);
    static constexpr std::size_t removalBatch = 1024;
    // Deletes the retired instances. Takes the data lock
    // only to take the list; the caller must not hold it (the state lock is fine).
    void reapInstances();
    // Advanced by every clear; queued removals of an older generation do nothing.
    std::uint64_t generation = 0; // dataMutex
    std::vector<Instance*> retiredInstances; // dataMutex; owned, awaiting reapInstances
    // Walks in slices (ageHeardOn) under way: they hold pointers to instances between their
    // slices, so retired instances are not deleted meanwhile.
    std::uint32_t walksHeld = 0;  // dataMutex

    // Replaces the vendor list from an array and adds the built-in vendors it lacks;
    // elements that would leave no vendor id for those are dropped.
    void loadVendors(const nlohmann::json& array);

    // --- Store document (model/Store.cpp) ------------------------------------------------
    // "current": the API view (viewJson). "cache": the store document, an object of
    // "devices", "vendors", "grandmasters" (custom as is), "segments", "scopes" and
    // "instances".
    nlohmann::json toJson();
    // Refills "cache" from a store document; nothing on "current". Entries that cannot
    // become valid elements, or repeat one read before, are dropped and the rest kept;
    // anything but an object reads as an empty document.
    void loadStore(const nlohmann::json& document);
    // Replaces custom (the web UI's "grandmasters" value).
    void setCustom(const nlohmann::json& value);

    // API path queries (model/PathQuery.cpp). get maps a path below the dataset ("scopes/$3",
    // no leading "/") to its JSON: null when it names nothing, an empty object when the
    // selection is too large (getCopy says which through DeferredJson::isTooLarge); the
    // filters are the request's query texts, "" when absent.
    nlohmann::json get(std::string_view path, std::string_view scopeFilter = {},
                       std::string_view messageFilter = {}, std::string_view instanceFilter = {});
    // The whole-model view: scopes, devices, instances, packets and segments as get gives them.
    nlohmann::json viewJson();
    // The same as get, viewJson and toJson, taken as copies under the data lock whose JSON
    // is built by DeferredJson::build without it (the REST API's replies).
    // breaks, when given, may end the copy of an object list's range between elements
    // (see CopyBreaks); the packet and event lists are copied whole.
    DeferredJson getCopy(std::string_view path, std::string_view scopeFilter = {},
                         std::string_view messageFilter = {}, std::string_view instanceFilter = {},
                         CopyBreaks* breaks = nullptr);
    DeferredJson viewCopy(CopyBreaks* breaks = nullptr);
    DeferredJson toJsonCopy(CopyBreaks* breaks = nullptr);
    // Changes of the lists a copy shows (scopes, devices, vendors, instances, segments): equal
    // counts mean no object came, went or moved between them. Data lock held.
    std::uint64_t listChanges() const;

    // --- Capture statistics (model/Statistics.cpp) -----------------------------------
    // Counts one packet taken in: packets, bytes (len) and its PTP version. Called by
    // packet processing on the capture thread under the data lock.
    void countPacket(const Packet& packet);
    // Resets the rates and the history (not the counters) and starts the statistics
    // thread, which takes a snapshot every wall-clock second while captures run. A thread
    // that still runs is kept rather than doubled. Caller holds the state lock.
    void startStatistics();
    // Ends and joins the statistics thread when captures are stopped, then resets the
    // rates. Caller holds no service lock; takes the state lock, then the data lock.
    void stopStatistics();
    // Empties the rates, extremes and history and restarts the history at 1 s; leaves
    // lastPacket and the counters. Caller holds the state lock (or the data lock alone);
    // takes the data lock.
    void resetStatistics();
    // After a capture-file import: rates as averages over the file. Takes the data lock
    // after only trying the state lock (10 attempts 100 ms apart), and computes nothing
    // when it cannot have it. Called on the import's capture thread with no lock held.
    void computeAverageRates();
    // One step of the statistics thread, usable on its own: the counters and kind list
    // sizes become the baseline of the next second. Caller holds the data lock.
    void snapshotCounters();
    // The second ending at now (seconds since the epoch) is complete: its rates against
    // the baseline, the smoothed rates and the history. Caller holds the data lock.
    void completeSecond(std::int64_t now);
    // Folds current into minimum, maximum and mean; appends a history sample when an
    // interval is complete. Caller holds the data lock.
    void updateHistory();
    // The API's statistics object and count object. Caller holds the data lock.
    nlohmann::json statisticsToJson() const;
    nlohmann::json packetCountToJson() const;
    // Wall-clock seconds as the statistics thread reads them; tests replace it.
    static std::int64_t (*statisticsClock)();

    OwningPacketDeque packets;
    KindPacketLists kindPackets;  // handles into packets
    CaptureStatistics statistics;
    // The earlier time (real-time ns) the model is judging the network at while it reads a
    // backlog or ages by it: the events raised meanwhile carry it. 0: the wall clock. Data lock.
    std::int64_t judgedAt = 0;
    // Packets that came through no capture of the service: always watched, our cycles known
    // from their answers.
    std::shared_ptr<capture::CaptureWatch> looseWatch = std::make_shared<capture::CaptureWatch>();
    std::thread statisticsThreadHandle;     // stateMutex
    PointerList<Scope> scopes{true};
    PointerList<Device> devices{true};
    PointerList<Vendor> vendors{true};
    // Before instances: it outlives them.
    WatchdogPool watchdogs;
    PointerList<Instance> instances{true};
    PointerList<Segment> segments{true};
    nlohmann::json custom = nlohmann::json::array({nlohmann::json::array()});

private:
    // Raises a detection event in "current" (nothing elsewhere).
    void raise(std::int32_t kind, Scope* scope, Device* device, std::uint16_t port, Instance* instance);
    // What removals took out, settled at once in the lists and the events (settleDepartures).
    struct Departures {
        std::unordered_set<const Instance*> instances;
        std::unordered_set<const Instance*> placeholders;  // their older events go with them
        std::unordered_set<const Device*> devices;
        std::uint64_t eventsBefore = 0;  // events with lower ids were there before
    };
    // Drops every link from the model to an object about to go: those the object knows
    // (its back links, its device's list, a chief's and subordinates' links), and the partner
    // lists only while one names it. The event list is settleDepartures'.
    void forgetInstance(Instance* instance);
    void forgetDevice(Device* device);
    void forgetScope(Scope* scope);
    // Unlinks an instance and retires it (Instance::retire); its device goes when it has no
    // instance left. Both stay in their lists until settleDepartures.
    void retireInstance(Instance* instance, Departures& gone);
    // Takes what went out of the lists in one pass each, and out of the events: they stop
    // naming it, except that a removed placeholder's older events go.
    void settleDepartures(const Departures& gone);
    // refusing() once what went has left the lists.
    bool refusingWithout(const Departures& gone) const;

    // Capture statistics (model/Statistics.cpp).
    void statisticsThread(Quorvane* service, std::uint64_t run);
    // Counters to 0 and resetStatistics; for clear.
    void clearStatistics();
    // The thread of run still has to work. Takes statisticsWakeMutex.
    bool statisticsRunActive(std::uint64_t run);
    // Waits for the wall-clock second after t, at most about a second, so that a clock
    // stepped back cannot stall the thread; the second read at the end, or none when run
    // was stopped meanwhile.
    std::optional<std::int64_t> awaitSecondAfter(std::int64_t t, std::uint64_t run);
    // Ends a thread left running at destruction.
    void endStatisticsThread();

    // Where each device of devices stands, by clock identity: a hint, trusted only where
    // devices still holds that device. A removed device's hint goes with it (forgetDevice);
    // those behind it moved to the front by at most the number removed since, and are looked
    // for there. While the table is complete, an identity it lacks has no device: new clocks
    // cost no walk.
    struct DeviceHint {
        const Device* device = nullptr;
        std::uint32_t index = 0;
        std::uint64_t removedBefore = 0;  // devicesRemoved when the index was right
    };
    std::uint64_t devicesRemoved = 0;  // dataMutex; devices taken out of the list so far
    std::unordered_map<std::uint64_t, DeviceHint> deviceHints; // dataMutex
    bool deviceHintsComplete = false;  // dataMutex; every device in devices has its hint
    // A device was appended to devices: its list order, hint and custom chief. Caller
    // holds the data lock.
    void noteDeviceAppended(Device* device);
    std::uint64_t devicesAppended = 0;  // dataMutex; list order of the newest device appended
    // customNamersOf's index: by chief id, each list in list order (Device::listOrder).
    std::unordered_map<std::int64_t, std::vector<Device*>> customNamers;  // dataMutex
    std::uint64_t statisticsResets = 0;        // dataMutex; counts resetStatistics calls
    bool counterSaturated = false;             // dataMutex; logged once
    std::mutex statisticsWakeMutex;            // innermost; guards the four below
    std::condition_variable statisticsWake;    // statisticsWakeMutex; cuts the thread's wait short
    std::uint64_t statisticsRun = 0;           // statisticsWakeMutex; run of statisticsThreadHandle, 0 none
    std::uint64_t statisticsLeft = 0;          // statisticsWakeMutex; highest run that stopped working
    std::uint64_t statisticsRuns = 0;          // statisticsWakeMutex; runs started
    bool instancesRefused = false;  // dataMutex; a clock was refused since room was last found
    std::chrono::steady_clock::time_point lastRefusal{};  // dataMutex; none since the last clear
    // Whether a new device (or only an instance) fits; logs the refusal that begins an
    // episode.
    bool admits(bool device);

};

// While alive, the dataset judges the network at an earlier time at (real-time ns; 0 keeps
// the wall clock): the events raised meanwhile carry it. Caller holds the data lock.
class JudgingAt {
public:
    JudgingAt(Dataset& dataset, std::int64_t at) : dataset(dataset), previous(dataset.judgedAt)
    {
        if (at != 0)
            dataset.judgedAt = at;
    }
    ~JudgingAt() { dataset.judgedAt = previous; }
    JudgingAt(const JudgingAt&) = delete;
    JudgingAt& operator=(const JudgingAt&) = delete;

private:
    Dataset& dataset;
    const std::int64_t previous;
};

} // namespace qv2::model
