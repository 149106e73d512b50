#include "api/RequestContext.h"

#include <algorithm>
#include <chrono>

#include "api/Connection.h"
#include "api/RequestLimits.h"
#include "api/Server.h"

namespace qv2::api {

namespace {

thread_local Connection* served = nullptr;

} // namespace

RequestScope::RequestScope(Connection& c)
{
    served = &c;
}

RequestScope::~RequestScope()
{
    served = nullptr;
}

void noteRequestRouted(std::size_t declaredBodyLength)
{
    if (!served)
        return;
    served->routed = true;
    served->windowEnd = Connection::Time();
    served->windowBytes = 0;
    // Lengths past the largest body are refused anyway; no arithmetic on them.
    const std::size_t length = std::min(declaredBodyLength, Server::maxRequestBody);
    const auto bodyTime = std::chrono::milliseconds(length / (minBodyRate / 1000));
    served->deadline = std::chrono::steady_clock::now() + requestDeadline() + bodyTime;
}

void closeAfterReply()
{
    if (served)
        served->closeAfter = true;
}

bool currentRequestIsTls()
{
    return served && served->ssl;
}

void notePreAuthorized(bool writeAccess, const std::string& user)
{
    if (!served)
        return;
    served->preAuthorized = true;
    served->preAuthorizedWrite = writeAccess;
    served->preAuthorizedUser = user;
}

void noteReplyBody(std::shared_ptr<const void> keeper, const char* data, std::size_t size)
{
    if (!served)
        return;
    served->bodyKeeper = std::move(keeper);
    served->bodyData = data;
    served->bodySize = size;
}

bool preAuthorized(bool writeNeeded, std::string& user)
{
    if (!served || !served->preAuthorized || (writeNeeded && !served->preAuthorizedWrite))
        return false;
    user = served->preAuthorizedUser;
    return true;
}

} // namespace qv2::api
