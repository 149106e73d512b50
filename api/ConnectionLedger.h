// Who holds how many of the API's connections and how much, across all listeners, and who
// gives way when a bound is reached. Bookkeeping only, kept by the waiting room's thread.
//
// A connection counts from its accept to its close, wherever it is, and what it has
// gathered counts until it lets go of it, on a worker too; only one that waits in the
// waiting room (for a request, its turn to handshake, a free worker, its client to take its
// reply, or its close) can be made to give way, never one a worker or a handshake thread
// has. A client is judged by what it did itself: its own share of what is held, and its own
// progress since its turn came (the room moves a reply's progress to the moment it is ready).
//
// Gathered input: heads (and the small bodies that come with them, without credentials) and
// bodies gathered once their credentials passed are bounded apart, so that what clients
// without credentials gather never makes an authorised body give way. A read never takes
// more than its kind has left (roomFor): first the largest holder of the address that holds
// the most of that kind gives way (an address's only connection after those of addresses
// that hold several; of holders as large, the one that has waited longest without
// progress), the reader itself if it is that one; bodies also within gatheredPerAddress an
// address. The same holds whenever a kind is past its bound. A body is read only once it
// has reserved its whole length (admission): a reserved body never gives way, and no more
// is reserved than the bodies' bound leaves, nor past reserved in all, nor past an
// address's share; a body that does not fit yet waits unread.
//
// Replies: while an address's waiting replies hold more than repliesPerAddress, its reply
// that has waited longest without progress gives way, and while all hold more than replies,
// that of the address that holds the most; but only a reply that has not moved for
// replyStall, and never an address's only reply: a client that reads keeps its reply.
//
// Connections: a connection that only waits to close (its last reply is out, or it lingers
// after a refusal) is done, and does not count in its address's share. A connection that
// has sent nothing is silent once silentGrace (a round trip's grace) has passed since it
// began to wait; before, it counts as arriving since then. While an address holds more than
// perAddress others, its own give way: its longest silent one, else the one that has waited
// longest without progress. While all hold more than the connection bound:
// 1. one that has sent nothing, of an address whose connections have been ended without
//    sending anything (given way, or out of time) since it last sent a whole request
//    (remembered for addressMemory addresses), the most recent first;
// 2. one that is done, the longest done;
// 3. a silent one: of the addresses that hold the most, the longest silent;
// 4. of the addresses that hold the most, the one that has waited longest without
//    progress: a request that is arriving, a handshake in progress and a reply being read
//    go only when nothing silent is left.
// An address's text plays no part. So a flood from a few addresses costs those addresses
// their own connections, and a flood of silent connections from many addresses costs its
// own, never a newcomer that speaks within its grace.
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

#include "api/AddressMemory.h"
#include "api/RequestLimits.h"

namespace qv2::api {

struct LedgerLimits {
    std::size_t connections = maxConnections;  // all listeners together
    std::size_t perAddress = maxConnectionsPerAddress;
    std::size_t heads = maxGatheredHeads;
    std::size_t bodies = maxGatheredBodies;
    std::size_t bodiesPerAddress = maxGatheredBodiesPerAddress;
    std::size_t replies = maxWaitingReplyBytes;
    std::size_t repliesPerAddress = maxWaitingReplyBytesPerAddress;
    std::size_t reserved = maxReservedBodies;  // bodies admitted, in all
};

// The connection bound for a process file limit: what is left after the reserve for
// captures, the log, notifiers, supervision and files (RequestLimits.h).
std::size_t connectionBound(std::uint64_t fileLimit);

class ConnectionLedger {
public:
    using Id = std::uint64_t;
    using Time = std::chrono::steady_clock::time_point;
    // How a waiting connection stands, first to go first.
    enum class Standing { done, silent, active };
    // What a connection holds: input gathered (a body once its credentials passed, else a
    // head), and a waiting reply's copies of its own and shared bytes kept by keeper
    // (counted once however many replies share them).
    struct Holdings {
        std::size_t input = 0;
        bool body = false;
        std::size_t replyOwn = 0;
        const void* keeper = nullptr;
        std::size_t shared = 0;
        bool reserved = false;  // a body admitted with its whole length: it never gives way
    };

    explicit ConnectionLedger(const LedgerLimits& bounds) : limits(bounds) {}

    // Counts a connection in (busy until it waits).
    void open(Id id, const std::string& peer);
    // unheard: it was ended, given way or out of time, without its client ever having sent
    // anything on it (a TLS hello counts): its address is remembered for it.
    void close(Id id, bool unheard);
    // It waits, and may be made to give way; since: its last progress, or when it began to
    // wait for a request.
    void waiting(Id id, Standing standing, Time since, const Holdings& holdings);
    // It is with a worker or a handshake thread; input: what it holds there.
    void busy(Id id, std::size_t input);
    // A whole request came on it: its address is no longer remembered for silence.
    void requested(Id id);

