// The UDP sockets of a management sender on its interface's addresses: one per IPv4
// address, joined to the PTP groups (so that IGMP-snooping switches forward PTP to us), and
// when asked one per IPv6 address, joined to the IPv6 group. It follows the addresses as
// the kernel adds and removes them: an address that comes after the start (DHCP, a global
// IPv6 address, one a link flap took away and gave back) gets its socket when it comes,
// and loses it when it goes. Management thread only; no lock taken.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/AddressWatcher.h"
#include "capture/NetworkInterface.h"

namespace qv2::capture {

// One bound UDP socket of an interface address.
struct AddressSocket {
    int fd = -1;
    std::string text;
};

struct AddressSocketOptions {
    std::uint8_t multicastTTL = 5;
    bool loopback = false;
    bool ipv6 = false;  // IPv6 addresses get sockets too (IPv4 ones always do)
    in6_addr ipv6Group{};
};

class ManagementAddresses {
public:
    // index: the interface's operating-system index (its name is asked when not above 0).
    ManagementAddresses(std::string interfaceName, int index, const AddressSocketOptions& options);
    // Closes every socket: the memberships end with them. Call finish() first for the
    // lines of the addresses the kernel removed since the last follow().
    ~ManagementAddresses();
    ManagementAddresses(const ManagementAddresses&) = delete;
    ManagementAddresses& operator=(const ManagementAddresses&) = delete;

    // Opens the sockets of the addresses the interface has now (the kernel's list; known,
    // the inventory's, when the kernel cannot be asked). An address that cannot be opened
    // logs its error once and is retried.
    void start(const std::vector<net::InterfaceAddress>& known);
    // Between cycles: applies the kernel's address notices since the last call and
    // retries the addresses still without a socket (at most once a second). One log line
    // per address gained or lost.
    void follow();
    // At the end: applies the removals the kernel notified since the last follow() (a link
    // taken down takes its IPv6 addresses just before its capture is deleted), so that each
    // of those addresses gets its line. Opens nothing.
    void finish();

    const std::vector<AddressSocket>& ipv4() const { return ipv4Sockets; }
    const std::vector<AddressSocket>& ipv6() const { return ipv6Sockets; }

private:
    // An address without its socket yet: tentative, or its socket failed.
    struct Pending {
        net::InterfaceAddress address;
        unsigned failures = 0;  // failed attempts so far
        bool reported = false;  // an error line was logged for it
    };

    bool wanted(int family) const;
    std::vector<AddressSocket>& socketsOf(int family);
    bool known(const net::InterfaceAddress& address);
    void added(const net::AddressNotice& notice, bool atStart);
    // True when the address had a socket or was waiting for one.
    bool removed(const net::InterfaceAddress& address);
    // The kernel's list anew, after notices were lost.
    void resync();
    // Closes the sockets, and forgets the waiting addresses, that present does not list.
    void dropUnlisted(const std::vector<net::AddressNotice>& present);
    void retry();
    // The socket of one address with its options and memberships, -1 when it cannot be had
    // (yet); report logs why.
    int open(const net::InterfaceAddress& address, bool report);

    std::string interfaceName;
    int index;
    AddressSocketOptions options;
    net::AddressWatcher watcher;
    std::vector<AddressSocket> ipv4Sockets;
    std::vector<AddressSocket> ipv6Sockets;
    std::vector<Pending> pending;
    std::chrono::steady_clock::time_point nextRetry{};
    bool limitLogged = false;
    bool leftOut = false;  // an address got no socket for the limit
};

} // namespace qv2::capture
