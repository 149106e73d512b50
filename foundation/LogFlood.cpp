#include "foundation/LogFlood.h"

#include <algorithm>

namespace qv2 {

void LogFlood::report(const Key& key, const Entry& entry, std::vector<Summary>& due)
{
    if (entry.suppressed > 0)
        due.push_back({entry.severity, entry.suppressed, key.kind, key.source});
}

bool LogFlood::count(const Key& key, Entry& entry, int severity, Clock::time_point now, std::vector<Summary>& due)
{
    if (now - entry.start >= window) {
        report(key, entry, due);
        entry = Entry{now, severity, 0, 0};
    }
    entry.severity = severity;
    if (entry.written < burst) {
        ++entry.written;
        return true;
    }
    ++entry.suppressed;
    return false;
}

bool LogFlood::admit(const char* kind, std::string_view source, int severity, Clock::time_point now,
                     std::vector<Summary>& due)
{
    sweep(now, due);
    // Whatever window this line starts passes no earlier than this.
    nextSweep = std::min(nextSweep, now + window);
    Key key{kind, std::string(source.substr(0, maxSourceLength))};
    if (auto found = entries.find(key); found != entries.end())
        return count(found->first, found->second, severity, now, due);
    if (entries.size() < maxKeys)
        return count(key, entries.emplace(key, Entry{now, severity, 0, 0}).first->second, severity, now, due);
    // Too many sources at once: they share one entry per kind, and past as many kinds, one.
    key.source.clear();
    if (overflow.size() >= maxKeys && !overflow.contains(key))
        key.kind = nullptr;
    auto [slot, added] = overflow.try_emplace(key, Entry{now, severity, 0, 0});
    return count(slot->first, slot->second, severity, now, due);
}

void LogFlood::sweep(Clock::time_point now, std::vector<Summary>& due)
{
    if (now < nextSweep || empty())
        return;
    // The next sweep is due when the first window still running passes, not a window from
    // now: a sweep in the middle of a window would put its summary off by up to a window.
    nextSweep = Clock::time_point::max();
    for (auto* table : {&entries, &overflow})
        for (auto it = table->begin(); it != table->end();) {
            if (now - it->second.start >= window) {
                report(it->first, it->second, due);
                it = table->erase(it);
            } else {
                nextSweep = std::min(nextSweep, it->second.start + window);
                ++it;
            }
        }
}

void LogFlood::drain(std::vector<Summary>& due)
{
    for (auto* table : {&entries, &overflow}) {
        for (const auto& [key, entry] : *table)
            report(key, entry, due);
        table->clear();
    }
}

} // namespace qv2
