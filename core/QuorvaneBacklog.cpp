// The captures' watches and the model's ageing: a port is judged at the horizon of the
// capture it is heard through (CaptureWatch), and ports heard through a capture whose frames
// are read well after their capture age in capture time as the frames come in. A stall of
// the monitor is thus no silence of the network, and a clock that died during it leaves
// once, at the capture time its silence showed.
#include "core/Quorvane.h"

#include <algorithm>

#include "capture/Capture.h"
#include "foundation/Memory.h"
#include "model/Instance.h"

namespace qv2 {

namespace {

// A frame read this long after its capture comes from a backlog: the monitor fell behind.
constexpr std::int64_t behindLimit = 2 * nanosPerSecond;

} // namespace

std::int64_t Quorvane::capturedWellBefore(const Packet& packet) const
{
    if (fileImport || (packet.flags & PacketFlag::fromFile) != 0)
        return 0;
    // Only an arrival on this host's clock can be judged at: else it is the reading's time.
    const std::int64_t read = nanosecondsOf(packet.processingTimestamp());
    const std::int64_t arrived = model::arrivalTime(packet);
    return read - arrived > behindLimit ? arrived : 0;
}

void Quorvane::ageBehind(capture::CaptureWatch& watch, std::int64_t captured)
{
    const std::int64_t second = captured / nanosPerSecond;
    if (second <= watch.agedBehindSecond)
        return;
    watch.agedBehindSecond = second;
    // Kept alive until its ageing ran; a watch the service does not keep (the model's loose
    // one) lives as long as the model.
    std::shared_ptr<capture::CaptureWatch> kept(std::shared_ptr<void>(), &watch);
    for (const auto& [name, known] : captureWatches)
        if (known.get() == &watch)
            kept = known;
    backlogAgeing.emplace_back(std::move(kept), captured);
}

void Quorvane::runBacklogAgeing()
{
    for (;;) {
        std::pair<std::shared_ptr<capture::CaptureWatch>, std::int64_t> next;
        {
            std::lock_guard data(dataMutex);
            if (backlogAgeing.empty())
                return;
            next = std::move(backlogAgeing.front());
            backlogAgeing.erase(backlogAgeing.begin());
        }
        current.ageHeardOn(next.first.get(), next.second);
    }
}

std::shared_ptr<capture::CaptureWatch> Quorvane::captureWatch(const std::string& key)
{
    auto data = lockData();
    for (const auto& [name, watch] : captureWatches)
        if (name == key)
            return watch;
    captureWatches.emplace_back(key, std::make_shared<capture::CaptureWatch>());
    return captureWatches.back().second;
}

void Quorvane::watchUnreadSources(std::int64_t now)
{
    auto data = lockData();
    for (const auto& entry : captureWatches) {
        const std::shared_ptr<capture::CaptureWatch>& watch = entry.second;
        const bool read = std::any_of(captures.items().begin(), captures.items().end(),
                                      [&](const capture::Capture* c) { return c && c->watch == watch; });
        if (!read)
            watch->started(now);
    }
}

} // namespace qv2
