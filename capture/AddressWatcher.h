// Address notifications of the host's interfaces from the kernel (rtnetlink): who follows
// an interface's addresses learns of one added or removed when it happens, and can ask for
// the whole list at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/NetworkInterface.h"

namespace qv2::net {

// One interface address as a notice or a listing gave it.
struct AddressNotice {
    int index = 0;          // the interface's operating-system index
    bool present = false;   // added or still there (RTM_NEWADDR), else removed
    bool tentative = false; // not usable yet: duplicate address detection running or failed
    InterfaceAddress address;  // IPv4 or IPv6; scopeId set for a link-local IPv6 address
};

// The IPv4 and IPv6 address notices (RTM_NEWADDR, RTM_DELADDR) of one buffer of rtnetlink
// messages, in order; other messages and malformed ones are skipped, and the walk ends at
// the first message that overruns the buffer. done is set at the end of a listing
// (NLMSG_DONE, or an error answer). Any thread.
std::vector<AddressNotice> parseAddressMessages(const std::uint8_t* bytes, std::size_t length,
                                                bool* done = nullptr);

// The present IPv4 and IPv6 addresses of one interface, asked of the kernel (one dump,
// bounded in time and size); false when they could not be had. Any thread, no lock: it
// waits on the kernel.
bool listAddresses(int index, std::vector<AddressNotice>& addresses);

class AddressWatcher {
public:
    // Subscribes to IPv4 and IPv6 address notifications; available() is false when that
    // failed.
    AddressWatcher();
    ~AddressWatcher();
    AddressWatcher(const AddressWatcher&) = delete;
    AddressWatcher& operator=(const AddressWatcher&) = delete;

    bool available() const { return netlinkFd >= 0; }
    // Why it is not available (an errno value).
    int failure() const { return error; }
    // The notices queued by now for the interface index, without waiting (a few buffers'
    // worth at most; the rest comes with the next call). missed is set when the kernel
    // dropped notices: the queue is then emptied, none returned, and the caller lists the
    // addresses anew. Owner thread.
    std::vector<AddressNotice> read(int index, bool& missed);

private:
    int netlinkFd = -1;
    int error = 0;
};

} // namespace qv2::net
