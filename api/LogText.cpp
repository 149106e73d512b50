/*
 * Makes client text printable for a log line, and holds finished lines back until the caller can
 * write them. LaterLog formats a line as it is added, so the arguments need not outlive the call,
 * and write hands the stored text to the logger later. Lines no target accepts are dropped before
 * any formatting.
 */
#include "api/LogText.h"

#include <cstdarg>
#include <cstdio>

#include "foundation/Logger.h"

namespace qv2::api {

std::string logText(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t keep = text.size();
    if (keep > maxLogText) {
        keep = maxLogText;
        // Never end inside a UTF-8 sequence: step back over continuation bytes.
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
            --keep;
    }
    std::string out;
    out.reserve(keep + 24);
    for (const char c : text.substr(0, keep)) {
        // Unsigned, so that UTF-8 bytes from 0x80 up pass as they are instead of comparing as
        // negative.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out.push_back(c);
            continue;
        }
        out += "\\x";
        // High half first: a line feed, 0x0A, becomes \x0a.
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0xF]);
    }
    if (keep < text.size()) {
        out += "...(";
        out += std::to_string(text.size());
        out += " bytes)";
    }
    return out;
}

void LaterLog::keep(int severity, const char* kind, const std::string& source, const char* format, va_list args)
{
    va_list again;
    // The measuring call below uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    std::string line;
    if (length > 0) {
        line.resize(static_cast<std::size_t>(length));
        std::vsnprintf(line.data(), line.size() + 1, format, again);
    }
    va_end(again);
    lines.push_back({severity, std::move(line), kind, source});
}

void LaterLog::add(int severity, const char* format, ...)
{
    if (!qlog().accepts(severity))
        return;
    va_list args;
    va_start(args, format);
    keep(severity, nullptr, std::string(), format, args);
    va_end(args);
}

void LaterLog::addFrom(const std::string& source, int severity, const char* format, ...)
{
    if (!qlog().accepts(severity))
        return;
    va_list args;
    va_start(args, format);
    // The format pointer itself is kept as the line's kind, so it must stay valid until write; a
    // string literal does.
    keep(severity, format, source, format, args);
    va_end(args);
}

void LaterLog::write()
{
    for (const Line& line : lines) {
        if (line.kind)
            qlog().log(LogKey{line.source, line.kind}, line.severity, "%s", line.text.c_str());
        else
            qlog().log(line.severity, "%s", line.text.c_str());
    }
    lines.clear();
}

} // namespace qv2::api
