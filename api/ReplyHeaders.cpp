#include "api/ReplyHeaders.h"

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

std::string closingReply(int status)
{
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    for (const HeaderLine& header : defaultHeaders)
        reply.append(header.name).append(": ").append(header.value).append("\r\n");
    return reply + "Connection: close\r\nContent-Length: 0\r\n\r\n";
}

} // namespace qv2::api
