// The HTTP(S) client of an appliance interface and its query loop.
#include "supervision/WebAPI.h"

#include <strings.h>

#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "supervision/Appliance.h"
#include "supervision/JsonRead.h"

namespace qv2::supervision::interface {

namespace {

// Runs the queries of an appliance's web interface: it builds a client from the configured
// address, port and login, sends requests and checks each answer before it counts as a result.
// query gets each request from the subclass through buildRequest, passes it to send, which follows
// redirects on the same origin, and gives the parsed JSON to parseResponse; the first failure ends
// the query with an error text. Client and cookie outlive a query, so the next one reuses them.
// abort sets a flag and wakes the client under clientMutex; queries then fail until clearAbort is
// called.
struct AuthTypeRow {
    std::int32_t type;
    const char* name;
};
constexpr AuthTypeRow authTypeRows[] = {
    {AuthType::disabled, "Disabled"},
    {AuthType::basicAuth, "BasicAuth"},
};

constexpr const char* abortedText = "Query aborted";

bool isWebRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The path of a redirect target on the same scheme, host and port; empty otherwise.
std::string sameOriginPath(const std::string& location, const std::string& baseUrl)
{
    // A single leading slash is a path on the same server; "//host/x" names another host and must
    // not pass as a path.
    if (location.rfind("/", 0) == 0 && location.rfind("//", 0) != 0)
        return location;
    if (location.size() <= baseUrl.size() || strncasecmp(location.c_str(), baseUrl.c_str(), baseUrl.size()) != 0)
        return {};
    const std::string rest = location.substr(baseUrl.size());
    return rest.rfind("/", 0) == 0 ? rest : std::string();
}

// "host:port" for a URL; an IPv6 address goes in brackets, its zone's "%" encoded.
std::string urlAuthority(const std::string& host, std::uint16_t port)
{
    if (host.find(':') == std::string::npos || host.rfind("[", 0) == 0)
        return host + ":" + std::to_string(port);
    // For example "fe80::1%eth0" with port 443 becomes "[fe80::1%25eth0]:443".
    std::string bracketed = "[";
    for (char c : host)
        bracketed += c == '%' ? std::string("%25") : std::string(1, c);
    return bracketed + "]:" + std::to_string(port);
}

} // namespace

const char* authTypeName(std::int32_t type)
{
    for (const AuthTypeRow& row : authTypeRows)
        if (row.type == type)
            return row.name;
    return "invalid";
}

WebLimits& webLimits()
{
    static WebLimits limits;
    return limits;
}

WebAPI::WebAPI(Appliance* owner, const nlohmann::json& interfaceObject, std::int32_t type)
    : Interface(owner, type), Login(interfaceObject)
{
    fromJson(interfaceObject);
    chargeMemory(sizeof(WebAPI));
}

WebAPI::~WebAPI()
{
    releaseClient();
    unchargeMemory(sizeof(WebAPI));
}

void WebAPI::fromJson(const nlohmann::json& interfaceObject)
{
    const nlohmann::json* config = findMember(interfaceObject, "config");
    if (!config || !config->is_object())
        return;
    readFlag(*config, "https", https);
    // The default port follows the scheme, so https has to be read first; a "port" entry then
    // replaces it.
    port = https ? 443 : 80;
    std::uint64_t number = 0;
    if (readUnsigned(*config, "port", number))
        port = static_cast<std::uint16_t>(number);
    std::string name;
    // Reset first, so that a missing or unknown name leaves the type invalid and valid() refuses
    // the interface. Names match without regard to case.
    authType = AuthType::invalid;
    if (readText(*config, "authType", name))
        for (const AuthTypeRow& row : authTypeRows)
            if (strcasecmp(name.c_str(), row.name) == 0)
                authType = row.type;
}

bool WebAPI::valid() const
{
    // The login counts only when authentication is on; with "Disabled" an empty user name is
    // acceptable.
    return type != InterfaceType::invalid && authType != AuthType::invalid &&
           (authType == AuthType::disabled || Login::valid());
}

nlohmann::json WebAPI::toJson(bool withStatus) const
{
    nlohmann::json config = {{"https", https}, {"port", port}, {"authType", authTypeName(authType)}};
    if (authType != AuthType::disabled)
        Login::toJson(config);
    if (withStatus && https)
        config["sslVerified"] = sslVerified.load();
    return wrapConfig(std::move(config));
}

void WebAPI::releaseClient()
{
    // The client is moved out under the lock and destroyed after the lock is released, so abort()
    // never waits for its destruction.
    std::unique_ptr<WebTransport> old;
    {
        std::lock_guard guard(clientMutex);
        old = std::move(client);
    }
}

void WebAPI::abort()
{
    // The flag is set before the wake-up: a transfer woken first could still read false and go
    // back to its poll.
    aborted = true;
    std::lock_guard guard(clientMutex);
    if (client)
        client->wake();
}

void WebAPI::clearAbort()
{
    aborted = false;
}

bool WebAPI::ensureClient(std::string& errorText)
{
    // An existing client is kept as it is. The base URL, host and credentials are taken when the
    // client is made, so changed settings need releaseClient() before they fully apply.
    std::lock_guard guard(clientMutex);
    if (client)
        return true;
    sslVerified = false;
    const std::string& host = owner ? owner->address : std::string();
    baseUrl = std::string(https ? "https" : "http") + "://" + host + ":" + std::to_string(port);
    if (authType != AuthType::disabled && authType != AuthType::basicAuth) {
        errorText = "Web API client could not be created";
        return false;
    }
    hostAndPort = urlAuthority(host, port);
    std::unique_ptr<WebTransport> made = authType == AuthType::basicAuth ? WebTransport::create(username, password)
                                                                         : WebTransport::create({}, {});
    if (!made) {
        errorText = "Web API client could not be created";
        return false;
    }
    made->verifyServer(https);
    client = std::move(made);
    // Tells that the certificate check is switched on, before any handshake has taken place; query
    // clears it when verification fails.
    sslVerified = https;
    qlog().info("Successfully created Web API client %s (%s)", baseUrl.c_str(),
                authType == AuthType::basicAuth ? "BasicAuth" : "no auth");
    return true;
}

void WebAPI::send(const RequestEntry& entry, const std::string& cookieHeader, WebReply& reply)
{
    const WebLimits& limits = webLimits();
    // One deadline covers the request and all its redirects; a further hop gets just the time that
    // is left.
    const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
    WebRequest request;
    request.method = entry.method;
    request.contentType = entry.contentType;
    request.cookie = cookieHeader;
    // Invalid UTF-8 in the body is replaced, where dump would otherwise throw.
    if (entry.method == "POST")
        request.body = entry.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string origin = std::string(https ? "https" : "http") + "://" + hostAndPort;
    std::string path = entry.path;
    std::string setCookie;  // the last one any hop sent
    for (unsigned hop = 0;; ++hop) {
        request.url = origin + path;
        client->exchange(request, limits, deadline, aborted, reply);
        // exchange clears the reply on each hop, so a cookie set by a redirect answer is carried
        // over here. Without this, a login that sets its cookie and then redirects would lose it.
        if (reply.setCookie.empty())
            reply.setCookie = setCookie;
        setCookie = reply.setCookie;
        // With maxRedirects at 5, hops 0 to 5 allow six exchanges; a redirect in the sixth answer
        // goes back to the caller as it is, and query reports its status code.
        if (!reply.answered || !isWebRedirect(reply.status) || hop >= limits.maxRedirects)
            return;
        const std::string next = sameOriginPath(reply.location, baseUrl);
        if (next.empty())
            return;
        path = next;
    }
}

bool WebAPI::query(std::uint64_t sequenceId, std::string& errorText)
{
    if (!ensureClient(errorText))
        return false;
    requests.clear();
    while (static_cast<std::int32_t>(requests.size()) < requestsPerQuery) {
        RequestEntry entry;
        buildRequest(entry, sequenceId);
        // The subclass signals that it has nothing usable to send by leaving the method, path or
        // POST body empty.
        if (entry.method.empty() || entry.path.empty() || (entry.method == "POST" && isEmptyJson(entry.body))) {
            errorText = "Invalid path or request";
            return false;
        }
        errorText.clear();
        entry.timestamp = supervisionClock().realtime();
        WebReply answer;
        if (!aborted)
            send(entry, cookie, answer);
        // Checked again after the exchange, so an answer that raced with abort() is dropped:
        // neither the request nor its cookie is recorded.
        if (aborted) {
            errorText = abortedText;
            return false;
        }
        // send needs the bare path, so the full URL for the record is put together afterwards. The
        // entry is stored before the answer is judged: failed requests stay in the list, and
        // parseResponse already finds its own request there.
        entry.path = baseUrl + entry.path;
        requests.push_back(std::move(entry));
        if (!answer.setCookie.empty()) {
            cookie = answer.setCookie;
            // The NX-API session token alone; attributes would be sent back as cookies.
            if (cookie.rfind("nxapi_auth", 0) == 0)
                cookie = cookie.substr(0, cookie.find(';'));
        }
        if (!answer.answered) {
            errorText = answer.errorText;
            if (answer.tlsVerificationFailed) {
                // Appliances mostly carry self-signed certificates: check once, then trust.
                errorText += ", disabling verification...";
                // This query still fails; the changed setting serves the next one. The lock and
                // the null check are needed because releaseClient can take the client away. A
                // newly created client starts with verification on again.
                std::lock_guard guard(clientMutex);
                if (client)
                    client->verifyServer(false);
                sslVerified = false;
            }
            return false;
        }
        if (answer.status != 200) {
            errorText = "Status code " + std::to_string(answer.status);
            return false;
        }
        nlohmann::json parsed;
        if (!parseBoundedJson(answer.body, parsed, webLimits().maxDepth)) {
            errorText = "Invalid response (not in a valid JSON format)";
            return false;
        }
        // An empty result means that the answer does not belong to the request; it has then
        // already replaced the previous lastResult.
        lastResult = parseResponse(parsed, sequenceId);
        if (isEmptyJson(lastResult)) {
            errorText = "Invalid response (not relatable to our request)";
            return false;
        }
    }
    return true;
}

} // namespace qv2::supervision::interface
