// A live capture counts the frames it loses. quorvane-service captures qm0 while a raw
// packet socket in the peer namespace plays a few clocks' Announces with sequence ids that
// count up. Run freely it takes every frame into the model and reports 0 lost, and the one
// gap a clock really makes is raised as a sequence-gap event. Stopped (SIGSTOP) while many
// times its kernel ring of frames arrives, it reports after it resumes exactly the frames
// that did not reach the model, in the capture statistics and in one log line, and raises
// no sequence-gap event for the gaps its own losses made. A burst of 20,000 new clocks
// (bench/ptp-clocks-send.c) keeps the model busy for seconds, and their ageing once they
// are silent: the API answers meanwhile, and a capture stopped while its hand-over still
// holds the burst counts what it held.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    // clocks new clocks play one second (three frames each, bench/ptp-clocks-send.c) from
    // the peer namespace; the frames sent, 0 when the player could not be built.
    std::uint64_t burst(Link& link, int clocks)
    {
        const std::string player = dir.file("send");
        int built = -1;
        run("cc -O2 -o " + player + " " + std::string(QV_SOURCE_DIR) + "/bench/ptp-clocks-send.c 2>&1", &built);
        if (built != 0)
            return 0;
        return std::strtoull(
            run("ip netns exec " + link.peerNamespace() + " " + player + " qm1 " + std::to_string(clocks) + " 1").c_str(),
            nullptr, 10);
    }
    std::string log() const { return readFile(dir.file("log")); }

    const TempDir& dir;
    pid_t pid = 0;
};

// Another client asking /api/info every 200 ms until stopped: how many it asked and the
// answers that were not a 200 within the service's own bound (it answers 504 after about
// 0.9 s without the locks; the client waits up to 5 s).
class Prober {
public:
    Prober()
        : thread([this] {
              while (!stopping) {
                  const std::string answer = run("curl -s -o /dev/null -m 5 -w '%{http_code} %{time_total}' "
                                                 "-u quorvane:vemp http://127.0.0.1:" +
                                                 std::to_string(port) + "/api/info");
                  ++asked;
                  if (answer.rfind("200 ", 0) != 0) {
                      std::lock_guard lock(mutex);
                      failures.push_back(answer);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
              }
          })
    {
    }
    ~Prober() { stop(); }
    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
    std::vector<std::string> unanswered()
    {
        std::lock_guard lock(mutex);
        return failures;
    }

    std::atomic<std::uint64_t> asked{0};

private:
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<std::string> failures;  // "<status> <seconds>"
    std::thread thread;
};

// The counts of the "N frames lost by the capture on qm0" lines of log.
std::vector<std::uint64_t> lossLines(const std::string& log)
{
    std::vector<std::uint64_t> counts;
    const std::string what = " frames lost by the capture on qm0";
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
        std::size_t begin = at;
        while (begin > 0 && std::isdigit(static_cast<unsigned char>(log[begin - 1])))
            --begin;
        counts.push_back(std::strtoull(log.substr(begin, at - begin).c_str(), nullptr, 10));
    }
    return counts;
}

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

    // The kernel ring holds some thousands of such frames: far more reach it while the
    // service is stopped. The link itself may drop frames on a busy machine: more rounds
    // come until 400,000 have been delivered, so that the loss is the ring's.
    ASSERT_EQ(kill(service.pid, SIGSTOP), 0);
    int rounds = 2;
    std::uint64_t vethDrops = 0;
    for (int chunk = 0; chunk < 20 && sent - vethDrops < 400000 + 100; ++chunk) {
        sent += service.send(link, 50, 2000, rounds);
        rounds += 2000;
        vethDrops = dropCount(peer, "qm1", 11) + dropCount("", "qm0", 3) - vethDrops0;
    }
    ASSERT_EQ(kill(service.pid, SIGCONT), 0);
    ASSERT_GE(sent - vethDrops, 400000u) << "the link dropped " << vethDrops << " of " << sent << " frames";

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
    sent += service.send(link, 50, 1, rounds);
    sent += service.send(link, 50, 1, rounds + 2);
    EXPECT_TRUE(waitFor([&] { return total() + lost() >= sent - vethDrops; }, std::chrono::seconds(60)));
    EXPECT_TRUE(waitFor([&] { return occurrences(service.log(), "is uncontinuous") >= 50; }, std::chrono::seconds(30)));
    EXPECT_EQ(occurrences(service.log(), "is uncontinuous"), 50u);
}

// The frames of a burst the link delivered: those sent but for what it dropped since drops0
// (read right after the burst: a link that goes down drops other frames later).
std::uint64_t delivered(std::uint64_t sent, const std::string& peer, std::uint64_t drops0)
{
    return sent - (dropCount(peer, "qm1", 11) + dropCount("", "qm0", 3) - drops0);
}

