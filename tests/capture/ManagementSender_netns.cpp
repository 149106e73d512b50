// The management-message sender on the wire: the service in this process's own network
// namespace sends over a veth pair; tcpdump records at the other end, where a
// free-running ptp4l (or, for PTPv1, which no Debian program speaks, the test responder)
// answers; tshark decodes the recording and pmc says what the answers should have told
// the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "core/Quorvane.h"
#include "foundation/Memory.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "support/Pmc.h"
#include "support/TestSupport.h"
#include "support/VethLink.h"

namespace qv2::test::management_sender {
namespace {

using nlohmann::json;

const std::string responder = std::string(QV_BINARY_DIR) + "/tests/echoline-responder";

// Deleted however the test ends: a failed check must not leave it managing and capturing
// beside the later tests of the process.
using Service = std::unique_ptr<Quorvane>;

// Logs at level eleven, which has a line for every message sent.
Service startService(const TempDir& dir, const json& management)
{
    const json config = {
        {"logging",
         {{"standardStreams", {{"enabled", false}}},
          {"syslog", {{"enabled", false}}},
          {"file", {{"enabled", true}, {"severity", "eleven"}, {"filename", dir.file("log")}}}}},
        {"api", {{"http", {{"enabled", false}}}}},
        {"capture", {{"interfaces", json::array({{{"name", "qm0"}, {"management", management}}})}, {"initDuration", 0}}}};
    Service service(new Quorvane(0, 0));
    service->setConfig(config, "");
    service->applyConfig(0);
    return service;
}

// tcpdump on our end until stopped. The peer's end would drop what overflows the kernel's
// receive backlog of 1,000 frames; the sending end sees a flood of 1,536 frames whole.
// peer: record at the peer's end instead (it outlives our end's link going down).
class Recording {
public:
    explicit Recording(const TempDir& dir, const Link* peer = nullptr,
                       const std::string& filter = "udp port 319 or udp port 320 or ether proto 0x88f7")
        : file_(dir.file("wire.pcap")), log_(dir.file("tcpdump.log"))
    {
        // Written out when it ends (a busy machine's tcpdump loses frames of a flood when it
        // writes each one); a short snapshot makes the kernel ring hold thousands of frames.
        const std::string where = peer ? "ip netns exec " + peer->peerNamespace() + " tcpdump -i qm1" : "tcpdump -i qm0";
        pid_ = static_cast<pid_t>(std::atoi(run(where + " --immediate-mode -B 16384 -s 256 -Z root -w " + file_ +
                                                " '" + filter + "' >" + log_ +
                                                " 2>&1 & echo $!")
                                                .c_str()));
        ready_ = waitFor([&] { return readFile(log_).find("listening on") != std::string::npos; },
                         std::chrono::seconds(10));
    }
    ~Recording() { stop(); }
    bool ready() const { return ready_; }
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 50 && kill(pid_, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pid_ = -1;
    }
    // tshark's fields of the frames that pass filter, one line each, tab-separated.
    std::vector<std::vector<std::string>> fields(const std::string& filter, const std::string& fieldList) const
    {
        std::string command = "tshark -r " + file_ + " -Y '" + filter + "' -T fields -E separator=/t";
        std::istringstream names(fieldList);
        for (std::string name; names >> name;)
            command += " -e " + name;
        std::istringstream out(run(command + " 2>/dev/null"));
        std::vector<std::vector<std::string>> rows;
        for (std::string line; std::getline(out, line);) {
            std::vector<std::string> row;
            std::istringstream cells(line);
            for (std::string cell; std::getline(cells, cell, '\t');)
                row.push_back(cell);
            rows.push_back(row);
        }
        return rows;
    }

private:
    std::string file_, log_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

std::string ptp4lConfig(const Link& link)
{
    return "[global]\nfree_running 1\ntime_stamping software\nlogAnnounceInterval -2\nlogSyncInterval -2\n"
           "announceReceiptTimeout 2\nuds_address /run/" +
           link.tag() + "c\n";
}

struct TransportCase {
    const char* name;
    const char* ptp4l;     // ptp4l's and pmc's transport option
    const char* protocol;  // the sender's "protocol"
    const char* source;    // tshark field of the sender's address
};

class ManagementCycle : public ::testing::TestWithParam<TransportCase> {};

TEST_P(ManagementCycle, EveryDomainAskedInOrderAndAnswersFiled)
{
    if (auto why = netnsSkipReason({"ip", "ptp4l", "pmc", "tcpdump", "tshark"}); !why.empty())
        QV_LIVE_SKIP() << why;
    const TransportCase& c = GetParam();
    Link link;
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    Recording recording(dir);
    ASSERT_TRUE(recording.ready());
    writeFile(dir.file("a.cfg"), ptp4lConfig(link));
    link.start("ptp4l -f " + dir.file("a.cfg") + " -i qm1 -m -S " + c.ptp4l, dir.file("ptp4l.log"));
    // Master after two announce intervals without a better clock.
    ASSERT_TRUE(waitFor([&] { return readFile(dir.file("ptp4l.log")).find("MASTER") != std::string::npos; },
                        std::chrono::seconds(15)))
        << readFile(dir.file("ptp4l.log"));

    Service service = startService(
        dir, {{"enabled", true}, {"interval", 0}, {"flood", true}, {"domain", -1}, {"protocol", c.protocol}});
    const std::string gets = "ptp.v2.messagetype == 0x0d && ptp.v2.mm.action == 0 && ptp.v2.sourceportid == 65407";
    // The last GET of the cycle has left once its line is logged.
    const bool complete = waitFor(
        [&] { return readFile(dir.file("log")).find("(Get Port Data Set, Domain 255) sent") != std::string::npos; },
        std::chrono::seconds(30));
    // ptp4l's socket holds a few hundred of the flood's requests and drops the rest; on a
    // busy machine it may still be full when pmc asks, and pmc gives up 100 ms after its
    // last request: it asks again until ptp4l answers all three.
    std::string printed;
    const auto askPmc = [&] {
        printed = run("pmc " + std::string(c.ptp4l) + " -i qm0 -d 0 -b 0 'GET PORT_DATA_SET' "
                      "'GET PARENT_DATA_SET' 'GET CURRENT_DATA_SET' 2>&1");
        const PmcAnswers answers = parsePmc(printed);
        return answers.count("PORT_DATA_SET") && answers.count("PARENT_DATA_SET") &&
               answers.count("CURRENT_DATA_SET");
    };
    const bool answered = waitFor(askPmc, std::chrono::seconds(30));
    recording.stop();
    ASSERT_TRUE(complete) << readFile(dir.file("log")) << readFile(dir.file("ptp4l.log"));
    EXPECT_NE(readFile(dir.file("tcpdump.log")).find("\n0 packets dropped by kernel"), std::string::npos)
        << readFile(dir.file("tcpdump.log"));

    std::map<std::string, std::vector<std::pair<int, int>>> order;
    double first = -1, last = 0;
    for (const auto& row : recording.fields(gets, std::string(c.source) +
                                                      " ptp.v2.messagelength ptp.v2.mm.managementId "
                                                      "ptp.v2.domainnumber ptp.v2.flags frame.time_relative")) {
        ASSERT_EQ(row.size(), 6u);
        EXPECT_EQ(row[1], "54");
        EXPECT_EQ(std::stoul(row[4], nullptr, 16), 0u);  // multicast: no unicastFlag
        order[row[0]].emplace_back(std::stoi(row[2], nullptr, 0), std::stoi(row[3]));
        last = std::stod(row[5]);
        if (first < 0)
            first = last;
    }
    std::cout << c.name << ": " << order.size() << " source(s), the flood on the wire for " << (last - first) * 1000
              << " ms\n";
    std::vector<std::pair<int, int>> expected;
    for (int id : {0x0001, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004})
        for (int domain = 0; domain < 256; ++domain)
            expected.emplace_back(id, domain);
    for (const auto& [source, sequence] : order)
        EXPECT_EQ(sequence, expected) << source;
    for (const auto& row : recording.fields("ptp.v2.mm.action == 2", "ptp.v2.domainnumber"))
        EXPECT_EQ(row.at(0), "0");

    ASSERT_TRUE(answered) << printed;
    PmcAnswers pmc = parsePmc(printed);
    const ClockIdentity node = model::parseClockIdentity("025100fffe000002");
    // The last answers may still be on their way through the capture.
    const bool filed = waitFor(
        [&] {
            auto data = lockData();
            const model::Instance* instance = service->current.findInstance(node, 1, nullptr);
            return instance && instance->evidence.external() &&
                   instance->portState == portStateFromName(pmc["PORT_DATA_SET"]["portState"]);
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(filed) << printed << readFile(dir.file("log"));
    {
        auto data = lockData();
        model::Instance* instance = service->current.findInstance(node, 1, nullptr);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->portState, portStateFromName(pmc["PORT_DATA_SET"]["portState"]));
        EXPECT_TRUE(instance->evidence.external());
        EXPECT_EQ(instance->stepsRemoved, std::stoi(pmc["CURRENT_DATA_SET"]["stepsRemoved"]));
        EXPECT_EQ(instance->grandmasterQuality.priority1, std::stoi(pmc["PARENT_DATA_SET"]["grandmasterPriority1"]));
        EXPECT_EQ(instance->grandmasterQuality.clockClass, std::stoi(pmc["PARENT_DATA_SET"]["gm.ClockClass"]));
    }
    service.reset();
}

INSTANTIATE_TEST_SUITE_P(Transports, ManagementCycle,
                         ::testing::Values(TransportCase{"UDPv4", "-4", "IPv4", "ip.src"},
                                           TransportCase{"L2", "-2", "IEEE 802.3", "eth.src"},
                                           TransportCase{"UDPv6", "-6", "IPv6", "ipv6.src"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The link with tcpdump recording at our end, for the tests that read the wire.
class ManagementSender : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = netnsSkipReason({"ip", "tcpdump", "tshark"}); !why.empty())
            QV_LIVE_SKIP() << why;
        link.emplace();
        ASSERT_EQ(link->error(), "");
        recording.emplace(dir);
        ASSERT_TRUE(recording->ready());
    }
    TempDir dir;
    std::optional<Link> link;
    std::optional<Recording> recording;
};

TEST_F(ManagementSender, UnicastAddressesGetTheUnicastFlagAndNoPtpV1)
{
    Service service = startService(
        dir, {{"enabled", true}, {"interval", 0}, {"flood", true}, {"domain", 0}, {"addresses", {"10.81.0.2"}}});
    const std::string gets = "ptp.v2.messagetype == 0x0d && ptp.v2.mm.action == 0";
    const bool sent = waitFor(
        [&] { return readFile(dir.file("log")).find("(Get Port Data Set, Domain 0) sent to 10.81.0.2") != std::string::npos; },
        std::chrono::seconds(15));
    service.reset();
    recording->stop();
    ASSERT_TRUE(sent) << readFile(dir.file("log"));
    const auto rows = recording->fields(gets, "ip.dst udp.dstport ptp.v2.flags");
    EXPECT_EQ(rows.size(), 6u);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 3u);
        EXPECT_EQ(row[0], "10.81.0.2");
        EXPECT_EQ(row[1], "320");
        EXPECT_EQ(std::stoul(row[2], nullptr, 16), 0x0400u);
    }
    EXPECT_TRUE(recording->fields("ptp.versionptp == 1", "frame.number").empty());
}

TEST_F(ManagementSender, DisabledStillJoinsTheGroupsAndSendsNothing)
{
    Service service = startService(dir, {{"enabled", false}, {"interval", 1}});
    const char* groups[] = {"224.0.1.129", "224.0.1.130", "224.0.1.131", "224.0.1.132", "224.0.0.107"};
    const bool joined = waitFor(
        [&] {
            const std::string listed = run("ip maddr show dev qm0");
            for (const char* group : groups)
                if (listed.find(group) == std::string::npos)
                    return false;
            return true;
        },
        std::chrono::seconds(10));
    // Two ticks of the interval: a cycle would have gone out by now.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    service.reset();
    recording->stop();
    EXPECT_TRUE(joined) << run("ip maddr show dev qm0");
    EXPECT_TRUE(recording->fields("ptp", "frame.number").empty());
    // Deleting the capture left the groups.
    const std::string after = run("ip maddr show dev qm0");
    EXPECT_EQ(after.find("224.0.1.129"), std::string::npos) << after;
}

TEST_F(ManagementSender, PtpV1MessagesReadByTsharkAndParentAnswerFiled)
{
    link->start(responder + " -i qm1", dir.file("responder.log"));
    ASSERT_TRUE(waitFor([&] { return readFile(dir.file("responder.log")).find("ready") != std::string::npos; },
                        std::chrono::seconds(10)));
    Service service =
        startService(dir, {{"enabled", true}, {"interval", 0}, {"flood", true}, {"version", "PTPv1"}});
    const std::string requests = "ptp.versionptp == 1 && ptp.mm.managementmessagekey != 13";
    const std::string answers = "ptp.versionptp == 1 && ptp.mm.managementmessagekey == 13";
    const auto parentFiled = [&] {
        auto data = lockData();
        model::Instance* instance =
            service->current.findInstance(model::parseClockIdentity("025100fffe000002"), 1, nullptr);
        return instance && instance->parent &&
               instance->parent->device->clockIdentity == model::parseClockIdentity("020000fffe000b01");
    };
    const bool done = waitFor(
        [&] {
            return readFile(dir.file("log")).find("(Get Port Data Set, Subdomain _ALT3) sent to 224.0.1.132") !=
                       std::string::npos &&
                   parentFiled();
        },
        std::chrono::seconds(20));
    service.reset();
    recording->stop();
    ASSERT_TRUE(done) << readFile(dir.file("log"));

    std::map<std::string, std::vector<int>> keys;
    for (const auto& row : recording->fields(requests, "ptp.subdomain ip.dst ptp.mm.managementmessagekey ptp.sourceportid")) {
        ASSERT_EQ(row.size(), 4u);
        EXPECT_EQ(row[3], "65407");
        keys[row[0] + " " + row[1]].push_back(std::stoi(row[2]));
    }
    EXPECT_EQ(keys.size(), 16u);  // 4 subdomains to 4 groups
    for (const auto& [where, sequence] : keys)
        EXPECT_EQ(sequence, (std::vector<int>{1, 7, 10, 12, 16, 14})) << where;
    const auto parent = recording->fields(answers, "ptp.mm.parent.data.set.parentuuid ptp.mm.parent.data.set.grandmasterstratum");
    ASSERT_FALSE(parent.empty());
    EXPECT_EQ(parent[0].at(0), "02:00:00:00:0b:01");
    EXPECT_EQ(parent[0].at(1), "1");
}

} // namespace
} // namespace qv2::test::management_sender

