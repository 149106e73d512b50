// Lost and late management answers behind a ptp4l boundary clock are no silence. Bridge A
// holds grandmaster g and port 1 of boundary clock bc, bridge B its port 2 and slave s; the
// service captures on A, management every 2 s, and knows s and bc's port 2 only from the
// answers bc relays. It captures a third bridge C too, with a clock h of its own in the same
// domain: one scope, whose ports answer two captures' cycles. bc's link to A runs through a
// relay of our own (the kernel has no netem) that drops or holds management messages.
// Delay_Req goes 16 times a second, so a port's own time-out (0.625 s) is far shorter than a
// management cycle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "support/BoundaryLab.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

constexpr const char* lossBc = "025100fffe000a02";
constexpr const char* lossSlave = "025100fffe000a04";
constexpr int lossInterval = 2;

// s's PORT_DATA_SET answers are dropped for 60 s while it answers its other data sets: it
// answers every cycle. Then every management message is dropped from halfway between two
// cycles for one interval: one whole cycle (its requests to bc and the answers bc relays) is
// lost while g answers it, and h answers the cycles of the second capture; three times, with
// two cycles between. (The rule counts cycles, whatever the interval: at 2 s the row takes
// seconds where 30 s would take minutes.) Then s's answers come 1.2 s late (past the 1 s
// settle of a 2 s cycle) for 20 s: ten cycles answered late. Then s dies, and must leave
// within three intervals.
TEST(ManagementLoss, LostCyclesAndLateAnswersAreNoSilenceAndADeadSlaveStillLeaves)
{
    if (auto why = netnsSkipReason({"ptp4l", "python3"}); !why.empty())
        QV_LIVE_SKIP() << why;
    TempDir dir;
    const std::string tag = "qvml" + std::to_string(getpid());
    NetnsGuard guard(tag, {"-g", "-bc", "-s", "-h", "-br"});
    const std::vector<LabClock> clocks = {
        {"g", "100", "0", {{"g", "br0", "02:51:00:00:0a:01"}}},
        {"bc", "120", "0", {{"bc1", "br0", "02:51:00:00:0a:02"}, {"bc2", "br1", "02:51:00:00:0a:03"}}},
        {"s", "255", "1", {{"s", "br1", "02:51:00:00:0a:04"}}},
        {"h", "110", "0", {{"h", "br2", "02:51:00:00:0a:05"}}},
    };
    const std::string br = "ip -n " + tag + "-br ";
    const std::string rules = dir.file("rules");
    const std::string changed = "\\(" + std::string(lossSlave) + ":00001\\|" + lossBc + ":00002\\)) state changed";
    const std::string script =
        labScript(tag, dir, {"br0", "br1", "br2"}, clocks, lossInterval) +
        // bc's port 1 reaches br0 through the relay: p-bc1 <-> ra, rb on the bridge.
        br + "link set p-bc1 nomaster\n" + br + "link add ra type veth peer name rb\n" + br +
        "link set rb master br0 up\n" + br + "link set ra up promisc on\n" + br + "link set p-bc1 promisc on\n" +
        ": >" + rules + "\nip netns exec " + tag + "-br python3 " + QV_SOURCE_DIR + "/tests/support/frame-relay.py p-bc1 ra " +
        rules + " >" + dir.file("relay.out") + " 2>&1 & relay=$!\ntrap 'kill $relay 2>/dev/null' EXIT\n" +
        "sed -i 's/logMinDelayReqInterval -2/logMinDelayReqInterval -4/' " + dir.file("bc.cfg") + " " +
        dir.file("s.cfg") + "\nstart g; start bc; start s; start h\nmonitor br2 br0\n" + "await 120 'on " + lossSlave +
        ":00001 detected' || echo missing=s\n"
        // s is seen calibrating once its answers say so (its first may say so already); then
        // its answers come every cycle.
        "await 30 '" + lossSlave + ":00001) state changed from [A-Za-z]* to Uncalibrated'\nsleep " +
        std::to_string(10 * lossInterval) +
        "\nmark\necho 'dropid " + lossSlave + " 2004' >" + rules + "; sleep 60; : >" + rules + "\nsince '" + changed +
        "'\necho phase=cycles\nmark\n"
        // Halfway between two cycles (the service logs each as it starts), for one interval.
        "nextcycle() { local n=$(wc -l <$log); until tail -n +$((n + 1)) $log | grep -q 'interval expired'; do "
        "sleep 0.05; done; }\n"
        "for i in 1 2 3; do nextcycle; sleep 1; echo drop >" + rules + "; sleep 2; : >" + rules + "; sleep 1; done\n" +
        "sleep " + std::to_string(lossInterval) + "\nsince '" + changed + "'\necho phase=late\nmark\n" + "echo 'delay " +
        lossSlave + " 1.2' >" + rules + "; sleep 20; : >" + rules + "; sleep " + std::to_string(2 * lossInterval) +
        "\nsince '" + changed + "'\necho \"relay: $(tail -n 1 " + dir.file("relay.out") + ")\"\n" +
        "die s\ntook slave 30 '" + lossSlave + ":00001) state changed from [A-Za-z]* to Unknown'\nstop_monitor\n";
    writeFile(dir.file("run.sh"), script);
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    ASSERT_NE(result.find("status=0"), std::string::npos) << result;
    ASSERT_EQ(result.find("missing="), std::string::npos) << result << readFile(dir.file("service-br0.log"));
    // The relay did drop and hold answers.
    const std::size_t counts = result.find("relay: dropped=");
    ASSERT_NE(counts, std::string::npos) << result << readFile(dir.file("relay.out"));
    EXPECT_EQ(result.find("relay: dropped=0 "), std::string::npos) << result;
    EXPECT_EQ(result.find(" delayed=0\n"), std::string::npos) << result;
    const std::size_t cycles = result.find("phase=cycles\n");
    const std::size_t late = result.find("phase=late\n");
    ASSERT_NE(cycles, std::string::npos) << result;
    ASSERT_NE(late, std::string::npos) << result;
    const std::vector<std::string> dataSet = labLines(result.substr(0, cycles)),
                                   lost = labLines(result.substr(cycles, late - cycles)),
                                   held = labLines(result.substr(late));
    EXPECT_TRUE(dataSet.empty()) << "a lost PORT_DATA_SET made a departure\n" << result;
    EXPECT_TRUE(lost.empty()) << "a lost cycle made a departure\n" << result;
    EXPECT_TRUE(held.empty()) << "late answers made a departure\n" << result;
    const double slave = labSeconds(result, "slave");
    std::cout << "state changes of s or bc's port 2: " << dataSet.size() << " with s's PORT_DATA_SET lost 60 s, "
              << lost.size() << " with three cycles lost, " << held.size()
              << " with 20 s of answers 1.2 s late; " << result.substr(counts, result.find('\n', counts) - counts)
              << "; dead s left after " << slave << " s\n";
    // Two cycles and the settle after its last answer, and a watchdog pass.
    EXPECT_GE(slave, 0) << result;
    EXPECT_LE(slave, 3 * lossInterval + 2) << result;
}

} // namespace
} // namespace qv2::test
