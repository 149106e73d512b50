// The captures' backlog and the model's ageing: a port is judged at the newest capture time
// read from the capture it is heard through while frames of that capture wait, and ports
// heard through a capture whose frames are read well after their capture age in capture
// time as the frames come in. A stall of the monitor is thus no silence of the network,
// and a clock that died during it leaves once, at the capture time its silence showed.
#include "core/Quorvane.h"

#include "capture/Capture.h"
#include "foundation/Memory.h"
#include "model/Instance.h"

namespace qv2 {

namespace {

// A frame read this long after its capture comes from a backlog: the monitor fell behind.
constexpr std::int64_t behindLimit = 2 * nanosPerSecond;

bool heardThrough(const capture::Capture& capture, const SourceName& source)
{
    if (capture.packetSource.empty())
        return false;
    if (capture.packetSource == source)
        return true;
    // A remote capture names its packets by the peer's source and its own name.
    if (capture.type != capture::CaptureType::remote)
        return false;
    const std::string& text = source.str();
    const std::string suffix = "@" + (capture.alias.empty() ? capture.name() : capture.alias);
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

std::int64_t Quorvane::agingBound(const model::Instance& instance, std::int64_t now)
{
    auto data = lockData();
    if (fileImport)
        return now;
    for (const capture::Capture* capture : captures.items())
        if (capture && heardThrough(*capture, instance.heardOn))
            return capture->agingBound(now);
    return now;
}

std::int64_t Quorvane::capturedWellBefore(const Packet& packet) const
{
    if (fileImport || (packet.flags & PacketFlag::fromFile) != 0)
        return 0;
    // Only an arrival on this host's clock can be judged at: else it is the reading's time.
    const std::int64_t read = nanosecondsOf(packet.processingTimestamp());
    const std::int64_t arrived = model::arrivalTime(packet);
    return read - arrived > behindLimit ? arrived : 0;
}

void Quorvane::ageBehind(const SourceName& source, std::int64_t captured)
{
    const std::int64_t second = captured / nanosPerSecond;
    for (capture::Capture* capture : captures.items()) {
        if (!capture || !heardThrough(*capture, source))
            continue;
        if (second <= capture->agedBehindSecond)
            return;
        capture->agedBehindSecond = second;
        backlogAgeing.emplace_back(source, captured);
        return;
    }
}

void Quorvane::runBacklogAgeing()
{
    for (;;) {
        std::pair<SourceName, std::int64_t> next;
        {
            std::lock_guard data(dataMutex);
            if (backlogAgeing.empty())
                return;
            next = std::move(backlogAgeing.front());
            backlogAgeing.erase(backlogAgeing.begin());
        }
        current.ageHeardOn(next.first, next.second);
    }
}

} // namespace qv2
