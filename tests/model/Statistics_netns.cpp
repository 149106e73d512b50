// Capture statistics of a live capture: a ptp4l grandmaster announcing 4 times (log interval
// -2) and sending 8 two-step syncs (-3) a second on a veth pair in network namespaces of its
// own, captured by the service from inside the other end's namespace. "perSecond" shows
// those rates once the statistics thread has run for a while.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "core/Quorvane.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

// Moves the calling thread into a named network namespace and back when it goes; the
// threads it starts meanwhile (the service's capture threads) stay in the namespace.
class InNamespace {
public:
    explicit InNamespace(const std::string& name)
    {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            ::close(target);
    }
    ~InNamespace()
    {
        if (entered_)
            ::setns(home_, CLONE_NEWNET);
        if (home_ >= 0)
            ::close(home_);
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool entered() const { return entered_; }

private:
    int home_ = -1;
    bool entered_ = false;
};

TEST(StatisticsLive, PerSecondRatesOfAPtp4lGrandmaster)
{
    if (auto why = netnsSkipReason({"ptp4l"}); !why.empty())
        QV_LIVE_SKIP() << why;
    TempDir dir;
    const std::string tag = "qvst" + std::to_string(getpid());
    NetnsGuard guard(tag, {"-a", "-b"});
    const std::string a = tag + "-a", b = tag + "-b";
    writeFile(dir.file("a.cfg"), "[global]\nfree_running 1\ntime_stamping software\npriority1 10\n"
                                 "logAnnounceInterval -2\nlogSyncInterval -3\nannounceReceiptTimeout 3\n"
                                 "uds_address /run/" + a + "\n");
    int status = -1;
    run("set -e\n"
        "ip netns add " + a + "; ip netns add " + b + "\n"
        "ip link add e-a netns " + a + " type veth peer name e-b netns " + b + "\n"
        "ip -n " + a + " link set lo up; ip -n " + b + " link set lo up\n"
        "ip -n " + a + " link set e-a up; ip -n " + b + " link set e-b up\n"
        "ip netns exec " + a + " ptp4l -i e-a -S -2 -f " + dir.file("a.cfg") + " >" + dir.file("ptp4l.log") +
            " 2>&1 &\n",
        &status);
    ASSERT_EQ(status, 0);
    // The clock is grandmaster (after its 0.75 s announce receipt timeout) before the capture starts.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    nlohmann::json perSecond, count;
    {
        InNamespace inside(b);
        ASSERT_TRUE(inside.entered());
        auto* service = new Quorvane(0, 0);
        service->setConfig({{"logging",
                             {{"standardStreams", {{"enabled", false}}},
                              {"syslog", {{"enabled", false}}},
                              {"file", {{"enabled", true}, {"severity", "info"}, {"filename", dir.file("log")}}}}},
                            {"api", {{"http", {{"enabled", false}}}}},
                            {"capture", {{"interfaces", nlohmann::json::array({"e-b"})}, {"initDuration", 0}}}},
                           "");
        service->applyConfig(0);
        // The smoothed rate moves 1/8 of the way to each new second's value, starting from
        // the first second, in which the capture may have opened late: it is read once it
        // has come near (at most 30 s), and the check below allows the rest.
        for (int i = 0; i < 60; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::lock_guard state(service->stateMutex);
            std::lock_guard data(service->dataMutex);
            perSecond = service->current.get("packets/perSecond");
            count = service->current.get("packets/count");
            if (i >= 10 && std::abs(perSecond["announce"].get<double>() - 4.0) < 0.5 &&
                std::abs(perSecond["sync"].get<double>() - 8.0) < 1.0)
                break;
        }
        delete service;
    }
    const std::string context = perSecond.dump() + "\n" + count.dump() + "\n" + readFile(dir.file("log")) +
                                readFile(dir.file("ptp4l.log"));
    ASSERT_TRUE(perSecond.is_object()) << context;
    ASSERT_GT(count["announce"].get<double>(), 0) << context;
    // Smoothed per-second rates: whole seconds of 4 announces and 8 syncs, each sync with
    // its follow-up; a second boundary may fall between a sync and its follow-up.
    EXPECT_NEAR(perSecond["announce"].get<double>(), 4.0, 1.0) << context;
    EXPECT_NEAR(perSecond["sync"].get<double>(), 8.0, 1.5) << context;
    EXPECT_NEAR(perSecond["followUp"].get<double>(), 8.0, 1.5) << context;
    EXPECT_NEAR(perSecond["total"].get<double>(), 20.0, 3.0) << context;
    EXPECT_EQ(perSecond["delayReq"].get<double>(), 0.0) << context;
    EXPECT_EQ(perSecond["v1"].get<double>(), 0.0) << context;
}

} // namespace
} // namespace qv2::test
