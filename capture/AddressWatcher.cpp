#include "capture/AddressWatcher.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "capture/Netlink.h"

namespace qv2::net {

namespace {

// Buffers read per call: a storm of notices cannot hold up the sender's cycles.
constexpr int maxReadsPerCall = 16;
// A listing of more than this many buffers is not one interface's addresses.
constexpr int maxDumpReads = 64;
// More than a kernel queue holds.
constexpr int maxDrainReads = 4096;

// One RTM_NEWADDR or RTM_DELADDR body; false when it is no IPv4 or IPv6 address.
bool parseAddress(const nlmsghdr& header, const std::uint8_t* body, std::size_t length, AddressNotice& notice)
{
    if (length < sizeof(ifaddrmsg))
        return false;
    ifaddrmsg info;
    std::memcpy(&info, body, sizeof(info));
    const std::size_t size = info.ifa_family == AF_INET ? 4 : info.ifa_family == AF_INET6 ? 16 : 0;
    if (size == 0)
        return false;
    std::uint32_t flags = info.ifa_flags;
    const std::uint8_t* address = nullptr;
    const std::uint8_t* local = nullptr;
    forEachNetlinkAttribute(body, length, sizeof(ifaddrmsg),
                            [&](unsigned type, const std::uint8_t* value, std::size_t valueLength) {
                                if (type == IFA_ADDRESS && valueLength >= size)
                                    address = value;
                                else if (type == IFA_LOCAL && valueLength >= size)
                                    local = value;
                                else if (type == IFA_FLAGS && valueLength >= 4)
                                    std::memcpy(&flags, value, 4);  // ifa_flags holds only the low 8
                            });
    // IFA_LOCAL is our end of a point-to-point link, IFA_ADDRESS then the peer's.
    const std::uint8_t* own = local ? local : address;
    if (!own)
        return false;
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(info.ifa_family, own, text, sizeof text);
    notice.index = static_cast<int>(info.ifa_index);
    notice.present = header.nlmsg_type == RTM_NEWADDR;
    notice.tentative = (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0;
    notice.address.family = info.ifa_family;
    notice.address.text = text;
    notice.address.prefixLength = info.ifa_prefixlen;
    notice.address.scopeId = info.ifa_family != AF_INET6 ? -1 : info.ifa_scope == RT_SCOPE_LINK ? notice.index : 0;
    return true;
}

void keepIndex(std::vector<AddressNotice>& notices, int index)
{
    std::erase_if(notices, [index](const AddressNotice& notice) { return notice.index != index; });
}

} // namespace

std::vector<AddressNotice> parseAddressMessages(const std::uint8_t* bytes, std::size_t length, bool* done)
{
    std::vector<AddressNotice> notices;
    forEachNetlinkMessage(bytes, length, [&](const nlmsghdr& header, const std::uint8_t* body, std::size_t bodyLength) {
        if ((header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) && done)
            *done = true;
        AddressNotice notice;
        if ((header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR) &&
            parseAddress(header, body, bodyLength, notice))
            notices.push_back(std::move(notice));
    });
    return notices;
}

bool listAddresses(int index, std::vector<AddressNotice>& addresses)
{
    addresses.clear();
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    // The kernel answers at once; the limit only keeps a wedged socket from holding us.
    const timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = AF_UNSPEC;
    bool done = false;
    if (::send(fd, &request, sizeof(request), 0) == static_cast<ssize_t>(sizeof(request))) {
        std::uint8_t buffer[netlinkBufferBytes];
        for (int reads = 0; reads < maxDumpReads && !done; ++reads) {
            const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            std::vector<AddressNotice> some = parseAddressMessages(buffer, static_cast<std::size_t>(got), &done);
            keepIndex(some, index);
            addresses.insert(addresses.end(), some.begin(), some.end());
        }
    }
    ::close(fd);
    return done;
}

AddressWatcher::AddressWatcher()
{
    netlinkFd = openNetlinkSubscription(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
    if (netlinkFd < 0)
        error = errno;
}

AddressWatcher::~AddressWatcher()
{
    if (netlinkFd >= 0)
        ::close(netlinkFd);
}

std::vector<AddressNotice> AddressWatcher::read(int index, bool& missed)
{
    std::vector<AddressNotice> notices;
    if (netlinkFd < 0)
        return notices;
    readNetlinkQueue(netlinkFd, maxReadsPerCall, missed, [&](const std::uint8_t* bytes, std::size_t got) {
        std::vector<AddressNotice> some = parseAddressMessages(bytes, got);
        keepIndex(some, index);
        notices.insert(notices.end(), some.begin(), some.end());
    });
    if (missed) {
        // What is still queued dates from before the loss: applied after the fresh list it
        // would open sockets on addresses that are gone. The listing replaces it all.
        notices.clear();
        bool again = false;
        readNetlinkQueue(netlinkFd, maxDrainReads, again, [](const std::uint8_t*, std::size_t) {});
    }
    return notices;
}

} // namespace qv2::net
