/*
 * Runs the service for API tests, either as an object inside the test process or as a process of
 * its own, and talks to it over HTTP through the curl command. Both ways build a configuration
 * with hashed passwords and a log file in a temporary directory, then wait until the loopback port
 * accepts a connection. A request goes out as a shell command, and its header and body files are
 * read back into a Reply. The in-process form also remembers how much of its log has been handed
 * out; the process form remembers pid and start time, so that its signals reach the right process.
 */
#include "support/ApiService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/HeaderText.h"
#include "api/LoginThrottle.h"
#include "core/Quorvane.h"
#include "foundation/Crypto.h"

namespace qv2::test {

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Inside single quotes the shell treats no character specially, so a quote in the text closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text still gives
// one argument, ''.
std::string shellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The process's start time in clock ticks since boot, from /proc: with the pid, it names
// one process, never one that got the pid later. 0 when there is none.
unsigned long long startTimeOf(int pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold blanks or parentheses, so
    // counting fields is only reliable after the last one.
    const auto end = stat.rfind(')');
    if (end == std::string::npos || stat.compare(end, 4, ") Z ") == 0)
        return 0;  // gone, or ended and not yet reaped
    // Each pass steps past the next blank, so 19 passes lead from field 3 to field 22, the start
    // time. If the text ends early, find returns npos, which plus 1 wraps to 0 and ends the loop.
    std::size_t field = 3;  // the state, after the command
    std::size_t at = end + 2;
    for (; field < 22 && at != 0; ++field)
        at = stat.find(' ', at) + 1;
    return at == 0 ? 0 : std::strtoull(stat.c_str() + at, nullptr, 10);
}

} // namespace

bool waitForPort(int port)
{
    // A service started on a busy machine (the suite's own parallel tests) may take many
    // seconds to listen: the bound is for a service that never does.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        // Each try needs a new socket, because the state of one whose connect failed is
        // unspecified.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The arguments go into the shell command as they are, so the caller must quote them; basicHeader
// already does.
Reply curl(const std::string& args)
{
    TempDir out;
    const std::string command = "curl -s --max-time 20 -D " + out.file("h") + " -o " + out.file("b")
                                + " -w '%{http_code}' " + args;
    Reply reply;
    // The status is the only thing curl prints here, as headers and body go to files. Without an
    // HTTP response it prints 000, which gives status 0.
    reply.status = std::atoi(run(command).c_str());
    reply.body = readFile(out.file("b"));
    const std::string head = readFile(out.file("h"));
    std::size_t pos = 0;
    while (pos < head.size()) {
        auto end = head.find('\n', pos);
        // A last line without a line break ends at the end of the text; pos then passes the size
        // and the loop stops.
        if (end == std::string::npos)
            end = head.size();
        std::string line = head.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.rfind("HTTP/", 0) == 0)
            continue;
        const std::string name = qv2::api::headerText::lowerCase(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // A header that occurs twice keeps its last value, also across the several header blocks
        // that a redirect can produce.
        reply.headers[name] = value;
    }
    return reply;
}

std::string opensslHash(const std::string& text)
{
    // printf %s adds no line break, which would change the hash. The 32 raw bytes become 44 base64
    // characters.
    std::string out = run("printf %s " + shellQuote(text) + " | openssl dgst -sha256 -binary | base64");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string basicHeader(const std::string& userColonPassword)
{
    std::string text = userColonPassword;
    base64Encode(text);
    return "-H " + shellQuote("Authorization: Basic " + text);
}

ApiService::ApiService(const nlohmann::json& api, std::uint32_t soloPort, std::uint32_t soloPID)
{
    logFile = dir.file("service.log");
    configFile = dir.file("config.json");
    config = {
        {"logging",
         {{"standardStreams", {{"enabled", false}}},
          {"file", {{"enabled", true}, {"severity", "trace"}, {"filename", logFile}}},
          {"syslog", {{"enabled", false}}}}},
        {"memory", {{"percentage", 1}}},
        {"users",
         {{{"username", "admin"}, {"password", opensslHash("secret")}, {"writeAccess", true}},
          {{"username", "reader"}, {"password", opensslHash("read")}, {"writeAccess", false}}}},
        {"api", api},
    };
    const auto http = api.find("http");
    if (http != api.end() && http->contains("port"))
        port = (*http)["port"].get<int>();
    // A solo port takes precedence over the one in the API section. If neither is given, port
    // stays 0 and there is nothing to wait for.
    if (soloPort != 0)
        port = static_cast<int>(soloPort);
    // Failed log-ins of earlier tests in this process do not count against this one.
    api::loginThrottle().clear();
    service = new Quorvane(soloPort, soloPID);
    service->setConfig(config, configFile);
    service->applyConfig(0);
    if (port != 0)
        waitForPort(port);
}

ApiService::~ApiService()
{
    delete service;
}

// If the new section names no HTTP port, the old number is kept and waited for, for up to the full
// 60 s if nothing answers there.
void ApiService::reconfigureApi(const nlohmann::json& api)
{
    nlohmann::json next = service->getConfig();
    next["api"] = api;
    service->setConfig(next, "");
    service->applyConfig(0);
    const auto http = api.find("http");
    if (http != api.end() && http->contains("port"))
        port = (*http)["port"].get<int>();
    if (port != 0)
        waitForPort(port);
}

ServiceProcess::ServiceProcess(const nlohmann::json& sections, const std::string& launcher)
{
    logFile = dir.file("service.log");
    nlohmann::json config = {
        {"logging",
         {{"standardStreams", {{"enabled", false}}},
          {"file", {{"enabled", true}, {"severity", "info"}, {"filename", logFile}}},
          {"syslog", {{"enabled", false}}}}},
        {"users", {{{"username", "admin"}, {"password", opensslHash("secret")}, {"writeAccess", true}}}},
    };
    // Replaces whole top-level sections without merging them: a "logging" in sections drops the
    // log file set above.
    config.update(sections);
    writeFile(dir.file("config.json"), config.dump());
    // The shell prints the pid of the background job. The service's own output must go to a file,
    // or it would mix with that number. The launcher has to turn into the service by exec, as
    // prlimit does, for the pid to be the service's.
    pid = std::atoi(run(launcher + " " QV_BINARY_DIR "/quorvane-service -c " + dir.file("config.json") + " -s "
                        + dir.file("store.json") + " </dev/null >" + dir.file("out") + " 2>&1 & echo $!")
                        .c_str());
    startTime = pid > 0 ? startTimeOf(pid) : 0;
    // Without an "api" section, [] adds a null one, in which find returns end, so the process
    // counts as not started.
    const auto http = config["api"].find("http");
    up = startTime != 0 && http != config["api"].end() && waitForPort((*http)["port"].get<int>());
}

ServiceProcess::~ServiceProcess()
{
    if (pid <= 0 || startTime == 0)
        return;
    // Signals go to the service only while that pid is still it.
    const auto running = [this] { return startTimeOf(pid) == startTime; };
    if (running())
        ::kill(pid, SIGTERM);
    // The service is the shell's child, not ours, so waitpid cannot be used. 300 rounds of 100 ms
    // make the 30 s.
    for (int i = 0; i < 300 && running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (running())
        ::kill(pid, SIGKILL);
}

std::string ApiService::newLog()
{
    const std::string all = readFile(logFile);
    // With the mark at 100 and 150 bytes in the file, the last 50 are returned. A file shorter
    // than the mark gives nothing, and the mark moves back to its size.
    const std::string fresh = all.size() > logMark ? all.substr(logMark) : std::string();
    logMark = all.size();
    return fresh;
}

} // namespace qv2::test
