// Numbers of appliance answers read for narrower fields. A JSON number may be unsigned,
// signed or floating point; the answer parsers keep a field's low bits, so a value that
// does not fit 64 signed bits has no low bits worth keeping and is not read at all.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv2::supervision {

// Any JSON number whose value lies within signed 64 bits; a floating-point one is truncated
// toward zero. False, out unchanged, for anything else (1e300, NaN, 2^63 and above).
bool readNumberAsInteger(const nlohmann::json& object, std::string_view key, std::int64_t& out);
// An integer number (not floating point); an unsigned one above INT64_MAX gives INT64_MAX.
bool readIntegerSaturated(const nlohmann::json& object, std::string_view key, std::int64_t& out);

} // namespace qv2::supervision