namespace qv2::test::management_sender {
namespace {

TEST(ManagementSenderErrors, SendErrorsWarnOncePerSocketAndPhaseWithACount)
{
    if (auto why = netnsSkipReason({"ip"}); !why.empty())
        QV_LIVE_SKIP() << why;
    Link link;
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    // A target without a route: every send of the cycle fails (a socket on an address that
    // went away is closed rather than left to fail).
    Service service = startService(dir, {{"enabled", true},
                                           {"interval", 1},
                                           {"flood", true},
                                           {"protocol", "IPv4"},
                                           {"version", "PTPv2"},
                                           {"addresses", {"10.99.0.9"}}});
    const std::string counted = "IPv4 Management Messages: 1535 more could not be sent from 10.81.0.1 in this cycle";
    const bool failed = waitFor([&] { return occurrences(readFile(dir.file("log")), counted) >= 2; },
                                std::chrono::seconds(20));
    service.reset();
    const std::string log = readFile(dir.file("log"));
    ASSERT_TRUE(failed) << log;
    // One warning with the first failure and one with the count, per cycle.
    EXPECT_EQ(occurrences(log, "could not be sent to 10.99.0.9: "), occurrences(log, "more could not be sent from"));
}

} // namespace
} // namespace qv2::test::management_sender

