// quorvane-service started without a configuration or a store file, at a terminal.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/PtyDriver.h"
#include "support/TestSupport.h"

namespace service_first_run_test {

using qv2::test::PtyDriver;

// Plays the user at a pseudo-terminal while quorvane-service asks for the files it was not given.
// Each step waits for the exact prompt before typing, because the expected text includes the
// terminal's echo of the input and its carriage returns. One test declines and expects a refusal;
// the other names a store file and follows the service until it is stopped.
const std::string serviceProgram = QV_BINARY_DIR "/quorvane-service";

TEST(ServiceFirstRun, DecliningTheWizardRefusesToRun)
{
    PtyDriver pty({serviceProgram});
    ASSERT_TRUE(pty.expect("No configuration file specified.\r\nDo you want to set up a configuration, now (y/n)? "));
    pty.write("n\n");
    // The leading "n" is the terminal's echo of the typed answer, and each line feed is shown as a
    // carriage return and line feed.
    EXPECT_EQ(pty.readToEnd(), "n\r\nquorvane-service can not be run without configuration.\r\n"
                               "Specify a configuration file with \"-c <file>\" or create one at service start!\r\n");
    const int status = pty.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_TRUE(pty.modes().c_lflag & ICANON);
    EXPECT_TRUE(pty.modes().c_lflag & ECHO);
}

TEST(ServiceFirstRun, NamesTheStoreFileThenRuns)
{
    qv2::test::TempDir dir;
    const std::string config = dir.file("config.json");
    const std::string store = dir.file("store.json");
    // With HTTP off the service opens no HTTP port, and with the standard streams on its log lines
    // appear on the same terminal.
    qv2::test::writeFile(config, R"({"logging": {"standardStreams": {"enabled": true, "severity": "info"},
                                                 "syslog": {"enabled": false}},
                                     "api": {"http": {"enabled": false}}})");
    PtyDriver pty({serviceProgram, "-c", config});
    ASSERT_TRUE(pty.expect("No store file specified.\r\nManually set information will be lost after service shutdown."
                           "\r\nDo you want to specify a name for the store file, now (y/n)? "));
    pty.write("y\n");
    ASSERT_TRUE(pty.expect("File name: "));
    pty.write(store + "\n");
    std::string seen;
    // The text up to and including the match is stored in seen, which the next check searches.
    ASSERT_TRUE(pty.expect("-s " + store + "\r\n", &seen));
    // The question, the answer line and the name line are erased.
    EXPECT_NE(seen.find("\x1b[2K\r\x1b[A\x1b[2K\r\x1b[A\x1b[2K\r\x1b[A\x1b[2K\r\x1b[A\x1b[2K"
                        "The store will be saved to: \"" + store + "\"\r\n"
                        "You can reload this store with the following command:\r\n"
                        "\t" + serviceProgram + " -c " + config + " -s " + store + "\r\n"),
              std::string::npos)
        << seen;
    // On a terminal a log line starts with a carriage return (the terminal adds one more
    // before each line feed).
    ASSERT_TRUE(pty.expect("No capture found", &seen));
    // The first carriage return and line feed end the previous line; the one after them belongs to
    // the log line. The day may be padded with a space, as in "Jan  5 12:34:56".
    EXPECT_TRUE(std::regex_search(seen, std::regex("\r\n\r[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} warning: No capture found")))
        << seen;
    // Checked while the service is still running, so the prompts themselves must have restored the
    // modes, not the exit.
    EXPECT_TRUE(pty.modes().c_lflag & ICANON);
    EXPECT_TRUE(pty.modes().c_lflag & ECHO);
    // Before its handler is installed, SIGTERM would kill the process outright and the exit status
    // of 0 expected below would not come.
    EXPECT_TRUE(qv2::test::waitForSignalHandler(pty.pid(), SIGTERM));
    ::kill(pty.pid(), SIGTERM);
    const int status = pty.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace service_first_run_test
