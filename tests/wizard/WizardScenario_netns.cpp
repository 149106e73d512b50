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

TEST(WizardScenarioNetns, VethInterfaceThenServiceRunsTheFile)
{
    if (auto why = test::netnsSkipReason({"curl"}); !why.empty())
        GTEST_SKIP() << why;
    test::Link link;
    ASSERT_EQ(link.error(), "");
    test::TempDir dir;
    const std::string file = dir.file("out.json");
    PtyDriver pty(test::configCommand({"-o", file}));
    std::string seen;
    ASSERT_TRUE(say(pty, "Press ENTER to start...", ""));
    ASSERT_TRUE(say(pty, "Start a live capture at service startup (y/n)? ", "y"));
    ASSERT_TRUE(say(pty, "Capture on qm0 (y/n)? ", "y", &seen));
    EXPECT_NE(seen.find("Interface: qm0\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\t10.81.0.1/24\r\n"), std::string::npos) << seen;
    ASSERT_TRUE(say(pty, "Alias for qm0 (leave empty for none): ", "studio"));
    ASSERT_TRUE(say(pty, "Segment ID to be used for qm0 (0 - 65534, leave empty for none): ", "65535"));
    ASSERT_TRUE(say(pty, "Invalid input, try again: ", "3"));
    // Management messages: PTPv1 asks the subdomain, not the domain; 802.3 no scope; a
    // skip at the TTL leaves them off.
    ASSERT_TRUE(say(pty, "Send Management Messages via qm0 (y/n)? ", "y"));
    ASSERT_TRUE(say(pty, "Management Message interval in seconds", ""));
    ASSERT_TRUE(say(pty, "PTP version for Management Messages (any, PTPv1, PTPv2, PTPv2.1): ", "ptpv1"));
    ASSERT_TRUE(say(pty, "Invalid input, try again: ", "PTPv1"));
    ASSERT_TRUE(say(pty, "PTPv1 subdomain for Management Messages (leave empty for any): ", "_DFLT"));
    ASSERT_TRUE(say(pty, "PTP network protocol for Management Messages (any, IPv4, IPv6, IEEE 802.3): ", "IEEE 802.3",
                    &seen));
    EXPECT_EQ(seen.find("PTPv2 domain"), std::string::npos);
    // Asked again after a no, then skipped.
    ASSERT_TRUE(test::escape(pty, "Multicast TTL for Management Messages (0 - 255, leave empty for default [5]): ",
                             false));
    ASSERT_TRUE(test::escape(pty, "Multicast TTL for Management Messages (0 - 255, leave empty for default [5]): ",
                             true));
    ASSERT_TRUE(say(pty, "Input (y/n): ", "y", &seen));  // capture time offsets
    EXPECT_NE(seen.find("Enable Capture Time Offsets (CTO)?"), std::string::npos);
    EXPECT_EQ(seen.find("IPv6 multicast scope"), std::string::npos);
    ASSERT_TRUE(say(pty, "Input (y/n): ", "n", &seen));  // Echoline Monitor
    EXPECT_NE(seen.find("Enable Echoline Monitor (ELM)?"), std::string::npos);
    ASSERT_TRUE(say(pty, "Receive traffic from remote quorvane-service instance(s) (y/n)? ", "n", &seen));
    EXPECT_EQ(seen.find("hardware capture timestamps"), std::string::npos);
    ASSERT_TRUE(say(pty, "from this quorvane-service (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "atfer service start.", "", &seen));
    EXPECT_EQ(seen.find("Disable evaluation"), std::string::npos);
    // Capture time offsets are a source: statistics are asked, a five-second threshold kept whole.
    ASSERT_TRUE(say(pty, "Input (5 - 15000, leave empty for default [300]): ", "600"));
    ASSERT_TRUE(say(pty, "Input (y/n): ", "y"));
    ASSERT_TRUE(say(pty, "Input: (0 - 9): ", "8", &seen));
    EXPECT_NE(seen.find("\t8 - Capture Time Offset\r\n"), std::string::npos);
    ASSERT_TRUE(say(pty, "Severity of this threshold (error/warning/info/debug/trace): ", "warning"));
    ASSERT_TRUE(say(pty, "Threshold in nanoseconds (1 - 100000000000): ", "5000000000"));
    ASSERT_TRUE(say(pty, "Do you want to restrict the threshold to specific instances (y/n)? ", "y"));
    ASSERT_TRUE(say(pty, "Instance Address (MAC/IPv4/IPv6): ", "10.81.0.2"));
    ASSERT_TRUE(say(pty, "Add another instance (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "Add another threshold (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "Set up notifications via E-Mail (SMTP), SNMP or syslog (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "Input (y/n): ", "y", &seen));  // default terminology
    EXPECT_NE(seen.find("\tPre-Master --> Pre-timeTransmitter\r\n"), std::string::npos);
    ASSERT_TRUE(say(pty, "Maximum percentaged memory usage", ""));
    ASSERT_TRUE(say(pty, "Chunk allocation size", ""));
    ASSERT_TRUE(say(pty, "via HTTPS (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "via HTTP (y/n)? ", "y"));
    ASSERT_TRUE(say(pty, "Port to be used for HTTP (0 - 65535, leave empty for default [80]): ", "18080"));
    ASSERT_TRUE(say(pty, "Enable file server for capture and image file uploads (y/n)? ", "n"));
    ASSERT_TRUE(say(pty, "Set up user account(s) for web UI and REST API (y/n)? ", "y"));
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
    EXPECT_TRUE(written["statistics"]["thresholds"][0]["threshold"].is_number_unsigned());
    EXPECT_EQ(written["terminology"]["states"].size(), 3u);

    // The service runs the file; the wizard's writer reads the configuration back.
    const std::string log = dir.file("service.log");
    const pid_t service = static_cast<pid_t>(std::atoi(
        test::run(std::string(QV_BINARY_DIR "/quorvane-service -c ") + file + " </dev/null >" + log + " 2>&1 & echo $!")
            .c_str()));
    ASSERT_GT(service, 0);
    std::string body;
    const bool answered = test::waitFor(
        [&] {
            int status = -1;
            body = test::run("curl -sf -u 'writer:wizard pw' http://127.0.0.1:18080/api/config", &status);
            return status == 0;
        },
        std::chrono::seconds(30));
    kill(service, SIGTERM);
    test::waitFor([&] { return kill(service, 0) != 0; }, std::chrono::seconds(30));
    ASSERT_TRUE(answered) << test::readFile(log);
    const json served = json::parse(body, nullptr, false);
    for (const char* section : {"capture", "statistics", "terminology", "memory", "api", "logging", "remote", "event"})
        EXPECT_EQ(served[section], written[section]) << section;
    EXPECT_EQ(served["users"][0]["username"], "writer");
}

} // namespace qv2::wizard::scenario_netns_test
