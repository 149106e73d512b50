// The HTTP library's server with our own connection layer in place of its loop. The
// library restarts its read time-out on every byte and writes a reply for as long as the
// client takes to read it, so a client trickling its request, or never reading its reply,
// could hold a worker for ever; here each rule has its unit:
// - RequestLimits.h: the time and size every request and reply must keep, whatever its pace;
// - Connection.h: one connection, with ConnectionBuffers.h, what it holds of its input and
//   of its replies, and ConnectionIo.h, its reads and writes;
// - WaitingRoom.h: where connections of all listeners wait without a worker (for their
//   request, their turn to handshake, a free worker, their client to take a reply, or
//   their close after a refusal), and who gives way when the bounds of ConnectionLedger.h
//   are reached;
// - Handshakes.h: TLS handshakes, on threads of their own, fair by address;
// - HeadReader.h: when a request has come far enough to take a worker, framed as the
//   library frames it, and 100-continue;
// - WorkerPool.h: the workers that serve one request each, and ConnectionStream.h, the
//   library's view of the connection meanwhile;
// - RequestContext.h: what request handlers learn of, and ask of, their connection.
// The listening socket gets the system's largest backlog and no SO_REUSEPORT, so that a
// second listener on the same port fails instead of taking part of the clients.
//
// Included by the API's own sources only (it needs the library's header).
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "api/HttpLibrary.h"
#include "api/WorkerPool.h"

namespace qv2::api {

class WaitingRoom;

namespace detail {
// A bound socket for host and port with SO_REUSEADDR only; INVALID_SOCKET and the
// system's error text in error when that fails.
int bindListener(const std::string& host, int port, std::string& error);
} // namespace detail

// httplib::Server or httplib::SSLServer whose connections wait in room. room must outlive
// the server.
template <class Base>
class Guarded : public Base {
public:
    template <class... Args>
    explicit Guarded(WaitingRoom& room, Args&&... args) : Base(std::forward<Args>(args)...)
    {
        // Made by the library on the listener's thread as its accept loop starts.
        this->new_task_queue = [this, &room] {
            SSL_CTX* ctx = nullptr;
            if constexpr (std::is_base_of_v<httplib::SSLServer, Base>)
                ctx = this->ssl_context();
            pool = new WorkerPool(room, {&process, &this->svr_sock_, ctx, this->keep_alive_max_count_});
            return pool;
        };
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
    // Called by the pool's enqueue, on the listener's thread.
    bool process_and_close_socket(int sock) override
    {
        pool->accept(sock);
        return true;
    }

    WorkerPool* pool = nullptr;  // the listener's thread's
    const WorkerPool::ProcessRequest process = [this](httplib::Stream& stream, bool closeConnection,
                                                      bool& connectionClosed) {
        return this->process_request(stream, closeConnection, connectionClosed, nullptr);
    };
};

using GuardedServer = Guarded<httplib::Server>;
using GuardedSSLServer = Guarded<httplib::SSLServer>;

} // namespace qv2::api
