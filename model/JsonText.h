// Small helpers for the model's JSON forms: texts that came from the wire must be valid
// UTF-8 before they go into a JSON value (the JSON library refuses to dump anything else),
// and numbers in stored entries may be integers, unsigned or floating.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv2::model {

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by
// U+FFFD; valid text comes back unchanged.
std::string utf8Text(std::string_view text);

// A JSON number (integer, unsigned or floating, truncated toward zero) as a signed 64-bit
// value; nothing for any other JSON type or a floating value outside the range.
std::optional<std::int64_t> jsonInteger(const nlohmann::json& value);

// The value of key in object when it is a string.
std::optional<std::string> jsonString(const nlohmann::json& object, const char* key);

} // namespace qv2::model
