// Small readers of header text shared by the head reader and the Range filter.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

#include "foundation/Text.h"

namespace qv2::api::headerText {

using qv2::lowerCase;

// Without leading and trailing blanks and tabs.
inline std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Digits only, within the type.
template <class Number>
bool decimal(std::string_view text, Number& out)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && text[0] != '-' && text[0] != '+' && error == std::errc() && end == text.data() + text.size();
}

} // namespace qv2::api::headerText
