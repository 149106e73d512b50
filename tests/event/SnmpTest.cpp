// The SNMP notifier against snmptrapd: v1, v2c and v3 traps, wrong and corrected
// passwords. One snmptrapd per test; the notifier's engine id is never used by anything
// else, since snmptrapd drops traps whose engine boots go back.
#include "event/Peers.h"
#include "event/SNMP.h"
#include "foundation/Logger.h"
#include "model/ModelFixture.h"

namespace qv2::test {
namespace {

using event::EventSnapshot;
using event::notifier::SNMP;
using json = nlohmann::json;

// SNMPv3 trap keys are bound to the sender's engine id, so the same value goes into the createUser
// lines of snmptrapd and into the notifier's configuration; if the two differ, snmptrapd does not
// know the user.
constexpr const char* engineID = "0x8000e1e904aabbccdd";

// Each test starts its own snmptrapd on a free UDP port and sends to it with notifiers built from
// element(). Results come back through files in dir: snmptrapd writes the received traps to traps,
// and the service's log goes to log.
class SnmpTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // The file takes messages from trace up, so the search for secrets in
        // WrongThenCorrectedPassword covers the most detailed ones too.
        service->configureLogging({{"standardStreams", {{"enabled", false}}},
                                   {"syslog", {{"enabled", false}}},
                                   {"file", {{"enabled", true}, {"severity", "trace"}, {"filename", dir.file("log")}}}});
        run("mkdir -p " + dir.file("p"));
        writeFile(dir.file("conf"), std::string("authCommunity log dalmen\n") + "createUser -e " + engineID +
                                        " quser SHA authpass123 AES privpass123\n" + "createUser -e " + engineID +
                                        " quser512 SHA-512 authpass123 AES-256 privpass123\n" +
                                        "authUser log quser\nauthUser log quser512\n");
        port = freePort(SOCK_DGRAM);
        // -C with -c keeps the system's own configuration out, and -On with no MIBs makes OIDs
        // print as numbers, which the tests search for. -F puts each trap on one line: security,
        // enterprise, generic type, specific type and variables, split by |.
        trapd = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/sbin/snmptrapd", "-f", "-C", "-c", dir.file("conf"), "-m", "", "-M",
                                     "/dev/null", "-Lf", dir.file("traps"), "-On", "-F", "%P|%N|%w|%q|%v\n", "-p",
                                     dir.file("pid"), "udp:127.0.0.1:" + std::to_string(port)},
            dir.file("trapd.out"), std::vector<std::string>{"SNMP_PERSISTENT_DIR=" + dir.file("p")});
        // A trap sent before snmptrapd is up is lost without an error, since UDP has no answer;
        // hence the wait for its start line.
        ASSERT_TRUE(waitFor([&] { return traps().find("NET-SNMP version") != std::string::npos; }))
            << readFile(dir.file("trapd.out")) << traps();
    }
    std::string traps() const { return readFile(dir.file("traps")); }
    json element(json config) const
    {
        config["receiver"] = "127.0.0.1";
        config["port"] = port;
        return {{"type", "snmp"}, {"config", config}};
    }
    static json v3(const char* user, const char* level, const char* auth, const char* priv, const char* authPassword)
    {
        return {{"version", "SNMPv3"}, {"engineID", engineID}, {"securityName", user}, {"securityLevel", level},
                {"authProtocol", auth},  {"authPassword", authPassword}, {"privProtocol", priv},
                {"privPassword", "privpass123"}};
    }
    static EventSnapshot event(std::uint64_t id)
    {
        EventSnapshot e;
        e.kind = EventKind::testEvent;
        e.severity = EventSeverity::info;
        e.id = id;
        e.seconds = 1700000000;
        e.brief = "Test Event";
        e.json = R"({"brief":"Test Event"})";
        return e;
    }
    // The lines snmptrapd wrote for traps whose event id is id.
    std::string lineOf(std::uint64_t id)
    {
        // The tab ends the number, so that id 10 does not match a trap with id 101.
        const std::string mark = ".1.3.6.1.4.1.32473.100.1.1 = Gauge32: " + std::to_string(id) + "\t";
        std::string found;
        waitFor([&] { return traps().find(mark) != std::string::npos; }, std::chrono::seconds(10));
        const std::string all = traps();
        const std::size_t at = all.find(mark);
        if (at == std::string::npos)
            return {};
        // On the first line of the file rfind gives npos, and npos + 1 wraps to 0, the start of
        // the text.
        const std::size_t start = all.rfind('\n', at) + 1;
        return all.substr(start, all.find('\n', at) - start);
    }

    TempDir dir;
    std::uint16_t port = 0;
    std::unique_ptr<PeerProcess> trapd;
};

