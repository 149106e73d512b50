// Whose TLS handshake step comes next: a table of addresses and what they left unfinished.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/Handshakes.h"
#include "api/RequestLimits.h"

namespace handshakeTurns {

using qv2::api::HandshakeTurns;

// 200 flood addresses with an opening queued each, then one newcomer's: at which pop the
// newcomer's step comes, by what the flood has left unfinished. Openings go newest first, so
// a burst that came before it never stands before it.
TEST(HandshakeTurns, ANewcomerOpensBeforeAddressesThatLeftHandshakesUnfinished)
{
    const struct {
        const char* name;
        int abandoned;  // by each flood address, since it last finished one
        int mostPops;   // the newcomer's step comes within these
    } cases[] = {
        {"a burst of new addresses: the newest opens first", 0, 2},
        {"each left one unfinished", 1, 2},
        {"each left two unfinished", qv2::api::suspectAfter, 2},
        {"each finished its last", -1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeTurns turns;
        for (int i = 0; i < 200; ++i) {
            const std::string peer = "10.0.0." + std::to_string(i);
            for (int k = 0; k < c.abandoned; ++k)
                turns.abandoned(peer);
            if (c.abandoned < 0) {
                turns.abandoned(peer);
                turns.finished(peer);
            }
            turns.push(peer, static_cast<std::uint64_t>(i), false);
        }
        turns.push("192.0.2.1", 1000, false);
        int pops = 0;
        std::uint64_t id = 0;
        while (turns.pop(id)) {
            ++pops;
            if (id == 1000)
                break;
        }
        EXPECT_EQ(id, 1000u);
        EXPECT_LE(pops, c.mostPops);
    }
}

// Addresses in doubt and under suspicion still get their share while new addresses keep
// opening handshakes.
TEST(HandshakeTurns, AddressesInDoubtOrUnderSuspicionAreNotStarved)
{
    HandshakeTurns turns;
    turns.abandoned("198.51.100.1");
    turns.push("198.51.100.1", 1, false);
    for (int k = 0; k < qv2::api::suspectAfter; ++k)
        turns.abandoned("198.51.100.2");
    turns.push("198.51.100.2", 2, false);
    std::vector<std::uint64_t> order;
    for (int i = 0; i < 2 * qv2::api::suspectTurns; ++i) {
        turns.push("10.1.0." + std::to_string(i), 100 + static_cast<std::uint64_t>(i), false);
        std::uint64_t id = 0;
        ASSERT_TRUE(turns.pop(id));
        order.push_back(id);
    }
    EXPECT_NE(std::find(order.begin(), order.begin() + qv2::api::suspectTurns, 1u), order.begin() + qv2::api::suspectTurns);
    EXPECT_NE(std::find(order.begin(), order.begin() + qv2::api::suspectTurns, 2u), order.begin() + qv2::api::suspectTurns);
}

// Newest address first, but an address's own openings in the order they came: a client
// with many connections at once is not starved by its own later ones.
TEST(HandshakeTurns, AnAddressesOwnOpeningsGoInTheOrderTheyCame)
{
    HandshakeTurns turns;
    for (std::uint64_t id = 1; id <= 3; ++id)
        turns.push("192.0.2.1", id, false);
    turns.push("192.0.2.2", 10, false);
    std::vector<std::uint64_t> order;
    for (std::uint64_t id = 0; turns.pop(id);)
        order.push_back(id);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{10, 1, 2, 3}));
}

} // namespace handshakeTurns
