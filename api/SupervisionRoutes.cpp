// The supervision view of the REST API.
#include "api/SupervisionRoutes.h"

#include "api/Secrets.h"
#include "core/Quorvane.h"

namespace qv2::api {

nlohmann::json supervisionReply(Quorvane& service, const std::string& username, int& status)
{
    if (!service.tryLockStateMutex(10)) {
        status = 504;
        return nullptr;
    }
    const User* user = service.findUser(username);
    // An unknown user gets the masked view, except in solo mode, where everyone counts as a
    // writer.
    const bool writer = service.isSoloMode() || (user && user->writeAccess);
    nlohmann::json reply = service.supervisionStatus();
    // The reply is a local value, so masking it needs no lock.
    service.stateMutex.unlock();
    return writer || reply.is_null() ? reply : maskSecrets(reply);
}

} // namespace qv2::api
