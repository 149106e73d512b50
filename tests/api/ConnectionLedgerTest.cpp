// Who gives way when the API's connection bounds are reached: a table of holdings.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "api/ConnectionLedger.h"

namespace ledger {

using qv2::api::ConnectionLedger;
using qv2::api::LedgerLimits;
using Standing = ConnectionLedger::Standing;

constexpr auto silent = Standing::silent;
constexpr auto active = Standing::active;
constexpr auto done = Standing::done;

struct Holding {
    const char* peer;
    double since;  // seconds of its last progress, or of the start of its wait; -1: with a worker
    Standing standing = silent;
    std::size_t input = 0;
    bool body = false;
    std::size_t replyOwn = 0;
    int keeper = 0;  // a shared body its reply holds (0: none), of sharedBytes
    std::size_t sharedBytes = 0;
};

// Limits: connections, per address, heads, bodies, bodies per address, replies, replies per
// address (and bodies reserved).
const LedgerLimits four{4, 8, 1000, 1000, 1000, 1000, 1000};
const LedgerLimits replies{100, 100, 1000, 1000, 1000, 100, 60};
const LedgerLimits input{100, 100, 100, 100, 80, 1000, 1000};

TEST(ConnectionLedger, WhoGivesWay)
{
    // Every case is judged 100 s in, so only a reply that moved after 99 s is still moving,
    // and only a connection that began to wait after 99.8 s is within its grace.
    const struct {
        const char* name;
        LedgerLimits limits;
        std::vector<Holding> held;
        int givesWay;  // index into held; -1: none
        std::size_t arriving = 0;  // accepted, not yet taken in
        std::vector<const char*> remembered = {};  // addresses whose silent connection was closed
        int asks = -1;  // index into held: who gives way for its input to grow by more (roomFor)
        std::size_t more = 0;
    } cases[] = {
        {"within every bound", four, {{"a", 1}, {"a", 2}, {"b", 3}, {"c", 4}}, -1},
        {"connections on their way in count too", four, {{"a", 1}, {"a", 2}, {"b", 3}, {"c", 4}}, 0, 1},
        {"past the bound: the longest silent of the address that holds most, not of all",
         four, {{"b", 1}, {"a", 5}, {"a", 6}, {"a", 7}, {"c", 9}}, 1},
        {"the newcomer's own address holds most", four, {{"b", 1}, {"a", 2}, {"a", 3}, {"a", 9}, {"a", 10}}, 1},
        {"the address that holds most has none waiting: the next one",
         four, {{"a", -1}, {"a", -1}, {"a", -1}, {"b", 4}, {"b", 5}}, 3},
        {"none waits: none gives way", four, {{"a", -1}, {"a", -1}, {"b", -1}, {"b", -1}, {"c", -1}}, -1},
        // Silent connections go first, those of the addresses that hold most first.
        {"a silent connection before the active ones of an address that holds more",
         four, {{"a", 2, active}, {"a", 3, active}, {"a", 4, active}, {"b", 50}, {"c", 1, active}}, 3},
        {"one that has sent nothing within its grace is not taken for silent while an older one waits",
         four, {{"a", 99.9}, {"a", 99.85}, {"b", 50}, {"c", 99.95}, {"d", 99.9}}, 2},
        {"within its grace, one that has sent nothing counts as arriving since it connected",
         four, {{"a", 99.9}, {"a", 2, active}, {"a", 3, active}, {"b", 99.85}, {"c", 1, active}}, 1},
        {"silent ones of addresses remembered for silence go first, the most recent first",
         four, {{"a", 50}, {"a", 60}, {"b", 99.9}, {"b", 99.95}, {"c", 70}}, 3, 0, {"b"}},
        {"an address remembered for silence keeps its active connections",
         four, {{"a", 50}, {"a", 60}, {"b", 99.9, active}, {"b", 70, active}, {"c", 70}}, 0, 0, {"b"}},
        {"one that only waits to close goes before silent ones", four,
         {{"a", 50}, {"a", 60}, {"b", 99.9, done}, {"b", 70, done}, {"c", 70}}, 3},
        {"ones that only wait to close do not count in their address's share", {100, 2, 1000, 1000, 1000, 1000, 1000},
         {{"a", 1, done}, {"a", 2, done}, {"a", 3}, {"a", 4, active}}, -1},
        {"past the bound of one address, within the total", {100, 2, 1000, 1000, 1000, 1000, 1000},
         {{"b", 1}, {"a", 2}, {"a", 3}, {"a", 4}}, 1},
        {"past the bound of one address: its longest silent before its active ones",
         {100, 2, 1000, 1000, 1000, 1000, 1000}, {{"b", 1}, {"a", 2, active}, {"a", 8}, {"a", 5, active}}, 2},
        {"past the bound of one address: a newcomer within its grace outlasts its longest waiting",
         {100, 2, 1000, 1000, 1000, 1000, 1000}, {{"b", 1}, {"a", 4, active}, {"a", 99.9}, {"a", 2, active}}, 3},
        // Addresses that hold as many: by the connection, never by the address's text.
        {"holding as many: the longest waiting, whichever address sorts last",
         four, {{"z", 5}, {"m", 3}, {"b", 4}, {"a", 6}, {"y", 7}}, 1},
        {"holding as many: a request arriving outlasts silent connections that came after it",
         four, {{"127.0.0.9", 1, active}, {"127.0.0.2", 3}, {"127.0.0.3", 2}, {"127.0.0.4", 4}, {"127.0.0.5", 5}}, 2},
        {"holding as many, none silent: the longest without progress",
         four, {{"9", 6, active}, {"2", 3, active}, {"3", 8, active}, {"4", 4, active}, {"5", 5, active}}, 1},
        // Gathered input: heads and bodies each within their own bound.
        {"heads past their bound: the largest of the address that holds most, not of all", input,
         {{"b", 3, active, 50}, {"a", 2, active, 40}, {"a", 1, active, 40}}, 2},
        {"heads never make a body give way", input,
         {{"a", 3, active, 60}, {"a", 2, active, 50}, {"b", 1, active, 90, true}}, 0},
        {"an address's only connection gives way last", input,
         {{"a", 3, active, 80}, {"b", 2, active, 15}, {"b", 1, active, 10}}, 1},
        {"of holders as large, the longest without progress", input,
         {{"a", 5, active, 60}, {"b", 2, active, 60}, {"c", 9, active, 30}}, 1},
        {"a body on a worker counts, and one waiting gives way for it", input,
         {{"a", -1, active, 90, true}, {"b", 2, active, 30, true}}, 1},
        {"a read that fits", input, {{"a", 3, active, 40}, {"b", 2, active, 30}}, -1, 0, {}, 1, 30},
        {"a head's read past the heads' bound: the largest of the address that holds most", input,
         {{"a", 3, active, 40}, {"a", 4, active, 20}, {"b", 2, active, 10}}, 0, 0, {}, 2, 40},
        {"a body's read past its address's share: its own largest", input,
         {{"a", 3, active, 50, true}, {"a", 4, active, 20, true}, {"b", 2, active, 10, true}}, 0, 0, {}, 1, 20},
        {"a read no waiting holder can make room for: the reader itself", input,
         {{"a", -1, active, 90, true}, {"b", 2, active, 5, true}}, 1, 0, {}, 1, 10},
        {"a body's read past the bodies' bound beside heads: bodies give way, never heads", input,
         {{"a", 3, active, 90}, {"b", 2, active, 60, true}, {"c", 2, active, 20, true}}, 1, 0, {}, 2, 30},
        // Replies that wait for their clients.
        {"an address past its share of replies: its reply that moved least recently", replies,
         {{"a", 5, active, 0, false, 40}, {"a", 2, active, 0, false, 40}, {"b", 1, active, 0, false, 50}}, 1},
        {"an address past its share with one reply keeps it", replies, {{"a", 5, active, 0, false, 90}}, -1},
        {"a reply that moved within the last second is not made to give way", replies,
         {{"a", 99.5, active, 0, false, 40}, {"a", 99.2, active, 0, false, 40}}, -1},
        {"a shared body counts once, however many replies hold it", replies,
         {{"a", 5, active, 0, false, 1, 1, 50}, {"a", 2, active, 0, false, 1, 1, 50}, {"a", 3, active, 0, false, 1, 1, 50}},
         -1},
        {"distinct bodies each count", replies,
         {{"a", 5, active, 0, false, 1, 1, 50}, {"a", 2, active, 0, false, 1, 2, 50}, {"b", 3, active, 0, false, 1, 3, 50}},
         1},
        {"all replies past their bound: of the address that holds most", {100, 100, 1000, 1000, 1000, 100, 1000},
         {{"a", 5, active, 0, false, 30}, {"a", 6, active, 0, false, 30}, {"b", 1, active, 0, false, 25},
          {"b", 2, active, 0, false, 20}},
         0},
    };
    const auto start = std::chrono::steady_clock::time_point();
    const auto at = [&](double seconds) {
        return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    };
    static const int keepers[4] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionLedger ledger(c.limits);
        ConnectionLedger::Id forgotten = 1000;
        for (const char* peer : c.remembered) {
            ledger.open(forgotten, peer);
            ledger.waiting(forgotten, silent, at(1), {});
            ledger.close(forgotten++, true);
        }
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            const Holding& h = c.held[i];
            ledger.open(i, h.peer);
            const ConnectionLedger::Holdings holdings{h.input, h.body, h.replyOwn, h.keeper ? &keepers[h.keeper] : nullptr,
                                                      h.sharedBytes};
            if (h.since >= 0) {
                ledger.waiting(i, h.standing, at(h.since), holdings);
            } else {
                ledger.waiting(i, h.standing, at(0), holdings);
                ledger.busy(i, h.input);
            }
        }
        const auto judge = [&] {
            return c.asks >= 0 ? ledger.roomFor(c.asks, c.more) : ledger.mustGiveWay(c.arriving, at(100));
        };
        const std::optional<ConnectionLedger::Id> id = judge();
        EXPECT_EQ(id ? static_cast<int>(*id) : -1, c.givesWay);
        // Once it has gone, every bound holds again.
        if (id && static_cast<int>(*id) != c.asks) {
            ledger.close(*id, false);
            EXPECT_FALSE(judge().has_value());
        }
    }
}

