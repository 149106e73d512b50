// Ageing on what the monitor has read. After a stall of the monitor the frames of that time
// wait in the capture's queues: the wall clock has moved on, but the ports' silence is
// measured against the newest capture time read from the capture they are heard through,
// and their events are dated at the time they were judged at.
#include <vector>

#include "capture/Capture.h"
#include "core/Quorvane.h"
#include "event/EventTime.h"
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
    Quorvane* service = Quorvane::getInstance();
    const std::int64_t bound = service ? service->agingBound(*this, now) : now;
    if (bound >= now) {
        watchdogPass(now);
        return;
    }
    const event::EventTimeAt dated(bound);
    watchdogPass(bound);
}

void Dataset::ageHeardOn(const SourceName& source, std::int64_t at)
{
    // A pass may queue removals, never delete: the list holds; copied all the same, as a
    // pass may add a placeholder's events that look the list up.
    std::vector<Instance*> heard;
    for (Instance* instance : instances.items())
        if (instance->heardOn == source && watchdogs.passing(instance))
            heard.push_back(instance);
    const event::EventTimeAt dated(at);
    for (Instance* instance : heard)
        instance->watchdogPass(at);
}

} // namespace qv2::model
