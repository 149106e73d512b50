/*
 * Joins a status and the fixed header lines into one complete HTTP/1.1 reply, as a string ready to
 * be written without the library.
 */
#include "api/ReplyHeaders.h"

#include <nlohmann/json.hpp>

#include "api/RequestLimits.h"
#include "api/Server.h"

namespace qv2::api {

// No host of our own web domain is named: the web UI is served by this server alone.
const std::array<HeaderLine, 7> defaultHeaders{{
    {"cache-control", "max-age=0, no-cache, no-store, must-revalidate"},
    {"pragma", "no-cache"},
    {"content-security-policy",
     "default-src 'self' ; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' "
     "'unsafe-inline';img-src 'self' data:; form-action 'self'; frame-ancestors 'self'"},
    {"strict-transport-security", "max-age=31536000; includeSubDomains"},
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "SAMEORIGIN"},
    {"x-xss-protection", "1; mode=block"},
}};

std::string closingReply(int status, bool withMessage)
{
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    for (const HeaderLine& header : defaultHeaders)
        reply.append(header.name).append(": ").append(header.value).append("\r\n");
    // Made ahead of the header lines that depend on it; without a message it stays empty, and the
    // reply declares a length of 0.
    const std::string body = withMessage ? nlohmann::json({{"message", reasonPhrase(status)}}).dump() : "";
    if (withMessage)
        reply += "Content-Type: application/json\r\n";
    // Retry-After takes whole seconds: 1 s gives "1". A constant in a finer unit would fail to
    // compile here rather than be rounded.
    if (status == 503)
        reply += "Retry-After: " + std::to_string(std::chrono::seconds(replyRetryAfter).count()) + "\r\n";
    return reply + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace qv2::api