namespace qv2::test::management_sender {
namespace {

// Where the count-th occurrence of what starts in text, npos when there are fewer.
std::size_t nthPosition(const std::string& text, const std::string& what, std::size_t count)
{
    std::size_t at = std::string::npos;
    for (std::size_t from = 0; count > 0; --count, from = at + 1)
        if ((at = text.find(what, from)) == std::string::npos)
            break;
    return at;
}

// An IPv6 address is tentative for a while after its link comes up (duplicate address
// detection) and cannot be bound: the sender binds it once it can, at the start and after
// a flap of its link, with one error line for each wait.
TEST(ManagementSenderTentative, Ipv6GetsGoOutOnceTheAddressIsBoundAtStartAndAfterALinkFlap)
{
    if (auto why = netnsSkipReason({"ip", "ptp4l", "tcpdump", "tshark", "sysctl"}); !why.empty())
        QV_LIVE_SKIP() << why;
    Link link;
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    writeFile(dir.file("a.cfg"), ptp4lConfig(link));
    link.start("ptp4l -f " + dir.file("a.cfg") + " -i qm1 -m -S -6", dir.file("ptp4l.log"));
    Recording recording(dir, &link);  // at the peer: our end's link goes down
    ASSERT_TRUE(recording.ready());
    // Our end's addresses stay tentative for about 6 s whenever its link comes up. Down
    // drops every IPv6 address; up brings back the link-local one, tentative.
    ASSERT_EQ(run("sysctl -qw net.ipv6.conf.qm0.dad_transmits=6 net.ipv6.neigh.qm0.retrans_time_ms=1000 2>&1"), "");
    const auto flap = [](int downSeconds) {
        run("ip link set qm0 down");
        std::this_thread::sleep_for(std::chrono::seconds(downSeconds));
        run("ip link set qm0 up");
        return waitFor([] { return run("ip -6 addr show dev qm0 tentative").find("fe80::") != std::string::npos; },
                       std::chrono::seconds(5));
    };
    ASSERT_TRUE(flap(0)) << "not tentative: " << run("ip -6 addr show dev qm0");

    Service service = startService(
        dir, {{"enabled", true}, {"interval", 1}, {"domain", 0}, {"protocol", "IPv6"}, {"version", "PTPv2"}});
    const std::string refused = "could not be bound to random port: Cannot assign requested address";
    const std::string bound = "opened after";
    const std::string sent = "IPv6 Management Message (Get Port Data Set, Domain 0) sent to ff0e::181";
    // A cycle went out over IPv6 after the address of the life-th capture was bound.
    const auto sentOnceBound = [&](std::size_t life) {
        const std::string log = readFile(dir.file("log"));
        const std::size_t at = nthPosition(log, bound, life);
        return at != std::string::npos && log.find(sent, at) != std::string::npos;
    };
    const bool first = waitFor([&] { return sentOnceBound(1); }, std::chrono::seconds(60));
    const std::string firstLog = readFile(dir.file("log"));
    // Down long enough for the inventory to see it gone: the capture comes back with the link.
    const auto flapped = std::chrono::system_clock::now();
    const bool tentativeAgain = first && flap(5);
    const bool again = first && waitFor([&] { return sentOnceBound(2); }, std::chrono::seconds(60));
    // A few cycles for the peer, which lost its link too, to answer again.
    const std::size_t sentBefore = occurrences(readFile(dir.file("log")), sent);
    waitFor([&] { return occurrences(readFile(dir.file("log")), sent) >= sentBefore + 5; }, std::chrono::seconds(30));
    service.reset();
    recording.stop();
    const std::string log = readFile(dir.file("log"));
    ASSERT_TRUE(first) << firstLog;
    EXPECT_EQ(occurrences(firstLog, refused), 1u) << firstLog;
    ASSERT_TRUE(tentativeAgain) << "not tentative after the flap";
    ASSERT_TRUE(again) << log;
    // One error for each capture that had to wait, however many tries it took.
    EXPECT_EQ(occurrences(log, refused), 2u) << log;
    // The link-local address that the link's going down took has its socket's line, although
    // the capture went with the link right after.
    EXPECT_EQ(occurrences(log, "closed: address removed from qm0"), 1u) << log;

    const double flapTime = std::chrono::duration<double>(flapped.time_since_epoch()).count();
    std::size_t getsBefore = 0, getsAfter = 0, answersAfter = 0;
    for (const auto& row : recording.fields("ipv6 && ptp.v2.messagetype == 0x0d", "ptp.v2.mm.action frame.time_epoch")) {
        ASSERT_EQ(row.size(), 2u);
        const bool after = std::stod(row[1]) > flapTime;
        if (row[0] == "0")
            ++(after ? getsAfter : getsBefore);
        else if (after)
            ++answersAfter;
    }
    std::cout << "UDPv6 GETs before the flap " << getsBefore << ", after " << getsAfter << "; answers after "
              << answersAfter << std::endl;
    EXPECT_GT(getsBefore, 0u);
    EXPECT_GT(getsAfter, 0u);
    EXPECT_GT(answersAfter, 0u) << readFile(dir.file("ptp4l.log"));
}

} // namespace
} // namespace qv2::test::management_sender

