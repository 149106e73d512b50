// A stalled receiver holds back no other: a real SMTP receiver (tests/support/smtp-peer.py)
// is stopped with thousands of events waiting for it, while a syslog receiver on a socket
// of the test gets every new event at once; the stalled one is retried after its back-off
// and gets the events kept for it once it answers again.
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
        smtp = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", QV_SOURCE_DIR "/tests/support/smtp-peer.py", dir.file("mail"),
                                     std::to_string(smtpPort), "quser", "secret-pass"},
            dir.file("peer.out"));
        ASSERT_TRUE(waitFor([&] { return readFile(dir.file("peer.out")).find("ready") != std::string::npos; }))
            << readFile(dir.file("peer.out"));
    }
    void add(std::int32_t kind)
    {
        service->addEvent(new event::Event(kind, EventSeverity::info, nullptr, nullptr, nullptr, 0xFFFF, nullptr),
                          false);
    }
    std::size_t mailCount()
    {
        std::size_t count = 0;
        if (DIR* d = opendir(dir.file("mail").c_str())) {
            while (dirent* entry = readdir(d))
                count += std::string(entry->d_name).ends_with(".json");
            closedir(d);
        }
        return count;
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
    TestSocket syslog(SOCK_DGRAM);
    // The SMTP notifier comes first: each round offers it its next event before the other.
    service->configureEvents(
        {{"notifiers",
          {{{"type", "smtp"},
            {"events", {"portStateChanged", "deviceDetected"}},
            {"config", {{"smarthost", "127.0.0.1"}, {"port", smtpPort}, {"recipients", {"ops@example.net"}}}}},
           {{"type", "syslog"},
            {"events", {"deviceDetected"}},
            {"config", {{"address", "127.0.0.1"}, {"port", syslog.port()}}}}}}});
    ASSERT_EQ(service->eventHandler->notifierList().size(), 2u);
    // Stopped, the receiver still takes connections (the kernel queues them) and never
    // greets: every attempt waits for the transfer time-out.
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

    // More than it may keep: the oldest go, counted and told.
    {
        std::lock_guard data(service->dataMutex);
        for (std::size_t i = 0; i < event::Handler::maxWaiting; ++i)
            add(EventKind::portStateChanged);
    }
    EXPECT_TRUE(waitFor([&] {
        return readFile(dir.file("log")).find("Event notifications fall behind for notifier 1: ") != std::string::npos;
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

} // namespace
} // namespace qv2::test