// A body reserves its whole length before it is read: within the reservations' bound, the
// bodies' bound with what waits unread counted, and its address's share; a reserved body
// never gives way, one that waits unread does when the bodies' bound is passed.
TEST(ConnectionLedger, BodiesReserveTheirLengthAndReservedOnesNeverGiveWay)
{
    using Admission = ConnectionLedger::Admission;
    // Bodies 100, 60 an address, 80 reserved in all.
    const LedgerLimits limits{100, 100, 1000, 100, 60, 1000, 1000, 80};
    struct Body {
        const char* peer;
        std::size_t input;
        bool reserved;
    };
    const struct {
        const char* name;
        std::vector<Body> held;
        const char* peer;  // the asker, holding 10 unreserved
        std::size_t bytes;
        Admission admission;
        int givesWay;  // index into held; -1: none
    } cases[] = {
        {"nothing held", {}, "a", 50, Admission::fits, -1},
        {"its own buffer counts once", {}, "a", 60, Admission::fits, -1},
        {"past the reservations' bound", {{"a", 50, true}}, "b", 40, Admission::full, -1},
        {"past its address's share, another address's fits", {{"a", 30, true}}, "a", 40, Admission::addressFull, -1},
        {"bodies waiting unread count", {{"a", 50, true}, {"c", 30, false}}, "b", 30, Admission::full, -1},
        {"past the bodies' bound: the unread one gives way, never the reserved",
         {{"a", 60, true}, {"c", 35, false}}, "b", 10, Admission::full, 1},
    };
    const auto now = std::chrono::steady_clock::time_point() + std::chrono::seconds(100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionLedger ledger(limits);
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            ledger.open(i, c.held[i].peer);
            ledger.waiting(i, active, now, {c.held[i].input, true, 0, nullptr, 0, c.held[i].reserved});
        }
        const ConnectionLedger::Id asker = 100;
        ledger.open(asker, c.peer);
        ledger.waiting(asker, active, now, {10, true, 0, nullptr, 0, false});
        EXPECT_EQ(ledger.admission(asker, c.bytes), c.admission);
        const auto id = ledger.mustGiveWay(0, now);
        EXPECT_EQ(id ? static_cast<int>(*id) : -1, c.givesWay);
    }
}

