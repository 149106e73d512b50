// What the JSON of an event shows, copied out of it under the data lock (once the lock is
// given back the model may clear the event's links and the list may drop the event), so
// that the JSON can be built without the lock: the event list costs the model lock a copy
// per event, not its JSON. Event::field and Event::toJson are built on this copy. A plain
// value; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace qv2::event {

class Event;

class EventView {
public:
    // Caller holds the data lock.
    explicit EventView(const Event& event);

    nlohmann::json field(const std::string& key) const;
    nlohmann::json toJson(std::int64_t index) const;

private:
    struct Link {
        bool set = false;
        std::uint64_t id = 0;
    };

    std::uint64_t id = 0;
    std::int32_t kind = -1;
    std::int32_t severity = -1;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    Link packet;
    Link scope;
    Link device;
    Link instance;
    std::uint16_t port = 0xFFFF;
    std::int32_t thresholdMetric = -1;
    nlohmann::json threshold;  // the threshold's JSON; null without one
    std::string brief;
    std::shared_ptr<const std::string> details;  // null when the event has none
    std::string dashcamApiPath;
};

} // namespace qv2::event
