// The HTTP and HTTPS side of both interface classes: connection settings, the client, the
// query loop, the session cookie, and the error texts of a failed request.
//
// Every answer is bounded before anything costly runs on it: a deadline per request
// (a peer dripping bytes defeats per-read time-outs), bounded status and header lines, a
// body cap, a nesting limit, no decompression, and redirects only to the same scheme, host
// and port (the client would otherwise send the Basic credentials to any host the
// appliance names). The exchanges themselves are WebTransport's (libcurl).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "supervision/Interface.h"
#include "supervision/Login.h"
#include "supervision/WebTransport.h"

namespace qv2::supervision::interface {

struct AuthType {
    enum : std::int32_t { invalid = -1, disabled = 0, basicAuth = 1 };
};
// "Disabled", "BasicAuth", "invalid" otherwise.
const char* authTypeName(std::int32_t type);

// Bounds of one request. Tests may shorten them before any query runs.
struct WebLimits {
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds readTimeout{10000};
    std::chrono::milliseconds writeTimeout{10000};
    std::chrono::milliseconds deadline{30000};  // whole request, answer included
    std::size_t maxBody = 16u << 20;
    std::size_t maxHeaderLine = 8192;          // status line or one header line, CRLF included
    std::size_t maxHeaderLines = 100;          // of one exchange, interim answers included
    std::size_t maxHeaderBytes = 64 * 1024;    // of one exchange, as the API server allows
    unsigned maxDepth = 64;
    unsigned maxRedirects = 5;
};
WebLimits& webLimits();

class WebAPI : public Interface, public Login {
public:
    WebAPI(Appliance* owner, const nlohmann::json& interfaceObject, std::int32_t type);
    ~WebAPI() override;

    void fromJson(const nlohmann::json& interfaceObject);
    bool valid() const override;
    bool query(std::uint64_t sequenceId, std::string& errorText) override;
    nlohmann::json toJson(bool withStatus) const override;
    void releaseClient() override;
    void abort() override;
    void clearAbort() override;

    // The next request of this query: method, content type, path and body.
    virtual void buildRequest(RequestEntry& entry, std::uint64_t sequenceId) = 0;
    // The query's result for one parsed answer; empty when it does not belong to the request.
    virtual nlohmann::json parseResponse(const nlohmann::json& answer, std::uint64_t sequenceId) = 0;

    bool https = true;
    std::uint16_t port = 443;
    std::int32_t authType = AuthType::invalid;
    std::string baseUrl;                      // supervision thread
    std::string cookie;                       // supervision thread
    std::atomic<bool> sslVerified{true};      // written by the supervision thread, read by status readers
    std::int32_t requestsPerQuery = 1;

protected:
    bool ensureClient(std::string& errorText);

private:
    // Sends one request, following redirects on the same origin.
    void send(const RequestEntry& entry, const std::string& cookieHeader, WebReply& reply);

    std::string hostAndPort;                  // for URLs: an IPv6 address in brackets
    std::mutex clientMutex;                   // guards the client pointer against abort()
    std::unique_ptr<WebTransport> client;     // clientMutex for the pointer
    std::atomic<bool> aborted{false};
};

} // namespace qv2::supervision::interface