namespace qv2::test::management_sender {
namespace {

// The highest "Sequence-ID" of the cycles logged so far, -1 before the first.
int lastCycle(const std::string& log)
{
    int last = -1;
    const std::string key = "(Sequence-ID ";
    for (std::size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
        last = std::max(last, std::atoi(log.c_str() + at + key.size()));
    return last;
}

double epochNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool hasUdpSocketOn(const std::string& address)
{
    return run("ss -uan").find(address + ":") != std::string::npos;
}

// Addresses that come after the capture started (DHCP at boot, a global IPv6 address) get
// their socket and memberships when they come, and lose them when they go.
class ManagementSenderAddresses : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = netnsSkipReason({"ip", "ss", "tcpdump", "tshark"}); !why.empty())
            QV_LIVE_SKIP() << why;
        link.emplace();
        ASSERT_EQ(link->error(), "");
    }
    // Waits until a whole cycle went out after the line whose first occurrence follows
    // from: the one after it has started.
    bool cycleAfter(const std::string& line, std::size_t from = 0)
    {
        return waitFor(
            [&] {
                const std::string log = readFile(dir.file("log"));
                const std::size_t at = log.find(line, from);
                return at != std::string::npos && occurrences(log.substr(at), "(Sequence-ID ") >= 2;
            },
            std::chrono::seconds(30));
    }
    // A service whose sender follows the addresses by now (its first cycle went out, one
    // in 15 minutes, IPv4 only); null when it did not start.
    Service startFollowing()
    {
        Service service = startService(dir, {{"enabled", true},
                                               {"interval", 900},
                                               {"domain", 0},
                                               {"protocol", "IPv4"},
                                               {"version", "PTPv2"}});
        if (waitFor([&] { return lastCycle(readFile(dir.file("log"))) >= 0; }, std::chrono::seconds(30)))
            return service;
        return nullptr;
    }
    // Runs ip's commands, one a line, at once; their output.
    std::string runBatch(const std::string& commands)
    {
        writeFile(dir.file("batch"), commands);
        return run("ip -batch " + dir.file("batch") + " 2>&1");
    }
    TempDir dir;
    std::optional<Link> link;
};

