// quorvane-service measuring a node with the Echoline Monitor, read back over the REST API
// with curl: the program runs in this process's own network namespace, the test responder
// at the other end of a veth pair.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/TestSupport.h"
#include "support/VethLink.h"

namespace qv2::test {
namespace {

using nlohmann::json;

// Measures one responder over two transports and checks the results through the service's HTTP
// interface. The responder must report ready before the service starts; the test then polls until
// both instances hold enough samples, takes its snapshots, stops the service and only then judges
// them. Failed requests turn into JSON values of the wrong type rather than exceptions, so polling
// simply tries again until its time is up.
const std::string program = QV_BINARY_DIR "/quorvane-service";
const std::string responder = QV_BINARY_DIR "/tests/echoline-responder";

json get(const std::string& path)
{
    // The port must match the one in the configuration below. The single quotes keep the shell
    // from expanding the * and $ that callers put in the path. An empty or broken reply parses to
    // a discarded value, so callers test the type before using it.
    const std::string body = run("curl -s --max-time 5 -u quorvane:vemp 'http://127.0.0.1:18081" + path + "'");
    return json::parse(body, nullptr, false);
}

// The instance with this address in the instance list, or null.
json instanceAt(const std::string& address)
{
    // The type checks matter while the service is still starting: value() throws on anything that
    // isn't an object.
    const json list = get("/api/current/instances/*");
    if (list.is_array())
        for (const json& instance : list)
            if (instance.is_object() && instance.value("address", "") == address)
                return instance;
    return nullptr;
}

TEST(EcholineService, SamplesOverUdpAndEthernetReachTheApi)
{
    if (auto why = netnsSkipReason({"ip", "curl"}); !why.empty())
        QV_LIVE_SKIP() << why;
    Link link;
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    link.start(responder + " -i qm1 --utc-offset 37", dir.file("responder.log"));
    ASSERT_TRUE(waitFor([&] { return readFile(dir.file("responder.log")).find("ready") != std::string::npos; },
                        std::chrono::seconds(10)));
    // Both nodes are the same responder, reached once by IPv4 address and once by MAC address. The
    // delay threshold of 1 is low enough for an ordinary measurement to exceed it, which produces
    // the event checked at the end.
    const json config = {
        {"logging",
         {{"standardStreams", {{"enabled", false}}},
          {"syslog", {{"enabled", false}}},
          {"file", {{"enabled", true}, {"severity", "debug"}, {"filename", dir.file("service.log")}}}}},
        {"api", {{"http", {{"enabled", true}, {"port", 18081}}}}},
        {"statistics", {{"thresholds", {{{"metric", "measuredDelay"}, {"severity", "warning"}, {"threshold", 1}}}}}},
        {"capture",
         {{"initDuration", 0},
          {"interfaces",
           {{{"name", "qm0"},
             {"echolineMonitor",
              {{"enabled", true},
               {"specificNodes",
                {{{"address", "10.81.0.2"}, {"domain", 0}, {"interval", 1}},
                 {{"address", "02:51:00:00:00:02"}, {"domain", 0}, {"interval", 1}}}}}}}}}}}};
    writeFile(dir.file("config.json"), config.dump());
    writeFile(dir.file("store.json"), "{}");
    // The shell puts the service in the background and prints its process ID; the service's own
    // output goes to a file, leaving the ID as the only text to convert.
    const pid_t service = static_cast<pid_t>(std::atoi(
        run(program + " -c " + dir.file("config.json") + " -s " + dir.file("store.json") + " </dev/null >" +
            dir.file("out.txt") + " 2>&1 & echo $!")
            .c_str()));
    // atoi gives 0 when there is no number, and kill with 0 would signal the test's own process
    // group.
    ASSERT_GT(service, 0);
    // Three samples on each transport.
    const auto sampled = [&](const std::string& address) {
        // An instance with id 3 is read from /api/current/instances/$3/statistics/measuredOffset.
        // Until the instance exists the result is null, which counts as not yet sampled.
        const json series = [&] {
            const json instance = instanceAt(address);
            return instance.is_object() ? get("/api/current/instances/$" + std::to_string(instance.value("id", -1)) +
                                              "/statistics/measuredOffset")
                                        : json();
        }();
        return series.is_array() && series.size() >= 3;
    };
    const bool measured = waitFor([&] { return sampled("10.81.0.2") && sampled("02:51:00:00:00:02"); },
                                  std::chrono::seconds(30));
    // Taken before SIGTERM, since the interface disappears with the process.
    const json udp = instanceAt("10.81.0.2");
    const json ethernet = instanceAt("02:51:00:00:00:02");
    const json events = get("/api/events/*");
    kill(service, SIGTERM);
    // The service was started by the shell and is not a child of this process, so waitpid can't be
    // used; signal 0 only tests whether it still exists.
    waitFor([&] { return kill(service, 0) != 0; }, std::chrono::seconds(10));
    // Asserted after the stop, so a failed measurement doesn't leave the service running.
    ASSERT_TRUE(measured) << readFile(dir.file("service.log")) << readFile(dir.file("out.txt"));
    for (const json& instance : {udp, ethernet}) {
        ASSERT_TRUE(instance.is_object());
        // The fallback values here and below are chosen to fail: a missing field reads as true, as
        // 2^40 for the offset, or as 0 for the delay.
        EXPECT_EQ(instance.value("measuredOffsetHwTimestamp", true), false) << instance.dump();
        // The node's stamps are 37 s ahead (TAI); its UTC offset from the answers takes them back.
        const std::int64_t offset = instance.value("measuredOffsetReal", std::int64_t{1} << 40);
        EXPECT_LT(std::llabs(offset), 100000) << instance.dump();
        EXPECT_GT(instance.value("measuredDelayReal", std::int64_t{0}), 0) << instance.dump();
    }
    bool exceeded = false;
    if (events.is_array())
        for (const json& event : events)
            exceeded |= event.is_object() && event.value("event", "") == "Measured Delay Threshold Exceeded";
    EXPECT_TRUE(exceeded) << events.dump();  // metricThresholdExceeded
}

} // namespace
} // namespace qv2::test
