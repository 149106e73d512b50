// quorvane-service under a flood of spoofed Announces, each from another clock identity,
// sent from a raw packet socket in the peer namespace: every identity becomes an instance,
// but the service's thread count stays bounded, it keeps answering, and it keeps running
// inside a small task limit (a pids cgroup of the test's own). With a small memory
// setting, devices and instances stop at their limit, /api/memory says that new clocks
// are refused, and the refusal lifts once the quiet spoofed ports have aged out; a second
// flood then finds the model full of quiet ports, each of which lets one more made-up clock
// in as it goes, and the log tells the refusal once and keeps those clocks' lines within
// the flood limit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/LogFlood.h"
#include "support/TestSupport.h"
#include "support/VethLink.h"

namespace qv2::test {
namespace {

constexpr int identities = 5000;

// Sends count announces, clock identity i for the i-th, from a raw socket on the interface;
// rounds times over, at the given logMessageInterval; prefix: the identities' first three
// bytes in hex; round r has sequence id first + r, as a clock that goes on announcing.
const char* senderScript = R"PY(
import socket, struct, sys, time
iface, count = sys.argv[1], int(sys.argv[2])
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 1
interval = int(sys.argv[4]) if len(sys.argv) > 4 else 1
prefix = bytes.fromhex(sys.argv[5] if len(sys.argv) > 5 else '0a0b0c')
first = int(sys.argv[6]) if len(sys.argv) > 6 else 0
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((iface, 0))
dst = bytes.fromhex('011b19000000')
src = bytes.fromhex('025100000002')
for r in range(rounds):
    for i in range(count):
        clock = prefix + struct.pack('>I', i)[1:] + b'\xfe\xfe'
        clock = clock[:8]
        header = struct.pack('>BBHBBH8sI8sHHBb', 0x0b, 0x02, 64, 0, 0, 0, b'\0' * 8, 0, clock, 1, (first + r) & 0xffff, 5, interval)
        body = b'\0' * 10 + struct.pack('>hBBBBHB8sHB', 37, 0, 128, 248, 0xfe, 0xffff, 128, clock, 0, 0xa0)
        s.send(dst + src + b'\x88\xf7' + header + body)
        if i % 50 == 49:
            time.sleep(0.01)
print('sent', count * rounds)
)PY";

// A field of /proc/<pid>/status as a number (0 when missing).
long statusField(pid_t pid, const std::string& field)
{
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find(field + ":");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + field.size() + 1);
}

// The most lines with what (summaries of suppressed ones aside) that the log wrote within
// one second of its time stamps.
std::size_t mostInOneSecond(const std::string& log, const std::string& what)
{
    std::map<std::string, std::size_t> perSecond;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find(what) != std::string::npos && line.find(" similar lines suppressed") == std::string::npos)
            ++perSecond[line.substr(0, std::strlen("Jan 01 00:00:00"))];
    std::size_t most = 0;
    for (const auto& [second, count] : perSecond)
        most = std::max(most, count);
    return most;
}

nlohmann::json memoryView()
{
    return nlohmann::json::parse(run("curl -s -m 30 -u quorvane:vemp http://127.0.0.1:18451/api/memory"), nullptr,
                                 false);
}

int infoStatus()
{
    return std::atoi(run("curl -s -m 5 -o /dev/null -w '%{http_code}' -u quorvane:vemp http://127.0.0.1:18451/api/info")
                         .c_str());
}

// The service's configuration (a log file at info, the memory setting as given) and the
// sender script.
void writeFiles(const TempDir& dir, const std::string& memoryPercentage)
{
    writeFile(dir.file("config.json"),
              R"({"logging": {"standardStreams": {"enabled": false}, "syslog": {"enabled": false},
                              "file": {"enabled": true, "severity": "info", "filename": ")" + dir.file("log") + R"("}},
                  "api": {"http": {"enabled": true, "port": 18451}},
                  "memory": {"percentage": )" + memoryPercentage + R"(, "chunkSize": 262144},
                  "capture": {"interfaces": ["qm0"], "initDuration": 0}})");
    writeFile(dir.file("send.py"), senderScript);
}

struct FloodResult {
    bool started = false;
    bool alive = false;
    int answer = 0;
    long maxThreads = 0;
    long rssKiB = 0;
    std::size_t instances = 0;
    std::string log;
};

