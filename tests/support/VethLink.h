// A veth pair for the capture tests: this process moves into a fresh network namespace
// (once) and keeps qm0 (10.81.0.1, fd81::1, 02:51:00:00:00:01); the peer qm1 (10.81.0.2,
// fd81::2, 02:51:00:00:00:02) lives in a named namespace where the tests start their
// peers. Everything is removed however the test ends.
#pragma once

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace qv2::test {

// This process in a network namespace of its own (once), the node's namespace next to it
// joined by a veth pair: qm0 here (10.81.0.1, fd81::1, 02:51:00:00:00:01), qm1 there.
class Link {
public:
    // index: the operating-system index qm0 gets; 0 lets the kernel choose.
    explicit Link(int index = 0) : tag_("qvem" + std::to_string(getpid())), guard_(tag_, {"c"})
    {
        static const bool isolated = unshare(CLONE_NEWNET) == 0;
        if (!isolated) {
            error_ = "unshare failed";
            return;
        }
        const std::string c = tag_ + "c";
        const std::string commands[] = {
            "ip link del qm0 2>/dev/null; true",
            "ip netns add " + c,
            "ip link set lo up",
            "ip -n " + c + " link set lo up",
            "ip link add qm0 " + (index > 0 ? "index " + std::to_string(index) + " " : std::string()) +
                "address 02:51:00:00:00:01 type veth peer name qm1 netns " + c + " address 02:51:00:00:00:02",
            "ip addr add 10.81.0.1/24 dev qm0",
            "ip addr add fd81::1/64 dev qm0 nodad",
            "ip -n " + c + " addr add 10.81.0.2/24 dev qm1",
            "ip -n " + c + " addr add fd81::2/64 dev qm1 nodad",
            "ip link set qm0 up",
            "ip -n " + c + " link set qm1 up",
            // Known neighbours: a first exchange held up by address resolution measures
            // the resolution, not the path.
            "ip neigh replace 10.81.0.2 lladdr 02:51:00:00:00:02 dev qm0 nud permanent",
            "ip neigh replace fd81::2 lladdr 02:51:00:00:00:02 dev qm0 nud permanent",
            "ip -n " + c + " neigh replace 10.81.0.1 lladdr 02:51:00:00:00:01 dev qm1 nud permanent",
            "ip -n " + c + " neigh replace fd81::1 lladdr 02:51:00:00:00:01 dev qm1 nud permanent",
        };
        for (const std::string& command : commands) {
            int status = -1;
            const std::string out = run(command + " 2>&1", &status);
            if (status != 0) {
                error_ = command + ": " + out;
                return;
            }
        }
    }
    ~Link()
    {
        for (pid_t pid : pids_)
            kill(pid, SIGTERM);
        run("ip link del qm0 2>/dev/null");
    }
    const std::string& error() const { return error_; }
    const std::string& tag() const { return tag_; }
    std::string peerNamespace() const { return tag_ + "c"; }
    // Starts command in the node's namespace; its output goes to log.
    pid_t start(const std::string& command, const std::string& log)
    {
        const pid_t pid = static_cast<pid_t>(
            std::atoi(run("ip netns exec " + tag_ + "c " + command + " >" + log + " 2>&1 & echo $!").c_str()));
        if (pid > 0)
            pids_.push_back(pid);
        return pid;
    }

private:
    std::string tag_;
    NetnsGuard guard_;
    std::string error_;
    std::vector<pid_t> pids_;
};

inline bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// Waits for done for as long as progress() keeps changing: false once it has stood still
// for idle, or limit has passed. For intake whose pace is the machine's, not the test's.
inline bool waitWhileProgressing(const std::function<bool()>& done, const std::function<std::uint64_t()>& progress,
                                 std::chrono::seconds idle, std::chrono::seconds limit)
{
    const auto start = std::chrono::steady_clock::now();
    auto lastChange = start;
    std::uint64_t last = progress();
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastChange >= idle || now - start >= limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (const std::uint64_t p = progress(); p != last) {
            last = p;
            lastChange = std::chrono::steady_clock::now();
        }
    }
    return true;
}

} // namespace qv2::test
