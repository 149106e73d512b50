/*
 * Opens a listening socket by trying the addresses the resolver gives for the host, in order,
 * until one both binds and listens; the caller then owns the descriptor.
 */
#include "api/GuardedServer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>


namespace qv2::api {

namespace detail {

int bindListener(const std::string& host, int port, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // The resolver reports failure through its own return codes, so the text comes from
    // gai_strerror and not from errno.
    if (const int e = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0) {
        error = ::gai_strerror(e);
        return INVALID_SOCKET;
    }
    int sock = INVALID_SOCKET;
    for (const addrinfo* a = found; a && sock == INVALID_SOCKET; a = a->ai_next) {
        sock = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (sock == INVALID_SOCKET) {
            error = std::strerror(errno);
            continue;
        }
        // Rebinding after a restart despite connections in TIME_WAIT; never sharing the port.
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(sock, a->ai_addr, a->ai_addrlen) != 0 || ::listen(sock, SOMAXCONN) != 0) {
            // Saved before close, which may change errno. A later address may still succeed, so
            // error means something only when INVALID_SOCKET is returned.
            error = std::strerror(errno);
            ::close(sock);
            sock = INVALID_SOCKET;
        }
    }
    ::freeaddrinfo(found);
    return sock;
}

} // namespace detail

} // namespace qv2::api
