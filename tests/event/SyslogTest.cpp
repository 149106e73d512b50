// The syslog notifier against rsyslogd (UDP and TCP inputs, one record per message) and
// against sockets of the test for the exact bytes and for dead receivers.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <vector>

#include "event/Peers.h"
#include "event/Syslog.h"
#include "foundation/Logger.h"
#include "model/ModelFixture.h"

namespace qv2::test {
namespace {

using event::EventSnapshot;
using event::notifier::Syslog;
using json = nlohmann::json;

// The fixed time makes the expected text constant: 1700000000 s and 123456789 ns are sent as
// 2023-11-14T22:13:20.123Z, with the fraction given to milliseconds. Only severity and brief vary,
// as these decide the priority and the text of a message.
EventSnapshot snapshot(std::int32_t severity, const std::string& brief)
{
    EventSnapshot e;
    e.kind = EventKind::portStateChanged;
    e.severity = severity;
    e.seconds = 1700000000;
    e.nanoseconds = 123456789;
    e.brief = brief;
    return e;
}

json element(std::uint16_t port, const char* protocol)
{
    return {{"type", "syslog"}, {"config", {{"address", "127.0.0.1"}, {"port", port}, {"protocol", protocol}}}};
}

// Points the service's log at a file in dir, where the tests look for the errors of failed sends,
// and keeps the host name, which the expected messages contain.
class SyslogTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        service->configureLogging({{"standardStreams", {{"enabled", false}}},
                                   {"syslog", {{"enabled", false}}},
                                   {"file", {{"enabled", true}, {"severity", "trace"}, {"filename", dir.file("log")}}}});
        char name[64] = {};
        // gethostname need not end a cut name with a null; one byte less than the array leaves the
        // last zero in place.
        gethostname(name, sizeof name - 1);
        host = name;
    }
    TempDir dir;
    std::string host;
};

TEST_F(SyslogTest, ExactBytes)
{
    TestSocket udp(SOCK_DGRAM), tcp(SOCK_STREAM);
    Syslog overUdp(element(udp.port(), "udp"));
    Syslog overTcp(element(tcp.port(), "TCP"));
    EXPECT_FALSE(overUdp.tcp);
    EXPECT_TRUE(overTcp.tcp);
    EXPECT_TRUE(overUdp.notify(snapshot(EventSeverity::error, "first")));
    // The number in <> is facility times 8 plus severity: 1 * 8 + 3 gives 11 for an error, and
    // info and debug give 14 and 15 below. ID0 is the count before this message, so messageCounter
    // is 1 afterwards.
    EXPECT_EQ(udp.receive(), "<11>1 2023-11-14T22:13:20.123Z " + host + " quorvane-service - ID0 - first");
    // Data is never a format; a line break cannot start a record of its own.
    EXPECT_TRUE(overTcp.notify(snapshot(EventSeverity::info, "%s%n\nforged\r")));
    EXPECT_EQ(tcp.receive(), "<14>1 2023-11-14T22:13:20.123Z " + host + " quorvane-service - ID0 - %s%n forged ");
    EXPECT_EQ(overTcp.lastMessage.back(), ' ');

    // Trace is not sent and does not count.
    EXPECT_FALSE(overUdp.notify(snapshot(EventSeverity::trace, "quiet")));
    EXPECT_EQ(overUdp.messageCounter, 1);
    EXPECT_TRUE(overUdp.notify(snapshot(EventSeverity::debug, "second")));
    // Also shows that the trace event was not sent: its datagram would have been first in the
    // queue.
    EXPECT_NE(udp.receive().find("<15>1 "), std::string::npos);
    EXPECT_EQ(overUdp.messageCounter, 2);
}

