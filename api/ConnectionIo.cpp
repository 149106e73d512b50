#include "api/ConnectionIo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/err.h>

#include "api/HttpLibrary.h"

namespace qv2::api {

namespace {

// How often a wait with a listening socket looks whether the server is stopping.
constexpr auto stopCheck = std::chrono::milliseconds(100);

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

ssize_t receive(Connection& c, std::size_t room, short& want)
{
    // Through a buffer of the stack: input grows by what came, not by what might have.
    char buffer[16384];
    room = std::min(room, sizeof buffer);
    ssize_t n = -1;
    want = 0;
    if (c.ssl) {
        ERR_clear_error();
        const int got = SSL_read(c.ssl, buffer, static_cast<int>(room));
        if (got > 0)
            n = got;
        else if (SSL_get_error(c.ssl, got) == SSL_ERROR_ZERO_RETURN)
            n = 0;
        else
            want = tlsWant(c.ssl, got);
    } else {
        n = ::recv(c.sock, buffer, room, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            want = POLLIN;
    }
    if (n > 0)
        c.input.append(buffer, static_cast<std::size_t>(n));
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

bool sendAll(Connection& c, const char* ptr, std::size_t size)
{
    const auto limit = std::chrono::steady_clock::now() + ioTimeout;
    while (size > 0) {
        short want = 0;
        const ssize_t n = sendSome(c, ptr, size, want);
        if (n > 0) {
            ptr += n;
            size -= static_cast<std::size_t>(n);
        } else if (want == 0 || !waitFor(c.sock, want, limit, c.listenSocket)) {
            return false;
        }
    }
    return true;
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
    endTls(c, true);
    if (c.sock < 0)
        return;
    ::shutdown(c.sock, SHUT_RDWR);
    ::close(c.sock);
    c.sock = -1;
}

} // namespace qv2::api
