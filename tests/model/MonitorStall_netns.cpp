// A stall of the monitor is no silence of the network: the service is stopped (SIGSTOP) for
// 45 s and continued, against real ptp4l clocks on one bridge with management on. Nothing
// happened on the network: no event. The grandmaster killed during the stop: one
// changeover, dated at the capture time its silence showed, within the stop. Behind a
// boundary clock, where ports are known only from the answers it relays, neither a stop
// (cycles not sent are none missed), nor a stop long enough for the ring to lose frames, nor
// restarts of a Layer 2 capture raise an event; a slave that dies during a stop leaves once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/BoundaryLab.h"
#include "support/FailoverNetwork.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

// gm (priority1 100) leads, bk (150) stands by, sl follows; announces every second.
// The script stops the service 15 s after it heard gm, for 45 s; with kill, gm dies 10 s
// into the stop. It prints the stop's and the continuation's times ("stopped=", "continued="
// in s), the log lines written after the stop ("after-stop: ") and the events ("events=").
std::string stallScript(const std::string& tag, const TempDir& dir, bool kill)
{
    const std::vector<BridgedClock> clocks = {{"g", "100", "0", "02:51:00:00:04:0a"},
                                              {"b", "150", "0", "02:51:00:00:04:0b"},
                                              {"s", "255", "1", "02:51:00:00:04:0c"}};
    const std::string log = dir.file("service.log");
    writeFile(dir.file("config.json"),
              R"({"logging": {"standardStreams": {"enabled": false}, "syslog": {"enabled": false},
                              "file": {"enabled": true, "severity": "info", "filename": ")" + log + R"("}},
                  "api": {"http": {"enabled": true, "port": 18452}},
                  "capture": {"interfaces": [{"name": "br0", "management": {"enabled": true, "interval": 2}}],
                              "initDuration": 0}})");
    std::string script = bridgedClocksScript(tag, dir, clocks, 0);
    script += "start() { ip netns exec " + tag + "-$1 ptp4l -i e-$1 -S -2 -f " + dir.path() +
              "/$1.cfg >/dev/null 2>&1 & eval pid_$1=$!; }\n"
              "ip netns exec " + tag + "-br " + std::string(QV_BINARY_DIR) + "/quorvane-service -c " +
              dir.file("config.json") + " -s " + dir.file("store.json") + " </dev/null >/dev/null 2>&1 & p=$!\n"
              "set +e\nstart g; start b; start s\n"
              "for i in $(seq 120); do grep -q '(025100fffe00040a) detected' " + log +
              " 2>/dev/null && break; sleep 0.5; done\n"
              "sleep 15\nmark=$(wc -l < " + log + ")\n"
              "kill -STOP $p; echo stopped=$(date +%s.%N)\n";
    script += kill ? "sleep 10; kill -9 $pid_g; echo killed=$(date +%s.%N); sleep 35\n" : "sleep 45\n";
    // The backlog is read at once; a departure in it shows as the frames come in, and one
    // judged on the wall clock afterwards would come within a few announce time-outs.
    script += "kill -CONT $p; echo continued=$(date +%s.%N); sleep 15\n"
              "tail -n +$((mark + 1)) " + log + " | sed 's/^/after-stop: /'\n"
              "echo events=$(ip netns exec " + tag +
              "-br curl -s -m 30 -u quorvane:vemp http://127.0.0.1:18452/api/events)\n"
              "kill -TERM $p; wait $p; echo status=$?\nkill $pid_b $pid_s $pid_g 2>/dev/null\n";
    return script;
}

double valueAfter(const std::string& result, const std::string& key)
{
    const std::size_t at = result.find(key + "=");
    return at == std::string::npos ? -1 : std::stod(result.substr(at + key.size() + 1));
}

std::vector<std::string> linesAfterStop(const std::string& result, const std::string& containing)
{
    std::vector<std::string> lines;
    std::istringstream in(result);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("after-stop: ", 0) == 0 && line.find(containing) != std::string::npos)
            lines.push_back(line);
    return lines;
}

