// Deaths behind a ptp4l boundary clock, as the service reports them with its management
// sender on. Bridge A holds grandmaster g (priority1 100) and port 1 of a two-port
// boundary clock bc (120); bridge B holds its port 2 and a slave-only clock s. The service
// captures on one bridge: what lies beyond bc it knows only from the management answers bc
// relays, and each of those ports must age once the answers that name it stop. On a flat
// segment, a better grandmaster's arrival must move the slave's grandmaster once, when
// ptp4l moves it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/BoundaryLab.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

constexpr const char* g = "025100fffe000901";
constexpr const char* bc = "025100fffe000902";
constexpr const char* s = "025100fffe000904";
constexpr int interval = 2;

// Announces every second with a receipt time-out of 3: ptp4l's clocks notice a death within
// 3 to 4 s, and the service's time-outs are a few seconds more. Each bound below is some
// ten times that, for a loaded machine; on a fault the wait ends empty.
constexpr int bound = 45;

std::string twoBridgeLab(const std::string& tag, const TempDir& dir)
{
    const std::vector<LabClock> clocks = {
        {"g", "100", "0", {{"g", "br0", "02:51:00:00:09:01"}}},
        {"bc", "120", "0", {{"bc1", "br0", "02:51:00:00:09:02"}, {"bc2", "br1", "02:51:00:00:09:03"}}},
        {"s", "255", "1", {{"s", "br1", "02:51:00:00:09:04"}}},
    };
    return labScript(tag, dir, {"br0", "br1"}, clocks, interval) + "start g; start bc; start s\n";
}

// Waits for the service to know port (clock:port number) and then for three more cycles, so
// that every clock has answered.
std::string settled(const std::string& port)
{
    return "await 120 'on " + port + " detected' || echo missing=" + port + "\nsleep " + std::to_string(3 * interval + 2) +
           "\n";
}

// The port's state event to a state that sends nothing: a silent master ages to Passive, a
// silent receiver to Unknown.
std::string left(const std::string& port)
{
    return port + ") state changed from [A-Za-z]* to \\(Unknown\\|Passive\\|Listening\\|Faulty\\|Disabled\\)";
}

// Prints the lab's logs when the test has failed, however it ends.
struct LogsOnFailure {
    const TempDir& dir;
    ~LogsOnFailure()
    {
        if (!::testing::Test::HasFailure())
            return;
        // Without the management sender's and the servo's routine lines.
        for (const char* name : {"service-br0.out", "service-br0.log", "service-br1.out", "service-br1.log", "g.log",
                                 "bc.log", "s.log", "n.log"}) {
            std::cout << "--- " << name << "\n";
            std::istringstream lines(readFile(dir.file(name)));
            for (std::string line; std::getline(lines, line);)
                if (line.find("interval expired") == std::string::npos && line.find(" rms ") == std::string::npos)
                    std::cout << line << "\n";
        }
    }
};

// Upstream, on A: s is heard only through bc's relayed answers; then bc's port 2 is too.
TEST(BoundaryClockLab, UpstreamPortsKnownFromRelayedAnswersAge)
{
    if (auto why = netnsSkipReason({"ptp4l"}); !why.empty())
        QV_LIVE_SKIP() << why;
    TempDir dir;
    const std::string tag = "qvbu" + std::to_string(getpid());
    NetnsGuard guard(tag, {"-g", "-bc", "-s", "-br"});
    LogsOnFailure logs{dir};
    const std::string script = twoBridgeLab(tag, dir) + "monitor br0\n" + settled(std::string(s) + ":00001") +
                               "die s\ntook slave " + std::to_string(bound) + " '" + left(std::string(s) + ":00001") +
                               "'\ndie bc\ntook port2 " + std::to_string(bound) + " '" +
                               left(std::string(bc) + ":00002") + "'\nstop_monitor\n";
    writeFile(dir.file("run.sh"), script);
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    ASSERT_NE(result.find("status=0"), std::string::npos) << result;
    ASSERT_EQ(result.find("missing="), std::string::npos) << result;
    const double slave = labSeconds(result, "slave"), port2 = labSeconds(result, "port2");
    std::cout << "upstream: dead slave left its state after " << slave << " s, bc's port 2 after " << port2
              << " s (-1: not within " << bound << " s)\n";
    EXPECT_GE(slave, 0) << result;
    EXPECT_GE(port2, 0) << result;
}

