// Text from a request as it may go into a log line.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv2::api {

// Longest part of a request text that goes into a log line.
inline constexpr std::size_t maxLogText = 128;

// The text with every control character (below 0x20, and 0x7F) written as \xNN, so that
// a client cannot start a line of its own in the log or in syslog; cut after maxLogText
// characters of the original at a character boundary, marked with "...(N bytes)".
std::string logText(std::string_view text);

// Log lines made while the service locks are held and written once they are released: a
// file target opens and closes its file for every line, which the locks need not wait for.
class LaterLog {
public:
    // Keeps the line when a target takes severity.
    void add(int severity, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Same for a line that a client's input drives: written under the Logger's flood limit
    // for this format and source.
    void addFrom(const std::string& source, int severity, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // Writes the kept lines in order and forgets them. No service lock held.
    void write();

private:
    struct Line {
        int severity;
        std::string text;
        const char* kind = nullptr; // the format of a flood-limited line
        std::string source;
    };
    void keep(int severity, const char* kind, const std::string& source, const char* format, va_list args);

    std::vector<Line> lines;
};

} // namespace qv2::api
