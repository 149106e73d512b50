/*
 * Opens the subscribed socket and makes one non-waiting read at a time, turning errno into results
 * that readNetlinkQueue can act on.
 */
#include "capture/Netlink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qv2::net {

int openNetlinkSubscription(unsigned groups)
{
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // close may overwrite errno, so bind's value is kept across it.
        const int error = errno;
        ::close(fd);
        errno = error;  // the caller's message names why
        fd = -1;
    }
    return fd;
}

long readNetlinkOnce(int fd, std::uint8_t* buffer, std::size_t size, bool& missed)
{
    const ssize_t got = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (got >= 0)
        return got;
    if (errno == ENOBUFS)
        missed = true;
    // EAGAIN gives 0 and ends the caller's loop.
    return errno == EINTR || errno == ENOBUFS ? -1 : 0;
}

} // namespace qv2::net
