// Numbers of appliance answers read for narrower fields.
#include "supervision/ResponseNumbers.h"

#include <cmath>
#include <limits>

#include "supervision/JsonRead.h"

namespace qv2::supervision {

bool readNumberAsInteger(const nlohmann::json& object, std::string_view key, std::int64_t& out)
{
    const nlohmann::json* member = findMember(object, key);
    if (!member)
        return false;
    if (member->is_number_unsigned()) {
        const std::uint64_t value = member->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        out = static_cast<std::int64_t>(value);
        return true;
    }
    if (member->is_number_integer()) {
        out = member->get<std::int64_t>();
        return true;
    }
    if (!member->is_number_float())
        return false;
    // Converting a double outside the target's range is undefined behaviour: bound first.
    // -2^63 is exact in a double; 2^63 is the first value above the range.
    const double value = std::trunc(member->get<double>());
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
        return false;
    out = static_cast<std::int64_t>(value);
    return true;
}

bool readIntegerSaturated(const nlohmann::json& object, std::string_view key, std::int64_t& out)
{
    const nlohmann::json* member = findMember(object, key);
    if (!member || !member->is_number_integer())
        return false;
    if (member->is_number_unsigned()) {
        const std::uint64_t value = member->get<std::uint64_t>();
        constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        out = static_cast<std::int64_t>(value > limit ? limit : value);
    } else {
        out = member->get<std::int64_t>();
    }
    return true;
}

} // namespace qv2::supervision
