// The configuration as a user without write access may see it.
#pragma once

#include <nlohmann/json.hpp>

namespace qv2::api {

// Put in place of every masked value.
inline constexpr const char* maskedValue = "********";

// A copy of value (a configuration document, or the capture list) with every secret
// replaced by maskedValue: the users' password hashes and salts, the SMTP password, the
// SNMP passwords and community, the remote-capture keys and the switch passwords. The
// walk goes by member name, so secrets in sections added later are masked too.
nlohmann::json maskSecrets(const nlohmann::json& value);
// The same on value itself, without a copy (a large reply).
void maskSecretsInPlace(nlohmann::json& value);

} // namespace qv2::api