// Runs the service on qm0 (in cgroup when not empty), floods it from the peer namespace,
// and watches it until the identities are in or stop coming.
FloodResult flood(Link& link, const TempDir& dir, const std::string& cgroup)
{
    FloodResult result;
    writeFiles(dir, "1");
    const std::string service = std::string(QV_BINARY_DIR) + "/quorvane-service -c " + dir.file("config.json") +
                                " -s " + dir.file("store.json");
    const std::string enter = cgroup.empty() ? "" : "echo $$ > " + cgroup + "/cgroup.procs && ";
    const pid_t pid = static_cast<pid_t>(std::atoi(
        run("sh -c '" + enter + "exec " + service + "' </dev/null >" + dir.file("out") + " 2>&1 & echo $!").c_str()));
    if (pid <= 0)
        return result;
    result.started = waitFor([] { return infoStatus() == 200; }, std::chrono::seconds(60));
    if (result.started) {
        run("ip netns exec " + link.peerNamespace() + " python3 " + dir.file("send.py") + " qm1 " +
            std::to_string(identities) + " 2>&1");
        // A slow machine takes the flood in slowly: wait while instances keep coming.
        waitWhileProgressing(
            [&] {
                result.maxThreads = std::max(result.maxThreads, statusField(pid, "Threads"));
                result.instances = occurrences(readFile(dir.file("log")), "New PTP instance running");
                return result.instances >= identities;
            },
            [&] { return result.instances; }, std::chrono::seconds(20), std::chrono::seconds(180));
        // Long enough for every watchdog to pass its start-up.
        for (int i = 0; i < 12; ++i) {
            result.maxThreads = std::max(result.maxThreads, statusField(pid, "Threads"));
            sleep(1);
        }
        result.rssKiB = statusField(pid, "VmRSS");
        // A request that finds the model busy answers 504 by design; the service must answer
        // again once it has taken the flood in.
        waitFor([&] { return (result.answer = infoStatus()) == 200; }, std::chrono::seconds(30));
    }
    result.alive = kill(pid, 0) == 0;
    kill(pid, SIGTERM);
    waitFor([pid] { return kill(pid, 0) != 0; }, std::chrono::seconds(10));
    if (kill(pid, 0) == 0)
        kill(pid, SIGKILL);
    result.log = readFile(dir.file("log")) + readFile(dir.file("out"));
    return result;
}

// A pids cgroup of the test's own (v2 when it offers the controller, else v1), removed
// however the test ends.
class PidsCgroup {
public:
    explicit PidsCgroup(int limit)
    {
        const std::string name = "qvpids" + std::to_string(getpid());
        const std::string v2 = "/sys/fs/cgroup/" + name;
        const bool unified = readFile("/sys/fs/cgroup/cgroup.controllers").find("pids") != std::string::npos;
        path_ = unified ? v2 : "/sys/fs/cgroup/pids/" + name;
        if (mkdir(path_.c_str(), 0755) != 0) {
            path_.clear();
            return;
        }
        writeFile(path_ + "/pids.max", std::to_string(limit));
        if (readFile(path_ + "/pids.max").find(std::to_string(limit)) == std::string::npos) {
            rmdir(path_.c_str());
            path_.clear();
        }
    }
    ~PidsCgroup()
    {
        if (path_.empty())
            return;
        // Whatever is left in it is killed; an empty cgroup can go.
        run("for p in $(cat " + path_ + "/cgroup.procs); do kill -9 $p; done 2>/dev/null");
        waitFor([this] { return readFile(path_ + "/cgroup.procs").empty(); }, std::chrono::seconds(5));
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    long events() const
    {
        const std::string text = readFile(path_ + "/pids.events");
        const std::size_t at = text.find("max ");
        return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 4);
    }

private:
    std::string path_;
};

