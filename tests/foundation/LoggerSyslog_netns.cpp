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

#include <functional>
#include <regex>
#include <sstream>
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

// Child side: a file system of two pages, one held by a filler and the other filled by
// the log until a line is cut short; then the filler goes. Returns the failures as text.
std::string checkFullDiskInChild(const std::string& dir)
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "cannot make the mounts private";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8k") != 0)
        return "cannot mount a tmpfs";
    const std::string filler = dir + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string page(4096, 'f');
    if (fd < 0 || write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size()))
        return "cannot write the filler";
    close(fd);
    const std::string path = dir + "/q.log";
    qv2::Logger logger(new std::shared_mutex, true);
    logger.configure({{"file", {{"enabled", true}, {"severity", "info"}, {"filename", path}}}});
    // Lines of 123 bytes: one of them straddles the end of the page.
    const std::string padding(91, 'x');
    for (int i = 0; i < 100 && logger.targets[0].lostLines() == 0; ++i)
        logger.info("line %03d %s", i, padding.c_str());
    logger.info("lost as well");
    if (logger.targets[0].lostLines() != 2)
        return "lost " + std::to_string(logger.targets[0].lostLines()) + " lines, not 2";
    unlink(filler.c_str());
    logger.info("back");

    std::string failures;
    const std::string text = qv2::test::readFile(path);
    const std::string end = text.substr(text.size() > 400 ? text.size() - 400 : 0);
    const std::regex counted("[A-Z][a-z]{2} [0-9]{2} [0-9:]{8} warning: 2 lines could not be written to this file "
                             "\\(No space left on device\\)");
    const std::regex back("[A-Z][a-z]{2} [0-9]{2} [0-9:]{8} info: back");
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);)
        all.push_back(line);
    if (all.size() < 3 || !std::regex_match(all[all.size() - 2], counted) || !std::regex_match(all.back(), back))
        failures += "the count line does not stand on a line of its own before the next line:\n..." + end + "\n";
    else if (all[all.size() - 3].rfind("line ") == std::string::npos || all[all.size() - 3].size() >= 122)
        failures += "no torn line before the count:\n..." + end + "\n";
    return failures;
}

// Runs check in a child process with mounts of its own; its failures as text, or the skip.
struct ChildResult {
    bool unshared = true;
    int status = -1;
    std::string failures;
};
ChildResult inMountNamespace(const std::function<std::string()>& check)
{
    ChildResult result;
    int report[2];
    if (pipe(report) != 0)
        return result;
    const pid_t child = fork();
    if (child < 0)
        return result;
    if (child == 0) {
        close(report[0]);
        if (unshare(CLONE_NEWNS) != 0)
            _exit(cannotUnshare);
        const std::string failures = check();
        if (!failures.empty() && write(report[1], failures.data(), failures.size()) < 0)
            _exit(2);
        _exit(failures.empty() ? 0 : 1);
    }
    close(report[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0)
        result.failures.append(buffer, size_t(n));
    close(report[0]);
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
        result.unshared = result.status != cannotUnshare;
    }
    return result;
}

} // namespace

TEST(LoggerSyslog, PriorityAndBareMessage)
{
    const ChildResult result = inMountNamespace(checkSyslogInChild);
    if (!result.unshared)
        QV_LIVE_SKIP() << "needs root: cannot create a mount namespace for a private /dev/log";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.failures, "");
}

// A full disk cuts a line short; the count of the lost lines that follows it, once there is
// room, starts on a line of its own.
TEST(LoggerFile, CountLineAfterAFullDiskStandsOnItsOwnLine)
{
    qv2::test::TempDir dir;
    const ChildResult result = inMountNamespace([&] { return checkFullDiskInChild(dir.path()); });
    if (!result.unshared)
        QV_LIVE_SKIP() << "needs root: cannot create a mount namespace for a small file system";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.failures, "");
}
