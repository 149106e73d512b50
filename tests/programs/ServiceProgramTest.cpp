#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

namespace {

using nlohmann::json;

const std::string program = QV_BINARY_DIR "/quorvane-service";

const std::string usage = "Usage: quorvane-service [-c <str>] [-s <str>] [-f] [-h]\n"
                          "  -c    --config            configuration file in JSON format\n"
                          "  -s    --store             store file with custom information in JSON format\n"
                          "  -f    --fork              fork service into background\n"
                          "  -h    --help              print this usage information\n"
                          "\n";

std::string runProgram(const std::string& arguments, int* status)
{
    return qv2::test::run(program + " " + arguments + " </dev/null", status);
}

std::string lastLine(const std::string& text)
{
    if (text.empty())
        return "";
    const std::size_t end = text.back() == '\n' ? text.size() - 1 : text.size();
    const std::size_t begin = text.rfind('\n', end - 1);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
}

TEST(ServiceProgram, CommandLineErrors)
{
    qv2::test::TempDir dir;
    const std::string valid = dir.file("valid.json");
    const std::string broken = dir.file("broken.json");
    const std::string missing = dir.file("missing.json");
    const std::string brokenStore = dir.file("store.json");
    qv2::test::writeFile(valid, "{}");
    qv2::test::writeFile(broken, "{\"logging\": ");
    qv2::test::writeFile(brokenStore, "[1,");
    // Valid JSON, but no object: refused, and the file is left as it is.
    const std::string array = dir.file("array.json");
    const std::string text = dir.file("text.json");
    qv2::test::writeFile(array, "[{\"logging\": {}}]");
    qv2::test::writeFile(text, "\"config\"");
    // Nested far too deep for anything recursive to run on it.
    const std::string deep = dir.file("deep.json");
    const std::string deepStore = dir.file("deepstore.json");
    qv2::test::writeFile(deep, "{\"logging\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
    qv2::test::writeFile(deepStore, std::string(100'000, '['));
    struct Case {
        std::string arguments;
        std::string output;  // printed before the usage; the usage follows every case
    };
    const Case cases[] = {
        {"-h", ""},
        {"--help", ""},
        {"-c " + valid + " -hx", ""},
        {"-x 49152 -y 1 -cfoo " + valid + " --soloPort 65535 --help", ""},
        {"-q", "Argument '-q' is invalid!\n"},
        {"--conf x", "Argument '--conf' is invalid!\n"},
        {"--", "Argument '--' is invalid!\n"},
        {"-", "Argument '-' is invalid!\n"},
        {"config.json", "Argument 'config.json' is invalid!\n"},
        {"-f --Fork", "Argument '--Fork' is invalid!\n"},
        {"-c", "No filename specified for argument '-c'!\n"},
        {"--store", "No filename specified for argument '--store'!\n"},
        {"-x", "No port specified for argument '-x'!\n"},
        {"-y 5 --soloPID", "No PID specified for argument '--soloPID'!\n"},
        {"-x 80", "Invalid port specified for argument '-x'!\n"},
        {"-x 49151", "Invalid port specified for argument '-x'!\n"},
        {"--soloPort 65536", "Invalid port specified for argument '--soloPort'!\n"},
        {"-x 70000", "Invalid port specified for argument '-x'!\n"},
        {"-x abc", "Invalid port specified for argument '-x'!\n"},
        {"-x 50000x", "Invalid port specified for argument '-x'!\n"},
        {"-y 0", "Invalid PID specified for argument '-y'!\n"},
        {"-y abc", "Invalid PID specified for argument '-y'!\n"},
        {"-y -1", "Invalid PID specified for argument '-y'!\n"},
        {"-y 4294967295", "Invalid PID specified for argument '-y'!\n"},
        {"-c " + missing, "Config file '" + missing + "' could not be opened!\n"},
        {"-c " + broken, "Config file '" + broken + "' is of invalid format!\n"},
        {"-c " + dir.path(), "Config file '" + dir.path() + "' is of invalid format!\n"},
        {"-c " + array, "Config file '" + array + "' is of invalid format!\n"},
        {"-c " + text, "Config file '" + text + "' is of invalid format!\n"},
        {"-c " + valid + " -c " + array, "Config file '" + array + "' is of invalid format!\n"},
        {"-c " + valid + " -c " + broken, "Config file '" + broken + "' is of invalid format!\n"},
        {"-c " + deep, "Config file '" + deep + "' is of invalid format (nested deeper than 64 levels)!\n"},
        {"-s " + deepStore + " -h",
         "Store file '" + deepStore
             + "' is of invalid format (nested deeper than 64 levels)!\nStarting without custom information...\n"},
        {"-s " + brokenStore + " -h",
         "Store file '" + brokenStore + "' is of invalid format!\nStarting without custom information...\n"},
        {"-s " + missing + " -h", ""},
        {"-s " + dir.path() + " -h",
         "Store file '" + dir.path() + "' is of invalid format!\nStarting without custom information...\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        int status = -1;
        EXPECT_EQ(runProgram(c.arguments, &status), c.output + usage);
        EXPECT_EQ(status, 1);
    }
    EXPECT_EQ(qv2::test::readFile(array), "[{\"logging\": {}}]");
    EXPECT_EQ(qv2::test::readFile(text), "\"config\"");
}

TEST(ServiceProgram, RefusesToRunWithoutConfiguration)
{
    int status = -1;
    // No terminal answers the question: that is a no.
    EXPECT_EQ(runProgram("", &status),
              "No configuration file specified.\n"
              "Do you want to set up a configuration, now (y/n)? "
              "quorvane-service can not be run without configuration.\n"
              "Specify a configuration file with \"-c <file>\" or create one at service start!\n");
    EXPECT_EQ(status, 1);
}

// Starts the service with standard output and standard error on fd, SIGHUP ignored when
// asked (as nohup does); its pid.
pid_t startService(const std::vector<std::string>& arguments, int fd, bool hangUpIgnored = false)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (hangUpIgnored)
            signal(SIGHUP, SIG_IGN);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Reads fd into seen until a whole line holding text has arrived (true) or fd ends or 60 s
// pass (false).
bool readUntilLine(int fd, const std::string& text, std::string& seen)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        const std::size_t at = seen.find(text);
        if (at != std::string::npos && seen.find('\n', at) != std::string::npos)
            return true;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
}

// Every line of a log (pipe or file) starts with its time stamp, "Mmm dd hh:mm:ss ".
void expectStampedLines(const std::string& log, const char* where)
{
    EXPECT_EQ(log.find('\r'), std::string::npos) << where << ":\n" << log;
    std::istringstream lines(log);
    std::string line;
    const std::regex stamped("[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [a-z]+: .*");
    while (std::getline(lines, line))
        EXPECT_TRUE(std::regex_match(line, stamped)) << where << ": " << line;
}

// With nothing to capture the service still waits after its capture start. Every stop
// signal ends it cleanly, logged: a terminal hang-up or a supervisor's SIGHUP as well.
// SIGPIPE does not stop it. Its log reaches a pipe and a file without carriage returns.
TEST(ServiceProgram, StopsCleanlyOnEachStopSignal)
{
    const struct {
        int signal;
        const char* name;
        bool hangUpIgnored;  // started under nohup: SIGHUP stays ignored
    } rows[] = {{SIGTERM, "SIGTERM", false}, {SIGINT, "SIGINT", false}, {SIGHUP, "SIGHUP", false},
                {SIGTERM, "SIGTERM", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.hangUpIgnored ? " with SIGHUP ignored" : ""));
        qv2::test::TempDir dir;
        const std::string config = dir.file("config.json");
        const std::string store = dir.file("store.json");
        const std::string logFile = dir.file("service.log");
        qv2::test::writeFile(
            config,
            json{{"logging",
                  {{"standardStreams", {{"enabled", true}, {"severity", "info"}}},
                   {"file", {{"enabled", true}, {"severity", "debug"}, {"filename", logFile}}},
                   {"syslog", {{"enabled", false}}}}},
                 {"api", {{"http", {{"enabled", false}}}}}}
                .dump());
        qv2::test::writeFile(store, "{");
        int pipeEnds[2];
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
        const pid_t pid = startService({"-c", config, "-s", store}, pipeEnds[1], row.hangUpIgnored);
        ASSERT_GT(pid, 0);
        close(pipeEnds[1]);
        std::string out;
        // The first apply reaches the capture start even with nothing to capture.
        EXPECT_TRUE(readUntilLine(pipeEnds[0], "No capture found", out)) << out;
        EXPECT_TRUE(qv2::test::waitForSignalHandler(pid, row.signal));
        const std::string status = qv2::test::readFile("/proc/" + std::to_string(pid) + "/status");
        const std::size_t ignored = status.find("SigIgn:\t");
        ASSERT_NE(ignored, std::string::npos) << status;
        const unsigned long long ignoredSet = std::stoull(status.substr(ignored + 8, 16), nullptr, 16);
        EXPECT_EQ((ignoredSet >> (SIGHUP - 1) & 1) != 0, row.hangUpIgnored);
        kill(pid, SIGPIPE);
        kill(pid, row.signal);
        readUntilLine(pipeEnds[0], "quorvane-service stopped", out);
        close(pipeEnds[0]);
        const int exit = qv2::test::waitForExit(pid);
        // A SIGPIPE that was not ignored would have ended it by that signal.
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit << "\n" << out;

        const std::string storeLines =
            "Store file '" + store + "' is of invalid format!\nStarting without custom information...\n";
        ASSERT_EQ(out.rfind(storeLines, 0), 0u) << out;
        EXPECT_NE(out.find("warning: No capture found in configuration or unable to start configured captures\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(std::string(" info: ") + row.name + " received, stopping\n"), std::string::npos) << out;
        EXPECT_NE(lastLine(out).find(" info: quorvane-service stopped"), std::string::npos) << out;
        expectStampedLines(out.substr(storeLines.size()), "pipe");
        const std::string logged = qv2::test::readFile(logFile);
        EXPECT_NE(logged.find(std::string(" info: ") + row.name + " received, stopping\n"), std::string::npos)
            << logged;
        EXPECT_NE(lastLine(logged).find(" info: quorvane-service stopped"), std::string::npos) << logged;
        expectStampedLines(logged, "file");
        // The file was rewritten with its defaults.
        const json written = json::parse(qv2::test::readFile(config), nullptr, false);
        EXPECT_EQ(written["remote"], (json{{"enabled", false}}));
    }
}

TEST(ServiceProgram, LogLinesArriveThroughAPipeWhileItRuns)
{
    // Under a process supervisor standard output is a pipe: each line must arrive as it is
    // written, not when a buffer fills or the service ends.
    qv2::test::TempDir dir;
    const std::string config = dir.file("config.json");
    qv2::test::writeFile(config, R"({"logging": {"standardStreams": {"enabled": true, "severity": "info"},
                                                 "syslog": {"enabled": false}},
                                     "api": {"http": {"enabled": false}}})");
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDERR_FILENO);
        execl(program.c_str(), program.c_str(), "-c", config.c_str(), "-s", dir.file("store.json").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeEnds[1]);
    std::string seen;
    bool found = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!found && std::chrono::steady_clock::now() < end) {
        pollfd p{pipeEnds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        seen.append(buffer, static_cast<std::size_t>(n));
        // A whole line, not a piece of one.
        const std::size_t at = seen.find("No capture found");
        found = at != std::string::npos && seen.find('\n', at) != std::string::npos;
    }
    // Read while the service still runs.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    EXPECT_TRUE(found) << seen;
    EXPECT_NE(seen.find("warning: No capture found in configuration or unable to start configured captures\n"),
              std::string::npos)
        << seen;
    // Stopped once its handler for SIGTERM is in place.
    EXPECT_TRUE(qv2::test::waitForSignalHandler(pid, SIGTERM));
    kill(pid, SIGTERM);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(pipeEnds[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ServiceProgram, ForkedChildRunsInItsOwnSessionWithoutConsoleLog)
{
    qv2::test::TempDir dir;
    const std::string config = dir.file("config.json");
    const std::string logFile = dir.file("service.log");
    // "standardStreams" that is no object must not trip up the child's switch-off.
    qv2::test::writeFile(config, json{{"api", {{"http", {{"enabled", false}}}}},
                                      {"logging",
                                       {{"standardStreams", true},
                                        {"syslog", {{"enabled", false}}},
                                        {"file", {{"enabled", true}, {"severity", "info"}, {"filename", logFile}}}}}}
                                     .dump());
    // The child is orphaned when its parent exits; as subreaper we inherit it and can
    // wait for it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int status = -1;
    // The output goes to a file: the child keeps running until it is told to stop.
    const std::string outFile = dir.file("out.txt");
    qv2::test::run(program + " -c " + config + " -s " + dir.file("store.json") + " --fork </dev/null >" + outFile +
                       " 2>&1",
                   &status);
    const std::string out = qv2::test::readFile(outFile);
    EXPECT_EQ(status, 0);
    const std::string prefix = "quorvane-service forked to child process ";
    ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
    const pid_t child = std::stoi(out.substr(prefix.size()));
    EXPECT_EQ(out, prefix + std::to_string(child) + "\n");  // nothing from the child's log

    // The child calls setsid after the parent has printed its pid: give it a moment.
    std::string stat;
    long session = 0;
    for (int i = 0; i < 600 && session != child; ++i) {
        if (i > 0)
            usleep(100000);
        stat = qv2::test::readFile("/proc/" + std::to_string(child) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string state;
        long parent = 0, group = 0;
        fields >> state >> parent >> group >> session;
    }
    EXPECT_EQ(session, child) << stat;

    // Stopped once it waits after its capture start, with its handler in place.
    for (int i = 0; i < 600 && qv2::test::readFile(logFile).find("No capture found") == std::string::npos; ++i)
        usleep(100000);
    EXPECT_TRUE(qv2::test::waitForSignalHandler(child, SIGTERM));
    kill(child, SIGTERM);
    int childStatus = -1;
    ASSERT_EQ(waitpid(child, &childStatus, 0), child);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(WIFEXITED(childStatus));
    EXPECT_EQ(WEXITSTATUS(childStatus), 0);
    EXPECT_NE(lastLine(qv2::test::readFile(logFile)).find(" info: quorvane-service stopped"), std::string::npos);
    // The switch-off was for the child alone: the rewritten file keeps what it said.
    const json written = json::parse(qv2::test::readFile(config), nullptr, false);
    ASSERT_TRUE(written.is_object());
    EXPECT_EQ(written["logging"]["standardStreams"], true);
    EXPECT_EQ(written["remote"], (json{{"enabled", false}}));  // it was rewritten
}

} // namespace