TEST(SpoofedInstances, FiveThousandIdentitiesKeepTheThreadsBounded)
{
    if (auto why = netnsSkipReason({"python3", "curl"}); !why.empty())
        QV_LIVE_SKIP() << why;
    Link link;
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    const FloodResult r = flood(link, dir, "");
    ASSERT_TRUE(r.started) << r.log;
    std::cout << "spoofed identities: " << r.instances << " instances, at most " << r.maxThreads << " threads, "
              << r.rssKiB / 1024 << " MiB RSS" << std::endl;
    EXPECT_GE(r.instances, static_cast<std::size_t>(identities * 9 / 10)) << r.log.substr(0, 4000);
    EXPECT_TRUE(r.alive);
    EXPECT_EQ(r.answer, 200);
    // A thread per instance would be thousands; the service's own are a few dozen.
    EXPECT_LT(r.maxThreads, 200);
    EXPECT_EQ(r.log.find("Could not set up instance thread"), std::string::npos);
}

TEST(SpoofedInstances, ServiceKeepsRunningInsideASmallTaskLimit)
{
    if (auto why = netnsSkipReason({"python3", "curl"}); !why.empty())
        QV_LIVE_SKIP() << why;
    Link link;
    ASSERT_EQ(link.error(), "");
    PidsCgroup cgroup(400);
    if (cgroup.path().empty())
        QV_LIVE_SKIP() << "no pids cgroup can be made here";
    TempDir dir;
    const FloodResult r = flood(link, dir, cgroup.path());
    ASSERT_TRUE(r.started) << r.log;
    std::cout << "under pids.max 400: " << r.instances << " instances, at most " << r.maxThreads
              << " threads, limit hit " << cgroup.events() << " times" << std::endl;
    EXPECT_TRUE(r.alive) << r.log.substr(0, 4000);
    EXPECT_EQ(r.answer, 200);
    EXPECT_GE(r.instances, static_cast<std::size_t>(identities * 9 / 10));
    EXPECT_LT(r.maxThreads, 400);
}

