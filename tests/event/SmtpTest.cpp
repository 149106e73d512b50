// The SMTP notifier against an aiosmtpd receiver (tests/support/smtp-peer.py), which
// writes one JSON file per mail with the envelope, headers and decoded parts.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "event/Peers.h"
#include "event/SMTP.h"
#include "foundation/Logger.h"
#include "model/ModelFixture.h"

namespace qv2::test {
namespace {

using event::EventSnapshot;
using event::notifier::SMTP;
using json = nlohmann::json;

// Sends mails through the SMTP notifier to local receivers and checks the result from three sides:
// what notify returns, what the receiver wrote to disk, and what the service logged. The fixture
// starts one well-behaved receiver with a login and points the log at a file; element() aims a
// notifier at that receiver, and mails() and log() read the files back. Tests of dead, slow or
// silent servers start their own peer on another port and write the notifier's configuration out
// in full. Log and mail directory grow through a test, so later checks in it see earlier output
// too.
class SmtpTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // Severity trace lets the log checks, above all those for leaked passwords, see the most
        // detailed messages.
        service->configureLogging({{"standardStreams", {{"enabled", false}}},
                                   {"syslog", {{"enabled", false}}},
                                   {"file", {{"enabled", true}, {"severity", "trace"}, {"filename", dir.file("log")}}}});
        run("mkdir -p " + dir.file("mail"));
        port = freePort();
        peer = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", QV_SOURCE_DIR "/tests/support/smtp-peer.py", dir.file("mail"),
                                     std::to_string(port), "quser", "secret-pass"},
            dir.file("peer.out"));
        // The process exists before its port is open; without this wait the first notify could
        // meet a refused connection.
        ASSERT_TRUE(waitFor([&] { return readFile(dir.file("peer.out")).find("ready") != std::string::npos; }))
            << readFile(dir.file("peer.out"));
    }
    json element(json config) const
    {
        // Overwrites any smarthost and port the caller gave, so a test that needs another server
        // can't use this helper.
        config["smarthost"] = "127.0.0.1";
        config["port"] = port;
        return {{"type", "smtp"}, {"config", config}};
    }
    std::vector<json> mails()
    {
        std::vector<json> found;
        for (const std::string& name : namesEndingWith(dir.file("mail"), ".json"))
            found.push_back(json::parse(readFile(dir.file("mail/" + name))));
        return found;
    }
    static std::string header(const json& mail, const std::string& name)
    {
        // Compares the name exactly, case included, and returns the first match. The fallback text
        // lets a test assert that a header is absent, as EnvelopeEdgeCases does for From.
        for (const json& h : mail["headers"])
            if (h[0] == name)
                return h[1];
        return "(none)";
    }
    static EventSnapshot event(const std::string& brief)
    {
        EventSnapshot e;
        e.kind = EventKind::testEvent;
        e.severity = EventSeverity::info;
        // A fixed time makes the output predictable: 1700000000 s is 2023-11-14 22:13:20 UTC, and
        // the 5 ns appear as .000000005 in the text but not in the Date header.
        e.seconds = 1700000000;
        e.nanoseconds = 5;
        e.brief = brief;
        return e;
    }
    std::string log() const { return readFile(dir.file("log")); }

    // Declared before peer, so the receiver is killed before the directory it writes to is
    // removed.
    TempDir dir;
    std::uint16_t port = 0;
    std::unique_ptr<PeerProcess> peer;
};

