// Two quorvane-service processes in a network namespace of their own: the first captures
// real ptp4l clocks and serves remote capture, two more connect to it over loopback, one
// without encryption and one with aes-256. Both clients' models fill with the first one's
// traffic and its capture time offsets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/TestSupport.h"

namespace qv2::test {
namespace {

// Runs whole services as child processes: each test writes JSON configurations and a bash script
// into a temporary directory, runs the script to its end, and only then asserts on what the script
// printed and on the output each service left in its own file. The scripts wait by polling for a
// log line, a socket or a file in loops of limited length, so an event that never comes shows up
// as a failed expectation instead of a hang in that loop. The server has to be up before anything
// connects to it.
TEST(RemoteCapture, ClientServicesFillTheirModelsWithTheServersTraffic)
{
    if (auto why = netnsSkipReason({"ptp4l"}); !why.empty())
        QV_LIVE_SKIP() << why;
    TempDir dir;
    const std::string tag = "qvrem" + std::to_string(getpid());
    NetnsGuard guard(tag, {"-a", "-b"});
    const std::string b = tag + "-b";
    // 32 characters, the 32 bytes an AES-256 key has. Server and client configurations are both
    // built from this one string, so they cannot drift apart.
    const std::string key = "0123456789abcdef0123456789ABCDEF";
    // The checks below read the services' output, so logging to the standard streams must stay on.
    // With HTTP off, the three services sharing one namespace have no API port to compete for.
    const std::string logging =
        R"("logging": {"standardStreams": {"enabled": true, "severity": "trace"}, "syslog": {"enabled": false}},
           "api": {"http": {"enabled": false}})";
    // Both clients come in over loopback, so the two entries have the same address and differ only
    // in their encryption. Capture time offsets are switched on here and in no client
    // configuration.
    writeFile(dir.file("server.json"),
              "{" + logging + R"(,
                "capture": {"interfaces": [{"name": "e-b", "captureTimeOffsets": true}], "initDuration": 0},
                "remote": {"enabled": true, "port": 32676, "clients": [
                    {"address": "127.0.0.1", "encType": "none"},
                    {"address": "127.0.0.1", "encType": "aes-256", "encKey": ")" + key + R"("}]}})");
    // Clients get no interfaces, so what they learn of the clocks has to come over the remote
    // connection. The mode is part of the file name, which the script and the checks below build
    // again.
    for (const std::string& mode : {std::string("none"), std::string("aes-256")})
        writeFile(dir.file("client-" + mode + ".json"),
                  "{" + logging + R"(,
                    "capture": {"initDuration": 3, "remoteConnections": [
                        {"host": "127.0.0.1", "port": 32676, "encType": ")" + mode + R"(", "encKey": ")" + key +
                      R"("}]}})");
    const std::string service = std::string(QV_BINARY_DIR) + "/quorvane-service";
    // The command ends in "&" and a newline, so the caller must append its "x=$!" directly, before
    // another background job changes $!. "ip netns exec" replaces itself with the service, so that
    // pid is the service's own and signals reach it.
    const auto start = [&](const std::string& name) {
        return "ip netns exec " + b + " " + service + " -c " + dir.file(name + ".json") + " -s " +
               dir.file(name + "-store.json") + " </dev/null >" + dir.file(name + ".out") + " 2>&1 &\n";
    };
    // Allows 30 x 0.1 s = 3 s for a shutdown on SIGTERM, then reports still-running and kills.
    // "wait" yields the exit status: 0 for an orderly end, 137 (128 + 9) after the SIGKILL, which
    // the search for "status=0" does not match.
    const auto stop = [](const std::string& pid) {
        return "kill -TERM " + pid + "\n"
               "for i in $(seq 30); do kill -0 " + pid + " 2>/dev/null || break; sleep 0.1; done\n"
               "if kill -0 " + pid + " 2>/dev/null; then echo still-running; kill -9 " + pid + "; fi\n"
               "wait " + pid + "; echo status=$?\n";
    };
    // Under "set -e" a failed network or clock setup ends the script before a service starts, and
    // the count of "status=0" then fails. It is lifted afterwards because failing greps and kills
    // are normal while polling. Clients start only once the server captures, and stop before it
    // does.
    writeFile(dir.file("run.sh"),
              "set -e\n" + ptp4lPairScript(dir, tag, "10.78.0") +
              "set +e\n" + start("server") + "s=$!\n"
              "for i in $(seq 200); do grep -q 'Live capture on interface e-b started' " + dir.file("server.out") +
                  " && break; sleep 0.1; done\n" +
              start("client-none") + "c1=$!\n" + start("client-aes-256") + "c2=$!\n"
              "for i in $(seq 300); do\n"
              "  grep -q 'on 2 devices in 1 scopes detected' " + dir.file("client-none.out") + " &&\n"
              "  grep -q 'on 2 devices in 1 scopes detected' " + dir.file("client-aes-256.out") + " && break\n"
              "  sleep 0.1\n"
              "done\n"
              "sleep 1\n" + stop("$c1") + stop("$c2") + stop("$s"));
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    const std::string server = readFile(dir.file("server.out"));
    EXPECT_EQ(result.find("still-running"), std::string::npos) << result;
    std::size_t stopped = 0;
    for (std::size_t at = result.find("status=0"); at != std::string::npos; at = result.find("status=0", at + 1))
        ++stopped;
    // One for each client and one for the server.
    EXPECT_EQ(stopped, 3u) << result;
    EXPECT_NE(server.find("Connection to remote capture client 127.0.0.1 established"), std::string::npos) << server;

    for (const std::string mode : {"none", "aes-256"}) {
        SCOPED_TRACE(mode);
        const std::string log = readFile(dir.file("client-" + mode + ".out"));
        EXPECT_NE(log.find("Connection to remote capture server 127.0.0.1 established"), std::string::npos) << log;
        // Both clocks, known only from the server's traffic.
        const std::size_t finished = log.find("quorvane-service initialization finished.");
        // Must end the test if the line is absent: the next search starts at this position, so
        // that only a detection reported after initialization counts.
        ASSERT_NE(finished, std::string::npos) << log;
        EXPECT_NE(log.find("PTP instances running on 2 devices in 1 scopes detected", finished), std::string::npos)
            << log;
        // Capture time offsets are measured by the server only; these came with its traffic.
        EXPECT_NE(log.find("Capture Time Offset for instance"), std::string::npos) << log;
        EXPECT_EQ(log.find("differing encryption settings"), std::string::npos) << log;
    }
}

