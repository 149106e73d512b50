// The inventory against the kernel, in a network namespace of its own: a child process
// enters the namespace, runs the service's inventory there and checks it against
// iproute2 and tcpdump while the test changes the interfaces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "capture/Inventory.h"
#include "core/Quorvane.h"
#include "foundation/Memory.h"
#include "support/TestSupport.h"

namespace {

using qv2::test::netnsSkipReason;
using qv2::test::occurrences;
using qv2::test::run;
using Clock = std::chrono::steady_clock;

// A network namespace of our own, deleted whatever happens to the test.
class Namespace {
public:
    Namespace() : name_("qvinv" + std::to_string(getpid())) { run("ip netns add " + name_ + " 2>&1", &status_); }
    ~Namespace() { run("ip netns del " + name_ + " 2>/dev/null"); }
    bool created() const { return status_ == 0; }
    const std::string& name() const { return name_; }
    // "ip -n <namespace> <args>"; true on success.
    bool ip(const std::string& args) const
    {
        int status = -1;
        const std::string out = run("ip -n " + name_ + " " + args + " 2>&1", &status);
        if (status != 0)
            ADD_FAILURE() << "ip " << args << ": " << out;
        return status == 0;
    }

private:
    std::string name_;
    int status_ = -1;
};

// The veth pair qv0/qv1, addressed and up, without automatic link-local addresses.
bool createPair(const Namespace& ns)
{
    const char* commands[] = {
        "link add qv0 type veth peer name qv1",
        "link set qv0 addrgenmode none",
        "link set qv1 addrgenmode none",
        "addr add 10.9.1.1/24 dev qv0",
        "addr add 10.9.2.1/26 dev qv0",
        "addr add 10.9.3.1/32 dev qv0",
        "addr add fd00:9::1/64 dev qv0 nodad",
        "addr add fd00:a::1/128 dev qv0 nodad",
        "addr add fd00:b::1/48 dev qv0 nodad",
        "addr add 10.9.4.2/30 dev qv1",
        "addr add fd00:c::2/64 dev qv1 nodad",
        // One local address towards two peers: libpcap lists 10.9.6.1/32 twice.
        "addr add 10.9.6.1 peer 10.9.6.2 dev qv1",
        "addr add 10.9.6.1 peer 10.9.6.3 dev qv1",
        "link set qv0 up",
        "link set qv1 up",
    };
    for (const char* command : commands)
        if (!ns.ip(command))
            return false;
    // Wait for the carrier, so that the first pass already sees both ends running.
    for (int i = 0; i < 50; ++i) {
        const std::string links = run("ip -n " + ns.name() + " -j link show");
        const auto json = nlohmann::json::parse(links, nullptr, false);
        int up = 0;
        if (json.is_array())
            for (const auto& link : json)
                up += link.value("operstate", "") == "UP";
        if (up == 2)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "veth pair did not come up";
    return false;
}

std::vector<std::string> sorted(std::vector<std::string> texts)
{
    std::sort(texts.begin(), texts.end());
    return texts;
}

// libpcap's time-stamp type names as tcpdump -J lists them for an interface.
std::set<std::string> tcpdumpTimestampTypes(const std::string& ns, const std::string& interface)
{
    const std::string out = run("ip netns exec " + ns + " tcpdump -J -i " + interface + " 2>&1");
    if (out.find("cannot be set") != std::string::npos)
        return {"host"};
    std::set<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  ", 0) == 0)
            names.insert(line.substr(2, line.find(" (") - 2));
    return names;
}

std::set<std::string> inventoryTimestampTypes(std::uint32_t bits)
{
    std::set<std::string> names;
    for (int type = 0; type < 32; ++type)
        if (bits & (1u << type))
            names.insert(pcap_tstamp_type_val_to_name(type) ? pcap_tstamp_type_val_to_name(type) : "?");
    return names;
}

// Compares the inventory's JSON with "ip -j addr show": every interface that is up,
// running and not loopback, with its index, MAC and addresses.
void compareWithKernel(qv2::net::Inventory& inventory, const std::string& ns)
{
    const auto kernel = nlohmann::json::parse(run("ip -n " + ns + " -j addr show"), nullptr, false);
    ASSERT_TRUE(kernel.is_array());
    nlohmann::json listed;
    {
        auto lock = qv2::lockData();
        listed = inventory.toJson();
    }
    std::map<std::string, nlohmann::json> records;
    for (const auto& record : listed["interfaces"])
        records[record["name"].get<std::string>()] = record;

    std::set<std::string> expectedNames;
    for (const auto& link : kernel) {
        if (link.value("operstate", "") != "UP" || link.value("link_type", "") == "loopback")
            continue;
        const std::string name = link["ifname"];
        expectedNames.insert(name);
        SCOPED_TRACE(name);
        ASSERT_TRUE(records.count(name));
        const auto& record = records[name];
        EXPECT_EQ(record["index"], link["ifindex"]);
        EXPECT_EQ(record["macAddress"], link["address"]);
        EXPECT_EQ(record["linkState"], "up");
        std::vector<std::string> addresses;
        for (const auto& address : link["addr_info"])
            addresses.push_back(address["local"].get<std::string>() + "/" + std::to_string(address["prefixlen"].get<int>()));
        // Each address once, however many peers it has.
        addresses = sorted(addresses);
        addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
        EXPECT_EQ(sorted(record["ipAddresses"].get<std::vector<std::string>>()), addresses);
        const auto types = record["timestampTypes"].get<std::uint32_t>();
        EXPECT_EQ(inventoryTimestampTypes(types), tcpdumpTimestampTypes(ns, name));
        EXPECT_EQ(record["hardwareTimestamps"], (types & (1u << PCAP_TSTAMP_ADAPTER | 1u << PCAP_TSTAMP_ADAPTER_UNSYNCED)) != 0);
    }
    EXPECT_EQ(expectedNames, (std::set<std::string>{"qv0", "qv1"}));
    std::set<std::string> listedNames;
    for (const auto& [name, record] : records)
        listedNames.insert(name);
    EXPECT_EQ(listedNames, expectedNames);
}

std::string reportLine(const std::string& name, int code)
{
    return "Network interface " + name + " changed (" + std::to_string(code) + ")";
}

// Waits up to 6 s (one pass period and then some) for the service to log these reports.
void expectReports(const std::string& logFile, const std::vector<std::pair<std::string, int>>& reports)
{
    const auto deadline = Clock::now() + std::chrono::seconds(6);
    std::string log;
    const auto allThere = [&] {
        log = qv2::test::readFile(logFile);
        return std::all_of(reports.begin(), reports.end(),
                           [&](const auto& report) { return occurrences(log, reportLine(report.first, report.second)) == 1; });
    };
    while (!allThere() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& [name, code] : reports)
        EXPECT_EQ(occurrences(log, reportLine(name, code)), 1) << name << " " << code << "\n" << log;
}

// Waits for the child process and reports whether it ended by itself. One still running
// at the deadline is killed with everything it started, so that the test ends (and
// deletes its namespace) before the test runner's own time limit strikes.
bool waitForChild(pid_t child, std::chrono::seconds limit, int& status)
{
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child)
            return true;
        if (ended < 0 && errno != EINTR)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(-child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
}

// Body of the child process: enters the namespace and checks the inventory there.
void checkInNamespace(const Namespace& ns, const std::string& logFile)
{
    const int fd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);

    auto* service = new qv2::Quorvane(0, 0);
    service->configureLogging(
        {{"file", {{"enabled", true}, {"severity", "trace"}, {"filename", logFile}}}});
    service->inventory = new qv2::net::Inventory();
    qv2::net::Inventory& inventory = *service->inventory;
    for (int i = 0; i < 100 && !inventory.isInitialised(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(inventory.isInitialised());
    compareWithKernel(inventory, ns.name());

    std::string mac;
    int index = -1;
    {
        auto lock = qv2::lockData();
        qv2::net::NetworkInterface* qv0 = inventory.findByName("qv0");
        ASSERT_NE(qv0, nullptr);
        const int position = inventory.indexOf(qv0);
        EXPECT_EQ(inventory.at(position), qv0);
        EXPECT_EQ(inventory.at(2), nullptr);
        EXPECT_EQ(inventory.findByName("qv"), nullptr);
        EXPECT_TRUE(qv0->hasIPv4());
        mac = qv0->macAddress.text;
        index = qv0->index;
    }
    const std::string qv0Text = "Network interface qv0 (" + mac + ") [" + std::to_string(index) + "] ";
    std::string log = qv2::test::readFile(logFile);
    EXPECT_NE(log.find(qv0Text + "detected"), std::string::npos) << log;

    ns.ip("addr add 10.9.5.1/28 dev qv0");
    expectReports(logFile, {{"qv0", qv2::net::changeAddresses}});
    {
        auto lock = qv2::lockData();
        const auto addresses = inventory.findByName("qv0")->toJson()["ipAddresses"];
        EXPECT_NE(std::find(addresses.begin(), addresses.end(), "10.9.5.1/28"), addresses.end());
    }

    // Down and up again, qv0 stays: a link change each way for both ends (qv1 loses its
    // carrier), no removal.
    ns.ip("link set qv0 down");
    expectReports(logFile, {{"qv0", qv2::net::changeLinkDown}, {"qv1", qv2::net::changeLinkDown}});
    log = qv2::test::readFile(logFile);
    EXPECT_NE(log.find("State of network interface qv0 changed to down"), std::string::npos) << log;
    ns.ip("link set qv0 up");
    expectReports(logFile, {{"qv0", qv2::net::changeLinkUp}, {"qv1", qv2::net::changeLinkUp}});
    log = qv2::test::readFile(logFile);
    EXPECT_EQ(log.find("has been removed"), std::string::npos) << log;
    EXPECT_EQ(log.find("has been added"), std::string::npos) << log;
    compareWithKernel(inventory, ns.name());

    ns.ip("link del qv0");  // takes its peer along
    expectReports(logFile, {{"qv0", qv2::net::changeRemoved}, {"qv1", qv2::net::changeRemoved}});
    log = qv2::test::readFile(logFile);
    EXPECT_NE(log.find(qv0Text + "has been removed"), std::string::npos) << log;

    ASSERT_TRUE(createPair(ns));
    expectReports(logFile, {{"qv0", qv2::net::changeAdded}, {"qv1", qv2::net::changeAdded}});
    compareWithKernel(inventory, ns.name());

    // Nothing but these nine: the first pass reports nothing.
    log = qv2::test::readFile(logFile);
    EXPECT_EQ(occurrences(log, " changed ("), 9) << log;
    EXPECT_EQ(occurrences(log, "has been added"), 2) << log;

    // The service deletes the inventory holding the state lock.
    delete service;
}

TEST(Inventory, FollowsKernelInterfacesInNamespace)
{
    if (auto why = netnsSkipReason(); !why.empty())
        QV_LIVE_SKIP() << why;
    Namespace ns;
    ASSERT_TRUE(ns.created()) << "ip netns add failed";
    ASSERT_TRUE(createPair(ns));
    qv2::test::TempDir dir;
    const std::string logFile = dir.file("log");

    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setpgid(0, 0);
        checkInNamespace(ns, logFile);
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    setpgid(child, child);  // whichever of the two runs first
    int status = 0;
    ASSERT_TRUE(waitForChild(child, std::chrono::seconds(120), status)) << "checks in the namespace did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "checks in the namespace failed (see above)";
}

} // namespace