// Downstream, on B: g and bc's port 1 are known only from relayed answers. bc dies while g
// lives on, unreachable: the scope has no grandmaster, and bc's port 1 and g age. bc comes
// back; then g dies and bc takes over: one changeover, from g to bc, and none back.
TEST(BoundaryClockLab, DownstreamBoundaryClocksDeathAgesWhatLiesBeyondAndItsTakeoverIsOneChangeover)
{
    if (auto why = netnsSkipReason({"ptp4l"}); !why.empty())
        QV_LIVE_SKIP() << why;
    TempDir dir;
    const std::string tag = "qvbd" + std::to_string(getpid());
    NetnsGuard guard(tag, {"-g", "-bc", "-s", "-br"});
    LogsOnFailure logs{dir};
    const std::string changeover = "Grandmaster in scope ";
    const std::string limit = std::to_string(bound);
    const std::string script =
        // g may be the scope's first grandmaster, with no changeover to it.
        twoBridgeLab(tag, dir) + "monitor br1\nawait 120 'on " + g + ":00001 detected' || echo missing=g\n" +
        settled(std::string(bc) + ":00001") + "die bc\ntook none " + limit + " '" + changeover + ".* to none'\n" +
        "took port1 " + limit + " '" + left(std::string(bc) + ":00001") + "'\ntook g " + limit + " '" +
        left(std::string(g) + ":00001") + "'\n" +
        // Back, bc relays g again.
        "mark\nstart bc\nawait 60 '" + changeover + ".* to .*" + g + "' || echo missing=return\nsleep " +
        std::to_string(3 * interval + 2) + "\ndie g\ntook takeover " + limit + " '" + changeover + ".* to .*" + bc +
        "'\nsleep " + std::to_string(3 * interval + 4) + "\nsince '" + changeover + "'\nstop_monitor\n";
    writeFile(dir.file("run.sh"), script);
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    ASSERT_NE(result.find("status=0"), std::string::npos) << result;
    const double none = labSeconds(result, "none"), port1 = labSeconds(result, "port1");
    const double gone = labSeconds(result, "g"), takeover = labSeconds(result, "takeover");
    const std::vector<std::string> lines = labLines(result);
    std::cout << "downstream: after bc's death, to none " << none << " s, its port 1 left " << port1 << " s, g left "
              << gone << " s; after g's death, changeover to bc " << takeover << " s, " << lines.size()
              << " changeover(s) then (-1: not within " << bound << " s)\n";
    EXPECT_GE(none, 0) << result;
    EXPECT_GE(port1, 0) << result;
    EXPECT_GE(gone, 0) << result;
    ASSERT_EQ(result.find("missing="), std::string::npos) << result;
    EXPECT_GE(takeover, 0) << result;
    // One changeover, from the dead grandmaster to the boundary clock; none back.
    ASSERT_EQ(lines.size(), 1u) << result;
    // Named by its address and identity, or by its identity alone.
    const std::size_t to = lines[0].find(" to ");
    ASSERT_NE(to, std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string("from ") + g), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(bc, to), std::string::npos) << lines[0];
}

// gm1 (priority1 100) leads slave s; n (50) joins. ptp4l moves s to n once, some 4 s after
// n's first announce; the service, asking every second, must report s's grandmaster quality
// change once, and not before ptp4l's switch. n comes once s follows gm1 in the service.
// The script notes whether ptp4l's log already held the switch when the service's first
// event for s appeared.
TEST(BetterGrandmaster, SlavesGrandmasterChangesOnceNoEarlierThanPtp4lSwitches)
{
    if (auto why = netnsSkipReason({"ptp4l"}); !why.empty())
        QV_LIVE_SKIP() << why;
    TempDir dir;
    const std::string tag = "qvbg" + std::to_string(getpid());
    NetnsGuard guard(tag, {"-g", "-s", "-n", "-br"});
    LogsOnFailure logs{dir};
    const std::vector<LabClock> clocks = {{"g", "100", "0", {{"g", "br0", "02:51:00:00:0a:01"}}},
                                          {"s", "255", "1", {{"s", "br0", "02:51:00:00:0a:04"}}},
                                          {"n", "50", "0", {{"n", "br0", "02:51:00:00:0a:05"}}}};
    const std::string slave = "025100fffe000a04", first = "025100fffe000a01", newcomer = "025100fffe000a05";
    const std::string quality = slave + ":00001) grandmaster quality changed";
    const std::string following = "selected best master clock 025100.fffe.000a01";
    const std::string switched = "selected best master clock 025100.fffe.000a05";
    std::string script = labScript(tag, dir, {"br0"}, clocks, 1) +
                         "start g; start s\nmonitor br0\nawait 120 'on " + slave +
                         ":00001 detected' || echo missing=s\n"
                         // s first follows g, in ptp4l and then in the service: its state
                         // leaves Listening, and its grandmaster moves from itself to g unless
                         // the service learnt it with g already.
                         "for i in $(seq 600); do grep -q '" + following + "' " + dir.file("s.log") +
                         " && break; sleep 0.1; done\nawait 60 '" + slave +
                         ":00001) state changed from Listening' || echo missing=following\nawait 5 '" + quality +
                         ".*->" + first + "'\nsleep 1\nmark\nstart n\n"
                         "for i in $(seq 900); do\n"
                         "  if tail -n +$((from + 1)) $log | grep -q '" + quality + "'; then\n"
                         "    grep -q '" + switched + "' " + dir.file("s.log") + " || echo early=1; break; fi\n"
                         "  sleep 0.1; done\n"
                         "for i in $(seq 600); do grep -q '" + switched + "' " + dir.file("s.log") +
                         " && break; sleep 0.1; done\n"
                         "grep -q '" + switched + "' " + dir.file("s.log") + " || echo missing=switch\n"
                         "sleep 8\nsince '" + quality + "'\nstop_monitor\n";
    writeFile(dir.file("run.sh"), script);
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    ASSERT_NE(result.find("status=0"), std::string::npos) << result;
    ASSERT_EQ(result.find("missing="), std::string::npos) << result;
    const std::vector<std::string> lines = labLines(result);
    std::cout << "better grandmaster at management 1 s: " << lines.size() << " grandmaster quality event(s) for s"
              << (result.find("early=1") != std::string::npos ? ", the first before ptp4l's switch" : "") << "\n";
    EXPECT_EQ(result.find("early=1"), std::string::npos) << result;
    ASSERT_EQ(lines.size(), 1u) << result;
    EXPECT_NE(lines[0].find("->" + newcomer), std::string::npos) << lines[0];
}

} // namespace
} // namespace qv2::test
