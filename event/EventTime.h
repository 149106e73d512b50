// The time an event is dated by: the wall clock, unless the thread is judging the network
// as it was at an earlier capture time (ageing a backlog after a stall of the monitor),
// when events raised meanwhile carry that time instead.
#pragma once

#include <cstdint>

namespace qv2::event {

// Real-time nanoseconds for an event made now on this thread.
std::int64_t eventTimeNow();

// While alive, events made on this thread are dated at the given real-time nanoseconds.
class EventTimeAt {
public:
    explicit EventTimeAt(std::int64_t nanoseconds);
    ~EventTimeAt();
    EventTimeAt(const EventTimeAt&) = delete;
    EventTimeAt& operator=(const EventTimeAt&) = delete;

private:
    std::int64_t previous;
};

} // namespace qv2::event
