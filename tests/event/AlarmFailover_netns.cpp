// End to end: real ptp4l clocks on a bridge (grandmaster A priority1 100, standby B 150,
// slave-only C), the service capturing live with an alarm on every port that is not a
// timeReceiver, and rsyslogd receiving the alarms. A is killed; B's takeover triggers the
// alarm for B.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/TestSupport.h"

namespace qv2::test {
namespace {

TEST(AlarmFailover, TakeoverTriggersTheAlarmForTheStandby)
{
    if (auto why = netnsSkipReason({"ptp4l", "rsyslogd"}); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string tag = "qvaf" + std::to_string(getpid());
    NetnsGuard guard(tag, {"-a", "-b", "-c", "-br"});
    const struct {
        const char* name;
        const char* priority1;
        const char* slaveOnly;
        const char* mac;
    } clocks[] = {{"a", "100", "0", "02:51:00:00:00:0a"},
                  {"b", "150", "0", "02:51:00:00:00:0b"},
                  {"c", "255", "1", "02:51:00:00:00:0c"}};
    std::string script = "set -e\nip netns add " + tag + "-br\nip -n " + tag + "-br link add br0 type bridge\n" +
                         "ip -n " + tag + "-br link set lo up\n";
    for (const auto& c : clocks) {
        const std::string ns = tag + "-" + c.name;
        writeFile(dir.file(std::string(c.name) + ".cfg"),
                  std::string("[global]\nfree_running 1\ntime_stamping software\nlogSyncInterval -2\n"
                              "logAnnounceInterval -2\nlogMinDelayReqInterval -2\nannounceReceiptTimeout 3\npriority1 ") +
                      c.priority1 + "\nslaveOnly " + c.slaveOnly + "\nuds_address /run/" + ns + "\n");
        script += "ip netns add " + ns + "\n";
        script += "ip link add e-" + std::string(c.name) + " netns " + ns + " address " + c.mac +
                  " type veth peer name p-" + c.name + " netns " + tag + "-br\n";
        script += "ip -n " + tag + "-br link set p-" + c.name + " master br0 up\n";
        script += "ip -n " + ns + " link set e-" + c.name + " up\n";
    }
    script += "ip -n " + tag + "-br link set br0 up\n";
    for (const auto& c : clocks)
        script += "ip netns exec " + tag + "-" + c.name + " ptp4l -i e-" + c.name + " -S -2 -f " +
                  dir.file(std::string(c.name) + ".cfg") + " >/dev/null 2>&1 &\n" +
                  (c.name[0] == 'a' ? "gm=$!\n" : "");

    const std::string records = dir.file("records");
    run("mkdir -p " + dir.file("work"));
    writeFile(dir.file("rsyslog.conf"),
              "global(workDirectory=\"" + dir.file("work") + "\")\nmodule(load=\"imudp\")\n"
              "input(type=\"imudp\" address=\"127.0.0.1\" port=\"5514\")\n"
              "template(name=\"t\" type=\"string\" string=\"%pri%|%app-name%|%msg%\\n\")\n"
              "*.* action(type=\"omfile\" file=\"" + records + "\" template=\"t\")\n");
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
    script += "set +e\nip netns exec " + tag + "-br rsyslogd -n -f " + dir.file("rsyslog.conf") + " -i " +
              dir.file("rsyslog.pid") + " >" + dir.file("rsyslogd.out") + " 2>&1 &\nrs=$!\nsleep 3\n";
    script += "ip netns exec " + tag + "-br " + std::string(QV_BINARY_DIR) + "/quorvane-service -c " +
              dir.file("config.json") + " -s " + dir.file("store.json") + " </dev/null >>" + out + " 2>&1 &\n";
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
    EXPECT_NE(got.find("12|quorvane-service|Port state of 02:51:00:00:00:0b does not equal timeReceiver (timeTransmitter)\n"),
              std::string::npos)
        << got << log;
    EXPECT_EQ(got.find("02:51:00:00:00:0c"), std::string::npos) << got;
    const std::size_t killed = log.find("killing-grandmaster");
    ASSERT_NE(killed, std::string::npos);
    EXPECT_NE(log.find("Port state of 02:51:00:00:00:0b", killed), std::string::npos) << log;
}

} // namespace
} // namespace qv2::test