TEST_F(SnmpTest, VersionsAndSecurityLevels)
{
    // security is what the line must start with. The version is accepted in either case, and the
    // notifier's SHA512 and AES256 match SHA-512 and AES-256 in snmptrapd's configuration.
    const struct {
        json config;
        const char* security;
    } cases[] = {
        {{{"version", "SNMPv1"}}, "TRAP, SNMP v1, community dalmen"},
        {{{"version", "snmpv2c"}}, "TRAP2, SNMP v2c, community dalmen"},
        {v3("quser", "authNoPriv", "SHA1", "AES128", "authpass123"), "TRAP2, SNMP v3, user quser, context quorvane-service"},
        {v3("quser", "authPriv", "SHA1", "AES128", "authpass123"), "TRAP2, SNMP v3, user quser, context quorvane-service"},
        {v3("quser512", "authPriv", "SHA512", "AES256", "authpass123"),
         "TRAP2, SNMP v3, user quser512, context quorvane-service"},
    };
    // Counts up before use, so the five traps have ids 101 to 105 and each is found on its own
    // line of the shared file.
    std::uint64_t id = 100;
    for (const auto& c : cases) {
        SNMP snmp(element(c.config));
        ASSERT_TRUE(snmp.ready()) << c.config.dump();
        EXPECT_TRUE(snmp.notify(event(++id))) << readFile(dir.file("log"));
        const std::string line = lineOf(id);
        ASSERT_FALSE(line.empty()) << c.config.dump() << "\n" << traps();
        EXPECT_EQ(line.rfind(c.security, 0), 0u) << line;
        // The trap's own OID is under 100.2, so only the six event variables are counted.
        EXPECT_EQ(occurrences(line, ".1.3.6.1.4.1.32473.100.1."), 6u) << line;
        EXPECT_NE(line.find(".1.3.6.1.4.1.32473.100.1.6 = STRING: \"{\\\"brief\\\":\\\"Test Event\\\"}\""),
                  std::string::npos)
            << line;
        if (c.config["version"] == "SNMPv1")
            EXPECT_NE(line.find("|.1.3.6.1.4.1.32473.100.2.1|6|.1|"), std::string::npos) << line;
        else
            EXPECT_NE(line.find(".1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.4.1.32473.100.2.1.1"), std::string::npos)
                << line;
    }
}

TEST_F(SnmpTest, WrongThenCorrectedPassword)
{
    SNMP wrong(element(v3("quser", "authPriv", "SHA1", "AES128", "wrongpass123")));
    // A trap is never acknowledged, so the sender reports success even with a wrong password; only
    // snmptrapd's own log shows the failure.
    EXPECT_TRUE(wrong.notify(event(7)));
    EXPECT_TRUE(waitFor([&] { return traps().find("Authentication failed for quser") != std::string::npos; }))
        << traps();
    SNMP right(element(v3("quser", "authPriv", "SHA1", "AES128", "authpass123")));
    EXPECT_TRUE(right.notify(event(8)));
    EXPECT_FALSE(lineOf(8).empty()) << traps();
    // Neither password nor community reaches the log.
    const std::string log = readFile(dir.file("log"));
    // dalmen is checked although no community is configured here, since it is the default.
    for (const char* secret : {"wrongpass123", "authpass123", "privpass123", "dalmen"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;

    json noEngine = v3("quser", "authPriv", "SHA1", "AES128", "authpass123");
    noEngine.erase("engineID");
    SNMP anonymous(element(noEngine));
    // Without an engine id the library has no user to send as: the send error line.
    EXPECT_FALSE(anonymous.notify(event(10)));
    EXPECT_NE(readFile(dir.file("log")).find("error: SNMPv3 trap could not be sent to 127.0.0.1:"), std::string::npos);

    json noPriv = v3("quser", "authPriv", "SHA1", "AES128", "authpass123");
    noPriv.erase("privPassword");
    SNMP incomplete(element(noPriv));
    EXPECT_FALSE(incomplete.ready());
    EXPECT_FALSE(incomplete.notify(event(9)));
}

TEST(SnmpConfiguration, Defaults)
{
    SNMP plain({{"type", "snmp"}, {"config", {{"version", "SNMPv2c"}, {"receiver", "10.0.0.1"}}}});
    EXPECT_EQ(plain.community, "dalmen");
    EXPECT_EQ(plain.receiverPort, 162);
    EXPECT_TRUE(plain.ready());
    const struct {
        const char* text;
        // Only a lower-case 0x marks hex: 0xff01 becomes the two bytes ff 01, while abc and 0Xff
        // are taken as they are, character by character.
        std::string bytes;
    } engines[] = {{"0xff01", std::string("\xff\x01", 2)}, {"abc", "abc"}, {"0Xff", "0Xff"}};
    for (const auto& e : engines) {
        SNMP s({{"type", "snmp"}, {"config", {{"version", "SNMPv3"}, {"engineID", e.text}}}});
        EXPECT_EQ(s.engineID, e.bytes) << e.text;
    }
    SNMP other({{"type", "snmp"}, {"config", {{"version", "SNMPv4"}, {"receiver", "10.0.0.1"}}}});
    EXPECT_EQ(other.version, SNMP::invalidVersion);
    EXPECT_FALSE(other.ready());
}

} // namespace
} // namespace qv2::test
