// The wizard through quorvane-config on a pseudo-terminal: typed answers in, the written
// file out, and every file accepted by the configuration check.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "support/TestSupport.h"
#include "wizard/WizardPrompts.h"
#include "wizard/WizardRunSupport.h"

namespace qv2::wizard::scenario_test {

using nlohmann::json;
using qv2::test::PtyDriver;
using qv2::test::say;

// Each round erases the current line, returns to column 0 and moves the cursor up one; the closing
// erase clears the line the cursor ends on. So n moves clear n + 1 lines: eraseLines(2) gives
// three erases and two moves up, and eraseLines(0) one erase.
std::string eraseLines(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i)
        text += "\x1b[2K\r\x1b[A";
    return text + "\x1b[2K";
}

// Esc at the first prompt must end the program with status 1, take its text off the screen again
// and leave the output directory empty.
TEST(WizardScenario, EscAtTheStartWritesNothing)
{
    test::TempDir dir;
    PtyDriver pty(test::configCommand({"-o", dir.file("out.json")}));
    ASSERT_TRUE(pty.expect("Press ENTER to start...\r\n"));
    // A lone ESC byte goes out without a line end, so the wizard has to react to the key itself
    // and not to a finished line.
    pty.write("\x1b");
    // The output is drained before the exit status is collected, since a child still writing to a
    // full terminal buffer could not finish.
    const std::string rest = pty.readToEnd();
    const int status = pty.wait();
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first and a
    // death by signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // The greeting, the program's two lines and the answer line are erased.
    const std::string erased = eraseLines(5);
    // The erase sequence must be the very end of the output. The size test comes first because the
    // subtraction would wrap around on a shorter text and compare would throw. The dump through
    // json shows the escape bytes in readable form if this fails.
    EXPECT_TRUE(rest.size() >= erased.size() && rest.compare(rest.size() - erased.size(), erased.size(), erased) == 0)
        << json(rest).dump();
    // With -A hidden entries are listed as well, so a leftover temporary file would also fail the
    // test.
    EXPECT_EQ(test::run("ls -A " + dir.path()), "");
}

