/*
 * Keeps one bound UDP socket, with its multicast memberships, for each wanted address of an
 * interface, up to a limit. start() opens sockets for the addresses listed at that moment, and
 * follow() then applies address notices, lists everything anew when notices were lost, and retries
 * what failed. An address is held either in one of the two socket lists or in the pending list,
 * and added(), removed() and retry() move it between these states. finish() applies only removals,
 * and the destructor closes the remaining sockets.
 */
#include "capture/ManagementAddresses.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "capture/CaptureSettings.h"
#include "foundation/Logger.h"

namespace qv2::capture {

namespace {

// Joined on every IPv4 address: the PTP groups and the peer-delay group.
constexpr const char* igmpGroups[] = {"224.0.1.129", "224.0.1.130", "224.0.1.131", "224.0.1.132", "224.0.0.107"};
// Sockets and waiting addresses of one interface: a host that piles addresses onto it
// cannot make us open thousands of sockets.
constexpr std::size_t maxAddresses = 64;

// Family and text decide; scopeId plays no part, which is why dropUnlisted() can rebuild an
// address from a socket entry that holds only its text.
bool sameAddress(const net::InterfaceAddress& a, const net::InterfaceAddress& b)
{
    return a.family == b.family && a.text == b.text;
}

void closeSocket(int fd)
{
    shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

} // namespace

ManagementAddresses::ManagementAddresses(std::string interfaceName, int index, const AddressSocketOptions& options)
    : interfaceName(std::move(interfaceName)), index(index), options(options)
{
    // The parameters hide the members here, and the name parameter has been moved from, so this->
    // is required. The index stays 0 when the system does not know the name, and open() then falls
    // back to the address's own scopeId.
    if (this->index <= 0)
        this->index = static_cast<int>(if_nametoindex(this->interfaceName.c_str()));
}

ManagementAddresses::~ManagementAddresses()
{
    for (std::vector<AddressSocket>* list : {&ipv4Sockets, &ipv6Sockets})
        for (const AddressSocket& entry : *list)
            closeSocket(entry.fd);
}

bool ManagementAddresses::wanted(int family) const
{
    return family == AF_INET || (family == AF_INET6 && options.ipv6);
}

// Any family other than AF_INET lands in the IPv6 list, so callers filter with wanted() first.
std::vector<AddressSocket>& ManagementAddresses::socketsOf(int family)
{
    return family == AF_INET ? ipv4Sockets : ipv6Sockets;
}

// Covers waiting addresses too, so an address reported twice gets neither a second socket nor a
// second pending entry.
bool ManagementAddresses::known(const net::InterfaceAddress& address)
{
    const std::vector<AddressSocket>& sockets = socketsOf(address.family);
    return std::any_of(sockets.begin(), sockets.end(), [&](const AddressSocket& s) { return s.text == address.text; }) ||
           std::any_of(pending.begin(), pending.end(),
                       [&](const Pending& p) { return sameAddress(p.address, address); });
}

void ManagementAddresses::start(const std::vector<net::InterfaceAddress>& known)
{
    if (!watcher.available())
        qlog().warning("Address notifications unavailable (%s): IGMP/management sockets on %s stay on the addresses "
                       "it has now",
                       std::strerror(watcher.failure()), interfaceName.c_str());
    // Subscribed first, listed second: an address that comes in between is in one or the other.
    std::vector<net::AddressNotice> present;
    if (!net::listAddresses(index, present))
        for (const net::InterfaceAddress& address : known)
            present.push_back({index, true, false, address});
    // An address that is in the list and also arrives as a notice is handled twice; the second
    // time added() finds it known and leaves it alone.
    for (const net::AddressNotice& notice : present)
        added(notice, true);
    // Addresses that failed just now get a second before the first retry.
    nextRetry = std::chrono::steady_clock::now() + std::chrono::seconds(1);
}

void ManagementAddresses::follow()
{
    bool missed = false;
    bool freed = false;
    // Notices are applied in the order read, so an address removed and added again within one call
    // ends with a new socket.
    for (const net::AddressNotice& notice : watcher.read(index, missed)) {
        if (notice.present)
            added(notice, false);
        else
            freed = removed(notice.address) || freed;
    }
    // Room again for an address left out at the limit: the listing names it.
    if (freed && leftOut) {
        // Cleared before the resync, since added() sets it again if the limit still leaves an
        // address out.
        leftOut = false;
        resync();
    }
    if (missed) {
        qlog().debug("Address notices for %s were lost: listing its addresses anew", interfaceName.c_str());
        resync();
    }
    retry();
}

void ManagementAddresses::added(const net::AddressNotice& notice, bool atStart)
{
    const net::InterfaceAddress& address = notice.address;
    AddressRecord parsed;
    if (!wanted(address.family) || !isValidAddress(address.text, parsed) || parsed.family() != address.family)
        return;  // nothing to open, ever
    // Looked up before known(), which would also match a waiting address but could not bring its
    // retry forward.
    const auto waiting = std::find_if(pending.begin(), pending.end(),
                                      [&](const Pending& p) { return sameAddress(p.address, address); });
    if (waiting != pending.end()) {
        // Its duplicate address detection is over: no need to wait for the next retry.
        if (!notice.tentative)
            nextRetry = {};
        return;
    }
    if (known(address))
        return;
    // Waiting addresses count as well, since each may become a socket: 40 IPv4 sockets, 20 IPv6
    // sockets and 4 waiting make 64, and the next address gets none. The warning comes once per
    // object, while leftOut is set each time so that follow() lists again when room appears.
    if (ipv4Sockets.size() + ipv6Sockets.size() + pending.size() >= maxAddresses) {
        if (!limitLogged)
            qlog().warning("IGMP/management sockets on %s are limited to %zu addresses: %s gets none",
                           interfaceName.c_str(), maxAddresses, address.text.c_str());
        limitLogged = true;
        leftOut = true;
        return;
    }
    // At the start every failure is an error, as it always was; a later address that is
    // still tentative waits without one.
    const bool report = atStart || !notice.tentative;
    const int fd = open(address, report);
    if (fd < 0) {
        // The attempt just made counts as the first failure. The report flag is kept because it
        // later selects the log line in retry() and removed().
        pending.push_back({address, 1, report});
        return;
    }
    socketsOf(address.family).push_back({fd, address.text});
    if (!atStart)
        qlog().info("IGMP/management socket on %s opened: address added to %s", address.text.c_str(),
                    interfaceName.c_str());
}

bool ManagementAddresses::removed(const net::InterfaceAddress& address)
{
    if (!wanted(address.family))
        return false;
    std::vector<AddressSocket>& sockets = socketsOf(address.family);
    const auto open = std::find_if(sockets.begin(), sockets.end(),
                                   [&](const AddressSocket& s) { return s.text == address.text; });
    if (open != sockets.end()) {
        closeSocket(open->fd);
        sockets.erase(open);
        qlog().info("IGMP/management socket on %s closed: address removed from %s", address.text.c_str(),
                    interfaceName.c_str());
        return true;
    }
    // No socket existed, but the entry took a place under the limit, so dropping it also returns
    // true.
    const auto waiting = std::find_if(pending.begin(), pending.end(),
                                      [&](const Pending& p) { return sameAddress(p.address, address); });
    if (waiting == pending.end())
        return false;
    // An address that waited without an error line also goes without one.
    if (waiting->reported)
        qlog().info("Address %s removed from %s before its IGMP/management socket could be opened",
                    address.text.c_str(), interfaceName.c_str());
    pending.erase(waiting);
    return true;
}

void ManagementAddresses::finish()
{
    bool missed = false;
    // New addresses are ignored, as nothing may be opened at the end. If notices were lost and the
    // listing fails too, the remaining sockets are left to the destructor.
    for (const net::AddressNotice& notice : watcher.read(index, missed))
        if (!notice.present)
            removed(notice.address);
    std::vector<net::AddressNotice> present;
    if (missed && net::listAddresses(index, present))
        dropUnlisted(present);
}

void ManagementAddresses::resync()
{
    std::vector<net::AddressNotice> present;
    if (!net::listAddresses(index, present))
        return;  // the next lost notice tries again; meanwhile the sockets stay
    // Unlisted addresses go first, so their places under the limit are free for the ones added
    // next.
    dropUnlisted(present);
    for (const net::AddressNotice& notice : present)
        added(notice, false);
}

void ManagementAddresses::dropUnlisted(const std::vector<net::AddressNotice>& present)
{
    const auto listed = [&](const net::InterfaceAddress& address) {
        return std::any_of(present.begin(), present.end(),
                           [&](const net::AddressNotice& n) { return sameAddress(n.address, address); });
    };
    // Collected as copies first, because removed() erases from the very lists being walked here.
    std::vector<net::InterfaceAddress> gone;
    for (const std::vector<AddressSocket>* list : {&ipv4Sockets, &ipv6Sockets})
        for (const AddressSocket& entry : *list) {
            net::InterfaceAddress address;
            address.family = list == &ipv4Sockets ? AF_INET : AF_INET6;
            address.text = entry.text;
            if (!listed(address))
                gone.push_back(address);
        }
    for (const Pending& p : pending)
        if (!listed(p.address))
            gone.push_back(p.address);
    for (const net::InterfaceAddress& address : gone)
        removed(address);
}

void ManagementAddresses::retry()
{
    const auto now = std::chrono::steady_clock::now();
    if (pending.empty() || now < nextRetry)
        return;
    // Set before the attempts, so however many fail, the next round is a second away unless
    // added() resets the time for an address that is no longer tentative.
    nextRetry = now + std::chrono::seconds(1);
    std::erase_if(pending, [this](Pending& waiting) {
        // Never reports: an error line, if one was due, was logged at the first attempt. An
        // address that failed at first and in two retries is logged as opened after 3 failed
        // attempts.
        const int fd = open(waiting.address, false);
        if (fd < 0) {
            ++waiting.failures;
            return false;
        }
        socketsOf(waiting.address.family).push_back({fd, waiting.address.text});
        if (waiting.reported)
            qlog().info("IGMP/management socket on %s opened after %u failed attempts", waiting.address.text.c_str(),
                        waiting.failures);
        else
            qlog().info("IGMP/management socket on %s opened: address added to %s", waiting.address.text.c_str(),
                        interfaceName.c_str());
        return true;
    });
}

int ManagementAddresses::open(const net::InterfaceAddress& address, bool report)
{
    AddressRecord local;
    if (!isValidAddress(address.text, local) || local.family() != address.family)
        return -1;
    const char* text = address.text.c_str();
    const int fd = ::socket(address.family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    // errno is read for the message before close(), which may change it. The descriptor is tested
    // because the first use is for a socket() call that gave none.
    const auto fail = [&](const char* format) {
        if (report)
            qlog().error(format, text, std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return -1;
    };
    if (fd < 0)
        return fail("Could not open IGMP/management socket on %s: %s");
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return fail("IGMP/management socket on %s could not set option SO_REUSEADDR: %s");
    // A link-local IPv6 address is ambiguous without its interface, so bind() needs the scope. The
    // interface index is preferred; otherwise the address's scopeId serves, with a negative one
    // taken as 0. The membership below uses the same value.
    if (address.family == AF_INET6)
        local.ipv6.sin6_scope_id =
            index > 0 ? static_cast<std::uint32_t>(index) : static_cast<std::uint32_t>(std::max(address.scopeId, 0));
    const socklen_t length = address.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (bind(fd, &local.generic, length) != 0)
        return fail("IGMP/management socket on %s could not be bound to random port: %s");
    if (address.family == AF_INET) {
        const int ttl = options.multicastTTL;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
            return fail("IGMP/management socket on %s could not set option IP_MULTICAST_TTL: %s");
        const int loop = options.loopback ? 1 : 0;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
            return fail("IGMP/management socket on %s could not set option IP_MULTICAST_LOOP: %s");
        // One failed join gives up the whole socket, and closing it drops the groups already
        // joined, so a retry starts from nothing.
        for (const char* group : igmpGroups) {
            ip_mreq request{};
            inet_pton(AF_INET, group, &request.imr_multiaddr);
            // IPv4 memberships pick their interface by its local address, so the joins go out
            // where this address lives and not where routing would choose.
            request.imr_interface = local.ipv4.sin_addr;
            if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
                return fail("IGMP/management socket on %s could not set option IP_ADD_MEMBERSHIP: %s");
        }
    } else {
        ipv6_mreq request{};
        request.ipv6mr_multiaddr = options.ipv6Group;
        request.ipv6mr_interface = local.ipv6.sin6_scope_id;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof request) != 0)
            return fail("IGMP/management socket on %s could not set option IPV6_ADD_MEMBERSHIP: %s");
    }
    return fd;
}

} // namespace qv2::capture
