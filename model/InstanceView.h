// What the JSON views of an instance show, copied out of it under the data lock, so that
// the JSON itself can be built after the lock is given back: a long instance list costs
// the model lock a copy per instance, not its JSON. Instance::field and Instance::toJson
// are built on this copy, so a copy shows exactly what its instance showed when taken.
// A plain value: any thread may build JSON from it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/Instance.h"
#include "model/PtpTypes.h"
#include "model/ReplyText.h"

namespace qv2::model {

class InstanceView {
public:
    // What is copied besides what the full view and the single keys need.
    enum Parts : unsigned {
        basic = 0,
        compact = 1,  // the scope, parent and grandmaster facts of the compact view
        series = 2,   // every sample of every series ("statistics" keys)
        heardPart = 4,  // when it was last heard (the "lastHeard" key)
    };

    InstanceView() = default;
    // Caller holds the data lock.
    InstanceView(const Instance& instance, unsigned parts);
    // The same into this copy, reusing what it holds. Caller holds the data lock.
    void take(const Instance& instance, unsigned parts);

    // The same as Instance::field and Instance::toJson gave at the copy. toJson's compact
    // form needs the compact part, the "statistics" keys the series part.
    nlohmann::json field(const std::string& key, bool raw) const;
    nlohmann::json toJson(std::int64_t index, bool full) const;

    // Equal copies give equal JSON: what the instance showed has not changed.
    bool operator==(const InstanceView&) const = default;
    std::int64_t instanceId() const { return id; }

private:
    // A link to another model object: its id and API path, when set.
    struct Link {
        bool set = false;
        std::int64_t id = 0;
        std::string href;
        bool operator==(const Link&) const = default;
    };
    // Size and newest sample of one series.
    struct SeriesEnd {
        std::uint64_t count = 0;
        std::int64_t time = 0;
        std::int64_t value = 0;
        bool operator==(const SeriesEnd&) const = default;
    };

    nlohmann::json seriesJson(std::int32_t metric, bool raw) const;

    std::int64_t id = -1;
    std::string href;
    Link device;
    Link scope;
    Link parentDevice;
    Link parent;
    Link grandmasterDevice;
    Link grandmaster;
    PortIdentity portIdentity;
    std::string address;
    std::string color;
    std::array<std::uint64_t, 16> kindCounts{};
    std::uint64_t packetCount = 0;
    std::uint64_t inStore = 0;
    std::array<std::int8_t, 16> logIntervals{};
    // Per kind, the messages of its current run the instance holds (its newest, at most 16)
    // and the seconds from the first of them to the last.
    std::array<std::uint8_t, 16> runMessages{};
    std::array<double, 16> runSpans{};
    std::int64_t latestSeconds = 0;
    std::int64_t latestNanoseconds = 0;
    // Capture time of the newest of its packets in memory, with the heard part only; heard
    // is false without it.
    bool heard = false;
    PacketTime lastHeard;
    ClockQuality grandmasterQuality;
    ClockQuality localQuality;
    std::vector<std::int64_t> clients;
    std::vector<std::int64_t> servers;
    std::uint16_t utcOffset = 0xFFFF;
    std::uint16_t stepsRemoved = 0xFFFF;
    std::uint32_t timeSource = 0;
    std::int32_t portState = -1;
    const char* state = "";
    bool illegalMaster = false;
    std::string decisiveParameter;
    std::uint32_t delayMechanism = 0;
    std::uint32_t timestampMechanism = 0;
    std::array<std::int8_t, 5> flags{};  // leap61, leap59, timescale, timeTraceable, frequencyTraceable
    std::uint8_t announceReceiptTimeout = 0xFF;
    std::array<SeriesEnd, 10> seriesEnds{};
    std::vector<std::vector<Sample>> samples;  // with the series part only
    bool ctoNsPrecision = false;
    bool ctoHwTimestamp = false;
    bool measuredOffsetHwTimestamp = false;
    bool measuredDelayHwTimestamp = false;
    std::int32_t sequenceIdSync = -1;
    std::int32_t sequenceIdRequest = -1;
    std::int32_t sequenceIdAnnounce = -1;
    PortIdentity enforcedParent;
    bool enforceParent = false;
    std::string customAddress;
    std::string connectionColor;
    std::string customColor;
    // Compact part.
    bool scopeKnown = false;
    const char* scopeVersion = "";
    const char* scopeProtocol = "";
    nlohmann::json scopeDomain;
    nlohmann::json scopeVlanId;
    std::string grandmasterClockId;  // empty when no grandmaster device
    std::string parentClockId;       // empty when no parent device
    std::uint16_t parentPort = 0;
};

// An instance's full view with the text made from it, kept between replies.
struct KeptInstanceText {
    InstanceView view;
    std::string text;  // jsonText of view.toJson(-1, true)
};

// An instance as a selection holds it: the kept view and text while the instance still
// shows what they were made from, else a copy of its view; neither for an empty slot.
struct InstanceCopy {
    std::shared_ptr<const KeptInstanceText> kept;
    std::unique_ptr<InstanceView> view;  // held apart: a list of copies stays small
    std::int64_t index = -1;
};

// Caller holds the data lock. Copies the instance's view into a copy of this thread's
// own and compares it with the kept one, so that an unchanged instance costs no memory.
InstanceCopy takeInstanceCopy(const Instance& instance, std::int64_t index);

// The full view of the element with its "_index", or null.
nlohmann::json viewJson(InstanceCopy&& copy);

// The text of an instance list (the full view of each element with its "_index"), as
// jsonText of its JSON. Texts are made for the copies only, and kept with their views: a
// list read while a few instances change costs the text of those few. Any thread; takes
// no service lock (a lock of its own, for the kept texts).
ReplyText arrayText(std::vector<InstanceCopy>& copies);

} // namespace qv2::model
