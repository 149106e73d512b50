// A stalled or slow receiver holds back no other: a real SMTP receiver
// (tests/support/smtp-peer.py) is stopped with thousands of events waiting for it, or
// answers each mail 1.8 s late, while a syslog receiver on a socket of the test gets
// every new event at once; the stalled one is retried after its back-off
// and gets the events kept for it once it answers again. A full waiting list drops the
// lowest severity first.
#include <signal.h>
#include <sys/socket.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "event/Handler.h"
#include "event/Peers.h"
#include "model/ModelFixture.h"

namespace qv2::test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

class HandlerBackoffTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        service->configureLogging({{"standardStreams", {{"enabled", false}}},
                                   {"syslog", {{"enabled", false}}},
                                   {"file", {{"enabled", true}, {"severity", "info"}, {"filename", dir.file("log")}}}});
        run("mkdir -p " + dir.file("mail"));
        smtpPort = freePort();
    }
    // The SMTP receiver; delay: seconds it takes to answer each mail.
    void startSmtp(const char* delay = "0")
    {
        smtp = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", QV_SOURCE_DIR "/tests/support/smtp-peer.py", dir.file("mail"),
                                     std::to_string(smtpPort), "quser", "secret-pass"},
            dir.file("peer.out"), std::vector<std::string>{std::string("SMTP_PEER_DELAY=") + delay});
        ASSERT_TRUE(waitFor([&] { return readFile(dir.file("peer.out")).find("ready") != std::string::npos; }))
            << readFile(dir.file("peer.out"));
    }
    // The SMTP notifier first, the syslog one second, both taking events of these kinds.
    void configure(const json& smtpKinds, const json& syslogKinds, std::uint16_t syslogPort)
    {
        service->configureEvents(
            {{"notifiers",
              {{{"type", "smtp"},
                {"events", smtpKinds},
                {"config", {{"smarthost", "127.0.0.1"}, {"port", smtpPort}, {"recipients", {"ops@example.net"}}}}},
               {{"type", "syslog"},
                {"events", syslogKinds},
                {"config", {{"address", "127.0.0.1"}, {"port", syslogPort}}}}}}});
        ASSERT_EQ(service->eventHandler->notifierList().size(), 2u);
    }
    void add(std::int32_t kind, std::int32_t severity = EventSeverity::info)
    {
        service->addEvent(new event::Event(kind, severity, nullptr, nullptr, nullptr, 0xFFFF, nullptr), false);
    }
    // The subjects of the mails received so far, in the order they came.
    std::vector<std::string> subjects()
    {
        std::vector<std::string> result;
        for (const std::string& name : namesEndingWith(dir.file("mail"), ".json")) {
            const json mail = json::parse(readFile(dir.file("mail/" + name)), nullptr, false);
            for (const json& header : mail.value("headers", json::array()))
                if (header.at(0) == "Subject")
                    result.push_back(header.at(1));
        }
        return result;
    }
    std::size_t mailCount()
    {
        return namesEndingWith(dir.file("mail"), ".json").size();
    }
    std::size_t waitingForSmtp()
    {
        std::lock_guard data(service->dataMutex);
        return service->eventHandler->waitingFor(0);
    }

    TempDir dir;
    std::uint16_t smtpPort = 0;
    std::unique_ptr<PeerProcess> smtp;
};

