/*
 * Keeps running totals and ordered sets over connections and their addresses, so that the one to
 * give way is mostly found at an end of a set instead of by a scan of all connections. The places
 * of an address in the shared orders are computed from its present state, so a change to its
 * count, waits, input or replies runs between unlevel, which finds the old keys, and relevel,
 * which files the new ones. Each entry points at its address, which lives until its last
 * connection closes. The queries at the end change nothing: they name an id, and the ledger moves
 * on only when a later call reports what became of it. Nothing here locks.
 */
#include "api/ConnectionLedger.h"

#include <algorithm>

namespace qv2::api {

namespace {

using Standing = ConnectionLedger::Standing;
using Time = ConnectionLedger::Time;

} // namespace

// A quarter of the limit is held back, or reservedFiles when that is more: of 4000 files at most
// 3000 are left for connections. A limit within the reserve leaves 0 instead of wrapping, and the
// clamp then still raises the result to minConnections.
std::size_t connectionBound(std::uint64_t fileLimit)
{
    const std::uint64_t reserve = std::max<std::uint64_t>(reservedFiles, fileLimit / 4);
    const std::uint64_t left = fileLimit > reserve ? fileLimit - reserve : 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(left, minConnections, maxConnections));
}

std::optional<ConnectionLedger::ReplyKey> ConnectionLedger::Address::firstSilent() const
{
    // Waits sort by standing, then time, then id, so the smallest possible time and id land on the
    // oldest silent one. Without any silent one this lands on an active wait or the end, hence the
    // check of the standing.
    const auto it = waiting.lower_bound({Standing::silent, Time::min(), 0});
    if (it == waiting.end() || std::get<Standing>(*it) != Standing::silent)
        return std::nullopt;
    return ReplyKey{std::get<Time>(*it), std::get<Id>(*it)};
}

// Done waits sort first and are skipped. The oldest silent and the oldest active wait are compared
// by time, then id; with only one of them present, that one is returned.
std::optional<ConnectionLedger::ReplyKey> ConnectionLedger::Address::firstWait() const
{
    const auto silent = firstSilent();
    const auto it = waiting.lower_bound({Standing::active, Time::min(), 0});
    if (it == waiting.end())
        return silent;
    const ReplyKey active{std::get<Time>(*it), std::get<Id>(*it)};
    return silent && *silent < active ? *silent : active;
}

namespace {

// The key must be filed at that level, as the lookup is not checked. An emptied level is erased,
// because the queries take the first address of the highest level without testing for one.
template <class Levels, class Key, class Value>
void unfile(Levels& levels, std::size_t level, const Key& key, Value* value)
{
    const auto it = levels.find(level);
    it->second.erase({key, value});
    if (it->second.empty())
        levels.erase(it);
}

} // namespace

// Must run before anything its keys are made of changes. A key computed after a change would miss
// the filed one and leave a stale pointer to the address in the orders.
void ConnectionLedger::unlevel(Address& address)
{
    if (const auto first = address.firstSilent())
        unfile(silentLevels, address.live(), *first, &address);
    if (const auto first = address.firstWait())
        unfile(waitLevels, address.live(), *first, &address);
    if (address.replyBytes > 0)
        byReply.erase({address.replyBytes, &address});
    for (const Kind kind : {head, body})
        if (address.piles[kind].waitingBytes > 0)
            byPile[kind].erase(pileKey(address, kind));
}

void ConnectionLedger::relevel(Address& address)
{
    if (const auto first = address.firstSilent())
        silentLevels[address.live()].insert({*first, &address});
    if (const auto first = address.firstWait())
        waitLevels[address.live()].insert({*first, &address});
    if (address.replyBytes > 0)
        byReply.insert({address.replyBytes, &address});
    for (const Kind kind : {head, body})
        if (address.piles[kind].waitingBytes > 0)
            byPile[kind].insert(pileKey(address, kind));
}

// Needs at least one holder, which waitingBytes above 0 ensures. With holders of 500 bytes since
// 10 and since 20 and one of 300, it takes 500 and 10. The time is subtracted from the maximum so
// that a longer wait gives a larger key and sorts later.
ConnectionLedger::PileKey ConnectionLedger::pileKey(Address& address, Kind kind)
{
    const Pile& pile = address.piles[kind];
    const std::size_t most = std::get<0>(*pile.holders.rbegin());
    const Time since = std::get<Time>(*pile.holders.lower_bound({most, Time::min(), 0}));
    return {address.count > 1, pile.waitingBytes, Time::max() - since, &address};
}

