// One web-UI log-in: the user, the client address, the token the web UI sends with every
// request, and the time of its last use. Sessions live in memory only, in the service's
// session list, and are touched only while both service locks are held.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qv2::api {

// Nanoseconds of the real-time clock, or of the clock set by setSessionClock.
using SessionClock = std::int64_t (*)();
std::int64_t sessionNow();
// Replaces the clock that session ages are measured with; null restores the real-time
// clock. For tests: expiry can then be checked without waiting.
void setSessionClock(SessionClock clock);

class Session {
public:
    // A session is dropped once this long has passed since its last use.
    static constexpr std::int64_t lifetimeNs = 900'000'000'000;

    // A new token for (address, username); the token is empty when no random salt
    // could be drawn, and such a session must not be used.
    Session(const std::string& address, const std::string& username);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Base64 SHA-256 of a fresh 32-character salt and "PTP Quorvane ### address ### user";
    // empty when the salt cannot be drawn.
    static std::string makeToken(const std::string& address, const std::string& username);
    // 900 s or more without use.
    bool isExpired() const;
    // Restarts the 900 s.
    void touch() { lastUse = sessionNow(); }
    // The writeAccess of the user of this name; false when there is none. Caller holds
    // both service locks.
    bool writeAccess() const;
    // {"_index"?, "token", "username", "writeAccess"}.
    nlohmann::json toJson(std::int64_t index) const;

    std::uint64_t id = 0;
    std::string address;
    std::string username;
    std::string token;
    std::int64_t lastUse = 0;  // sessionNow() of the creation or the last successful check
};

} // namespace qv2::api
