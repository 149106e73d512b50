// Command line of quorvane-service. Everything is printed to standard output.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qv2 {

struct ServiceOptions {
    nlohmann::json config;     // -c: the parsed file
    std::string configPath;    // -c
    nlohmann::json store;      // -s: the parsed file, null when unreadable or invalid
    std::string storePath;     // -s: kept even when the file cannot be opened
    bool fork = false;         // -f
    std::uint32_t soloPort = 0; // -x: 49152 to 65535
    std::uint32_t soloPID = 0;  // -y: not 0
};

// Reads argv into options (later options override earlier ones). False after -h/--help
// or after printing what was wrong; the caller then prints the usage and exits with 1.
// A short option is told by its second character alone ("-config" is "-c").
bool parseArguments(int argc, const char* const* argv, ServiceOptions& options);

void printUsage();

} // namespace qv2