void ConnectionLedger::open(Id id, const std::string& peer)
{
    // A second open of the same id changes nothing, so the address's count stays one for each
    // entry.
    if (entries.count(id))
        return;
    const auto [found, fresh] = addresses.try_emplace(peer);
    Address& address = found->second;
    if (fresh) {
        // Points at the map's own key, which keeps its place through rehashing until the address
        // is erased.
        address.name = &found->first;
        address.remembered = silentPeers.find(peer) != nullptr;
    }
    // The count is part of the level and of the pile key, so even one more busy connection moves
    // the address.
    unlevel(address);
    ++address.count;
    relevel(address);
    entries[id].address = &address;
}

void ConnectionLedger::close(Id id, bool unheard)
{
    const auto it = entries.find(id);
    if (it == entries.end())
        return;
    Entry& entry = it->second;
    Address& address = *entry.address;
    unlevel(address);
    if (unheard)
        remember(address, true);
    // Takes the wait and its reply out of every set, and the next call gives back the input bytes;
    // both need the entry and its address still in place.
    forgetWait(id, entry);
    setInput(id, entry, 0, head, false);
    entries.erase(it);
    if (--address.count > 0) {
        relevel(address);
        return;
    }
    // The name lives inside the element being erased, so the key is passed as a copy.
    addresses.erase(std::string(*address.name));
}

// One change of its address's places however much changes: the poller does this for every
// connection at every step.
void ConnectionLedger::waiting(Id id, Standing standing, Time since, const Holdings& holdings)
{
    const auto it = entries.find(id);
    if (it == entries.end())
        return;
    Entry& entry = it->second;
    Address& address = *entry.address;
    unlevel(address);
    // The order matters: the old wait is dropped under its old time, the input is changed while
    // nothing is filed for it, startWait sets the new key and files the input under it, and
    // setReply then files the reply under that same key.
    forgetWait(id, entry);
    setInput(id, entry, holdings.input, holdings.body ? body : head, holdings.body && holdings.reserved);
    startWait(id, entry, {standing, since, id});
    setReply(id, entry, {holdings.replyOwn, holdings.keeper, holdings.keeper ? holdings.shared : 0});
    relevel(address);
}

void ConnectionLedger::busy(Id id, std::size_t input)
{
    const auto it = entries.find(id);
    if (it == entries.end())
        return;
    Entry& entry = it->second;
    Address& address = *entry.address;
    unlevel(address);
    forgetWait(id, entry);
    // Its input stays counted under the kind and reservation it had, but its reply is no longer
    // counted, and with no wait filed none of the queries can pick it as a holder.
    setInput(id, entry, input, entry.kind, entry.reserved);
    relevel(address);
}

// Needs no unlevel, since remembering touches only silentPeers and unheardWaits, neither of which
// takes part in the levels.
void ConnectionLedger::requested(Id id)
{
    const auto it = entries.find(id);
    if (it != entries.end())
        remember(*it->second.address, false);
}

void ConnectionLedger::remember(Address& address, bool silent)
{
    if (silent)
        silentPeers[*address.name] = true;
    else
        silentPeers.forget(*address.name);
    // With the flag unchanged, unheardWaits already agrees with it, because startWait and
    // forgetWait follow the same flag.
    if (address.remembered == silent)
        return;
    address.remembered = silent;
    // From the first silent wait up to the first active one: all the silent waits of the address,
    // which join or leave unheardWaits together.
    const auto from = address.waiting.lower_bound({Standing::silent, Time::min(), 0});
    const auto to = address.waiting.lower_bound({Standing::active, Time::min(), 0});
    for (auto key = from; key != to; ++key) {
        const ReplyKey wait{std::get<Time>(*key), std::get<Id>(*key)};
        if (silent)
            unheardWaits.insert(wait);
        else
            unheardWaits.erase(wait);
    }
}

void ConnectionLedger::startWait(Id id, Entry& entry, const WaitKey& key)
{
    Address& address = *entry.address;
    entry.waiting = true;
    entry.key = key;
    address.waiting.insert(key);
    const ReplyKey wait{std::get<Time>(key), id};
    if (std::get<Standing>(key) == Standing::done) {
        ++address.done;
        doneWaits.insert(wait);
    } else if (std::get<Standing>(key) == Standing::silent && address.remembered) {
        unheardWaits.insert(wait);
    }
    // Reserved input is left out of the holders, which is what keeps an admitted body from being
    // chosen to give way.
    if (entry.input > 0 && !entry.reserved) {
        Pile& pile = address.piles[entry.kind];
        pile.holders.insert({entry.input, wait.first, id});
        pile.waitingBytes += entry.input;
    }
}

