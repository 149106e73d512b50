// quorvane-service capturing live from real ptp4l clocks in network namespaces of its own:
// the initialisation phase holds back the detection events, its end reports the model,
// SIGPIPE is ignored and SIGTERM stops the service.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "support/TestSupport.h"

namespace qv2::test {
namespace {

TEST(CaptureLive, ServiceDetectsPtp4lClocksAfterTheInitialisationPhase)
{
    if (auto why = netnsSkipReason({"ptp4l"}); !why.empty())
        QV_LIVE_SKIP() << why;
    TempDir dir;
    const std::string tag = "qvcap" + std::to_string(getpid());
    NetnsGuard guard(tag, {"-a", "-b"});
    const std::string b = tag + "-b";
    writeFile(dir.file("config.json"),
              R"({"logging": {"standardStreams": {"enabled": true, "severity": "info"}, "syslog": {"enabled": false}},
                  "api": {"http": {"enabled": false}},
                  "capture": {"interfaces": ["e-b"], "initDuration": 5}})");
    const std::string service = std::string(QV_BINARY_DIR) + "/quorvane-service";
    const std::string out = dir.file("out.txt");
    writeFile(dir.file("run.sh"),
              "set -e\n" + ptp4lPairScript(dir, tag, "10.77.0") +
              "set +e\n"
              // Both clocks are talking before the service starts, however slow the build.
              "sleep 3\n"
              "ip netns exec " + b + " " + service + " -c " + dir.file("config.json") + " -s " + dir.file("store.json") +
              " </dev/null >" + out + " 2>&1 &\n"
              "p=$!\n"
              "for i in $(seq 200); do grep -q 'scopes detected' " + out + " && break; sleep 0.1; done\n"
              "sleep 0.5; kill -PIPE $p; sleep 0.5\n"
              "if kill -0 $p 2>/dev/null; then echo alive-after-sigpipe; fi\n"
              "kill -TERM $p\n"
              "for i in $(seq 20); do kill -0 $p 2>/dev/null || break; sleep 0.1; done\n"
              "if kill -0 $p 2>/dev/null; then echo still-running; kill -9 $p; fi\n"
              "wait $p; echo status=$?\n");
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    const std::string log = readFile(out);
    EXPECT_NE(result.find("alive-after-sigpipe"), std::string::npos) << result << log;
    EXPECT_EQ(result.find("still-running"), std::string::npos) << result << log;
    EXPECT_NE(result.find("status=0"), std::string::npos) << result << log;

    const std::size_t started = log.find("Live capture on interface e-b started");
    const std::size_t finished = log.find("quorvane-service initialization finished.");
    ASSERT_NE(started, std::string::npos) << log;
    ASSERT_NE(finished, std::string::npos) << log;
    // Both clocks were found during the phase, whose detection events were held back.
    EXPECT_NE(log.find("PTP instances running on 2 devices in 1 scopes detected", finished), std::string::npos)
        << log;
    EXPECT_EQ(log.find("New PTP device"), std::string::npos) << log;
    const std::size_t last = log.rfind('\n', log.size() - 2);
    EXPECT_NE(log.substr(last + 1).find("quorvane-service stopped"), std::string::npos) << log;
}

} // namespace
} // namespace qv2::test
