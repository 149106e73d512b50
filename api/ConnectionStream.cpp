/*
 * Turns the library's blocking-style reads and writes into work on the connection's input and
 * output buffers. A read first needs earlier output gone, then copies from the input and calls
 * fill() only when nothing there is left to hand out; fill() loops between judging the body's
 * rate, receiving and waiting. Until the request is routed, bytes count against the header bound,
 * afterwards towards the rate window. Once the request's failed flag is set, reads return -1 at
 * once.
 */
#include "api/ConnectionStream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <poll.h>

#include "api/ConnectionIo.h"
#include "api/RequestLimits.h"

namespace qv2::api {

bool ConnectionStream::buffered() const
{
    // Bytes OpenSSL has already decrypted no longer make the socket readable, so a poll alone
    // could wait for data that is here.
    return c.input.size() > unread() || (c.ssl && SSL_pending(c.ssl) > 0);
}

std::size_t ConnectionStream::unread() const
{
    return c.request.peeking ? c.request.peeked : 0;
}

bool ConnectionStream::sent() const
{
    if (c.output.empty())
        return true;
    short want = 0;
    // A partial send leaves output behind and counts as not sent.
    return sendQueued(c, want) >= 0 && c.output.empty();
}

bool ConnectionStream::is_readable() const
{
    return sent() && (buffered() || waitFor(c.sock, POLLIN, readLimit()));
}

bool ConnectionStream::is_writable() const
{
    // Looks at the listener, not at this socket: write() only queues, so a full socket is no
    // obstacle.
    return *c.listenSocket != INVALID_SOCKET;
}

ssize_t ConnectionStream::read(char* ptr, size_t size)
{
    Connection::Request& r = c.request;
    if (r.failed || !sent())
        return -1;
    const std::size_t from = unread();
    if (c.input.size() <= from) {
        const ssize_t n = fill();
        if (n <= 0)
            return n;
    }
    const std::size_t n = std::min(size, c.input.size() - from);
    // Exactly maxHeaderBytes still passes; one byte more fails before anything is copied or
    // consumed.
    if (!r.routed && (r.headerBytes += n) > maxHeaderBytes) {
        r.failed = true;
        return -1;
    }
    if (r.routed)
        r.windowBytes += n;
    std::memcpy(ptr, c.input.data() + from, n);
    // Peeked bytes stay in the input; only the offset for the next read moves.
    if (r.peeking) {
        r.peeked += n;
        return static_cast<ssize_t>(n);
    }
    c.input.consume(n);
    r.consumed += n;
    // A body gathered in the room is the library's now: its buffer goes at once.
    if (r.bodyGathered && c.input.empty())
        c.input.release();
    return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size)
{
    const Connection::Request& r = c.request;
    if (!is_writable())
        return -1;
    // The library's reply to a request whose body is gathered first is none.
    if (r.bodyInRoom)
        return static_cast<ssize_t>(size);
    // Checking size first keeps bodySize - size from wrapping. With a body of 1000 bytes and a
    // size of 400, offsets up to 600 are borrowed; 601 is copied.
    if (r.bodyData && ptr >= r.bodyData && size <= r.bodySize && ptr - r.bodyData <= static_cast<std::ptrdiff_t>(r.bodySize - size))
        c.output.borrow(r.bodyKeeper, ptr, size, r.bodySize);
    else
        c.output.append(ptr, size);
    // Copies need not pile up while the socket takes them.
    if (c.output.ownBytes() > writeGathering) {
        // What the socket does not take stays queued; an error shows in the failed flag, not in
        // the result.
        short want = 0;
        if (sendQueued(c, want) < 0)
            c.request.failed = true;
    }
    return static_cast<ssize_t>(size);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(c.sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        addressText(address, length, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(c.sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        addressText(address, length, ip, port);
}

// The request's deadline bounds every wait, and while a body comes the end of its current
// rate window too.
std::chrono::steady_clock::time_point ConnectionStream::readLimit() const
{
    const Connection::Request& r = c.request;
    auto limit = std::chrono::steady_clock::now() + ioTimeout;
    if (c.deadline < limit)
        limit = c.deadline;
    // An unset windowEnd is the clock's epoch and would put the limit in the past.
    if (r.routed && r.windowEnd != Connection::Time() && r.windowEnd < limit)
        limit = r.windowEnd;
    return limit;
}

// While a body comes: every window that has ended must have brought its minimum.
bool ConnectionStream::bodyRateKept()
{
    Connection::Request& r = c.request;
    if (!r.routed)
        return true;
    const auto now = std::chrono::steady_clock::now();
    if (r.windowEnd == Connection::Time()) {
        r.windowEnd = now + bodyWindow;
        r.windowBytes = 0;
    }
    // Ends advance in fixed steps: with windows of, say, 10 s and a check at 25 s, the second is
    // judged with zero bytes.
    while (now >= r.windowEnd) {
        if (r.windowBytes < minWindowBytes)
            return false;
        r.windowBytes = 0;
        r.windowEnd += bodyWindow;
    }
    return true;
}

ssize_t ConnectionStream::fill()
{
    Connection::Request& r = c.request;
    if (r.routed)
        c.input.growToMost();
    for (;;) {
        if (!bodyRateKept()) {
            r.failed = true;
            return -1;
        }
        // Taken after the rate check, which may have moved windowEnd.
        const auto limit = readLimit();
        short want = 0;
        const ssize_t n = receive(c, SIZE_MAX, want);
        if (n >= 0)
            return n;
        if (want == 0)
            return -1;
        if (!waitFor(c.sock, want, limit, c.listenSocket)) {
            // A wait that merely ran into ioTimeout returns -1 without marking the request failed.
            const auto now = std::chrono::steady_clock::now();
            if (now >= c.deadline || *c.listenSocket == INVALID_SOCKET)
                r.failed = true;
            if (r.routed && now >= r.windowEnd && !r.failed)
                continue;  // the window ended: judged at the top
            return -1;
        }
    }
}

} // namespace qv2::api
