// Who gives way when the API's connection bounds are reached: a table of holdings.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "api/ConnectionLedger.h"

namespace ledger {

using qv2::api::ConnectionLedger;
using qv2::api::LedgerLimits;

struct Holding {
    const char* peer;
    int since;  // seconds; -1: with a worker
    bool lingering = false;
    std::size_t bytes = 0;
};

TEST(ConnectionLedger, WhoGivesWay)
{
    const LedgerLimits four{4, 8, 1000};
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
        {"past the bound of one address, within the total", {100, 2, 1000}, {{"b", 1}, {"a", 2}, {"a", 3}, {"a", 4}}, 1},
        {"of an address, one lingering after a refusal goes first",
         four, {{"a", 1}, {"a", 8, true}, {"a", 2}, {"b", 3}, {"c", 4}}, 1},
        {"past the gathered bytes: the largest holder, whoever holds most connections",
         {100, 8, 100}, {{"a", 1, false, 10}, {"a", 2, false, 10}, {"b", 3, false, 60}, {"c", 4, false, 50}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionLedger ledger(c.limits);
        const auto start = std::chrono::steady_clock::time_point();
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            const Holding& h = c.held[i];
            ledger.open(i, h.peer);
            if (h.since >= 0) {
                ledger.waiting(i, start + std::chrono::seconds(h.since), h.lingering);
                ledger.holds(i, h.bytes);
            }
        }
        const std::optional<ConnectionLedger::Id> id = ledger.mustGiveWay(c.arriving);
        EXPECT_EQ(id ? static_cast<int>(*id) : -1, c.givesWay);
        // Once it has gone, every bound holds again.
        if (id) {
            ledger.close(*id);
            EXPECT_FALSE(ledger.mustGiveWay(c.arriving).has_value());
        }
    }
}

} // namespace ledger
