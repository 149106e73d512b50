// Typed reads of JSON members that never throw: each gives false, and leaves out as it
// was, when the value is missing or of another JSON kind. Shared by the configuration
// readers and the answer parsers of the supervision.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv2::supervision {

// The member named key of an object, or null when value is no object or lacks it.
const nlohmann::json* findMember(const nlohmann::json& value, std::string_view key);

bool readText(const nlohmann::json& object, std::string_view key, std::string& out);
bool readFlag(const nlohmann::json& object, std::string_view key, bool& out);
// An integer number that is not negative.
bool readUnsigned(const nlohmann::json& object, std::string_view key, std::uint64_t& out);
// An integer number, signed or unsigned (an unsigned one above INT64_MAX keeps its bits).
bool readInteger(const nlohmann::json& object, std::string_view key, std::int64_t& out);
// Any number, integer or not.
bool readNumber(const nlohmann::json& object, std::string_view key, double& out);

// Narrowing reads for record fields: the number saturates at the limits of T instead of
// wrapping (an appliance that sends 300 for an 8-bit field gets 255, not 44).
// readUnsignedAs: a non-negative integer; readIntegerAs: any integer.
template <typename T>
bool readUnsignedAs(const nlohmann::json& object, std::string_view key, T& out)
{
    std::uint64_t value = 0;
    if (!readUnsigned(object, key, value))
        return false;
    out = static_cast<T>(std::min<std::uint64_t>(value, static_cast<std::uint64_t>(std::numeric_limits<T>::max())));
    return true;
}

template <typename T>
bool readIntegerAs(const nlohmann::json& object, std::string_view key, T& out)
{
    const nlohmann::json* member = findMember(object, key);
    if (!member || !member->is_number_integer())
        return false;
    if (member->is_number_unsigned()) {
        const std::uint64_t value = member->get<std::uint64_t>();
        out = static_cast<T>(std::min<std::uint64_t>(value, static_cast<std::uint64_t>(std::numeric_limits<T>::max())));
    } else {
        const std::int64_t value = member->get<std::int64_t>();
        out = static_cast<T>(std::clamp<std::int64_t>(value, std::numeric_limits<T>::min(),
                                                      static_cast<std::int64_t>(std::numeric_limits<T>::max())));
    }
    return true;
}

// Null, or an object or array without elements.
bool isEmptyJson(const nlohmann::json& value);

// Parses text as JSON when its arrays and objects nest at most maxDepth deep; deeper
// documents are refused before the parser (and any later copy or dump) recurses on them.
// False, with out null, when the text is no JSON or nests too deep.
bool parseBoundedJson(std::string_view text, nlohmann::json& out, unsigned maxDepth);

} // namespace qv2::supervision
