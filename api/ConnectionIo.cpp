#include "api/ConnectionIo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <netdb.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>

#include "api/HttpLibrary.h"
#include "api/RequestLimits.h"

namespace qv2::api {

namespace {

// How often a wait with a listening socket looks whether the server is stopping.
constexpr auto stopCheck = std::chrono::milliseconds(100);
// A file sent over TLS is read this much at a time.
constexpr std::size_t fileStaging = 16 * 1024;

} // namespace

short tlsWant(SSL* ssl, int n)
{
    const int error = SSL_get_error(ssl, n);
    if (error == SSL_ERROR_WANT_READ)
        return POLLIN;
    if (error == SSL_ERROR_WANT_WRITE)
        return POLLOUT;
    return 0;
}

bool waitFor(int sock, short events, std::chrono::steady_clock::time_point limit, const std::atomic<int>* listenSocket)
{
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= limit || (listenSocket && *listenSocket == INVALID_SOCKET))
            return false;
        auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now) + std::chrono::milliseconds(1);
        if (listenSocket && slice > stopCheck)
            slice = stopCheck;
        pollfd p{sock, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
        if (n > 0)
            return true;  // readable, writable, or closed/erroneous: the next call says which
        if (n < 0 && errno != EINTR)
            return false;
    }
}

void addressText(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port)
{
    if (address.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    else if (address.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    else
        return;
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) == 0)
        ip = host;
}

ssize_t receive(Connection& c, std::size_t most, short& want)
{
    want = 0;
    // A connection that holds no buffer gets one only once bytes have come: a silent
    // client costs none.
    char first[firstInput];
    const bool fresh = c.input.capacity() == 0;
    if (fresh && !c.input.mayGrowTo(sizeof first))
        return 0;
    std::size_t fits = sizeof first;
    char* into = fresh ? first : c.input.space(fits);
    fits = std::min(fits, most);
    if (fits == 0)
        return 0;
    ssize_t n = -1;
    if (c.ssl) {
        ERR_clear_error();
        const int got = SSL_read(c.ssl, into, static_cast<int>(std::min<std::size_t>(fits, INT_MAX)));
        if (got > 0)
            n = got;
        else if (SSL_get_error(c.ssl, got) == SSL_ERROR_ZERO_RETURN)
            n = 0;
        else
            want = tlsWant(c.ssl, got);
    } else {
        n = ::recv(c.sock, into, fits, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            want = POLLIN;
    }
    if (n > 0) {
        if (fresh)
            std::memcpy(c.input.space(fits), first, static_cast<std::size_t>(n));
        c.input.added(static_cast<std::size_t>(n));
        c.received += static_cast<std::size_t>(n);
    }
    return n;
}

ssize_t sendSome(Connection& c, const char* ptr, std::size_t size, short& want)
{
    want = 0;
    if (c.ssl) {
        ERR_clear_error();
        const int n = SSL_write(c.ssl, ptr, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
        if (n > 0)
            return n;
        want = tlsWant(c.ssl, n);
        return -1;
    }
    const ssize_t n = ::send(c.sock, ptr, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        want = POLLOUT;
    return n;
}

bool peerClosed(int sock)
{
    pollfd p{sock, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

namespace {

// Reads the next part of a file piece into its own bytes, for TLS; false at a read error or
// when the file has shrunk.
bool stage(OutputPiece& piece)
{
    piece.own.resize(std::min<std::size_t>(piece.size, fileStaging));
    const ssize_t n = ::pread(piece.fd, piece.own.data(), piece.own.size(), static_cast<off_t>(piece.offset));
    if (n <= 0)
        return false;
    piece.own.resize(static_cast<std::size_t>(n));
    piece.offset += static_cast<std::uint64_t>(n);
    piece.size -= static_cast<std::size_t>(n);
    return true;
}

// One sendfile of a file piece on a plain socket: the count, accounted for, or -1.
ssize_t sendFile(Connection& c, OutputPiece& piece, short& want)
{
    off_t at = static_cast<off_t>(piece.offset);
    const ssize_t n = ::sendfile(c.sock, piece.fd, &at, std::min<std::size_t>(piece.size, fileStaging * 16));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        want = POLLOUT;
    if (n <= 0)
        return -1;  // 0: the file shrank, and the length promised cannot be kept
    piece.offset += static_cast<std::uint64_t>(n);
    piece.size -= static_cast<std::size_t>(n);
    if (piece.size == 0)
        c.output.sent(0);
    return n;
}

// One sendmsg of the memory pieces up to the first file piece.
ssize_t sendMemory(Connection& c, short& want)
{
    iovec parts[16];
    int count = 0;
    for (const OutputPiece& piece : c.output.all()) {
        if (count == 16 || piece.kind == OutputPiece::Kind::file)
            break;
        parts[count++] = {const_cast<char*>(piece.bytes()), piece.pending()};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(c.sock, &message, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        want = POLLOUT;
    return n;
}

} // namespace

ssize_t sendQueued(Connection& c, short& want)
{
    want = 0;
    ssize_t total = 0;
    while (!c.output.empty()) {
        OutputPiece& front = c.output.front();
        ssize_t n = 0;
        if (front.kind == OutputPiece::Kind::file && !c.ssl) {
            n = sendFile(c, front, want);
        } else {
            if (front.kind == OutputPiece::Kind::file && front.pending() == 0 && !stage(front))
                return -1;
            n = c.ssl ? sendSome(c, front.bytes(), front.pending(), want) : sendMemory(c, want);
            // What went may span several pieces.
            for (std::size_t left = n > 0 ? static_cast<std::size_t>(n) : 0; left > 0;) {
                const std::size_t part = std::min(left, c.output.front().pending());
                c.output.sent(part);
                left -= part;
            }
        }
        if (n < 0)
            return want == 0 ? -1 : total;
        total += n;
    }
    return total;
}

void boundSendQueue(int sock)
{
    const int buffer = static_cast<int>(socketSendBuffer);
    const int unsent = static_cast<int>(socketUnsent);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
}

std::size_t socketQueued(int sock)
{
    int queued = 0;
    return ::ioctl(sock, SIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<std::size_t>(queued) : 0;
}

std::uint64_t bytesAcked(int sock)
{
    // The C library's tcp_info ends before the kernel's byte counters; they follow it.
    struct {
        tcp_info known;
        std::uint64_t pacingRate;
        std::uint64_t maxPacingRate;
        std::uint64_t bytesAcked;
    } info{};
    socklen_t length = sizeof info;
    if (::getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < offsetof(decltype(info), bytesAcked) + sizeof info.bytesAcked)
        return 0;
    return info.bytesAcked;
}

void endTls(Connection& c, bool notify)
{
    if (!c.ssl)
        return;
    if (notify && c.handshaken) {
        ERR_clear_error();
        SSL_shutdown(c.ssl);  // one attempt: a close_notify when the socket takes it
    }
    SSL_free(c.ssl);
    c.ssl = nullptr;
}

void closeSocket(Connection& c)
{
    endTls(c, !c.abortive);
    if (c.sock < 0)
        return;
    if (c.abortive) {
        // A reset: the kernel drops what the socket still holds at once.
        const linger now{1, 0};
        ::setsockopt(c.sock, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    } else {
        ::shutdown(c.sock, SHUT_RDWR);
    }
    ::close(c.sock);
    c.sock = -1;
}

Connection::~Connection()
{
    closeSocket(*this);
}

} // namespace qv2::api
