/*
 * Creates web-UI sessions, ages them and reports them as JSON. Construction draws the token and
 * stamps lastUse from sessionNow, the clock isExpired also reads, so a replaced clock governs
 * both. Write access is not stored but looked up by user name on each call.
 */
#include "api/Session.h"

#include <atomic>
#include <ctime>

#include "api/User.h"
#include "core/Quorvane.h"
#include "foundation/Crypto.h"
#include "foundation/Memory.h"

namespace qv2::api {

namespace {

std::atomic<std::uint64_t> sessionCounter{0};
std::atomic<SessionClock> sessionClock{nullptr};

std::int64_t realtimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

std::int64_t sessionNow()
{
    // Loaded once, so a concurrent setSessionClock(nullptr) cannot slip in between the test and
    // the call.
    const SessionClock clock = sessionClock.load();
    return clock ? clock() : realtimeNs();
}

void setSessionClock(SessionClock clock)
{
    sessionClock = clock;
}

Session::Session(const std::string& addr, const std::string& user) : address(addr), username(user)
{
    chargeMemory(sizeof(*this));
    id = sessionCounter++;
    token = makeToken(address, username);
    lastUse = sessionNow();
}

Session::~Session()
{
    unchargeMemory(sizeof(*this));
}

std::string Session::makeToken(const std::string& address, const std::string& username)
{
    std::string salt;
    randomString(salt, 32);
    // Without the salt the token could be computed by anyone who knows the user.
    if (salt.empty())
        return {};
    std::string text = "PTP Quorvane ### " + address + " ### " + username;
    // Works in place: text goes in as the plain string and comes out as the digest.
    if (!hashSha256(text, true, salt))
        return {};
    return text;
}

bool Session::isExpired() const
{
    // Inclusive bound: last used at 100 s, a session still holds at 999 s and is expired at 1000
    // s.
    return sessionNow() - lastUse >= lifetimeNs;
}

bool Session::writeAccess() const
{
    Quorvane* service = Quorvane::getInstance();
    const User* user = service ? service->findUser(username) : nullptr;
    return user && user->writeAccess;
}

nlohmann::json Session::toJson(std::int64_t index) const
{
    nlohmann::json j = nlohmann::json::object();
    // A negative index leaves "_index" out.
    if (index >= 0)
        j["_index"] = index;
    j["token"] = token;
    j["username"] = username;
    j["writeAccess"] = writeAccess();
    return j;
}

} // namespace qv2::api