TEST_F(SmtpTest, TwoRecipientsWithLogin)
{
    SMTP smtp(element({{"sender", "monitor@example.net"},
                       {"recipients", {"a@example.net", "b@example.net"}},
                       {"authentication", {{"enabled", true}, {"username", "quser"}, {"password", "secret-pass"}}}}));
    EventSnapshot e = event("Test Event");
    e.details = {{"key", "value"}};
    EXPECT_TRUE(smtp.notify(e));
    // The two files are compared by index below, so mails() has to return them in the order of the
    // recipients.
    ASSERT_TRUE(waitFor([&] { return mails().size() == 2; }));
    const std::vector<json> got = mails();
    const char* to[] = {"a@example.net", "b@example.net"};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i]["mailFrom"], "monitor@example.net");
        // Each recipient gets a mail of its own, with one envelope address and one To header, so
        // neither sees the other's address.
        EXPECT_EQ(got[i]["rcptTos"], json::array({to[i]}));
        EXPECT_EQ(header(got[i], "To"), std::string("<") + to[i] + ">");
        EXPECT_EQ(header(got[i], "From"), "<monitor@example.net>");
        EXPECT_EQ(header(got[i], "Subject"), "PTP Quorvane Info - Test Event");
        EXPECT_EQ(header(got[i], "Date"), "Tue, 14 Nov 2023 22:13:20 +0000");
        // Every line ends in CR LF, the lines inside the JSON details included, which are indented
        // by four spaces.
        EXPECT_EQ(got[i]["text"], "Time: 2023-11-14T22:13:20.000000005\r\nEvent: Test Event\r\nSeverity: Info\r\n"
                                  "Brief Description: Test Event\r\nDetails:\r\n{\r\n    \"key\": \"value\"\r\n}\r\n\r\n");
    }
    // Secrets stay out of the log, the AUTH PLAIN text included.
    const std::string text = log();
    // Also shows that the log was really written; an empty one would pass the search for secrets
    // below.
    EXPECT_NE(text.find("to a@example.net successfully sent"), std::string::npos) << text;
    for (const char* secret : {"secret-pass", "AHX8l8GvPZIwR7WgbJ4mLUAa"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(SmtpTest, EnvelopeEdgeCases)
{
    // No sender: MAIL FROM:<>; the first recipient refused, the second still delivered.
    SMTP smtp(element({{"recipients", {"reject@example.net", "ok@example.net"}}}));
    // One delivery is enough for true: the refused first recipient is only logged and doesn't stop
    // the second.
    EXPECT_TRUE(smtp.notify(event("x")));
    ASSERT_TRUE(waitFor([&] { return mails().size() == 1; }));
    EXPECT_EQ(mails()[0]["mailFrom"], "<>");
    EXPECT_EQ(mails()[0]["rcptTos"], json::array({"ok@example.net"}));
    EXPECT_EQ(header(mails()[0], "From"), "(none)");
    EXPECT_NE(log().find("could not be sent: "), std::string::npos);

    // A recipient that would inject a command is refused before anything is sent.
    SMTP injected(element({{"recipients", {"a@example.net>\r\nRCPT TO:<evil@example.net"}}}));
    EXPECT_FALSE(injected.notify(event("x")));
    EXPECT_NE(log().find("could not be sent: invalid recipient address"), std::string::npos);
    // The slash makes this neither a host name nor an address, so notify fails before the missing
    // port matters.
    SMTP badHost({{"type", "smtp"}, {"config", {{"smarthost", "host/../x"}, {"recipients", {"a@b"}}}}});
    EXPECT_FALSE(badHost.notify(event("x")));
    // Still the one mail from the first notifier: nothing was delivered for the address with the
    // line break.
    EXPECT_EQ(mails().size(), 1u);
}

TEST_F(SmtpTest, WrongPassword)
{
    SMTP smtp(element({{"recipients", {"a@example.net"}},
                       {"authentication", {{"enabled", true}, {"username", "quser"}, {"password", "wrong"}}}}));
    EXPECT_FALSE(smtp.notify(event("x")));
    EXPECT_NE(log().find("could not be sent: Login denied"), std::string::npos) << log();
    // The password doubles as the search word, so no log message of this test may contain "wrong"
    // for another reason.
    EXPECT_EQ(log().find("wrong"), std::string::npos);
}

TEST_F(SmtpTest, LongBriefAndAttachment)
{
    // A pcap has lines far over 998 bytes; base64 and quoted-printable keep them short.
    std::string pcap;
    // 251 is prime, so multiples of 7 run through all the values 0 to 250 before repeating: 0, 7,
    // 14 and so on, with i = 36 giving 1. NUL, CR and LF are among them, which a text transfer
    // would damage.
    for (int i = 0; i < 5000; ++i)
        pcap += static_cast<char>(i * 7 % 251);
    writeFile(dir.file("event.pcap"), pcap);
    // Starts with a non-ASCII character, two bytes in UTF-8, so the text needs an encoding. Adding
    // 8 bytes at a time then stops at 2002, a single line well over the limit.
    std::string brief = "é";
    while (brief.size() < 2000)
        brief += "abc def ";
    SMTP smtp(element({{"recipients", {"a@example.net"}}, {"attachDashcam", true}}));
    // The line break at the end must not split the description line: the text checked below has a
    // space in its place.
    EventSnapshot e = event(brief + "\n");
    // The path names the file that is read and attached, under its last component; the URL only
    // appears in the text. The attachment also depends on attachDashcam being set.
    e.dashcamPath = dir.file("event.pcap");
    e.dashcamUrl = "http://monitor/api/files/event.pcap";
    EXPECT_TRUE(smtp.notify(e)) << log();
    ASSERT_TRUE(waitFor([&] { return mails().size() == 1; }));
    const json mail = mails()[0];
    const std::string text = mail["text"];
    EXPECT_NE(text.find("Brief Description: " + brief + " \r\n"), std::string::npos);
    EXPECT_NE(text.find("Dashcam File: http://monitor/api/files/event.pcap\r\n"), std::string::npos);
    ASSERT_EQ(mail["attachments"].size(), 1u);
    EXPECT_EQ(mail["attachments"][0]["filename"], "event.pcap");
    std::string hex;
    // The unsigned type matters: a negative char would be widened with its sign, so byte 0x80
    // would print as ffffff80 and be cut to "ff" by the three-byte buffer.
    for (unsigned char c : pcap) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    EXPECT_EQ(mail["attachments"][0]["hex"], hex);
}

TEST_F(SmtpTest, DeadServers)
{
    // A port that was just free has no listener, so the connect is refused at once instead of
    // timing out.
    SMTP closed({{"type", "smtp"},
                 {"config", {{"smarthost", "127.0.0.1"}, {"port", freePort()}, {"recipients", {"a@example.net"}}}}});
    EXPECT_FALSE(closed.notify(event("x")));
    EXPECT_NE(log().find("could not be sent: Couldn't connect to server"), std::string::npos) << log();
    // An IPv6 smarthost goes into the URL in brackets: the connect is tried, not the URL refused.
    SMTP closed6({{"type", "smtp"}, {"config", {{"smarthost", "::1"}, {"port", freePort()}, {"recipients", {"a@b"}}}}});
    EXPECT_FALSE(closed6.notify(event("x")));
    EXPECT_NE(log().find("(::1:"), std::string::npos);
    EXPECT_EQ(log().find("URL"), std::string::npos) << log();

    // Accepts and then says nothing: the transfer time-out ends it.
    const std::uint16_t silent = freePort();
    // For each connection socat starts a sleep, which never writes, so the client waits for a
    // greeting that doesn't come.
    PeerProcess socat({"/usr/bin/socat", "TCP4-LISTEN:" + std::to_string(silent) + ",bind=127.0.0.1,reuseaddr,fork",
                       "EXEC:sleep 30"},
                      dir.file("socat.out"));
    ASSERT_TRUE(waitFor([&] { return run("ss -ltnH 'sport = :" + std::to_string(silent) + "'").find("LISTEN") !=
                                     std::string::npos; }));
    SMTP stalled({{"type", "smtp"},
                  {"config", {{"smarthost", "127.0.0.1"}, {"port", silent}, {"recipients", {"a@example.net"}}}}});
    stalled.replyTimeoutS = 2;  // each reply's bound, short for the test
    EXPECT_FALSE(stalled.notify(event("x")));
    EXPECT_NE(log().find("could not be sent: Timeout was reached"), std::string::npos) << log();

    // Takes the whole message and holds back its answer far beyond the reply's bound: the
    // transfer ends as failed, not once the receiver answers.
    const std::uint16_t slowPort = freePort();
    PeerProcess slow({"/usr/bin/python3", QV_SOURCE_DIR "/tests/support/smtp-peer.py", dir.file("mail"),
                      std::to_string(slowPort), "quser", "secret-pass"},
                     dir.file("slow.out"), {"SMTP_PEER_DELAY=60"});
    ASSERT_TRUE(waitFor([&] { return readFile(dir.file("slow.out")).find("ready") != std::string::npos; }));
    SMTP held({{"type", "smtp"},
               {"config", {{"smarthost", "127.0.0.1"}, {"port", slowPort}, {"recipients", {"a@example.net"}}}}});
    held.replyTimeoutS = 2;
    EXPECT_FALSE(held.notify(event("x")));
    // Shows that the transfer got as far as the message, so the time-out struck while waiting for
    // the final answer and not during connect or greeting.
    EXPECT_NE(readFile(dir.file("slow.out")).find("data 1"), std::string::npos);
    // The log is shared by all notifiers of this test: one time-out comes from stalled, the second
    // from held.
    EXPECT_EQ(occurrences(log(), "could not be sent: Timeout was reached"), 2u) << log();
}

// A distant relay, or one that pauses before each reply: every mail gets through at the
// pace of its replies.
TEST_F(SmtpTest, SlowRepliesStillDeliver)
{
    // A bare session takes six replies: greeting, EHLO, MAIL, RCPT, DATA and the end of the
    // message. At 1.8 s each they add up to 10.8 s, so a bound on the whole transfer must not be
    // as short as one meant for a single reply.
    for (const char* delay : {"0.4", "1.8"}) {
        SCOPED_TRACE(delay);
        const std::uint16_t farPort = freePort();
        // A directory per delay keeps the count at the end at one mail for each round.
        const std::string mail = dir.file(std::string("far-") + delay);
        run("mkdir -p " + mail);
        PeerProcess far({"/usr/bin/python3", QV_SOURCE_DIR "/tests/support/smtp-peer.py", mail,
                         std::to_string(farPort), "quser", "secret-pass"},
                        mail + ".out", {std::string("SMTP_PEER_REPLY_DELAY=") + delay});
        ASSERT_TRUE(waitFor([&] { return readFile(mail + ".out").find("ready") != std::string::npos; }));
        SMTP notifier({{"type", "smtp"},
                       {"config",
                        {{"smarthost", "127.0.0.1"},
                         {"port", farPort},
                         {"sender", "monitor@example.net"},
                         {"recipients", {"a@example.net"}}}}});
        EXPECT_TRUE(notifier.notify(event(std::string("far away ") + delay))) << log();
        // Checked without waiting: this relies on the receiver having written the file before it
        // gives the answer that lets notify return.
        EXPECT_EQ(namesEndingWith(mail, ".json").size(), 1u) << log();
    }
}

// A stop of the handler ends a transfer that waits for a reply, long before the reply's
// bound: the transfer is aborted, not timed out.
TEST_F(SmtpTest, AStopEndsATransferInProgress)
{
    const std::uint16_t silent = freePort();
    PeerProcess socat({"/usr/bin/socat", "TCP4-LISTEN:" + std::to_string(silent) + ",bind=127.0.0.1,reuseaddr,fork",
                       "EXEC:sleep 120"},
                      dir.file("socat.out"));
    ASSERT_TRUE(waitFor([&] { return run("ss -ltnH 'sport = :" + std::to_string(silent) + "'").find("LISTEN") !=
                                     std::string::npos; }));
    SMTP stalled({{"type", "smtp"},
                  {"config", {{"smarthost", "127.0.0.1"}, {"port", silent}, {"recipients", {"a@example.net"}}}}});
    // Starts as true, so the check for false passes only if notify really returned and reported a
    // failure.
    std::atomic<bool> sent{true};
    // notify blocks until the transfer ends, so it needs a thread of its own for the stop to come
    // from outside.
    std::thread sender([&] { sent = stalled.notify(event("x")); });
    // Connected: the greeting is awaited.
    EXPECT_TRUE(waitFor([&] { return run("ss -tnH state established 'dport = :" + std::to_string(silent) + "'")
                                         .find("127.0.0.1") != std::string::npos; }));
    // Only after the connection is seen: a stop set earlier might keep the transfer from starting
    // and leave the abort untested. libcurl reports an abort through its callback with the message
    // checked below, which differs from that of a time-out.
    stalled.setStopping(true);
    // The notifier is a local object the thread still uses, so the thread must end before the test
    // returns.
    sender.join();
    EXPECT_FALSE(sent);
    EXPECT_NE(log().find("could not be sent: Operation was aborted by an application callback"), std::string::npos)
        << log();
}

TEST(SmtpAddresses, Checks)
{
    for (const char* good : {"mail.example.net", "127.0.0.1", "::1", "a-b.c", "localhost"})
        EXPECT_TRUE(event::notifier::isHostOrAddress(good)) << good;
    // A colon is accepted in an IPv6 address such as ::1 but not as a port suffix, since the port
    // is a setting of its own.
    for (const char* bad : {"", "-a.b", "a..b", "a b", "a/b", "a:25", "host\r\n"})
        EXPECT_FALSE(event::notifier::isHostOrAddress(bad)) << bad;
    EXPECT_TRUE(event::notifier::isSafeMailAddress("a@b.c"));
    // The explicit length of 5 keeps the NUL and the c after it; built from the literal alone, the
    // string would end at "a@b". The other entries could close the address brackets early or begin
    // a new SMTP command.
    const std::string bads[] = {"", "a@b>", "<a@b", "a@b\r\nDATA", std::string("a@b\0c", 5)};
    for (const std::string& bad : bads)
        EXPECT_FALSE(event::notifier::isSafeMailAddress(bad)) << bad;
}

} // namespace
} // namespace qv2::test