// The log lines of model events after the stop.
std::vector<std::string> eventLinesAfterStop(const std::string& result)
{
    std::vector<std::string> lines;
    for (const char* what : {" changed ", " detected", "Uncontinuous", "Passive", "Unknown"})
        for (const std::string& line : linesAfterStop(result, what))
            if (std::find(lines.begin(), lines.end(), line) == lines.end())
                lines.push_back(line);
    return lines;
}

nlohmann::json eventsOf(const std::string& result)
{
    const std::size_t at = result.find("events=");
    if (at == std::string::npos)
        return nlohmann::json();
    return nlohmann::json::parse(result.substr(at + 7, result.find('\n', at) - at - 7), nullptr, false);
}

class MonitorStall : public ::testing::TestWithParam<bool> {};

TEST_P(MonitorStall, AStopOfTheServiceIsNoSilenceOfTheNetwork)
{
    if (auto why = netnsSkipReason({"ptp4l", "curl"}); !why.empty())
        QV_LIVE_SKIP() << why;
    const bool kill = GetParam();
    TempDir dir;
    const std::string tag = "qvst" + std::to_string(getpid()) + (kill ? "k" : "a");
    NetnsGuard guard(tag, {"-g", "-b", "-s", "-br"});
    writeFile(dir.file("run.sh"), stallScript(tag, dir, kill));
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    ASSERT_NE(result.find("status=0"), std::string::npos) << result;
    const std::vector<std::string> changes = linesAfterStop(result, "state changed");
    const std::vector<std::string> changeovers = linesAfterStop(result, "Grandmaster in scope");
    std::cout << "service stopped 45 s" << (kill ? ", grandmaster killed meanwhile" : "") << ": "
              << eventLinesAfterStop(result).size() << " event line(s), " << changes.size()
              << " state change(s), " << changeovers.size() << " changeover(s)\n";
    if (!kill) {
        EXPECT_TRUE(eventLinesAfterStop(result).empty()) << result;
        return;
    }
    ASSERT_EQ(changeovers.size(), 1u) << result;
    EXPECT_NE(changeovers[0].find("(025100fffe00040a) to "), std::string::npos) << changeovers[0];
    EXPECT_NE(changeovers[0].find("(025100fffe00040b)"), std::string::npos) << changeovers[0];
    // Dated when its silence showed in the capture: after the kill, before the service went on.
    const double killed = valueAfter(result, "killed");
    const double continued = valueAfter(result, "continued");
    const nlohmann::json events = eventsOf(result);
    ASSERT_TRUE(events.is_array()) << result;
    const nlohmann::json& list = events;
    // The events of the stop read in order: the list is newest first.
    double newer = 1e18;
    for (const nlohmann::json& e : list) {
        const nlohmann::json time = e.value("time", nlohmann::json::object());
        const double at = time.value("seconds", 0.0) + time.value("nanoseconds", 0.0) / 1e9;
        if (at < killed)
            break;
        std::cout << "  " << at - killed << " s after the kill: " << e.value("brief", "") << "\n";
        EXPECT_LT(at, newer + 1) << e.dump();
        newer = at;
    }
    int dated = 0;
    for (const nlohmann::json& e : list) {
        if (!e.is_object() || e.value("event", "") != "Grandmaster Changeover")
            continue;
        const nlohmann::json time = e.value("time", nlohmann::json::object());
        const double at = time.value("seconds", 0.0) + time.value("nanoseconds", 0.0) / 1e9;
        if (at < killed)
            continue;  // the first grandmaster's
        ++dated;
        std::cout << "changeover dated " << at - killed << " s after the kill, " << continued - at
                  << " s before the service went on\n";
        EXPECT_LT(at, continued) << e.dump();
    }
    EXPECT_EQ(dated, 1) << result;
}

INSTANTIATE_TEST_SUITE_P(Stall, MonitorStall, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "GrandmasterKilled" : "NothingHappened"; });

