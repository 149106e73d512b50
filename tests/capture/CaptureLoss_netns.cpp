// A live capture counts the frames it loses. quorvane-service captures qm0 while a raw
// packet socket in the peer namespace plays a few clocks' Announces with sequence ids that
// count up. Run freely it takes every frame into the model and reports 0 lost, and the one
// gap a clock really makes is raised as a sequence-gap event. Stopped (SIGSTOP) while many
// times its kernel ring of frames arrives, it reports after it resumes exactly the frames
// that did not reach the model, in the capture statistics and in one log line, and raises
// no sequence-gap event for the gaps its own losses made.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "support/TestSupport.h"
#include "support/VethLink.h"

namespace qv2::test {
namespace {

// count rounds of Announces from clocks clocks (identities 0a0b0c..); round r has sequence
// id first + r; the ids of clock 0 skip one at round skip (when given). Prints the frames sent.
const char* senderScript = R"PY(
import socket, struct, sys
iface, clocks, rounds, first = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
skip = int(sys.argv[5]) if len(sys.argv) > 5 else -1
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((iface, 0))
head = bytes.fromhex('011b19000000025100000002') + b'\x88\xf7'
sent = 0
for r in range(rounds):
    for i in range(clocks):
        clock = bytes.fromhex('0a0b0c') + struct.pack('>I', i)[1:] + b'\xfe'
        sequence = first + r + (1 if i == 0 and 0 <= skip <= r else 0)
        header = struct.pack('>BBHBBH8sI8sHHBb', 0x0b, 0x02, 64, 0, 0, 0, b'\0' * 8, 0, clock, 1, sequence & 0xffff, 5, 0)
        body = b'\0' * 10 + struct.pack('>hBBBBHB8sHB', 37, 0, 128, 248, 0xfe, 0xffff, 128, clock, 0, 0xa0)
        s.send(head + header + body)
        sent += 1
print(sent)
)PY";

constexpr int port = 18457;

nlohmann::json get(const std::string& path)
{
    return nlohmann::json::parse(run("curl -s -m 20 -u quorvane:vemp http://127.0.0.1:" + std::to_string(port) +
                                     "/api/" + path),
                                 nullptr, false);
}

std::uint64_t number(const nlohmann::json& value)
{
    return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
}

// A drop counter of device from /proc/net/dev as the namespace of prefix sees it: column 3
// received, 11 sent.
std::uint64_t dropCount(const std::string& prefix, const std::string& device, int column)
{
    return std::strtoull(run(prefix + "sed 's/:/: /' /proc/net/dev | awk '$1 == \"" + device + ":\" {print $" +
                             std::to_string(column + 2) + "}'")
                             .c_str(),
                         nullptr, 10);
}

// The service on qm0, its log in dir.
class Service {
public:
    explicit Service(const TempDir& dir) : dir(dir)
    {
        writeFile(dir.file("config.json"),
                  R"({"logging": {"standardStreams": {"enabled": false}, "syslog": {"enabled": false},
                                  "file": {"enabled": true, "severity": "info", "filename": ")" +
                      dir.file("log") + R"("}},
                      "api": {"http": {"enabled": true, "port": )" + std::to_string(port) + R"(}},
                      "capture": {"interfaces": ["qm0"], "initDuration": 0}})");
        writeFile(dir.file("send.py"), senderScript);
        pid = static_cast<pid_t>(std::atoi(run(std::string(QV_BINARY_DIR) + "/quorvane-service -c " +
                                               dir.file("config.json") + " -s " + dir.file("store.json") +
                                               " </dev/null >" + dir.file("out") + " 2>&1 & echo $!")
                                               .c_str()));
    }
    ~Service()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGCONT);
        kill(pid, SIGTERM);
        waitFor([this] { return kill(pid, 0) != 0; }, std::chrono::seconds(20));
        if (kill(pid, 0) == 0)
            kill(pid, SIGKILL);
    }
    // The API answers and the capture runs.
    bool ready()
    {
        return pid > 0 && waitFor([] { return get("current/packets/count").contains("total"); },
                                  std::chrono::seconds(60)) &&
               waitFor([this] { return log().find("Live capture on interface qm0 started") != std::string::npos; },
                       std::chrono::seconds(30));
    }
    // Sends the Announces from the peer namespace; the frames sent.
    std::uint64_t send(Link& link, int clocks, int rounds, int first, int skip = -1)
    {
        return std::strtoull(run("ip netns exec " + link.peerNamespace() + " python3 " + dir.file("send.py") +
                                 " qm1 " + std::to_string(clocks) + " " + std::to_string(rounds) + " " +
                                 std::to_string(first) + " " + std::to_string(skip))
                                 .c_str(),
                             nullptr, 10);
    }
    std::string log() const { return readFile(dir.file("log")); }

    const TempDir& dir;
    pid_t pid = 0;
};

