// The supervision view of the REST API.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qv2 {
class Quorvane;
}

namespace qv2::api {

// GET /api/supervision: the running supervisor with status, secrets masked unless the
// user may write; null (404) without one. Takes only the state lock, tried: the data lock
// guards none of it. status becomes 504 when the lock could not be had.
nlohmann::json supervisionReply(Quorvane& service, const std::string& username, int& status);

} // namespace qv2::api
