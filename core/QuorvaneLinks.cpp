// The monitor's own links: a live capture's link that goes down stops the ageing of the
// ports heard through it at once, from the link notice, a read error or the watchdog's own
// look, rather than when the inventory's next pass removes the capture. The silence that
// follows is the monitor's, not the ports'.
#include "core/Quorvane.h"

#include "capture/Capture.h"
#include "capture/LinkWatcher.h"
#include "foundation/Memory.h"
#include "foundation/WallClock.h"
#include "model/Instance.h"

namespace qv2 {

namespace {

bool isLiveOn(const capture::Capture* capture, const std::string& name)
{
    return capture && capture->type == capture::CaptureType::interface && capture->name() == name;
}

} // namespace

void Quorvane::onLinkNotice(const std::string& name, bool running)
{
    auto data = lockData();
    const std::int64_t now = realtimeNanoseconds();
    for (capture::Capture* capture : captures.items()) {
        if (!isLiveOn(capture, name) || capture->packetSource.empty())
            continue;
        if (!running && capture->linkLostSince == 0)
            capture->linkLostSince = now;
        else if (running)
            capture->linkLostSince = 0;
        for (model::Instance* instance : current.instances.items()) {
            if (!(instance->heardOn == capture->packetSource))
                continue;
            if (!running)
                instance->pauseForLostCapture(capture->linkLostSince);
            else if (instance->captureLostSince != 0)
                instance->resumeAfterLostCapture(now);
        }
    }
}

bool Quorvane::waitsForOwnLink(model::Instance& instance)
{
    auto data = lockData();
    capture::Capture* heardThrough = nullptr;
    for (capture::Capture* capture : captures.items())
        if (capture && capture->type == capture::CaptureType::interface && !capture->packetSource.empty() &&
            capture->packetSource == instance.heardOn)
            heardThrough = capture;
    // Gone with its interface: the return resumes it. Never paused: it ages as always.
    if (!heardThrough)
        return instance.captureLostSince != 0;
    if (!net::isLinkRunning(heardThrough->name())) {
        // Down before its notice was handled: lost since the last frame it brought at the latest.
        if (heardThrough->linkLostSince == 0)
            heardThrough->linkLostSince =
                heardThrough->lastFrameAt != 0 ? heardThrough->lastFrameAt : realtimeNanoseconds();
        instance.pauseForLostCapture(heardThrough->linkLostSince);
        return true;
    }
    heardThrough->linkLostSince = 0;
    if (instance.captureLostSince != 0)
        instance.resumeAfterLostCapture(realtimeNanoseconds());
    return false;
}

} // namespace qv2
