#include "support/TestSupport.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <sstream>
#include <csignal>
#include <sys/wait.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>
#include <ctime>

#ifdef __SANITIZE_THREAD__
// The HTTP library is built without ThreadSanitizer, and stripped. It sets up its
// function-local statics (the request-line parser's table of methods among them) on first
// use, behind a guard its code reads inline: ThreadSanitizer never sees that
// synchronisation, yet sees the library's copies and compares through intercepted calls, so
// one worker's first request looked like a race with the next one's. No suppression can
// name the parser (the library has no symbols), and one by module would hide the races of
// our handlers too, which run below its frames. So none is used: before any test starts a
// thread, one request through a server and a client of the library's own sets those statics
// up on a worker that is then joined, an order ThreadSanitizer follows. Every other access
// of the library through an intercepted call is checked.
#include <thread>

#include "api/HttpLibrary.h"

namespace {
const bool httpLibraryWarmedUp = [] {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("x", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return false;
    std::thread listener([&server] { server.listen_after_bind(); });
    // stop() has no effect before the accept loop runs.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 100 && !client.Get("/", {{"Range", "bytes=0-0"}}); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.stop();
    listener.join();
    return true;
}();
} // namespace
#endif

namespace qv2::test {

namespace {
// Stable output whatever the caller's environment: UTC and the C locale.
const bool environmentFixed = [] {
    setenv("TZ", "UTC", 1);
    setenv("LC_ALL", "C", 1);
    tzset();
    return true;
}();
} // namespace

std::string run(const std::string& command, int* status)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    const int rc = pclose(pipe);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

TempDir::TempDir()
{
    char pattern[] = "/tmp/qv2-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "/tmp";
}

TempDir::~TempDir()
{
    std::error_code ec;
    if (path_ != "/tmp")
        std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

int freePort(int type)
{
    // Each process starts at its own place, so two tests rarely try the same port.
    static int next = static_cast<int>(getpid() * 7919 % 12000);
    for (int attempt = 0; attempt < 12000; ++attempt) {
        const int port = 20000 + next;
        next = (next + 257) % 12000;
        const int fd = socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (free)
            return port;
    }
    return 0;
}

std::vector<std::string> namesEndingWith(const std::string& directory, const std::string& suffix)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
        if (const std::string name = entry.path().filename().string(); name.ends_with(suffix))
            names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

std::string netnsSkipReason(std::initializer_list<const char*> tools)
{
    if (geteuid() != 0)
        return "network namespaces need root";
    for (const char* tool : tools) {
        int status = -1;
        run(std::string("command -v ") + tool + " >/dev/null 2>&1", &status);
        if (status != 0)
            return std::string(tool) + " is missing";
    }
    return {};
}

std::size_t loggedLines(const std::string& log, const std::string& what)
{
    std::size_t count = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(what) == std::string::npos)
            continue;
        const std::size_t summary = line.find(" similar lines suppressed");
        if (summary == std::string::npos) {
            ++count;
            continue;
        }
        std::size_t digits = summary;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1])))
            --digits;
        count += std::strtoull(line.substr(digits, summary - digits).c_str(), nullptr, 10);
    }
    return count;
}

bool skipIsFailure()
{
    const char* ci = std::getenv("CI");
    return ci && *ci && std::string(ci) != "false" && std::string(ci) != "0";
}

NetnsGuard::NetnsGuard(std::string tag, std::initializer_list<const char*> suffixes)
{
    for (const char* suffix : suffixes)
        names_.push_back(tag + suffix);
}

NetnsGuard::~NetnsGuard()
{
    for (const std::string& name : names_) {
        run("ip netns pids " + name + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
        run("ip netns del " + name + " 2>/dev/null");
    }
}

bool makeSelfSignedCertificate(const std::string& certificate, const std::string& key, int bits)
{
    int status = -1;
    run("openssl req -x509 -newkey rsa:" + std::to_string(bits) + " -nodes -subj /CN=localhost -days 2 -keyout " + key +
            " -out " + certificate + " 2>/dev/null",
        &status);
    return status == 0;
}

std::string ptp4lPairScript(const TempDir& dir, const std::string& tag, const std::string& subnet)
{
    const std::string a = tag + "-a", b = tag + "-b";
    for (const char* node : {"a", "b"})
        writeFile(dir.file(std::string(node) + ".cfg"),
                  std::string("[global]\nfree_running 1\ntime_stamping software\nlogSyncInterval -2\n"
                              "logAnnounceInterval -1\nlogMinDelayReqInterval -2\nannounceReceiptTimeout 3\n") +
                      "priority1 " + (node[0] == 'a' ? "10" : "200") + "\nslaveOnly " + (node[0] == 'a' ? "0" : "1") +
                      "\nuds_address /run/" + tag + "-" + node + "\n");
    return "ip netns add " + a + "; ip netns add " + b + "\n"
           "ip link add e-a netns " + a + " type veth peer name e-b netns " + b + "\n"
           "ip -n " + a + " link set lo up; ip -n " + b + " link set lo up\n"
           "ip -n " + a + " addr add " + subnet + ".1/24 dev e-a; ip -n " + b + " addr add " + subnet + ".2/24 dev e-b\n"
           "ip -n " + a + " link set e-a up; ip -n " + b + " link set e-b up\n"
           "ip netns exec " + a + " ptp4l -i e-a -S -2 -f " + dir.file("a.cfg") + " >/dev/null 2>&1 &\n"
           "ip netns exec " + b + " ptp4l -i e-b -S -2 -f " + dir.file("b.cfg") + " >/dev/null 2>&1 &\n";
}

bool waitForSignalHandler(pid_t pid, int signal)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    for (int i = 0; i < 6000; ++i) {
        const std::string text = readFile(path);
        const std::size_t at = text.find("SigCgt:\t");
        if (at == std::string::npos || text.find("State:\tZ") != std::string::npos)
            return false;
        if (std::stoull(text.substr(at + 8, 16), nullptr, 16) >> (signal - 1) & 1)
            return true;
        usleep(10000);
    }
    return false;
}

int waitForExit(pid_t pid)
{
    int status = 0;
    for (int i = 0; i < 6000; ++i) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return status;
        if (ended < 0)
            return -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

} // namespace qv2::test