TEST_F(ManagementSenderAddresses, Ipv4AddressAddedAfterTheStartJoinsTheGroupsAndAsksFromIt)
{
    ASSERT_EQ(run("ip addr del 10.81.0.1/24 dev qm0 2>&1"), "");
    Recording recording(dir, nullptr, "igmp or udp port 320");
    ASSERT_TRUE(recording.ready());
    Service service = startService(
        dir, {{"enabled", true}, {"interval", 2}, {"domain", 0}, {"protocol", "IPv4"}, {"version", "PTPv2"}});
    const bool started =
        waitFor([&] { return lastCycle(readFile(dir.file("log"))) >= 1; }, std::chrono::seconds(30));
    // The cycle under way when the address comes, or the next one, may still miss it.
    const int cycleBefore = lastCycle(readFile(dir.file("log")));
    const double added = epochNow();
    ASSERT_EQ(run("ip addr add 10.81.0.1/24 dev qm0 2>&1"), "");
    const std::string opened = "IGMP/management socket on 10.81.0.1 opened: address added to qm0";
    const bool asked = cycleAfter(opened);
    const std::string joined = run("ip maddr show dev qm0");
    const double removed = epochNow();
    ASSERT_EQ(run("ip addr del 10.81.0.1/24 dev qm0 2>&1"), "");
    const std::string closed = "IGMP/management socket on 10.81.0.1 closed: address removed from qm0";
    const bool gone = waitFor([&] { return readFile(dir.file("log")).find(closed) != std::string::npos; },
                              std::chrono::seconds(30));
    const bool socketLeft = hasUdpSocketOn("10.81.0.1");
    const std::string left = run("ip maddr show dev qm0");
    service.reset();
    recording.stop();
    const std::string log = readFile(dir.file("log"));
    ASSERT_TRUE(started) << log;
    ASSERT_TRUE(asked) << log;
    ASSERT_TRUE(gone) << log;
    EXPECT_EQ(occurrences(log, opened), 1u) << log;
    EXPECT_EQ(occurrences(log, closed), 1u) << log;
    EXPECT_FALSE(socketLeft);
    for (const char* group : {"224.0.1.129", "224.0.1.130", "224.0.1.131", "224.0.1.132", "224.0.0.107"}) {
        EXPECT_NE(joined.find(group), std::string::npos) << group << "\n" << joined;
        EXPECT_EQ(left.find(group), std::string::npos) << group << "\n" << left;
    }

    std::size_t getsBefore = 0, getsAfter = 0, reports = 0;
    int firstSequence = -1;
    for (const auto& row : recording.fields("ptp.v2.mm.action == 0 && ip.src == 10.81.0.1",
                                            "frame.time_epoch ptp.v2.sequenceid")) {
        ASSERT_EQ(row.size(), 2u);
        if (std::stod(row[0]) < added) {
            ++getsBefore;
        } else {
            ++getsAfter;
            if (firstSequence < 0)
                firstSequence = std::stoi(row[1]);
        }
    }
    for (const auto& row : recording.fields("igmp.type == 0x22 && ip.src == 10.81.0.1", "frame.time_epoch igmp.maddr"))
        if (row.size() == 2 && std::stod(row[0]) >= added && std::stod(row[0]) < removed &&
            row[1].find("224.0.1.129") != std::string::npos)
            ++reports;
    std::cout << "after the address came: " << getsAfter << " UDPv4 GETs, " << reports
              << " IGMP reports joining 224.0.1.129; first GET in cycle " << firstSequence << " (cycle " << cycleBefore
              << " under way when it came)" << std::endl;
    EXPECT_EQ(getsBefore, 0u);
    EXPECT_GE(reports, 1u);
    ASSERT_GT(getsAfter, 0u);
    EXPECT_LE(firstSequence, cycleBefore + 2);
}

