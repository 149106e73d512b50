// The process-wide terminology map of the "terminology" section: port-state names
// ("Master") to the texts shown in their place ("timeTransmitter").
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace qv2 {

struct TerminologyEntry {
    const char* value;   // port-state name as the section writes it
    const char* display; // text shown instead
};

// The mappings a configuration gets when it has no terminology of its own.
inline constexpr TerminologyEntry defaultTerminology[] = {
    {"Pre-Master", "Pre-timeTransmitter"},
    {"Master", "timeTransmitter"},
    {"Slave", "timeReceiver"},
};

// Ordered map from name to display text, keys compared exactly. Every method takes the
// service's data lock itself (it is recursive, so callers may already hold it).
class TerminologyMap {
public:
    TerminologyMap();
    TerminologyMap(const TerminologyMap&) = delete;
    TerminologyMap& operator=(const TerminologyMap&) = delete;

    // Display text stored for name, null when there is none. The text stays valid for
    // the life of the process, also after the map is cleared or refilled.
    const char* find(std::string_view name) const;
    // Maps name to display unless name is mapped already (the first entry wins); false then.
    bool insert(std::string_view name, std::string_view display);
    void clear();
    std::size_t size() const;
    // Copy of the current entries, in key order.
    std::map<std::string, std::string> entries() const;

private:
    // Display texts are interned and never released, so a text handed out by find()
    // outlives a later reconfiguration; distinct texts are few (they come from the
    // configuration).
    const char* intern(std::string_view text);

    std::map<std::string, const char*, std::less<>> map;   // dataMutex
    std::set<std::string, std::less<>> texts;               // dataMutex
};

// Starts out with defaultTerminology.
extern TerminologyMap terminologyMap;

// Empties terminologyMap and fills it with defaultTerminology. Takes the data lock.
void resetTerminology();

// The text shown for name (not null): its display text from terminologyMap, else name.
// Takes the data lock; the result is valid as long as name is (or for good when mapped).
const char* terminologyText(const char* name);

} // namespace qv2
