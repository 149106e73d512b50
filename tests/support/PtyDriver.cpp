/*
 * Both constructors hand a child body to start, which forks it onto a new 80x24 pseudo-terminal,
 * while the parent keeps the master end. Output gathers in output_ and is never dropped. consumed_
 * marks how far expect and readToEnd have got, so successive calls to expect match in order. wait
 * stores the child's status once, and the destructor relies on reaped_ to avoid signalling a pid
 * already collected.
 */
#include "support/PtyDriver.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv2::test {

PtyDriver::PtyDriver(const std::vector<std::string>& argv, const std::string& netns)
{
    std::vector<std::string> words;
    if (!netns.empty())
        words = {"/usr/sbin/ip", "netns", "exec", netns};
    words.insert(words.end(), argv.begin(), argv.end());
    start([&words] {
        std::vector<char*> args;
        for (std::string& word : words)
            args.push_back(word.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        // execv returns only on failure, so reaching this line means the program did not start.
        std::perror("execv");
        std::_Exit(127);
    });
}

PtyDriver::PtyDriver(const std::function<int()>& body)
{
    start([&body] {
        const int status = body();
        // _Exit skips the stdio cleanup of a normal exit, so text the body left buffered would be
        // lost without these flushes.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    });
}

void PtyDriver::start(const std::function<void()>& child)
{
    // Buffered output would otherwise be written twice, once by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = 80;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
        // The test runner may ignore or block signals; the child starts as from a shell.
        sigset_t none;
        // A blocked mask and ignored signals both survive execv, so they are reset before the
        // child body runs.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            ::signal(signal, SIG_DFL);
        // Tests end children with fatal signals on purpose: no core files.
        const rlimit noCore = {0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        child();
        std::_Exit(127);
    }
    if (pid_ < 0)
        std::perror("forkpty");
}

PtyDriver::~PtyDriver()
{
    closeMaster();
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

void PtyDriver::write(std::string_view bytes)
{
    while (!bytes.empty() && master_ >= 0) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool PtyDriver::readSome()
{
    if (master_ < 0)
        return false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) {
            output_.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return false;  // EIO: no process holds the terminal open any more
    }
}

bool PtyDriver::expect(std::string_view text, std::string* seen)
{
    for (;;) {
        // The search restarts at consumed_ after each read, so a text split over two reads is
        // still found. With "login: " read and consumed_ 0, "in:" is found at 3 and consumed_
        // becomes 6.
        const auto at = output_.find(text, consumed_);
        if (at != std::string::npos) {
            const std::size_t end = at + text.size();
            if (seen)
                *seen = output_.substr(consumed_, end - consumed_);
            consumed_ = end;
            return true;
        }
        if (!readSome()) {
            // consumed_ stays put on failure, so unconsumed() still returns the text that did not
            // match.
            if (seen)
                *seen = output_.substr(consumed_);
            return false;
        }
    }
}

std::string PtyDriver::readToEnd()
{
    while (readSome()) {
    }
    std::string rest = output_.substr(consumed_);
    consumed_ = output_.size();
    return rest;
}

int PtyDriver::interrupt(int signal)
{
    // The byte passes through the terminal, which turns it into SIGINT only while the child leaves
    // ISIG on; in raw mode the child reads it as a key.
    if (signal == SIGINT)
        write("\x03");
    else
        ::kill(pid_, signal);
    return wait();
}

int PtyDriver::wait()
{
    if (pid_ <= 0)
        return -1;
    // Once reaped, later calls skip waitpid and return the stored status.
    while (!reaped_) {
        if (::waitpid(pid_, &status_, 0) == pid_)
            reaped_ = true;
        else if (errno != EINTR)
            return -1;
    }
    return status_;
}

termios PtyDriver::modes() const
{
    termios modes = {};
    // On Linux the master end reports the settings of the child's side. After closeMaster the
    // result is all zeros.
    if (master_ >= 0)
        ::tcgetattr(master_, &modes);
    return modes;
}

void PtyDriver::closeMaster()
{
    if (master_ >= 0)
        ::close(master_);
    master_ = -1;
}

} // namespace qv2::test
