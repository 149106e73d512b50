// Text from a request as it may go into a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv2::api {

// Longest part of a request text that goes into a log line.
inline constexpr std::size_t maxLogText = 128;

// The text with every control character (below 0x20, and 0x7F) written as \xNN, so that
// a client cannot start a line of its own in the log or in syslog; cut after maxLogText
// characters of the original at a character boundary, marked with "...(N bytes)".
std::string logText(std::string_view text);

} // namespace qv2::api
