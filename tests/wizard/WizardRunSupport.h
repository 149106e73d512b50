// Runs quorvane-config on a pseudo-terminal and answers its wizard like a user.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/PtyDriver.h"

namespace qv2::test {

// The built quorvane-config with these arguments on a fresh terminal.
std::vector<std::string> configCommand(const std::vector<std::string>& arguments);

// Waits for prompt, then types answer and Enter. False (and a test failure naming the
// prompt) when the program ended first. seen, when given, gets the output up to the prompt.
bool say(PtyDriver& pty, std::string_view prompt, std::string_view answer, std::string* seen = nullptr);
// Waits for prompt, then types a lone ESC and answers the skip question with skip.
bool escape(PtyDriver& pty, std::string_view prompt, bool skip);
// The answers to the sections after the capture ones when each is declined: memory
// (percentage as given, default chunk size), HTTPS, HTTP, logging.
bool declineServiceSections(PtyDriver& pty, std::string_view percentage = "");
// Waits for the program to end and says whether it exited with 0.
bool exitedCleanly(PtyDriver& pty);

// The file as JSON; the validator's messages (empty when it passes) in messages.
nlohmann::json loadChecked(const std::string& path, std::vector<std::string>& messages);

// B64(SHA-256(salt + B64(SHA-256(password)))) computed by the openssl command line.
std::string storedPasswordHash(const std::string& password, const std::string& salt);

} // namespace qv2::test
