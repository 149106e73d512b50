// Management answers of a real ptp4l filed into the model: pmc asks a free-running ptp4l
// from another network namespace over a veth pair, tcpdump records the exchange on pmc's
// end, and the instance of ptp4l's port must then say what pmc printed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "core/Quorvane.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/Scope.h"
#include "support/PacketFiles.h"
#include "support/Pmc.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

using Answers = PmcAnswers;

// Two namespaces joined by a veth pair, and the processes started in them; all removed
// whatever happens to the test.
class Pair {
public:
    // The process id in the names keeps test runs at the same time apart. The names stay short
    // enough for an interface, which Linux limits to 15 characters: "qvpm" + 7 digits + one letter
    // is 12.
    Pair() : tag_("qvpm" + std::to_string(getpid()))
    {
        const std::string a = ns("a"), b = ns("b");
        // The order matters: the namespaces must exist before the veth ends can be created inside
        // them, and the ends before they get addresses. The MAC addresses are fixed because ptp4l
        // derives its clock identity from that of side a, and the test looks the instance up by
        // it.
        const std::string commands[] = {
            "ip netns add " + a,
            "ip netns add " + b,
            "ip link add " + tag_ + "a netns " + a + " address 02:52:00:00:00:01 type veth peer name " + tag_ +
                "b netns " + b + " address 02:52:00:00:00:02",
            "ip -n " + a + " link set lo up",
            "ip -n " + b + " link set lo up",
            "ip -n " + a + " addr add 10.53.0.1/24 dev " + tag_ + "a",
            "ip -n " + b + " addr add 10.53.0.2/24 dev " + tag_ + "b",
            "ip -n " + a + " link set " + tag_ + "a up",
            "ip -n " + b + " link set " + tag_ + "b up",
        };
        for (const std::string& command : commands) {
            int status = -1;
            const std::string out = run(command + " 2>&1", &status);
            // The first failure ends the setup and is kept for error(). The constructor returns
            // instead of throwing, so the destructor still runs and removes what was already
            // created.
            if (status != 0) {
                error_ = command + ": " + out;
                return;
            }
        }
    }
    // Processes go first, since a process still running inside would keep its namespace alive
    // after the name is deleted. Each veth end disappears with its namespace. Errors are dropped
    // because a setup that failed early may have left nothing to delete.
    ~Pair()
    {
        for (pid_t pid : pids_)
            stop(pid);
        run("ip netns del " + ns("a") + " 2>/dev/null");
        run("ip netns del " + ns("b") + " 2>/dev/null");
    }
    // Empty when the setup completed; check it before using anything else here.
    const std::string& error() const { return error_; }
    // A namespace and the link inside it share one name, for example "qvpm123a"; the kernel keeps
    // the two kinds of name apart.
    std::string ns(const char* side) const { return tag_ + side; }
    std::string link(const char* side) const { return tag_ + side; }
    const std::string& tag() const { return tag_; }

    // Starts command in the namespace of side in the background; its output goes to log.
    pid_t start(const char* side, const std::string& command, const std::string& log)
    {
        // The command's own output goes to the log, so the shell prints nothing but the process id
        // from "echo $!". "ip netns exec" replaces itself with the command, so a signal to that id
        // reaches the command itself.
        const std::string out = run("ip netns exec " + ns(side) + " " + command + " >" + log + " 2>&1 & echo $!");
        const pid_t pid = static_cast<pid_t>(std::atoi(out.c_str()));
        // atoi gives 0 when no number came back. That must not get into the list, because kill(0,
        // ...) would signal the test's own process group.
        if (pid > 0)
            pids_.push_back(pid);
        return pid;
    }
    // Ends a process started here and waits (at most 5 s) until it is gone.
    static void stop(pid_t pid)
    {
        // Fails when the process has already ended, as for tcpdump, which the test stops itself
        // and the destructor then stops again.
        if (kill(pid, SIGTERM) != 0)
            return;
        // Signal 0 sends nothing and only tells whether the process still exists. It is polled
        // because the process was started by a shell and is not a child that could be waited for.
        for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

private:
    std::string tag_;
    std::string error_;
    std::vector<pid_t> pids_;
};

// The parameter is the transport option that ptp4l and pmc both take on their command lines.
class InstanceManagement : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        // After a skip the service is still null and TearDown runs all the same; deleting a null
        // pointer does nothing.
        if (auto why = netnsSkipReason({"ip", "ptp4l", "pmc", "tcpdump"}); !why.empty())
            QV_LIVE_SKIP() << why;
        service = new Quorvane(0, 0);
        service->memoryStore = new MemoryStore(64ull << 20, 1ull << 20);
        service->initFinished = true;
    }
    void TearDown() override { delete service; }

    Quorvane* service = nullptr;
};

