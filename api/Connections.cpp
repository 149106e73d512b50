#include "api/Connections.h"
#include "api/Ranges.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace qv2::api {

namespace {

using Clock = std::chrono::steady_clock;

// Per read or write once the request's own deadline no longer applies, as the library's.
constexpr auto ioTimeout = std::chrono::seconds(5);
// How often the waiting room looks for connections whose time is up.
constexpr auto sweepInterval = std::chrono::milliseconds(50);
// Replies are gathered up to this size and go out in one send: with the head and body
// sent apart, Nagle's algorithm would meet the client's delayed acknowledgement.
constexpr std::size_t writeGathering = 64 * 1024;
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
    bool handshaken = false;
    const std::atomic<int>* listenSocket = nullptr;  // INVALID_SOCKET once the server stops
    const detail::ProcessRequest* process = nullptr;
    std::string peer;               // the client's address, for the bound per address
    bool counted = false;           // in the bounds
    std::size_t requestsLeft = 0;   // on this connection, keep-alive included
    Clock::time_point deadline;
    Clock::time_point waitingSince; // in the waiting room: the oldest goes first
    bool continueSent = false;      // the waiting room answered "Expect: 100-continue"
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
    // Received and not yet consumed: input[begin, end()).
    std::string input;
    std::size_t begin = 0;
    // Written and not yet sent.
    std::string output;
};

// Set while a worker serves a connection; the pre-routing handler runs on that worker.
thread_local Connection* current = nullptr;
// When the job a worker runs was queued: the connection's accept time.
thread_local Clock::time_point queuedAt;
// The pool whose worker this thread is.
class WorkerPool;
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

