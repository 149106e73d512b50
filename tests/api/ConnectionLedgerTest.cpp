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
constexpr auto lingering = Standing::lingering;

struct Holding {
    const char* peer;
    double since;  // seconds of its last progress; -1: with a worker
    Standing standing = silent;
    std::size_t input = 0;
    std::size_t replyOwn = 0;
    int keeper = 0;  // a shared body its reply holds (0: none), of sharedBytes
    std::size_t sharedBytes = 0;
};

TEST(ConnectionLedger, WhoGivesWay)
{
    const LedgerLimits four{4, 8, 1000, 1000, 1000};
    const LedgerLimits replies{100, 100, 1000, 100, 60};
    // Every case is judged 100 s in, so only a reply that moved after 99 s is still moving.
    const struct {
        const char* name;
        LedgerLimits limits;
        std::vector<Holding> held;
        int givesWay;  // index into held; -1: none
        std::size_t arriving = 0;  // accepted, not yet taken in
    } cases[] = {
        {"within every bound", four, {{"a", 1}, {"a", 2}, {"b", 3}, {"c", 4}}, -1},
        {"connections on their way in count too", four, {{"a", 1}, {"a", 2}, {"b", 3}, {"c", 4}}, 0, 1},
        {"past the bound: the longest waiting of the address that holds most, not of all",
         four, {{"b", 1}, {"a", 5}, {"a", 6}, {"a", 7}, {"c", 9}}, 1},
        {"the newcomer's own address holds most", four, {{"b", 1}, {"a", 2}, {"a", 3}, {"a", 9}, {"a", 10}}, 1},
        {"the address that holds most has none waiting: the next one",
         four, {{"a", -1}, {"a", -1}, {"a", -1}, {"b", 4}, {"b", 5}}, 3},
        {"none waits: none gives way", four, {{"a", -1}, {"a", -1}, {"b", -1}, {"b", -1}, {"c", -1}}, -1},
        {"past the bound of one address, within the total", {100, 2, 1000, 1000, 1000},
         {{"b", 1}, {"a", 2}, {"a", 3}, {"a", 4}}, 1},
        {"past the bound of one address: its longest waiting, silent or not",
         {100, 2, 1000, 1000, 1000}, {{"b", 1}, {"a", 2, active}, {"a", 8}, {"a", 5, active}}, 1},
        {"of an address, one lingering after a refusal goes first",
         four, {{"a", 1}, {"a", 8, lingering}, {"a", 2}, {"b", 3}, {"c", 4}}, 1},
        {"past the gathered bytes: the largest holder, whoever holds most connections",
         {100, 8, 100, 1000, 1000}, {{"a", 1, silent, 10}, {"a", 2, silent, 10}, {"b", 3, silent, 60}, {"c", 4, silent, 50}}, 2},
        {"past the gathered bytes: the largest holder of the address that holds most, not of all",
         {100, 8, 100, 1000, 1000}, {{"b", 3, silent, 50}, {"a", 2, silent, 40}, {"a", 1, silent, 40}}, 2},
        {"one address past its share of gathered bytes, within the total: its largest holder",
         {100, 8, 1000, 1000, 1000, 50}, {{"b", 3, silent, 40}, {"a", 2, silent, 25}, {"a", 1, silent, 30}}, 2},
        {"past the gathered bytes, of holders as large: the longest without progress",
         {100, 8, 100, 1000, 1000}, {{"a", 5, silent, 60}, {"b", 2, silent, 60}, {"c", 9, silent, 30}}, 1},
        // Addresses that hold as many: by the connection, never by the address's text.
        {"holding as many: the longest waiting, whichever address sorts last",
         four, {{"z", 5}, {"m", 3}, {"b", 4}, {"a", 6}, {"y", 7}}, 1},
        {"holding as many: a request arriving outlasts silent connections that came after it",
         four, {{"127.0.0.9", 1, active}, {"127.0.0.2", 3}, {"127.0.0.3", 2}, {"127.0.0.4", 4}, {"127.0.0.5", 5}}, 2},
        {"holding as many, none silent: the longest without progress",
         four, {{"9", 6, active}, {"2", 3, active}, {"3", 8, active}, {"4", 4, active}, {"5", 5, active}}, 1},
        // Replies that wait for their clients.
        {"an address past its share of replies: its reply that moved least recently", replies,
         {{"a", 5, active, 0, 40}, {"a", 2, active, 0, 40}, {"b", 1, active, 0, 50}}, 1},
        {"an address past its share with one reply keeps it", replies, {{"a", 5, active, 0, 90}}, -1},
        {"a reply that moved within the last second is not made to give way", replies,
         {{"a", 99.5, active, 0, 40}, {"a", 99.2, active, 0, 40}}, -1},
        {"a shared body counts once, however many replies hold it", replies,
         {{"a", 5, active, 0, 1, 1, 50}, {"a", 2, active, 0, 1, 1, 50}, {"a", 3, active, 0, 1, 1, 50}}, -1},
        {"distinct bodies each count", replies,
         {{"a", 5, active, 0, 1, 1, 50}, {"a", 2, active, 0, 1, 2, 50}, {"b", 3, active, 0, 1, 3, 50}}, 1},
        {"all replies past their bound: of the address that holds most", {100, 100, 1000, 100, 1000},
         {{"a", 5, active, 0, 30}, {"a", 6, active, 0, 30}, {"b", 1, active, 0, 25}, {"b", 2, active, 0, 20}}, 0},
    };
    const auto start = std::chrono::steady_clock::time_point();
    const auto at = [&](double seconds) {
        return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    };
    static const int keepers[4] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionLedger ledger(c.limits);
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            const Holding& h = c.held[i];
            ledger.open(i, h.peer);
            if (h.since >= 0) {
                ledger.waiting(i, h.standing, at(h.since));
                ledger.holds(i, h.input);
                ledger.holdsReply(i, h.replyOwn, h.keeper ? &keepers[h.keeper] : nullptr, h.sharedBytes);
            }
        }
        const std::optional<ConnectionLedger::Id> id = ledger.mustGiveWay(c.arriving, at(100));
        EXPECT_EQ(id ? static_cast<int>(*id) : -1, c.givesWay);
        // Once it has gone, every bound holds again.
        if (id) {
            ledger.close(*id);
            EXPECT_FALSE(ledger.mustGiveWay(c.arriving, at(100)).has_value());
        }
    }
}

} // namespace ledger
