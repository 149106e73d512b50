/*
 * Keeps a queue of ids per address and a list of turns in which an address stands exactly once
 * while its queue holds ids. The two change together, so front() is never read from an empty
 * queue.
 */
#include "api/AddressRounds.h"

namespace qv2::api {

void AddressRounds::push(const std::string& peer, std::uint64_t id)
{
    auto& ids = queued[peer];
    if (ids.empty())
        rounds.push_back(peer);  // a newcomer joins at the end of the current round
    ids.push_back(id);
}

bool AddressRounds::pop(std::uint64_t& id)
{
    if (rounds.empty())
        return false;
    // Moved out because pop_front destroys the slot, and the lookup still needs it.
    std::string peer = std::move(rounds.front());
    rounds.pop_front();
    auto it = queued.find(peer);
    id = it->second.front();
    it->second.pop_front();
    if (it->second.empty())
        queued.erase(it);
    else
        rounds.push_back(std::move(peer));
    return true;
}

bool AddressRounds::popNewest(std::uint64_t& id)
{
    if (rounds.empty())
        return false;
    const auto it = queued.find(rounds.back());
    id = it->second.front();
    it->second.pop_front();
    if (it->second.empty()) {
        queued.erase(it);
        rounds.pop_back();
    }
    return true;
}

} // namespace qv2::api
