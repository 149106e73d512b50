// Turns taken by client address in rounds: one for each address that waits, in the order
// the addresses began to wait. An address's flood waits behind itself, and a newcomer's
// turn comes within the current round. Used for the TLS handshake steps and for the
// complete requests that wait for a free worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace qv2::api {

class AddressRounds {
public:
    void push(const std::string& peer, std::uint64_t id);
    // The next id; false when none waits. Ids pushed for what has gone since are handed out
    // too: the caller skips them.
    bool pop(std::uint64_t& id);
    // The first id of the address that began to wait most recently, out of turn: its own
    // still go in the order they came.
    bool popNewest(std::uint64_t& id);
    // The same, of the next address that may take a turn now; the others keep their place.
    template <class May>
    bool pop(std::uint64_t& id, May may)
    {
        for (std::size_t tried = 0, all = rounds.size(); tried < all; ++tried) {
            if (may(rounds.front()))
                return pop(id);
            rounds.push_back(std::move(rounds.front()));
            rounds.pop_front();
        }
        return false;
    }
    bool empty() const { return rounds.empty(); }

private:
    std::unordered_map<std::string, std::deque<std::uint64_t>> queued;
    std::deque<std::string> rounds;  // addresses with a turn queued, next first
};

} // namespace qv2::api
