// The check of a configuration document sent over the REST API: every problem becomes one
// English message, and any message refuses the document. Only reads: the document, the
// file system (paths), the resolver (syslog hosts) and the interface names it is given.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv2 {

struct ValidationContext {
    // Names of the host's interfaces in inventory order, or null before the inventory's
    // first scan (every interface name then passes).
    const std::vector<std::string>* interfaceNames = nullptr;
    // True when a host name (no address) resolves to an IPv4 or IPv6 address; null for
    // the platform resolver. Tests and the fuzzer put a stand-in here.
    bool (*hostResolves)(const std::string& host) = nullptr;
};

// Empties messages, runs every test in section order (api, capture, supervision,
// evaluation, statistics, event, logging, memory, remote, terminology, users) and
// appends one message per failure; true when none was appended. A document that is no
// object has no sections and passes (callers refuse it themselves). Never throws; holds
// no lock; may wait for the resolver.
bool validateConfig(const nlohmann::json& document, std::vector<std::string>& messages,
                    const ValidationContext& context = {});

} // namespace qv2
