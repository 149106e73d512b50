// The wizard on a host whose one interface is a veth link: the interface questions, then
// the written file run by the service and read back over the REST API by the user the
// wizard set up.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "support/TestSupport.h"
#include "support/VethLink.h"
#include "wizard/WizardRunSupport.h"

namespace qv2::wizard::scenario_netns_test {

using nlohmann::json;
using qv2::test::PtyDriver;
using qv2::test::say;

// The whole path from typed answers to a running service: the dialogue configures the veth
// interface, HTTP and one user, the file is checked, and the service started with it must return
// the same sections to that user.
TEST(WizardScenarioNetns, VethInterfaceThenServiceRunsTheFile)
{
    // The reason text is empty when the test can run. curl is named because the configuration is
    // fetched with it at the end.
    if (auto why = test::netnsSkipReason({"curl"}); !why.empty())
        QV_LIVE_SKIP() << why;
    // Declared before the directory and the terminal, so the link is destroyed last and outlives
    // the wizard process using it.
    test::Link link;
    ASSERT_EQ(link.error(), "");
    test::TempDir dir;
    const std::string file = dir.file("out.json");
    PtyDriver pty(test::configCommand({"-o", file}));
    std::string seen;
    ASSERT_TRUE(say(pty, "Press ENTER to start...", ""));
    ASSERT_TRUE(say(pty, "Start a live capture at service startup (y/n)? ", "y"));
    // The prompt is preceded by a description of the interface; seen catches it, and both the name
    // and the address with its prefix length must be in it.
    ASSERT_TRUE(say(pty, "Capture on qm0 (y/n)? ", "y", &seen));
    EXPECT_NE(seen.find("Interface: qm0\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\t10.81.0.1/24\r\n"), std::string::npos) << seen;
    ASSERT_TRUE(say(pty, "Alias for qm0 (leave empty for none): ", "studio"));
    // 65535 fits into 16 bits but is one above the allowed maximum, so the limit itself is tested
    // and not just the width.
    ASSERT_TRUE(say(pty, "Segment ID to be used for qm0 (0 - 65534, leave empty for none): ", "65535"));
    ASSERT_TRUE(say(pty, "Invalid input, try again: ", "3"));
    // Management messages: PTPv1 asks the subdomain, not the domain; 802.3 no scope; a
    // skip at the TTL leaves them off.
    ASSERT_TRUE(say(pty, "Send Management Messages via qm0 (y/n)? ", "y"));
    ASSERT_TRUE(say(pty, "Management Message interval in seconds", ""));
    // Versions must be spelled as listed: the lower-case form is refused and PTPv1 accepted.
    ASSERT_TRUE(say(pty, "PTP version for Management Messages (any, PTPv1, PTPv2, PTPv2.1): ", "ptpv1"));
    ASSERT_TRUE(say(pty, "Invalid input, try again: ", "PTPv1"));
    ASSERT_TRUE(say(pty, "PTPv1 subdomain for Management Messages (leave empty for any): ", "_DFLT"));
    ASSERT_TRUE(say(pty, "PTP network protocol for Management Messages (any, IPv4, IPv6, IEEE 802.3): ", "IEEE 802.3",
                    &seen));
    EXPECT_EQ(seen.find("PTPv2 domain"), std::string::npos);
    // Asked again after a no, then skipped.
    ASSERT_TRUE(test::escape(pty, "Multicast TTL for Management Messages (0 - 255, leave empty for default [5]): ",
                             false));
    // The confirmed skip drops the interval, version, subdomain and protocol answers as well: the
    // file must hold just "enabled": false under management.
    ASSERT_TRUE(test::escape(pty, "Multicast TTL for Management Messages (0 - 255, leave empty for default [5]): ",
                             true));
    // The same short prompt serves several questions, so matching it does not tell which one was
    // asked. The text collected before it does, and it also covers the stretch where a scope
    // question would have come.
    ASSERT_TRUE(say(pty, "Input (y/n): ", "y", &seen));  // capture time offsets
    EXPECT_NE(seen.find("Enable Capture Time Offsets (CTO)?"), std::string::npos);
    EXPECT_EQ(seen.find("IPv6 multicast scope"), std::string::npos);
    ASSERT_TRUE(say(pty, "Input (y/n): ", "n", &seen));  // Echoline Monitor
    EXPECT_NE(seen.find("Enable Echoline Monitor (ELM)?"), std::string::npos);
    // A veth link offers host timestamps only, so the question about hardware timestamps must not
    // turn up before this prompt.
    ASSERT_TRUE(say(pty, "Receive traffic from remote quorvane-service instance(s) (y/n)? ", "n", &seen));
    EXPECT_EQ(seen.find("hardware capture timestamps"), std::string::npos);
    ASSERT_TRUE(say(pty, "from this quorvane-service (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "default of 10 seconds.)", "", &seen));
    EXPECT_EQ(seen.find("Disable evaluation"), std::string::npos);
    // Capture time offsets are a source: statistics are asked, a five-second threshold kept whole.
    ASSERT_TRUE(say(pty, "Input (5 - 15000, leave empty for default [300]): ", "600"));
    ASSERT_TRUE(say(pty, "Input (y/n): ", "y"));
    // The metric is chosen by its number in the printed list; 8 is stored under the short name
    // cto.
    ASSERT_TRUE(say(pty, "Input: (0 - 9): ", "8", &seen));
    EXPECT_NE(seen.find("\t8 - Capture Time Offset\r\n"), std::string::npos);
    ASSERT_TRUE(say(pty, "Severity of this threshold (error/warning/info/debug/trace): ", "warning"));
    // Larger than 4294967295, the biggest 32-bit value; cut to 32 bits it would come out as
    // 705032704.
    ASSERT_TRUE(say(pty, "Threshold in nanoseconds (1 - 100000000000): ", "5000000000"));
    ASSERT_TRUE(say(pty, "Do you want to restrict the threshold to specific instances (y/n)? ", "y"));
    ASSERT_TRUE(say(pty, "Instance Address (MAC/IPv4/IPv6): ", "10.81.0.2"));
    ASSERT_TRUE(say(pty, "Add another instance (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "Add another threshold (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "Set up notifications via E-Mail (SMTP), SNMP or syslog (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "Input (y/n): ", "y", &seen));  // default terminology
    // One line of the default mapping is enough to identify the question; that three states are
    // written is checked in the file.
    EXPECT_NE(seen.find("\tPre-Master --> Pre-timeTransmitter\r\n"), std::string::npos);
    ASSERT_TRUE(say(pty, "Maximum percentaged memory usage", ""));
    ASSERT_TRUE(say(pty, "Chunk allocation size", ""));
    ASSERT_TRUE(say(pty, "via HTTPS (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "via HTTP (y/n)? ", "y"));
    // The same port is used in the curl address below, so the two must change together. A high
    // port also avoids the ones that need privileges.
    ASSERT_TRUE(say(pty, "Port to be used for HTTP (1 - 65535, leave empty for default [80]): ", "18080"));
    ASSERT_TRUE(say(pty, "Enable file server for capture and image file uploads (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "Set up user account(s) for web UI and REST API (y/n)? ", "y"));
    // This account is the one curl logs in with later; its password holds a space, which must
    // survive the hashing and the login.
    ASSERT_TRUE(say(pty, "Username: ", "writer"));
    ASSERT_TRUE(say(pty, "Password: ", "wizard pw"));
    ASSERT_TRUE(say(pty, "Write access (y/n): ", "y"));
    ASSERT_TRUE(say(pty, "Add another user (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "Set up logging (y/n)? ", "n"));
    ASSERT_TRUE(test::exitedCleanly(pty));

    std::vector<std::string> messages;
    const json written = test::loadChecked(file, messages);
    EXPECT_EQ(messages, std::vector<std::string>{});
    ASSERT_EQ(written["capture"]["interfaces"].size(), 1u);
    EXPECT_EQ(written["capture"]["interfaces"][0], json::parse(R"({"name": "qm0", "alias": "studio", "segmentID": 3,
        "management": {"enabled": false}, "captureTimeOffsets": true, "echolineMonitor": {"enabled": false}})"));
    EXPECT_EQ(written["capture"]["initDuration"], 30);
    EXPECT_EQ(written["statistics"], json::parse(R"({"maxEntries": 600, "thresholds": [{"metric": "cto",
        "severity": "warning", "threshold": 5000000000, "instances": ["10.81.0.2"]}]})"));
    // Comparing json numbers ignores whether they are integers or floating point, so the equality
    // above would also accept 5e9. This makes sure the threshold was written as an integer.
    EXPECT_TRUE(written["statistics"]["thresholds"][0]["threshold"].is_number_unsigned());
    EXPECT_EQ(written["terminology"]["states"].size(), 3u);

    // The service runs the file; the wizard's writer reads the configuration back.
    const std::string log = dir.file("service.log");
    // The shell starts the service in the background and prints its process id, the only text that
    // reaches run because the service's own output goes to the log. atoi gives 0 if there is no
    // number.
    const pid_t service = static_cast<pid_t>(std::atoi(
        test::run(std::string(QV_BINARY_DIR "/quorvane-service -c ") + file + " </dev/null >" + log + " 2>&1 & echo $!")
            .c_str()));
    // Stops here without a valid id: kill with 0 would signal the test's whole process group.
    ASSERT_GT(service, 0);
    std::string body;
    // The service needs time to open its port, so the request is repeated until it succeeds or 30
    // seconds have passed. The body of the last attempt stays in the outer variable.
    const bool answered = test::waitFor(
        [&] {
            int status = -1;
            // With -f curl also fails on HTTP error answers, so a refused login counts as no
            // answer instead of leaving an error page in body.
            body = test::run("curl -sf -u 'writer:wizard pw' http://127.0.0.1:18080/api/config", &status);
            return status == 0;
        },
        std::chrono::seconds(30));
    // The service is stopped before the result is asserted, since a failing ASSERT leaves the test
    // at once and would leave the process running.
    kill(service, SIGTERM);
    // The service is a child of the shell and not of the test, so waitpid cannot be used; signal 0
    // sends nothing and just tells whether the process still exists.
    test::waitFor([&] { return kill(service, 0) != 0; }, std::chrono::seconds(30));
    ASSERT_TRUE(answered) << test::readFile(log);
    // Parsing without exceptions: malformed text gives a discarded value instead of ending the
    // test with a throw.
    const json served = json::parse(body, nullptr, false);
    // Users are left out of the section comparison; for them the name alone is compared below.
    for (const char* section : {"capture", "statistics", "terminology", "memory", "api", "logging", "remote", "event"})
        EXPECT_EQ(served[section], written[section]) << section;
    EXPECT_EQ(served["users"][0]["username"], "writer");
}

// The branches no other scenario answers, as one table: the Echoline Monitor's yes path, an
// SMTP channel with authentication, a custom port-state mapping, and HTTPS files and a file
// server directory typed relative to the wizard's directory, stored absolute.
TEST(WizardScenarioNetns, RemainingBranchesAsOneTable)
{
    if (auto why = test::netnsSkipReason(); !why.empty())
        QV_LIVE_SKIP() << why;
    test::Link link;
    ASSERT_EQ(link.error(), "");
    test::TempDir dir;
    // The directories must exist before the dialogue, since the wizard accepts only an existing
    // one for the file server.
    test::run("mkdir -p " + dir.file("keys") + " " + dir.file("files"));
    test::writeFile(dir.file("c.pem"), "certificate");
    test::writeFile(dir.file("keys/k.pem"), "key");
    // The shell changes into the directory so that relative answers have a known base, and exec
    // then replaces it with the wizard, whose exit status is therefore the one the terminal driver
    // sees. The output path is relative as well.
    PtyDriver pty({"/bin/sh", "-c", "cd '" + dir.path() + "' && exec " QV_BINARY_DIR "/quorvane-config -o out.json"});
    // One step of the dialogue. A null answer means that nothing is typed, which differs from an
    // empty string, the bare Enter.
    struct Row {
        const char* prompt;
        const char* answer;
    };
    // Rows stand in the order in which the wizard asks. Where the prompt is just "Input (y/n): ",
    // the row before it names the question, so a question added, dropped or moved is noticed at
    // the right place.
    std::vector<Row> rows = {
        {"Press ENTER to start...", ""},
        {"Start a live capture at service startup (y/n)? ", "y"},
        {"Capture on qm0 (y/n)? ", "y"},
        {"Alias for qm0 (leave empty for none): ", ""},
        {"Segment ID to be used for qm0 (0 - 65534, leave empty for none): ", ""},
        {"Send Management Messages via qm0 (y/n)? ", "n"},
        {"Enable Capture Time Offsets (CTO)?", nullptr},
        {"Input (y/n): ", "n"},
        {"Enable Echoline Monitor (ELM)?", nullptr},
        {"Input (y/n): ", "y"},
        {"Monitor Known Nodes?", nullptr},
        {"Input (y/n): ", "y"},
        {"Interval for requests to be sent to known nodes in seconds (1 - 3600, leave empty for default [15]): ", "30"},
        {"Send requests to nodes using the following protocol (any, IPv4, IPv6, IEEE 802.3): ", "IPv4"},
        {"Send request to nodes within the following PTPv2 domain (0-255, leave empty for any): ", "24"},
        {"Add Specific Nodes?", nullptr},
        {"Input (y/n): ", "y"},
        {"Node Address (MAC/IPv4/IPv6): ", "10.81.0.2"},
        {"Request Interval in seconds (1 - 3600, leave empty for default [15]): ", ""},
        {"PTPv2 domain (0-255, leave empty for default [0]): ", "24"},
        {"Add another node (y/n)? ", "n"},
        {"Receive traffic from remote quorvane-service instance(s) (y/n)? ", "n"},
        {"from this quorvane-service (y/n)? ", "n"},
        {"default of 10 seconds.)", ""},
        {"Input (5 - 15000, leave empty for default [300]): ", ""},
        {"Input (y/n): ", "n"},
        {"Set up notifications via E-Mail (SMTP), SNMP or syslog (y/n)? ", "y"},
        {"Type of notification channel (smtp/snmp/syslog): ", "smtp"},
        {"SMTP Smarthost: ", "mail.example.net"},
        {"SMTP Port (1 - 65535, leave empty for default [25]): ", "0"},
        {"Invalid input, try again: ", "587"},
        {"Sender E-Mail: ", "ptp@example.net"},
        {"Recipient E-Mail [1]: ", "a@example.net"},
        {"Add another recipient (y/n)? ", "y"},
        {"Recipient E-Mail [2]: ", "b@example.net"},
        {"Add another recipient (y/n)? ", "n"},
        {"Enable authentication (y/n)? ", "y"},
        {"Username: ", "mailer"},
        {"Password: ", "mail pw"},
    };
    // The 15 event questions are added by a loop because their prompts differ only in the event
    // name; yes to the first must give captureStarted.
    for (int kind = 1; kind <= 15; ++kind)
        rows.push_back({"Send notifications for event \"", kind == 1 ? "y" : "n"});
    // The rest of the table goes in after the event rows, so the order of the dialogue is kept.
    rows.insert(rows.end(), {
        {"Add another notification channel (y/n)? ", "n"},
        {"Set up custom alarms (i.e. Clock Class exceedance) (y/n)? ", "n"},
        {"Use default mappings for PTP port states?", nullptr},
        {"Input (y/n): ", "n"},
        {"Set up custom mappings for PTP port states, instead (y/n)? ", "y"},
        {"PTP port state to be mapped (i.e. Pre-Master/Master/Passive/Uncalibrated/Slave): ", "Uncalibrated"},
        {"State to be displayed instead of \"Uncalibrated\": ", "Locking"},
        {"Add another mapping (y/n)? ", "n"},
        {"Maximum percentaged memory usage", ""},
        {"Chunk allocation size", ""},
        {"via HTTPS (y/n)? ", "y"},
        {"Port to be used for HTTPS (1 - 65535, leave empty for default [443]): ", "18443"},
        {"Path to SSL certificate file (PEM): ", "c.pem"},
        {"Path to SSL private key file (PEM): ", "./keys/../keys/k.pem"},
        {"via HTTP (y/n)? ", "n"},
        {"Enable file server for capture and image file uploads (y/n)? ", "y"},
        {"Directory path to store files to: ", "files"},
        {"Set up user account(s) for web UI and REST API (y/n)? ", "n"},
        {"falling back to defaults (username \"quorvane\", password \"vemp\")\r\nPress ENTER to continue...", ""},
        {"Set up logging (y/n)? ", "n"},
    });
    for (const Row& row : rows) {
        // A row without an answer marks text that must come before the next prompt.
        if (!row.answer) {
            // The failure message carries the expected text and all output so far, as the line
            // number is the same for every row.
            ASSERT_TRUE(pty.expect(row.prompt)) << row.prompt << "\n" << pty.output();
            continue;
        }
        ASSERT_TRUE(say(pty, row.prompt, row.answer));
    }
    ASSERT_TRUE(test::exitedCleanly(pty));
    // The SMTP password must not be echoed either; the search covers the complete terminal output.
    EXPECT_EQ(test::occurrences(pty.output(), "mail pw"), 0u);

    // Read directly, without the configuration check, which is done at the end on a copy in
    // another directory. A missing or malformed file is caught by the object test on the next
    // line.
    const json written = json::parse(test::readFile(dir.file("out.json")), nullptr, false);
    ASSERT_TRUE(written.is_object());
    // The specific node's interval was left empty and becomes 15, while the known nodes use the
    // typed 30. Here both domains are 24, typed separately.
    EXPECT_EQ(written["capture"]["interfaces"][0]["echolineMonitor"], json::parse(R"({"enabled": true,
        "knownNodes": {"enabled": true, "interval": 30, "protocol": "IPv4", "domain": 24},
        "specificNodes": [{"address": "10.81.0.2", "interval": 15, "domain": 24}]})"));
    EXPECT_EQ(written["event"]["notifiers"], json::parse(R"([{"type": "smtp", "events": ["captureStarted"],
        "config": {"smarthost": "mail.example.net", "port": 587, "sender": "ptp@example.net",
                   "recipients": ["a@example.net", "b@example.net"],
                   "authentication": {"enabled": true, "username": "mailer", "password": "mail pw"}}}])"));
    EXPECT_EQ(written["terminology"], json::parse(R"({"states": [{"value": "Uncalibrated", "display": "Locking"}]})"));
    // The stored paths are absolute and also tidied: "./keys/../keys/k.pem" becomes keys/k.pem
    // below the temporary directory. The comparison is by text, so a remaining dot segment would
    // fail.
    EXPECT_EQ(written["api"], json::parse(R"({"https": {"enabled": true, "port": 18443, "cert": ")" +
                                          dir.file("c.pem") + R"(", "key": ")" + dir.file("keys/k.pem") + R"("},
        "http": {"enabled": false}, "fileServer": {"enabled": true, "directory": ")" + dir.file("files") + R"("}})"));
    // Run from another directory, the file still names the same files.
    std::vector<std::string> messages;
    // The original directory still exists at this point, so the absolute paths in the copy
    // resolve; a relative one would be looked up from elsewhere and bring a message.
    test::TempDir elsewhere;
    test::run("cp " + dir.file("out.json") + " " + elsewhere.file("out.json"));
    test::loadChecked(elsewhere.file("out.json"), messages);
    EXPECT_EQ(messages, std::vector<std::string>{});
}

} // namespace qv2::wizard::scenario_netns_test
