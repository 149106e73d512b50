// quorvane-service at first run, in a namespace of its own (the wizard's document may
// open the default HTTP port): a configuration that cannot be saved is not reported as
// saved, and the service goes on as when the user declines saving.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/PtyDriver.h"
#include "support/TestSupport.h"

namespace service_first_run_netns_test {

using qv2::test::PtyDriver;

const std::string firstRunService = QV_BINARY_DIR "/quorvane-service";

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Waits until the service runs with its own handler for the signal, or is gone. The
// terminal input catches the same signals while it asks, but only with one thread.
void waitUntilServiceCatches(pid_t pid, int signal)
{
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    for (;;) {
        const std::string text = qv2::test::readFile(status);
        const auto caught = text.find("SigCgt:\t");
        const auto threads = text.find("Threads:\t");
        if (caught == std::string::npos || threads == std::string::npos)
            return;
        if (std::stoul(text.substr(threads + 9)) > 1 &&
            (std::stoull(text.substr(caught + 8, 16), nullptr, 16) >> (signal - 1) & 1))
            return;
        ::usleep(10'000);
    }
}

TEST(ServiceFirstRunNetns, FailedSaveGoesOnWithoutAConfigurationFile)
{
    if (auto why = qv2::test::netnsSkipReason({"ip"}); !why.empty())
        QV_LIVE_SKIP() << why;
    const std::string tag = "qvfr" + std::to_string(::getpid());
    qv2::test::NetnsGuard guard(tag, {"-a"});
    ASSERT_EQ(qv2::test::run("ip netns add " + tag + "-a && ip -n " + tag + "-a link set lo up && echo ok"), "ok\n");
    qv2::test::TempDir dir;
    // The name can be created, the temporary beside it cannot: too long.
    const std::string longName = dir.file(std::string(250, 'c'));
    PtyDriver pty({firstRunService}, tag + "-a");
    ASSERT_TRUE(pty.expect("Do you want to set up a configuration, now (y/n)? ")) << pty.output();
    pty.write("y\n");
    ASSERT_TRUE(pty.expect("Press ENTER to start...\r\n"));
    pty.write("\n");
    // Every question of the wizard answered no, every number left at its default.
    for (;;) {
        const std::string shown = pty.unconsumed();
        if (shown.find("Save the new configuration to a file (y/n)? ") != std::string::npos)
            break;
        if (endsWith(shown, "? ") || endsWith(shown, "(y/n): ")) {
            ASSERT_TRUE(pty.expect(shown));
            pty.write("n\n");
        } else if (endsWith(shown, ": ")) {
            ASSERT_TRUE(pty.expect(shown));
            pty.write("\n");
        } else {
            ASSERT_TRUE(pty.readSome()) << pty.output();
        }
    }
    ASSERT_TRUE(pty.expect("Save the new configuration to a file (y/n)? "));
    pty.write("y\n");
    ASSERT_TRUE(pty.expect("File name: "));
    pty.write(longName + "\n");
    std::string seen;
    ASSERT_TRUE(pty.expect("Do you want to specify a name for the store file, now (y/n)? ", &seen));
    EXPECT_NE(seen.find("The configuration could not be saved to: \"" + longName + "\""), std::string::npos) << seen;
    EXPECT_EQ(seen.find("has been saved"), std::string::npos) << seen;
    pty.write("n\n");
    waitUntilServiceCatches(pty.pid(), SIGTERM);
    ::kill(pty.pid(), SIGTERM);
    const int status = pty.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << pty.output();
    EXPECT_EQ(qv2::test::run("ls -A " + dir.path()), "");
}

} // namespace service_first_run_netns_test
