// End to end: real ptp4l clocks on a bridge (grandmaster A priority1 100, standby B 150,
// slave-only C), the service capturing live with an alarm on every port that is not a
// timeReceiver, and rsyslogd receiving the alarms. A is killed; B's takeover triggers the
// alarm for B.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/FailoverNetwork.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

// Builds one bash script out of pieces, runs it, and judges the outcome from two files: the
// service's output, into which the script also writes a marker just before the kill, and the
// records rsyslogd wrote. Order matters throughout: the syslog receiver runs before the service,
// A's alarm is awaited before A is killed, and the receiver is stopped last so that it can still
// take what the service sends.
TEST(AlarmFailover, TakeoverTriggersTheAlarmForTheStandby)
{
    if (auto why = netnsSkipReason({"ptp4l", "rsyslogd"}); !why.empty())
        QV_LIVE_SKIP() << why;
    TempDir dir;
    const std::string tag = "qvaf" + std::to_string(getpid());
    NetnsGuard guard(tag, {"-a", "-b", "-c", "-br"});
    std::string script = failoverNetworkScript(tag, dir);

    const std::string records = dir.file("records");
    // The rsyslogd configuration names this directory as its work directory, so it has to exist
    // before the daemon starts.
    run("mkdir -p " + dir.file("work"));
    // Each record becomes "priority|program|message", which lets the checks below compare whole
    // lines. Address and port match the notifier's in the service configuration, and both
    // processes run in the bridge's namespace, so loopback connects them.
    writeFile(dir.file("rsyslog.conf"),
              "global(workDirectory=\"" + dir.file("work") + "\")\nmodule(load=\"imudp\")\n"
              "input(type=\"imudp\" address=\"127.0.0.1\" port=\"5514\")\n"
              "template(name=\"t\" type=\"string\" string=\"%pri%|%app-name%|%msg%\\n\")\n"
              "*.* action(type=\"omfile\" file=\"" + records + "\" template=\"t\")\n");
    // The wildcard applies the condition to each instance on its own, so A and B can trigger
    // separately while C, as a timeReceiver, does not meet "ne".
    writeFile(dir.file("config.json"),
              R"({"logging": {"standardStreams": {"enabled": true, "severity": "info"}, "syslog": {"enabled": false},
                              "file": {"enabled": true, "severity": "debug", "filename": ")" +
                  dir.file("service.log") + R"("}},
                  "api": {"http": {"enabled": false}},
                  "capture": {"interfaces": ["br0"], "initDuration": 3},
                  "event": {"alarms": [{"severity": "Warning",
                                        "condition": {"left": "/api/current/instances/*/state", "operator": "ne",
                                                      "right": "timeReceiver"},
                                        "description": {"parameter": "Port state", "object": "/address"}}],
                            "notifiers": [{"type": "syslog", "events": ["customAlarmTriggered", "customAlarmCleared"],
                                           "config": {"address": "127.0.0.1", "port": 5514}}]}})");
    const std::string out = dir.file("out.txt");
    // Syslog over UDP reports no loss, so the pause gives the daemon time to open its socket
    // before the first alarm. With -n it stays in the foreground, and $! is the pid to kill later.
    script += "set +e\nip netns exec " + tag + "-br rsyslogd -n -f " + dir.file("rsyslog.conf") + " -i " +
              dir.file("rsyslog.pid") + " >" + dir.file("rsyslogd.out") + " 2>&1 &\nrs=$!\nsleep 3\n";
    // Appends because the script echoes its marker into the same file. With a plain ">" the
    // service would go on writing at its own offset and overwrite the marker.
    script += "ip netns exec " + tag + "-br " + std::string(QV_BINARY_DIR) + "/quorvane-service -c " +
              dir.file("config.json") + " -s " + dir.file("store.json") + " </dev/null >>" + out + " 2>&1 &\n";
    // $gm comes from the network script put in front. The marker is written before the kill, so
    // lines about the takeover can only follow it.
    script += "p=$!\n"
              "for i in $(seq 150); do grep -q 'scopes detected' " + out + " && break; sleep 0.1; done\n"
              "for i in $(seq 100); do grep -q '02:51:00:00:00:0a does not equal' " + records +
              " 2>/dev/null && break; sleep 0.1; done\n"
              "echo killing-grandmaster >>" + out + "\nkill -9 $gm\n"
              "for i in $(seq 200); do grep -q '02:51:00:00:00:0b does not equal' " + records +
              " 2>/dev/null && break; sleep 0.1; done\n"
              "kill -TERM $p\nfor i in $(seq 30); do kill -0 $p 2>/dev/null || break; sleep 0.1; done\n"
              "wait $p; echo status=$?\nkill $rs; wait $rs\n";
    writeFile(dir.file("run.sh"), script);
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    const std::string log = readFile(out);
    const std::string got = readFile(records);
    ASSERT_NE(result.find("status=0"), std::string::npos) << result << log;
    EXPECT_NE(log.find("PTP instances running on 3 devices in 1 scopes detected"), std::string::npos) << log;
    // Before the kill only A is no timeReceiver; B's takeover triggers it for B.
    EXPECT_NE(got.find("12|quorvane-service|Port state of 02:51:00:00:00:0a does not equal timeReceiver (timeTransmitter)\n"),
              std::string::npos)
        << got << log;
    // The leading 12 is the syslog priority: facility 1 (user) x 8 + severity 4 (warning).
    EXPECT_NE(got.find("12|quorvane-service|Port state of 02:51:00:00:00:0b does not equal timeReceiver (timeTransmitter)\n"),
              std::string::npos)
        << got << log;
    // C's address may not occur at all, neither in a triggered nor in a cleared event.
    EXPECT_EQ(got.find("02:51:00:00:00:0c"), std::string::npos) << got;
    const std::size_t killed = log.find("killing-grandmaster");
    ASSERT_NE(killed, std::string::npos);
    // The records carry no marker, so the service's own output has to prove that B's alarm came
    // after the kill and not during startup.
    EXPECT_NE(log.find("Port state of 02:51:00:00:00:0b", killed), std::string::npos) << log;
}

} // namespace
} // namespace qv2::test
