// Runs the appliance peer and other programs without a shell.
#include "support/AppliancePeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace qv2::test {

namespace {

// The pointers lead into the strings of argv, which must stay alive and unchanged until exec. The
// null at the end is how exec finds the end of the list.
std::vector<char*> argvPointers(const std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    for (const std::string& arg : argv)
        pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

// The child's stdin and stdout are pipes; one thread writes the input while the caller reads the
// output to its end. A program that cannot be executed gives status 127 from the child, one killed
// by a signal gives -1.
std::string runProgram(const std::vector<std::string>& argv, const std::string& input, int* status)
{
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        if (status)
            *status = -1;
        return {};
    }
    // Built before the fork: in a child forked from a process with several threads, allocating
    // memory could wait for a lock that no thread is left to release.
    const std::vector<char*> pointers = argvPointers(argv);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // If the child kept this write end, it would never see the end of its own input.
        close(in[1]);
        close(out[0]);
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    close(in[0]);
    // The read loop below ends only when no write end is left open, so the parent must give up its
    // copy.
    close(out[1]);
    // Feed and drain together so neither pipe fills up.
    std::thread feeder([fd = in[1], &input] {
        std::size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = write(fd, input.data() + done, input.size() - done);
            if (n <= 0)
                break;
            // A write to a pipe may take only part of the data, so the next one goes on from
            // there.
            done += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    feeder.join();
    int raw = 0;
    // Waiting comes after the output is drained; a child blocked on a full pipe would otherwise
    // never exit.
    waitpid(pid, &raw, 0);
    if (status)
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

AppliancePeer::AppliancePeer(const Options& options) : options_(options)
{
    // Port 0 lets the system choose a free port, so peers of parallel tests do not collide. The
    // peer reports the number on its stdout.
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/support/appliance-peer.py",
                                     "--fixture", options.fixture, "--log", options.log,
                                     "--host", options.host, "--port", "0"};
    if (!options.scenario.empty())
        argv.insert(argv.end(), {"--scenario", options.scenario});
    if (!options.certificate.empty())
        argv.insert(argv.end(), {"--tls", options.certificate, options.key});
    if (!options.auth.empty())
        argv.insert(argv.end(), {"--auth", options.auth});
    int out[2];
    // Leaves pid_ at -1 and port_ at 0, so the destructor has nothing to end.
    if (pipe(out) != 0)
        return;
    const std::vector<char*> pointers = argvPointers(argv);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    close(out[1]);
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && line.find('\n') == std::string::npos) {
        pollfd fd{out[0], POLLIN, 0};
        // The short time-out brings the loop back to its deadline even when the peer prints
        // nothing.
        if (poll(&fd, 1, 100) <= 0)
            continue;
        char c;
        // End of file means that the peer has exited or closed its output, so the rest of the 5 s
        // need not be waited out.
        if (read(out[0], &c, 1) != 1)
            break;
        line.push_back(c);
    }
    close(out[0]);
    // The prefix is 10 characters long, so "listening 40123" gives 40123. Any other line leaves
    // the port at 0.
    if (line.rfind("listening ", 0) == 0)
        port_ = std::atoi(line.c_str() + 10);
}

AppliancePeer::~AppliancePeer()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        // This also reaps the child. The blocking wait after SIGKILL does the same, so no zombie
        // is left behind.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::vector<std::string> AppliancePeer::loggedRequests() const
{
    std::vector<std::string> lines;
    // A log that does not exist yet fails to open and gives an empty list, so tests can poll
    // before the first request.
    std::ifstream in(options_.log);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

void AppliancePeer::setScenario(const std::string& json) const
{
    const std::string temporary = options_.scenario + ".new";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename. The scenario path in the options must be set.
    std::ofstream(temporary) << json;
    std::rename(temporary.c_str(), options_.scenario.c_str());
}

bool makeTestCertificate(const std::string& dir)
{
    // An existing cert.pem is reused without a look at the key or its age.
    if (access((dir + "/cert.pem").c_str(), R_OK) == 0)
        return true;
    int status = -1;
    runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-addext",
                "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"},
               "", &status);
    return status == 0;
}

} // namespace qv2::test
