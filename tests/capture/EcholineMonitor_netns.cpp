// The Echoline Monitor against a node on the other end of a veth pair: the test's own
// process moves into a fresh network namespace and runs the service there; the node, in
// a namespace of its own, is the echoline-responder built with the tests (nothing on
// Debian answers these requests) or a free-running ptp4l.
#include <gtest/gtest.h>

#include <linux/ethtool.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "capture/Capture.h"
#include "capture/EcholineMonitor.h"
#include "core/ConfigVocabulary.h"
#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/Memory.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "support/TestSupport.h"
#include "support/VethLink.h"

namespace qv2::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string responder = std::string(QV_BINARY_DIR) + "/tests/echoline-responder";

// Deleted however the test ends: a failed check must not leave it measuring and capturing
// beside the later tests of the process.
using ServicePtr = std::unique_ptr<Quorvane>;

// The service with one live capture on qm0 carrying interfaceObject's settings.
ServicePtr startService(const TempDir& dir, json interfaceObject, json statistics = nullptr)
{
    interfaceObject["name"] = "qm0";
    json config = {{"logging",
                    {{"standardStreams", {{"enabled", false}}},
                     {"syslog", {{"enabled", false}}},
                     {"file", {{"enabled", true}, {"severity", "debug"}, {"filename", dir.file("log")}}}}},
                   {"api", {{"http", {{"enabled", false}}}}},
                   {"capture", {{"interfaces", json::array({interfaceObject})}, {"initDuration", 0}}}};
    if (!statistics.is_null())
        config["statistics"] = statistics;
    ServicePtr service(new Quorvane(0, 0));
    service->setConfig(config, "");
    service->applyConfig(0);
    return service;
}

// Samples of the node's measured series, read under the data lock.
// The test responder at the far end, once it says it listens.
bool startResponder(Link& link, const TempDir& dir, const std::string& options = "")
{
    link.start(responder + " -i qm1" + options, dir.file("responder.log"));
    return waitFor([&] { return readFile(dir.file("responder.log")).find("ready") != std::string::npos; },
                   std::chrono::seconds(10));
}

struct Series {
    std::vector<std::int64_t> offsets, delays;
    bool hardware = true;
    bool found = false;
};

Series readSeries(Quorvane& service, const std::string& address)
{
    Series out;
    auto data = lockData();
    model::Instance* instance = service.current.findInstanceByAddress(address, nullptr);
    if (!instance)
        return out;
    out.found = true;
    for (const model::Sample& sample : instance->series[4])
        out.offsets.push_back(sample.value);
    for (const model::Sample& sample : instance->series[6])
        out.delays.push_back(sample.value);
    out.hardware = instance->measuredOffsetHwTimestamp || instance->measuredDelayHwTimestamp;
    return out;
}

struct MeasureCase {
    const char* name;
    const char* address;
    const char* options;
    bool systemMode;
    // Bound of |offset|: 100 us for kernel stamps at both ends. The responder stamps a
    // one-step Sync before it sends it (8 to 50 us early, more on a loaded machine), and
    // System stamps are taken around the calls, up to a millisecond and more off.
    std::int64_t limitNs = 100000;
};

class EcholineMeasure : public ::testing::TestWithParam<MeasureCase> {};