// Declining everything still has to give a complete document: some sections are empty objects,
// some are left out, and the rest hold defaults.
TEST(WizardScenario, AllNoGivesTheSmallestDocument)
{
    test::TempDir dir;
    PtyDriver pty(test::configCommand({"-o", dir.file("out.json")}));
    ASSERT_TRUE(say(pty, "Press ENTER to start...", ""));
    ASSERT_TRUE(say(pty, "Start a live capture at service startup (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "Receive traffic from remote quorvane-service instance(s) (y/n)? ", "n"));
    ASSERT_TRUE(test::declineServiceSections(pty));
    ASSERT_TRUE(test::exitedCleanly(pty));

    std::vector<std::string> messages;
    // The document is const on purpose: operator[] on a mutable json would insert a null for a
    // missing key and change what is being tested.
    const json document = test::loadChecked(dir.file("out.json"), messages);
    EXPECT_EQ(messages, std::vector<std::string>{});
    EXPECT_EQ(document["capture"], json::parse(R"({"interfaces": [], "remoteConnections": []})"));
    for (const char* empty : {"remote", "evaluation", "event"})
        EXPECT_EQ(document[empty], json::object()) << empty;
    // These two keys must be absent altogether, unlike the three sections above, which are present
    // as empty objects.
    EXPECT_FALSE(document.contains("statistics"));
    EXPECT_FALSE(document.contains("terminology"));
    EXPECT_EQ(document["memory"]["percentage"], 10);
    // The chunk size is stored in bytes: the default of 16 MB is 16 * 1048576 = 16777216.
    EXPECT_EQ(document["memory"]["chunkSize"], 16777216);
    EXPECT_EQ(document["api"], json::parse(R"({"fileServer": {"enabled": false}, "http": {"enabled": false},
                                               "https": {"enabled": false}})"));
    EXPECT_EQ(document["logging"], json::parse(R"({"file": {"enabled": false}, "standardStreams": {"enabled": false},
                                                   "syslog": {"enabled": false}})"));
    // An ASSERT, because the element access on the next line needs the array to have an entry.
    ASSERT_EQ(document["users"].size(), 1u);
    const json& user = document["users"][0];
    EXPECT_EQ(user["username"], "quorvane");
    EXPECT_EQ(user["writeAccess"], true);
    EXPECT_EQ(user["salt"].get<std::string>().size(), 32u);
    // The salt is read back from the written file and the hash computed again with it, so the
    // comparison holds whatever salt the wizard stored.
    EXPECT_EQ(user["password"], test::storedPasswordHash("vemp", user["salt"]));
}

// One long pass through remote connections, the server, two notification channels and an alarm.
// Refused answers are mixed in, each followed by the retry prompt, and the document at the end
// shows which spelling, type or default was kept for each answer.
TEST(WizardScenario, RemoteConnectionsServerAndEvents)
{
    test::TempDir dir;
    PtyDriver pty(test::configCommand({"-o", dir.file("out.json")}));
    std::string seen;
    ASSERT_TRUE(say(pty, "Press ENTER to start...", ""));
    ASSERT_TRUE(say(pty, "Start a live capture at service startup (y/n)? ", "n"));
    // A connection with a generated key: the wizard waits for Enter, and what is typed
    // there is no answer to the alias prompt.
    ASSERT_TRUE(say(pty, "Receive traffic from remote quorvane-service instance(s) (y/n)? ", "y"));
    ASSERT_TRUE(say(pty, "IPv4/IPv6 address of remote quorvane-service instance: ", "192.0.2.10"));
    ASSERT_TRUE(say(pty, "TCP destination port of remote quorvane-service instance (1 - 65535): ", "32676"));
    ASSERT_TRUE(say(pty, "(none/aes-256): ", "AES-256"));
    // The empty answer asks for a generated key; its length and characters are checked in the
    // written file below.
    ASSERT_TRUE(say(pty, "Encryption key (32 characters, leave empty for automatic generation): ", ""));
    ASSERT_TRUE(pty.expect("Generated key: "));
    // The line end finishes the wait for Enter. The text before it must be thrown away: the alias
    // is then answered with nothing, and the file must have no alias.
    pty.write("typed while reading\n");
    ASSERT_TRUE(say(pty, "Alias for remote quorvane-service instance (leave empty for none): ", ""));
    ASSERT_TRUE(say(pty, "Segment ID for remote quorvane-service instance", "12"));
    ASSERT_TRUE(say(pty, "Add another remote quorvane-service instance (y/n)? ", "n"));
    // The server: its port skipped, its allowed clients still asked and kept.
    ASSERT_TRUE(say(pty, "from this quorvane-service (y/n)? ", "y"));
    // The last argument answers the confirmation that follows Esc: true confirms the skip, false
    // returns to the same prompt.
    ASSERT_TRUE(test::escape(pty, "TCP source port for remote quorvane-service connections (1 - 65535): ", true));
    ASSERT_TRUE(say(pty, "Input: ", "y"));
    ASSERT_TRUE(say(pty, "IPv4/IPv6 address of the allowed client: ", "fd00::7"));
    ASSERT_TRUE(say(pty, "Encryption type to be used by the remote client (none/aes-256): ", "AES-256"));
    // Ten digits and the 22 letters a to v make exactly 32 characters; the five of "short" are
    // refused first.
    const std::string key = "0123456789abcdefghijklmnopqrstuv";
    ASSERT_TRUE(say(pty, "Encryption key (32 characters", "short"));
    ASSERT_TRUE(say(pty, "Invalid input, key must have exactly 32 characters, try again: ", key));
    ASSERT_TRUE(say(pty, "Add another client (y/n)? ", "n"));
    // Zero is a real answer here and not a request for the default: initDuration must be 0 in the
    // file.
    ASSERT_TRUE(say(pty, "default of 10 seconds.)", "0"));
    // No interface sends anything: no statistics question.
    ASSERT_TRUE(say(pty, "Set up notifications via E-Mail (SMTP), SNMP or syslog (y/n)? ", "y", &seen));
    EXPECT_EQ(seen.find("statistics"), std::string::npos);
    ASSERT_TRUE(say(pty, "Type of notification channel (smtp/snmp/syslog): ", "SNMP"));
    ASSERT_TRUE(say(pty, "SNMP Trap Receiver Address: ", "192.0.2.20"));
    ASSERT_TRUE(say(pty, "SNMP Port (1 - 65535, leave empty for default [162]): ", ""));
    // The name is close to SNMPv2c but not in the list, so it is refused. The retry shows that
    // letter case does not matter here: "snmpv3" passes and is stored as typed.
    ASSERT_TRUE(say(pty, "SNMP Version (SNMPv1, SNMPv2c, SNMPv3): ", "SNMPv2"));
    ASSERT_TRUE(say(pty, "Invalid input, try again: ", "snmpv3"));
    ASSERT_TRUE(say(pty, "SNMP Engine-ID: ", "80001f8880"));
    ASSERT_TRUE(say(pty, "SNMP Security Name: ", ""));
    // This level uses neither authentication nor privacy, so none of their prompts may appear; the
    // two occurrence counts after the loop check that.
    ASSERT_TRUE(say(pty, "SNMP Security Level (noAuthNoPriv/authNoPriv/authPriv): ", "noauthnopriv"));
    // The questions come in a fixed order, one per event kind. Answering yes to the 7th and the
    // 15th must give grandmasterChangeover and metricNormalized, which also covers the last
    // question of the list.
    for (int kind = 1; kind <= 15; ++kind)
        ASSERT_TRUE(say(pty, "Send notifications for event \"", kind == 7 || kind == 15 ? "y" : "n", &seen));
    EXPECT_EQ(test::occurrences(pty.output(), "SNMP Authentication"), 0u);
    EXPECT_EQ(test::occurrences(pty.output(), "SNMP Privacy"), 0u);
    ASSERT_TRUE(say(pty, "Add another notification channel (y/n)? ", "y"));
    ASSERT_TRUE(say(pty, "Type of notification channel (smtp/snmp/syslog): ", "syslog"));
    ASSERT_TRUE(say(pty, "Syslog Server Address: ", "127.0.0.1"));
    // Zero lies just below the range 1 - 65535 and must not be taken as the empty answer that
    // selects 514.
    ASSERT_TRUE(say(pty, "Syslog Port (1 - 65535, leave empty for default [514]): ", "0"));
    ASSERT_TRUE(say(pty, "Invalid input, try again: ", "1514"));
    // Here the spelling has to match exactly: "UDP" is refused and "udp" accepted, unlike the
    // channel type, where "SNMP" passes for "snmp".
    ASSERT_TRUE(say(pty, "Transport Protocol (udp/tcp): ", "UDP"));
    ASSERT_TRUE(say(pty, "Invalid input, try again: ", "udp"));
    // A channel without any event is still kept, with an empty events array.
    for (int kind = 1; kind <= 15; ++kind)
        ASSERT_TRUE(say(pty, "Send notifications for event \"", "n"));
    ASSERT_TRUE(say(pty, "Add another notification channel (y/n)? ", "n"));
    // One alarm on a wildcard path, with two restrictions.
    ASSERT_TRUE(say(pty, "Set up custom alarms (i.e. Clock Class exceedance) (y/n)? ", "y"));
    // The * in the path is what the restrictions below refer to: their paths are relative to the
    // object it matches.
    ASSERT_TRUE(say(pty, "Input: ", "/api/current/instances/*/localQuality/clockClass"));
    // Operators go by their short names, so the symbol is refused.
    ASSERT_TRUE(say(pty, "Input: ", "=="));
    ASSERT_TRUE(say(pty, "Invalid input, try again: ", "gt"));
    ASSERT_TRUE(say(pty, "Input: ", "52"));
    // The wizard repeats the operand on a line of its own before it goes on. The terminal turns
    // the line feed into CR LF, hence the \r\n.
    ASSERT_TRUE(pty.expect("Comparison operand: 52\r\n"));
    ASSERT_TRUE(say(pty, "Add restriction for monitored API path (y/n)? ", "y"));
    ASSERT_TRUE(say(pty, "API path within wildcard object (i.e. /address): ", "/leap61"));
    ASSERT_TRUE(say(pty, "Comparison operator to be used (gt/lt/ge/le/eq/ne): ", "eq"));
    ASSERT_TRUE(say(pty, "Comparison operand: ", "TRUE"));
    ASSERT_TRUE(say(pty, "Add another restriction (y/n)? ", "y"));
    ASSERT_TRUE(say(pty, "API path within wildcard object (i.e. /address): ", "/domain"));
    ASSERT_TRUE(say(pty, "Comparison operator to be used (gt/lt/ge/le/eq/ne): ", "ne"));
    ASSERT_TRUE(say(pty, "Comparison operand: ", "-1"));
    ASSERT_TRUE(say(pty, "Add another restriction (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "Severity of this event (error/warning/info/debug/trace): ", "warning"));
    ASSERT_TRUE(say(pty, "Add user friendly description for monitored parameter (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "Add another custom alarm (y/n)? ", "n"));
    // Terminology: both declined.
    ASSERT_TRUE(say(pty, "Input (y/n): ", "n"));
    ASSERT_TRUE(say(pty, "Set up custom mappings for PTP port states, instead (y/n)? ", "n"));
    // The second argument answers the memory question. Its leading digits count and the rest is
    // ignored, so the file must hold 12.
    ASSERT_TRUE(test::declineServiceSections(pty, "12abc"));
    ASSERT_TRUE(test::exitedCleanly(pty));

    std::vector<std::string> messages;
    const json document = test::loadChecked(dir.file("out.json"), messages);
    EXPECT_EQ(messages, std::vector<std::string>{});
    const json& connection = document["capture"]["remoteConnections"][0];
    EXPECT_EQ(connection["encType"], "AES-256");
    const std::string generated = connection["encKey"];
    EXPECT_EQ(generated.size(), 32u);
    // The allowed set is the printable ASCII range from ! to }, 93 characters; a space or a tilde
    // in the key would fail.
    EXPECT_EQ(generated.find_first_not_of("!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                                          "abcdefghijklmnopqrstuvwxyz{|}"),
              std::string::npos);
    // The key shown on the terminal must be the one in the file, as the user copies it from there
    // to the other side.
    EXPECT_NE(pty.output().find("Generated key: " + generated), std::string::npos);
    // An empty alias leaves the key out, whereas the empty SNMP security name further down is
    // stored as an empty string.
    EXPECT_FALSE(connection.contains("alias"));
    EXPECT_EQ(connection["segmentID"], 12);
    // Skipping the port turns the server off and leaves no port in the file, but the client
    // entered afterwards stays. Its type is stored in lower case, while the connection above keeps
    // AES-256 as typed. The raw string is closed and reopened to splice in the key.
    EXPECT_EQ(document["remote"],
              json::parse(R"({"enabled": false, "clients": [{"address": "fd00::7", "encType": "aes-256",
                                                            "encKey": ")" + key + R"("}]})"));
    EXPECT_EQ(document["evaluation"], json::object());
    EXPECT_EQ(document["capture"]["initDuration"], 0);
    EXPECT_EQ(document["memory"]["percentage"], 12);
    EXPECT_EQ(document["statistics"], json::object());
    // Declining both questions writes an empty list of states; in the smallest document, where
    // they are not asked, the whole section is missing.
    EXPECT_EQ(document["terminology"], json::parse(R"({"states": []})"));
    const json& notifiers = document["event"]["notifiers"];
    ASSERT_EQ(notifiers.size(), 2u);
    // The empty port answer has become the default 162, stored as a number.
    EXPECT_EQ(notifiers[0], json::parse(R"({"type": "SNMP", "events": ["grandmasterChangeover", "metricNormalized"],
        "config": {"receiver": "192.0.2.20", "port": 162, "version": "snmpv3", "engineID": "80001f8880",
                   "securityName": "", "securityLevel": "noauthnopriv"}})"));
    EXPECT_EQ(notifiers[1], json::parse(R"({"type": "syslog", "events": [],
        "config": {"address": "127.0.0.1", "port": 1514, "protocol": "udp"}})"));
    // Operands take the type their text suggests: 52 becomes a number and TRUE a boolean, but -1
    // stays the string "-1".
    EXPECT_EQ(document["event"]["alarms"], json::parse(R"([{"severity": "warning",
        "condition": {"left": "/api/current/instances/*/localQuality/clockClass", "operator": "gt", "right": 52},
        "where": [{"left": "/leap61", "operator": "eq", "right": true},
                  {"left": "/domain", "operator": "ne", "right": "-1"}]}])"));
}

// Covers the sections that the other two dialogues decline: memory limits, HTTPS and HTTP, the
// file server, user accounts and logging.
TEST(WizardScenario, ApiUsersAndLogging)
{
    test::TempDir dir;
    test::writeFile(dir.file("c.pem"), "certificate");
    test::writeFile(dir.file("k.pem"), "key");
    // With the certificate and key paths given on the command line, the wizard must not ask for
    // them; the search for "Path to SSL" below checks this.
    PtyDriver pty(test::configCommand({"-c", dir.file("c.pem"), "-k", dir.file("k.pem"), "-o", dir.file("out.json")}));
    std::string seen;
    ASSERT_TRUE(say(pty, "Press ENTER to start...", ""));
    ASSERT_TRUE(say(pty, "Start a live capture at service startup (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "Receive traffic from remote quorvane-service instance(s) (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "Maximum percentaged memory usage (0.01 - 99.99, leave empty for default [10]): ", "0"));
    // Each value attacks the range check differently: 100 is above 99.99, nan compares false with
    // both limits, 0x10 would be 16 and in range if read as hexadecimal, and -5 is negative.
    for (const char* refused : {"100", "nan", "0x10", "-5"})
        ASSERT_TRUE(say(pty, "Invalid input, try again: ", refused));
    ASSERT_TRUE(say(pty, "Invalid input, try again: ", "0.5"));
    ASSERT_TRUE(say(pty, "Chunk allocation size in MB (1 - 16, leave empty for default [16]): ", "4"));
    ASSERT_TRUE(say(pty, "Enable REST API and web interface via HTTPS (y/n)? ", "y"));
    ASSERT_TRUE(say(pty, "Port to be used for HTTPS (1 - 65535, leave empty for default [443]): ", ""));
    ASSERT_TRUE(say(pty, "Enable REST API and web interface via HTTP (y/n)? ", "y", &seen));
    EXPECT_EQ(seen.find("Path to SSL"), std::string::npos);
    ASSERT_TRUE(say(pty, "Port to be used for HTTP (1 - 65535, leave empty for default [80]): ", "8080"));
    ASSERT_TRUE(say(pty, "Enable file server for capture and image file uploads (y/n)? ", "y"));
    // An existing regular file is refused, so the path must be a directory and not merely exist.
    ASSERT_TRUE(say(pty, "Directory path to store files to: ", dir.file("c.pem")));
    ASSERT_TRUE(say(pty, "Path does not point to an existing directory, try again: ", dir.path()));
    ASSERT_TRUE(say(pty, "Set up user account(s) for web UI and REST API (y/n)? ", "y"));
    // The first user is skipped at its write access, the second kept.
    ASSERT_TRUE(say(pty, "Username: ", "dropped"));
    ASSERT_TRUE(say(pty, "Password: ", "x"));
    // Esc at the last question of a user discards the name and password already typed; the file
    // must hold one user only.
    ASSERT_TRUE(test::escape(pty, "Write access (y/n): ", true));
    ASSERT_TRUE(say(pty, "Add another user (y/n)? ", "y"));
    ASSERT_TRUE(say(pty, "Username: ", "reader"));
    ASSERT_TRUE(say(pty, "Password: ", "s3cret pw"));
    ASSERT_TRUE(say(pty, "Write access (y/n): ", "n", &seen));
    // Typed passwords are not shown.
    EXPECT_EQ(seen, "*********\r\nWrite access (y/n): ");
    ASSERT_TRUE(say(pty, "Add another user (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "Set up logging (y/n)? ", "y"));
    ASSERT_TRUE(say(pty, "Log to standard streams (stdout/stderr) (y/n)? ", "y"));
    ASSERT_TRUE(say(pty, "Log severity for standard streams (error/warning/info/debug/trace): ", "Error"));
    ASSERT_TRUE(say(pty, "Invalid input, try again: ", "eleven"));
    ASSERT_TRUE(say(pty, "Log to file (y/n)? ", "y"));
    ASSERT_TRUE(say(pty, "Log severity for log file (error/warning/info/debug/trace): ", "info"));
    // Skipping the filename switches file logging off, and the severity already chosen for it is
    // not written.
    ASSERT_TRUE(test::escape(pty, "Filename (including full path) for log file: ", true));
    ASSERT_TRUE(say(pty, "Log to local syslog (y/n)? ", "y"));
    ASSERT_TRUE(say(pty, "Log severity for syslog (error/warning/info/debug/trace): ", "warning"));
    ASSERT_TRUE(test::exitedCleanly(pty));
    EXPECT_EQ(test::occurrences(pty.output(), "s3cret"), 0u);

    std::vector<std::string> messages;
    const json document = test::loadChecked(dir.file("out.json"), messages);
    EXPECT_EQ(messages, std::vector<std::string>{});
    // 4 MB are 4 * 1048576 = 4194304 bytes, and the fraction 0.5 must survive as a fraction.
    EXPECT_EQ(document["memory"], json::parse(R"({"percentage": 0.5, "chunkSize": 4194304})"));
    EXPECT_EQ(document["api"], json::parse(R"({"https": {"enabled": true, "port": 443, "cert": ")" + dir.file("c.pem") +
                                           R"(", "key": ")" + dir.file("k.pem") + R"("},
        "http": {"enabled": true, "port": 8080}, "fileServer": {"enabled": true, "directory": ")" + dir.path() +
                                           R"("}})"));
    ASSERT_EQ(document["users"].size(), 1u);
    const json& user = document["users"][0];
    EXPECT_EQ(user["username"], "reader");
    EXPECT_EQ(user["writeAccess"], false);
    EXPECT_EQ(user["salt"].get<std::string>().size(), 32u);
    EXPECT_EQ(user["password"], test::storedPasswordHash("s3cret pw", user["salt"]));
    EXPECT_EQ(document["logging"], json::parse(R"({"standardStreams": {"enabled": true, "severity": "eleven"},
        "file": {"enabled": false}, "syslog": {"enabled": true, "severity": "warning"}})"));
}

// Without a terminal every question is answered no and every number is its minimum, but
// the memory ceiling is the default: a ceiling of 0 would be refused by the service.
TEST(WizardScenario, WithoutATerminalTheFileIsStillValid)
{
    test::TempDir dir;
    // Starts as a failure value, so a status that is not filled in cannot pass for success.
    int status = -1;
    test::run(std::string(QV_BINARY_DIR "/quorvane-config -o ") + dir.file("out.json") + " </dev/null >/dev/null 2>&1",
              &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> messages;
    const json document = test::loadChecked(dir.file("out.json"), messages);
    EXPECT_EQ(messages, std::vector<std::string>{});
    // The minimum chunk of 1 MB is 1048576 bytes, next to the default ceiling of 10 percent.
    EXPECT_EQ(document["memory"], json::parse(R"({"percentage": 10, "chunkSize": 1048576})"));
    EXPECT_EQ(document["users"][0]["username"], "quorvane");
}

// The question is asked only where libpcap offers the adapter's clock (types 3 and 4).
TEST(WizardScenario, HardwareTimestampQuestionNeedsAdapterTimestamps)
{
    struct Case {
        // A bit mask in which bit n stands for libpcap timestamp type n; 9 on failure, for
        // example, means types 0 and 3.
        std::uint32_t types;
        bool asked;
    };
    // The rows enclose the pair from both sides: types 0 to 2 below it and type 5 above it give no
    // question, and either member alone is enough for one.
    const Case cases[] = {
        {1u << 0, false},                         // host only: veth and most virtual links
        {(1u << 0) | (1u << 1) | (1u << 2), false},
        {(1u << 0) | (1u << 3), true},
        {1u << 4, true},
        {1u << 5, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(offersAdapterTimestamps(c.types), c.asked) << c.types;
}

} // namespace qv2::wizard::scenario_test
