// A grandmaster failover of real ptp4l clocks, followed by the service capturing on the
// bridge that joins them: grandmaster A (priority1 100) is killed, standby B (150) takes
// over, slave-only C (255) follows it. tcpdump records the bridge meanwhile; that capture,
// filed into a model of the test's own, shows where C's links end up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/Quorvane.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "support/FailoverNetwork.h"
#include "support/PacketFiles.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

TEST(Failover, OneGrandmasterChangeoverWhenTheGrandmasterDies)
{
    if (auto why = netnsSkipReason({"ptp4l"}); !why.empty())
        QV_LIVE_SKIP() << why;
    TempDir dir;
    // The process id keeps the names of simultaneous runs apart.
    const std::string tag = "qvfo" + std::to_string(getpid());
    NetnsGuard guard(tag, {"-a", "-b", "-c", "-br"});
    std::string script = failoverNetworkScript(tag, dir);
    writeFile(dir.file("config.json"),
              R"({"logging": {"standardStreams": {"enabled": true, "severity": "info"}, "syslog": {"enabled": false},
                              "file": {"enabled": true, "severity": "info", "filename": ")" +
                  dir.file("service.log") + R"("}},
                  "api": {"http": {"enabled": false}},
                  "capture": {"interfaces": ["br0"], "initDuration": 3}})");
    const std::string out = dir.file("out.txt");
    const std::string pcapFile = dir.file("bridge.pcap");
    // From here a failing command must not end the script, since grep finds nothing on most polls
    // and wait returns the status of a killed process. The filter takes PTP over UDP, ports 319
    // and 320, and directly over Ethernet, type 0x88f7. With -U each packet is written out as it
    // arrives.
    script += "set +e\nip netns exec " + tag + "-br tcpdump -i br0 --immediate-mode -s 0 -U -Z root -w " + pcapFile +
              " 'udp port 319 or udp port 320 or ether proto 0x88f7' >" + dir.file("tcpdump.log") + " 2>&1 &\n" +
              "dump=$!\nsleep 5\n";
    // Output is appended because the script writes its own marker into the same file, which later
    // splits the log at the kill.
    script += "ip netns exec " + tag + "-br " + std::string(QV_BINARY_DIR) + "/quorvane-service -c " +
              dir.file("config.json") + " -s " + dir.file("store.json") + " </dev/null >>" + out + " 2>&1 &\n";
    // Each wait is bounded: 150 polls of 0.1 s for the first detection, 240 of 0.05 s for Passive,
    // 30 of 0.1 s for the exit. The clock is read in nanoseconds, hence the division by 1000000.
    // tcpdump is interrupted and waited for, so its file is complete before the test reads it.
    script += "p=$!\n"
              "for i in $(seq 150); do grep -q 'scopes detected' " + out + " && break; sleep 0.1; done\n"
              "sleep 4\necho killing-grandmaster >>" + out + "\nkill -9 $gm\nkilled=$(date +%s%N)\n"
              // When the service says A went Passive, in milliseconds after the kill.
              "for i in $(seq 240); do if grep -a 'state changed from' " + dir.file("service.log") +
              " | grep -a 025100fffe00000a | grep -q 'to Passive'; then "
              "echo passive-after=$((($(date +%s%N) - killed) / 1000000)); break; fi; sleep 0.05; done\n"
              "sleep 4\nkill -INT $dump; wait $dump\n"
              "kill -TERM $p\nfor i in $(seq 30); do kill -0 $p 2>/dev/null || break; sleep 0.1; done\n"
              "wait $p; echo status=$?\n";
    writeFile(dir.file("run.sh"), script);
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    const std::string log = readFile(out);
    // The script prints the exit status of the service after SIGTERM, so this demands an orderly
    // end and not just a finished script.
    ASSERT_NE(result.find("status=0"), std::string::npos) << result << log;
    const std::size_t killed = log.find("killing-grandmaster");
    ASSERT_NE(killed, std::string::npos) << log;
    EXPECT_NE(log.find("PTP instances running on 3 devices in 1 scopes detected"), std::string::npos) << log;

    const std::string before = log.substr(0, killed), after = log.substr(killed);
    // A changeover logged before the kill would mean the service had not settled on A, and a
    // second one after it that the choice wavered.
    EXPECT_EQ(occurrences(before, "info: Grandmaster "), 0u) << log;
    ASSERT_EQ(occurrences(after, "info: Grandmaster "), 1u) << log;
    const std::size_t change = after.find("info: Grandmaster ");
    const std::string line = after.substr(change, after.find('\n', change) - change);
    // The text after the identity fixes the direction: A is the one being left, and B the one
    // named as its successor.
    EXPECT_NE(line.find("(025100fffe00000a) to "), std::string::npos) << line;
    EXPECT_NE(line.find("(025100fffe00000b)"), std::string::npos) << line;
    // A ages out to Passive; B moves from Slave to Master ("timeReceiver", "timeTransmitter" by default).
    bool aPassive = false, bMaster = false;
    // Searching on from at + 1 moves past the current match. Each match is widened to its whole
    // line, so that the clock and its states are taken from the same message.
    for (std::size_t at = after.find("state changed from"); at != std::string::npos;
         at = after.find("state changed from", at + 1)) {
        const std::size_t begin = after.rfind('\n', at) + 1;
        const std::string text = after.substr(begin, after.find('\n', at) - begin);
        aPassive = aPassive || (text.find("025100fffe00000a") != std::string::npos && text.find("to Passive") != std::string::npos);
        bMaster = bMaster || (text.find("025100fffe00000b") != std::string::npos &&
                              text.find("from timeReceiver to timeTransmitter") != std::string::npos);
    }
    EXPECT_TRUE(aPassive) << after;
    EXPECT_TRUE(bMaster) << after;
    // Announces every 0.25 s age after 10 intervals: 2.5 s, seen at the next 1 s tick.
    const std::size_t passive = result.find("passive-after=");
    ASSERT_NE(passive, std::string::npos) << result << after;
    // 14 is the length of "passive-after=", and stol stops at the line end after the digits.
    const long milliseconds = std::stol(result.substr(passive + 14));
    // The kill can fall up to 0.25 s after the last Announce, so ageing may seem to take only 2.25
    // s. The upper limit leaves room for the tick, the log and the polling.
    EXPECT_GE(milliseconds, 2000) << after;
    EXPECT_LE(milliseconds, 5000) << after;

    // Deleted however the checks end.
    std::unique_ptr<Quorvane> model(new Quorvane(0, 0));
    model->memoryStore = new MemoryStore(64ull << 20, 1ull << 20);
    // Set before any packet is filed, because addEvent drops several kinds of event while
    // initialisation lasts.
    model->initFinished = true;
    model->fileImport = true;
    fileCapture(model->current, pcapFile, "br0", true);
    {
        // Held while instances are looked up and their links followed. The block ends before
        // model.reset(), so the lock is free again when the model is deleted.
        auto lock = lockData();
        const auto port = [&model](const char* clock) {
            return model->current.findInstance(model::parseClockIdentity(clock), 1, nullptr);
        };
        model::Instance* b = port("025100fffe00000b");
        model::Instance* c = port("025100fffe00000c");
        ASSERT_NE(b, nullptr);
        ASSERT_NE(c, nullptr);
        // Takes null because a missing parent or grandmaster is one of the failures the messages
        // below must be able to print.
        const auto name = [](const model::Instance* i) {
            return i ? portIdentityToString(i->portIdentity()) : std::string("none");
        };
        // Both links must be the very object found for B: it is the clock C listens to and also
        // the source of its time. A link still at A would show that the failover was not followed.
        EXPECT_EQ(c->parent, b) << name(c->parent) << " confidence " << c->parentConfidence;
        EXPECT_EQ(c->grandmaster, b) << name(c->grandmaster);
        EXPECT_EQ(c->portState, PortState::slave);
        EXPECT_EQ(b->portState, PortState::master);
    }
    model.reset();
}

} // namespace
} // namespace qv2::test