// The boundary-clock lab (g and bc's port 1 on bridge A, bc's port 2 and slave s on B), the
// service capturing on A without an IPv4 address (Layer 2 PTP), management every 2 s: s and
// bc's port 2 are known only from bc's answers. Announces and Delay_Req go 4 times a second,
// so a port's own time-out (2.5 s) is shorter than the wait of a capture's restart for an
// address. Each phase prints its model events ("phase=NAME" ends it, "log: " lines before).
constexpr const char* stallSlave = "025100fffe000b04";
constexpr int stallInterval = 2;

std::string boundaryStallScript(const std::string& tag, const TempDir& dir, bool ring, int apiPort)
{
    const std::vector<LabClock> clocks = {
        {"g", "100", "0", {{"g", "br0", "02:51:00:00:0b:01"}}},
        {"bc", "120", "0", {{"bc1", "br0", "02:51:00:00:0b:02"}, {"bc2", "br1", "02:51:00:00:0b:03"}}},
        {"s", "255", "1", {{"s", "br1", "02:51:00:00:0b:04"}}},
    };
    const std::string events = "'state changed\\|Grandmaster in scope\\|is uncontinuous'";
    std::string script = "api_port=" + std::to_string(apiPort) + "\n" +
                         labScript(tag, dir, {"br0", "br1"}, clocks, stallInterval) +
                         "sed -i 's/logAnnounceInterval 0/logAnnounceInterval -2/; s/announceReceiptTimeout 3/"
                         "announceReceiptTimeout 10/' " + dir.file("g.cfg") + " " + dir.file("bc.cfg") + " " +
                         dir.file("s.cfg") + "\n";
    if (ring)  // 64 Sync and Follow_Up a second: a 180 s stop overflows the ring
        script += "sed -i 's/logSyncInterval -2/logSyncInterval -6/' " + dir.file("g.cfg") + "\n";
    script += "start g; start bc; start s\nmonitor br0\n"
              "await 120 'on " + std::string(stallSlave) + ":00001 detected' || echo missing=s\n"
              // Its answers come every cycle from here on; ten cycles to settle.
              "sleep " + std::to_string(10 * stallInterval) + "\n"
              "phase() { since " + events + "; echo phase=$1; }\n"
              "stall() { mark; kill -STOP $svc; echo stopped=$(date +%s.%N); if [ -n \"${2:-}\" ]; then sleep $2;\n"
              "  kill -9 $pid_s; echo killed=$(date +%s.%N); sleep $(($1 - $2)); else sleep $1; fi\n"
              "  kill -CONT $svc; sleep " + std::to_string(3 * stallInterval + 15) + "; }\n"
              "url=http://127.0.0.1:$api_port/api\n"
              "put_alias() { ip netns exec " + tag + "-br curl -s -m 20 -u quorvane:vemp $url/config | python3 -c "
              "'import json,sys; c=json.load(sys.stdin); c[\"capture\"][\"interfaces\"][0][\"alias\"]=sys.argv[1]; "
              "print(json.dumps(c))' $1 >" + dir.file("put.json") + "\n"
              "  echo put=$(ip netns exec " + tag + "-br curl -s -m 20 -o /dev/null -w '%{http_code}' -u quorvane:vemp "
              "-X PUT -H 'Content-Type: application/json' --data-binary @" + dir.file("put.json") + " $url/config); }\n";
    if (ring) {
        script += "stall 180; phase ring\necho \"loss: $(since 'frames lost by the capture')\"\n";
    } else {
        script += "stall 45; phase stop\n"
                  "mark; for k in 1 2 3 4 5; do put_alias lab$k; sleep 8; done; sleep 10; phase alias\n"
                  "stall 45 10; phase killed\n"
                  "echo events=$(ip netns exec " + tag + "-br curl -s -m 30 -u quorvane:vemp $url/events)\n";
    }
    script += "stop_monitor\n";
    return script;
}

