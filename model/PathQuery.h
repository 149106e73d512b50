// Path selectors over the model's lists, as the REST API and the alarm conditions use
// them: below a collection, "" or "/" for the whole list, then "/$<id>", "/<index>",
// "/-1" (last), "/*" (every element) or "/[<start>,<count>]", each optionally followed by
// "/<key>". "*" and ranges answer at most maxSelection elements; past that the answer is
// DeferredJson::tooLarge() (the API turns it into 413). A path that names nothing gives null.
// Nothing here throws and nothing changes the model. Callers hold the data lock; the
// copy* forms leave the JSON of the long lists' elements to be built after it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/Packet.h"
#include "capture/PacketSummary.h"
#include "event/Event.h"
#include "event/EventView.h"
#include "foundation/PointerList.h"
#include "model/CopyBreaks.h"
#include "model/DeferredJson.h"
#include "model/Device.h"
#include "model/DeviceView.h"
#include "model/Instance.h"
#include "model/PacketHandleList.h"
#include "model/InstanceView.h"
#include "model/Scope.h"
#include "model/Segment.h"
#include "model/Vendor.h"

namespace qv2::model {

inline constexpr std::uint64_t maxSelection = 10000;

// Decimal digits only (at least one); a value past 64 bits saturates to the largest one,
// which no index, id or count can reach.
bool parseDecimal(std::string_view text, std::uint64_t& value);

// An element as a selection holds it until its JSON is built (with its position as
// "_index"): the long lists' elements as copies, the others as their JSON at once; and
// the value of one of its keys.
nlohmann::json selectionCopy(Scope& scope, std::int64_t index);
ElementCopy<DeviceView> selectionCopy(Device& device, std::int64_t index);
nlohmann::json selectionCopy(Vendor& vendor, std::int64_t index);
InstanceCopy selectionCopy(Instance& instance, std::int64_t index);
nlohmann::json selectionCopy(Segment& segment, std::int64_t index);
ElementCopy<PacketSummary> selectionCopy(Packet& packet, std::int64_t index);
ElementCopy<event::EventView> selectionCopy(event::Event& event, std::int64_t index);
nlohmann::json viewJson(ElementCopy<PacketSummary>&& copy);
nlohmann::json viewJson(ElementCopy<event::EventView>&& copy);
nlohmann::json selectionField(Scope& scope, const std::string& key);
nlohmann::json selectionField(Device& device, const std::string& key);
nlohmann::json selectionField(Vendor& vendor, const std::string& key);
nlohmann::json selectionField(Instance& instance, const std::string& key);
nlohmann::json selectionField(Segment& segment, const std::string& key);
nlohmann::json selectionField(Packet& packet, const std::string& key);
nlohmann::json selectionField(event::Event& event, const std::string& key);

// The element type of a list (PointerList, PointerDeque, PacketHandleList).
template <typename List>
using ListElement = std::remove_pointer_t<decltype(std::declval<const List&>().at(std::uint32_t{}))>;

// What the copies of one selection share, looked up once for all of them: nothing for
// most lists; the custom subordinates for devices, when the first copy needs them.
template <typename T>
struct SelectionContext {};
template <>
struct SelectionContext<Device> {
    std::optional<CustomSubordinates> subordinates;
};

template <typename T>
auto selectionCopy(T& element, std::int64_t index, SelectionContext<T>&)
{
    return selectionCopy(element, index);
}
ElementCopy<DeviceView> selectionCopy(Device& device, std::int64_t index, SelectionContext<Device>& context);
template <typename T>
nlohmann::json selectionField(T& element, const std::string& key, SelectionContext<T>&)
{
    return selectionField(element, key);
}
nlohmann::json selectionField(Device& device, const std::string& key, SelectionContext<Device>& context);

// Position of the element with this id (exact), or of the first one whose id is at least
// id (lists in ascending id order); noHint when there is none.
template <typename List>
std::uint64_t positionById(const List& list, std::uint64_t id, bool exact)
{
    using T = ListElement<List>;
    std::uint64_t hint = 0;
    const T* found = list.findById(id, &hint, exact ? 1 : 0);
    if (!found)
        return noHint;
    if (hint != noHint)
        return hint;
    // Found without a scan: at the start or where dense ids put it.
    if (list.at(0) == found)
        return 0;
    const std::uint64_t first = list.at(0) ? static_cast<std::uint64_t>(list.at(0)->id) : 0;
    if (id >= first && id - first < list.size() && list.at(static_cast<std::uint32_t>(id - first)) == found)
        return id - first;
    return list.indexOf(found);
}

// The selector over one list (see the file comment). exactId false makes "$<id>" the first
// element whose id is at least id (packets). breaks, when given, is asked before every
// element of a range; when it says stop, the copy is null.
template <typename List>
DeferredJson copyCollection(const List& list, std::string_view selector, bool exactId, CopyBreaks* breaks = nullptr)
{
    using nlohmann::json;
    using T = ListElement<List>;
    using Copy = decltype(selectionCopy(std::declval<T&>(), std::int64_t{}));
    const std::uint64_t size = list.size();
    if (size == 0)
        return json::array();
    SelectionContext<T> context;
    auto copy = [&](std::uint64_t i) -> Copy {
        T* e = list.at(static_cast<std::uint32_t>(i));
        return e ? selectionCopy(*e, static_cast<std::int64_t>(i), context) : Copy{};
    };
    auto field = [&](std::uint64_t i, const std::string& key) -> json {
        T* e = list.at(static_cast<std::uint32_t>(i));
        return e ? selectionField(*e, key, context) : json();
    };
    auto range = [&](std::uint64_t first, std::uint64_t count, const std::string& key) -> DeferredJson {
        if (key.empty()) {
            std::vector<Copy> copies;
            copies.reserve(count);
            for (std::uint64_t i = first; i < first + count; ++i) {
                if (breaks && !breaks->between())
                    return json();
                copies.push_back(copy(i));
            }
            return DeferredJson::array(std::move(copies));
        }
        json array = json::array();
        for (std::uint64_t i = first; i < first + count; ++i) {
            if (breaks && !breaks->between())
                return json();
            array.push_back(field(i, key));
        }
        return array;
    };
    if (selector.empty() || selector == "/")
        return range(0, size, "");
    if (selector.front() != '/')
        return json();
    std::string_view s = selector.substr(1);

    if (s.front() == '*') {
        std::string_view rest = s.substr(1);
        if (!rest.empty() && rest.front() != '/')
            return json();
        std::string key(rest.empty() ? std::string_view() : rest.substr(1));
        if (!key.empty() && key.back() == '/')
            key.pop_back();
        if (!key.empty() && field(0, key).is_null())
            return json();
        if (size > maxSelection)
            return DeferredJson::tooLarge();
        return range(0, size, key);
    }

    bool ranged = false;
    std::uint64_t count = 0;
    std::string rebuilt;
    if (s.front() == '[') {
        const std::size_t close = s.find(']');
        if (close == std::string_view::npos)
            return json();
        const std::string_view inside = s.substr(1, close - 1);
        const std::size_t comma = inside.find(',');
        if (comma == std::string_view::npos || comma + 1 == inside.size())
            return json();
        if (!parseDecimal(inside.substr(comma + 1), count))
            return json();
        if (count > maxSelection)
            return DeferredJson::tooLarge();
        rebuilt = std::string(inside.substr(0, comma)) + std::string(s.substr(close + 1));
        s = rebuilt;
        ranged = true;
    }

    const std::size_t slash = s.find('/');
    const std::string_view which = s.substr(0, slash);
    std::string key(slash == std::string_view::npos ? std::string_view() : s.substr(slash + 1));
    if (!key.empty() && key.back() == '/')
        key.pop_back();

    std::uint64_t position = noHint;
    bool fromEnd = false;
    std::uint64_t number = 0;
    if (!which.empty() && which.front() == '$') {
        if (parseDecimal(which.substr(1), number))
            position = positionById(list, number, exactId);
    } else if (which == "-1") {
        position = size - 1;
        fromEnd = true;
    } else if (parseDecimal(which, number) && number < size) {
        position = number;
    }
    if (position == noHint)
        return json();
    if (!ranged)
        return key.empty() ? DeferredJson::one(copy(position)) : DeferredJson(field(position, key));
    if (count == 0)
        return json::array();
    // Backwards from the last element: only the count wanted are visited.
    if (fromEnd) {
        const std::uint64_t first = count > size ? 0 : size - count;
        return range(first, size - first, key);
    }
    return range(position, std::min(count, size - position), key);
}

// copyCollection made JSON at once.
template <typename List>
nlohmann::json getCollection(const List& list, std::string_view selector, bool exactId)
{
    return copyCollection(list, selector, exactId).build();
}

using PacketLists = std::vector<PacketListRef>;

// The packet selector over one or more packet lists (each in ascending id order, no packet
// in two lists). Several lists answer only "/[<start>,<count>]"; the merged set is in id
// order with "_index" the position in it.
DeferredJson copyPackets(const PacketLists& lists, std::string_view selector);
nlohmann::json selectPackets(const PacketLists& lists, std::string_view selector);

// The event list's selector ("$<id>" exact; the list is newest first).
DeferredJson copyEvents(const PointerDeque<event::Event>& events, std::string_view selector);
nlohmann::json selectEvents(const PointerDeque<event::Event>& events, std::string_view selector);

} // namespace qv2::model
