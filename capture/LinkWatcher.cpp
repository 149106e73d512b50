/*
 * Turns the kernel's rtnetlink link messages into notices and lets one thread sleep until some
 * arrive. wait() polls two descriptors, an eventfd that wake() makes readable and the netlink
 * socket, and passes each buffer read to parseLinkMessages(), which keeps message order.
 * isLinkRunning() shares no state with the watcher and asks the kernel directly.
 */
#include "capture/LinkWatcher.h"

// The C library's interface header first: the kernel's then leaves out what both define,
// in whatever order a unity build puts the sources.
#include <net/if.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "capture/Netlink.h"
#include "foundation/Logger.h"

namespace qv2::net {

namespace {

// Notices read per wait: a storm of them cannot keep the update thread from its passes.
constexpr int maxReadsPerWait = 16;

// Other states, IF_OPER_UNKNOWN among them, do not count as down: many drivers never report an
// operational state, and the interface flags then decide.
bool operationallyDown(std::uint8_t operstate)
{
    return operstate == IF_OPER_DOWN || operstate == IF_OPER_LOWERLAYERDOWN || operstate == IF_OPER_NOTPRESENT;
}

// One RTM_NEWLINK or RTM_DELLINK body; false when it names no interface.
bool parseLink(const nlmsghdr& header, const std::uint8_t* body, std::size_t length, LinkNotice& notice)
{
    if (length < sizeof(ifinfomsg))
        return false;
    // Copied out because a byte pointer does not promise the alignment the structure needs.
    ifinfomsg info;
    std::memcpy(&info, body, sizeof(info));
    bool operDown = false;
    notice.name.clear();
    forEachNetlinkAttribute(body, length, sizeof(ifinfomsg),
                            [&](unsigned type, const std::uint8_t* value, std::size_t valueLength) {
                                // The length is bounded twice, by the attribute and by IFNAMSIZ,
                                // so a name without a terminating zero is not read past its end.
                                if (type == IFLA_IFNAME)
                                    notice.name.assign(reinterpret_cast<const char*>(value),
                                                       strnlen(reinterpret_cast<const char*>(value),
                                                               std::min<std::size_t>(valueLength, IFNAMSIZ)));
                                else if (type == IFLA_OPERSTATE && valueLength >= 1)
                                    operDown = operationallyDown(value[0]);
                            });
    const unsigned up = IFF_UP | IFF_RUNNING;
    // A deletion is never running, whatever its flags say. A pulled cable typically leaves IFF_UP
    // set but clears IFF_RUNNING, which gives false here.
    notice.running = header.nlmsg_type == RTM_NEWLINK && (info.ifi_flags & up) == up && !operDown;
    return !notice.name.empty();
}

} // namespace

std::vector<LinkNotice> parseLinkMessages(const std::uint8_t* bytes, std::size_t length)
{
    std::vector<LinkNotice> notices;
    forEachNetlinkMessage(bytes, length, [&](const nlmsghdr& header, const std::uint8_t* body, std::size_t bodyLength) {
        LinkNotice notice;
        if ((header.nlmsg_type == RTM_NEWLINK || header.nlmsg_type == RTM_DELLINK) &&
            parseLink(header, body, bodyLength, notice))
            notices.push_back(std::move(notice));
    });
    return notices;
}

bool isLinkRunning(const std::string& name)
{
    // IFNAMSIZ is 16 and includes the terminator, so 15 characters is the longest name that fits
    // the request.
    if (name.empty() || name.size() >= IFNAMSIZ)
        return true;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    const int result = ::ioctl(fd, SIOCGIFFLAGS, &request);
    // Saved at once, since close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    // Only these two errors mean that the interface is absent; after any other the answer stays
    // "running".
    if (result != 0)
        return error != ENODEV && error != ENXIO;
    const int up = IFF_UP | IFF_RUNNING;
    return (request.ifr_flags & up) == up;
}

LinkWatcher::LinkWatcher()
{
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    netlinkFd = openNetlinkSubscription(RTMGRP_LINK);
    if (netlinkFd < 0)
        qlog().warning("Link notifications unavailable (%s): link changes are found by the periodic pass",
                       std::strerror(errno));
}

LinkWatcher::~LinkWatcher()
{
    if (netlinkFd >= 0)
        ::close(netlinkFd);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void LinkWatcher::wake()
{
    if (wakeFd < 0)
        return;
    // An eventfd takes writes of eight bytes. wait() does not read the counter back, so the
    // descriptor stays readable and later waits end at once too.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof(one));
}

std::vector<LinkNotice> LinkWatcher::wait(std::chrono::milliseconds timeout, bool& missed)
{
    std::vector<LinkNotice> notices;
    // poll() ignores negative descriptors, so a failed subscription leaves a plain sleep that
    // wake() can still end.
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {netlinkFd, POLLIN, 0}};
    // The lower bound matters: a negative timeout would make poll() wait without limit.
    const int ready = ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 60000)));
    // A wake takes precedence over notices that are ready at the same time; they are left unread
    // in the socket. An interrupted poll() also returns an empty list.
    if (ready <= 0 || (fds[0].revents & POLLIN))
        return notices;
    // POLLERR must lead to the read as well: a netlink socket whose queue overflowed signals it as
    // an error, and reading is how missed gets set.
    if (!(fds[1].revents & (POLLIN | POLLERR)))
        return notices;
    readNetlinkQueue(netlinkFd, maxReadsPerWait, missed, [&](const std::uint8_t* bytes, std::size_t got) {
        const std::vector<LinkNotice> some = parseLinkMessages(bytes, got);
        notices.insert(notices.end(), some.begin(), some.end());
    });
    return notices;
}

} // namespace qv2::net
