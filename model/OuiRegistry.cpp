#include "model/OuiRegistry.h"

#include <algorithm>

namespace qv2 {

namespace {

// Legal-form markers in priority order: the first one present decides, wherever it sits.
constexpr std::string_view nameMarkers[] = {",", "GMBH", "INC", "LTD", "S.A.", "A/S", "CORP", "MBH", " AG"};

// ASCII only: bytes of UTF-8 names stay as they are whatever the locale.
std::string upperAscii(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

} // namespace

std::string_view findOuiLine(std::uint32_t oui)
{
    const auto entry = std::lower_bound(ouiRegistryIndex.begin(), ouiRegistryIndex.end(), oui,
                                        [](const OuiIndexEntry& e, std::uint32_t key) { return e.oui < key; });
    if (entry == ouiRegistryIndex.end() || entry->oui != oui || entry->offset >= ouiRegistryText.size())
        return {};
    const std::string_view rest = ouiRegistryText.substr(entry->offset);
    // A last line without its line feed still ends at the end of the text.
    return rest.substr(0, rest.find('\n'));
}

std::string ouiNameFromLine(std::string_view line)
{
    line = line.substr(0, line.find('\n'));
    line.remove_prefix(std::min<std::size_t>(6, line.size()));
    const std::size_t start = line.find_first_not_of(" \t");
    line.remove_prefix(start == std::string_view::npos ? line.size() : start);

    std::string_view name = line;
    const std::string upper = upperAscii(line);
    for (std::string_view marker : nameMarkers) {
        const std::size_t at = upper.find(marker);
        if (at == std::string::npos)
            continue;
        if (at > 0) // a marker at the very start would leave nothing: keep the line
            name = line.substr(0, at);
        break;
    }
    name = name.substr(0, name.find('#'));
    const std::size_t last = name.find_last_not_of(" \t");
    return std::string(last == std::string_view::npos ? std::string_view{} : name.substr(0, last + 1));
}

std::string lookupOuiVendor(const ClockIdentity& clockIdentity)
{
    const std::uint32_t oui = std::uint32_t{clockIdentity[0]} << 16 | std::uint32_t{clockIdentity[1]} << 8 |
                              std::uint32_t{clockIdentity[2]};
    const std::string_view line = findOuiLine(oui);
    return line.empty() ? std::string{} : ouiNameFromLine(line);
}

} // namespace qv2
