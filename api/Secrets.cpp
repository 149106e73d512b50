/*
 * Walks a JSON tree recursively and overwrites the values of secret-named members with a fixed
 * mask, on a copy or in place.
 */
#include "api/Secrets.h"

#include <string_view>

namespace qv2::api {

namespace {

bool isSecretName(std::string_view name)
{
    // Matched whole and case-sensitively: "salt" is a hit, "Salt" is not.
    static constexpr std::string_view names[] = {"password", "salt",      "authPassword",
                                                 "privPassword", "community", "encKey"};
    for (const std::string_view secret : names)
        if (name == secret)
            return true;
    return false;
}

void maskWalk(nlohmann::json& value)
{
    if (value.is_array()) {
        for (auto& element : value)
            maskWalk(element);
        return;
    }
    if (!value.is_object())
        return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        // Numbers, booleans and empty strings are masked too, while null stays null. Only the
        // value is assigned, so the iterator stays valid.
        if (isSecretName(it.key()) && it->is_primitive() && !it->is_null())
            *it = maskedValue;
        else
            maskWalk(*it);
    }
}

} // namespace

nlohmann::json maskSecrets(const nlohmann::json& value)
{
    nlohmann::json copy = value;
    maskWalk(copy);
    return copy;
}

void maskSecretsInPlace(nlohmann::json& value)
{
    maskWalk(value);
}

} // namespace qv2::api
