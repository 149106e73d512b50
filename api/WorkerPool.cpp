#include "api/WorkerPool.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "api/ConnectionIo.h"
#include "api/ConnectionStream.h"
#include "api/RequestContext.h"
#include "api/Server.h"
#include "api/WaitingRoom.h"

namespace qv2::api {

WorkerPool::WorkerPool(WaitingRoom& waitingRoom, const Listener& served)
    : httplib::ThreadPool(workerThreads), room(waitingRoom), listener(served)
{
    room.openListener(*this);
}

void WorkerPool::enqueue(std::function<void()> fn)
{
    fn();
}

void WorkerPool::shutdown()
{
    room.closeListener(*this);
    httplib::ThreadPool::shutdown();
}

void WorkerPool::accept(int sock)
{
    auto c = std::make_unique<Connection>();
    c->sock = sock;
    c->pool = this;
    c->listenSocket = listener.listenSocket;
    c->requestsLeft = listener.keepAliveMax;
    c->deadline = std::chrono::steady_clock::now() + requestDeadline();
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int port = 0;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        addressText(address, length, c->peer, port);
    // Small replies go out at once; never blocking: every wait is a poll bounded in time.
    const int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    const int flags = ::fcntl(sock, F_GETFL);
    bool usable = flags >= 0 && ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
    if (usable && listener.tls) {
        c->ssl = SSL_new(listener.tls);
        usable = c->ssl && SSL_set_fd(c->ssl, sock) == 1;
        // An idle connection keeps no TLS buffers.
        if (usable)
            SSL_set_mode(c->ssl, SSL_MODE_RELEASE_BUFFERS);
    }
    if (!usable) {
        closeSocket(*c);
        return;
    }
    room.admit(std::move(c));
}

void WorkerPool::serve(std::unique_ptr<Connection> c)
{
    httplib::ThreadPool::enqueue([this, shared = std::make_shared<std::unique_ptr<Connection>>(std::move(c))] {
        runRequest(std::move(*shared));
    });
}

void WorkerPool::runRequest(std::unique_ptr<Connection> c)
{
    Connection& connection = *c;
    connection.routed = false;
    connection.headerBytes = 0;
    connection.preAuthorized = false;
    connection.preAuthorizedUser.clear();
    connection.bodyKeeper.reset();
    connection.bodyData = nullptr;
    connection.bodySize = 0;
    connection.continueSent = false;
    ConnectionStream stream(connection);
    bool ok = *listener.listenSocket != INVALID_SOCKET && !closing();
    bool connectionClosed = false;
    if (ok) {
        // Reads and writes wait by poll, bounded by the deadline.
        RequestScope scope(connection);
        ok = (*listener.process)(stream, connection.requestsLeft <= 1, connectionClosed);
        ok = stream.flush() && ok;
    }
    connection.scanned = 0;
    if (ok && !connectionClosed && !connection.failed && !connection.closeAfter && --connection.requestsLeft > 0) {
        connection.deadline = std::chrono::steady_clock::now() + requestDeadline();
        connection.next = Connection::Next::request;
    } else {
        connection.next = connection.closeAfter ? Connection::Next::linger : Connection::Next::close;
    }
    room.admit(std::move(c));
}

} // namespace qv2::api
