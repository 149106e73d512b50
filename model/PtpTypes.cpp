/*
 * Turns clock and port identities, clock quality, times and intervals into the text and JSON shown
 * to users, and maps IEEE 1588-2002 strata and clock identifiers to the 2008 values. The functions
 * build on each other: clockIdentityToString supplies the identity text for ports, quality fields
 * and change texts, and ClockQuality::toJson takes its values from field(). An input that no table
 * or case covers gets a fallback text, code or null instead of an error.
 */
#include "model/PtpTypes.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/Terminology.h"

namespace qv2 {

namespace {

constexpr NamedValue delayMechanisms[] = {
    {0x01, "E2E"},
    {0x02, "P2P"},
    {0xFE, "Disabled"},
};

constexpr NamedValue timestampMechanisms[] = {
    {1, "One-Step"},
    {2, "Two-Step"},
};

std::string hexByte(std::uint8_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

} // namespace

std::string clockIdentityToString(const ClockIdentity& identity)
{
    // High nibble first: byte i fills characters 2i and 2i+1, so 0xFE in byte 3 puts "fe" at
    // positions 6 and 7.
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (std::size_t i = 0; i < identity.size(); ++i) {
        text[2 * i] = digits[identity[i] >> 4];
        text[2 * i + 1] = digits[identity[i] & 0x0F];
    }
    return text;
}

bool isClockIdentityEmpty(const ClockIdentity& identity)
{
    return (identity[0] | identity[1] | identity[2] | identity[5] | identity[6] | identity[7]) == 0;
}

std::string portIdentityToString(const PortIdentity& identity)
{
    std::string text = clockIdentityToString(identity.clockIdentity);
    if (identity.portNumber == PortIdentity::anyPort)
        return text;
    if (identity.portNumber == PortIdentity::placeholderPort)
        return text + ":?";
    // The two special ports have returned by now, so at most 65533 is left: colon, five digits and
    // NUL take 7 of the 8 bytes. Port 1 gives ":00001".
    char port[8];
    std::snprintf(port, sizeof port, ":%05u", static_cast<unsigned>(identity.portNumber));
    return text + port;
}

nlohmann::json PortIdentity::toJson() const
{
    return {{"value", portIdentityToString(*this)},
            {"clockID", clockIdentityToString(clockIdentity)},
            {"portID", portNumber}};
}

nlohmann::json ClockQuality::field(std::string_view key) const
{
    if (key == "valid")
        return valid != 0;
    if (key == "priority1")
        return priority1;
    if (key == "clockClass")
        return clockClass;
    // Three keys show the same byte: this one joins name and hex, so 0x21 ends in " (0x21)"; the
    // next two give the bare number and the bare name.
    if (key == "clockAccuracy")
        return std::string(clockAccuracyName(clockAccuracy)) + " (" + hexByte(clockAccuracy) + ")";
    if (key == "clockAccuracyValue")
        return clockAccuracy;
    if (key == "clockAccuracyText")
        return clockAccuracyName(clockAccuracy);
    if (key == "clockVariance")
        return clockVariance;
    if (key == "priority2")
        return priority2;
    if (key == "clockID")
        return clockIdentityToString(grandmasterIdentity);
    return nullptr;
}

nlohmann::json ClockQuality::toJson() const
{
    // Each name here has to be one that field() knows, since an unknown one would be written as
    // null. A key added to field() reaches the full JSON only when it is listed here too.
    static constexpr const char* keys[] = {"priority1",     "clockClass", "clockAccuracy",
                                           "clockAccuracyValue", "clockAccuracyText",
                                           "clockVariance", "priority2",  "clockID"};
    nlohmann::json json = {{"valid", field("valid")}};
    if (valid)
        for (const char* key : keys)
            json[key] = field(key);
    return json;
}

std::uint8_t v1StratumClass(std::uint8_t stratum)
{
    // Indexed by stratum: 0 gives 6, 2 gives 10, 4 gives 251. From 5 on the index would pass the
    // end, so 255 is returned instead.
    static constexpr std::uint8_t classes[] = {6, 9, 10, 248, 251};
    return stratum < 5 ? classes[stratum] : 255;
}

V1ClockSource v1ClockSource(const char* identifier)
{
    struct Row {
        const char* name;
        V1ClockSource source;
    };
    static constexpr Row rows[] = {
        {"ATOM", {0x22, 0x10}}, {"GPS", {0x22, 0x20}}, {"NTP", {0x2F, 0x50}}, {"HAND", {0x30, 0x60}}, {"INIT", {0xFD, 0x90}},
    };
    // strnlen stops at four characters, so an identifier that fills all four needs no NUL after
    // it. Text that matches no row gets the pair returned at the end.
    const std::string_view text(identifier, strnlen(identifier, 4));
    for (const Row& row : rows)
        if (vocabulary::sameName(text, row.name, vocabulary::Case::ignore))
            return row.source;
    return {0xFD, 0xA0};
}

std::string clockQualityChangeText(const ClockQuality& after, const ClockQuality& before)
{
    if (!after.valid)
        return "Invalid";
    // Equal values have no differences to show, so they are listed in full rather than as an empty
    // text. If only priority1 goes from 128 to 100, the result is "P1: 128->100"; a first valid
    // quality with priority1 100 starts with "P1: 100, CC: ".
    const bool listAll = !before.valid || after == before;
    std::string text;
    const auto part = [&](const char* label, const std::string& from, const std::string& to) {
        if (!listAll && from == to)
            return;
        if (!text.empty())
            text += ", ";
        text += label;
        if (!listAll)
            text += from + "->";
        text += to;
    };
    part("P1: ", std::to_string(before.priority1), std::to_string(after.priority1));
    part("CC: ", std::to_string(before.clockClass), std::to_string(after.clockClass));
    part("CA: ", hexByte(before.clockAccuracy), hexByte(after.clockAccuracy));
    part("CV: ", std::to_string(before.clockVariance), std::to_string(after.clockVariance));
    part("P2: ", std::to_string(before.priority2), std::to_string(after.priority2));
    part("ID: ", clockIdentityToString(before.grandmasterIdentity),
         clockIdentityToString(after.grandmasterIdentity));
    return text;
}

std::string timeValueText(std::uint64_t seconds, std::uint32_t nanoseconds)
{
    char date[64] = {};
    std::tm utc{};
    const auto time = static_cast<std::time_t>(seconds);
    // Beyond what the calendar functions hold, the seconds are shown as a number.
    if (seconds > static_cast<std::uint64_t>(INT64_MAX) || !gmtime_r(&time, &utc) ||
        std::strftime(date, sizeof date, "%FT%T", &utc) == 0)
        std::snprintf(date, sizeof date, "%" PRIu64, seconds);
    char text[96];
    // The width pads but does not cut: 5 nanoseconds give ".000000005", while 1000000000 or more
    // would print ten digits, as nothing is carried into the seconds.
    std::snprintf(text, sizeof text, "%s.%09" PRIu32, date, nanoseconds);
    return text;
}

nlohmann::json timeValueToJson(std::uint64_t seconds, std::uint32_t nanoseconds)
{
    return {{"value", timeValueText(seconds, nanoseconds)},
            {"seconds", seconds},
            {"nanoseconds", nanoseconds}};
}

std::string intervalText(std::int64_t nanoseconds)
{
    if (nanoseconds == INT64_MAX)
        return "-";
    // The magnitude in unsigned arithmetic: -INT64_MIN does not fit a signed value.
    const std::uint64_t a = nanoseconds < 0 ? 0 - static_cast<std::uint64_t>(nanoseconds)
                                            : static_cast<std::uint64_t>(nanoseconds);
    const char* sign = nanoseconds < 0 ? "-" : "";
    // Below one second r is the whole magnitude, so the smaller units need only r. Digits past the
    // third decimal are dropped, not rounded: 1999999 gives "1.999 ms".
    const std::uint64_t r = a % 1000000000;
    char text[48];
    if (a >= 1000000000)
        std::snprintf(text, sizeof text, "%s%" PRIu64 ".%03" PRIu64 " s", sign, a / 1000000000,
                      r / 1000000);
    else if (r >= 1000000)
        std::snprintf(text, sizeof text, "%s%" PRIu64 ".%03" PRIu64 " ms", sign, r / 1000000,
                      r % 1000000 / 1000);
    else if (r >= 1000)
        std::snprintf(text, sizeof text, "%s%" PRIu64 ".%03" PRIu64 " us", sign, r / 1000, r % 1000);
    else
        std::snprintf(text, sizeof text, "%s%" PRIu64 " ns", sign, r);
    return text;
}

const char* portStateDisplayName(std::int32_t state)
{
    return terminologyText(state == PortState::notEvaluated ? "Not Evaluated" : portStateName(state));
}

const char* delayMechanismName(std::uint32_t mechanism)
{
    return vocabulary::nameOf(delayMechanisms, mechanism, "Unknown");
}

const char* timestampMechanismName(std::uint32_t mechanism)
{
    return vocabulary::nameOf(timestampMechanisms, mechanism, "Unknown");
}

} // namespace qv2
