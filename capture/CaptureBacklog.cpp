// What a capture has handed to the model and whether more waits. A stall of the monitor
// (a stopped or migrated machine, swapping, a long lock hold) leaves the frames of that
// time queued in the kernel or on the way from a remote peer: until the model has read
// them, a port's silence since its last frame read is the monitor's, not the port's.
#include <poll.h>

#include "capture/Capture.h"

namespace qv2::capture {

namespace {

bool readable(int fd)
{
    if (fd < 0)
        return false;
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

} // namespace

std::int64_t frameCaptureTime(const pcap_pkthdr& header, bool nanosecondPrecision)
{
    const std::int64_t fraction = header.ts.tv_usec;
    return static_cast<std::int64_t>(header.ts.tv_sec) * 1000000000 + (nanosecondPrecision ? fraction : fraction * 1000);
}

std::int64_t arrivalTime(std::int64_t captured, std::int64_t read, std::uint8_t flags)
{
    // A capture time this much before the reading is taken for another clock's.
    constexpr std::int64_t longestBacklog = 3600 * nanosPerSecond;
    if (flags & (PacketFlag::hardwareTimestamp | PacketFlag::remote))
        return read;
    return captured > 0 && captured <= read && read - captured < longestBacklog ? captured : read;
}

bool Capture::hasBacklog() const
{
    switch (type) {
    case CaptureType::interface:
        // Frames read from the ring wait for the model, or the kernel's ring holds a block for us.
        return liveFramesWaiting.load(std::memory_order_relaxed) != 0 ||
               (pcapHandle && readable(pcap_get_selectable_fd(pcapHandle)));
    case CaptureType::remote:
        return peerFramesHeld.load() || readable(socket);
    default:
        return false;  // an import reads at its own pace and ages nothing
    }
}

std::int64_t Capture::agingBound(std::int64_t now) const
{
    if (handedThrough == 0 || handedThrough >= now || !hasBacklog())
        return now;
    return handedThrough;
}

} // namespace qv2::capture
