// The event handler: filter, which events reach which notifier, reconfiguration while
// events wait, alarms held back during the initialisation phase. The notifier's peer is a
// UDP socket of the test.
#include <sys/socket.h>

#include "event/Handler.h"
#include "event/Peers.h"
#include "model/ModelFixture.h"

namespace qv2::test {
namespace {

using json = nlohmann::json;

class HandlerTest : public ModelTest {
protected:
    void add(std::int32_t kind)
    {
        service->addEvent(new event::Event(kind, EventSeverity::info, nullptr, nullptr, nullptr, 0xFFFF, nullptr), false);
    }
    static json syslogTo(std::uint16_t port, json events, const char* protocol = "udp")
    {
        json notifier = {{"type", "syslog"},
                         {"config", {{"address", "127.0.0.1"}, {"port", port}, {"protocol", protocol}}}};
        if (!events.is_null())
            notifier["events"] = events;
        return notifier;
    }
    event::Handler& handler() { return *service->eventHandler; }
};

TEST_F(HandlerTest, Filter)
{
    const struct {
        json section;
        std::vector<std::int32_t> kept;
    } cases[] = {
        {json::object(), {0, 4, 8}},
        {{{"filter", json::array()}}, {}},
        {{{"filter", {"TestEvent", "deviceDetected", 8}}}, {4}},
        {{{"filter", "testEvent"}}, {0, 4, 8}},
    };
    for (const auto& c : cases) {
        service->configureEvents(c.section);
        service->events.clear();
        for (const std::int32_t kind : {0, 4, 8})
            add(kind);
        std::vector<std::int32_t> kept;
        for (event::Event* e : service->events.items())
            kept.insert(kept.begin(), e->kind);
        EXPECT_EQ(kept, c.kept) << c.section.dump();
    }
}

TEST_F(HandlerTest, TestEventsReachEveryNotifier)
{
    TestSocket quiet(SOCK_DGRAM), ports(SOCK_DGRAM);
    service->configureEvents(
        {{"notifiers", {syslogTo(quiet.port(), nullptr), syslogTo(ports.port(), {"portStateChanged"})}}});
    ASSERT_EQ(handler().notifierList().size(), 2u);
    add(EventKind::deviceDetected); // taken by no notifier: never queued
    {
        std::lock_guard data(service->dataMutex);
        EXPECT_EQ(handler().queued(), 0u);
    }
    add(EventKind::portStateChanged);
    service->raiseTestEvent();
    EXPECT_NE(ports.receive().find("quorvane-service - ID0 - "), std::string::npos);
    EXPECT_NE(ports.receive().find("ID1 - Test Event"), std::string::npos);
    EXPECT_NE(quiet.receive().find("ID0 - Test Event"), std::string::npos);
}

TEST_F(HandlerTest, ReapplyDispatchesAtMostOneWaitingEvent)
{
    // The receiver answers DATA only after the client's time-out: each event holds its
    // notifier's thread for the whole transfer, long enough for the reapply to stop it in
    // the middle. The peer says when a transfer begins.
    TempDir dir;
    run("mkdir -p " + dir.file("mail"));
    const std::uint16_t smtpPort = freePort();
    PeerProcess smtp({"/usr/bin/python3", QV_SOURCE_DIR "/tests/support/smtp-peer.py", dir.file("mail"),
                      std::to_string(smtpPort), "u", "p"},
                     dir.file("peer.out"), {"SMTP_PEER_DELAY=30"});
    ASSERT_TRUE(waitFor([&] { return readFile(dir.file("peer.out")).find("ready") != std::string::npos; }));
    TestSocket counted(SOCK_DGRAM);
    service->configureEvents(
        {{"notifiers",
          {{{"type", "smtp"},
            {"config", {{"smarthost", "127.0.0.1"}, {"port", smtpPort}, {"recipients", {"ops@example.net"}}}}}}}});
    {
        // Under the lock, so the handler takes all three in one pass.
        std::lock_guard data(service->dataMutex);
        for (int i = 0; i < 3; ++i)
            service->raiseTestEvent();
    }
    ASSERT_TRUE(waitFor([&] { return readFile(dir.file("peer.out")).find("data 1") != std::string::npos; }));
    // Returns once the old notifiers' threads have ended: no transfer can begin later.
    service->configureEvents(json{{"notifiers", {syslogTo(counted.port(), {"captureStarted"})}}});
    EXPECT_EQ(occurrences(readFile(dir.file("peer.out")), "data "), 1u) << readFile(dir.file("peer.out"));
    // The new notifiers work.
    service->raiseTestEvent();
    EXPECT_NE(counted.receive().find("ID0 - Test Event"), std::string::npos);
}

TEST_F(HandlerTest, NoAlarmsDuringInitialisation)
{
    current().getInstance(current().getDevice(identity(1), false), 1,
                          current().getScope(model::Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF)), false);
    TestSocket socket(SOCK_DGRAM);
    service->initFinished = false;
    service->configureEvents(
        {{"alarms", {{{"severity", "Warning"}, {"condition", {{"left", "/api/current/instances/*/port"}, {"operator", "eq"}, {"right", 1}}}}}},
         {"notifiers", {syslogTo(socket.port(), {"customAlarmTriggered"})}}});
    ASSERT_EQ(handler().alarmList().size(), 1u);
    // Once the test event went out, the handler has made passes.
    service->raiseTestEvent();
    EXPECT_NE(socket.receive().find("Test Event"), std::string::npos);
    {
        std::lock_guard data(service->dataMutex);
        EXPECT_TRUE(eventsOf(EventKind::customAlarmTriggered).empty());
        service->initFinished = true;
    }
    const std::string alarm = socket.receive();
    EXPECT_NE(alarm.find("<12>1 "), std::string::npos) << alarm;
    EXPECT_NE(alarm.find("/api/current/instances/$0/port equals 1 (1)"), std::string::npos) << alarm;
}

TEST_F(HandlerTest, NotifierFactory)
{
    using event::notifier::Notifier;
    const struct {
        json element;
        std::int32_t type; // -1: none
        std::uint64_t events;
    } cases[] = {
        {{{"type", "SMTP"}, {"config", json::object()}}, Notifier::smtp, 0},
        {{{"type", "smtp"}}, -1, 0},
        {{{"type", "snmp"}, {"config", json::object()}, {"events", {"ctoDeltaNormalized"}}}, Notifier::snmp, 1u << 15},
        {{{"type", "Syslog"}, {"config", json::object()}, {"events", {"MetricNormalized", 3, "portStateChanged"}}},
         Notifier::syslog, 1u << 8},
        {{{"type", "mail"}, {"config", json::object()}}, -1, 0},
    };
    std::uint64_t lastId = 0;
    for (const auto& c : cases) {
        std::unique_ptr<Notifier> made(Notifier::create(c.element));
        ASSERT_EQ(made ? made->type : -1, c.type) << c.element.dump();
        if (!made)
            continue;
        EXPECT_EQ(made->events, c.events) << c.element.dump();
        EXPECT_GE(made->id, lastId);
        lastId = made->id + 1;
    }
}

} // namespace
} // namespace qv2::test
