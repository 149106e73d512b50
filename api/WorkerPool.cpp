#include "api/WorkerPool.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "api/ConnectionIo.h"
#include "api/ConnectionStream.h"
#include "api/RequestContext.h"
#include "api/RequestLimits.h"
#include "api/WaitingRoom.h"

namespace qv2::api {

namespace {

// A reply that ends its connection (the library could not read its head, its request was
// cut, a body it left unread has not all come, or the client asked to close) says so in
// place of the library's keep-alive.
void sayClose(std::string& head)
{
    const std::size_t end = head.find("\r\n\r\n");
    const std::string_view part(head.data(), end == std::string::npos ? head.size() : end);
    if (part.find("\r\nConnection: close\r\n") != std::string_view::npos || part.ends_with("\r\nConnection: close"))
        return;
    const std::size_t keepAlive = part.find("\r\nKeep-Alive:");
    if (keepAlive == std::string_view::npos)
        return;
    const std::size_t lineEnd = head.find("\r\n", keepAlive + 2);
    head.replace(keepAlive + 2, lineEnd - keepAlive - 2, "Connection: close");
}

// A kept connection of an HTTP/1.0 client says so beside the library's keep-alive: such a
// client closes after every reply that does not.
void sayKeptAlive(std::string& head)
{
    const std::size_t end = head.find("\r\n\r\n");
    const std::size_t keepAlive = std::string_view(head.data(), end == std::string::npos ? 0 : end).find("\r\nKeep-Alive:");
    if (keepAlive != std::string_view::npos)
        head.insert(keepAlive + 2, "Connection: keep-alive\r\n");
}

} // namespace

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
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int port = 0;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        addressText(address, length, c->peer, port);
    // Small replies go out at once; never blocking: every wait is a poll bounded in time.
    const int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    boundSendQueue(sock);
    const int flags = ::fcntl(sock, F_GETFL);
    bool usable = flags >= 0 && ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
    if (usable && listener.tls) {
        c->ssl = SSL_new(listener.tls);
        usable = c->ssl && SSL_set_fd(c->ssl, sock) == 1;
        // An idle connection keeps no TLS buffers; a reply leaves record by record, from
        // wherever its bytes lie when the socket takes more.
        if (usable)
            SSL_set_mode(c->ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE
                                     | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    if (usable)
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
    Connection::Request& request = connection.request;
    ConnectionStream stream(connection);
    bool ok = *listener.listenSocket != INVALID_SOCKET && !closing();
    bool connectionClosed = false;
    if (ok) {
        // Reads wait by poll, bounded by the deadline; writes never wait.
        RequestScope scope(connection);
        ok = (*listener.process)(stream, connection.requestsLeft <= 1, connectionClosed);
    }
    // A body the waiting room gathers first: the request comes back once it is whole. What
    // the library answered of it (an interim 100 Continue) goes now.
    if (ok && request.bodyInRoom) {
        short want = 0;
        const bool sent = sendQueued(connection, want) >= 0 && connection.output.empty();
        connection.next = sent ? Connection::Next::body : Connection::Next::close;
        connection.abortive = !sent;
        room.admit(std::move(c));
        return;
    }
    // Nothing of a head the library could not read is read again as a request.
    if (ok && !request.routed)
        request.closeAfter = true;
    // Nor is a body it did not read (RequestBody.h): what of it has come is dropped; one
    // still coming ends the connection after the reply.
    if (ok && request.routed && !request.failed) {
        // Lengths past the largest body are never read; no arithmetic on them.
        const std::uint64_t body = std::min<std::uint64_t>(request.bodyLength, maxRequestBody + 1);
        const std::uint64_t declared = request.headLength + body;
        const std::uint64_t unread = declared > request.consumed ? declared - request.consumed : 0;
        if (unread <= connection.input.size())
            connection.input.consume(static_cast<std::size_t>(unread));
        else
            request.closeAfter = true;
    }
    // A request cut for its time or rate is answered, and its connection ends.
    Connection::Next after = Connection::Next::close;
    if (ok && !connectionClosed && !request.failed && !request.closeAfter && --connection.requestsLeft > 0)
        after = Connection::Next::request;
    else if (ok && (request.closeAfter || request.failed))
        after = Connection::Next::linger;
    if (ok && after != Connection::Next::request)
        connection.output.editHead(sayClose);
    else if (ok && request.oneZero)
        connection.output.editHead(sayKeptAlive);
    if (ok)
        connection.output.add(std::move(request.tail));
    // What the socket takes now goes; the rest waits for the client in the waiting room.
    short want = 0;
    if (!ok || sendQueued(connection, want) < 0) {
        connection.output.clear();
        after = Connection::Next::close;
    }
    connection.afterReply = after;
    connection.next = connection.output.empty() ? after : Connection::Next::reply;
    room.admit(std::move(c));
}

} // namespace qv2::api
