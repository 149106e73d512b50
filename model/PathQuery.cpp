/*
 * Turns textual paths, with optional scope, message and instance filters, into JSON taken from a
 * dataset. Dataset::getCopy picks the collection by the path's prefix and hands the remainder on
 * as a selector; packet paths lead either to summary figures or to one or more packet lists. A
 * single list goes through copyCollection, while several are merged by ascending packet id in
 * mergedRange, which relies on each list being in that order. Selections are first taken as copies
 * in a DeferredJson, and build() then makes the JSON; get, selectEvents, selectPackets and
 * viewJson do both steps in one call. A malformed or unknown path gives null, and filters that
 * match no object give an empty packet list.
 */
#include "model/PathQuery.h"

#include <cstdint>
#include <limits>

#include "capture/PtpVocabulary.h"
#include "foundation/JsonInput.h"
#include "model/Dataset.h"

namespace qv2::model {

using nlohmann::json;

// Accepts digits only, so a sign, a space or an empty text fails and leaves value untouched. A
// number too large for 64 bits succeeds with the largest value, so callers' range checks still see
// something huge.
bool parseDecimal(std::string_view text, std::uint64_t& value)
{
    if (text.empty())
        return false;
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // The test runs before the multiplication, so nothing wraps. With v at
        // 1844674407370955161, a digit 5 still fits exactly, while a digit 6 lowers the limit to
        // 1844674407370955160 and gives top. Once v is top, further digits keep it there.
        v = v > (top - digit) / 10 ? top : v * 10 + digit;
    }
    value = v;
    return true;
}

json selectionCopy(Scope& scope, std::int64_t index) { return scope.toJson(index, true); }
json selectionCopy(Vendor& vendor, std::int64_t index) { return vendor.toJson(index, true); }
json selectionCopy(Segment& segment, std::int64_t index) { return segment.toJson(index, true); }

InstanceCopy selectionCopy(Instance& instance, std::int64_t index)
{
    return takeInstanceCopy(instance, index);
}

ElementCopy<DeviceView> selectionCopy(Device& device, std::int64_t index)
{
    return {DeviceView(device, true, nullptr), index};
}

// The subordinates record is created by the first device that needs it and then reused through the
// context, so the devices of one selection share it. The overload without a context passes a null
// pointer instead.
ElementCopy<DeviceView> selectionCopy(Device& device, std::int64_t index, SelectionContext<Device>& context)
{
    if (!context.subordinates)
        context.subordinates.emplace();
    return {DeviceView(device, true, &*context.subordinates), index};
}

// Only "subordinates" needs the shared record; other keys go straight to the device, and the
// record is not created for them.
json selectionField(Device& device, const std::string& key, SelectionContext<Device>& context)
{
    if (key != "subordinates")
        return device.field(key);
    if (!context.subordinates)
        context.subordinates.emplace();
    return device.subordinateIds(*context.subordinates);
}

ElementCopy<PacketSummary> selectionCopy(Packet& packet, std::int64_t index)
{
    return {PacketSummary(packet), index};
}

ElementCopy<event::EventView> selectionCopy(event::Event& event, std::int64_t index)
{
    return {event::EventView(event), index};
}

// A copy without a view becomes null, which keeps its place in an array instead of shifting the
// elements after it.
json viewJson(ElementCopy<PacketSummary>&& copy)
{
    return copy.view ? copy.view->toJson(copy.index) : json();
}

json viewJson(ElementCopy<event::EventView>&& copy)
{
    return copy.view ? copy.view->toJson(copy.index) : json();
}

json selectionField(Scope& scope, const std::string& key) { return scope.field(key); }
json selectionField(Device& device, const std::string& key) { return device.field(key); }
json selectionField(Vendor& vendor, const std::string& key) { return vendor.field(key); }
json selectionField(Instance& instance, const std::string& key) { return instance.field(key); }
json selectionField(Segment& segment, const std::string& key) { return segment.field(key); }
json selectionField(Packet& packet, const std::string& key) { return packet.toJson(key); }
json selectionField(event::Event& event, const std::string& key) { return event.field(key); }

