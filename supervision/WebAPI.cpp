// The HTTP(S) client of an appliance interface and its query loop.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "supervision/WebAPI.h"

#include <strings.h>

#include <condition_variable>
#include <functional>
#include <thread>

#include <httplib.h>

#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "supervision/Appliance.h"
#include "supervision/JsonRead.h"

namespace qv2::supervision::interface {

namespace {

struct AuthTypeRow {
    std::int32_t type;
    const char* name;
};
constexpr AuthTypeRow authTypeRows[] = {
    {AuthType::disabled, "Disabled"},
    {AuthType::basicAuth, "BasicAuth"},
};

struct WebErrorRow {
    httplib::Error error;
    const char* text;
};
constexpr WebErrorRow webErrorRows[] = {
    {httplib::Error::Success, "Success"},
    {httplib::Error::Unknown, "Unknown"},
    {httplib::Error::Connection, "Could not establish connection"},
    {httplib::Error::BindIPAddress, "Failed to bind IP address"},
    {httplib::Error::Read, "Failed to read connection"},
    {httplib::Error::Write, "Failed to write connection"},
    {httplib::Error::ExceedRedirectCount, "Maximum redirect count exceeded"},
    {httplib::Error::Canceled, "Connection handling canceled"},
    {httplib::Error::SSLConnection, "SSL connection failed"},
    {httplib::Error::SSLLoadingCerts, "SSL certificate loading failed"},
    {httplib::Error::SSLServerVerification, "SSL server verification failed"},
    {httplib::Error::UnsupportedMultipartBoundaryChars, "Unsupported HTTP multipart boundary characters"},
    {httplib::Error::Compression, "Compression failed"},
    {httplib::Error::ConnectionTimeout, "Connection timed out"},
};

constexpr const char* tooLargeText = "Response too large";
constexpr const char* abortedText = "Query aborted";

std::int64_t webMonotonicNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <typename Duration>
std::pair<time_t, time_t> webTimeoutParts(Duration d)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return {static_cast<time_t>(us / 1000000), static_cast<time_t>(us % 1000000)};
}

bool isWebRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The path of a redirect target on the same scheme, host and port; empty otherwise.
std::string sameOriginPath(const std::string& location, const std::string& baseUrl)
{
    if (location.rfind("/", 0) == 0 && location.rfind("//", 0) != 0)
        return location;
    if (location.size() <= baseUrl.size() || strncasecmp(location.c_str(), baseUrl.c_str(), baseUrl.size()) != 0)
        return {};
    const std::string rest = location.substr(baseUrl.size());
    return rest.rfind("/", 0) == 0 ? rest : std::string();
}

// Cuts a request short at its deadline, also while its headers still drip in, where the
// client's per-read time-outs never fire. Joined when the request ends.
class RequestDeadline {
public:
    RequestDeadline(std::chrono::steady_clock::time_point deadline, std::function<void()> cut)
        : watcher([this, deadline, cut = std::move(cut)] {
              std::unique_lock guard(mutex);
              if (!wake.wait_until(guard, deadline, [this] { return finished; })) {
                  passed = true;
                  guard.unlock();
                  cut();
              }
          })
    {
    }
    ~RequestDeadline()
    {
        {
            std::lock_guard guard(mutex);
            finished = true;
        }
        wake.notify_all();
        watcher.join();
    }
    bool hasPassed() const { return passed; }

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool finished = false; // mutex
    std::atomic<bool> passed{false};
    std::thread watcher;   // last: starts once the members above exist
};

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

std::string webErrorText(int error)
{
    for (const WebErrorRow& row : webErrorRows)
        if (static_cast<int>(row.error) == error)
            return row.text;
    return "Unknown";
}

struct WebAPI::Answer {
    bool answered = false;
    int status = 0;
    std::string setCookie;
    std::string body;
    std::string errorText;
    bool tlsVerificationFailed = false;
};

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
    port = https ? 443 : 80;
    std::uint64_t number = 0;
    if (readUnsigned(*config, "port", number))
        port = static_cast<std::uint16_t>(number);
    std::string name;
    authType = AuthType::invalid;
    if (readText(*config, "authType", name))
        for (const AuthTypeRow& row : authTypeRows)
            if (strcasecmp(name.c_str(), row.name) == 0)
                authType = row.type;
}

bool WebAPI::valid() const
{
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
    std::unique_ptr<httplib::ClientImpl> old;
    {
        std::lock_guard guard(clientMutex);
        old = std::move(client);
    }
}

