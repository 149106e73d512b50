/*
 * Keeps, for each address, the times of its recent failures and the moment its refusal ends, all
 * under one mutex. Checking an address only reads its record; recording a failure prunes old
 * times, adds the new one and may start a refusal.
 */
#include "api/LoginThrottle.h"

#include "api/Session.h"
#include "foundation/Logger.h"

namespace qv2::api {

LoginThrottle& loginThrottle()
{
    static LoginThrottle throttle;
    return throttle;
}

bool LoginThrottle::refused(const std::string& address)
{
    std::lock_guard lock(mutex);
    const auto it = records.find(address);
    return it != records.end() && sessionNow() < it->second.refusedUntil;
}

void LoginThrottle::recordFailure(const std::string& address)
{
    const std::int64_t now = sessionNow();
    std::lock_guard lock(mutex);
    // Only a new address needs room, and it is made before the insertion below, so the map stays
    // within maxAddresses.
    if (records.size() >= maxAddresses && !records.count(address))
        forgetStale(now);
    Record& record = records[address];
    while (!record.failures.empty() && now - record.failures.front() >= windowNs)
        record.failures.pop_front();
    record.failures.push_back(now);
    // A tenth failure at 30 s refuses the address until 90 s and empties its list. Failures
    // recorded during a refusal do not extend it.
    if (record.failures.size() >= maxFailures && now >= record.refusedUntil) {
        record.refusedUntil = now + windowNs;
        record.failures.clear();
        qlog().warning("Too many failed log-ins from %s: further attempts refused for %d s", address.c_str(),
                       static_cast<int>(windowNs / 1'000'000'000));
    }
}

void LoginThrottle::clear()
{
    std::lock_guard lock(mutex);
    records.clear();
}

// Runs with the mutex already held by recordFailure.
void LoginThrottle::forgetStale(std::int64_t now)
{
    for (auto it = records.begin(); it != records.end();) {
        // A record may go only when its refusal is over and its last failure has left the window.
        const bool stale = now >= it->second.refusedUntil
                           && (it->second.failures.empty() || now - it->second.failures.back() >= windowNs);
        it = stale ? records.erase(it) : std::next(it);
    }
    // Still full: every address is busy failing; forget the one whose last failure is oldest.
    if (records.size() >= maxAddresses) {
        auto oldest = records.begin();
        for (auto it = records.begin(); it != records.end(); ++it)
            if (!it->second.failures.empty() && !oldest->second.failures.empty()
                && it->second.failures.back() < oldest->second.failures.back())
                oldest = it;
        records.erase(oldest);
    }
}

} // namespace qv2::api
