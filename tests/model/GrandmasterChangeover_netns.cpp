// Grandmaster switches of real ptp4l clocks seen by the service with its management
// sender on, so that management answers may reach the model before the grandmaster's
// first announce. Every clock sits in a namespace of its own on one bridge; the service
// captures on the bridge. Grandmaster A (priority1 100) and slave-only C run from the
// start; then, one after the other, the current grandmaster is killed and a better clock
// (D 90, E 80, F 70) started. Each switch must raise exactly one changeover.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "support/FailoverNetwork.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

struct ClockRow {
    const char* name;
    const char* priority1;
    const char* slaveOnly;
    const char* mac;
    const char* identity;
};
constexpr ClockRow clocks[] = {
    {"a", "100", "0", "02:51:00:00:00:0a", "025100fffe00000a"}, {"c", "255", "1", "02:51:00:00:00:0c", "025100fffe00000c"},
    {"d", "90", "0", "02:51:00:00:00:0d", "025100fffe00000d"},  {"e", "80", "0", "02:51:00:00:00:0e", "025100fffe00000e"},
    {"f", "70", "0", "02:51:00:00:00:0f", "025100fffe00000f"},
};

// Builds the namespaces tag-<clock> and tag-br and writes each clock's configuration; a
// clock is started by "start <name>", which leaves its PID in pid_<name>.
std::string networkScript(const std::string& tag, const TempDir& dir)
{
    // Announces every 0.5 s: a silent grandmaster ages out after some 5 s, while its
    // successor is Master 1.5 s after its start.
    std::string script = bridgedClocksScript(tag, dir, clocks, -1);
    script += "start() { ip netns exec " + tag + "-$1 ptp4l -i e-$1 -S -2 -f " + dir.path() +
              "/$1.cfg >/dev/null 2>&1 & eval pid_$1=$!; }\n";
    return script;
}

TEST(GrandmasterChangeover, EverySwitchAfterAStartWithManagementIsReported)
{
    if (auto why = netnsSkipReason({"ptp4l"}); !why.empty())
        QV_LIVE_SKIP() << why;
    TempDir dir;
    const std::string tag = "qvgc" + std::to_string(getpid());
    NetnsGuard guard(tag, {"-a", "-c", "-d", "-e", "-f", "-br"});
    std::string script = networkScript(tag, dir);
    writeFile(dir.file("config.json"),
              R"({"logging": {"standardStreams": {"enabled": true, "severity": "info"}, "syslog": {"enabled": false},
                              "file": {"enabled": true, "severity": "info", "filename": ")" +
                  dir.file("service.log") + R"("}},
                  "api": {"http": {"enabled": false}},
                  "capture": {"interfaces": [{"name": "br0", "management": {"enabled": true, "interval": 5}}],
                              "initDuration": 0}})");
    const std::string out = dir.file("out.txt");
    script += "set +e\nstart a\nstart c\nsleep 3\n";
    script += "ip netns exec " + tag + "-br " + std::string(QV_BINARY_DIR) + "/quorvane-service -c " +
              dir.file("config.json") + " -s " + dir.file("store.json") + " </dev/null >>" + out + " 2>&1 &\n";
    // Steady: two management cycles and a few seconds of announces.
    script += "p=$!\nsleep 7\ngm=$pid_a\n";
    for (const char* next : {"d", "e", "f"})
        script += std::string("echo switch-to-") + next + " >>" + out + "\nkill -9 $gm\nstart " + next +
                  "\ngm=$pid_" + next + "\nsleep 8\n";
    script += "echo switches-done >>" + out + "\n"
              "kill -TERM $p\nfor i in $(seq 30); do kill -0 $p 2>/dev/null || break; sleep 0.1; done\n"
              "wait $p; echo status=$?\nkill $gm $pid_c 2>/dev/null\n";
    writeFile(dir.file("run.sh"), script);
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    const std::string log = readFile(out);
    ASSERT_NE(result.find("status=0"), std::string::npos) << result << log;
    ASSERT_NE(log.find("switches-done"), std::string::npos) << result << log;

    // The changeovers in the service's log, in order: one per switch, none before.
    const std::string serviceLog = readFile(dir.file("service.log"));
    const std::string changeover = "info: Grandmaster in scope ";
    std::vector<std::string> lines;
    for (std::size_t at = serviceLog.find(changeover); at != std::string::npos;
         at = serviceLog.find(changeover, at + 1))
        lines.push_back(serviceLog.substr(at, serviceLog.find('\n', at) - at));
    std::cout << "grandmaster switches after a start: 3, changeovers reported: " << lines.size() << "\n";
    ASSERT_EQ(lines.size(), 3u) << serviceLog;
    const char* from = clocks[0].identity;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const char* to = clocks[2 + i].identity;
        EXPECT_NE(lines[i].find(std::string("(") + from + ") to "), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(std::string("(") + to + ")"), std::string::npos) << lines[i];
        from = to;
    }
}

} // namespace
} // namespace qv2::test
