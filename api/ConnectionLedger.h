// Who holds how many of the API's connections, across all listeners, and who gives way when
// a bound is reached. Bookkeeping only, kept by the waiting room's thread alone.
//
// A connection counts from its accept to its close, wherever it is; only one that waits in
// the waiting room (for a request, its turn to handshake, or its close) can be made to give
// way, never one a worker or a handshake thread has. Who gives way, in this order:
// 1. while the waiting connections hold more than gatheredBytes together: the largest holder;
// 2. while an address holds more than perAddress: its longest waiting connection;
// 3. while all hold more than the connection bound: the longest waiting connection of the
//    address that holds the most.
// Within an address, one that lingers after a refusal goes before one that waits for a
// request. So a flood from a few addresses costs those addresses their own connections,
// never a newcomer from elsewhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace qv2::api {

struct LedgerLimits {
    std::size_t connections = 4096;  // all listeners together
    std::size_t perAddress = 256;
    std::size_t gatheredBytes = 16 * 1024 * 1024;
};

// The connection bound for a process file limit: what is left after a reserve for
// captures, the log, notifiers, supervision and files, within [64, 4096].
std::size_t connectionBound(std::uint64_t fileLimit);

class ConnectionLedger {
public:
    using Id = std::uint64_t;
    using Time = std::chrono::steady_clock::time_point;

    explicit ConnectionLedger(const LedgerLimits& bounds) : limits(bounds) {}

    // Counts a connection in (busy until it waits).
    void open(Id id, const std::string& peer);
    void close(Id id);
    // It waits, since then (lingering: answered already) and may be made to give way.
    void waiting(Id id, Time since, bool lingering);
    // It is with a worker or a handshake thread.
    void busy(Id id);
    // What a waiting connection holds of gathered input, in bytes.
    void holds(Id id, std::size_t bytes);

    // The connection that must give way now for the bounds to hold, with arriving more
    // connections on their way in and counted already, if any.
    std::optional<Id> mustGiveWay(std::size_t arriving = 0) const;

    std::size_t connections() const { return entries.size(); }
    std::size_t gathered() const { return gatheredTotal; }
    std::size_t of(const std::string& peer) const;
    const LedgerLimits& bounds() const { return limits; }

private:
    // Lingering ones first, then the longest waiting.
    using WaitKey = std::tuple<bool, Time, Id>;
    struct Entry {
        std::string peer;
        bool waiting = false;
        bool lingering = false;
        Time since;
        std::size_t bytes = 0;
    };
    struct Address {
        std::size_t count = 0;
        std::set<WaitKey> waiting;
    };

    void forgetWait(Id id, Entry& entry);
    std::optional<Id> longestWaitingOf(std::size_t atLeast) const;

    LedgerLimits limits;
    std::unordered_map<Id, Entry> entries;
    std::unordered_map<std::string, Address> addresses;
    std::set<std::pair<std::size_t, std::string>> byCount;  // (connections, address)
    std::set<std::pair<std::size_t, Id>> byBytes;           // waiting holders of input
    std::size_t gatheredTotal = 0;
};

} // namespace qv2::api
