// What a request must pass once its request line and headers are in, before a byte of its
// body is read: a declared length that is a plain number within the route's bound, an
// Origin of our own when it changes state with Basic credentials, and credentials when it
// carries a body. A refused request is answered and its connection closed with the body
// unread, so that no client without credentials can make us hold its body, in memory or in
// a worker.
#include <cstdint>
#include <limits>

#include "api/HeaderText.h"
#include "api/HttpLibrary.h"
#include "api/RequestContext.h"
#include "api/RequestBody.h"
#include "api/Server.h"

namespace qv2::api {

namespace {

enum class Length { absent, valid, invalid };

// Content-Length as decimal digits only, saturated rather than wrapped; several headers
// must agree.
Length declaredLength(const httplib::Request& request, std::uint64_t& length)
{
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const auto range = request.headers.equal_range("Content-Length");
    if (range.first == range.second)
        return Length::absent;
    bool first = true;
    for (auto it = range.first; it != range.second; ++it) {
        const std::string& text = it->second;
        if (text.empty())
            return Length::invalid;
        std::uint64_t value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9')
                return Length::invalid;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            value = value > (most - digit) / 10 ? most : value * 10 + digit;
        }
        if (!first && value != length)
            return Length::invalid;
        length = value;
        first = false;
    }
    return Length::valid;
}

// scheme://host[:port], lower case, without the scheme's default port.
std::string normalOrigin(const std::string& origin)
{
    std::string text = headerText::lowerCase(origin);
    for (const char* defaultPort : {"http://:80", "https://:443"}) {
        const std::string_view entry(defaultPort);
        const auto colon = entry.find(':', entry.find("//"));
        const std::string_view scheme = entry.substr(0, colon);
        const std::string_view port = entry.substr(colon);
        if (text.rfind(scheme, 0) == 0 && text.size() > entry.size() - 1 &&
            text.compare(text.size() - port.size(), port.size(), port) == 0)
            text.resize(text.size() - port.size());
    }
    return text;
}

bool changesState(const std::string& method)
{
    return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

// A browser names the page that sent a request in Origin; curl and scripts send none. The
// service's own origin is the address it was reached at.
bool ownOrigin(const httplib::Request& request)
{
    const std::string host = request.get_header_value("Host");
    if (host.empty())
        return false;
    const std::string own = std::string(currentRequestIsTls() ? "https://" : "http://") + host;
    return normalOrigin(request.get_header_value("Origin")) == normalOrigin(own);
}

// Only Basic credentials are attached by a browser of its own accord, to a request another
// site's page makes. The web UI's "webUI" form is set by its script, which no other site's
// page can do without a preflight that is never granted, and a log-in answers its token in
// the body: neither can be forged across sites, and both must pass a reverse proxy that
// names itself in Origin.
bool crossSiteWrite(const httplib::Request& request)
{
    if (!changesState(request.method) || !request.has_header("Origin"))
        return false;
    const std::string* authorization = authorizationHeader(request);
    if (!authorization || headerText::lowerCase(authorization->substr(0, 6)) != "basic ")
        return false;
    return !ownOrigin(request);
}

void refuse(const httplib::Request& request, httplib::Response& response, int status, bool logFailure,
            const std::string& message = "")
{
    response.status = status;
    response.set_header("Connection", "close");
    closeAfterReply();
    sendReply(request, response, nullptr, logFailure, message);
}

} // namespace

bool Server::refuseBeforeBody(const httplib::Request& request, httplib::Response& response)
{
    std::uint64_t length = 0;
    const Length declared = declaredLength(request, length);
    // Chunked bodies would be read without any length to bound them.
    if (declared == Length::invalid || request.has_header("Transfer-Encoding")) {
        refuse(request, response, declared == Length::invalid ? 400 : 411, true);
        return true;
    }
    if (declared == Length::valid && length > maxBodySize(request.method, request.path)) {
        refuse(request, response, 413, true, bodyBoundMessage(request.method, request.path));
        return true;
    }
    if (crossSiteWrite(request)) {
        refuse(request, response, 403, true, "Request from another origin refused");
        return true;
    }
    // The log-in and log-out commands carry their credentials in the body or need none;
    // every other body, read or not, comes only from a client that may send it.
    const bool changePassword = request.path == "/api/commands/changePassword";
    const bool credentialsInBody =
        request.method == "POST" && (request.path == "/api/commands/login" || request.path == "/api/commands/logout");
    if (length == 0 || credentialsInBody)
        return false;
    std::string user;
    if (preAuthorized(false, user))
        return false;  // checked already, when the client asked whether to send its body
    const bool writeNeeded = bodyIsRead(request.method) && !changePassword;
    if (!authorize(request, response, writeNeeded, &user)) {
        // The routes answer a refused password change without the generic error line.
        refuse(request, response, response.status, !changePassword);
        return true;
    }
    notePreAuthorized(writeNeeded, user);
    response.status = -1;
    return false;
}

} // namespace qv2::api