// One receive into the free end of c.input, at most room bytes: the count, 0 at the end of
// the stream, -1 with want set to what to wait for (0: failed).
ssize_t receive(Connection& c, std::size_t room, short& want)
{
    const std::size_t old = c.input.size();
    c.input.resize(old + room);
    ssize_t n = -1;
    want = 0;
    if (c.ssl) {
        const int got = SSL_read(c.ssl, c.input.data() + old, static_cast<int>(std::min<std::size_t>(room, INT_MAX)));
        if (got > 0) {
            n = got;
        } else {
            const int error = SSL_get_error(c.ssl, got);
            if (error == SSL_ERROR_ZERO_RETURN)
                n = 0;
            else if (error == SSL_ERROR_WANT_READ)
                want = POLLIN;
            else if (error == SSL_ERROR_WANT_WRITE)
                want = POLLOUT;
        }
    } else {
        n = ::recv(c.sock, c.input.data() + old, room, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            want = POLLIN;
    }
    c.input.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return n;
}

// One send of what is at ptr: the count, or -1 with want set as for receive.
ssize_t sendSome(Connection& c, const char* ptr, std::size_t size, short& want)
{
    want = 0;
    if (c.ssl) {
        const int n = SSL_write(c.ssl, ptr, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
        if (n > 0)
            return n;
        const int error = SSL_get_error(c.ssl, n);
        if (error == SSL_ERROR_WANT_READ)
            want = POLLIN;
        else if (error == SSL_ERROR_WANT_WRITE)
            want = POLLOUT;
        return -1;
    }
    const ssize_t n = ::send(c.sock, ptr, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        want = POLLOUT;
    return n;
}

// Sends all of it within ioTimeout, waiting as the socket asks.
bool sendAll(Connection& c, const char* ptr, std::size_t size)
{
    const auto limit = Clock::now() + ioTimeout;
    while (size > 0) {
        short want = 0;
        const ssize_t n = sendSome(c, ptr, size, want);
        if (n > 0) {
            ptr += n;
            size -= static_cast<std::size_t>(n);
        } else if (want == 0 || !waitFor(c.sock, want, limit, c.listenSocket)) {
            return false;
        }
    }
    return true;
}

class ConnectionStream : public httplib::Stream {
public:
    explicit ConnectionStream(Connection& connection) : c(connection) {}

    bool buffered() const { return c.begin < c.input.size() || (c.ssl && SSL_pending(c.ssl) > 0); }

    bool is_readable() const override
    {
        return flush() && (buffered() || waitFor(c.sock, POLLIN, readLimit()));
    }
    bool is_writable() const override { return waitFor(c.sock, POLLOUT, Clock::now() + ioTimeout); }

    ssize_t read(char* ptr, size_t size) override
    {
        if (c.failed || !flush())
            return -1;
        if (c.begin == c.input.size()) {
            const ssize_t n = fill();
            if (n <= 0)
                return n;
        }
        const std::size_t n = std::min(size, c.input.size() - c.begin);
        if (!c.routed && (c.headerBytes += n) > maxHeaderBytes) {
            c.failed = true;
            return -1;
        }
        if (c.routed)
            c.windowBytes += n;
        std::memcpy(ptr, c.input.data() + c.begin, n);
        c.begin += n;
        return static_cast<ssize_t>(n);
    }

    // Gathered, so that a reply's head and body leave together.
    ssize_t write(const char* ptr, size_t size) override
    {
        if (c.output.size() + size <= writeGathering) {
            c.output.append(ptr, size);
            return static_cast<ssize_t>(size);
        }
        if (!flush() || !sendAll(c, ptr, size))
            return -1;
        return static_cast<ssize_t>(size);
    }

    // Sends what was gathered; false when the client does not take it in time.
    bool flush() const
    {
        if (c.output.empty())
            return true;
        const bool sent = sendAll(c, c.output.data(), c.output.size());
        c.output.clear();
        return sent;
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
        c.input.clear();
        c.begin = 0;
        for (;;) {
            if (!bodyRateKept()) {
                c.failed = true;
                return -1;
            }
            const auto limit = readLimit();
            short want = 0;
            const ssize_t n = receive(c, 16384, want);
            if (n >= 0)
                return n;
            if (want == 0)
                return -1;
            if (!waitFor(c.sock, want, limit, c.listenSocket)) {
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

std::string lowerCase(std::string_view text)
{
    std::string out(text);
    for (char& ch : out)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Digits only, within the type.
template <class Number>
bool decimal(std::string_view text, Number& out)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && text[0] != '-' && text[0] != '+' && error == std::errc() && end == text.data() + text.size();
}

// What the waiting room learns from a whole header section.
struct Head {
    std::size_t length = 0;        // of the header section, its blank line included
    std::uint64_t bodyLength = 0;  // as declared; 0 without, or when no plain number
    bool expectsContinue = false;
};

// Reads the header section at the start of text, and takes out the lines the library must
// not see: a Range it would answer 416 for instead of ignoring it, and, when drop100 is
// set, "Expect: 100-continue" (answered already). text shrinks accordingly.
Head readHead(std::string& text, std::size_t headLength, bool drop100)
{
    Head head;
    std::size_t line = text.find("\r\n") + 2;  // past the request line
    while (line + 2 <= headLength) {
        const std::size_t next = text.find("\r\n", line) + 2;
        const std::string_view header(text.data() + line, next - 2 - line);
        const auto colon = header.find(':');
        bool drop = false;
        if (colon != std::string_view::npos) {
            const std::string name = lowerCase(header.substr(0, colon));
            const std::string_view value = trimmed(header.substr(colon + 1));
            std::uint64_t length = 0;
            if (name == "content-length" && head.bodyLength == 0 && decimal(value, length))
                head.bodyLength = length;
            else if (name == "expect" && lowerCase(value) == "100-continue")
                head.expectsContinue = true, drop = drop100;
            else if (name == "range")
                drop = !wellFormedRange(value);
        }
        if (drop) {
            text.erase(line, next - line);
            headLength -= next - line;
        } else {
            line = next;
        }
    }
    head.length = headLength;
    return head;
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

// Connections that wait for a request, held by one thread that polls them all, so that
// a client costs no worker before its request line, headers and small body have come
// (over TLS: its handshake too), nor between the requests of a kept-alive connection.
// Once they have, the connection goes to a worker for that one request. A connection
// whose time is up is closed. One address holds at most maxPerAddress connections and
// all together at most maxOpen: past that, a new one takes the place of the one that has
// waited longest (of its address, or of all), and is refused when none waits.
class WorkerPool : public httplib::ThreadPool {
public:
    WorkerPool() : httplib::ThreadPool(workerThreads)
    {
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
            maxOpen = std::clamp<std::size_t>(files.rlim_cur / 2, 64, maxOpen);
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wakeFd;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
        poller = std::thread(&WorkerPool::pollLoop, this);
    }

    ~WorkerPool() override
    {
        stopPolling();
        ::close(wakeFd);
        ::close(epollFd);
    }

    void enqueue(std::function<void()> fn) override
    {
        httplib::ThreadPool::enqueue([this, fn = std::move(fn), at = Clock::now()] {
            queuedAt = at;
            currentPool = this;
            fn();
        });
    }

    void shutdown() override
    {
        stopPolling();
        httplib::ThreadPool::shutdown();
    }

    // Takes a connection that waits for its next request: a new one (counted against the
    // bounds) or one whose reply has gone out.
    void admit(std::unique_ptr<Connection> c, bool isNew)
    {
        {
            std::lock_guard lock(mutex);
            if (!stopped) {
                inbox.push_back({std::move(c), isNew});
                const std::uint64_t one = 1;
                [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
                return;
            }
        }
        closeConnection(std::move(c), false);
    }

    // Closes it and forgets it in the bound of its address.
    void closeConnection(std::unique_ptr<Connection> c, bool drain)
    {
        if (c->ssl) {
            if (c->handshaken)
                SSL_shutdown(c->ssl);  // one attempt: a close_notify when the socket takes it
            SSL_free(c->ssl);
        }
        if (drain)
            drainBeforeClose(c->sock);
        ::shutdown(c->sock, SHUT_RDWR);
        ::close(c->sock);
        if (!c->counted)
            return;
        std::lock_guard lock(mutex);
        if (const auto it = perAddress.find(c->peer); it != perAddress.end() && --it->second == 0)
            perAddress.erase(it);
        --open;
    }

private:
    struct Arrival {
        std::unique_ptr<Connection> connection;
        bool isNew = false;
    };
    enum class Progress { waiting, ready, done };

    void stopPolling()
    {
        {
            std::lock_guard lock(mutex);
            if (stopped)
                return;
            stopped = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
        poller.join();
    }

    void pollLoop()
    {
        auto nextSweep = Clock::now() + sweepInterval;
        for (;;) {
            epoll_event events[64];
            const int n = ::epoll_wait(epollFd, events, 64, static_cast<int>(sweepInterval.count()));
            std::vector<Arrival> arrived;
            bool stopping = false;
            {
                std::lock_guard lock(mutex);
                arrived.swap(inbox);
                stopping = stopped;
            }
            if (stopping) {
                for (Arrival& a : arrived)
                    closeConnection(std::move(a.connection), false);
                for (auto& [sock, c] : waiting)
                    closeConnection(std::move(c), false);
                waiting.clear();
                return;
            }
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == wakeFd) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] const auto r = ::read(wakeFd, &count, sizeof count);
                } else if (const auto it = waiting.find(events[i].data.fd); it != waiting.end()) {
                    advance(it->second);
                }
            }
            for (Arrival& a : arrived) {
                if (a.isNew && !makeRoom(*a.connection)) {
                    closeConnection(std::move(a.connection), false);
                    continue;
                }
                a.connection->waitingSince = Clock::now();
                const int sock = a.connection->sock;
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.fd = sock;
                ::epoll_ctl(epollFd, EPOLL_CTL_ADD, sock, &event);
                advance(waiting.emplace(sock, std::move(a.connection)).first->second);
            }
            if (const auto now = Clock::now(); now >= nextSweep) {
                nextSweep = now + sweepInterval;
                for (auto it = waiting.begin(); it != waiting.end();) {
                    auto next = std::next(it);
                    if (now >= it->second->deadline || *it->second->listenSocket == INVALID_SOCKET)
                        release(it, false);
                    it = next;
                }
            }
        }
    }

    // Counts a new connection in, first closing the one that has waited longest of its
    // address, or of all, when a bound is reached. False when there is no room.
    bool makeRoom(Connection& c)
    {
        std::size_t ofAddress = 0;
        std::size_t all = 0;
        {
            std::lock_guard lock(mutex);
            if (const auto it = perAddress.find(c.peer); it != perAddress.end())
                ofAddress = it->second;
            all = open;
        }
        for (const bool sameAddress : {true, false}) {
            if (sameAddress ? ofAddress < maxPerAddress : all < maxOpen)
                continue;
            auto oldest = waiting.end();
            for (auto it = waiting.begin(); it != waiting.end(); ++it)
                if ((!sameAddress || it->second->peer == c.peer)
                    && (oldest == waiting.end() || it->second->waitingSince < oldest->second->waitingSince))
                    oldest = it;
            if (oldest == waiting.end())
                return false;
            release(oldest, false);
        }
        std::lock_guard lock(mutex);
        ++perAddress[c.peer];
        ++open;
        c.counted = true;
        return true;
    }

    // Out of the waiting room: to a worker for its request, or closed.
    void release(std::unordered_map<int, std::unique_ptr<Connection>>::iterator it, bool toWorker)
    {
        std::unique_ptr<Connection> c = std::move(it->second);
        waiting.erase(it);
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->sock, nullptr);
        if (!toWorker) {
            closeConnection(std::move(c), false);
            return;
        }
        httplib::ThreadPool::enqueue([this, shared = std::make_shared<std::unique_ptr<Connection>>(std::move(c))] {
            currentPool = this;
            serve(std::move(*shared));
        });
    }

    void advance(std::unique_ptr<Connection>& c)
    {
        short want = POLLIN;
        Progress progress = Progress::waiting;
        if (c->ssl && !c->handshaken) {
            const int n = SSL_accept(c->ssl);
            if (n == 1) {
                c->handshaken = true;
            } else {
                const int error = SSL_get_error(c->ssl, n);
                progress = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? Progress::waiting
                                                                                          : Progress::done;
                want = error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
            }
        }
        if (!c->ssl || c->handshaken)
            progress = gather(*c, want);
        const auto it = waiting.find(c->sock);
        if (progress != Progress::waiting) {
            release(it, progress == Progress::ready);
            return;
        }
        epoll_event event{};
        event.events = want == POLLOUT ? EPOLLOUT : EPOLLIN;
        event.data.fd = c->sock;
        ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c->sock, &event);
    }

    // Reads what has come, up to a header section and a small body; ready once they are in.
    static Progress gather(Connection& c, short& want)
    {
        constexpr std::size_t most = maxHeaderBytes + maxGatheredBody;
        for (;;) {
            if (const Progress p = judge(c); p != Progress::waiting)
                return p;
            const std::size_t held = c.input.size() - c.begin;
            if (held >= most)
                return Progress::done;  // a header section past its bound
            const ssize_t n = receive(c, std::min<std::size_t>(most - held, 16384), want);
            if (n == 0)
                return Progress::done;
            if (n < 0)
                return want == 0 ? Progress::done : Progress::waiting;
        }
    }

    // Whether the request at c.begin is in: its header section, and a body of at most
    // maxGatheredBody; a longer body is read by the worker once its credentials passed.
    static Progress judge(Connection& c)
    {
        if (c.begin > 0) {
            c.input.erase(0, c.begin);
            c.begin = 0;
        }
        const auto end = c.input.find("\r\n\r\n");
        if (end == std::string::npos)
            return Progress::waiting;
        std::string head = c.input.substr(0, end + 4);
        const std::size_t oldLength = head.size();
        Head parsed = readHead(head, oldLength, false);
        if (parsed.bodyLength > maxGatheredBody || parsed.bodyLength == 0) {
            c.input.replace(0, oldLength, head);
            return Progress::ready;
        }
        if (parsed.expectsContinue && !c.continueSent) {
            // The body is small: invited here, and the library never sees the question.
            static constexpr std::string_view invitation = "HTTP/1.1 100 Continue\r\n\r\n";
            short want = 0;
            if (sendSome(c, invitation.data(), invitation.size(), want) != static_cast<ssize_t>(invitation.size()))
                return Progress::done;
            c.continueSent = true;
        }
        if (c.input.size() - oldLength < parsed.bodyLength)
            return Progress::waiting;
        parsed = readHead(head, parsed.length, true);
        c.input.replace(0, oldLength, head);
        return Progress::ready;
    }

    // On a worker: one request, then back to the waiting room or closed.
    void serve(std::unique_ptr<Connection> c)
    {
        Connection& connection = *c;
        connection.routed = false;
        connection.headerBytes = 0;
        connection.preAuthorized = false;
        connection.preAuthorizedUser.clear();
        connection.continueSent = false;
        ConnectionStream stream(connection);
        bool ok = *connection.listenSocket != INVALID_SOCKET;
        bool connectionClosed = false;
        if (ok) {
            // Reads and writes wait by poll, bounded by the deadline.
            current = &connection;
            ok = (*connection.process)(stream, connection.requestsLeft <= 1, connectionClosed);
            current = nullptr;
            ok = stream.flush() && ok;
        }
        if (ok && !connectionClosed && !connection.failed && !connection.closeAfter && --connection.requestsLeft > 0) {
            connection.deadline = Clock::now() + requestDeadline();
            admit(std::move(c), false);
            return;
        }
        const bool drain = connection.closeAfter;
        closeConnection(std::move(c), drain);
    }

    std::mutex mutex;
    std::vector<Arrival> inbox;                       // mutex
    std::map<std::string, std::size_t> perAddress;    // mutex: open connections per address
    std::size_t open = 0;                             // mutex
    bool stopped = false;                             // mutex
    // The poller's own.
    std::unordered_map<int, std::unique_ptr<Connection>> waiting;
    std::size_t maxOpen = 4096;
    int wakeFd = -1;
    int epollFd = -1;
    std::thread poller;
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
                     const ProcessRequest& process)
{
    auto c = std::make_unique<Connection>();
    c->sock = sock;
    c->listenSocket = &listenSocket;
    c->process = &process;
    c->requestsLeft = keepAliveMax;
    const auto acceptedAt = queuedAt == Clock::time_point() ? Clock::now() : queuedAt;
    queuedAt = Clock::time_point();
    c->deadline = acceptedAt + requestDeadline();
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
    if (usable && ctx) {
        c->ssl = SSL_new(ctx);
        usable = c->ssl && SSL_set_fd(c->ssl, sock) == 1;
    }
    WorkerPool* pool = currentPool;
    if (!pool) {  // not on one of our workers: nowhere to wait
        ::close(sock);
        if (c->ssl)
            SSL_free(c->ssl);
        return;
    }
    if (!usable)
        c->deadline = Clock::time_point();  // closed at the first look
    pool->admit(std::move(c), true);
}

} // namespace detail

} // namespace qv2::api