TEST_F(SyslogTest, RsyslogReceivesOneRecordPerMessage)
{
    const std::uint16_t udpPort = freePort(SOCK_DGRAM), tcpPort = freePort(SOCK_STREAM);
    run("mkdir -p " + dir.file("work"));
    // The template ends each record with one line feed, so the number of line feeds in out is the
    // number of records.
    writeFile(dir.file("rsyslog.conf"),
              "global(workDirectory=\"" + dir.file("work") + "\")\n"
              "module(load=\"imudp\")\nmodule(load=\"imtcp\")\n"
              "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" + std::to_string(udpPort) + "\")\n"
              "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(tcpPort) + "\")\n"
              "template(name=\"t\" type=\"string\" string=\"%pri%|%hostname%|%app-name%|%msgid%|%msg%\\n\")\n"
              "*.* action(type=\"omfile\" file=\"" + dir.file("out") + "\" template=\"t\")\n");
    PeerProcess rsyslogd({"/usr/sbin/rsyslogd", "-n", "-f", dir.file("rsyslog.conf"), "-i", dir.file("pid")},
                         dir.file("rsyslogd.out"));
    // Tries to connect to the TCP input until it answers, with a new socket each time; nothing is
    // written, so no record comes of it. A message sent to the UDP input too early would be lost
    // unnoticed.
    ASSERT_TRUE(waitFor([&] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(tcpPort);
        const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return up;
    })) << readFile(dir.file("rsyslogd.out"));

    Syslog overUdp(element(udpPort, "udp"));
    Syslog overTcp(element(tcpPort, "tcp"));
    EXPECT_TRUE(overUdp.notify(snapshot(EventSeverity::error, "udp error")));
    EXPECT_TRUE(overUdp.notify(snapshot(EventSeverity::info, "udp info\nforged|line")));
    EXPECT_TRUE(overTcp.notify(snapshot(EventSeverity::debug, "tcp debug %s%n")));
    EXPECT_FALSE(overTcp.notify(snapshot(EventSeverity::trace, "never")));
    // Waits for at least three and then demands exactly three, so an extra record from the line
    // break or the trace event fails the test.
    ASSERT_TRUE(waitFor([&] { return occurrences(readFile(dir.file("out")), "\n") >= 3; }))
        << readFile(dir.file("out")) << readFile(dir.file("rsyslogd.out"));
    const std::string out = readFile(dir.file("out"));
    EXPECT_EQ(occurrences(out, "\n"), 3u) << out;
    // Across the two inputs the order varies.
    for (const std::string& line : {"11|" + host + "|quorvane-service|ID0|udp error\n",
                                   "14|" + host + "|quorvane-service|ID1|udp info forged|line\n",
                                   "15|" + host + "|quorvane-service|ID0|tcp debug %s%n\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
    EXPECT_EQ(out.find("never"), std::string::npos);
}

TEST_F(SyslogTest, DeadReceivers)
{
    Syslog closed(element(freePort(SOCK_STREAM), "tcp"));
    EXPECT_FALSE(closed.notify(snapshot(EventSeverity::error, "x")));
    EXPECT_NE(readFile(dir.file("log")).find("Could not connect to remote syslog server 127.0.0.1: Connection refused"),
              std::string::npos)
        << readFile(dir.file("log"));

    // A receiver whose queue is full: the connect gives up on its own.
    TestSocket stalled(SOCK_STREAM, 0);
    stalled.stall();
    Syslog slow(element(stalled.port(), "tcp"));
    EXPECT_FALSE(slow.notify(snapshot(EventSeverity::error, "x")));
    // Another error text than the refused connection above, so the earlier entry in the same log
    // cannot satisfy this search.
    EXPECT_NE(readFile(dir.file("log")).find("Could not connect to remote syslog server 127.0.0.1: Connection timed out"),
              std::string::npos)
        << readFile(dir.file("log"));

    // The .invalid domain is reserved and never resolves, so this fails at the lookup, before any
    // connect.
    Syslog nowhere({{"type", "syslog"}, {"config", {{"address", "no.such.host.invalid"}}}});
    EXPECT_FALSE(nowhere.notify(snapshot(EventSeverity::error, "x")));
    EXPECT_NE(readFile(dir.file("log")).find("Syslog client socket could not be setup: Invalid hostname/address"),
              std::string::npos);
}

// A host name is looked up when the sending thread starts (prepare), so that an alarm still
// goes out with no descriptor left; a lookup that failed is made again at the next event.
TEST_F(SyslogTest, HostNameLookedUpAheadAndAgainAfterAFailure)
{
    // Bound before the fork, so the child's datagrams wait in this socket until the parent reads
    // them after the child has ended.
    TestSocket udp(SOCK_DGRAM);
    const json named = {{"type", "syslog"}, {"config", {{"address", "localhost"}, {"port", udp.port()}}}};
    // The lowered limit and the full descriptor table stay in the child. It leaves through _exit,
    // which skips destructors and exit handlers that belong to the parent.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // One process alone: nothing else here may need a descriptor meanwhile.
        Syslog ahead(named);
        ahead.prepare();
        const rlimit low{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0)
            _exit(2);
        std::vector<int> taken;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.push_back(fd);
        Syslog late(named);
        late.prepare();
        // With the table full no socket can be opened here, so this succeeds only on what
        // prepare() already obtained.
        const bool aheadSent = ahead.notify(snapshot(EventSeverity::error, "no descriptor left"));
        const bool lateSent = late.notify(snapshot(EventSeverity::error, "never"));
        for (int fd : taken)
            close(fd);
        // No second prepare(): notify() itself repeats the lookup, now that descriptors are free.
        const bool lateAgain = late.notify(snapshot(EventSeverity::error, "looked up again"));
        _exit(aheadSent && !lateSent && lateAgain ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << readFile(dir.file("log"));
    EXPECT_NE(udp.receive().find(" - ID0 - no descriptor left"), std::string::npos);
    // Still ID0, since the failed send did not count; had it gone out, its datagram would be read
    // here.
    EXPECT_NE(udp.receive().find(" - ID0 - looked up again"), std::string::npos);
}

} // namespace
} // namespace qv2::test
