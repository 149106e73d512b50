/*
 * Holds one deque per severity rank and stamps each entry with a running number. push evicts from
 * the front of the lowest occupied rank, while pop compares the fronts by number to restore
 * arrival order.
 */
#include "event/SeverityQueue.h"

namespace qv2::event {

std::size_t SeverityQueue::rank(std::int32_t severity)
{
    // With six ranks, 0 to 4 stay as they are, while -1, 5 and 9 all become rank 5.
    return severity >= 0 && severity < static_cast<std::int32_t>(ranks) - 1 ? static_cast<std::size_t>(severity)
                                                                             : ranks - 1;
}

SeverityQueue::Shared SeverityQueue::push(Shared event)
{
    buckets[rank(event->severity)].push_back({next++, std::move(event)});
    if (++count <= capacity)
        return nullptr;
    // The new event is already queued, so it is its own victim when alone in the lowest rank.
    for (std::size_t r = ranks; r-- > 0;)
        if (!buckets[r].empty()) {
            Shared gone = std::move(buckets[r].front().event);
            buckets[r].pop_front();
            --count;
            return gone;
        }
    return nullptr;
}

SeverityQueue::Shared SeverityQueue::pop()
{
    std::deque<Entry>* oldest = nullptr;
    for (auto& bucket : buckets)
        if (!bucket.empty() && (!oldest || bucket.front().order < oldest->front().order))
            oldest = &bucket;
    if (!oldest)
        return nullptr;
    Shared event = std::move(oldest->front().event);
    oldest->pop_front();
    --count;
    return event;
}

void SeverityQueue::clear()
{
    for (auto& bucket : buckets)
        bucket.clear();
    count = 0;
}

} // namespace qv2::event
