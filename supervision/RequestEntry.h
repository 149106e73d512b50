// One HTTP request of a supervision query as it was sent: the request log of an interface
// and the "requests" of a response.
#pragma once

#include <time.h>

#include <string>

#include <nlohmann/json.hpp>

namespace qv2::supervision::interface {

struct RequestEntry {
    timespec timestamp{};      // real time the request was handed to the client
    std::string method;        // "GET" or "POST"
    std::string contentType;   // sent as "Accept" with a GET
    std::string path;          // the path while built; base URL and path once sent
    nlohmann::json body;       // a POST's body; null for a GET

    // {"body", "contentType", "method", "path", "timestamp" (seconds)}.
    nlohmann::json toJson() const;
};

} // namespace qv2::supervision::interface