void ConnectionLedger::forgetWait(Id id, Entry& entry)
{
    if (!entry.waiting)
        return;
    // The reply is filed under the time in entry.key, so it has to go before startWait overwrites
    // that key.
    setReply(id, entry, {});
    Address& address = *entry.address;
    address.waiting.erase(entry.key);
    const ReplyKey wait{std::get<Time>(entry.key), id};
    if (std::get<Standing>(entry.key) == Standing::done) {
        --address.done;
        doneWaits.erase(wait);
    } else if (std::get<Standing>(entry.key) == Standing::silent && address.remembered) {
        unheardWaits.erase(wait);
    }
    if (entry.input > 0 && !entry.reserved) {
        Pile& pile = address.piles[entry.kind];
        pile.holders.erase({entry.input, wait.first, id});
        pile.waitingBytes -= entry.input;
    }
    entry.waiting = false;
}

// Moves the bytes from the old kind to the new one. A head of 300 that becomes a reserved body of
// 1000 takes 300 off the heads and adds 1000 to both the bodies and reservedTotal.
void ConnectionLedger::setInput(Id id, Entry& entry, std::size_t bytes, Kind kind, bool reserved)
{
    Address& address = *entry.address;
    const Time since = std::get<Time>(entry.key);
    Pile& was = address.piles[entry.kind];
    was.bytes -= entry.input;
    totals[entry.kind] -= entry.input;
    if (entry.reserved)
        reservedTotal -= entry.input;
    if (entry.waiting && entry.input > 0 && !entry.reserved) {
        was.holders.erase({entry.input, since, id});
        was.waitingBytes -= entry.input;
    }
    entry.input = bytes;
    entry.kind = kind;
    entry.reserved = reserved;
    Pile& is = address.piles[kind];
    is.bytes += bytes;
    totals[kind] += bytes;
    if (reserved)
        reservedTotal += bytes;
    if (entry.waiting && bytes > 0 && !reserved) {
        is.holders.insert({bytes, since, id});
        is.waitingBytes += bytes;
    }
}

