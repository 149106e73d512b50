#include "api/ConnectionLedger.h"

#include <algorithm>

namespace qv2::api {

std::size_t connectionBound(std::uint64_t fileLimit)
{
    const std::uint64_t reserve = std::max<std::uint64_t>(reservedFiles, fileLimit / 4);
    const std::uint64_t left = fileLimit > reserve ? fileLimit - reserve : 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(left, minConnections, maxConnections));
}

void ConnectionLedger::unlevel(Address& address)
{
    if (!address.waiting.empty()) {
        const auto level = levels.find(address.count);
        level->second.erase({*address.waiting.begin(), &address});
        if (level->second.empty())
            levels.erase(level);
    }
    if (address.replyBytes > 0)
        byReply.erase({address.replyBytes, &address});
}

void ConnectionLedger::relevel(Address& address)
{
    if (!address.waiting.empty())
        levels[address.count].insert({*address.waiting.begin(), &address});
    if (address.replyBytes > 0)
        byReply.insert({address.replyBytes, &address});
}

void ConnectionLedger::open(Id id, const std::string& peer)
{
    if (entries.count(id))
        return;
    const auto found = addresses.try_emplace(peer).first;
    Address& address = found->second;
    address.name = &found->first;
    unlevel(address);
    ++address.count;
    relevel(address);
    entries[id].address = &address;
}

void ConnectionLedger::close(Id id)
{
    const auto it = entries.find(id);
    if (it == entries.end())
        return;
    Address& address = *it->second.address;
    unlevel(address);
    forgetWait(id, it->second);
    entries.erase(it);
    if (--address.count > 0) {
        relevel(address);
        return;
    }
    addresses.erase(std::string(*address.name));
}

void ConnectionLedger::waiting(Id id, Standing standing, Time since)
{
    const auto it = entries.find(id);
    if (it == entries.end())
        return;
    const Entry& entry = it->second;
    waiting(id, standing, since, entry.input, entry.reply.own, entry.reply.keeper, entry.reply.shared);
}

// One change of its address's place however much changes: the poller does this for every
// connection at every step.
void ConnectionLedger::waiting(Id id, Standing standing, Time since, std::size_t input, std::size_t own,
                               const void* keeper, std::size_t shared)
{
    const auto it = entries.find(id);
    if (it == entries.end())
        return;
    Entry& entry = it->second;
    Address& address = *entry.address;
    unlevel(address);
    forgetWait(id, entry);
    entry.waiting = true;
    entry.key = {standing, since, id};
    address.waiting.insert(entry.key);
    address.byTime.insert(timeKey(entry.key));
    setInput(id, entry, input);
    setReply(id, entry, {own, keeper, keeper ? shared : 0});
    relevel(address);
}

void ConnectionLedger::busy(Id id)
{
    const auto it = entries.find(id);
    if (it == entries.end() || !it->second.waiting)
        return;
    Address& address = *it->second.address;
    unlevel(address);
    forgetWait(id, it->second);
    relevel(address);
}

void ConnectionLedger::holds(Id id, std::size_t bytes)
{
    const auto it = entries.find(id);
    if (it != entries.end() && it->second.waiting)
        setInput(id, it->second, bytes);
}

void ConnectionLedger::setInput(Id id, Entry& entry, std::size_t bytes)
{
    const Time since = std::get<Time>(entry.key);
    Address& address = *entry.address;
    if (address.input > 0)
        byInput.erase({address.input, &address});
    address.inputs.erase({entry.input, since, id});
    address.input = address.input - entry.input + bytes;
    inputTotal = inputTotal - entry.input + bytes;
    entry.input = bytes;
    if (bytes > 0)
        address.inputs.insert({bytes, since, id});
    if (address.input > 0)
        byInput.insert({address.input, &address});
}

void ConnectionLedger::keep(Address& address, const Reply& reply, int sign)
{
    const auto add = [sign](std::size_t& total, std::size_t bytes) { total = sign > 0 ? total + bytes : total - bytes; };
    add(address.replyBytes, reply.own);
    add(replyTotal, reply.own);
    if (!reply.keeper)
        return;
    Kept& shared = kept[reply.keeper];
    if (shared.users == 0)
        shared.bytes = reply.shared;
    std::size_t& users = address.keepers[reply.keeper];
    if ((sign > 0 ? users++ : --users) == 0)
        add(address.replyBytes, shared.bytes);
    if (users == 0)
        address.keepers.erase(reply.keeper);
    if ((sign > 0 ? shared.users++ : --shared.users) == 0)
        add(replyTotal, shared.bytes);
    if (shared.users == 0)
        kept.erase(reply.keeper);
}

void ConnectionLedger::holdsReply(Id id, std::size_t own, const void* keeper, std::size_t shared)
{
    const auto it = entries.find(id);
    if (it == entries.end() || !it->second.waiting)
        return;
    Address& address = *it->second.address;
    unlevel(address);
    setReply(id, it->second, {own, keeper, keeper ? shared : 0});
    relevel(address);
}

void ConnectionLedger::setReply(Id id, Entry& entry, const Reply& reply)
{
    Address& address = *entry.address;
    const ReplyKey key{std::get<Time>(entry.key), id};
    if (entry.reply.any()) {
        keep(address, entry.reply, -1);
        address.replies.erase(key);
    }
    entry.reply = reply;
    if (entry.reply.any()) {
        keep(address, entry.reply, +1);
        address.replies.insert(key);
    }
}

void ConnectionLedger::forgetWait(Id id, Entry& entry)
{
    if (!entry.waiting)
        return;
    setInput(id, entry, 0);
    setReply(id, entry, {});
    Address& address = *entry.address;
    address.waiting.erase(entry.key);
    address.byTime.erase(timeKey(entry.key));
    entry.waiting = false;
}

ConnectionLedger::TimeKey ConnectionLedger::timeKey(const WaitKey& key)
{
    return {std::get<Standing>(key) != Standing::lingering, std::get<Time>(key), std::get<Id>(key)};
}

// The address's reply that has waited longest without progress, when it has another and
// has not moved for replyStall.
std::optional<ConnectionLedger::Id> ConnectionLedger::staleReplyOf(const Address& address, Time now) const
{
    if (address.replies.size() < 2 || address.replies.begin()->first > now - replyStall)
        return std::nullopt;
    return address.replies.begin()->second;
}

std::optional<ConnectionLedger::Id> ConnectionLedger::mustGiveWay(std::size_t arriving, Time now) const
{
    if (!byInput.empty()) {
        const auto& [held, address] = *byInput.rbegin();
        if (inputTotal > limits.gatheredBytes || held > limits.gatheredPerAddress) {
            const std::size_t most = std::get<0>(*address->inputs.rbegin());
            return std::get<2>(*address->inputs.lower_bound({most, Time::min(), 0}));
        }
    }
    for (auto it = byReply.rbegin(); it != byReply.rend() && it->first > limits.repliesPerAddress; ++it)
        if (const auto id = staleReplyOf(*it->second, now))
            return id;
    if (replyTotal > limits.replies)
        for (auto it = byReply.rbegin(); it != byReply.rend(); ++it)
            if (const auto id = staleReplyOf(*it->second, now))
                return id;
    // Levels hold none empty.
    if (levels.empty())
        return std::nullopt;
    const auto& [count, top] = *levels.rbegin();
    if (count > limits.perAddress)
        return std::get<Id>(*top.begin()->second->byTime.begin());
    if (entries.size() + arriving > limits.connections)
        return std::get<Id>(top.begin()->first);
    return std::nullopt;
}

} // namespace qv2::api