TEST_P(InstanceManagement, InstanceSaysWhatPmcPrinted)
{
    const std::string transport = GetParam();
    Pair pair;
    ASSERT_EQ(pair.error(), "");
    TempDir dir;
    // An announce interval of 2^-2 s with a time-out of 2 makes the port Master well within the
    // wait below. The priority of 100 differs from the usual 128, so a default in the model cannot
    // pass for the answer. The socket path carries the tag because network namespaces do not
    // separate files.
    writeFile(dir.file("ptp4l.cfg"), "[global]\n"
                                     "free_running 1\n"
                                     "time_stamping software\n"
                                     "priority1 100\n"
                                     "logAnnounceInterval -2\n"
                                     "logSyncInterval -3\n"
                                     "announceReceiptTimeout 2\n"
                                     "uds_address /run/" +
                                         pair.tag() + "\n");

    const std::string pcapFile = dir.file("capture.pcap");
    // Both transports pass the filter: UDP ports 319 and 320, and the Ethernet type of PTP. With
    // --immediate-mode and -U each packet is written as it arrives, and -Z root keeps the right to
    // write into the test's directory.
    const pid_t tcpdump = pair.start("b",
                         "tcpdump -i " + pair.link("b") + " --immediate-mode -s 0 -U -Z root -w " + pcapFile +
                             " 'udp port 319 or udp port 320 or ether proto 0x88f7'",
                                     dir.file("tcpdump.log"));
    ASSERT_GT(tcpdump, 0);
    // ptp4l starts only once tcpdump reports that it listens, or after 5 s at most, so that the
    // capture has its messages from the beginning.
    for (int i = 0; i < 50 && readFile(dir.file("tcpdump.log")).find("listening on") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GT(pair.start("a", "ptp4l -f " + dir.file("ptp4l.cfg") + " -i " + pair.link("a") + " -S " + transport,
                         dir.file("ptp4l.log")),
              0);
    // Listening, then Master after two announce intervals without a better clock.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // pmc runs on side b, so its requests and the answers cross the veth pair and are recorded.
    // "-b 0" allows no boundary hops, which leaves the directly attached clock to answer.
    const std::string printed =
        run("ip netns exec " + pair.ns("b") + " pmc " + transport + " -i " + pair.link("b") +
            " -d 0 -b 0 'GET PORT_DATA_SET' 'GET PARENT_DATA_SET' 'GET CURRENT_DATA_SET'"
            " 'GET TIME_PROPERTIES_DATA_SET' 'GET CLOCK_DESCRIPTION' 'GET DEFAULT_DATA_SET' 2>&1");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Answers pmc = parsePmc(printed);
    // All sets must be there before any value is read: std::stoi throws on an empty text, which
    // would hide the real cause. The message shows what pmc printed and the log of ptp4l.
    for (const char* set : {"PORT_DATA_SET", "PARENT_DATA_SET", "CURRENT_DATA_SET", "TIME_PROPERTIES_DATA_SET",
                            "CLOCK_DESCRIPTION", "DEFAULT_DATA_SET"})
        ASSERT_TRUE(pmc.contains(set)) << set << " missing in:\n" << printed << readFile(dir.file("ptp4l.log"));

    // tcpdump must have ended before its file is read, so that the last packets are in it.
    Pair::stop(tcpdump);
    fileCapture(service->current, pcapFile, "veth");

    // The MAC address 02:52:00:00:00:01 with fffe put in the middle, which is how ptp4l forms its
    // clock identity.
    const ClockIdentity clock = model::parseClockIdentity("025200fffe000001");
    model::Instance* instance = service->current.findInstance(clock, 1, nullptr);
    ASSERT_NE(instance, nullptr) << printed;

    auto& port = pmc["PORT_DATA_SET"];
    EXPECT_EQ(instance->portState, portStateFromName(port["portState"]));
    EXPECT_TRUE(instance->evidence.external());
    EXPECT_EQ(instance->announceReceiptTimeout, std::stoi(port["announceReceiptTimeout"]));
    EXPECT_EQ(instance->delayMechanism, static_cast<std::uint32_t>(std::stoi(port["delayMechanism"])));

    auto& parent = pmc["PARENT_DATA_SET"];
    // A lone free-running clock is its own grandmaster, with no parent port.
    std::string grandmaster = parent["grandmasterIdentity"];
    // pmc groups the digits with dots, as in 025200.fffe.000001, while the parser is given plain
    // hex.
    std::erase(grandmaster, '.');
    EXPECT_EQ(model::parseClockIdentity(grandmaster), clock);
    std::string parentPort = parent["parentPortIdentity"];
    std::erase(parentPort, '.');
    // The first 16 characters are the clock identity and the port number follows. pmc thus names
    // the clock itself as parent, which the model must show as no parent at all.
    EXPECT_EQ(parentPort.substr(0, 16), "025200fffe000001");
    EXPECT_EQ(instance->parent, nullptr);
    EXPECT_EQ(instance->grandmaster, instance);
    EXPECT_EQ(instance->grandmasterQuality.grandmasterIdentity, clock);
    EXPECT_EQ(instance->stepsRemoved, 0);

    auto& currentSet = pmc["CURRENT_DATA_SET"];
    EXPECT_EQ(instance->stepsRemoved, std::stoi(currentSet["stepsRemoved"]));

    auto& time = pmc["TIME_PROPERTIES_DATA_SET"];
    // Printed in hex with its prefix, which base 16 accepts: "0xa0" gives 160.
    EXPECT_EQ(instance->timeSource, static_cast<std::uint32_t>(std::stoul(time["timeSource"], nullptr, 16)));
    // The offset counts only if ptp4l marks it valid; otherwise the model must keep 0xFFFF for
    // unknown, whatever number was printed.
    EXPECT_EQ(instance->utcOffset, time["currentUtcOffsetValid"] == "1" ? std::stoi(time["currentUtcOffset"]) : 0xFFFF);
    EXPECT_EQ(instance->leap61, std::stoi(time["leap61"]));
    EXPECT_EQ(instance->leap59, std::stoi(time["leap59"]));
    EXPECT_EQ(instance->timescale, std::stoi(time["ptpTimescale"]));
    EXPECT_EQ(instance->timeTraceable, std::stoi(time["timeTraceable"]));
    EXPECT_EQ(instance->frequencyTraceable, std::stoi(time["frequencyTraceable"]));

    auto& description = pmc["CLOCK_DESCRIPTION"];
    EXPECT_EQ(description["clockType"], "0x8000");
    EXPECT_EQ(instance->device->type, model::DeviceType::ordinaryClock);
    const std::string product = description["productDescription"];
    const std::size_t semicolon = product.find(';');
    // The model name is the text between the first and the second semicolon: "A;B;C" gives
    // position 1, the next at 3 and a length of 3 - 1 - 1 = 1, so "B". Without a second semicolon
    // the length becomes huge and substr stops at the end of the text.
    EXPECT_EQ(instance->device->modelName,
              semicolon == std::string::npos ? "" : product.substr(semicolon + 1, product.find(';', semicolon + 1) -
                                                                                     semicolon - 1));

    auto& defaults = pmc["DEFAULT_DATA_SET"];
    EXPECT_EQ(instance->timestampMechanism, defaults["twoStepFlag"] == "1" ? 2u : 1u);

    // The grandmaster's values come from the parent data set and the clock's own from the default
    // data set. For a clock that is its own grandmaster both must be filled, each from its own
    // answer.
    EXPECT_EQ(instance->grandmasterQuality.priority1, std::stoi(parent["grandmasterPriority1"]));
    EXPECT_EQ(instance->grandmasterQuality.clockClass, std::stoi(parent["gm.ClockClass"]));
    EXPECT_EQ(instance->localQuality.priority1, std::stoi(defaults["priority1"]));
    EXPECT_EQ(instance->localQuality.clockClass, std::stoi(defaults["clockClass"]));
    EXPECT_NO_THROW((void)instance->toJson(-1, true).dump());
}

// The names are mapped because a test name may not contain the dash of "-4" or "-2"; the second
// character tells the transports apart.
INSTANTIATE_TEST_SUITE_P(Transports, InstanceManagement, ::testing::Values("-4", "-2"),
                         [](const auto& info) { return std::string(info.param[1] == '4' ? "UDPv4" : "L2"); });

} // namespace
} // namespace qv2::test