// A memory setting of about 24 MB: the spoofed identities fill the model's share. Devices
// stay within the limit, /api/memory reports the refusal and the true model figure, the
// device lines keep within the flood limit, and once the spoofed ports have aged out the
// refusal lifts and a new clock gets its device again.
TEST(SpoofedInstances, DevicesStopAtTheLimitAndTheRefusalLiftsAfterAgeing)
{
    if (auto why = netnsSkipReason({"python3", "curl"}); !why.empty())
        QV_LIVE_SKIP() << why;
    Link link;
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    writeFiles(dir, "0.1");
    const pid_t pid = static_cast<pid_t>(std::atoi(run(std::string(QV_BINARY_DIR) + "/quorvane-service -c " +
                                                       dir.file("config.json") + " -s " + dir.file("store.json") +
                                                       " </dev/null >" + dir.file("out") + " 2>&1 & echo $!")
                                                       .c_str()));
    ASSERT_GT(pid, 0);
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            kill(pid, SIGTERM);
            waitFor([this] { return kill(pid, 0) != 0; }, std::chrono::seconds(10));
            if (kill(pid, 0) == 0)
                kill(pid, SIGKILL);
        }
    } stop{pid};
    ASSERT_TRUE(waitFor([] { return infoStatus() == 200; }, std::chrono::seconds(60)));
    const std::uint64_t allows = memoryView()["modelLimit"]["allows"].get<std::uint64_t>();
    ASSERT_GT(allows, 100u);
    const long rssBefore = statusField(pid, "VmRSS");
    // Twice the limit, one announce each stating 2^-3 s, so that the ports age within seconds
    // once the flood ends.
    const std::uint64_t spoofed = allows * 2;
    run("ip netns exec " + link.peerNamespace() + " python3 " + dir.file("send.py") + " qm1 " +
        std::to_string(spoofed) + " 1 -3 2>&1");
    // A busy service may not answer one asking: that is no answer yet.
    nlohmann::json full;
    const auto limitField = [&full](const char* name, auto otherwise) {
        return full.is_object() ? full.value(nlohmann::json::json_pointer("/modelLimit") / name, otherwise)
                                : otherwise;
    };
    ASSERT_TRUE(waitWhileProgressing(
        [&] {
            full = memoryView();
            return limitField("refusing", false);
        },
        [&] { return limitField("instances", std::uint64_t{0}); }, std::chrono::seconds(20), std::chrono::seconds(180)))
        << full.dump() << readFile(dir.file("log")).substr(0, 4000);
    const long rssFull = statusField(pid, "VmRSS");
    const std::string log = readFile(dir.file("log"));
    std::cout << spoofed << " spoofed identities, limit " << allows << ": " << full["modelLimit"]["devices"]
              << " devices, " << full["modelLimit"]["instances"] << " instances, RSS " << rssBefore / 1024 << " -> "
              << rssFull / 1024 << " MiB, /api/memory used " << full["used"].dump() << " of " << full["maxBytes"]
              << ", " << occurrences(log, "New PTP device") << " device lines" << std::endl;
    EXPECT_LE(full["modelLimit"]["devices"].get<std::uint64_t>(), allows);
    EXPECT_LE(full["modelLimit"]["instances"].get<std::uint64_t>(), allows);
    EXPECT_EQ(full["used"]["total"], full["used"]["data"].get<std::uint64_t>() + full["used"]["model"].get<std::uint64_t>());
    // Once for the episode, however often a port that ages makes room while the flood comes.
    const std::string refusal = "New PTP instances are refused: the memory setting allows " + std::to_string(allows);
    EXPECT_EQ(occurrences(log, refusal), 1u);
    // The flood limit lets a few lines a second through, never one per identity.
    EXPECT_LT(occurrences(log, "New PTP device"), allows / 4) << log.substr(0, 4000);

    // Quiet, the spoofed ports age to Passive and make room: the refusal lifts.
    nlohmann::json lifted;
    ASSERT_TRUE(waitFor(
        [&] {
            lifted = memoryView();
            return lifted.contains("modelLimit") && !lifted["modelLimit"].value("refusing", true);
        },
        std::chrono::seconds(300)))
        << lifted.dump();
    // A clock never seen before gets its device and its port. Frames of the flood that a slow
    // service still has queued may take the room again for a while, so it keeps announcing,
    // with new sequence ids: the same ones again would be taken for duplicates. Those frames
    // come from the same address, so the port's detection line may fall under the flood
    // limit: any line about the port shows it was let in.
    int sequence = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            run("ip netns exec " + link.peerNamespace() + " python3 " + dir.file("send.py") + " qm1 1 8 -3 0d0e0f " +
                std::to_string(sequence) + " 2>&1");
            sequence += 8;
            if (readFile(dir.file("log")).find("0d0e0f000000fefe:00001") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            return false;
        },
        std::chrono::seconds(120)))
        << memoryView().dump() << "\n" << [&] {
               const std::string text = readFile(dir.file("log"));
               return text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
           }();
    const nlohmann::json after = memoryView();
    EXPECT_GE(after["modelLimit"]["devices"].get<std::uint64_t>(), 1u);

    // A second flood after the ageing, lasting a while: the model is full of quiet ports,
    // and each that goes lets one more made-up clock in. The refusal is told again at most
    // once, and the lines of the clocks let in and of their states keep within the flood
    // limit.
    const std::size_t mark = readFile(dir.file("log")).size();
    run("ip netns exec " + link.peerNamespace() + " python3 " + dir.file("send.py") + " qm1 " +
        std::to_string(spoofed) + " 20 -3 0e0f10 2>&1");
    waitWhileProgressing([] { return false; }, [&] { return readFile(dir.file("log")).size(); },
                         std::chrono::seconds(10), std::chrono::seconds(180));
    const std::string whole = readFile(dir.file("log"));
    const std::string second = whole.substr(mark);
    // Summaries of the flood limit name the event kinds.
    std::cout << "second flood: "
              << loggedLines(second, "New PTP instance running") + loggedLines(second, "New Instance Detected")
              << " instances, " << occurrences(second, "New PTP instance running") << " lines; "
              << loggedLines(second, " state changed from ") + loggedLines(second, "Port State Changed")
              << " state changes, " << occurrences(second, " state changed from ") << " lines; "
              << occurrences(whole, refusal) << " refusal lines in all" << std::endl;
    EXPECT_GE(occurrences(whole, refusal), 1u);
    EXPECT_LE(occurrences(whole, refusal), 2u);
    // A window of the limit may straddle two seconds of the log's clock.
    for (const char* what : {"New PTP instance running", " state changed from "})
        EXPECT_LE(mostInOneSecond(second, what), 2u * LogFlood::burst) << what;
    EXPECT_TRUE(kill(pid, 0) == 0);
}

} // namespace
} // namespace qv2::test
