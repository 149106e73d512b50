// The bytes of a packet's stored frame that an instance reads, each read checked against
// what was captured, and the time its samples carry. Caller holds the data lock.
#pragma once

#include <cstdint>

#include "capture/Packet.h"

namespace qv2::model {

// The n bytes at offset of the packet's frame, or null when they are not all stored.
inline const std::uint8_t* frameBytes(const Packet& packet, std::uint32_t offset, std::uint32_t n)
{
    if (!packet.data() || offset > packet.capLen() || n > packet.capLen() - offset)
        return nullptr;
    return packet.data() + offset;
}

// The first n bytes of the message body; null without a decoded body or when cut short.
inline const std::uint8_t* bodyStart(const Packet& packet, std::uint32_t n)
{
    return packet.bodyOffset ? frameBytes(packet, packet.bodyOffset, n) : nullptr;
}

// Time of a sample from a packet: its processing time for a capture file, else now (0).
inline std::int64_t sampleTime(const Packet& packet)
{
    return packet.flags & PacketFlag::fromFile ? packet.processingTimestamp().seconds : 0;
}

} // namespace qv2::model
