#include "api/ConnectionLedger.h"

#include <algorithm>

namespace qv2::api {

std::size_t connectionBound(std::uint64_t fileLimit)
{
    // A quarter, and at least 256, stays for everything else the service opens.
    const std::uint64_t reserve = std::max<std::uint64_t>(256, fileLimit / 4);
    const std::uint64_t left = fileLimit > reserve ? fileLimit - reserve : 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(left, 64, 4096));
}

void ConnectionLedger::open(Id id, const std::string& peer)
{
    Entry entry;
    entry.peer = peer;
    if (!entries.emplace(id, std::move(entry)).second)
        return;
    Address& address = addresses[peer];
    byCount.erase({address.count, peer});
    byCount.insert({++address.count, peer});
}

void ConnectionLedger::close(Id id)
{
    const auto it = entries.find(id);
    if (it == entries.end())
        return;
    forgetWait(id, it->second);
    const std::string peer = std::move(it->second.peer);
    entries.erase(it);
    Address& address = addresses[peer];
    byCount.erase({address.count, peer});
    if (--address.count == 0)
        addresses.erase(peer);
    else
        byCount.insert({address.count, peer});
}

void ConnectionLedger::waiting(Id id, Time since, bool lingering)
{
    const auto it = entries.find(id);
    if (it == entries.end())
        return;
    Entry& entry = it->second;
    forgetWait(id, entry);
    entry.waiting = true;
    entry.lingering = lingering;
    entry.since = since;
    addresses[entry.peer].waiting.insert({!lingering, since, id});
}

void ConnectionLedger::busy(Id id)
{
    if (const auto it = entries.find(id); it != entries.end())
        forgetWait(id, it->second);
}

void ConnectionLedger::holds(Id id, std::size_t bytes)
{
    const auto it = entries.find(id);
    if (it == entries.end() || !it->second.waiting)
        return;
    Entry& entry = it->second;
    byBytes.erase({entry.bytes, id});
    gatheredTotal = gatheredTotal - entry.bytes + bytes;
    entry.bytes = bytes;
    if (bytes > 0)
        byBytes.insert({bytes, id});
}

void ConnectionLedger::forgetWait(Id id, Entry& entry)
{
    if (!entry.waiting)
        return;
    addresses[entry.peer].waiting.erase({!entry.lingering, entry.since, id});
    byBytes.erase({entry.bytes, id});
    gatheredTotal -= entry.bytes;
    entry.bytes = 0;
    entry.waiting = false;
}

// The longest waiting connection of the address that holds the most, among those that hold
// at least atLeast and have one waiting.
std::optional<ConnectionLedger::Id> ConnectionLedger::longestWaitingOf(std::size_t atLeast) const
{
    for (auto it = byCount.rbegin(); it != byCount.rend() && it->first >= atLeast; ++it) {
        const Address& address = addresses.at(it->second);
        if (!address.waiting.empty())
            return std::get<Id>(*address.waiting.begin());
    }
    return std::nullopt;
}

std::optional<ConnectionLedger::Id> ConnectionLedger::mustGiveWay(std::size_t arriving) const
{
    if (gatheredTotal > limits.gatheredBytes && !byBytes.empty())
        return byBytes.rbegin()->second;
    if (const auto id = longestWaitingOf(limits.perAddress + 1))
        return id;
    if (entries.size() + arriving > limits.connections)
        return longestWaitingOf(1);
    return std::nullopt;
}

std::size_t ConnectionLedger::of(const std::string& peer) const
{
    const auto it = addresses.find(peer);
    return it == addresses.end() ? 0 : it->second.count;
}

} // namespace qv2::api