// A second service reaches the server while a listed host keeps 100 connections open that
// never send their init; each of them may wait 2 s, but none delays the real client.
TEST(RemoteCapture, ClientServiceIsAdmittedBehindSilentConnections)
{
    if (auto why = netnsSkipReason({"python3"}); !why.empty())
        QV_LIVE_SKIP() << why;
    TempDir dir;
    // The script adds the namespace under exactly this name, hence the empty suffix for the guard.
    const std::string ns = "qvrsil" + std::to_string(getpid());
    NetnsGuard guard(ns, {""});
    const std::string logging =
        R"("logging": {"standardStreams": {"enabled": true, "severity": "debug"}, "syslog": {"enabled": false}},
           "api": {"http": {"enabled": false}})";
    writeFile(dir.file("server.json"), "{" + logging + R"(,
                "remote": {"enabled": true, "port": 32676, "clients": [{"address": "127.0.0.1", "encType": "none"}]}})");
    writeFile(dir.file("client.json"), "{" + logging + R"(,
                "capture": {"initDuration": 0, "remoteConnections": [{"host": "127.0.0.1", "port": 32676, "encType": "none"}]}})");
    // The list keeps a reference to each socket; without it Python would close a connection as
    // soon as the variable was reassigned. The ready file appears after the hundredth connect. The
    // 30 s sleep outlasts the client's polling, 300 x 0.05 s = 15 s of pauses.
    writeFile(dir.file("silent.py"), R"(import socket, sys, time
held = []
for i in range(100):
    s = socket.create_connection(("127.0.0.1", 32676))
    held.append(s)
open(sys.argv[1], "w").write("ready")
time.sleep(30)
)");
    const std::string service = std::string(QV_BINARY_DIR) + "/quorvane-service";
    const auto start = [&](const std::string& name) {
        return "ip netns exec " + ns + " " + service + " -c " + dir.file(name + ".json") + " -s " +
               dir.file(name + "-store.json") + " </dev/null >" + dir.file(name + ".out") + " 2>&1 &\n";
    };
    // A new namespace has its loopback down, so it is brought up first. The client starts only
    // after the ready file exists, which puts it behind all the silent connections. The admission
    // time is printed for the reader of the test output and not asserted.
    writeFile(dir.file("run.sh"),
              "ip netns add " + ns + "\nip -n " + ns + " link set lo up\n" + start("server") + "s=$!\n"
              "for i in $(seq 100); do ip netns exec " + ns + " ss -Hltn 'sport = :32676' | grep -q . && break; sleep 0.1; done\n"
              "ip netns exec " + ns + " python3 " + dir.file("silent.py") + " " + dir.file("ready") + " &\np=$!\n"
              "for i in $(seq 100); do [ -e " + dir.file("ready") + " ] && break; sleep 0.1; done\n"
              "t0=$(date +%s%N)\n" + start("client") + "c=$!\n"
              "for i in $(seq 300); do grep -q 'Connection to remote capture server 127.0.0.1 established' " +
                  dir.file("client.out") + " && break; sleep 0.05; done\n"
              "echo admitted_ms=$(( ($(date +%s%N) - t0) / 1000000 ))\n"
              "kill $p; kill -TERM $c $s; wait $c $s\n");
    const std::string result = run("bash " + dir.file("run.sh") + " 2>&1");
    std::printf("%s", result.c_str());
    const std::string client = readFile(dir.file("client.out"));
    const std::string server = readFile(dir.file("server.out"));
    // The client waits 2 s before its first attempt; the silent ones would add 2 s each.
    EXPECT_NE(client.find("Connection to remote capture server 127.0.0.1 established"), std::string::npos)
        << result << client << server;
    EXPECT_NE(server.find("Connection to remote capture client 127.0.0.1 established"), std::string::npos) << server;
    // Of 100 silent connections from one address, each after the first can replace its
    // predecessor: 100 - 1 = 99. The count leaves no such line for the real client.
    EXPECT_EQ(loggedLines(server, "replaced by a newer connection"), 99u) << server;
}

} // namespace
} // namespace qv2::test
