#include "api/LogText.h"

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
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out.push_back(c);
            continue;
        }
        out += "\\x";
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

} // namespace qv2::api