// The model events a phase printed: the "log: " lines between the previous phase and
// "phase=name".
std::vector<std::string> phaseLines(const std::string& result, const std::string& name)
{
    const std::size_t end = result.find("phase=" + name + "\n");
    if (end == std::string::npos)
        return {"(phase " + name + " did not end)"};
    const std::size_t begin = result.rfind("phase=", end == 0 ? 0 : end - 1);
    return labLines(result.substr(begin == std::string::npos ? 0 : begin, end - (begin == std::string::npos ? 0 : begin)));
}

class BoundaryStall : public ::testing::TestWithParam<bool> {};

TEST_P(BoundaryStall, PortsKnownFromAnswersOutliveTheMonitorsOwnGaps)
{
    if (auto why = netnsSkipReason({"ptp4l", "curl", "python3"}); !why.empty())
        QV_LIVE_SKIP() << why;
    const bool ring = GetParam();
    TempDir dir;
    const std::string tag = "qvbs" + std::to_string(getpid()) + (ring ? "r" : "a");
    NetnsGuard guard(tag, {"-g", "-bc", "-s", "-br"});
    writeFile(dir.file("run.sh"), boundaryStallScript(tag, dir, ring, freePort()));
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    ASSERT_NE(result.find("status=0"), std::string::npos) << result;
    ASSERT_EQ(result.find("missing="), std::string::npos) << result << readFile(dir.file("service-br0.log"));
    if (ring) {
        // The ring lost frames, counted; nothing of it is any clock's silence.
        const std::vector<std::string> events = phaseLines(result, "ring");
        const std::size_t loss = result.find("loss: ");
        ASSERT_NE(loss, std::string::npos) << result;
        const std::string lossLines = result.substr(loss, result.find('\n', loss) - loss);
        std::cout << "180 s stop, 64 Sync/s: " << events.size() << " event(s); " << lossLines << "\n";
        EXPECT_NE(lossLines.find("frames lost by the capture on"), std::string::npos) << result;
        EXPECT_TRUE(events.empty()) << result;
        return;
    }
    const std::vector<std::string> stopped = phaseLines(result, "stop"), aliases = phaseLines(result, "alias"),
                                   killed = phaseLines(result, "killed");
    std::cout << "45 s stop: " << stopped.size() << " event(s); five alias PUTs: " << aliases.size()
              << " event(s); s killed 10 s into a 45 s stop: " << killed.size() << " event(s)\n";
    EXPECT_TRUE(stopped.empty()) << result;
    EXPECT_TRUE(aliases.empty()) << result;
    std::size_t accepted = 0;
    for (std::size_t at = result.find("put=200"); at != std::string::npos; at = result.find("put=200", at + 1))
        ++accepted;
    EXPECT_EQ(accepted, 5u) << result;
    // One departure, s's, dated after its death.
    ASSERT_EQ(killed.size(), 1u) << result;
    EXPECT_NE(killed[0].find(std::string(stallSlave) + ":00001) state changed from "), std::string::npos) << killed[0];
    EXPECT_NE(killed[0].find(" to Unknown"), std::string::npos) << killed[0];
    const double death = valueAfter(result, "killed");
    const nlohmann::json list = eventsOf(result);
    ASSERT_TRUE(list.is_array()) << result;
    int departures = 0;
    for (const nlohmann::json& e : list) {
        if (!e.is_object() || e.value("brief", "").find(std::string(stallSlave) + ":00001) state changed") ==
                                  std::string::npos)
            continue;
        const nlohmann::json time = e.value("time", nlohmann::json::object());
        const double at = time.value("seconds", 0.0) + time.value("nanoseconds", 0.0) / 1e9;
        if (at < death - 60)
            continue;  // its arrival, long before
        ++departures;
        std::cout << "s's departure dated " << at - death << " s after its death\n";
        EXPECT_GT(at, death) << e.dump();
    }
    EXPECT_EQ(departures, 1) << result;
}

INSTANTIATE_TEST_SUITE_P(Stall, BoundaryStall, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RingOverflows" : "StopsAliasesAndADeath"; });

} // namespace
} // namespace qv2::test
