#include <gtest/gtest.h>

#include <shared_mutex>

#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/Logger.h"
#include "support/TestSupport.h"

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
    const std::uint64_t firstId = oldest->id;
    for (int i = 0; i < 4096; ++i)
        service->addEvent(testEvent(), true);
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
    for (event::Event* e : service->events.items())
        kept.insert(kept.begin(), e->kind);
    EXPECT_EQ(kept, (std::vector<std::int32_t>{0, 1, 2, 13, 14, 15}));
    delete service;
}

TEST(EventList, LogsTheBriefAsItIs)
{
    TempDir dir;
    const std::string path = dir.file("q.log");
    auto* service = new Quorvane(0, 0);
    service->initFinished = true;
    auto* logger = new Logger(new std::shared_mutex, true);
    logger->configure({{"file", {{"enabled", true}, {"severity", "trace"}, {"filename", path}}}});
    service->logger = logger;
    // Conversion specifiers in a text from outside (an alarm's, a name from the wire) are
    // text, never read as a format.
    const std::string brief = "100%s done %n%n %x %% %";
    const std::pair<std::int32_t, const char*> severities[] = {
        {EventSeverity::error, "E"}, {EventSeverity::warning, "W"}, {EventSeverity::info, "I"},
        {EventSeverity::debug, "D"}, {EventSeverity::trace, "T"},
    };
    for (const auto& [severity, tag] : severities)
        service->addEvent(new event::Event(EventKind::customAlarmTriggered, severity, brief + tag, nullptr, nullptr),
                          true);
    const std::string log = readFile(path);
    for (const auto& [severity, tag] : severities)
        EXPECT_NE(log.find(brief + tag + "\n"), std::string::npos) << tag << "\n" << log;
    delete service;
}

} // namespace
} // namespace qv2::test
