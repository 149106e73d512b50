// What a notifier reads of an event: a copy made under the data lock when the event is
// queued, so that the event list may drop the event (and the model clear its links) while
// a notifier still sends it. Never changed after it is made.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qv2::event {

class Event;

struct EventSnapshot {
    std::int32_t kind = -1;
    std::int32_t severity = -1;
    std::uint64_t id = 0;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    std::string brief;
    nlohmann::json details;   // null when the event has none
    std::string dashcamPath;
    std::string dashcamUrl;
    std::string json;         // Event::toJson(-1) as compact text

    // Caller holds the data lock.
    static EventSnapshot of(const Event& event);
    // Bytes it holds, roughly, for the memory accounting while it waits in the queue.
    std::uint32_t footprint() const
    {
        return static_cast<std::uint32_t>(sizeof(EventSnapshot) + brief.size() + 2 * json.size());
    }
};

// strftime "%FT%T" of the time in UTC, "." and the nanoseconds as nine digits.
std::string utcTimestamp(std::int64_t seconds, std::int64_t nanoseconds);
// The text with every control character (below 0x20, and 0x7F) turned into a blank: a
// line break in a brief must not start a record or a header of its own.
std::string blankControls(std::string text);

} // namespace qv2::event
