#include "api/RequestBody.h"

#include "api/HttpLibrary.h"
#include "foundation/JsonInput.h"

namespace qv2::api {

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

struct BodyBound {
    const char* method;
    const char* pathPrefix;  // the first row whose method and prefix match counts
    std::size_t maxSize;
};

// Commands carry a few small fields; configurations and customisations are documents;
// uploads are capture files and images. A log-in needs a few hundred bytes: its body,
// read before any credentials, comes whole before it takes a worker (RequestLimits.h).
constexpr BodyBound bodyBounds[] = {
    {"POST", "/api/commands/login", 4 * KiB},
    {"POST", "/api/commands/logout", 4 * KiB},
    {"POST", "/api/commands/changePassword", 4 * KiB},
    {"POST", "/api/commands/", 64 * KiB},
    {"POST", "/api/files/", 64 * MiB},
    {"PUT", "/api/", 4 * MiB},
    {"", "", 64 * KiB},  // every other request: bodies it does not read anyway
};

// The methods whose body the library reads before routing; PRI is refused after it.
constexpr std::string_view readingMethods[] = {"POST", "PUT", "PATCH", "DELETE", "PRI"};

} // namespace

bool bodyIsRead(std::string_view method)
{
    for (const std::string_view reading : readingMethods)
        if (method == reading)
            return true;
    return false;
}

std::size_t maxBodySize(const std::string& method, const std::string& path)
{
    for (const BodyBound& bound : bodyBounds) {
        const bool methodMatches = bound.method[0] == '\0' || method == bound.method;
        if (methodMatches && path.rfind(bound.pathPrefix, 0) == 0)
            return bound.maxSize;
    }
    return 0;
}

bool bodyIsMultipart(const std::string& method, const std::string& path)
{
    return method == "POST" && path.rfind("/api/files/", 0) == 0;
}

std::string bodyBoundMessage(const std::string& method, const std::string& path)
{
    const std::size_t bound = maxBodySize(method, path);
    const bool mebibytes = bound >= MiB && bound % MiB == 0;
    return "Request body larger than " + std::to_string(mebibytes ? bound / MiB : bound / KiB)
           + (mebibytes ? " MiB" : " KiB") + ", the most a " + method + " of this path may carry";
}

bool parseRequestJson(const httplib::Request& request, httplib::Response& response, nlohmann::json& out,
                      bool emptyIsNull)
{
    if (request.body.empty() && emptyIsNull) {
        out = nullptr;
        return true;
    }
    if (parseJsonInput(request.body, out) == JsonInput::ok)
        return true;
    response.status = 400;
    return false;
}

} // namespace qv2::api