// Adds a reply to the counts or takes it out, with shared bytes counted once for an address and
// once in all. Two replies of one address, each with 100 of its own and sharing 5000, make 5200
// for the address; a third like them from another address gives that one 5100 and the total 5300.
void ConnectionLedger::keep(Address& address, const Reply& reply, int sign)
{
    const auto add = [sign](std::size_t& total, std::size_t bytes) { total = sign > 0 ? total + bytes : total - bytes; };
    add(address.replyBytes, reply.own);
    add(replyTotal, reply.own);
    if (!reply.keeper)
        return;
    Kept& shared = kept[reply.keeper];
    // The size given by the first user is kept, so that what the last one takes off equals what
    // was added.
    if (shared.users == 0)
        shared.bytes = reply.shared;
    std::size_t& users = address.keepers[reply.keeper];
    // True for the first user when adding (the count was 0) and for the last when removing (it
    // becomes 0).
    if ((sign > 0 ? users++ : --users) == 0)
        add(address.replyBytes, shared.bytes);
    if (users == 0)
        address.keepers.erase(reply.keeper);
    if ((sign > 0 ? shared.users++ : --shared.users) == 0)
        add(replyTotal, shared.bytes);
    if (shared.users == 0)
        kept.erase(reply.keeper);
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

// Of the holders as large, the one that has waited longest without progress.
std::optional<ConnectionLedger::Id> ConnectionLedger::largestHolder(const Address& address, Kind kind)
{
    const std::set<HolderKey>& holders = address.piles[kind].holders;
    if (holders.empty())
        return std::nullopt;
    // The last holder gives the largest size; the search from the earliest time then finds the
    // oldest of that size.
    const std::size_t most = std::get<0>(*holders.rbegin());
    return std::get<2>(*holders.lower_bound({most, Time::min(), 0}));
}

std::optional<ConnectionLedger::Id> ConnectionLedger::largestOf(Kind kind) const
{
    if (byPile[kind].empty())
        return std::nullopt;
    return largestHolder(*std::get<Address*>(*byPile[kind].rbegin()), kind);
}

// The address's reply that has waited longest without progress, when it has another and
// has not moved for replyStall.
std::optional<ConnectionLedger::Id> ConnectionLedger::staleReplyOf(const Address& address, Time now) const
{
    // The set is ordered by time, so if its first reply has moved too recently, so have the
    // others. One that has stood for exactly replyStall counts as stale.
    if (address.replies.size() < 2 || address.replies.begin()->first > now - replyStall)
        return std::nullopt;
    return address.replies.begin()->second;
}

std::optional<ConnectionLedger::Id> ConnectionLedger::mustGiveWay(std::size_t arriving, Time now) const
{
    // A kind past its bound with no waiting, unreserved holder names nobody, and the checks go on
    // to the next bound.
    for (const Kind kind : {head, body})
        if (totals[kind] > bound(kind))
            if (const auto id = largestOf(kind))
                return id;
    // Goes from the address that holds the most downwards and ends at the first within its share;
    // one without a stale reply is passed over.
    for (auto it = byReply.rbegin(); it != byReply.rend() && it->first > limits.repliesPerAddress; ++it)
        if (const auto id = staleReplyOf(*it->second, now))
            return id;
    if (replyTotal > limits.replies)
        for (auto it = byReply.rbegin(); it != byReply.rend(); ++it)
            if (const auto id = staleReplyOf(*it->second, now))
                return id;
    return forConnections(arriving, now);
}

// Levels hold none empty. One that has sent nothing within its grace counts as arriving
// since it connected.
std::optional<ConnectionLedger::Id> ConnectionLedger::forConnections(std::size_t arriving, Time now) const
{
    const Time graceBegan = now - silentGrace;
    if (!waitLevels.empty() && waitLevels.rbegin()->first > limits.perAddress) {
        const auto& [longest, address] = *waitLevels.rbegin()->second.begin();
        const auto silent = address->firstSilent();
        // A silent connection past its grace goes even when an active one has waited longer.
        return silent && silent->first <= graceBegan ? silent->second : longest.second;
    }
    // Busy connections count here too, though only waiting ones can be named.
    if (entries.size() + arriving <= limits.connections)
        return std::nullopt;
    if (!unheardWaits.empty())
        return unheardWaits.rbegin()->second;
    if (!doneWaits.empty())
        return doneWaits.begin()->second;
    // Only the first of each level is tested: it is the oldest there, so if it is still within its
    // grace, the whole level is.
    for (auto level = silentLevels.rbegin(); level != silentLevels.rend(); ++level)
        if (const ReplyKey& longest = level->second.begin()->first; longest.first <= graceBegan)
            return longest.second;
    if (waitLevels.empty())
        return std::nullopt;
    return waitLevels.rbegin()->second.begin()->first.second;
}

std::size_t ConnectionLedger::roomLeft(Id id) const
{
    const auto it = entries.find(id);
    if (it == entries.end())
        return 0;
    const Entry& entry = it->second;
    // Gives 0 once the bound is reached or passed, where a plain subtraction would wrap. A body
    // gets the smaller of two rooms: 1000 left in all and 300 for its address make 300.
    const auto left = [](std::size_t held, std::size_t most) { return held < most ? most - held : 0; };
    std::size_t room = left(totals[entry.kind], bound(entry.kind));
    if (entry.kind == body)
        room = std::min(room, left(entry.address->piles[body].bytes, limits.bodiesPerAddress));
    return room;
}

std::optional<ConnectionLedger::Id> ConnectionLedger::roomFor(Id id, std::size_t more) const
{
    const auto it = entries.find(id);
    if (it == entries.end())
        return std::nullopt;
    const Entry& entry = it->second;
    // Filling a bound exactly still fits. When no waiting holder can be named, the reader itself
    // is returned.
    if (totals[entry.kind] + more > bound(entry.kind))
        return largestOf(entry.kind).value_or(id);
    if (entry.kind == body && entry.address->piles[body].bytes + more > limits.bodiesPerAddress)
        return largestHolder(*entry.address, body).value_or(id);
    return std::nullopt;
}

ConnectionLedger::Admission ConnectionLedger::admission(Id id, std::size_t bytes) const
{
    const auto it = entries.find(id);
    if (it == entries.end())
        return Admission::full;
    const Entry& entry = it->second;
    // The length asked for replaces what the connection already holds as a body: with 200
    // gathered, asking for 1000 adds 800. Head bytes are not in the bodies' total, so nothing is
    // taken off for them.
    const std::size_t own = entry.kind == body ? entry.input : 0;
    const std::size_t reservedOwn = entry.reserved ? entry.input : 0;
    if (reservedTotal - reservedOwn + bytes > limits.reserved || totals[body] - own + bytes > limits.bodies)
        return Admission::full;
    if (entry.address->piles[body].bytes - own + bytes > limits.bodiesPerAddress)
        return Admission::addressFull;
    return Admission::fits;
}

} // namespace qv2::api
