// A grandmaster's death as the service reports it, against real ptp4l clocks, each in a namespace of its own on one bridge;
// the service captures on the bridge. A grandmaster that lived only some 20 s (about ten
// announces) must age as fast as any other, on its first life as on a later one, and a
// failover must be one changeover from the old grandmaster to the new, with the management
// sender on as with it off; a grandmaster's restart with it on is one changeover to none
// and one back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "support/FailoverNetwork.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

constexpr const char* changeoverLine = "info: Grandmaster in scope ";

// The script's shell function "start <name>" starts a clock and leaves its PID in
// pid_<name>; "service" starts quorvane-service in the bridge's namespace (PID in $p);
// "heard <clock id>" waits (up to 60 s) until the service has seen that clock;
// "await_changeover <n>" waits (up to 120 s) until the service has logged more than n
// changeovers; "after_kill <pid>" kills a clock, waits for the first changeover after
// that, waits "settle" seconds more and prints "changeover-after=<ms>" and the log's
// changeover lines since the kill, each after "since-kill: "; "until_after_kill <s>" waits
// until s seconds after the last kill.
// "after_restart <name>" kills a clock and starts it again at once, and does the same as
// after_kill up to the second changeover; "wait_log <text>" waits (up to 120 s) until the
// log holds text.
std::string networkScript(const std::string& tag, const TempDir& dir, const std::vector<BridgedClock>& clocks,
                          bool management, int managementInterval, int logAnnounceInterval)
{
    writeFile(dir.file("config.json"),
              R"({"logging": {"standardStreams": {"enabled": false}, "syslog": {"enabled": false},
                              "file": {"enabled": true, "severity": "info", "filename": ")" +
                  dir.file("service.log") + R"("}},
                  "api": {"http": {"enabled": false}},
                  "capture": {"interfaces": [{"name": "br0", "management": {"enabled": )" +
                  (management ? "true" : "false") + R"(, "interval": )" + std::to_string(managementInterval) +
                  R"(}}], "initDuration": 0}})");
    std::string script = bridgedClocksScript(tag, dir, clocks, logAnnounceInterval);
    const std::string log = dir.file("service.log");
    script += "start() { ip netns exec " + tag + "-$1 ptp4l -i e-$1 -S -2 -f " + dir.path() +
              "/$1.cfg >/dev/null 2>&1 & eval pid_$1=$!; }\n"
              "service() { ip netns exec " + tag + "-br " + std::string(QV_BINARY_DIR) +
              "/quorvane-service -c " + dir.file("config.json") + " -s " + dir.file("store.json") +
              " </dev/null >/dev/null 2>&1 & p=$!; }\n"
              "changeovers() { grep -c '" + changeoverLine + "' " + log + " 2>/dev/null || true; }\n"
              "heard() { for i in $(seq 120); do grep -q \"($1) detected\" " + log +
              " 2>/dev/null && break; sleep 0.5; done; }\n"
              "await_changeover() { for i in $(seq 240); do [ \"$(changeovers)\" -gt \"$1\" ] && break; sleep 0.5; "
              "done; }\n"
              "after_kill() {\n"
              "  before=$(changeovers); kill -9 $1; t0=$(date +%s%N)\n"
              "  await_changeover $before\n"
              "  t1=$(date +%s%N); sleep $settle\n"
              "  echo changeover-after=$(( (t1 - t0) / 1000000 ))ms\n"
              "  grep '" + changeoverLine + "' " + log + " | tail -n +$((before + 1)) | sed 's/^/since-kill: /'\n"
              "}\n"
              "until_after_kill() { while [ $(( ($(date +%s%N) - t0) / 1000000000 )) -lt $1 ]; do sleep 0.2; done; }\n"
              "after_restart() {\n"
              "  before=$(changeovers); eval kill -9 \\$pid_$1; start $1\n"
              "  for i in $(seq 240); do [ \"$(changeovers)\" -gt \"$((before + 1))\" ] && break; sleep 0.5; done\n"
              "  sleep $settle\n"
              "  grep '" + changeoverLine + "' " + log + " | tail -n +$((before + 1)) | sed 's/^/since-kill: /'\n"
              "}\n"
              "wait_log() { for i in $(seq 240); do grep -q \"$1\" " + log + " 2>/dev/null && break; sleep 0.5; done; }\n"
              "stop() { kill -TERM $p; for i in $(seq 50); do kill -0 $p 2>/dev/null || break; sleep 0.1; done\n"
              "  wait $p; echo status=$?; }\nset +e\n";
    return script;
}

std::vector<std::string> sinceKill(const std::string& result)
{
    std::vector<std::string> lines;
    for (std::size_t at = result.find("since-kill: "); at != std::string::npos; at = result.find("since-kill: ", at + 1))
        lines.push_back(result.substr(at, result.find('\n', at) - at));
    return lines;
}

// The kill-to-changeover times of the script's after_kill calls, in order.
std::vector<double> changeoverTimes(const std::string& result)
{
    std::vector<double> seconds;
    for (std::size_t at = result.find("changeover-after="); at != std::string::npos;
         at = result.find("changeover-after=", at + 1))
        seconds.push_back(std::stod(result.substr(at + 17)) / 1000.0);
    return seconds;
}

double secondsToChangeover(const std::string& result)
{
    const std::vector<double> seconds = changeoverTimes(result);
    return seconds.empty() ? -1 : seconds.front();
}

class GrandmasterFailover : public ::testing::TestWithParam<bool> {};

// The grandmaster runs some 20 s at ptp4l's default announce interval (2 s), so fewer than
// 16 announces: it still ages by its announce interval, not after 150 s.
TEST_P(GrandmasterFailover, ShortLivedGrandmasterAgesWithinAFewAnnounceTimeouts)
{
    if (auto why = netnsSkipReason({"ptp4l"}); !why.empty())
        QV_LIVE_SKIP() << why;
    const bool management = GetParam();
    TempDir dir;
    const std::string tag = "qvsl" + std::to_string(getpid()) + (management ? "m" : "p");
    NetnsGuard guard(tag, {"-g", "-c", "-br"});
    const std::vector<BridgedClock> clocks = {{"g", "100", "0", "02:51:00:00:01:0a"},
                                              {"c", "255", "1", "02:51:00:00:01:0c"}};
    // Answers every 2 s: a stale one would bring the dead grandmaster back within the wait.
    std::string script = networkScript(tag, dir, clocks, management, 2, 1);
    script += "settle=5\nstart c\nservice\nsleep 2\nstart g\nsleep 20\nafter_kill $pid_g\nstop\nkill $pid_c\n";
    writeFile(dir.file("run.sh"), script);
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    ASSERT_NE(result.find("status=0"), std::string::npos) << result;
    const std::vector<std::string> lines = sinceKill(result);
    const double seconds = secondsToChangeover(result);
    std::cout << "grandmaster lived 20 s, management " << (management ? "on" : "off") << ": changeover " << seconds
              << " s after the kill, " << lines.size() << " changeover(s)\n";
    ASSERT_EQ(lines.size(), 1u) << result;
    EXPECT_NE(lines[0].find("(025100fffe00010a) to none"), std::string::npos) << lines[0];
    // Ten announce intervals at most, against the 150 s for kinds with no known interval;
    // the bound leaves room for a loaded machine.
    EXPECT_LT(seconds, 60.0) << result;
}

// gm1 (priority1 100) leads with c following; s (60) takes over for some 20 s, dies, comes
// back for another 20 s and dies again. Its second life must age as fast as its first: the
// silence between its lives is no announce interval. s restarts 35 s after its kill, so its
// announces pause for some 40 s (the last went up to 2 s before the kill, and it listens a
// few seconds before it announces again); a mean of its 16 newest arrivals across that
// pause reads 4 s.
TEST_P(GrandmasterFailover, ReturningGrandmasterAgesAsOnItsFirstLife)
{
    if (auto why = netnsSkipReason({"ptp4l"}); !why.empty())
        QV_LIVE_SKIP() << why;
    const bool management = GetParam();
    TempDir dir;
    const std::string tag = "qvrl" + std::to_string(getpid()) + (management ? "m" : "p");
    NetnsGuard guard(tag, {"-g", "-s", "-c", "-br"});
    const std::vector<BridgedClock> clocks = {{"g", "100", "0", "02:51:00:00:03:0a"},
                                              {"s", "60", "0", "02:51:00:00:03:0b"},
                                              {"c", "255", "1", "02:51:00:00:03:0c"}};
    std::string script = networkScript(tag, dir, clocks, management, 2, 1);
    // gm1 is the scope's first grandmaster once the service has heard it (it sends only as
    // Master); each life of s begins with its changeover.
    const std::string life = "before=$(changeovers); start s; await_changeover $before; sleep 20\n"
                             "after_kill $pid_s\n";
    script += "settle=3\nstart g\nstart c\nservice\nheard 025100fffe00030a\n" + life + "until_after_kill 35\n" + life +
              "stop\nkill $pid_g $pid_c\n";
    writeFile(dir.file("run.sh"), script);
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    ASSERT_NE(result.find("status=0"), std::string::npos) << result;
    const std::vector<double> seconds = changeoverTimes(result);
    ASSERT_EQ(seconds.size(), 2u) << result;
    std::cout << "returning grandmaster, management " << (management ? "on" : "off") << ": changeover " << seconds[0]
              << " s after the first kill, " << seconds[1] << " s after the second\n";
    // Each kill: one changeover, from s back to gm1.
    const std::vector<std::string> lines = sinceKill(result);
    ASSERT_EQ(lines.size(), 2u) << result;
    for (const std::string& line : lines) {
        EXPECT_NE(line.find("(025100fffe00030b) to "), std::string::npos) << line;
        EXPECT_NE(line.find("(025100fffe00030a)"), std::string::npos) << line;
    }
    // Announces every 2 s: the time-out is 10 s after the last one, which left up to 2 s
    // before the kill. A silence taken for an interval doubled it or more.
    EXPECT_LT(seconds[1], 15.0) << result;
}

// gm2 (priority1 50) leads, gm1 (100) stands by, c follows gm2. gm2 dies: gm1 announces
// as master before gm2 ages out, so the scope moves from gm2 to gm1 in one changeover.
TEST_P(GrandmasterFailover, FailoverIsOneChangeoverFromTheOldGrandmasterToTheNew)
{
    if (auto why = netnsSkipReason({"ptp4l"}); !why.empty())
        QV_LIVE_SKIP() << why;
    const bool management = GetParam();
    TempDir dir;
    const std::string tag = "qvfo" + std::to_string(getpid()) + (management ? "m" : "p");
    NetnsGuard guard(tag, {"-h", "-g", "-c", "-br"});
    const std::vector<BridgedClock> clocks = {{"h", "50", "0", "02:51:00:00:02:0b"},
                                              {"g", "100", "0", "02:51:00:00:02:0a"},
                                              {"c", "255", "1", "02:51:00:00:02:0c"}};
    // Announces every second: gm1 is master 3 to 4 s after gm2's last announce, gm2 ages
    // after 10 s. Management at its default of 30 s: gm1's state is the one its answer
    // gave before the kill, and no later answer comes in time to make it Master.
    std::string script = networkScript(tag, dir, clocks, management, 30, 0);
    // The kill falls 40 s after the start, between two management cycles (every 30 s).
    script += "settle=8\nstart h\nstart g\nstart c\nservice\nsleep 40\nafter_kill $pid_h\nstop\n"
              "kill $pid_g $pid_c\n";
    writeFile(dir.file("run.sh"), script);
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    ASSERT_NE(result.find("status=0"), std::string::npos) << result;
    const std::vector<std::string> lines = sinceKill(result);
    std::cout << "failover, management " << (management ? "on" : "off") << ": changeover "
              << secondsToChangeover(result) << " s after the kill, " << lines.size() << " changeover(s)\n";
    ASSERT_EQ(lines.size(), 1u) << result;
    EXPECT_NE(lines[0].find("(025100fffe00020b) to "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("(025100fffe00020a)"), std::string::npos) << lines[0];
}

// gm1 is the only grandmaster, with a slave, and the management sender asks every 2 s. Its
// ptp4l is restarted: Listening about 7 s, then Master again. Its own answers give those
// states, while the slave's parent data set still names it until the slave's own receipt
// time-out: exactly the two true changeovers, to none and back.
TEST(GrandmasterRestart, WithManagementIsTheTwoTrueChangeovers)
{
    if (auto why = netnsSkipReason({"ptp4l"}); !why.empty())
        QV_LIVE_SKIP() << why;
    TempDir dir;
    const std::string tag = "qvrs" + std::to_string(getpid());
    NetnsGuard guard(tag, {"-g", "-c", "-br"});
    const std::vector<BridgedClock> clocks = {{"g", "100", "0", "02:51:00:00:03:0a"},
                                              {"c", "255", "1", "02:51:00:00:03:0c"}};
    std::string script = networkScript(tag, dir, clocks, true, 2, 1);
    // Over ten announces in its first life (24 s at 2 s), so that the second life's first
    // announces, the same bytes under the same sequence ids, are not taken for duplicates.
    script += "settle=8\nstart c\nstart g\nservice\nwait_log 'instance running.*025100fffe00030a'\nsleep 24\n"
              "after_restart g\nstop\nkill $pid_g $pid_c\n";
    writeFile(dir.file("run.sh"), script);
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    ASSERT_NE(result.find("status=0"), std::string::npos) << result;
    const std::vector<std::string> lines = sinceKill(result);
    std::cout << "grandmaster restart, management every 2 s: " << lines.size() << " changeover(s)\n";
    ASSERT_EQ(lines.size(), 2u) << result << readFile(dir.file("service.log"));
    EXPECT_NE(lines[0].find("(025100fffe00030a) to none"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("from none to "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("(025100fffe00030a)"), std::string::npos) << lines[1];
}

INSTANTIATE_TEST_SUITE_P(Management, GrandmasterFailover, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

} // namespace
} // namespace qv2::test
