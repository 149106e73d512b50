// One PTP port of one device in one scope: what the model knows about the port (state,
// parent and grandmaster, qualities, intervals, sequence ids, time properties), the
// packets it sent, its measurement series, the thresholds it exceeds and the user's
// customisation. Owned by its dataset's instance list. Every operation expects the data
// lock held by the caller, except the constructor, which takes it itself.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/Packet.h"
#include "foundation/PointerList.h"
#include "model/PtpTypes.h"
#include "model/Threshold.h"

namespace qv2 {
class MemoryChunk;
}
namespace qv2::supervision {
struct SupervisionResponse;
struct SupervisedClock;
struct SupervisedPort;
}

namespace qv2::model {

class Dataset;
class Device;
class Scope;

// Seconds and nanoseconds.
struct TimeValue {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};

// One measurement: seconds since the epoch and a value in nanoseconds.
struct Sample {
    std::int64_t time = 0;
    std::int64_t value = 0;
};

// A unicast partner of a syncReq/syncResp exchange.
struct PeerEntry {
    TimeValue time;
    class Instance* peer = nullptr;
    std::uint8_t role = 0; // 0: the partner is a client of this instance, 1: a server
    std::int8_t logInterval = 127;
    TimeValue data;
};

// A pending sync/followUp pair for the capture time offset.
struct SyncRecord {
    TimeValue arrival;
    std::uint16_t sequenceId = 0;
    TimeValue captureTime;
    bool nanosecondPrecision = false;
    bool hardwareTimestamp = false;
    std::int64_t originSeconds = 0;
    std::int64_t originNanoseconds = 0;
    std::int64_t correction = 0;
    bool syncSeen = false;
    bool originSeen = false;
};

// TIME_PROPERTIES_DATA_SET: currentUtcOffset, the flags of PTPv2 header byte 7 (leap61
// bit 0, leap59, currentUtcOffsetValid, ptpTimescale, timeTraceable, frequencyTraceable
// bit 5) and the timeSource code.
struct TimeProperties {
    std::int16_t currentUtcOffset = 0;
    std::uint8_t flags = 0;
    std::uint8_t timeSource = 0;
};

// "<clock identity>:<decimal port>"; anything else gives the zero identity with the
// placeholder port.
PortIdentity parsePortIdentity(const std::string& text);

// "#<id> (<address>, <port identity>)": the custom address, else the learned one.
std::string instanceDisplayName(const class Instance& instance);

class Instance {
public:
    // An instance built from the network: cleared, then set up (id rules, API path and
    // colour in "current").
    Instance(Dataset* dataset, Device* device, std::uint16_t portNumber, Scope* scope);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Sets the instance id counter to 0. Takes the data lock.
    static void resetIdCounter();

    // The better of a and b by the best-master criteria (smaller wins); decisive, when
    // given, names the criterion that decided ("" when validity decided).
    static Instance* compare(Instance* a, Instance* b, std::string* decisive);
    void clearIllegalMaster();
    // Port-state change as far as the model has it so far: the external-state guard, the
    // transparent-clock rule, previous/current state and the scope's grandmaster tracking.
    void setPortState(std::int32_t state, bool forced, bool external, std::int64_t holdUntil);

    // Drops the references to packets whose bytes lie in chunk (none newer than lastId).
    void releaseChunk(const MemoryChunk& chunk, std::int64_t lastId);
    // Drops every link to other (about to be deleted).
    void forgetInstance(const Instance* other);
    void forgetDevice(const Device* other);

    void reset(bool keepState);

    // Newest value of a series, 0 when it is empty or the metric names none.
    std::int64_t latestValue(std::int32_t metric) const;
    PortIdentity portIdentity() const;

    // One key of the views; raw leaves the people's texts out of the sample arrays.
    nlohmann::json field(const std::string& key, bool raw = true) const;
    // full: the API view; otherwise the compact view of event details.
    nlohmann::json toJson(std::int64_t index, bool full) const;

    // --- Store form and customisation (InstanceJson.cpp) ---
    // {"id", "portIdentity", "custom"}.
    nlohmann::json toStoreJson() const;
    // Reads a store entry: an unused id, the device of "cache" for the port identity
    // (created without an event), the port number and the customisation. Parts that are
    // missing or of the wrong type keep their values.
    void fromStoreJson(const nlohmann::json& entry);
    // Sets all five customisation members; a missing key, or one of the wrong JSON type,
    // resets its member.
    void applyCustom(const nlohmann::json& custom);
    void copyCustom(const Instance& other);