void WebAPI::abort()
{
    aborted = true;
    std::lock_guard guard(clientMutex);
    if (client)
        client->stop();
}

void WebAPI::clearAbort()
{
    aborted = false;
}

bool WebAPI::ensureClient(std::string& errorText)
{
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
    // Built from host and port: the URL form refuses IPv6 literals.
    std::unique_ptr<httplib::ClientImpl> made;
    if (https) {
        auto tls = std::make_unique<httplib::SSLClient>(host, port);
        tls->enable_server_certificate_verification(true);
        made = std::move(tls);
    } else {
        made = std::make_unique<httplib::ClientImpl>(host, port);
    }
    const WebLimits& limits = webLimits();
    auto [cs, cu] = webTimeoutParts(limits.connectTimeout);
    made->set_connection_timeout(cs, cu);
    auto [rs, ru] = webTimeoutParts(limits.readTimeout);
    made->set_read_timeout(rs, ru);
    auto [ws, wu] = webTimeoutParts(limits.writeTimeout);
    made->set_write_timeout(ws, wu);
    made->set_follow_location(false);
    made->set_decompress(false);
    if (authType == AuthType::basicAuth)
        made->set_basic_auth(username, password);
    client = std::move(made);
    sslVerified = https;
    qlog().info("Successfully created Web API client %s (%s)", baseUrl.c_str(),
                authType == AuthType::basicAuth ? "BasicAuth" : "no auth");
    return true;
}

bool WebAPI::send(const RequestEntry& entry, const std::string& cookieHeader, Answer& answer)
{
    const WebLimits& limits = webLimits();
    const std::int64_t deadline =
        webMonotonicNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(limits.deadline).count();
    const auto stopAt = std::chrono::steady_clock::now() + limits.deadline;
    std::string path = entry.path;
    const std::string body = entry.method == "POST" ? entry.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                                    : std::string();
    for (unsigned hop = 0;; ++hop) {
        httplib::Request request;
        request.method = entry.method;
        request.path = path;
        if (!cookieHeader.empty())
            request.set_header("cookie", cookieHeader);
        if (entry.method == "POST") {
            request.body = body;
            request.set_header("Content-Type", entry.contentType);
        } else {
            request.set_header("Accept", entry.contentType);
        }
        bool tooLarge = false;
        bool late = false;
        answer.body.clear();
        request.content_receiver = [&](const char* data, std::size_t length, std::uint64_t, std::uint64_t) {
            if (answer.body.size() + length > limits.maxBody) {
                tooLarge = true;
                return false;
            }
            if (webMonotonicNow() > deadline) {
                late = true;
                return false;
            }
            answer.body.append(data, length);
            return true;
        };
        httplib::Response response;
        httplib::Error error = httplib::Error::Success;
        if (aborted) {
            answer.errorText = abortedText;
            return false;
        }
        bool sent;
        {
            const RequestDeadline guard(stopAt, [this] {
                std::lock_guard lock(clientMutex);
                if (client)
                    client->stop();
            });
            sent = client->send(request, response, error);
            late = late || guard.hasPassed();
        }
        if (aborted) {
            answer.errorText = abortedText;
            return false;
        }
        if (!sent) {
            answer.errorText = tooLarge ? tooLargeText : late ? "Connection timed out" : webErrorText(static_cast<int>(error));
            answer.tlsVerificationFailed = error == httplib::Error::SSLServerVerification;
            return false;
        }
        answer.answered = true;
        answer.status = response.status;
        if (response.has_header("set-cookie"))
            answer.setCookie = response.get_header_value("set-cookie");
        if (!isWebRedirect(response.status) || hop >= limits.maxRedirects)
            return true;
        const std::string next = sameOriginPath(response.get_header_value("location"), baseUrl);
        if (next.empty())
            return true;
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
        if (entry.method.empty() || entry.path.empty() || (entry.method == "POST" && isEmptyJson(entry.body))) {
            errorText = "Invalid path or request";
            return false;
        }
        errorText.clear();
        entry.timestamp = supervisionClock().realtime();
        Answer answer;
        send(entry, cookie, answer);
        if (answer.errorText == abortedText) {
            errorText = abortedText;
            return false;
        }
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
                std::lock_guard guard(clientMutex);
                if (client)
                    client->enable_server_certificate_verification(false);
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
        lastResult = parseResponse(parsed, sequenceId);
        if (isEmptyJson(lastResult)) {
            errorText = "Invalid response (not relatable to our request)";
            return false;
        }
    }
    return true;
}

} // namespace qv2::supervision::interface
