// Helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

namespace qv2::test {

// Runs a shell command; its standard output, and the exit status in status.
std::string run(const std::string& command, int* status = nullptr);
// A fresh directory under /tmp, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
// Whole file as text ("" when unreadable).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// A loopback port that nothing uses at the moment (SOCK_STREAM or SOCK_DGRAM), below the
// kernel's ephemeral range so that no client connection of the parallel tests takes it as
// its source port before the caller binds it; 0 when none is free.
int freePort(int type = SOCK_STREAM);
// The names in a directory that end with suffix, sorted (none when it cannot be read).
std::vector<std::string> namesEndingWith(const std::string& directory, const std::string& suffix);
// How often what occurs in text (overlapping occurrences count).
std::size_t occurrences(const std::string& text, const std::string& what);
// How many lines of a log said what: a line "N similar lines suppressed (... what ...)" that
// the log's flood limit wrote in place of N of them counts N.
std::size_t loggedLines(const std::string& log, const std::string& what);

// Waits until process pid has a handler for signal in place (its status lists it as caught):
// a signal sent earlier would meet the default action. False after 60 s or when pid is gone.
bool waitForSignalHandler(pid_t pid, int signal);
// Waits for child pid to end, at most 60 s (then it is killed); its waitpid status, -1 when
// it had to be killed.
int waitForExit(pid_t pid);

// Why a test that needs network namespaces and the given programs cannot run here, or ""
// when it can: use as  if (auto why = netnsSkipReason({...}); !why.empty()) QV_LIVE_SKIP() << why;
std::string netnsSkipReason(std::initializer_list<const char*> tools = {});

// True on a CI machine (CI set and not "false" or "0"): there a live test that cannot run has
// failed, so no live path passes unexercised.
bool skipIsFailure();

// GTEST_SKIP() for tests that need root, namespaces or a peer program; a failure under CI.
#define QV_LIVE_SKIP()                                                                            \
    return ::testing::internal::AssertHelper(::qv2::test::skipIsFailure()                         \
                                                 ? ::testing::TestPartResult::kFatalFailure       \
                                                 : ::testing::TestPartResult::kSkip,              \
                                             __FILE__, __LINE__, "")                              \
        = ::testing::Message() << (::qv2::test::skipIsFailure() ? "CI=true, so this skip fails: " : "")

// Network namespaces named tag + suffix, removed with every process and veth in them
// however the test ends.
class NetnsGuard {
public:
    NetnsGuard(std::string tag, std::initializer_list<const char*> suffixes);
    ~NetnsGuard();
    NetnsGuard(const NetnsGuard&) = delete;
    NetnsGuard& operator=(const NetnsGuard&) = delete;

private:
    std::vector<std::string> names_;
};

// Shell lines that make the namespaces tag-a and tag-b joined by the veth pair e-a/e-b
// (subnet + ".1" and ".2", /24) and start a free-running ptp4l in each over layer 2: a
// (priority1 10) becomes the master of b (slave only). Writes their configurations into dir.
std::string ptp4lPairScript(const TempDir& dir, const std::string& tag, const std::string& subnet);

// A self-signed certificate for localhost and its RSA key of the given size, made by the
// openssl command line into the two files. True when both were written.
bool makeSelfSignedCertificate(const std::string& certificate, const std::string& key, int bits = 2048);

} // namespace qv2::test
