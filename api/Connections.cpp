#include "api/Connections.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace qv2::api {

namespace {

using Clock = std::chrono::steady_clock;

// Per read or write once the request's own deadline no longer applies, as the library's.
constexpr auto ioTimeout = std::chrono::seconds(5);
// How long a new connection that has sent nothing keeps its worker while others wait.
constexpr auto firstByteSlice = std::chrono::milliseconds(20);
// What a refused client may still send before its connection is closed.
constexpr auto drainTime = std::chrono::milliseconds(250);
constexpr std::size_t maxDrain = 1024 * 1024;
constexpr auto drainPause = std::chrono::milliseconds(20);
// How often a connection idle between requests looks whether the server is stopping.
constexpr auto stopCheck = std::chrono::milliseconds(100);

std::atomic<std::int64_t> deadlineMs{5000};

struct Connection {
    int sock = -1;
    SSL* ssl = nullptr;
    const std::atomic<int>* listenSocket = nullptr;  // INVALID_SOCKET once the server stops
    Clock::time_point deadline;
    bool routed = false;       // the current request has reached routing
    bool failed = false;       // time, rate or header size exceeded, or stopping: close
    bool closeAfter = false;   // close once the reply is out
    std::size_t headerBytes = 0;
    // The body's current rate window: when it ends (none before the body's first read) and
    // what it has brought so far.
    Clock::time_point windowEnd;
    std::size_t windowBytes = 0;
    // Credentials checked before the body: for which access, and whose.
    bool preAuthorized = false;
    bool preAuthorizedWrite = false;
    std::string preAuthorizedUser;
    char buffer[4096];
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Set while a worker serves a connection; the pre-routing handler runs on that worker.
thread_local Connection* current = nullptr;
// When the job a worker runs was queued: the connection's accept time.
thread_local Clock::time_point queuedAt;
class WorkerPool;
// The pool whose worker this thread is.
thread_local WorkerPool* currentPool = nullptr;

// Waits until sock is ready for events; false when limit passes first, on an error, or,
// with listenSocket, when the server stops listening.
bool waitFor(int sock, short events, Clock::time_point limit, const std::atomic<int>* listenSocket = nullptr)
{
    for (;;) {
        const auto now = Clock::now();
        if (now >= limit || (listenSocket && *listenSocket == INVALID_SOCKET))
            return false;
        auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now) + std::chrono::milliseconds(1);
        if (listenSocket && slice > stopCheck)
            slice = stopCheck;
        pollfd p{sock, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
        if (n > 0)
            return true;  // readable, writable, or closed/erroneous: the next call says which
        if (n < 0 && errno != EINTR)
            return false;
    }
}

void addressText(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port)
{
    if (address.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    else if (address.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    else
        return;
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) == 0)
        ip = host;
}

class ConnectionStream : public httplib::Stream {
public:
    explicit ConnectionStream(Connection& connection) : c(connection) {}

    bool buffered() const { return c.begin < c.end || (c.ssl && SSL_pending(c.ssl) > 0); }

    bool is_readable() const override { return buffered() || waitFor(c.sock, POLLIN, readLimit()); }
    bool is_writable() const override { return waitFor(c.sock, POLLOUT, Clock::now() + ioTimeout); }

