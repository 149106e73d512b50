// Failed log-ins and HTTP Basic authorisations counted per client address: after
// maxFailures within one window, the address is refused for a window without any
// password being hashed. The clock is the session clock (Session.h), so tests can move it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qv2::api {

class LoginThrottle {
public:
    static constexpr std::size_t maxFailures = 10;
    static constexpr std::int64_t windowNs = 60'000'000'000;
    // Addresses remembered at once; beyond that the stalest are forgotten first.
    static constexpr std::size_t maxAddresses = 4096;

    // True while the address is refused. Any thread; own lock.
    bool refused(const std::string& address);
    // Counts a failure; the one that reaches maxFailures starts the refusal and logs one
    // warning.
    void recordFailure(const std::string& address);
    void clear();

private:
    struct Record {
        std::deque<std::int64_t> failures;  // times within the window, oldest first
        std::int64_t refusedUntil = 0;
    };
    void forgetStale(std::int64_t now);

    std::mutex mutex;
    std::unordered_map<std::string, Record> records;  // mutex
};

// The one throttle of the process, shared by HTTP and HTTPS.
LoginThrottle& loginThrottle();

} // namespace qv2::api