// A connection that never said a word marks its address until the address sends a whole
// request; one that spoke, or is active, does not.
TEST(ConnectionLedger, SilenceIsRememberedUntilARequestComes)
{
    const auto now = std::chrono::steady_clock::time_point() + std::chrono::seconds(100);
    ConnectionLedger ledger({2, 8, 1000, 1000, 1000, 1000, 1000});
    ledger.open(1, "flood");
    ledger.waiting(1, silent, now, {});
    ledger.close(1, true);
    // A newcomer (3) and the flood again (2), both within their grace: the flood's goes.
    ledger.open(2, "flood");
    ledger.waiting(2, silent, now - std::chrono::milliseconds(5), {});
    ledger.open(3, "newcomer");
    ledger.waiting(3, silent, now - std::chrono::milliseconds(10), {});
    EXPECT_EQ(ledger.mustGiveWay(1, now), std::optional<ConnectionLedger::Id>(2));
    // A whole request from the flood's address: it is forgotten, and the longest silent goes.
    ledger.requested(2);
    EXPECT_EQ(ledger.mustGiveWay(1, now), std::optional<ConnectionLedger::Id>(3));
    // A connection that spoke leaves no mark.
    ledger.close(2, false);
    ledger.open(4, "flood");
    ledger.waiting(4, silent, now, {});
    EXPECT_EQ(ledger.mustGiveWay(1, now), std::optional<ConnectionLedger::Id>(3));
}

} // namespace ledger
