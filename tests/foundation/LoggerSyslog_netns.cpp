#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <vector>

#include "foundation/Logger.h"
#include "support/TestSupport.h"

namespace {

constexpr int cannotUnshare = 77;

// Child side: a private /dev with our own /dev/log, then one configuration per case.
// Returns the failures as text; empty when every case held.
std::string checkSyslogInChild()
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "cannot make the mounts private";
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0)
        return "cannot mount a tmpfs on /dev";
    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return "cannot bind /dev/log";
    closelog();  // the next message connects to our listener

    // priority: LOG_USER (8) plus the syslog severity; 0 when nothing may arrive.
    const struct {
        const char* configured;
        int severity;
        int priority;
    } rows[] = {
        {"eleven", qv2::logError, 8 + LOG_ERR},      {"eleven", qv2::logWarning, 8 + LOG_WARNING},
        {"eleven", qv2::logInfo, 8 + LOG_INFO},      {"eleven", qv2::logDebug, 8 + LOG_DEBUG},
        {"eleven", qv2::logTrace, 8 + LOG_DEBUG},    {"eleven", qv2::logEleven, 8 + LOG_DEBUG},
        {"trace", qv2::logEleven, 0},                {"info", qv2::logDebug, 0},
        {"Debug", qv2::logWarning, 0},               {"Debug", qv2::logError, 8 + LOG_ERR},
        {"warning", qv2::logWarning, 8 + LOG_WARNING},
    };
    std::string failures;
    qv2::Logger logger(new std::shared_mutex, true);
    int index = 0;
    for (const auto& row : rows) {
        logger.configure({{"syslog", {{"enabled", true}, {"severity", row.configured}}}});
        const std::string message = "case " + std::to_string(index++) + " 100%";
        logger.log(row.severity, "%s", message.c_str());
        char buffer[1024];
        const ssize_t n = recv(listener, buffer, sizeof buffer - 1, MSG_DONTWAIT);
        const std::string datagram = n > 0 ? std::string(buffer, size_t(n)) : std::string();
        if (row.priority == 0) {
            if (n > 0)
                failures += message + ": unexpected datagram " + datagram + "\n";
            continue;
        }
        // "<PRI>" time stamp, identity ": " and the bare message.
        const std::string pri = "<" + std::to_string(row.priority) + ">";
        const size_t colon = datagram.find(": ");
        if (datagram.rfind(pri, 0) != 0 || colon == std::string::npos || datagram.substr(colon + 2) != message)
            failures += message + ": want " + pri + " and the bare message, got '" + datagram + "'\n";
    }

    // With every descriptor taken, the connection made when the target was configured still
    // takes the line.
    closelog();
    logger.configure({{"syslog", {{"enabled", true}, {"severity", "info"}}}});
    const rlimit low{256, 256};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0)
        return failures + "cannot lower the file limit\n";
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    logger.info("out of descriptors");
    for (int fd : taken)
        close(fd);
    char buffer[1024];
    const ssize_t n = recv(listener, buffer, sizeof buffer - 1, MSG_DONTWAIT);
    if (n <= 0 || std::string(buffer, size_t(n)).find(": out of descriptors") == std::string::npos)
        failures += "out of descriptors: no line came\n";
    return failures;
}

} // namespace

TEST(LoggerSyslog, PriorityAndBareMessage)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        if (unshare(CLONE_NEWNS) != 0)
            _exit(cannotUnshare);
        const std::string failures = checkSyslogInChild();
        if (!failures.empty() && write(report[1], failures.data(), failures.size()) < 0)
            _exit(2);
        _exit(failures.empty() ? 0 : 1);
    }
    close(report[1]);
    std::string failures;
    char buffer[4096];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0)
        failures.append(buffer, size_t(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == cannotUnshare)
        QV_LIVE_SKIP() << "needs root: cannot create a mount namespace for a private /dev/log";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(failures, "");
}
