// Link notifications of the host's interfaces from the kernel (rtnetlink): the inventory's
// update thread waits on them between its passes, so the loss of a link is known when it
// happens rather than at the next pass.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv2::net {

// One interface's link as a notification gave it.
struct LinkNotice {
    std::string name;
    bool running;  // up, with a carrier, and its operational state not down
};

// The link notices (RTM_NEWLINK, RTM_DELLINK) of one buffer of rtnetlink messages, in
// order; other messages and malformed ones are skipped, and the walk ends at the first
// message that overruns the buffer. Any thread.
std::vector<LinkNotice> parseLinkMessages(const std::uint8_t* bytes, std::size_t length);

// The interface exists and is up and running now (SIOCGIFFLAGS). An interface that cannot
// be asked for another reason than its absence counts as running. Any thread, no lock.
bool isLinkRunning(const std::string& name);

class LinkWatcher {
public:
    // Subscribes to link notifications; when that fails the waits still time out and wake.
    LinkWatcher();
    ~LinkWatcher();
    LinkWatcher(const LinkWatcher&) = delete;
    LinkWatcher& operator=(const LinkWatcher&) = delete;

    // Waits up to timeout for notices or a wake(); the notices read (at most a few
    // buffers' worth), none after a time-out or a wake. missed is set when the kernel
    // dropped notices (the caller then looks at every interface). Owner thread.
    std::vector<LinkNotice> wait(std::chrono::milliseconds timeout, bool& missed);
    // Ends the wait under way and every later one at once (the owner is stopping). Any thread.
    void wake();

private:
    int netlinkFd = -1;
    int wakeFd = -1;
};

} // namespace qv2::net