    // The connection that must give way now for the bounds to hold, with arriving more
    // connections on their way in and counted already, if any.
    std::optional<Id> mustGiveWay(std::size_t arriving, Time now) const;
    // What id's input may grow by within its bounds; and the connection that must give way
    // before it may grow by more bytes (id itself when none other can), or none when it fits.
    std::size_t roomLeft(Id id) const;
    std::optional<Id> roomFor(Id id, std::size_t more) const;
    // Whether a body, with what id holds now, may reserve bytes in all: within the bound on
    // reservations and on bodies, and within its address's share (addressFull: another
    // address's may fit).
    enum class Admission { fits, addressFull, full };
    Admission admission(Id id, std::size_t bytes) const;

private:
    using WaitKey = std::tuple<Standing, Time, Id>;
    using HolderKey = std::tuple<std::size_t, Time, Id>;  // bytes, since
    using ReplyKey = std::pair<Time, Id>;  // since
    enum Kind { head, body, kinds };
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
        Kind kind = head;
        bool reserved = false;
        Reply reply;
    };
    // One kind of gathered input: of an address, or of all.
    struct Pile {
        std::size_t bytes = 0;         // busy holders included
        std::size_t waitingBytes = 0;  // an address's: of its waiting holders
        std::set<HolderKey> holders;   // an address's waiting holders (reserved ones aside)
    };
    // Addresses by what their waiting connections hold of a kind, those with one connection
    // first, then by how long their largest holder has waited without progress: the last
    // gives way first.
    using PileKey = std::tuple<bool, std::size_t, Time::duration, Address*>;
    struct Address {
        const std::string* name = nullptr;  // its key in addresses
        std::size_t count = 0;
        std::size_t done = 0;  // of its waiting connections
        bool remembered = false;  // for connections closed without a word
        std::set<WaitKey> waiting;
        Pile piles[kinds];
        // Its waiting replies by last progress, what they hold, and how many of them keep
        // each shared body.
        std::set<ReplyKey> replies;
        std::size_t replyBytes = 0;
        std::unordered_map<const void*, std::size_t> keepers;
        std::size_t live() const { return count - done; }
        // Its waiting connection that has sent nothing for longest, and the one that has
        // waited longest without progress (those done aside), as (since, id) keys.
        std::optional<ReplyKey> firstSilent() const;
        std::optional<ReplyKey> firstWait() const;
    };
    struct Kept {
        std::size_t bytes = 0;
        std::size_t users = 0;
    };

    // Takes an address out of every order it has a place in, and puts it back once changed.
    void unlevel(Address& address);
    void relevel(Address& address);
    // These leave the address's places to the caller (unlevel, relevel).
    void startWait(Id id, Entry& entry, const WaitKey& key);
    void forgetWait(Id id, Entry& entry);
    void setInput(Id id, Entry& entry, std::size_t bytes, Kind kind, bool reserved);
    void setReply(Id id, Entry& entry, const Reply& reply);
    void keep(Address& address, const Reply& reply, int sign);
    void remember(Address& address, bool silent);
    static PileKey pileKey(Address& address, Kind kind);
    std::size_t bound(Kind kind) const { return kind == body ? limits.bodies : limits.heads; }
    std::optional<Id> largestOf(Kind kind) const;
    static std::optional<Id> largestHolder(const Address& address, Kind kind);
    std::optional<Id> staleReplyOf(const Address& address, Time now) const;
    std::optional<Id> forConnections(std::size_t arriving, Time now) const;

    LedgerLimits limits;
    std::unordered_map<Id, Entry> entries;
    std::unordered_map<std::string, Address> addresses;
    // Addresses with waiting connections that are not done, by how many connections they
    // hold (done ones aside), each under its longest silent one, and under its longest
    // waiting one.
    using Level = std::map<std::size_t, std::set<std::pair<ReplyKey, Address*>>>;
    Level silentLevels;
    Level waitLevels;
    std::set<ReplyKey> doneWaits;     // waiting connections that are done, since
    std::set<ReplyKey> unheardWaits;  // silent ones of remembered addresses, since
    AddressMemory<bool> silentPeers;  // addresses remembered for silence
    std::size_t totals[kinds] = {};
    std::size_t reservedTotal = 0;
    std::set<PileKey> byPile[kinds];
    std::set<std::pair<std::size_t, Address*>> byReply;  // addresses with waiting replies
    std::unordered_map<const void*, Kept> kept;          // shared bodies of waiting replies
    std::size_t replyTotal = 0;
};

} // namespace qv2::api
