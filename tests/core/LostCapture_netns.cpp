// The monitor's own link goes away and comes back while a free-running ptp4l master talks
// on the other side at 8 Announces a second (it would age 1.25 s into the silence): the
// ports heard through the lost capture neither age (no port-state change, no grandmaster
// changeover) nor report the gap in their sequence ids when it returns. Once through the
// inventory's change path, once with the real link down twice for 12 s. Each check waits
// for the master to be heard again after the return, not for a time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>
#include <map>
#include <string>

#include "capture/Capture.h"
#include "core/ConfigVocabulary.h"
#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/WallClock.h"
#include "model/Instance.h"
#include "support/TestSupport.h"
#include "support/VethLink.h"

namespace qv2::test {
namespace {

class LostCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = netnsSkipReason({"ptp4l"}); !why.empty())
            QV_LIVE_SKIP() << why;
        link = std::make_unique<Link>();
        ASSERT_EQ(link->error(), "");
        // ptp4l on d1, bridged to qm1 through its veth peer d0: while qm0 is down ptp4l
        // keeps its own link, so only the monitor loses its link.
        const std::string c = link->peerNamespace();
        int status = -1;
        run("ip -n " + c + " link add br0 type bridge && ip -n " + c + " link set qm1 master br0 && ip -n " + c +
                " link add d0 type veth peer name d1 && ip -n " + c + " link set d0 master br0 && ip -n " + c +
                " link set d1 up && ip -n " + c + " link set d0 up && ip -n " + c + " link set br0 up",
            &status);
        ASSERT_EQ(status, 0);
        writeFile(dir.file("m.cfg"), "[global]\nfree_running 1\ntime_stamping software\nlogSyncInterval -3\n"
                                     "logAnnounceInterval -3\npriority1 10\nuds_address /run/" + link->tag() + "-m\n");
        link->start("ptp4l -i d1 -S -2 -f " + dir.file("m.cfg"), dir.file("ptp4l.log"));
        service = new Quorvane(0, 0);
        service->setConfig({{"logging",
                             {{"standardStreams", {{"enabled", false}}},
                              {"syslog", {{"enabled", false}}},
                              {"file", {{"enabled", true}, {"severity", "info"}, {"filename", dir.file("log")}}}}},
                            {"api", {{"http", {{"enabled", false}}}}},
                            {"capture", {{"interfaces", {"qm0"}}, {"initDuration", 0}}}},
                           "");
        service->applyConfig(0);
        // A master with 16 announces held: it ages by the interval rule (1.25 s at 1/8 s).
        ASSERT_TRUE(waitFor([this] { return masterState() == PortState::master; }, std::chrono::seconds(30)))
            << readFile(dir.file("log")) << readFile(dir.file("ptp4l.log"));
    }
    void TearDown() override { delete service; }

    model::Instance* master()
    {
        for (model::Instance* i : service->current.instances.items())
            if (i->packetsByKind[MessageKind::announce].size() >= 16)
                return i;
        return nullptr;
    }
    std::int32_t masterState()
    {
        std::lock_guard data(service->dataMutex);
        model::Instance* m = master();
        return m ? m->portState : -2;
    }
    bool hasCapture()
    {
        std::lock_guard data(service->dataMutex);
        return !service->captures.empty();
    }
    // The master's packets so far, -1 while there is none.
    std::int64_t masterPackets()
    {
        std::lock_guard data(service->dataMutex);
        model::Instance* m = master();
        return m ? static_cast<std::int64_t>(m->packetCount) : -1;
    }
    // The master waits for the lost capture, unaged.
    bool masterWaits()
    {
        std::lock_guard data(service->dataMutex);
        model::Instance* m = master();
        return m && m->captureLostSince != 0;
    }
    // The capture is back and the master heard again well past its time-out (two dozen
    // packets, 1.5 s at its rates): a wrong gap would have aged it by now.
    void waitHeardAgain(std::int64_t before)
    {
        ASSERT_TRUE(waitFor([&] { return hasCapture() && !masterWaits() && masterPackets() >= before + 24; },
                            std::chrono::seconds(60)))
            << readFile(dir.file("log"));
    }
    // Events by kind, and their texts, newer than id.
    std::map<std::int32_t, int> eventsSince(std::uint64_t id, std::string& texts)
    {
        std::lock_guard data(service->dataMutex);
        std::map<std::int32_t, int> kinds;
        for (event::Event* e : service->events.items())
            if (e->id > id) {
                ++kinds[e->kind];
                texts += e->brief + "\n";
            }
        return kinds;
    }
    std::uint64_t newestEvent()
    {
        std::lock_guard data(service->dataMutex);
        return service->events.empty() ? 0 : service->events.at(0)->id;
    }
    // No changeover, port state change or sequence break raised since before, and the
    // master still Master; the events are printed under what.
    void expectUntouchedSince(std::uint64_t before, const char* what)
    {
        std::string texts;
        const auto kinds = eventsSince(before, texts);
        std::cout << "events during " << what << ":\n" << texts << std::flush;
        for (std::int32_t kind :
             {EventKind::grandmasterChangeover, EventKind::portStateChanged, EventKind::uncontinuousSequenceID})
            EXPECT_EQ(kinds.count(kind), 0u) << kind << "\n" << texts;
        EXPECT_EQ(masterState(), PortState::master);
    }

    TempDir dir;
    std::unique_ptr<Link> link;
    Quorvane* service = nullptr;
};