TEST_F(ManagementSenderAddresses, Ipv6GlobalAddressAddedAfterTheStartAsksFromItUntilItGoes)
{
    Recording recording(dir);
    ASSERT_TRUE(recording.ready());
    Service service = startService(
        dir, {{"enabled", true}, {"interval", 1}, {"domain", 0}, {"protocol", "IPv6"}, {"version", "PTPv2"}});
    ASSERT_TRUE(waitFor([&] { return lastCycle(readFile(dir.file("log"))) >= 1; }, std::chrono::seconds(30)))
        << readFile(dir.file("log"));
    // With duplicate address detection: tentative for about a second, then usable.
    const double added = epochNow();
    ASSERT_EQ(run("ip addr add 2001:db8:81::1/64 dev qm0 2>&1"), "");
    const std::string opened = "IGMP/management socket on 2001:db8:81::1 opened: address added to qm0";
    const std::string closed = "IGMP/management socket on 2001:db8:81::1 closed: address removed from qm0";
    const bool asked = cycleAfter(opened);
    ASSERT_EQ(run("ip addr del 2001:db8:81::1/64 dev qm0 2>&1"), "");
    const bool gone = waitFor([&] { return readFile(dir.file("log")).find(closed) != std::string::npos; },
                              std::chrono::seconds(30));
    const bool socketLeft = hasUdpSocketOn("[2001:db8:81::1]");
    // Back again (a link flap took it and gave it back): asked from once more.
    const double readded = epochNow();
    ASSERT_EQ(run("ip addr add 2001:db8:81::1/64 dev qm0 nodad 2>&1"), "");
    const bool askedAgain = cycleAfter(opened, readFile(dir.file("log")).find(closed));
    service.reset();
    recording.stop();
    const std::string log = readFile(dir.file("log"));
    ASSERT_TRUE(asked) << log;
    ASSERT_TRUE(gone) << log;
    ASSERT_TRUE(askedAgain) << log;
    EXPECT_FALSE(socketLeft);
    EXPECT_EQ(occurrences(log, opened), 2u) << log;
    EXPECT_EQ(occurrences(log, closed), 1u) << log;
    // A tentative address waits for its detection to end without an error.
    EXPECT_EQ(log.find("on 2001:db8:81::1 could not"), std::string::npos) << log;

    std::size_t before = 0, during = 0, after = 0;
    for (const auto& row : recording.fields("ptp.v2.mm.action == 0 && ipv6.src == 2001:db8:81::1", "frame.time_epoch")) {
        const double at = std::stod(row.at(0));
        ++(at < added ? before : at < readded ? during : after);
    }
    std::cout << "UDPv6 GETs from the global address while it was there: " << during << ", once back: " << after
              << std::endl;
    EXPECT_EQ(before, 0u);
    EXPECT_GT(during, 0u);
    EXPECT_GT(after, 0u);
}

