/*
 * Keeps queued messages in a byte ring: put copies behind the queued bytes, flush sends from
 * head_, and both split at the ring's end.
 */
#include "capture/RemoteOutbox.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/Memory.h"

namespace qv2::remote {

RemoteOutbox::RemoteOutbox(std::size_t capacity)
    : ring_(new (std::nothrow) std::uint8_t[capacity]), capacity_(ring_ ? capacity : 0)
{
    // capacity_ is 0 when the allocation failed, so the destructor gives back exactly this charge.
    chargeMemory(static_cast<std::uint32_t>(sizeof *this + capacity_));
}

RemoteOutbox::~RemoteOutbox()
{
    unchargeMemory(static_cast<std::uint32_t>(sizeof *this + capacity_));
}

bool RemoteOutbox::put(const std::uint8_t* data, std::size_t size)
{
    if (!fits(size)) {
        ++dropped;
        return false;
    }
    const std::size_t tail = (head_ + used_) % capacity_;
    // With capacity 10, head_ 7 and used_ 1, a 4-byte message puts 2 bytes at 8 and 2 at 0.
    const std::size_t first = std::min(size, capacity_ - tail);
    std::memcpy(ring_.get() + tail, data, first);
    std::memcpy(ring_.get(), data + first, size - first);
    used_ += size;
    return true;
}

bool RemoteOutbox::flush(int fd)
{
    while (used_ > 0) {
        const std::size_t piece = std::min(used_, capacity_ - head_);
        // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE.
        const ssize_t sent = ::send(fd, ring_.get() + head_, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        head_ = (head_ + static_cast<std::size_t>(sent)) % capacity_;
        used_ -= static_cast<std::size_t>(sent);
        if (static_cast<std::size_t>(sent) < piece)
            return true; // the socket buffer is full
    }
    head_ = 0; // keeps the next messages in one piece
    return true;
}

} // namespace qv2::remote
