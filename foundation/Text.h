// Case in ASCII text: header names, vendors' keywords. Other bytes are left as they are.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace qv2 {

inline char lowerAscii(char ch)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
}

inline std::string lowerCase(std::string_view text)
{
    std::string out(text);
    for (char& ch : out)
        ch = lowerAscii(ch);
    return out;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}

} // namespace qv2