TEST_F(LostCaptureTest, RemovedAndAddedThroughTheChangePath)
{
    const std::uint64_t before = newestEvent();
    service->onNetworkChange(1, "qm0");
    ASSERT_FALSE(hasCapture());
    EXPECT_TRUE(masterWaits());
    const std::int64_t packets = masterPackets();
    sleep(5);  // four times the master's time-out, and the ptp4l sequence ids run on
    service->onNetworkChange(0, "qm0");
    ASSERT_TRUE(hasCapture());
    waitHeardAgain(packets);
    expectUntouchedSince(before, "the change-path outage");
}

TEST_F(LostCaptureTest, TwoLinkFlapsOfTwelveSeconds)
{
    const std::uint64_t before = newestEvent();
    for (int flap = 0; flap < 2; ++flap) {
        ASSERT_EQ(run("ip link set qm0 down 2>&1"), "");
        // The link notice pauses the master; the inventory's pass then removes the capture.
        ASSERT_TRUE(waitFor([this] { return masterWaits() && !hasCapture(); }, std::chrono::seconds(30)))
            << readFile(dir.file("log"));
        const std::int64_t packets = masterPackets();
        sleep(12);
        ASSERT_EQ(run("ip link set qm0 up 2>&1"), "");
        waitHeardAgain(packets);
    }
    expectUntouchedSince(before, "two 12 s link flaps");
}

TEST_F(LostCaptureTest, WatchdogLooksAtTheLinkBeforeItsNoticeIsHandled)
{
    const std::uint64_t before = newestEvent();
    std::int64_t packets = 0;
    {
        // With the data lock held, the link notice waits: the watchdog, run here long past
        // the master's time-out, must find the link down itself and pause the master from
        // no later than its last frame.
        std::lock_guard data(service->dataMutex);
        ASSERT_EQ(run("ip link set qm0 down 2>&1"), "");
        model::Instance* m = master();
        ASSERT_NE(m, nullptr);
        packets = static_cast<std::int64_t>(m->packetCount);
        const std::int64_t now = realtimeNanoseconds();
        m->watchdogPass(now + 5000000000);
        EXPECT_EQ(m->portState, PortState::master);
        EXPECT_NE(m->captureLostSince, 0);
        EXPECT_LE(m->captureLostSince, now);
    }
    ASSERT_TRUE(waitFor([this] { return !hasCapture(); }, std::chrono::seconds(30))) << readFile(dir.file("log"));
    ASSERT_EQ(run("ip link set qm0 up 2>&1"), "");
    waitHeardAgain(packets);
    expectUntouchedSince(before, "a link loss seen first by the watchdog");
}

} // namespace
} // namespace qv2::test
