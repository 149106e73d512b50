// One HTTP(S) exchange with an appliance, through libcurl.
//
// Everything the appliance sends is bounded before it is kept: the status line and each
// header line (libcurl refuses a line past 100 KiB itself; we refuse far less), the number
// of header lines and their total bytes, the body (declared or streamed), and the whole
// exchange by a deadline. No thread is started per exchange: libcurl's own time-outs and
// a wake-up of its poll cut an exchange short.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace qv2::supervision::interface {

struct WebLimits;

struct WebRequest {
    std::string url;            // scheme, host, port and path
    std::string method;         // "GET" or "POST"
    std::string contentType;    // sent as Content-Type (POST) or Accept (GET)
    std::string body;           // POST only
    std::string cookie;         // sent as "cookie" when not empty
};

struct WebReply {
    bool answered = false;      // a status line and the whole answer came
    int status = 0;
    std::string setCookie;      // the first "set-cookie" value of the final answer
    std::string location;       // the first "location" value of the final answer
    std::string body;
    std::string errorText;      // when not answered
    bool tlsVerificationFailed = false;
};

// The error text of a failed exchange for libcurl's result code (one table).
std::string webErrorText(int curlCode);

class WebTransport {
public:
    // Null when libcurl could not be set up. Credentials empty: none are sent.
    static std::unique_ptr<WebTransport> create(const std::string& username, const std::string& password);
    ~WebTransport();
    WebTransport(const WebTransport&) = delete;
    WebTransport& operator=(const WebTransport&) = delete;

    // One request and its answer within limits and before deadline; ends early once
    // aborted is set and wake() has been called. Supervision thread.
    void exchange(const WebRequest& request, const WebLimits& limits, std::chrono::steady_clock::time_point deadline,
                  const std::atomic<bool>& aborted, WebReply& reply);
    // Server-certificate check for the following exchanges. Supervision thread.
    void verifyServer(bool on) { verify = on; }
    // Interrupts the running exchange, if any. Any thread.
    void wake();

private:
    WebTransport(std::string username, std::string password);

    const std::string username;
    const std::string password;
    bool verify = true;                    // supervision thread
    std::mutex activeMutex;                // leaf lock: never held across a network wait
    void* active = nullptr;                // activeMutex: the running exchange's multi handle
};

} // namespace qv2::supervision::interface
