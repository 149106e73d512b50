// quorvane-service -f with the standard streams as its only log target: the forked service
// logs to syslog instead, here a listener of the test's own bound over /dev/log in a mount
// namespace of the service's own (the machine's /dev/log is never touched).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

namespace {

using nlohmann::json;

const std::string program = QV_BINARY_DIR "/quorvane-service";
constexpr int cannotUnshare = 77;

// In the child: a private /dev that holds the device nodes a program needs and, as
// /dev/log, the listener's socket; then the service. Returns only on failure.
void runServiceWithPrivateDevLog(const qv2::test::TempDir& dir, const std::string& config, int out)
{
    if (unshare(CLONE_NEWNS) != 0)
        _exit(cannotUnshare);
    const std::string hostDev = dir.file("hostdev");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("/dev", hostDev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0)
        _exit(cannotUnshare);
    const std::pair<std::string, std::string> binds[] = {
        {hostDev + "/null", "/dev/null"},       {hostDev + "/zero", "/dev/zero"},
        {hostDev + "/random", "/dev/random"},   {hostDev + "/urandom", "/dev/urandom"},
        {dir.file("log"), "/dev/log"},
    };
    for (const auto& [from, to] : binds) {
        const int target = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (target < 0 || close(target) != 0 || mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(2);
    }
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    execl(program.c_str(), program.c_str(), "-c", config.c_str(), "-s", dir.file("store.json").c_str(), "-f",
          static_cast<char*>(nullptr));
    _exit(127);
}

// Receives datagrams into seen until one holds text (true) or 60 s pass (false).
bool receiveUntil(int listener, const std::string& text, std::string& seen)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buffer[2048];
        const ssize_t n = recv(listener, buffer, sizeof buffer, 0);
        if (n > 0)
            seen.append(buffer, static_cast<std::size_t>(n)).append("\n");
    }
    return true;
}

TEST(ServiceBackgroundSyslog, StandardStreamsOnlyBecomeSyslog)
{
    qv2::test::TempDir dir;
    const std::string config = dir.file("config.json");
    // What the wizard's usual answers give: the standard streams and nothing else.
    qv2::test::writeFile(config, json{{"api", {{"http", {{"enabled", false}}}}},
                                      {"logging",
                                       {{"standardStreams", {{"enabled", true}, {"severity", "info"}}},
                                        {"file", {{"enabled", false}}},
                                        {"syslog", {{"enabled", false}}}}}}
                                     .dump());
    ASSERT_EQ(mkdir(dir.file("hostdev").c_str(), 0700), 0);
    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(dir.file("log").size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, dir.file("log").c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    chmod(dir.file("log").c_str(), 0666);

    // The forked service is orphaned when its parent exits; as subreaper we inherit it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string outFile = dir.file("out.txt");
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0)
        runServiceWithPrivateDevLog(dir, config, out);
    close(out);
    const int parentStatus = qv2::test::waitForExit(parent);
    ASSERT_TRUE(WIFEXITED(parentStatus)) << parentStatus;
    if (WEXITSTATUS(parentStatus) == cannotUnshare) {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        close(listener);
        QV_LIVE_SKIP() << "needs root: cannot create a mount namespace for a private /dev/log";
    }
    ASSERT_EQ(WEXITSTATUS(parentStatus), 0);

    // The last line before the fork says where the log goes.
    const std::string printed = qv2::test::readFile(outFile);
    const std::string said = "Standard streams are the only log target: the forked service logs to syslog "
                             "instead (severity info)\n";
    const std::string prefix = "quorvane-service forked to child process ";
    ASSERT_EQ(printed.rfind(said + prefix, 0), 0u) << printed;
    const pid_t child = std::stoi(printed.substr(said.size() + prefix.size()));
    EXPECT_EQ(printed, said + prefix + std::to_string(child) + "\n");

    std::string datagrams;
    EXPECT_TRUE(receiveUntil(listener, "No capture found in configuration", datagrams)) << datagrams;
    EXPECT_TRUE(qv2::test::waitForSignalHandler(child, SIGTERM));
    kill(child, SIGTERM);
    EXPECT_TRUE(receiveUntil(listener, "quorvane-service stopped", datagrams)) << datagrams;
    const int status = qv2::test::waitForExit(child);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    close(listener);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // At the standard streams' severity: warnings and info lines, without debug lines.
    EXPECT_NE(datagrams.find("<12>"), std::string::npos) << datagrams;  // user.warning
    EXPECT_NE(datagrams.find("SIGTERM received, stopping"), std::string::npos) << datagrams;
    EXPECT_EQ(datagrams.find("<15>"), std::string::npos) << datagrams;  // user.debug
    // Nothing went to the standard streams after the fork.
    EXPECT_EQ(qv2::test::readFile(outFile), printed);
}

} // namespace
