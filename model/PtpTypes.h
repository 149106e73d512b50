// Value types of IEEE 1588 shared by the model, the event texts and the JSON views:
// clock and port identities, the clock-quality block, time stamps, time intervals and
// the text forms of their enumerations. Plain values; any thread may use them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/PtpVocabulary.h"

namespace qv2 {

// 8 bytes in wire order (EUI-64). std::array compares byte-wise unsigned, first byte
// most significant, which is the order the best-master comparison needs.
using ClockIdentity = std::array<std::uint8_t, 8>;

// 16 lower-case hex digits without separators.
std::string clockIdentityToString(const ClockIdentity& identity);
// True when bytes 0-2 and 5-7 are zero; bytes 3 and 4 (often FF FE) are not looked at.
bool isClockIdentityEmpty(const ClockIdentity& identity);

struct PortIdentity {
    static constexpr std::uint16_t anyPort = 0xFFFF;
    // Port of an instance that stands in for a clock whose own port was not seen yet.
    static constexpr std::uint16_t placeholderPort = 0xFFFE;

    ClockIdentity clockIdentity{};
    std::uint16_t portNumber = 0;

    bool operator==(const PortIdentity&) const = default;
    // {"value": text form, "clockID": 16 hex digits, "portID": number}.
    nlohmann::json toJson() const;
};

// Clock identity, then ":" and the port as 5 decimal digits, ":?" for the placeholder
// port and nothing for any port.
std::string portIdentityToString(const PortIdentity& identity);

// Quality of a clock as an instance keeps it for its grandmaster and for itself.
struct ClockQuality {
    std::uint8_t valid = 0; // 1 once learned from the network or a supervision response
    std::uint8_t priority1 = 0;
    std::uint8_t clockClass = 0;
    std::uint8_t clockAccuracy = 0;
    std::uint16_t clockVariance = 0; // offsetScaledLogVariance, host order
    std::uint8_t priority2 = 0;
    ClockIdentity grandmasterIdentity{};

    bool operator==(const ClockQuality&) const = default;
    // {"valid"} alone while not valid, else every key of field().
    nlohmann::json toJson() const;
    // Value of one key whatever valid says; null for a key that is none of them.
    nlohmann::json field(std::string_view key) const;
};
// The fields lie in the order and at the offsets of the 15-byte block (one byte of padding).
static_assert(offsetof(ClockQuality, clockVariance) == 4 && offsetof(ClockQuality, priority2) == 6 &&
              offsetof(ClockQuality, grandmasterIdentity) == 7 && sizeof(ClockQuality) == 16);

// The IEEE 1588-2002 description of a clock on the 2008 scales: the clockClass of a
// stratum, and the clockAccuracy and timeSource of a clock identifier (4 characters,
// ended early by NUL, compared without regard to case).
std::uint8_t v1StratumClass(std::uint8_t stratum);
struct V1ClockSource {
    std::uint8_t accuracy = 0;
    std::uint8_t timeSource = 0;
};
V1ClockSource v1ClockSource(const char* identifier);

// Text of a quality change for the events: "Invalid" when after is not valid; the full
// listing of after when before is not valid or nothing changed; else "label before->after"
// for each field that changed.
std::string clockQualityChangeText(const ClockQuality& after, const ClockQuality& before);

// UTC "%FT%T" and "." with 9 nanosecond digits.
std::string timeValueText(std::uint64_t seconds, std::uint32_t nanoseconds);
// {"value": timeValueText, "seconds", "nanoseconds"}.
nlohmann::json timeValueToJson(std::uint64_t seconds, std::uint32_t nanoseconds);

// PTP's TimeInterval: nanoseconds times 2^16 (the wire form); model values are plain
// nanoseconds (the host form).
using TimeInterval = std::int64_t;

// Whole nanoseconds, truncated toward zero (-1.5 ns gives -1).
constexpr std::int64_t timeIntervalToNanoseconds(TimeInterval interval)
{
    return interval / 65536;
}
// Nanoseconds as a TimeInterval, saturating where the product does not fit.
constexpr TimeInterval nanosecondsToTimeInterval(std::int64_t nanoseconds)
{
    constexpr std::int64_t limit = INT64_MAX / 65536;
    if (nanoseconds > limit)
        return INT64_MAX;
    if (nanoseconds < -limit - 1)
        return INT64_MIN;
    return nanoseconds * 65536;
}

// Display text of an interval in nanoseconds: "250 ns", "-1.500 us", "12.005 ms",
// "1.250 s"; INT64_MAX means no value and gives "-".
std::string intervalText(std::int64_t nanoseconds);

// Port-state name for the model's views: -1 "Not Evaluated", else portStateName, then
// passed through the terminology map. Takes the data lock; the text stays valid for good.
const char* portStateDisplayName(std::int32_t state);

struct DelayMechanism {
    enum : std::int32_t { none = 0, e2e = 0x01, p2p = 0x02, disabled = 0xFE };
};
struct TimestampMechanism {
    enum : std::int32_t { none = 0, oneStep = 1, twoStep = 2 };
};

// "E2E", "P2P", "Disabled"; "Unknown" otherwise.
const char* delayMechanismName(std::uint32_t mechanism);
// "One-Step", "Two-Step"; "Unknown" otherwise.
const char* timestampMechanismName(std::uint32_t mechanism);

} // namespace qv2