    // --- Message processing and supervision updates (InstanceProcessing.cpp) ---
    // Files a packet the dataset is processing and applies what it says about this port.
    // Reads only the stored bytes of layers the decoder found. Capture thread.
    void processPacket(Packet* packet);
    // One port of one clock of a supervision result.
    void applySupervisionPort(const supervision::SupervisionResponse& response,
                              const supervision::SupervisedClock& clock, const supervision::SupervisedPort& port);
    // Unicast partners: role 0 the peer is a client of this instance, 1 a server.
    // addPeer updates the data of an existing entry or appends one; setPeerInterval only
    // updates an existing entry.
    void addPeer(Instance* peer, std::uint8_t role, const TimeValue& data);
    void setPeerInterval(Instance* peer, std::uint8_t role, std::int8_t logInterval);
    // body: the 30 bytes of an announce body; swap: multi-byte fields are in wire order
    // (else host order).
    void applyAnnounce(const std::uint8_t* body, bool swap);
    // body: the 84 bytes of a PTPv1 sync body.
    void applyV1Sync(const std::uint8_t* body);
    void applyTimeProperties(const TimeProperties& properties);
    // Raises uncontinuousSequenceID (in "current") when the id does not follow the stored
    // one of its kind, then stores it.
    void checkSequenceId(std::int32_t kind, std::uint16_t sequenceId);
    // wire: a 10-byte PTP timestamp.
    void setLatestTimestamp(const std::uint8_t* wire);
    void setLatestTimestampV1(std::uint32_t seconds, std::uint32_t nanoseconds);

    bool threadRunning = false;
    bool capturesStopped = false;
    Dataset* dataset;
    Device* device;
    std::uint16_t portNumber;
    Scope* scope;
    std::int64_t id = -1;
    std::string href;
    std::string address;
    bool addressKnown = false;
    std::string color;
    PointerDeque<Packet> packets{false};
    std::array<PointerDeque<Packet>, 16> packetsByKind{
        PointerDeque<Packet>(false), PointerDeque<Packet>(false), PointerDeque<Packet>(false),
        PointerDeque<Packet>(false), PointerDeque<Packet>(false), PointerDeque<Packet>(false),
        PointerDeque<Packet>(false), PointerDeque<Packet>(false), PointerDeque<Packet>(false),
        PointerDeque<Packet>(false), PointerDeque<Packet>(false), PointerDeque<Packet>(false),
        PointerDeque<Packet>(false), PointerDeque<Packet>(false), PointerDeque<Packet>(false),
        PointerDeque<Packet>(false)};
    std::uint64_t packetCount = 0;
    std::array<std::array<TimeValue, 16>, 16> arrivalTimes{};
    std::array<std::int8_t, 16> logIntervals{};
    TimeValue latestTimestamp;
    Device* parentDevice = nullptr;
    Instance* parent = nullptr;
    std::uint32_t parentConfidence = 0;
    Device* grandmasterDevice = nullptr;
    Instance* grandmaster = nullptr;
    ClockQuality previousGrandmasterQuality;
    ClockQuality grandmasterQuality;
    std::vector<PeerEntry> peers;
    std::uint16_t utcOffset = 0xFFFF;
    std::uint16_t stepsRemoved = 0xFFFF;
    std::uint32_t timeSource = 0;
    std::int32_t previousState = -1;
    std::int32_t portState = -1;
    bool stateExternal = false;
    std::int64_t stateHoldUntil = 0;
    bool illegalMaster = false;
    std::int32_t illegalCount = 0;
    std::string decisiveParameter;
    std::uint32_t delayMechanism = 0;
    std::uint32_t timestampMechanism = 0;
    ClockQuality previousLocalQuality;
    ClockQuality localQuality;
    std::int8_t leap61 = -1;
    std::int8_t leap59 = -1;
    std::int8_t timescale = -1;
    std::int8_t timeTraceable = -1;
    std::int8_t frequencyTraceable = -1;
    std::uint8_t announceReceiptTimeout = 0xFF;
    std::array<std::deque<Sample>, 10> series;
    std::vector<stats::Threshold> activeThresholds;
    std::vector<SyncRecord> syncRecords;
    bool ctoNsPrecision = false;
    bool ctoHwTimestamp = false;
    bool measuredOffsetHwTimestamp = false;
    bool measuredDelayHwTimestamp = false;
    std::int32_t sequenceIdSync = -1;
    std::int32_t sequenceIdRequest = -1;
    std::int32_t sequenceIdAnnounce = -1;
    PortIdentity enforcedParent{{}, PortIdentity::placeholderPort};
    bool enforceParent = false;
    std::string customAddress;
    std::string connectionColor;
    std::string customColor;
    std::thread thread;
    std::mutex waitMutex;
    std::condition_variable waitCondition;

private:
    void clear();
    void setup();
    // Empties one series and returns the bytes of its samples.
    void dropSeries(std::int32_t metric);

    // --- JSON views and message processing ---
    nlohmann::json seriesJson(std::int32_t metric, bool raw) const;
    void processManagement(const Packet& packet);
    void processManagementV1(const Packet& packet);
    void applyClockDescription(const std::uint8_t* data, std::uint32_t length);
    void noteArrival(const Packet& packet, std::int32_t listKind);
    // No periodic message arrived within 150 s before now.
    bool quietSince(const PacketTime& now) const;
};

// The element form of the instance lists (the full view with the list index).
nlohmann::json listElementJson(const Instance& instance, std::int64_t index);

} // namespace qv2::model
