/*
 * Keeps a date override per thread; nested EventTimeAt objects restore the outer value on leaving,
 * and 0 means no override.
 */
#include "event/EventTime.h"

#include "foundation/WallClock.h"

namespace qv2::event {

namespace {

thread_local std::int64_t datedAt = 0;  // 0: the wall clock

} // namespace

std::int64_t eventTimeNow()
{
    return datedAt != 0 ? datedAt : realtimeNanoseconds();
}

EventTimeAt::EventTimeAt(std::int64_t nanoseconds) : previous(datedAt)
{
    datedAt = nanoseconds;
}

EventTimeAt::~EventTimeAt()
{
    datedAt = previous;
}

} // namespace qv2::event
