/*
 * Walks the TLVs at the end of a PTP message inside a captured frame, yielding their offsets
 * within the frame. The packet supplies the first offset, the constructor sets where the walk must
 * stop, and the iterator checks each TLV before exposing it, so one that does not fit ends the
 * walk.
 */
#include "capture/Packet.h"

#include <algorithm>

#include "capture/PacketLayout.h"
#include "foundation/NetworkOrder.h"

namespace qv2 {

TlvOffsets::iterator::iterator(const std::uint8_t* frame, std::uint32_t pos, std::uint32_t limit)
    : frame_(frame), pos_(pos), limit_(limit)
{
    settle();
}

void TlvOffsets::iterator::settle()
{
    if (pos_ == endPosition)
        return;
    // The 64-bit sum cannot wrap, and once it fits, the subtraction cannot underflow. With a
    // 4-byte header, pos 90 and limit 100, a length of 6 passes and 7 ends the walk.
    if (!frame_ || std::uint64_t{pos_} + packetLayout::tlvHeaderSize > limit_ ||
        readU16(frame_ + pos_ + 2) > limit_ - pos_ - packetLayout::tlvHeaderSize)
        pos_ = endPosition;
}

TlvOffsets::iterator& TlvOffsets::iterator::operator++()
{
    if (pos_ != endPosition) {
        // Reading the length is in bounds because settle() accepted this position.
        pos_ += packetLayout::tlvHeaderSize + readU16(frame_ + pos_ + 2);
        settle();
    }
    return *this;
}

TlvOffsets::TlvOffsets(const Packet& packet)
{
    const std::uint32_t first = packet.firstTlvOffset();
    if (first == 0)
        return;
    const std::uint32_t messageLength = readU16(packet.data() + packet.ptpOffset + 2);
    // Excludes both padding after the message and bytes that were not captured.
    const std::uint32_t limit = std::min(static_cast<std::uint32_t>(packet.ptpOffset) + messageLength, packet.capLen());
    begin_ = iterator(packet.data(), first, limit);
}

std::uint32_t TlvOffsets::size() const
{
    std::uint32_t n = 0;
    for (iterator it = begin_; it != end(); ++it)
        ++n;
    return n;
}

std::uint32_t TlvOffsets::operator[](std::uint32_t i) const
{
    iterator it = begin_;
    while (i-- > 0 && it != end())
        ++it;
    return *it;
}

std::uint32_t Packet::firstTlvOffset() const
{
    const std::uint8_t* header = ptpV2Header();
    if (!header)
        return 0;
    const std::int8_t bodySize = packetLayout::ptpV2BodySize[header[0] & 0x0F];
    // A negative size means no fixed body, so TLVs directly follow the header.
    if (bodySize < 0)
        return ptpOffset + packetLayout::ptpV2HeaderSize;
    return bodyOffset != 0 ? bodyOffset + static_cast<std::uint32_t>(bodySize) : 0;
}

} // namespace qv2
