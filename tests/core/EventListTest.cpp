/*
 * Checks which events a service keeps: the newest 4096, and during initialisation only some kinds.
 * Events go in through addEvent and are read back from the list, newest first.
 */
#include <gtest/gtest.h>

#include "core/Quorvane.h"
#include "event/Event.h"

namespace qv2::test {
namespace {

event::Event* testEvent(std::int32_t kind = EventKind::testEvent)
{
    return new event::Event(kind, EventSeverity::info, nullptr, nullptr, nullptr, 0xFFFF, nullptr);
}

TEST(EventList, KeepsTheNewest4096)
{
    auto* service = new Quorvane(0, 0);
    service->initFinished = true;
    event::Event* oldest = testEvent();
    service->addEvent(oldest, false);
    // Read before the loop, in which the list drops this event.
    const std::uint64_t firstId = oldest->id;
    for (int i = 0; i < 4096; ++i)
        service->addEvent(testEvent(), true);
    // Of 4097 events the first is gone, leaving ids firstId + 1 to firstId + 4096.
    EXPECT_EQ(service->events.size(), 4096u);
    EXPECT_EQ(service->events.front()->id, firstId + 4096);
    EXPECT_EQ(service->events.back()->id, firstId + 1);
    EXPECT_EQ(service->events.toJson()[0]["_index"], 0);
    delete service;
}

TEST(EventList, InitialisationPhaseDropsModelEvents)
{
    auto* service = new Quorvane(0, 0);
    ASSERT_FALSE(service->initFinished);
    for (std::int32_t kind = 0; kind < 16; ++kind)
        service->addEvent(testEvent(kind), false);
    std::vector<std::int32_t> kept;
    // Inserting at the front turns newest first back into the order of adding.
    for (event::Event* e : service->events.items())
        kept.insert(kept.begin(), e->kind);
    EXPECT_EQ(kept, (std::vector<std::int32_t>{0, 1, 2, 13, 14, 15}));
    delete service;
}

} // namespace
} // namespace qv2::test
