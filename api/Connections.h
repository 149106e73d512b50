// How the API's listeners serve their connections, in place of the HTTP library's own
// loop. The library restarts its read time-out on every byte, so a client trickling its
// request could hold a worker for ever; here a connection waits in a waiting room polled
// by one thread, holding no worker, until its request line, headers and any body up to
// maxGatheredBody have come (over TLS: after its handshake, done there too), and between
// the requests of a kept-alive connection. Every request must arrive whole within a total
// deadline, whatever its pace:
// - request line, headers and a small body within requestDeadline of the moment the
//   connection was accepted, or, on a kept-alive connection, of the end of the previous
//   reply (the idle wait counts the same); a TLS handshake counts too;
// - the header section within maxHeaderBytes;
// - a longer body, read on a worker once its credentials passed, within a further
//   requestDeadline plus its declared length at minBodyRate, and at least minWindowBytes
//   in every bodyWindow while it comes, so that a trickle is cut within one window
//   whatever length it declared.
// A connection whose time is up is closed. One address holds a bounded number of
// connections, and all together too: a new one takes the place of the one that has waited
// longest. A reply goes out in one send where it fits, on a socket with TCP_NODELAY. Every
// wait ends when the server stops. The listening socket gets the system's largest backlog
// and no SO_REUSEPORT, so that a second listener on the same port fails instead of taking
// part of the clients.
//
// Included by the API's own sources only (it needs the library's header).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <type_traits>

#include "api/HttpLibrary.h"
#include "api/Server.h"

namespace qv2::api {

inline constexpr std::size_t maxHeaderBytes = 64 * 1024;
inline constexpr std::size_t minBodyRate = 64 * 1024;  // bytes per second
inline constexpr std::size_t workerThreads = 32;
// Connections one address may hold at once, waiting or served.
inline constexpr std::size_t maxPerAddress = 256;
inline constexpr auto bodyWindow = std::chrono::seconds(2);
inline constexpr std::size_t minWindowBytes = 16 * 1024;
// Bodies up to this length come whole before their request takes a worker.
inline constexpr std::size_t maxGatheredBody = 8 * 1024;

// Called by the pre-routing handler, on the worker that serves the request: the request
// has arrived up to its body, which now has its own allowance.
void noteRequestRouted(std::size_t declaredBodyLength);
// The connection closes once the current reply has gone out.
void closeAfterReply();
// Whether the current request came over TLS.
bool currentRequestIsTls();
// The credentials of the current request were checked before its body was read; the
// route's own check then takes this result instead of checking (and logging) again.
void notePreAuthorized(bool writeAccess, const std::string& user);
// True, with the user name, when the current request was authorised for this access.
bool preAuthorized(bool writeNeeded, std::string& user);

namespace detail {
using ProcessRequest = std::function<bool(httplib::Stream&, bool closeConnection, bool& connectionClosed)>;
// Takes one accepted socket into the waiting room of the worker pool this thread belongs
// to; from there its requests are served, each on a worker, until it closes. ctx: TLS,
// or null. process must outlive the pool.
void serveConnection(int sock, SSL_CTX* ctx, std::size_t keepAliveMax, const std::atomic<int>& listenSocket,
                     const ProcessRequest& process);
// A bound socket for host and port with SO_REUSEADDR only; INVALID_SOCKET and the
// system's error text in error when that fails.
int bindListener(const std::string& host, int port, std::string& error);
// Worker pool whose jobs remember when they were queued (the accept time).
httplib::TaskQueue* newWorkerPool();
} // namespace detail

// httplib::Server or httplib::SSLServer with the connection handling above.
template <class Base>
class Guarded : public Base {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : Base(std::forward<Args>(args)...)
    {
        this->new_task_queue = [] { return detail::newWorkerPool(); };
    }

    // Binds host and port without SO_REUSEPORT and listens with the system's largest
    // backlog (the library asks for 5); on false, error says why.
    bool bindWithBacklog(const std::string& host, int port, std::string& error)
    {
        const int sock = detail::bindListener(host, port, error);
        if (sock == INVALID_SOCKET)
            return false;
        this->svr_sock_ = sock;
        return true;
    }

private:
    bool process_and_close_socket(int sock) override
    {
        SSL_CTX* ctx = nullptr;
        if constexpr (std::is_base_of_v<httplib::SSLServer, Base>)
            ctx = this->ssl_context();
        detail::serveConnection(sock, ctx, this->keep_alive_max_count_, this->svr_sock_, process);
        return true;
    }

    const detail::ProcessRequest process = [this](httplib::Stream& stream, bool closeConnection,
                                                  bool& connectionClosed) {
        return this->process_request(stream, closeConnection, connectionClosed, nullptr);
    };
};

using GuardedServer = Guarded<httplib::Server>;
using GuardedSSLServer = Guarded<httplib::SSLServer>;

} // namespace qv2::api
