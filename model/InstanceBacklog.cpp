// Ageing on what the monitor has watched. After a stall of the monitor the frames of that
// time wait in the capture's queues: the wall clock has moved on, but the ports' silence is
// measured against the newest capture time read from the capture they are heard through
// (its horizon), and their events are dated at the time they were judged at.
#include <vector>

#include "capture/Capture.h"
#include "model/Dataset.h"
#include "model/Instance.h"

namespace qv2::model {

std::int64_t arrivalTime(const Packet& packet)
{
    return capture::arrivalTime(nanosecondsOf(packet.captureTimestamp()), nanosecondsOf(packet.processingTimestamp()),
                                packet.flags);
}

void Instance::watchdogTick(std::int64_t now)
{
    const capture::CaptureWatch* watch = judgedThrough();
    const std::int64_t bound = watch ? std::min(watch->horizon(now), now) : now;
    if (bound >= now || !dataset) {
        watchdogPass(now);
        return;
    }
    const JudgingAt dated(*dataset, bound);
    watchdogPass(bound);
}

void Dataset::ageHeardOn(const capture::CaptureWatch* watch, std::int64_t at)
{
    // A pass may queue removals, never delete: the list holds; copied all the same, as a
    // pass may add a placeholder's events that look the list up.
    std::vector<Instance*> heard;
    for (Instance* instance : instances.items())
        if (instance->judgedThrough() == watch && watchdogs.passing(instance))
            heard.push_back(instance);
    const JudgingAt dated(*this, at);
    for (Instance* instance : heard)
        instance->watchdogPass(at);
}

} // namespace qv2::model