TEST_F(HandlerBackoffTest, StalledReceiverHoldsBackNoOther)
{
    startSmtp();
    TestSocket syslog(SOCK_DGRAM);
    configure({"portStateChanged", "deviceDetected"}, {"deviceDetected"}, syslog.port());
    // Stopped, the receiver still takes connections (the kernel queues them) and never
    // greets: every attempt waits for the time-out of the greeting.
    ASSERT_EQ(kill(-smtp->pid(), SIGSTOP), 0);
    constexpr std::size_t backlog = 3000;
    {
        std::lock_guard data(service->dataMutex);
        for (std::size_t i = 0; i < backlog; ++i)
            add(EventKind::portStateChanged);
    }
    ASSERT_TRUE(waitFor([&] { return waitingForSmtp() >= backlog - 1; }));
    // New events reach the working receiver while thousands wait for the stalled one.
    std::vector<double> latencies;
    for (int i = 0; i < 8; ++i) {
        const auto raised = Clock::now();
        add(EventKind::deviceDetected);
        const std::string message = syslog.receive(15000);
        ASSERT_NE(message.find("quorvane-service - ID" + std::to_string(i) + " - "), std::string::npos)
            << i << ": " << message;
        latencies.push_back(std::chrono::duration<double>(Clock::now() - raised).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_GE(waitingForSmtp(), backlog - 10);
    EXPECT_EQ(mailCount(), 0u);
    std::sort(latencies.begin(), latencies.end());
    std::cout << "new event to the syslog receiver: median " << latencies[latencies.size() / 2] << " s, longest "
              << latencies.back() << " s, with " << waitingForSmtp() << " events waiting for the stalled receiver\n";

    // More than it may keep: the oldest of the lowest severity go, counted and told, naming
    // the notifier by its receiver.
    {
        std::lock_guard data(service->dataMutex);
        for (std::size_t i = 0; i < event::Handler::maxWaiting; ++i)
            add(EventKind::portStateChanged);
    }
    EXPECT_TRUE(waitFor([&] {
        return readFile(dir.file("log")).find("Event notifications fall behind for the SMTP notifier (127.0.0.1:" +
                                              std::to_string(smtpPort) + "): ") != std::string::npos;
    })) << readFile(dir.file("log"));
    {
        std::lock_guard data(service->dataMutex);
        EXPECT_LE(service->eventHandler->waitingFor(0), event::Handler::maxWaiting);
        EXPECT_GT(service->eventHandler->droppedTotal(), 0u);
        EXPECT_EQ(service->eventHandler->waitingFor(1), 0u);
    }

    // Answering again, it gets what was kept for it once its back-off has passed.
    ASSERT_EQ(kill(-smtp->pid(), SIGCONT), 0);
    const std::size_t before = waitingForSmtp();
    EXPECT_TRUE(waitFor([&] { return mailCount() >= 20; }, std::chrono::seconds(90))) << readFile(dir.file("log"));
    EXPECT_LT(waitingForSmtp(), before);
}

// A receiver that answers each mail 1.8 s late is never backed off; it still holds back
// no other. Every event goes to both: the syslog receiver has them all while
// the slow one is still working through its list.
TEST_F(HandlerBackoffTest, SlowReceiverHoldsBackNoOther)
{
    startSmtp("1.8");
    TestSocket syslog(SOCK_DGRAM);
    configure({"portStateChanged"}, {"portStateChanged"}, syslog.port());
    constexpr int stream = 20;
    std::vector<double> latencies;
    for (int i = 0; i < stream; ++i) {
        const auto raised = Clock::now();
        add(EventKind::portStateChanged);
        const std::string message = syslog.receive(15000);
        ASSERT_NE(message.find("quorvane-service - ID" + std::to_string(i) + " - "), std::string::npos)
            << i << ": " << message;
        latencies.push_back(std::chrono::duration<double>(Clock::now() - raised).count());
    }
    EXPECT_LT(mailCount(), static_cast<std::size_t>(stream));
    EXPECT_GT(waitingForSmtp(), 0u);
    std::sort(latencies.begin(), latencies.end());
    std::cout << "beside a receiver answering in 1.8 s: syslog delay median " << latencies[stream / 2]
              << " s, longest " << latencies.back() << " s; " << mailCount() << " mails delivered, "
              << waitingForSmtp() << " waiting\n";
    // The slow one gets its events all the same.
    EXPECT_TRUE(waitFor([&] { return mailCount() >= 3; }, std::chrono::seconds(60))) << readFile(dir.file("log"));
}

// A full waiting list drops the lowest severity, the oldest first within it: errors raised
// before a flood of Info events are still sent once the stalled receiver answers again.
TEST_F(HandlerBackoffTest, OverflowDropsTheLowestSeverityFirst)
{
    startSmtp();
    TestSocket syslog(SOCK_DGRAM);
    configure({"portStateChanged"}, json::array(), syslog.port());
    ASSERT_EQ(kill(-smtp->pid(), SIGSTOP), 0);
    constexpr std::size_t errors = 50;
    {
        std::lock_guard data(service->dataMutex);
        for (std::size_t i = 0; i < errors; ++i)
            add(EventKind::portStateChanged, EventSeverity::error);
    }
    // The first is being tried; the others wait for it when the flood comes.
    ASSERT_TRUE(waitFor([&] { return waitingForSmtp() > 0; }));
    {
        std::lock_guard data(service->dataMutex);
        for (std::size_t i = 0; i < event::Handler::maxWaiting; ++i)
            add(EventKind::portStateChanged, EventSeverity::info);
    }
    ASSERT_TRUE(waitFor([&] {
        return readFile(dir.file("log")).find("Event notifications fall behind for the SMTP notifier (127.0.0.1:" +
                                              std::to_string(smtpPort) + "): 49 queued events dropped") != std::string::npos;
    })) << readFile(dir.file("log"));
    EXPECT_LE(waitingForSmtp(), event::Handler::maxWaiting);
    ASSERT_EQ(kill(-smtp->pid(), SIGCONT), 0);
    ASSERT_TRUE(waitFor([&] { return mailCount() >= 5; }, std::chrono::seconds(90))) << readFile(dir.file("log"));
    const std::vector<std::string> got = subjects();
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(got.at(i), "PTP Quorvane Error - Port State Changed") << i;
}

// Each failed notification is logged by its notifier; once the receiver is back, one line
// tells how many failed before.
TEST_F(HandlerBackoffTest, FailuresAreCountedAndToldOnceDeliveryResumes)
{
    TestSocket syslog(SOCK_DGRAM);
    configure({"portStateChanged"}, json::array(), syslog.port());
    const std::string failed = "SMTP notification (127.0.0.1:" + std::to_string(smtpPort) + ") could not be sent";
    for (int i = 0; i < 3; ++i)
        add(EventKind::portStateChanged);
    ASSERT_TRUE(waitFor([&] { return readFile(dir.file("log")).find(failed) != std::string::npos; }))
        << readFile(dir.file("log"));
    startSmtp();
    const std::string back = "The SMTP notifier (127.0.0.1:" + std::to_string(smtpPort) + ") delivers again after ";
    ASSERT_TRUE(waitFor([&] { return readFile(dir.file("log")).find(back) != std::string::npos; },
                        std::chrono::seconds(90)))
        << readFile(dir.file("log"));
    const std::string log = readFile(dir.file("log"));
    const std::size_t told = log.find(back);
    EXPECT_EQ(std::to_string(occurrences(log.substr(0, told), failed)) + " failed notifications",
              log.substr(told + back.size(), log.find('\n', told) - told - back.size()));
    EXPECT_EQ(occurrences(log, back), 1u);
}

} // namespace
} // namespace qv2::test
