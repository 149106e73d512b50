// One occurrence the system reports: a capture started or stopped, a new scope, device,
// port or instance, a grandmaster changeover, a port-state or quality change, a gap in
// sequence ids, a threshold crossed or left, a user-defined alarm, or a test event. Built
// by its raiser and handed to Quorvane::addEvent, which completes its details and keeps
// it in the service's event list. Links to model objects are non-owning; the model clears
// them before it deletes their targets (under the data lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ConfigVocabulary.h"

namespace qv2 {
class Packet;
}
namespace qv2::capture {
class Capture;
}
namespace qv2::model {
class Scope;
class Device;
class Instance;
}
namespace qv2::stats {
class Threshold;
}

namespace qv2::event {

// What the brief of a capture event tells about its capture; the capture source fills it
// from its type (0 live interface, 1 remote instance, 2 capture file), display name and
// running flag.
struct CaptureInfo {
    std::int32_t type = -1;
    std::string displayName;
    bool running = false;
};

// "Test Event" .. "Metric Normalized"; "Invalid" outside 0..15.
const char* eventKindDisplayName(std::int32_t kind);
// "Error" .. "Trace"; "Invalid" otherwise.
const char* eventSeverityName(std::int32_t severity);
// "Reported Offset" .. "Capture Time Offset Delta"; "Invalid" otherwise.
const char* metricDisplayName(std::int32_t metric);
// "250 ns", "-12.345 us", "1.234 ms", "2.000 s"; the largest 64-bit value gives "-".
std::string formatDuration(std::int64_t nanoseconds);
// "#<id>", and " (<segment name>)" when the scope has a segment.
std::string scopeDisplayName(const model::Scope& scope);

class Event {
public:
    // captureStarted (1) or captureStopped (2) of a capture; the brief's facts are taken
    // from the capture now. Caller holds the data lock.
    Event(std::int32_t kind, std::int32_t severity, capture::Capture* capture);
    // The same with the facts given.
    Event(std::int32_t kind, std::int32_t severity, capture::Capture* capture, const CaptureInfo& info);
    // Model events (3 to 10, 13) and the test event (0).
    Event(std::int32_t kind, std::int32_t severity, Packet* packet, model::Scope* scope, model::Device* device,
          std::uint16_t port, model::Instance* instance);
    // metricThresholdExceeded (14, the threshold's severity) or metricNormalized (15, Info);
    // keeps its own copy of the threshold.
    // A note (non-empty) replaces the comparison in the text: why a metricNormalized
    // closes an alarm without a sample below the limit.
    Event(std::int32_t kind, model::Instance* instance, const stats::Threshold& threshold,
          const std::string& note = {});
    // The event part of an alarm object (severity none).
    explicit Event(std::int32_t kind);
    // An alarm's triggered or cleared event with its own text and details.
    Event(std::int32_t kind, std::int32_t severity, const std::string& text, const nlohmann::json& details,
          model::Scope* scope);
    virtual ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Fills details once (a non-null given value is taken as it is). Runs under the data
    // lock; reads the model objects as they are at that moment.
    void buildDetails(const nlohmann::json& given);

    // Built on EventView (event/EventView.h). Caller holds the data lock.
    virtual nlohmann::json field(const std::string& key) const;
    virtual nlohmann::json toJson(std::int64_t index) const;
    // details as compact text, null when there are none; made on the first call and kept,
    // since details never change once built. Caller holds the data lock.
    std::shared_ptr<const std::string> detailsText() const;
    // Takes the next id, the time and the brief (text, or the kind's own text when empty).
    // Takes the data lock.
    virtual void compose(const std::string& text);

    std::int32_t severity = -1;
    std::uint64_t id = 0;
    std::int32_t kind = -1;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    capture::Capture* capture = nullptr;
    Packet* packet = nullptr;
    model::Scope* scope = nullptr;
    model::Device* device = nullptr;
    std::uint16_t port = 0xFFFF;
    model::Instance* instance = nullptr;
    stats::Threshold* threshold = nullptr;
    std::string brief;
    nlohmann::json details;
    std::string dashcamPath;
    std::string dashcamApiPath;
    std::string dashcamUrl;

private:
    std::string briefText() const;
    std::string thresholdNote;
    // The port that stands for one side of a changeover: the scope's own record when it has an
    // address, else a port of the clock with that side's identity in the scope that has one
    // (the record itself when none has); null when none is known.
    const model::Instance* grandmasterPort(bool previous) const;
    std::string grandmasterSide(bool previous) const;
    nlohmann::json grandmasterSideJson(bool previous) const;
    // The instance's last sequence id of the packet's kind; nothing for other kinds.
    bool lastSequenceId(std::int32_t& value) const;

    CaptureInfo captureInfo;
    mutable std::shared_ptr<const std::string> detailsDump; // dataMutex
};

} // namespace qv2::event
