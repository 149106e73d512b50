// A grandmaster failover of real ptp4l clocks, followed by the service capturing on the
// bridge that joins them: grandmaster A (priority1 100) is killed, standby B (150) takes
// over, slave-only C (255) follows it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/TestSupport.h"

namespace qv2::test {
namespace {

// Removes the namespaces (and every process and veth in them) however the test ends.
struct Namespaces {
    explicit Namespaces(std::string tag) : tag(std::move(tag)) {}
    ~Namespaces()
    {
        for (const char* node : {"-a", "-b", "-c", "-br"}) {
            run("ip netns pids " + tag + node + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
            run("ip netns del " + tag + node + " 2>/dev/null");
        }
    }
    std::string tag;
};

std::size_t countLines(const std::string& log, const std::string& needle)
{
    std::size_t n = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
        ++n;
    return n;
}

TEST(Failover, OneGrandmasterChangeoverWhenTheGrandmasterDies)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    if (run("command -v ptp4l").empty())
        GTEST_SKIP() << "ptp4l is missing";
    TempDir dir;
    const std::string tag = "qvfo" + std::to_string(getpid());
    Namespaces guard(tag);
    const struct {
        const char* name;
        const char* priority1;
        const char* slaveOnly;
        const char* mac;
    } clocks[] = {{"a", "100", "0", "02:51:00:00:00:0a"},
                  {"b", "150", "0", "02:51:00:00:00:0b"},
                  {"c", "255", "1", "02:51:00:00:00:0c"}};
    std::string script = "set -e\nip netns add " + tag + "-br\nip -n " + tag + "-br link add br0 type bridge\n";
    for (const auto& c : clocks) {
        const std::string ns = tag + "-" + c.name;
        writeFile(dir.file(std::string(c.name) + ".cfg"),
                  std::string("[global]\nfree_running 1\ntime_stamping software\nlogSyncInterval -2\n"
                              "logAnnounceInterval -1\nannounceReceiptTimeout 3\npriority1 ") +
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
    writeFile(dir.file("config.json"),
              R"({"logging": {"standardStreams": {"enabled": true, "severity": "info"}, "syslog": {"enabled": false}},
                  "api": {"http": {"enabled": false}},
                  "capture": {"interfaces": ["br0"], "initDuration": 3}})");
    const std::string out = dir.file("out.txt");
    script += "set +e\nsleep 5\n";
    script += "ip netns exec " + tag + "-br " + std::string(QV_BINARY_DIR) + "/quorvane-service -c " +
              dir.file("config.json") + " -s " + dir.file("store.json") + " </dev/null >>" + out + " 2>&1 &\n";
    script += "p=$!\n"
              "for i in $(seq 150); do grep -q 'scopes detected' " + out + " && break; sleep 0.1; done\n"
              "sleep 4\necho killing-grandmaster >>" + out + "\nkill -9 $gm\nsleep 12\n"
              "kill -TERM $p\nfor i in $(seq 30); do kill -0 $p 2>/dev/null || break; sleep 0.1; done\n"
              "wait $p; echo status=$?\n";
    writeFile(dir.file("run.sh"), script);
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    const std::string log = readFile(out);
    ASSERT_NE(result.find("status=0"), std::string::npos) << result << log;
    const std::size_t killed = log.find("killing-grandmaster");
    ASSERT_NE(killed, std::string::npos) << log;
    EXPECT_NE(log.find("PTP instances running on 3 devices in 1 scopes detected"), std::string::npos) << log;

    const std::string before = log.substr(0, killed), after = log.substr(killed);
    EXPECT_EQ(countLines(before, "info: Grandmaster "), 0u) << log;
    ASSERT_EQ(countLines(after, "info: Grandmaster "), 1u) << log;
    const std::size_t change = after.find("info: Grandmaster ");
    const std::string line = after.substr(change, after.find('\n', change) - change);
    EXPECT_NE(line.find("(025100fffe00000a) to "), std::string::npos) << line;
    EXPECT_NE(line.find("(025100fffe00000b)"), std::string::npos) << line;
    // A ages out to Passive; B moves from Slave to Master ("timeTransmitter" by default).
    bool aPassive = false, bMaster = false;
    for (std::size_t at = after.find("state changed from"); at != std::string::npos;
         at = after.find("state changed from", at + 1)) {
        const std::size_t begin = after.rfind('\n', at) + 1;
        const std::string text = after.substr(begin, after.find('\n', at) - begin);
        aPassive = aPassive || (text.find("025100fffe00000a") != std::string::npos && text.find("to Passive") != std::string::npos);
        bMaster = bMaster || (text.find("025100fffe00000b") != std::string::npos && text.find("to timeTransmitter") != std::string::npos);
    }
    EXPECT_TRUE(aPassive) << after;
    EXPECT_TRUE(bMaster) << after;
}

} // namespace
} // namespace qv2::test
