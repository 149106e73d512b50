/*
 * Builds display strings for TLV values from numbers or wire bytes; secondsFieldText reads the
 * 48-bit field through WireReader, passes it to utcSecondsText and appends the same bytes in hex.
 */
#include "capture/dissection/TlvSupport.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace qv2::tlvfields {

std::string utcSecondsText(std::uint64_t seconds)
{
    char text[64] = {};
    std::tm utc{};
    const auto time = static_cast<std::time_t>(seconds);
    // A count above INT64_MAX has no signed 64-bit value, so it is printed as digits, as is one
    // whose year gmtime_r cannot represent.
    if (seconds > static_cast<std::uint64_t>(INT64_MAX) || !gmtime_r(&time, &utc) ||
        std::strftime(text, sizeof text, "%FT%T", &utc) == 0)
        std::snprintf(text, sizeof text, "%" PRIu64, seconds);
    return text;
}

std::string secondsFieldText(const WireReader& reader, std::size_t at)
{
    std::string text = utcSecondsText(reader.seconds48(at));
    text += " (";
    text += reader.hex(at, 6);
    text += ')';
    return text;
}

std::string nameWithNumber(std::string_view name, std::int64_t value)
{
    std::string text(name);
    text += " (";
    text += std::to_string(value);
    text += ')';
    return text;
}

std::string wireText(WireBytes bytes)
{
    return sanitizedUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace qv2::tlvfields