DeferredJson copyEvents(const PointerDeque<event::Event>& events, std::string_view selector)
{
    return copyCollection(events, selector, true);
}

json selectEvents(const PointerDeque<event::Event>& events, std::string_view selector)
{
    return copyEvents(events, selector).build();
}

namespace {

// A null entry counts as id 0, so the searches below can read the slot without a separate check.
std::uint64_t packetId(const Packet* p)
{
    return p ? static_cast<std::uint64_t>(p->id) : 0;
}

// First position in an ascending packet list whose id is at least id.
std::uint64_t lowerBound(const PacketListRef& list, std::uint64_t id)
{
    // Searches the half-open range from low to high and returns list.size() when all ids are
    // smaller. For ids 3, 7, 9 and id 7, the middle 1 moves high to 1, the middle 0 moves low to
    // 1, and the result is 1.
    std::uint64_t low = 0, high = list.size();
    while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        if (packetId(list.at(static_cast<std::uint32_t>(middle))) < id)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// Packets of all lists with an id below id: the merged position of the first one at or above it.
std::uint64_t mergedRank(const PacketLists& lists, std::uint64_t id)
{
    std::uint64_t rank = 0;
    for (const PacketListRef& list : lists)
        rank += lowerBound(list, id);
    return rank;
}

// Id of the packet at merged position n (n below the merged size): the largest id whose
// rank is at most n, found by bisection over ids rather than by walking the packets.
std::uint64_t idAtRank(const PacketLists& lists, std::uint64_t n, std::uint64_t highest)
{
    // The rank of low never exceeds n, which holds at the start because no id is below 0. For
    // lists 2, 5 and 3, 9 with n = 2 and highest = 9, the middle 5 has rank 2 and becomes low, 7
    // and 6 have rank 3 and lower high to 5, and 5 is the result.
    std::uint64_t low = 0;
    std::uint64_t high = highest;
    while (low < high) {
        // Rounds up so that low = middle makes progress; rounding down would loop forever once
        // high is low + 1.
        const std::uint64_t middle = low + (high - low + 1) / 2;
        if (mergedRank(lists, middle) <= n)
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

// Handles selectors of the form /[start,count] over several lists. The start is $ and an id, -1
// for the last count packets, or a merged position. Any other form gives null, whereas a
// well-formed range beyond the end gives an empty array.
DeferredJson mergedRange(const PacketLists& lists, std::string_view selector)
{
    // The length test comes first because the next step subtracts 3 from the size, which would
    // wrap for a shorter text.
    if (selector.size() < 3 || selector.substr(0, 2) != "/[" || selector.back() != ']')
        return json();
    // Cuts off the leading "/[" and the final "]": "/[10,5]" has 7 characters, so 4 are kept,
    // "10,5".
    const std::string_view inside = selector.substr(2, selector.size() - 3);
    const std::size_t comma = inside.find(',');
    if (comma == std::string_view::npos || inside.find(']') != std::string_view::npos)
        return json();
    std::uint64_t count = 0;
    if (!parseDecimal(inside.substr(comma + 1), count))
        return json();
    if (count > maxSelection)
        return DeferredJson::tooLarge();

    // The last packet of an ascending list has its largest id, so highest bounds the bisection
    // without a walk through the packets.
    std::uint64_t total = 0;
    std::uint64_t highest = 0;
    for (const PacketListRef& list : lists) {
        total += list.size();
        if (!list.empty())
            highest = std::max(highest, packetId(list.at(list.size() - 1)));
    }
    const std::string_view start = inside.substr(0, comma);
    std::uint64_t startId = 0;
    std::uint64_t number = 0;
    // The id need not exist: "$120" starts at the first packet with id 120 or above. If there is
    // none, every cursor starts at its list's end and the result is an empty array.
    if (!start.empty() && start.front() == '$') {
        if (!parseDecimal(start.substr(1), startId))
            return json();
    } else if (start == "-1") {
        // idAtRank needs a position below the merged size, so an empty total has to be answered
        // before it is called.
        if (total == 0)
            return json::array();
        // With 10 packets and a count of 3 the start is position 7. A count of at least the total
        // starts at 0, since the unsigned subtraction would wrap.
        startId = idAtRank(lists, count >= total ? 0 : total - count, highest);
    } else if (parseDecimal(start, number)) {
        if (number >= total)
            return json::array();
        startId = idAtRank(lists, number, highest);
    } else {
        return json();
    }

    // One cursor per list, set to its first packet at or above startId. Later steps move only
    // these cursors, so the lists themselves are not joined or sorted.
    std::vector<ElementCopy<PacketSummary>> array;
    std::vector<std::uint64_t> positions;
    for (const PacketListRef& list : lists)
        positions.push_back(lowerBound(list, startId));
    // The cursors' sum is the number of packets before the start, hence the merged position of the
    // first element. This gives correct indexes for a $ start too, where no position was supplied.
    std::uint64_t index = 0;
    for (const std::uint64_t p : positions)
        index += p;
    // Each round takes the smallest id among the cursors, and the loop ends early once every list
    // is used up, so fewer than count elements may come back.
    while (array.size() < count) {
        std::size_t best = lists.size();
        for (std::size_t l = 0; l < lists.size(); ++l) {
            if (positions[l] >= lists[l].size())
                continue;
            // The comparison is strict, so on equal ids the earlier list goes first. The other
            // list's entry is not dropped; it follows in a later round.
            if (best == lists.size() || packetId(lists[l].at(static_cast<std::uint32_t>(positions[l]))) <
                                            packetId(lists[best].at(static_cast<std::uint32_t>(positions[best]))))
                best = l;
        }
        if (best == lists.size())
            break;
        // Advances only the chosen list's cursor. A null entry still takes a slot and an index, as
        // an empty copy, so the positions of later packets stay right.
        Packet* p = lists[best].at(static_cast<std::uint32_t>(positions[best]++));
        array.push_back(p ? selectionCopy(*p, static_cast<std::int64_t>(index)) : ElementCopy<PacketSummary>{});
        ++index;
    }
    return DeferredJson::array(std::move(array));
}

// "count"/"perSecond" and what follows it: the object, one key of it, or null.
json subObject(const json& object, std::string_view rest)
{
    // rest keeps its leading slash: "count" leaves it empty and returns the whole object,
    // "count/x" looks up "x", and "countx" gives null.
    if (rest.empty())
        return object;
    if (rest.front() != '/')
        return nullptr;
    const auto it = object.find(std::string(rest.substr(1)));
    return it == object.end() ? json() : *it;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Expects the view without its leading slash; an empty view gives the complete summary.
json packetInformation(const Dataset& dataset, std::string_view view)
{
    const bool any = !dataset.packets.empty();
    const Packet* oldest = any ? dataset.packets.items().front() : nullptr;
    const Packet* latest = any ? dataset.packets.items().back() : nullptr;
    auto edge = [](const Packet* p, bool timestamp) -> json {
        if (!p)
            return nullptr;
        if (timestamp)
            return p->processingTimestamp().seconds;
        return packetId(p);
    };
    if (view.empty()) {
        json object = {{"count", dataset.packetCountToJson()},
                       {"perSecond", rateRecordToJson(dataset.statistics.smoothed)}};
        // With no packets the summary omits these four keys, while asking for one of them by its
        // own path gives null.
        if (any) {
            object["oldest"] = edge(oldest, false);
            object["oldestTimestamp"] = edge(oldest, true);
            object["latest"] = edge(latest, false);
            object["latestTimestamp"] = edge(latest, true);
        }
        return object;
    }
    if (startsWith(view, "count"))
        return subObject(dataset.packetCountToJson(), view.substr(5));
    if (startsWith(view, "perSecond"))
        return subObject(rateRecordToJson(dataset.statistics.smoothed), view.substr(9));
    // Whatever follows "statistics" is ignored and the whole record returned, unlike the edge
    // views below, which must match exactly.
    if (startsWith(view, "statistics"))
        return dataset.statisticsToJson();
    if (view == "oldest" || view == "latest")
        return edge(view == "oldest" ? oldest : latest, false);
    if (view == "oldestTimestamp" || view == "latestTimestamp")
        return edge(view == "oldestTimestamp" ? oldest : latest, true);
    return nullptr;
}

// Ids named by a scope or instance filter: a number or an array of numbers. named is
// false when the filter names nothing (absent, unparsable, another JSON value).
std::vector<std::uint64_t> filterIds(std::string_view text, bool& named)
{
    named = false;
    std::vector<std::uint64_t> ids;
    json value;
    parseJsonInput(text, value);  // from the request's query: nesting bounded
    auto take = [&](const json& v) {
        // Unsigned is tested first because the library's is_number_integer is also true for
        // unsigned numbers, which would otherwise lose their ids.
        if (v.is_number_unsigned()) {
            ids.push_back(v.get<std::uint64_t>());
            named = true;
        } else if (v.is_number_integer()) {
            named = true;  // a negative id names no object
        }
    };
    // Elements that are not integers are skipped: [4, "x", -2] yields only id 4. An empty array
    // leaves named false, so it acts like no filter at all.
    if (value.is_array())
        for (const json& v : value)
            take(v);
    else
        take(value);
    return ids;
}

// Kinds named by a message filter: a bare kind name, or an array of names.
std::vector<std::int32_t> filterKinds(std::string_view text, bool& named)
{
    named = false;
    std::vector<std::int32_t> kinds;
    if (text.empty())
        return kinds;
    // named is set before the name is looked up, so an unknown kind still counts as a filter and
    // selects nothing instead of everything.
    auto take = [&](std::string_view name) {
        named = true;
        const std::int32_t kind = messageKindFromName(name);
        // Twice the same kind would list its packets twice.
        if (kind >= 0 && std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
            kinds.push_back(kind);
    };
    // A bare kind name is not valid JSON, so text that fails to parse is taken as one name. Valid
    // JSON other than an array names nothing.
    json value;
    parseJsonInput(text, value);  // from the request's query: nesting bounded
    if (value.is_discarded())
        take(text);
    else if (value.is_array())
        for (const json& v : value)
            if (v.is_string())
                take(v.get_ref<const std::string&>());
    return kinds;
}

// Ids without an object are dropped, and a repeated id yields its object once; otherwise the
// owner's lists would be merged twice and its packets listed twice.
template <typename T>
std::vector<T*> objectsWithIds(const PointerList<T>& list, const std::vector<std::uint64_t>& ids)
{
    std::vector<T*> found;
    for (const std::uint64_t id : ids)
        if (T* object = list.findById(id, nullptr, 1); object &&
            std::find(found.begin(), found.end(), object) == found.end())
            found.push_back(object);
    return found;
}

// One owner's packet lists: all of them, or its lists of the selected kinds.
template <typename All>
void addLists(PacketLists& lists, const All& all, const KindPacketLists& byKind, const std::vector<std::int32_t>& kinds,
              bool kindsNamed)
{
    // Without a kind filter the owner adds its one full list. With one it adds a list per kind, so
    // two kinds already require a merge; kinds that are named but all unknown add nothing.
    if (!kindsNamed) {
        lists.emplace_back(all);
        return;
    }
    // A kind picks its list by number: the request/response kinds pick lists that stay empty.
    for (const std::int32_t kind : kinds)
        lists.emplace_back(byKind[static_cast<std::size_t>(kind)]);
}

} // namespace

DeferredJson copyPackets(const PacketLists& lists, std::string_view selector)
{
    // No lists means the filters matched nothing, which is an empty result and not an error.
    if (lists.empty())
        return json::array();
    if (lists.size() == 1)
        return lists.front().visit([&](const auto& list) { return copyCollection(list, selector, false); });
    // Several lists can be read only by range, because only a range carries a count that bounds
    // the merge; a request for all of them is refused as too large.
    if (selector.empty() || selector == "/")
        return DeferredJson::tooLarge();
    return mergedRange(lists, selector);
}

json selectPackets(const PacketLists& lists, std::string_view selector)
{
    return copyPackets(lists, selector).build();
}

json Dataset::get(std::string_view path, std::string_view scopeFilter, std::string_view messageFilter,
                  std::string_view instanceFilter)
{
    return getCopy(path, scopeFilter, messageFilter, instanceFilter).build();
}

// breaks is passed on for the element collections but not for packets, whose summary or selection
// is copied without it.
DeferredJson Dataset::getCopy(std::string_view path, std::string_view scopeFilter, std::string_view messageFilter,
                              std::string_view instanceFilter, CopyBreaks* breaks)
{
    if (startsWith(path, "scopes"))
        return copyCollection(scopes, path.substr(6), true, breaks);
    if (startsWith(path, "devices"))
        return copyCollection(devices, path.substr(7), true, breaks);
    if (startsWith(path, "vendors"))
        return copyCollection(vendors, path.substr(7), true, breaks);
    if (startsWith(path, "instances"))
        return copyCollection(instances, path.substr(9), true, breaks);
    if (startsWith(path, "segments"))
        return copyCollection(segments, path.substr(8), true, breaks);
    if (!startsWith(path, "packets"))
        return json();

    const std::string_view rest = path.substr(7);
    // The bare "packets" path returns the summary figures; the packets themselves need a selector.
    if (rest.empty() || rest == "/")
        return packetInformation(*this, {});
    // The match is by prefix, so "/oldest" also lets "/oldestTimestamp" through, and
    // packetInformation then tells the two apart.
    for (const std::string_view view : {"/count", "/perSecond", "/statistics", "/oldest", "/latest"})
        if (startsWith(rest, view))
            return packetInformation(*this, rest.substr(1));

    // A filter that names only objects or kinds that do not exist selects no packets,
    // rather than falling back to every packet.
    bool instancesNamed = false;
    bool scopesNamed = false;
    bool kindsNamed = false;
    const std::vector<std::int32_t> kinds = filterKinds(messageFilter, kindsNamed);
    const std::vector<std::uint64_t> instanceIds = filterIds(instanceFilter, instancesNamed);
    // An instance filter takes precedence: once it names something, the scope filter is not even
    // parsed.
    const std::vector<std::uint64_t> scopeIds = instancesNamed ? std::vector<std::uint64_t>()
                                                               : filterIds(scopeFilter, scopesNamed);
    PacketLists lists;
    if (instancesNamed) {
        for (Instance* instance : objectsWithIds(instances, instanceIds))
            addLists(lists, instance->packets, instance->packetsByKind, kinds, kindsNamed);
    } else if (scopesNamed) {
        for (Scope* scope : objectsWithIds(scopes, scopeIds))
            addLists(lists, scope->packets, scope->kindPackets, kinds, kindsNamed);
    } else {
        addLists(lists, packets, kindPackets, kinds, kindsNamed);
    }
    return copyPackets(lists, rest);
}

json Dataset::viewJson()
{
    return viewCopy().build();
}

// Uses the same paths as a query, so the "packets" part is the summary object, not the packets.
// Vendors are not part of the view.
DeferredJson Dataset::viewCopy(CopyBreaks* breaks)
{
    std::vector<std::pair<std::string, DeferredJson>> parts;
    for (const char* collection : {"scopes", "devices", "instances", "packets", "segments"}) {
        parts.emplace_back(collection, getCopy(collection, {}, {}, {}, breaks));
        // Only with breaks given is a null part read as a stopped copy; the parts gathered so far
        // are then discarded, so no partial view is returned.
        if (breaks && parts.back().second.isNull())
            return json();  // stopped between elements
    }
    return DeferredJson::object(std::move(parts));
}

// Only the current dataset is copied part by part; another one has its JSON built here at once and
// merely wrapped.
DeferredJson Dataset::toJsonCopy(CopyBreaks* breaks)
{
    return isCurrent() ? viewCopy(breaks) : DeferredJson(toJson());
}

// Two equal results mean that none of these five lists changed in between. Packets are not
// counted, so new packets alone leave the sum as it was.
std::uint64_t Dataset::listChanges() const
{
    // Each count only grows: their sum stands still only while every one does.
    return scopes.changes() + devices.changes() + vendors.changes() + instances.changes() + segments.changes();
}

} // namespace qv2::model
