#include "api/LockSlices.h"

#include <algorithm>

#include "core/Quorvane.h"
#include "model/Dataset.h"

namespace qv2::api {

namespace {

// How long one slice holds the locks at most (the clock is read every elementsPerLook
// elements): what a request queued behind it, or the capture's ring, waits for one slice.
constexpr auto copySliceLength = std::chrono::milliseconds(4);
// A look at the clock costs about as much as copying an element.
constexpr std::uint32_t elementsPerLook = 16;

} // namespace

LockSlices::LockSlices(Quorvane& service, const model::Dataset& dataset, Clock::time_point heldSince)
    : service(service), dataset(dataset), changesAtStart(dataset.listChanges()), sliceBegan(heldSince)
{
}

bool LockSlices::between()
{
    if (changed_ || lost_)
        return false;
    if (++sinceLook < elementsPerLook)
        return true;
    sinceLook = 0;
    const Clock::time_point now = Clock::now();
    if (now - sliceBegan < copySliceLength)
        return true;
    longest = std::max(longest, now - sliceBegan);
    service.unlockStateAndData();
    if (!service.tryLockBoth(10)) {
        lost_ = true;
        return false;
    }
    sliceBegan = Clock::now();
    changed_ = dataset.listChanges() != changesAtStart;
    return !changed_;
}

void LockSlices::restart()
{
    changesAtStart = dataset.listChanges();
    changed_ = false;
    sinceLook = 0;
}

LockSlices::Clock::duration LockSlices::longestHold() const
{
    return lost_ ? longest : std::max(longest, Clock::now() - sliceBegan);
}

} // namespace qv2::api
