/*
 * Copies an event into a value that no longer depends on it or its links, with its JSON already
 * made, and formats times and text for output.
 */
#include "event/EventSnapshot.h"

#include <ctime>

#include "event/Event.h"

namespace qv2::event {

EventSnapshot EventSnapshot::of(const Event& event)
{
    EventSnapshot copy;
    copy.kind = event.kind;
    copy.severity = event.severity;
    copy.id = event.id;
    copy.seconds = event.seconds;
    copy.nanoseconds = event.nanoseconds;
    copy.brief = event.brief;
    copy.details = event.details;
    copy.dashcamPath = event.dashcamPath;
    copy.dashcamUrl = event.dashcamUrl;
    // Index -1 leaves "_index" out. The replace handler puts U+FFFD in place of invalid UTF-8,
    // where dump would throw by default.
    copy.json = event.toJson(-1).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return copy;
}

std::string utcTimestamp(std::int64_t seconds, std::int64_t nanoseconds)
{
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%FT%T", &parts);
    // Leading zeros keep the fraction right: 5000000 ns gives ".005000000".
    std::snprintf(text + n, sizeof text - n, ".%09lld", static_cast<long long>(nanoseconds));
    return text;
}

std::string blankControls(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return text;
}

} // namespace qv2::event