// A host that piles addresses onto the interface cannot make the sender open a socket for
// each: 64 at most, with one warning.
TEST_F(ManagementSenderAddresses, SocketsPerInterfaceAreBounded)
{
    Service service = startFollowing();
    ASSERT_TRUE(service) << readFile(dir.file("log"));
    std::string batch;
    for (int n = 1; n <= 100; ++n)
        batch += "addr add 10.82.0." + std::to_string(n) + "/32 dev qm0\n";
    ASSERT_EQ(runBatch(batch), "");
    const std::string limited = "IGMP/management sockets on qm0 are limited to 64 addresses";
    const bool warned = waitFor([&] { return readFile(dir.file("log")).find(limited) != std::string::npos; },
                                std::chrono::seconds(30));
    const std::string atLimit = readFile(dir.file("log"));
    // Room again: an address left out gets its socket.
    ASSERT_EQ(run("ip addr del 10.82.0.1/32 dev qm0 2>&1"), "");
    const bool tookUp = waitFor(
        [&] { return occurrences(readFile(dir.file("log")), "opened: address added to qm0") == 64; },
        std::chrono::seconds(30));
    service.reset();
    const std::string log = readFile(dir.file("log"));
    ASSERT_TRUE(warned) << log;
    EXPECT_EQ(occurrences(log, limited), 1u);
    // 10.81.0.1 had its socket from the start; the notices come in order, so the warning
    // follows the last one opened.
    EXPECT_EQ(occurrences(atLimit, "opened: address added to qm0"), 63u);
    EXPECT_TRUE(tookUp) << log;
    EXPECT_EQ(occurrences(log, "opened: address added to qm0"), 64u);
}

