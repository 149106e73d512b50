// The appliance stand-in of the supervision tests (tests/support/appliance-peer.py), run
// as a child process, and a helper that runs a program without a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qv2::test {

// Runs argv[0] (searched in PATH) with argv, feeding input on stdin; returns its stdout.
// status gets the exit status (-1 when it could not run).
std::string runProgram(const std::vector<std::string>& argv, const std::string& input, int* status = nullptr);

class AppliancePeer {
public:
    struct Options {
        std::string fixture;       // F.json
        std::string scenario;      // S.json, read per request; may not exist yet
        std::string log;           // R.jsonl
        std::string host = "127.0.0.1";
        std::string certificate;   // with key: TLS
        std::string key;
        std::string auth;          // USER:PW
    };
    // Starts the peer and waits up to 5 s for its "listening PORT" line; port() is 0
    // when it did not come.
    explicit AppliancePeer(const Options& options);
    // SIGTERM, SIGKILL after 2 s, then reaps it.
    ~AppliancePeer();
    AppliancePeer(const AppliancePeer&) = delete;
    AppliancePeer& operator=(const AppliancePeer&) = delete;

    int port() const { return port_; }
    // The requests logged so far, one JSON text per line.
    std::vector<std::string> loggedRequests() const;
    // Writes the scenario file atomically (renamed into place).
    void setScenario(const std::string& json) const;

private:
    Options options_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A self-signed certificate for 127.0.0.1 in dir (cert.pem, key.pem), made once per
// process; false when openssl failed.
bool makeTestCertificate(const std::string& dir);

} // namespace qv2::test
