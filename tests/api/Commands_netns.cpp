// The capture commands against quorvane-service capturing two ptp4l clocks in network
// namespaces: stop, start (also while running), reset and testEvent with its event file,
// which a second run of the service leaves intact.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

namespace qv2::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct Answer {
    int status = 0;
    json body;
};

class ServiceInNamespace {
public:
    ServiceInNamespace(std::string ns, std::string config, std::string out)
        : ns(std::move(ns)), config(std::move(config)), out(std::move(out))
    {
    }
    void start()
    {
        const std::string binary = std::string(QV_BINARY_DIR) + "/quorvane-service";
        pid = run("ip netns exec " + ns + " " + binary + " -c " + config + " </dev/null >>" + out +
                  " 2>&1 & echo $!");
        // Without its line end: the stop script goes on after the pid on the same line.
        pid.erase(pid.find_last_not_of(" \n") + 1);
        for (int i = 0; i < 1200 && call("GET", "/api/solo").status != 200; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // SIGTERM; the exit status (99 when it had to be killed after a minute).
    int stop()
    {
        return std::atoi(run("kill -TERM " + pid + "; for i in $(seq 600); do kill -0 " + pid +
                             " 2>/dev/null || break; sleep 0.1; done; kill -0 " + pid +
                             " 2>/dev/null && { kill -9 " + pid + "; echo 99; } || echo 0")
                             .c_str());
    }
    // One request; a 504 (the service was busy and did not wait for its locks) is asked
    // again, for up to a minute, as a client of a loaded service would.
    Answer call(const std::string& method, const std::string& path)
    {
        Answer a;
        for (int i = 0; i < 600; ++i) {
            TempDir tmp;
            a.status = std::atoi(run("ip netns exec " + ns + " curl -s --max-time 60 -u admin:secret -X " + method +
                                     (method == "POST" ? " -d ''" : "") + " -o " + tmp.file("b") +
                                     " -w '%{http_code}' http://127.0.0.1:8080" + path)
                                     .c_str());
            a.body = json::parse(readFile(tmp.file("b")), nullptr, false);
            if (a.status != 504)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return a;
    }
    // Polls a GET until its body passes; false after about a minute of tries.
    bool waitFor(const std::string& path, const std::function<bool(const json&)>& pass)
    {
        for (int i = 0; i < 600; ++i) {
            const Answer a = call("GET", path);
            if (a.status == 200 && pass(a.body))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::string ns, config, out, pid;
};

// The event file of the newest test event, "" when none.
std::string testEventFile(ServiceInNamespace& service)
{
    const Answer events = service.call("GET", "/api/events");
    if (!events.body.is_array())
        return "";
    for (const json& event : events.body)
        if (event.value("brief", "") == "Test Event")
            return event.value("_dashcamFile", "");
    return "";
}

TEST(Commands, StopStartResetAndTestEventOnALiveCapture)
{
    if (auto why = netnsSkipReason({"ptp4l", "curl", "tshark"}); !why.empty())
        QV_LIVE_SKIP() << why;
    TempDir dir;
    const std::string tag = "qvcmd" + std::to_string(getpid());
    NetnsGuard guard(tag, {"-a", "-b"});
    const std::string b = tag + "-b";
    int status = -1;
    run("set -e; " + ptp4lPairScript(dir, tag, "10.78.0"), &status);
    ASSERT_EQ(status, 0);
    const std::string files = dir.file("files");
    const std::string hash = run("printf %s secret | openssl dgst -sha256 -binary | base64 | tr -d '\\n'");
    writeFile(dir.file("config.json"),
              json({{"logging",
                     {{"standardStreams", {{"enabled", false}}},
                      {"syslog", {{"enabled", false}}},
                      {"file", {{"enabled", true}, {"severity", "info"}, {"filename", dir.file("log")}}}}},
                    {"users", {{{"username", "admin"}, {"password", hash}, {"writeAccess", true}}}},
                    {"api",
                     {{"http", {{"enabled", true}, {"port", 8080}}},
                      {"fileServer", {{"enabled", true}, {"directory", files}}}}},
                    {"capture",
                     {{"interfaces", {"e-b"}}, {"initDuration", 0}, {"dashcam", {{"enabled", true}, {"duration", 5}}}}}})
                  .dump());
    ServiceInNamespace service(b, dir.file("config.json"), dir.file("out"));
    service.start();
    const auto captures = [](std::size_t n) { return [n](const json& j) { return j.is_array() && j.size() == n; }; };
    const auto instances = [](const json& j) { return j.is_array() && j.size() >= 2; };
    ASSERT_TRUE(service.waitFor("/api/captures", captures(1))) << readFile(dir.file("log"));

    EXPECT_EQ(service.call("POST", "/api/commands/stop").status, 200);
    EXPECT_EQ(service.call("GET", "/api/captures").body, json::array());
    for (int i = 0; i < 2; ++i) {  // the second start finds the captures running
        EXPECT_EQ(service.call("POST", "/api/commands/start").status, 200);
        EXPECT_EQ(service.call("GET", "/api/captures").body.size(), 1u);
    }
    ASSERT_TRUE(service.waitFor("/api/current/instances", instances));

    EXPECT_EQ(service.call("POST", "/api/commands/testEvent").status, 200);
    const std::string apiPath = testEventFile(service);
    ASSERT_EQ(apiPath.rfind("/api/files/quorvane_event_", 0), 0u) << apiPath;
    const std::string file = files + apiPath.substr(10);
    run("tshark -r " + file + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(run("capinfos -c -M " + file + " | grep Number"), "Number of packets:   0\n");
    const std::string firstRun = readFile(file);

    // Reset empties the model and the events; the clocks fill it again.
    EXPECT_EQ(service.call("POST", "/api/commands/reset").status, 200);
    EXPECT_EQ(testEventFile(service), "");
    EXPECT_EQ(service.call("GET", "/api/captures").body.size(), 1u);
    EXPECT_TRUE(service.waitFor("/api/current/instances", instances));
    EXPECT_EQ(service.stop(), 0);

    // Event ids start again with the next run: whatever id its test event gets, a file of
    // that name exists already (the first run's own event files, or copies of its test
    // event's), and the new one takes the next free name, leaving every older file as it was.
    run("for k in $(seq 0 199); do f=" + files + "/quorvane_event_$k.pcap; [ -e $f ] || cp " + file + " $f; done");
    std::map<std::string, std::string> older;
    for (const auto& entry : fs::directory_iterator(files))
        older[entry.path().string()] = readFile(entry.path().string());
    service.start();
    ASSERT_TRUE(service.waitFor("/api/current/instances", instances)) << readFile(dir.file("log"));
    EXPECT_EQ(service.call("POST", "/api/commands/testEvent").status, 200);
    const std::string second = testEventFile(service);
    ASSERT_EQ(second.rfind("/api/files/quorvane_event_", 0), 0u) << second;
    const std::string id = second.substr(26, second.find('.') - 26);
    EXPECT_EQ(second, "/api/files/quorvane_event_" + id + ".1.pcap");
    EXPECT_TRUE(fs::exists(files + second.substr(10))) << second;
    EXPECT_EQ(readFile(file), firstRun);
    for (const auto& [path, content] : older)
        EXPECT_TRUE(readFile(path) == content) << path << " changed";
    EXPECT_EQ(service.stop(), 0);
}

} // namespace
} // namespace qv2::test
