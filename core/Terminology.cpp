/*
 * Translates names into display texts, starting from the entries of defaultTerminology. The map
 * points into texts, where each distinct text is kept once; clear empties only the map, so
 * pointers already given out by find stay valid.
 */
#include "core/Terminology.h"

#include "foundation/Memory.h"

namespace qv2 {

TerminologyMap terminologyMap;

TerminologyMap::TerminologyMap()
{
    for (const TerminologyEntry& entry : defaultTerminology)
        insert(entry.value, entry.display);
}

const char* TerminologyMap::find(std::string_view name) const
{
    auto lock = lockData();
    const auto found = map.find(name);
    return found == map.end() ? nullptr : found->second;
}

// The first entry for a name wins: a second insert returns false and changes nothing.
bool TerminologyMap::insert(std::string_view name, std::string_view display)
{
    auto lock = lockData();
    if (map.find(name) != map.end())
        return false;
    map.emplace(std::string(name), intern(display));
    return true;
}

void TerminologyMap::clear()
{
    auto lock = lockData();
    map.clear();
}

std::size_t TerminologyMap::size() const
{
    auto lock = lockData();
    return map.size();
}

std::map<std::string, std::string> TerminologyMap::entries() const
{
    auto lock = lockData();
    std::map<std::string, std::string> copy;
    for (const auto& [name, display] : map)
        copy.emplace(name, display);
    return copy;
}

const char* TerminologyMap::intern(std::string_view text)
{
    auto found = texts.find(text);
    if (found == texts.end())
        found = texts.emplace(text).first;
    return found->c_str();
}

void resetTerminology()
{
    // Held across clear and refill so that no reader sees a half-filled map. Both calls lock
    // again, so lockData has to be re-entrant.
    auto lock = lockData();
    terminologyMap.clear();
    for (const TerminologyEntry& entry : defaultTerminology)
        terminologyMap.insert(entry.value, entry.display);
}

// An unknown name comes back as the caller's own pointer, valid only as long as that text; name
// must not be null.
const char* terminologyText(const char* name)
{
    const char* display = terminologyMap.find(name);
    return display ? display : name;
}

} // namespace qv2