// More notices than the kernel queues for us (thousands of addresses come and go within a
// second): the sender lists the addresses anew and ends with a socket on exactly those
// still there.
TEST_F(ManagementSenderAddresses, LostNoticesEndWithTheAddressesThatAreThere)
{
    Service service = startFollowing();
    ASSERT_TRUE(service) << readFile(dir.file("log"));
    std::string batch;
    for (int n = 0; n < 3000; ++n)
        batch += "addr add 10.82." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1) + "/32 dev qm0\n";
    batch += "addr flush dev qm0 to 10.82.0.0/16\naddr add 10.83.0.1/24 dev qm0\n";
    ASSERT_EQ(runBatch(batch), "");
    const auto bound = [] {
        std::istringstream lines(run("ss -uanH"));
        std::vector<std::string> addresses;
        for (std::string line; std::getline(lines, line);)
            if (const std::size_t at = line.find("10.8"); at != std::string::npos)
                addresses.push_back(line.substr(at, line.find(':', at) - at));
        std::sort(addresses.begin(), addresses.end());
        return addresses;
    };
    const std::vector<std::string> expected = {"10.81.0.1", "10.83.0.1"};
    const bool settled = waitFor([&] { return bound() == expected; }, std::chrono::seconds(60));
    const std::vector<std::string> left = bound();
    service.reset();
    const std::string log = readFile(dir.file("log"));
    EXPECT_TRUE(settled) << left.size() << " sockets\n" << log.substr(0, 20000);
    EXPECT_EQ(log.find("could not be bound"), std::string::npos) << log.substr(0, 20000);
}

} // namespace
} // namespace qv2::test::management_sender
