// The walks shared by the rtnetlink readers (LinkWatcher, AddressWatcher): messages of a
// buffer, attributes of a message, and a subscription's queued buffers. Any thread.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv2::net {

// Calls visit(header, body, bodyLength) for each message of the buffer, in order; the walk
// ends at the first message that overruns the buffer.
template <typename Visit>
void forEachNetlinkMessage(const std::uint8_t* bytes, std::size_t length, Visit visit)
{
    for (std::size_t pos = 0; bytes && pos < length && length - pos >= sizeof(nlmsghdr);) {
        nlmsghdr header;
        std::memcpy(&header, bytes + pos, sizeof(header));
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - pos)
            break;
        visit(header, bytes + pos + NLMSG_HDRLEN, static_cast<std::size_t>(header.nlmsg_len - NLMSG_HDRLEN));
        pos += NLMSG_ALIGN(header.nlmsg_len);
    }
}

// Calls visit(type, value, valueLength) for each attribute of a message body after its
// fixed part of fixedLength bytes; an overlong attribute ends the walk.
template <typename Visit>
void forEachNetlinkAttribute(const std::uint8_t* body, std::size_t length, std::size_t fixedLength, Visit visit)
{
    for (std::size_t pos = NLMSG_ALIGN(fixedLength); pos < length && length - pos >= sizeof(rtattr);) {
        rtattr attribute;
        std::memcpy(&attribute, body + pos, sizeof(attribute));
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > length - pos)
            break;
        visit(attribute.rta_type, body + pos + RTA_LENGTH(0), static_cast<std::size_t>(attribute.rta_len - RTA_LENGTH(0)));
        pos += RTA_ALIGN(attribute.rta_len);
    }
}

// A non-blocking rtnetlink socket subscribed to groups (RTMGRP_*), -1 when it cannot be had.
int openNetlinkSubscription(unsigned groups);

constexpr std::size_t netlinkBufferBytes = 16384;

// Reads up to maxReads queued buffers of fd without waiting, calling take(bytes, length)
// for each; missed is set when the kernel dropped notices (its queue overflowed).
template <typename Take>
void readNetlinkQueue(int fd, int maxReads, bool& missed, Take take);

// One non-blocking read: its length, 0 when nothing is queued (or the socket failed),
// -1 after an interruption or a dropped-notice report (missed set) the caller reads past.
long readNetlinkOnce(int fd, std::uint8_t* buffer, std::size_t size, bool& missed);

template <typename Take>
void readNetlinkQueue(int fd, int maxReads, bool& missed, Take take)
{
    std::uint8_t buffer[netlinkBufferBytes];
    for (int reads = 0; reads < maxReads; ++reads) {
        const long got = readNetlinkOnce(fd, buffer, sizeof(buffer), missed);
        if (got == 0)
            break;
        if (got > 0)
            take(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace qv2::net