TEST_P(EcholineMeasure, SamplesWithinThePathDelay)
{
    if (auto why = netnsSkipReason({"ip"}); !why.empty())
        QV_LIVE_SKIP() << why;
    const MeasureCase& c = GetParam();
    Link link;
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    ASSERT_TRUE(startResponder(link, dir, std::string(" ") + c.options)) << readFile(dir.file("responder.log"));
    if (c.systemMode)
        capture::setTimestampInfoSource([](const std::string&, ethtool_ts_info& info) {
            info = ethtool_ts_info{};  // a device without software stamps
            return true;
        });
    ServicePtr service = startService(
        dir, {{"echolineMonitor",
               {{"enabled", true}, {"specificNodes", {{{"address", c.address}, {"domain", 0}, {"interval", 1}}}}}}},
        {{"thresholds", {{{"metric", "measuredDelay"}, {"severity", "warning"}, {"threshold", 1}}}}});
    const bool measured =
        waitFor([&] { return readSeries(*service, c.address).offsets.size() >= 4; }, std::chrono::seconds(30));
    const Series series = readSeries(*service, c.address);
    bool thresholdEvent = false;
    {
        auto data = lockData();
        for (const event::Event* event : service->events.items())
            thresholdEvent |= event->kind == EventKind::metricThresholdExceeded;
    }
    service.reset();
    capture::setTimestampInfoSource(nullptr);
    const std::string log = readFile(dir.file("log"));
    ASSERT_TRUE(measured) << log << readFile(dir.file("responder.log"));
    EXPECT_FALSE(series.hardware);
    EXPECT_TRUE(thresholdEvent);
    EXPECT_NE(log.find(c.systemMode ? "System Timestamp" : "Socket Timestamp"), std::string::npos);
    ASSERT_EQ(series.offsets.size(), series.delays.size());
    const std::int64_t limit = c.limitNs;
    for (std::size_t i = 0; i < series.offsets.size(); ++i) {
        const std::int64_t offset = series.offsets[i], delay = series.delays[i];
        std::cout << c.name << " sample " << i << ": offset " << offset << " ns, delay " << delay << " ns\n";
        if (c.systemMode) {
            EXPECT_LT(std::llabs(offset), limit) << i;
            continue;
        }
        EXPECT_GT(delay, 0) << i;
        EXPECT_LE(std::llabs(offset), delay) << i;
        EXPECT_LT(std::llabs(offset), limit) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, EcholineMeasure,
    ::testing::Values(MeasureCase{"UDPv4TwoStep", "10.81.0.2", "", false},
                      MeasureCase{"UDPv4OneStep", "10.81.0.2", "--one-step", false, 1000000},
                      MeasureCase{"UDPv4UtcOffset", "10.81.0.2", "--utc-offset 37", false},
                      MeasureCase{"UDPv6", "fd81::2", "", false},
                      MeasureCase{"L2", "02:51:00:00:00:02", "", false},
                      MeasureCase{"L2Legacy", "02:51:00:00:00:02", "--legacy-only", false},
                      MeasureCase{"UDPv4System", "10.81.0.2", "", true, 20000000}),
    [](const auto& info) { return std::string(info.param.name); });

// Without permanent neighbour entries the first request waits for address resolution;
// that first exchange only primes the node, so no sample carries the wait.
TEST(EcholineMonitor, FirstExchangeWithAnUnresolvedNodeAddsNoSample)
{
    if (auto why = netnsSkipReason({"ip"}); !why.empty())
        QV_LIVE_SKIP() << why;
    const struct {
        const char* address;
        const char* peerAddress;
    } cases[] = {{"10.81.0.2", "10.81.0.1"}, {"fd81::2", "fd81::1"}};
    for (const auto& c : cases) {
        Link link;
        ASSERT_EQ(link.error(), "");
        run(std::string("ip neigh del ") + c.address + " dev qm0");
        run("ip -n " + link.peerNamespace() + " neigh del " + c.peerAddress + " dev qm1");
        ASSERT_EQ(run(std::string("ip neigh show ") + c.address + " dev qm0 nud permanent"), "") << c.address;
        TempDir dir;
        ASSERT_TRUE(startResponder(link, dir)) << readFile(dir.file("responder.log"));
        ServicePtr service = startService(
            dir, {{"echolineMonitor",
                   {{"enabled", true}, {"specificNodes", {{{"address", c.address}, {"domain", 0}, {"interval", 1}}}}}}});
        const bool measured =
            waitFor([&] { return readSeries(*service, c.address).offsets.size() >= 3; }, std::chrono::seconds(30));
        const Series series = readSeries(*service, c.address);
        service.reset();
        const std::string log = readFile(dir.file("log"));
        ASSERT_TRUE(measured) << log;
        EXPECT_EQ(occurrences(log, std::string("Echoline Monitor response from ") + c.address +
                                       " complete, first exchange with the node: no sample"),
                  1u)
            << log;
        ASSERT_EQ(series.offsets.size(), series.delays.size());
        for (std::size_t i = 0; i < series.offsets.size(); ++i) {
            std::cout << c.address << " sample " << i << ": offset " << series.offsets[i] << " ns, delay "
                      << series.delays[i] << " ns\n";
            EXPECT_GT(series.delays[i], 0) << c.address << " " << i;
            EXPECT_LE(std::llabs(series.offsets[i]), series.delays[i]) << c.address << " " << i;
            EXPECT_LT(std::llabs(series.offsets[i]), 100000) << c.address << " " << i;
        }
    }
}

// The node answers as Master in every response but sends no Announce: it keeps the state
// its answers give while they come, rather than being made Master by each answer and aged
// to Passive by the next watchdog tick; once they stop it turns Passive, once. The same
// with management requests on the segment, which the node answers too (PTPv1).
class EcholineAnsweredState : public ::testing::TestWithParam<bool> {};

TEST_P(EcholineAnsweredState, NodeAnsweringAsMasterWithoutAnnouncesKeepsOneState)
{
    if (auto why = netnsSkipReason({"ip"}); !why.empty())
        QV_LIVE_SKIP() << why;
    Link link;
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    const pid_t node = link.start(responder + " -i qm1", dir.file("responder.log"));
    ASSERT_TRUE(waitFor([&] { return readFile(dir.file("responder.log")).find("ready") != std::string::npos; },
                        std::chrono::seconds(10)));
    json settings = {{"echolineMonitor",
                      {{"enabled", true},
                       {"specificNodes", {{{"address", "10.81.0.2"}, {"domain", 0}, {"interval", 1}}}}}}};
    if (GetParam())
        settings["management"] = {{"enabled", true}, {"interval", 1}, {"domain", 0}};
    ServicePtr service = startService(dir, settings);
    // The node's state and the state changes it has seen.
    const auto look = [&] {
        std::pair<std::int32_t, std::vector<std::string>> seen{-2, {}};
        auto data = lockData();
        model::Instance* instance = service->current.findInstanceByAddress("10.81.0.2", nullptr);
        if (!instance)
            return seen;
        seen.first = instance->portState;
        for (const event::Event* event : service->events.items())
            if (event->kind == EventKind::portStateChanged && event->instance == instance)
                seen.second.push_back(event->brief);
        return seen;
    };
    // 20 answers, 20 watchdog ticks between them: enough to measure their interval too.
    const bool answered =
        waitFor([&] { return readSeries(*service, "10.81.0.2").offsets.size() >= 20; }, std::chrono::seconds(60));
    const auto whileAnswering = look();
    kill(node, SIGTERM);
    const bool aged = waitFor([&] { return look().first == PortState::passive; }, std::chrono::seconds(90));
    const auto afterwards = look();
    service.reset();
    ASSERT_TRUE(answered) << readFile(dir.file("log"));
    EXPECT_EQ(whileAnswering.first, PortState::master);
    EXPECT_TRUE(whileAnswering.second.empty()) << whileAnswering.second.size() << " changes, first "
                                               << whileAnswering.second.front();
    EXPECT_TRUE(aged);
    ASSERT_EQ(afterwards.second.size(), 1u);
    EXPECT_NE(afterwards.second[0].find("from timeTransmitter to Passive"), std::string::npos) << afterwards.second[0];
}

INSTANTIATE_TEST_SUITE_P(Management, EcholineAnsweredState, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

TEST(EcholineMonitor, NodeAnsweringOnlyLegacyRequestsIsSwitchedOver)
{
    if (auto why = netnsSkipReason({"ip"}); !why.empty())
        QV_LIVE_SKIP() << why;
    Link link;
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    ASSERT_TRUE(startResponder(link, dir, " --legacy-only"));
    ServicePtr service = startService(
        dir, {{"echolineMonitor",
               {{"enabled", true}, {"specificNodes", {{{"address", "10.81.0.2"}, {"domain", 0}, {"interval", 1}}}}}}});
    const bool measured =
        waitFor([&] { return !readSeries(*service, "10.81.0.2").offsets.empty(); }, std::chrono::seconds(30));
    service.reset();
    const std::string log = readFile(dir.file("log"));
    ASSERT_TRUE(measured) << log;
    EXPECT_EQ(occurrences(log, "3 consecutive timeouts of Echoline Monitor requests to 10.81.0.2, switching to legacy mode"),
              1u)
        << log;
    EXPECT_EQ(occurrences(log, "back to recent mode"), 0u);
}

TEST(EcholineMonitor, Ptp4lAsKnownNodeSwitchesBackAndForth)
{
    if (auto why = netnsSkipReason({"ip", "ptp4l"}); !why.empty())
        QV_LIVE_SKIP() << why;
    Link link;
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    writeFile(dir.file("a.cfg"), "[global]\nfree_running 1\ntime_stamping software\nlogAnnounceInterval -2\n"
                                 "logSyncInterval -2\nannounceReceiptTimeout 2\nuds_address /run/" +
                                     link.tag() + "c\n");
    link.start("ptp4l -f " + dir.file("a.cfg") + " -i qm1 -S -4", dir.file("ptp4l.log"));
    ServicePtr service = startService(
        dir, {{"echolineMonitor", {{"enabled", true}, {"knownNodes", {{"enabled", true}, {"interval", 1}}}}}});
    const bool switched = waitFor(
        [&] { return readFile(dir.file("log")).find("back to recent mode") != std::string::npos; },
        std::chrono::seconds(40));
    service.reset();
    const std::string log = readFile(dir.file("log"));
    ASSERT_TRUE(switched) << log << readFile(dir.file("ptp4l.log"));
    EXPECT_LT(log.find("switching to legacy mode"), log.find("switching back to recent mode"));
    EXPECT_NE(log.find("Successfully sent Echoline Monitor request (0, Socket Timestamp) to 10.81.0.2"),
              std::string::npos);
}

TEST(EcholineMonitor, TwoNodesWithByteEqualRequestsAreBothMeasured)
{
    if (auto why = netnsSkipReason({"ip"}); !why.empty())
        QV_LIVE_SKIP() << why;
    Link link;
    ASSERT_EQ(link.error(), "");
    // The responder answers on both addresses; the second has no instance of its own (the
    // node's port is known by its first address), so its results are only logged.
    run("ip -n " + link.peerNamespace() + " addr add 10.81.0.3/24 dev qm1");
    TempDir dir;
    ASSERT_TRUE(startResponder(link, dir));
    // Same domain, same sequenceIds: the requests are byte for byte the same.
    ServicePtr service = startService(
        dir, {{"echolineMonitor",
               {{"enabled", true},
                {"specificNodes",
                 {{{"address", "10.81.0.2"}, {"domain", 0}, {"interval", 1}},
                  {{"address", "10.81.0.3"}, {"domain", 0}, {"interval", 1}}}}}}});
    const bool measured = waitFor(
        [&] {
            return readSeries(*service, "10.81.0.2").offsets.size() >= 4 &&
                   occurrences(readFile(dir.file("log")), "Echoline Monitor response from 10.81.0.3 complete") >= 4;
        },
        std::chrono::seconds(30));
    const Series series = readSeries(*service, "10.81.0.2");
    service.reset();
    ASSERT_TRUE(measured) << readFile(dir.file("log"));
    for (std::size_t i = 0; i < series.offsets.size(); ++i) {
        EXPECT_GT(series.delays[i], 0) << i;
        EXPECT_LE(std::llabs(series.offsets[i]), series.delays[i]) << i;
    }
}

TEST(EcholineMonitor, OwnRequestsAreRecognisedOnHighInterfaceIndexes)
{
    if (auto why = netnsSkipReason({"ip"}); !why.empty())
        QV_LIVE_SKIP() << why;
    // Index 300 minus 129 would be port 171: not recognisable as one of our own.
    Link link(300);
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    ASSERT_TRUE(startResponder(link, dir));
    ServicePtr service = startService(
        dir, {{"echolineMonitor",
               {{"enabled", true}, {"specificNodes", {{{"address", "10.81.0.2"}, {"interval", 1}}}}}}});
    ASSERT_TRUE(waitFor([&] { return !readSeries(*service, "10.81.0.2").offsets.empty(); }, std::chrono::seconds(30)));
    bool probe = false;
    std::uint16_t port = 0;
    {
        auto data = lockData();
        // The requester the node's answers name: our own probe.
        const ClockIdentity own = model::parseClockIdentity("025100290300000" "1");
        if (model::Instance* requester = service->current.findInstance(own, 0xFF7F + 300 % 128, nullptr)) {
            probe = requester->device->isProbe;
            port = requester->portNumber;
        }
    }
    service.reset();
    EXPECT_TRUE(probe) << readFile(dir.file("log"));
    EXPECT_EQ(port, 0xFF7F + 300 % 128);
}

TEST(EcholineMonitor, RequestWithoutSendStampIsWarnedAboutAndRetried)
{
    if (auto why = netnsSkipReason({"ip"}); !why.empty())
        QV_LIVE_SKIP() << why;
    Link link;
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    // Nobody has 10.81.0.9: the request waits for its neighbour and never reaches the
    // device, so no send stamp comes.
    ServicePtr service = startService(
        dir, {{"echolineMonitor",
               {{"enabled", true}, {"specificNodes", {{{"address", "10.81.0.9"}, {"interval", 1}}}}}}});
    const std::string warning =
        "Could not send Echoline Monitor request (0) to 10.81.0.9: No route to host or tx timestamp not available";
    const bool retried =
        waitFor([&] { return occurrences(readFile(dir.file("log")), warning) >= 2; }, std::chrono::seconds(15));
    service.reset();
    const std::string log = readFile(dir.file("log"));
    EXPECT_TRUE(retried) << log;
    // Nothing was recorded, so nothing timed out.
    EXPECT_EQ(log.find("timed out"), std::string::npos) << log;
}

TEST(EcholineMonitor, HardwareStampsWantedOnVethAreNotSupported)
{
    if (auto why = netnsSkipReason({"ip"}); !why.empty())
        QV_LIVE_SKIP() << why;
    Link link;
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    ServicePtr service = startService(
        dir, {{"hardwareTimestamps", true},
              {"echolineMonitor",
               {{"enabled", true}, {"specificNodes", {{{"address", "10.81.0.2"}, {"interval", 1}}}}}}});
    const bool logged = waitFor(
        [&] {
            return readFile(dir.file("log")).find(
                       "Hardware timestamping of Echoline Monitor packets is not supported on interface qm0") !=
                   std::string::npos;
        },
        std::chrono::seconds(10));
    service.reset();
    EXPECT_TRUE(logged) << readFile(dir.file("log"));
}

} // namespace
} // namespace qv2::test
