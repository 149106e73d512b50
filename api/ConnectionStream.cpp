#include "api/ConnectionStream.h"

#include <algorithm>
#include <cstring>
#include <poll.h>

#include "api/ConnectionIo.h"
#include "api/RequestLimits.h"

namespace qv2::api {

namespace {

constexpr std::size_t writeGathering = 64 * 1024;

} // namespace

bool ConnectionStream::buffered() const
{
    return c.begin < c.input.size() || (c.ssl && SSL_pending(c.ssl) > 0);
}

bool ConnectionStream::is_readable() const
{
    return flush() && (buffered() || waitFor(c.sock, POLLIN, readLimit()));
}

bool ConnectionStream::is_writable() const
{
    return waitFor(c.sock, POLLOUT, std::chrono::steady_clock::now() + ioTimeout);
}

ssize_t ConnectionStream::read(char* ptr, size_t size)
{
    if (c.failed || !flush())
        return -1;
    if (c.begin == c.input.size()) {
        const ssize_t n = fill();
        if (n <= 0)
            return n;
    }
    const std::size_t n = std::min(size, c.input.size() - c.begin);
    if (!c.routed && (c.headerBytes += n) > maxHeaderBytes) {
        c.failed = true;
        return -1;
    }
    if (c.routed)
        c.windowBytes += n;
    std::memcpy(ptr, c.input.data() + c.begin, n);
    c.begin += n;
    return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size)
{
    if (c.output.size() + size <= writeGathering) {
        c.output.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    if (!flush() || !sendAll(c, ptr, size))
        return -1;
    return static_cast<ssize_t>(size);
}

bool ConnectionStream::flush() const
{
    if (c.output.empty())
        return true;
    const bool sent = sendAll(c, c.output.data(), c.output.size());
    c.output.clear();
    return sent;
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
    auto limit = std::chrono::steady_clock::now() + ioTimeout;
    if (c.deadline < limit)
        limit = c.deadline;
    if (c.routed && c.windowEnd != Connection::Time() && c.windowEnd < limit)
        limit = c.windowEnd;
    return limit;
}

// While a body comes: every window that has ended must have brought its minimum.
bool ConnectionStream::bodyRateKept()
{
    if (!c.routed)
        return true;
    const auto now = std::chrono::steady_clock::now();
    if (c.windowEnd == Connection::Time()) {
        c.windowEnd = now + bodyWindow;
        c.windowBytes = 0;
    }
    while (now >= c.windowEnd) {
        if (c.windowBytes < minWindowBytes)
            return false;
        c.windowBytes = 0;
        c.windowEnd += bodyWindow;
    }
    return true;
}

ssize_t ConnectionStream::fill()
{
    c.input.clear();
    c.begin = 0;
    for (;;) {
        if (!bodyRateKept()) {
            c.failed = true;
            return -1;
        }
        const auto limit = readLimit();
        short want = 0;
        const ssize_t n = receive(c, 16384, want);
        if (n >= 0)
            return n;
        if (want == 0)
            return -1;
        if (!waitFor(c.sock, want, limit, c.listenSocket)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= c.deadline || *c.listenSocket == INVALID_SOCKET)
                c.failed = true;
            if (c.routed && now >= c.windowEnd && !c.failed)
                continue;  // the window ended: judged at the top
            return -1;
        }
    }
}

} // namespace qv2::api
