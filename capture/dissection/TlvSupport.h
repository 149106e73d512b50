// What the TLV writers share: a reader of multi-byte fields in network or host order that
// never leaves its view, a node filler, and the small value texts of TLV bodies.
// Internal to capture/dissection; stateless.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/dissection/FieldTable.h"
#include "capture/PacketJson.h"
#include "foundation/NetworkOrder.h"
#include "capture/dissection/TlvDissection.h"
#include "model/PtpTypes.h"

namespace qv2::tlvfields {

// Reads fields of a view. The writers check each layout against the view's size before
// they read; a read that would still leave the view gives 0 instead of foreign bytes.
class WireReader {
public:
    WireReader(WireBytes bytes, bool networkOrder) : view(bytes), network(networkOrder) {}

    std::size_t size() const { return view.size(); }
    bool holds(std::size_t at, std::size_t count) const { return at <= view.size() && count <= view.size() - at; }
    const std::uint8_t* at(std::size_t at) const { return view.data() + at; }
    WireBytes bytes(std::size_t at, std::size_t count) const
    {
        return holds(at, count) ? view.subspan(at, count) : WireBytes{};
    }

    std::uint8_t u8(std::size_t at) const { return holds(at, 1) ? view[at] : 0; }
    std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(read(at, 2)); }
    std::uint32_t u32(std::size_t at) const { return static_cast<std::uint32_t>(read(at, 4)); }
    std::uint64_t u64(std::size_t at) const { return read(at, 8); }
    std::int8_t i8(std::size_t at) const { return static_cast<std::int8_t>(u8(at)); }
    std::int16_t i16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
    std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
    std::int64_t i64(std::size_t at) const { return static_cast<std::int64_t>(u64(at)); }
    // PTP's UInteger48 seconds, big-endian on the wire whatever the order of the rest.
    std::uint64_t seconds48(std::size_t at) const
    {
        if (!holds(at, 6))
            return 0;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < 6; ++i)
            value = value << 8 | view[at + i];
        return value;
    }
    // A 10-byte Timestamp: 48-bit seconds, nanoseconds in the reader's order.
    PtpTimestamp timestamp(std::size_t at) const { return {seconds48(at), u32(at + 6)}; }
    ClockIdentity clockIdentity(std::size_t at) const
    {
        ClockIdentity identity{};
        if (holds(at, 8))
            std::memcpy(identity.data(), view.data() + at, 8);
        return identity;
    }
    PortIdentity portIdentity(std::size_t at) const { return {clockIdentity(at), u16(at + 8)}; }
    std::string hex(std::size_t at, std::size_t count) const
    {
        return holds(at, count) ? hexBytesText(view.data() + at, count) : std::string("0x");
    }

private:
    std::uint64_t read(std::size_t at, std::size_t count) const
    {
        if (!holds(at, count))
            return 0;
        std::uint64_t value = 0;
        if (network) {
            for (std::size_t i = 0; i < count; ++i)
                value = value << 8 | view[at + i];
        } else {
            // Host order: the bytes as the host stores a number of that width.
            switch (count) {
            case 2: { std::uint16_t v; std::memcpy(&v, view.data() + at, 2); value = v; break; }
            case 4: { std::uint32_t v; std::memcpy(&v, view.data() + at, 4); value = v; break; }
            default: std::memcpy(&value, view.data() + at, 8); break;
            }
        }
        return value;
    }

    WireBytes view;
    bool network;
};

// Adds field nodes to a structure node.
class NodeFiller {
public:
    NodeFiller(nlohmann::json& target, bool withMetadata) : node(target), meta(withMetadata) {}

    void add(const char* key, const char* title, std::int32_t position, std::int32_t length, std::int32_t offset,
             nlohmann::json value) const
    {
        node[key] = addDissectionField(meta, title, position, length, offset, std::move(value));
    }
    void add(const char* key, std::int32_t position, std::int32_t length, std::int32_t offset,
             nlohmann::json value) const
    {
        add(key, nullptr, position, length, offset, std::move(value));
    }
    void put(const std::string& key, nlohmann::json child) const { node[key] = std::move(child); }
    bool withMetadata() const { return meta; }

private:
    nlohmann::json& node;
    bool meta;
};

// A composite node: layout keys and "value", the caller adds the parts. Without metadata an
// object holding "value".
// Bit n (0 = least significant) of a flag byte.
inline bool bit(std::uint8_t byte, int n)
{
    return (byte >> n & 1) != 0;
}

using dissection::compositeNode;

// UTC "%FT%T" of unsigned seconds; the number itself beyond the calendar.
std::string utcSecondsText(std::uint64_t seconds);
// UTC text of the 48-bit seconds at, then " (", their 6 bytes in hex, ")".
std::string secondsFieldText(const WireReader& reader, std::size_t at);
// Name, " (", value in decimal, ")".
std::string nameWithNumber(std::string_view name, std::int64_t value);
// Wire bytes as text, made valid UTF-8.
std::string wireText(WireBytes bytes);

} // namespace qv2::tlvfields
