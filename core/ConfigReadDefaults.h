// What the service's readers take in place of a key a document leaves out, where the check
// of a PUT requires the key: written into a document when it is set, so that what GET
// /api/config gives is taken back by PUT and shows the value in force. Forms the readers
// take as they are (an interface given by its name, a list of addresses) are the check's
// to take (ConfigValidatorCapture.cpp).
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace qv2 {

// Fills document's missing keys as its readers read them; "memory" given as "max" bytes
// becomes the percentage of totalRam (0: unknown) the memory store takes. Any thread; the
// caller owns the document.
void fillReadDefaults(nlohmann::json& document, std::uint64_t totalRam);

} // namespace qv2
