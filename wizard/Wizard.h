// The interactive configuration wizard: asks section by section in the terminal and
// returns a complete configuration document.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qv2::wizard {

// Runs the wizard on the calling thread; the caller has called terminal_init.
// linesAbove: lines the caller printed just before, erased with the greeting.
// certPath, keyPath: HTTPS certificate and key files to use without asking; empty when
// none. Null when the user pressed ESC at the start; the caller owns the result.
nlohmann::json runWizard(std::uint32_t linesAbove, const std::string& certPath, const std::string& keyPath);

} // namespace qv2::wizard
