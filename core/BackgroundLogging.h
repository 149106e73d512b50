// Logging of a service forked into the background, which no longer owns the terminal.
#pragma once

#include <nlohmann/json.hpp>

namespace qv2 {

// The severity at which syslog takes the place of the standard streams in the background:
// theirs when they are the only target the section enables; 0 otherwise.
int backgroundSyslogSeverity(const nlohmann::json& section);

// The section as the background service applies it: standard streams off and, when they
// were the only target, syslog on at their severity, so the service still logs somewhere.
nlohmann::json backgroundLoggingSection(const nlohmann::json& section);

} // namespace qv2
