// Ageing on what the monitor has watched. After a stall of the monitor the frames of that
// time wait in the capture's queues: the wall clock has moved on, but the ports' silence is
// measured against the newest capture time read from the capture they are heard through
// (its horizon), and their events are dated at the time they were judged at.
#include <algorithm>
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
    // The list as it is now: an instance removed meanwhile is retired, not deleted, while
    // the walk holds it, and a retired one is no longer passing.
    Quorvane* service = Quorvane::getInstance();
    std::vector<Instance*> listed;
    {
        auto lock = lockData();
        listed = instances.items();
        ++walksHeld;
    }
    for (std::size_t next = 0; next < listed.size();) {
        {
            auto lock = lockData();
            const JudgingAt dated(*this, at);
            const std::size_t end = std::min(listed.size(), next + agingSlice);
            for (; next < end; ++next) {
                Instance* instance = listed[next];
                if (instance->judgedThrough() == watch && watchdogs.passing(instance))
                    instance->watchdogPass(at);
            }
        }
        if (service)
            service->offerLocksToRequests();
    }
    auto lock = lockData();
    if (--walksHeld == 0 && !retiredInstances.empty() && service)
        service->queueInstanceReap();
}

} // namespace qv2::model