std::uint64_t total() { return number(get("current/packets/count/total")); }
std::uint64_t lost() { return number(get("current/packets/count/lost")); }

TEST(CaptureLoss, AFreeCaptureLosesNothingAndRaisesTheGapAClockMakes)
{
    Link link;
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    Service service(dir);
    ASSERT_TRUE(service.ready()) << service.log() << readFile(dir.file("out"));

    const std::uint64_t sent = service.send(link, 20, 50, 100, 20);
    ASSERT_EQ(sent, 1000u);
    EXPECT_TRUE(waitFor([&] { return total() >= sent; }, std::chrono::seconds(60)));
    // The statistics poll settles: nothing more arrives, nothing was lost.
    EXPECT_EQ(total(), sent);
    EXPECT_EQ(lost(), 0u);
    const nlohmann::json losses = get("current/packets/statistics")["losses"];
    EXPECT_EQ(losses, nlohmann::json::parse(R"({"ring": 0, "interface": 0, "handOver": 0})"));
    EXPECT_TRUE(waitFor([&] { return occurrences(service.log(), "is uncontinuous") >= 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(occurrences(service.log(), "is uncontinuous"), 1u) << service.log();
    EXPECT_EQ(occurrences(service.log(), "frames lost by the capture"), 0u) << service.log();
}

TEST(CaptureLoss, AStoppedCaptureCountsWhatItsRingCouldNotHoldAndRaisesNoGapStorm)
{
    Link link;
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    Service service(dir);
    ASSERT_TRUE(service.ready()) << service.log() << readFile(dir.file("out"));
    const std::string peer = "ip netns exec " + link.peerNamespace() + " ";

    // Known sequences first, so that every later loss makes a gap.
    std::uint64_t sent = service.send(link, 50, 2, 0);
    ASSERT_TRUE(waitFor([&] { return total() >= sent; }, std::chrono::seconds(60)));
    const std::uint64_t vethDrops0 = dropCount(peer, "qm1", 11) + dropCount("", "qm0", 3);

    // The kernel ring holds about 200,000 such frames: twice that arrive while the service
    // is stopped.
    ASSERT_EQ(kill(service.pid, SIGSTOP), 0);
    sent += service.send(link, 50, 8000, 2);
    ASSERT_EQ(kill(service.pid, SIGCONT), 0);
    const std::uint64_t vethDrops = dropCount(peer, "qm1", 11) + dropCount("", "qm0", 3) - vethDrops0;

    // Every frame the link delivered is in the model or counted as lost, once the model
    // has taken in what the ring held.
    const std::uint64_t delivered = sent - vethDrops;
    EXPECT_TRUE(waitWhileProgressing([&] { return total() + lost() >= delivered; }, [&] { return total() + lost(); },
                                     std::chrono::seconds(30), std::chrono::seconds(240)));
    const std::uint64_t lostFrames = lost();
    EXPECT_EQ(total() + lostFrames, delivered);
    EXPECT_GT(lostFrames, 100000u);
    const nlohmann::json losses = get("current/packets/statistics")["losses"];
    EXPECT_EQ(number(losses["ring"]) + number(losses["interface"]) + number(losses["handOver"]), lostFrames);
    EXPECT_GT(number(losses["ring"]), 0u);

    // One line for the episode, once it is over, with its count.
    EXPECT_TRUE(waitFor([&] { return occurrences(service.log(), "frames lost by the capture on qm0") >= 1; },
                        std::chrono::seconds(60)));
    EXPECT_EQ(occurrences(service.log(), "frames lost by the capture on qm0"), 1u) << service.log();
    EXPECT_EQ(occurrences(service.log(), std::to_string(lostFrames) + " frames lost by the capture on qm0"), 1u)
        << service.log();
    // Each clock's sequence has gaps, every one of them the capture's.
    EXPECT_EQ(occurrences(service.log(), "is uncontinuous"), 0u);

    // A gap after the episode is a clock's again: the next id goes on from a lost one (the
    // capture's gap), the one after skips an id.
    sent += service.send(link, 50, 1, 8002);
    sent += service.send(link, 50, 1, 8004);
    EXPECT_TRUE(waitFor([&] { return total() + lost() >= sent - vethDrops; }, std::chrono::seconds(60)));
    EXPECT_TRUE(waitFor([&] { return occurrences(service.log(), "is uncontinuous") >= 50; }, std::chrono::seconds(30)));
    EXPECT_EQ(occurrences(service.log(), "is uncontinuous"), 50u);
}

} // namespace
} // namespace qv2::test
