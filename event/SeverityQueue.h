// A bounded list of events waiting to be sent, in arrival order. When it is full, the
// event of the lowest severity goes first (events without a severity before Trace, Trace
// before Debug, and so on up to Error), the oldest first within a severity: a flood of
// minor events cannot push out an error. Not locked itself; its owner says which lock
// guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "event/EventSnapshot.h"

namespace qv2::event {

class SeverityQueue {
public:
    using Shared = std::shared_ptr<const EventSnapshot>;

    explicit SeverityQueue(std::size_t capacity) : capacity(capacity) {}

    // Appends event. When that overfills the list, the event that has to go (possibly this
    // one) is taken out and returned, else null. The caller lets go of it where it may
    // release a snapshot (the last holder gives its memory charge back).
    Shared push(Shared event);
    // Takes out the oldest event; null when there is none.
    Shared pop();
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    void clear();

private:
    // Error 0 .. Trace 4 keep their number; no severity (or an unknown one) ranks lowest.
    static constexpr std::size_t ranks = 6;
    static std::size_t rank(std::int32_t severity);

    struct Entry {
        std::uint64_t order;
        Shared event;
    };
    std::array<std::deque<Entry>, ranks> buckets;
    std::uint64_t next = 0;
    std::size_t count = 0;
    std::size_t capacity;
};

} // namespace qv2::event
