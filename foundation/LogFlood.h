// The flood limit of log lines that outside input drives: lines of one kind (a format) from
// one source (a client or peer address) are written at most burst times per window; the
// rest are only counted, and once the window has passed one summary line says how many
// went. Bounded: at most maxKeys sources are told apart, the rest share one entry per kind.
// Not locked itself: the Logger calls it under its exclusive lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv2 {

class LogFlood {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int burst = 5;
    static constexpr Clock::duration window = std::chrono::seconds(1);
    static constexpr std::size_t maxKeys = 1024;
    // Longest part of a source that tells it apart (addresses are shorter).
    static constexpr std::size_t maxSourceLength = 64;

    // A window that passed with lines suppressed.
    struct Summary {
        int severity;
        std::uint64_t count;
        const char* kind;
        std::string source; // empty: lines of many sources
    };

    // Whether a line of this kind from this source may be written now. Summaries of the
    // key's passed window (and of any others found passed) are appended to due first.
    bool admit(const char* kind, std::string_view source, int severity, Clock::time_point now,
               std::vector<Summary>& due);
    // Summaries of every window that has passed by now; forgets those keys. Cheap unless
    // a window can have passed since the last sweep.
    void sweep(Clock::time_point now, std::vector<Summary>& due);
    // Summaries of every window, passed or not, and an empty table.
    void drain(std::vector<Summary>& due);

    bool empty() const { return entries.empty() && overflow.empty(); }
    std::size_t keys() const { return entries.size() + overflow.size(); }

private:
    struct Key {
        const char* kind;
        std::string source;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const
        {
            return std::hash<const void*>()(key.kind) * 31 + std::hash<std::string>()(key.source);
        }
    };
    struct Entry {
        Clock::time_point start;
        int severity = 0;
        int written = 0;
        std::uint64_t suppressed = 0;
    };
    // Counts the line in entry, starting a new window when the last one passed.
    static bool count(const Key& key, Entry& entry, int severity, Clock::time_point now, std::vector<Summary>& due);
    static void report(const Key& key, const Entry& entry, std::vector<Summary>& due);

    std::unordered_map<Key, Entry, KeyHash> entries;
    // Kinds whose sources no longer fit into entries, keyed by kind alone (a kind is a
    // format in the program, so there are few).
    std::unordered_map<Key, Entry, KeyHash> overflow;
    Clock::time_point nextSweep{};
};

} // namespace qv2
