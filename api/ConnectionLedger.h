// Who holds how many of the API's connections and how much, across all listeners, and who
// gives way when a bound is reached. Bookkeeping only, kept by the waiting room's thread.
//
// A connection counts from its accept to its close, wherever it is; only one that waits in
// the waiting room (for a request, its turn to handshake, a free worker, its client to
// take its reply, or its close) can be made to give way, never one a worker or a handshake
// thread has. Who gives way, in this order:
// 1. while the waiting connections hold more input than gatheredBytes together, or those of
//    one address more than gatheredPerAddress: the largest holder of the address that holds
//    the most (of several as large, the one that has waited longest without progress);
// 2. while an address's waiting replies hold more than repliesPerAddress: its reply that
//    has waited longest without progress;
// 3. while all waiting replies hold more than replies: that of the address that holds the
//    most;
// 4. while an address holds more than perAddress connections: its connection that has
//    waited longest without progress;
// 5. while all hold more than the connection bound: of the addresses that hold the most,
//    the connection that has waited longest without progress, one whose client has sent
//    nothing since it connected or since its last reply before one whose request is
//    arriving.
// "Longest without progress" puts one that lingers after a refusal first, then the others
// by when their client last sent or took bytes. An address's text plays no part. A reply is
// made to give way only when its address has another one waiting and it has not moved for
// replyStall: an address always keeps one reply, and a client that reads keeps its own.
// So a flood from a few addresses costs those addresses their own connections, never a
// newcomer from elsewhere, and among many addresses a newcomer whose request is arriving
// outlasts silent ones, however fast they come again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "api/RequestLimits.h"

namespace qv2::api {

struct LedgerLimits {
    std::size_t connections = maxConnections;  // all listeners together
    std::size_t perAddress = maxConnectionsPerAddress;
    std::size_t gatheredBytes = maxGatheredBytes;
    std::size_t replies = maxWaitingReplyBytes;
    std::size_t repliesPerAddress = maxWaitingReplyBytesPerAddress;
    std::size_t gatheredPerAddress = maxGatheredBytesPerAddress;
};

// The connection bound for a process file limit: what is left after the reserve for
// captures, the log, notifiers, supervision and files (RequestLimits.h).
std::size_t connectionBound(std::uint64_t fileLimit);

class ConnectionLedger {
public:
    using Id = std::uint64_t;
    using Time = std::chrono::steady_clock::time_point;
    // How a waiting connection stands when one must give way, first to go first.
    enum class Standing { lingering, silent, active };

    explicit ConnectionLedger(const LedgerLimits& bounds) : limits(bounds) {}

    // Counts a connection in (busy until it waits).
    void open(Id id, const std::string& peer);
    void close(Id id);
    // It waits, and may be made to give way; since: its last progress. Holding what it held,
    // or what it holds now, as holds and holdsReply say.
    void waiting(Id id, Standing standing, Time since);
    void waiting(Id id, Standing standing, Time since, std::size_t input, std::size_t own, const void* keeper,
                 std::size_t shared);
    // It is with a worker or a handshake thread.
    void busy(Id id);
    // What a waiting connection holds of gathered input, in bytes.
    void holds(Id id, std::size_t bytes);
    // What a waiting connection's reply holds: copies of its own, and shared bytes kept by
    // keeper (counted once however many replies share them); no reply: all zero.
    void holdsReply(Id id, std::size_t own, const void* keeper, std::size_t shared);

    // The connection that must give way now for the bounds to hold, with arriving more
    // connections on their way in and counted already, if any.
    std::optional<Id> mustGiveWay(std::size_t arriving, Time now) const;

private:
    using WaitKey = std::tuple<Standing, Time, Id>;
    using TimeKey = std::tuple<bool, Time, Id>;  // not lingering, since
    using ReplyKey = std::pair<Time, Id>;
    struct Address;
    struct Reply {
        std::size_t own = 0;
        const void* keeper = nullptr;
        std::size_t shared = 0;
        bool any() const { return own > 0 || keeper; }
    };
    struct Entry {
        Address* address = nullptr;
        bool waiting = false;
        WaitKey key;
        std::size_t input = 0;
        Reply reply;
    };
    using InputKey = std::tuple<std::size_t, Time, Id>;  // bytes, since
    struct Address {
        const std::string* name = nullptr;  // its key in addresses
        std::size_t count = 0;
        std::size_t input = 0;
        std::set<InputKey> inputs;  // its waiting holders of input
        std::set<WaitKey> waiting;
        std::set<TimeKey> byTime;
        // Its waiting replies by last progress, what they hold, and how many of them keep
        // each shared body.
        std::set<ReplyKey> replies;
        std::size_t replyBytes = 0;
        std::unordered_map<const void*, std::size_t> keepers;
    };
    struct Kept {
        std::size_t bytes = 0;
        std::size_t users = 0;
    };

    // Takes an address out of its level and the reply order, and puts it back once changed.
    void unlevel(Address& address);
    void relevel(Address& address);
    // These leave the address's place in levels and byReply to the caller (unlevel, relevel).
    void forgetWait(Id id, Entry& entry);
    void setInput(Id id, Entry& entry, std::size_t bytes);
    void setReply(Id id, Entry& entry, const Reply& reply);
    void keep(Address& address, const Reply& reply, int sign);
    static TimeKey timeKey(const WaitKey& key);
    std::optional<Id> staleReplyOf(const Address& address, Time now) const;

    LedgerLimits limits;
    std::unordered_map<Id, Entry> entries;
    std::unordered_map<std::string, Address> addresses;
    // Addresses with a waiting connection, by how many connections they hold, each under
    // its waiting connection that gives way first.
    std::map<std::size_t, std::set<std::pair<WaitKey, Address*>>> levels;
    std::set<std::pair<std::size_t, Address*>> byInput;  // addresses whose waiting ones hold input
    std::size_t inputTotal = 0;
    std::set<std::pair<std::size_t, Address*>> byReply;  // addresses with waiting replies
    std::unordered_map<const void*, Kept> kept;          // shared bodies of waiting replies
    std::size_t replyTotal = 0;
};

} // namespace qv2::api