    ssize_t read(char* ptr, size_t size) override
    {
        if (c.failed)
            return -1;
        if (c.begin == c.end) {
            const ssize_t n = fill();
            if (n <= 0)
                return n;
        }
        const std::size_t n = std::min(size, c.end - c.begin);
        if (!c.routed && (c.headerBytes += n) > maxHeaderBytes) {
            c.failed = true;
            return -1;
        }
        if (c.routed)
            c.windowBytes += n;
        std::memcpy(ptr, c.buffer + c.begin, n);
        c.begin += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        const auto limit = Clock::now() + ioTimeout;
        const int length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
        for (;;) {
            short waitEvents = POLLOUT;
            if (c.ssl) {
                const int n = SSL_write(c.ssl, ptr, length);
                if (n > 0)
                    return n;
                const int error = SSL_get_error(c.ssl, n);
                if (error == SSL_ERROR_WANT_READ)
                    waitEvents = POLLIN;
                else if (error != SSL_ERROR_WANT_WRITE)
                    return -1;
            } else {
                const ssize_t n = ::send(c.sock, ptr, size, MSG_NOSIGNAL);
                if (n >= 0)
                    return n;
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return -1;
            }
            if (!waitFor(c.sock, waitEvents, limit, c.listenSocket))
                return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(c.sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            addressText(address, length, ip, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(c.sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            addressText(address, length, ip, port);
    }

    int socket() const override { return c.sock; }

private:
    // The request's deadline bounds every wait, and while a body comes the end of its
    // current rate window too.
    Clock::time_point readLimit() const
    {
        auto limit = Clock::now() + ioTimeout;
        if (c.deadline < limit)
            limit = c.deadline;
        if (c.routed && c.windowEnd != Clock::time_point() && c.windowEnd < limit)
            limit = c.windowEnd;
        return limit;
    }

    // While a body comes: every window that has ended must have brought its minimum.
    bool bodyRateKept()
    {
        if (!c.routed)
            return true;
        const auto now = Clock::now();
        if (c.windowEnd == Clock::time_point()) {
            c.windowEnd = now + bodyWindow;
            c.windowBytes = 0;
        }
        while (now >= c.windowEnd) {
            if (c.windowBytes < minWindowBytes)
                return false;
            c.windowBytes = 0;
            c.windowEnd += bodyWindow;
        }
        return true;
    }

    ssize_t fill()
    {
        c.begin = c.end = 0;
        for (;;) {
            if (!bodyRateKept()) {
                c.failed = true;
                return -1;
            }
            const auto limit = readLimit();
            short waitEvents = POLLIN;
            if (c.ssl) {
                const int n = SSL_read(c.ssl, c.buffer, sizeof c.buffer);
                if (n > 0) {
                    c.end = static_cast<std::size_t>(n);
                    return n;
                }
                const int error = SSL_get_error(c.ssl, n);
                if (error == SSL_ERROR_ZERO_RETURN)
                    return 0;
                if (error == SSL_ERROR_WANT_WRITE)
                    waitEvents = POLLOUT;
                else if (error != SSL_ERROR_WANT_READ)
                    return -1;
            } else {
                const ssize_t n = ::recv(c.sock, c.buffer, sizeof c.buffer, 0);
                if (n >= 0) {
                    c.end = static_cast<std::size_t>(n);
                    return n;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return -1;
            }
            if (!waitFor(c.sock, waitEvents, limit, c.listenSocket)) {
                const auto now = Clock::now();
                if (now >= c.deadline || *c.listenSocket == INVALID_SOCKET)
                    c.failed = true;
                if (c.routed && now >= c.windowEnd && !c.failed)
                    continue;  // the window ended: judged at the top
                return -1;
            }
        }
    }

    Connection& c;
};

bool handshake(Connection& c)
{
    for (;;) {
        const int n = SSL_accept(c.ssl);
        if (n == 1)
            return true;
        const int error = SSL_get_error(c.ssl, n);
        short events = 0;
        if (error == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (error == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else
            return false;
        if (!waitFor(c.sock, events, c.deadline, c.listenSocket))
            return false;
    }
}

// Whether a new connection has given a worker something to do right now: for HTTP any
// byte (or its close), for TLS a whole first record (the client's hello), so that a
// handshake begun and stalled keeps no worker while others wait either.
bool startedNow(int sock, bool tls)
{
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if (!tls)
        return true;
    constexpr std::size_t recordHeader = 5;
    thread_local unsigned char record[recordHeader + 16384];
    const ssize_t n = ::recv(sock, record, sizeof record, MSG_PEEK | MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(recordHeader))
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);  // closed or failed: done soon
    const std::size_t length = (std::size_t(record[3]) << 8) | record[4];
    return static_cast<std::size_t>(n) >= std::min(recordHeader + length, sizeof record);
}

// Whether the socket holds a whole request line and header section already.
bool wholeRequestWaiting(int sock)
{
    std::string bytes(maxHeaderBytes, '\0');
    const ssize_t n = ::recv(sock, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    return n > 0 && std::string_view(bytes.data(), static_cast<std::size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

// After a refusal the client may still be sending the body it was refused; closing with
// unread bytes would reset the connection and could destroy the reply on its way. Reads
// and drops what comes for a short moment, bounded in time and size, and stops as soon as
// the client pauses: a trickling client costs its worker no more than one pause.
void drainBeforeClose(int sock)
{
    ::shutdown(sock, SHUT_WR);
    const auto limit = Clock::now() + drainTime;
    std::size_t drained = 0;
    char buffer[16384];
    while (drained < maxDrain && waitFor(sock, POLLIN, std::min(limit, Clock::now() + drainPause))) {
        const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return;
        drained += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

class WorkerPool : public httplib::ThreadPool {
public:
    WorkerPool() : httplib::ThreadPool(workerThreads) {}

    void enqueue(std::function<void()> fn) override { enqueueAt(std::move(fn), Clock::now()); }

    // Queues fn as if it had been queued at the given time.
    void enqueueAt(std::function<void()> fn, Clock::time_point at)
    {
        ++waiting;
        httplib::ThreadPool::enqueue([this, fn = std::move(fn), at] {
            --waiting;
            queuedAt = at;
            currentPool = this;
            fn();
        });
    }

    // Jobs queued and not yet started.
    std::atomic<int> waiting{0};
};

} // namespace

std::chrono::milliseconds requestDeadline()
{
    return std::chrono::milliseconds(deadlineMs.load());
}

void setRequestDeadline(std::chrono::milliseconds deadline)
{
    deadlineMs = deadline.count();
}

void noteRequestRouted(std::size_t declaredBodyLength)
{
    if (!current)
        return;
    current->routed = true;
    current->windowEnd = Clock::time_point();
    current->windowBytes = 0;
    // Lengths past the largest body are refused anyway; no arithmetic on them.
    const std::size_t length = std::min(declaredBodyLength, Server::maxRequestBody);
    const auto bodyTime = std::chrono::milliseconds(length / (minBodyRate / 1000));
    current->deadline = Clock::now() + requestDeadline() + bodyTime;
}

bool currentRequestIsTls()
{
    return current && current->ssl;
}

void notePreAuthorized(bool writeAccess, const std::string& user)
{
    if (!current)
        return;
    current->preAuthorized = true;
    current->preAuthorizedWrite = writeAccess;
    current->preAuthorizedUser = user;
}

bool preAuthorized(bool writeNeeded, std::string& user)
{
    if (!current || !current->preAuthorized || (writeNeeded && !current->preAuthorizedWrite))
        return false;
    user = current->preAuthorizedUser;
    return true;
}

void closeAfterReply()
{
    if (current)
        current->closeAfter = true;
}

namespace detail {

httplib::TaskQueue* newWorkerPool()
{
    return new WorkerPool();
}

int bindListener(const std::string& host, int port, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int e = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0) {
        error = ::gai_strerror(e);
        return INVALID_SOCKET;
    }
    int sock = INVALID_SOCKET;
    for (const addrinfo* a = found; a && sock == INVALID_SOCKET; a = a->ai_next) {
        sock = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (sock == INVALID_SOCKET) {
            error = std::strerror(errno);
            continue;
        }
        // Rebinding after a restart despite connections in TIME_WAIT; never sharing the port.
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(sock, a->ai_addr, a->ai_addrlen) != 0 || ::listen(sock, SOMAXCONN) != 0) {
            error = std::strerror(errno);
            ::close(sock);
            sock = INVALID_SOCKET;
        }
    }
    ::freeaddrinfo(found);
    return sock;
}

void serveConnection(int sock, SSL_CTX* ctx, std::size_t keepAliveMax, const std::atomic<int>& listenSocket,
                     const ProcessRequest& process, std::function<void()> again)
{
    const auto acceptedAt = queuedAt == Clock::time_point() ? Clock::now() : queuedAt;
    queuedAt = Clock::time_point();
    const auto deadline = acceptedAt + requestDeadline();
    // Nothing sent yet: wait a moment, then make room for the connections queued behind.
    if (!startedNow(sock, ctx)) {
        WorkerPool* pool = currentPool;
        while (listenSocket != INVALID_SOCKET && Clock::now() < deadline && !startedNow(sock, ctx)) {
            if (pool && pool->waiting > 0) {
                pool->enqueueAt(std::move(again), acceptedAt);
                return;
            }
            pollfd p{sock, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0)
                std::this_thread::sleep_for(firstByteSlice);  // part of a hello: no busy wait
            else
                waitFor(sock, POLLIN, std::min(deadline, Clock::now() + firstByteSlice));
        }
    }
    Connection c;
    c.sock = sock;
    c.listenSocket = &listenSocket;
    c.deadline = deadline;
    // Queued past its deadline behind slower clients: an HTTP request that has arrived
    // whole is still served, anything less is closed unread, and so is every TLS
    // connection: its handshake would take a worker for yet another round trip.
    if (Clock::now() >= c.deadline && !ctx && wholeRequestWaiting(sock))
        c.deadline = Clock::now() + requestDeadline();
    // Never blocking: every wait is a poll bounded by the deadline.
    const int flags = ::fcntl(sock, F_GETFL);
    bool usable = flags >= 0 && ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
    if (usable && ctx) {
        c.ssl = SSL_new(ctx);
        usable = c.ssl && SSL_set_fd(c.ssl, sock) == 1 && Clock::now() < c.deadline && handshake(c);
    }
    ConnectionStream stream(c);
    for (std::size_t count = keepAliveMax; usable && count > 0; --count) {
        // Idle until the next request begins: within the deadline, and not past a stop.
        if (!stream.buffered() && !waitFor(sock, POLLIN, c.deadline, &listenSocket))
            break;
        c.routed = false;
        c.headerBytes = 0;
        c.preAuthorized = false;
        c.preAuthorizedUser.clear();
        bool connectionClosed = false;
        current = &c;
        const bool ok = process(stream, count == 1, connectionClosed);
        current = nullptr;
        if (!ok || connectionClosed || c.failed || c.closeAfter)
            break;
        c.deadline = Clock::now() + requestDeadline();
    }
    if (c.ssl) {
        SSL_shutdown(c.ssl);  // one attempt: a close_notify when the socket takes it
        SSL_free(c.ssl);
    }
    if (c.closeAfter)
        drainBeforeClose(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

} // namespace detail

} // namespace qv2::api
