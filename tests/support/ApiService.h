// A running service with its REST API on a free local port, and curl as the client.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

namespace qv2 {
class Quorvane;
}

namespace qv2::test {

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// A port nobody listens on right now.
// Waits until something accepts on 127.0.0.1:port; false after 60 s.
bool waitForPort(int port);
// Runs curl with these arguments (URL included) and collects status, headers and body.
Reply curl(const std::string& args);
// Base64 SHA-256 of text, computed by the openssl command line.
std::string opensslHash(const std::string& text);
// "Authorization: Basic ..." for curl -H.
std::string basicHeader(const std::string& userColonPassword);

// Service with logging to a file, two accounts (admin/"secret" with write access,
// reader/"read" without) and the API section given.
class ApiService {
public:
    explicit ApiService(const nlohmann::json& api, std::uint32_t soloPort = 0, std::uint32_t soloPID = 0);
    ~ApiService();
    // Applies a new "api" section (the rest of the document unchanged).
    void reconfigureApi(const nlohmann::json& api);
    // Log lines written since the previous call.
    std::string newLog();
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    TempDir dir;
    std::string logFile;
    std::string configFile;
    nlohmann::json config;
    int port = 0;
    Quorvane* service = nullptr;

private:
    std::size_t logMark = 0;
};

// quorvane-service as a process of its own, started through launcher (such as
// "prlimit --nofile=1024:1024") with a log file at info, the accounts of ApiService, and
// the sections given. Ended with SIGTERM (SIGKILL after 30 s) by the destructor, each sent
// only while the process is still running.
class ServiceProcess {
public:
    explicit ServiceProcess(const nlohmann::json& sections, const std::string& launcher = "");
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    // Whether its HTTP port answered within 60 s.
    bool started() const { return up; }

    TempDir dir;
    std::string logFile;
    int pid = 0;

private:
    unsigned long long startTime = 0;  // its start time, which tells it from a later process of its pid
    bool up = false;
};

} // namespace qv2::test
