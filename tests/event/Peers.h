// Real receivers for the notifier tests, on free loopback ports: processes started in a
// session of their own and killed by their process group id, and sockets the test owns.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace qv2::test {

// Polls condition every 20 ms for up to limit; true once it holds. A bound on a wait for
// something the test observes, never an assertion on a duration.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A program run in its own session, its output in a file; the destructor kills its
// whole process group and reaps it.
class PeerProcess {
public:
    PeerProcess(const std::vector<std::string>& argv, const std::string& output,
                const std::vector<std::string>& environment = {})
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        env.insert(env.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (const std::string& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A socket the test owns on 127.0.0.1: UDP, or TCP listening with the given backlog.
class TestSocket {
public:
    explicit TestSocket(int type, int backlog = 16)
    {
        fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        if (type == SOCK_STREAM)
            listen(fd_, backlog);
    }
    ~TestSocket()
    {
        for (int c : clients_)
            close(c);
        close(fd_);
    }
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    // One datagram (UDP) or, for TCP, one accepted connection read to its end; "" when
    // nothing came within the bound.
    std::string receive(int limitMs = 30000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, limitMs) <= 0)
            return {};
        char buffer[65536];
        int type = 0;
        socklen_t n = sizeof type;
        getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &n);
        if (type == SOCK_DGRAM) {
            const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
        }
        const int c = accept(fd_, nullptr, nullptr);
        std::string all;
        for (ssize_t got; (got = recv(c, buffer, sizeof buffer, 0)) > 0;)
            all.append(buffer, static_cast<std::size_t>(got));
        close(c);
        return all;
    }
    // Fills a TCP listener's queue (backlog 0, never accepted) so that the next connect
    // hangs: connects until one does not complete at once.
    void stall()
    {
        for (int i = 0; i < 8; ++i) {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port_);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            clients_.push_back(c);
            pollfd p{c, POLLOUT, 0};
            if (poll(&p, 1, 200) <= 0)
                return;
        }
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> clients_;
};

} // namespace qv2::test
