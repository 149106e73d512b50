// Text from a request as it may go into a log line.
#pragma once

#include <string>
#include <string_view>

namespace qv2::api {

// The text with every control character (below 0x20, and 0x7F) written as \xNN, so that
// a client cannot start a line of its own in the log or in syslog.
std::string logText(std::string_view text);

} // namespace qv2::api