// 20,000 new clocks play one second from the peer namespace: the frames the link delivered,
// 0 when the player did not send them all.
std::uint64_t playBurst(Service& service, Link& link, int clocks = 20000)
{
    const std::string peer = "ip netns exec " + link.peerNamespace() + " ";
    const std::uint64_t drops0 = dropCount(peer, "qm1", 11) + dropCount("", "qm0", 3);
    const std::uint64_t sent = service.burst(link, clocks);
    return sent == 3 * static_cast<std::uint64_t>(clocks) ? delivered(sent, peer, drops0) : 0;
}

// The burst beside which the API must answer within its bound. The sanitizers make the
// service several times slower, and on a busy machine its handlers' 0.9 s bound is then a
// matter of the CPU it gets: there a quarter of the burst, and a 504 is an answer too (the
// service answered, it did not hang); the bound itself is the optimised build's to keep.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int answeredBurst = 5000;
constexpr bool busyIsAnAnswer = true;
#else
constexpr int answeredBurst = 20000;
constexpr bool busyIsAnAnswer = false;
#endif

// Waits until every frame delivered is in the model or counted lost, while the counts move.
void settle(std::uint64_t delivered)
{
    EXPECT_TRUE(waitWhileProgressing([&] { return total() + lost() >= delivered; }, [&] { return total() + lost(); },
                                     std::chrono::seconds(30), std::chrono::seconds(300)));
}

TEST(CaptureLoss, ABurstOfNewClocksLeavesTheApiAnsweringAndEveryFrameCounted)
{
    Link link;
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    Service service(dir);
    ASSERT_TRUE(service.ready()) << service.log() << readFile(dir.file("out"));

    Prober prober;
    const std::uint64_t arrived = playBurst(service, link, answeredBurst);
    ASSERT_GT(arrived, 0u) << "the player did not send " << 3 * answeredBurst << " frames";
    settle(arrived);
    // And while the burst's clocks, silent now, age out (ten announce intervals).
    std::this_thread::sleep_for(std::chrono::seconds(25));
    prober.stop();
    EXPECT_EQ(total() + lost(), arrived);
    EXPECT_GE(prober.asked, 5u);
    std::vector<std::string> unanswered = prober.unanswered();
    if (busyIsAnAnswer)
        std::erase_if(unanswered, [](const std::string& answer) { return answer.rfind("504 ", 0) == 0; });
    EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " of " << prober.asked << " not answered, first "
                                    << (unanswered.empty() ? std::string() : unanswered.front());
}

// What the hand-over holds when its capture stops is counted lost and logged, not dropped
// unseen: right after a burst of new clocks, while the model is still at it, the link goes
// down and up, or a PUT gives the interface an alias (which restarts its capture).
class CaptureStop : public ::testing::TestWithParam<const char*> {};

TEST_P(CaptureStop, WhatTheHandOverHeldIsCountedAndLogged)
{
    Link link;
    ASSERT_EQ(link.error(), "");
    TempDir dir;
    Service service(dir);
    ASSERT_TRUE(service.ready()) << service.log() << readFile(dir.file("out"));
    nlohmann::json config = get("config");
    ASSERT_TRUE(config.is_object());

    const std::uint64_t arrived = playBurst(service, link);
    ASSERT_GT(arrived, 0u) << "the player did not send 60,000 frames";
    if (std::string(GetParam()) == "link") {
        run("ip link set qm0 down && sleep 1 && ip link set qm0 up");
    } else {
        config["capture"]["interfaces"] = nlohmann::json::array({{{"name", "qm0"}, {"alias", "burst"}}});
        writeFile(dir.file("put.json"), config.dump());
        const std::string status =
            run("curl -s -o /dev/null -w '%{http_code}' -m 20 -u quorvane:vemp -X PUT -H 'Content-Type: "
                "application/json' --data @" + dir.file("put.json") + " http://127.0.0.1:" + std::to_string(port) +
                "/api/config");
        ASSERT_EQ(status, "200");
    }
    // The capture came back (its start event is logged again).
    EXPECT_TRUE(waitFor(
        [&] {
            const std::string log = service.log();
            return occurrences(log, "Live capture on interface qm0 started") +
                       occurrences(log, "Live capture on interface burst started") >=
                   2;
        },
        std::chrono::seconds(60)))
        << service.log();
    settle(arrived);
    const std::uint64_t lostFrames = lost();
    EXPECT_EQ(total() + lostFrames, arrived);
    // The stop came while the model was still at the burst: what waited was counted.
    EXPECT_GT(number(get("current/packets/statistics")["losses"]["handOver"]), 0u);
    // Every lost frame is in one warning line; the stop's is the only one unless the ring
    // or the interface lost frames before it.
    const std::vector<std::uint64_t> lines = lossLines(service.log());
    std::uint64_t logged = 0;
    for (std::uint64_t count : lines)
        logged += count;
    EXPECT_EQ(logged, lostFrames) << service.log();
    const nlohmann::json losses = get("current/packets/statistics")["losses"];
    if (number(losses["ring"]) + number(losses["interface"]) == 0) {
        EXPECT_EQ(lines.size(), 1u) << service.log();
    }
}

INSTANTIATE_TEST_SUITE_P(LinkFlapAndPut, CaptureStop, ::testing::Values("link", "put"));

} // namespace
} // namespace qv2::test
