#include "api/WaitingRoom.h"

#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>

#include "api/ConnectionIo.h"
#include "api/HeadReader.h"
#include "api/WorkerPool.h"

namespace qv2::api {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the room looks for connections whose time is up.
constexpr auto sweepInterval = std::chrono::milliseconds(50);
// New connections handed over and not yet taken in; past this the listeners wait, and the
// kernel's backlog holds the rest without a descriptor.
constexpr std::size_t maxQueuedArrivals = 32;
// What a refused client may still send before its connection is closed.
constexpr auto lingerTime = std::chrono::milliseconds(250);
constexpr std::size_t maxLinger = 1024 * 1024;
// A connection's input buffer is given back past this, once its request has been served.
constexpr std::size_t keptInputCapacity = 4096;

LedgerLimits limitsFromFileLimit()
{
    LedgerLimits limits;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        limits.connections = connectionBound(files.rlim_cur);
    return limits;
}

} // namespace

WaitingRoom::WaitingRoom() : WaitingRoom(limitsFromFileLimit()) {}

WaitingRoom::WaitingRoom(const LedgerLimits& limits) : ledger(limits)
{
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;  // connection ids start at 1
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
    poller = std::thread(&WaitingRoom::run, this);
}

WaitingRoom::~WaitingRoom()
{
    {
        std::lock_guard lock(mutex);
        stopped = true;
    }
    wake();
    arrivalTaken.notify_all();
    listenerGone.notify_all();
    poller.join();
    // Steps still running come back to a stopped room, which closes them where they are.
    std::unique_ptr<Handshakes> steps;
    {
        std::lock_guard lock(mutex);
        steps = std::move(handshakes);
    }
    steps.reset();
    ::close(wakeFd);
    ::close(epollFd);
}

void WaitingRoom::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
}

void WaitingRoom::openListener(WorkerPool& pool)
{
    std::lock_guard lock(mutex);
    live[&pool] = 0;
    if (pool.tls() && !handshakes)
        handshakes = std::make_unique<Handshakes>(0, [this](std::unique_ptr<Connection> c) { admit(std::move(c)); });
}

void WaitingRoom::closeListener(WorkerPool& pool)
{
    pool.markClosing();
    std::unique_lock lock(mutex);
    listenersChanged = true;
    wake();
    listenerGone.wait(lock, [&] { return stopped || live[&pool] == 0; });
    live.erase(&pool);
}

void WaitingRoom::admit(std::unique_ptr<Connection> c)
{
    {
        std::unique_lock lock(mutex);
        if (!c->counted) {
            arrivalTaken.wait(lock, [this] { return stopped || queuedArrivals < maxQueuedArrivals; });
            if (!stopped && !c->pool->closing()) {
                c->id = ++lastId;
                ++live[c->pool];
                ++queuedArrivals;
                inbox.push_back(std::move(c));
            }
        } else if (!stopped) {
            inbox.push_back(std::move(c));
        }
    }
    if (!c) {
        wake();
        return;
    }
    if (c->counted)
        forget(*c);
    closeSocket(*c);
}

void WaitingRoom::run()
{
    auto nextSweep = SteadyClock::now() + sweepInterval;
    for (;;) {
        epoll_event events[256];
        const int n = ::epoll_wait(epollFd, events, 256, static_cast<int>(sweepInterval.count()));
        std::vector<std::unique_ptr<Connection>> arrived;
        bool stopping = false;
        bool listenerClosing = false;
        {
            std::lock_guard lock(mutex);
            arrived.swap(inbox);
            queuedArrivals = 0;
            stopping = stopped;
            listenerClosing = std::exchange(listenersChanged, false);
        }
        arrivalTaken.notify_all();
        if (stopping) {
            for (auto& c : arrived)
                closeSocket(*c);
            for (auto& [id, c] : waiting)
                closeSocket(*c);
            waiting.clear();
            return;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto r = ::read(wakeFd, &count, sizeof count);
            } else if (const auto it = waiting.find(events[i].data.u64); it != waiting.end()) {
                ready(it);
            }
        }
        for (auto& c : arrived)
            take(std::move(c));
        giveWay();
        dispatchHandshakes();
        if (const auto now = SteadyClock::now(); now >= nextSweep || listenerClosing) {
            nextSweep = now + sweepInterval;
            sweep();
        }
    }
}

// A connection handed to the room: new, or back from a worker or a handshake step.
void WaitingRoom::take(std::unique_ptr<Connection> c)
{
    if (!c->counted) {
        c->counted = true;
        c->waitingSince = SteadyClock::now();
        ledger.open(c->id, c->peer);
    }
    using Next = Connection::Next;
    if (c->next == Next::handshake)
        --stepsRunning;
    if (c->pool->closing() || c->next == Next::close) {
        close(std::move(c));
        return;
    }
    switch (c->next) {
    case Next::request: {
        if (c->handshaken || !c->ssl)
            c->waitingSince = SteadyClock::now();
        // A large head served is not kept for the idle wait that follows.
        if (c->input.capacity() > keptInputCapacity && c->input.size() - c->begin < keptInputCapacity) {
            c->input.erase(0, c->begin);
            c->begin = 0;
            c->input.shrink_to_fit();
        }
        const bool handshakeFirst = c->ssl && !c->handshaken;
        const auto it = enter(std::move(c), false);
        if (handshakeFirst)
            arm(*it->second, POLLIN);  // its hello, then its turn
        else
            advance(it);
        return;
    }
    case Next::handshake: {
        if (!c->handshaken && c->want == 0) {
            close(std::move(c));
            return;
        }
        const auto it = enter(std::move(c), false);
        if (it->second->handshaken) {
            it->second->next = Next::request;
            advance(it);
        } else {
            arm(*it->second, it->second->want);
        }
        return;
    }
    case Next::linger: {
        endTls(*c, true);
        ::shutdown(c->sock, SHUT_WR);
        c->deadline = SteadyClock::now() + lingerTime;
        c->drained = 0;
        linger(enter(std::move(c), true));
        return;
    }
    case Next::close:
        break;
    }
}

// Its socket is ready (or in error).
void WaitingRoom::ready(Waiting::iterator it)
{
    Connection& c = *it->second;
    if (c.next == Connection::Next::linger) {
        linger(it);
    } else if (c.ssl && !c.handshaken) {
        if (!c.awaitingTurn) {
            c.awaitingTurn = true;
            turns.push(c.peer, c.id, BIO_number_written(SSL_get_wbio(c.ssl)) > 0);
        }
    } else {
        advance(it);
    }
}

// Reads what has come: to a worker once the request is in.
void WaitingRoom::advance(Waiting::iterator it)
{
    Connection& c = *it->second;
    short want = 0;
    switch (gatherRequest(c, want)) {
    case Arrival::ready: {
        std::unique_ptr<Connection> served = leave(it);
        served->pool->serve(std::move(served));
        return;
    }
    case Arrival::failed:
        close(it);
        return;
    case Arrival::waiting:
        ledger.holds(c.id, c.input.capacity());
        arm(c, want);
        return;
    }
}

// Reads and drops what the refused client still sends; closes at its end, or past
// maxLinger (lingerTime is the sweep's).
void WaitingRoom::linger(Waiting::iterator it)
{
    Connection& c = *it->second;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(c.sock, buffer, sizeof buffer, 0);
        if (n > 0 && (c.drained += static_cast<std::size_t>(n)) < maxLinger)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            arm(c, POLLIN);
            return;
        }
        close(it);
        return;
    }
}

void WaitingRoom::giveWay()
{
    // Those handed over since count too: each holds a descriptor already.
    std::size_t arriving = 0;
    {
        std::lock_guard lock(mutex);
        arriving = queuedArrivals;
    }
    while (const auto id = ledger.mustGiveWay(arriving)) {
        const auto it = waiting.find(*id);
        if (it == waiting.end()) {
            ledger.busy(*id);  // never so: the ledger's waiting ones are the room's
            continue;
        }
        close(it);
    }
}

// Hands connections whose turn it is to the handshake threads, as many as are free.
void WaitingRoom::dispatchHandshakes()
{
    Handshakes* steps = nullptr;
    {
        std::lock_guard lock(mutex);
        steps = handshakes.get();
    }
    std::uint64_t id = 0;
    while (steps && stepsRunning < steps->threadCount() && turns.pop(id)) {
        const auto it = waiting.find(id);
        if (it == waiting.end() || !it->second->awaitingTurn)
            continue;  // gone since
        // A client gone, or out of time, would never finish: no signature for it.
        if (SteadyClock::now() >= it->second->deadline || peerClosed(it->second->sock)) {
            close(it);
            continue;
        }
        std::unique_ptr<Connection> c = leave(it);
        c->awaitingTurn = false;
        ++stepsRunning;
        steps->step(std::move(c));
    }
}

void WaitingRoom::sweep()
{
    const auto now = SteadyClock::now();
    for (auto it = waiting.begin(); it != waiting.end();) {
        const auto next = std::next(it);
        if (now >= it->second->deadline || it->second->pool->closing())
            close(it);
        it = next;
    }
}

WaitingRoom::Waiting::iterator WaitingRoom::enter(std::unique_ptr<Connection> c, bool lingering)
{
    epoll_event event{};
    event.events = EPOLLONESHOT;  // armed by arm(), once per wait
    event.data.u64 = c->id;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, c->sock, &event);
    ledger.waiting(c->id, lingering ? SteadyClock::now() : c->waitingSince, lingering);
    return waiting.emplace(c->id, std::move(c)).first;
}

void WaitingRoom::arm(const Connection& c, short want)
{
    epoll_event event{};
    event.events = (want == POLLOUT ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
    event.data.u64 = c.id;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.sock, &event);
}

std::unique_ptr<Connection> WaitingRoom::leave(Waiting::iterator it)
{
    std::unique_ptr<Connection> c = std::move(it->second);
    waiting.erase(it);
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->sock, nullptr);
    ledger.busy(c->id);
    return c;
}

void WaitingRoom::close(Waiting::iterator it)
{
    close(leave(it));
}

void WaitingRoom::close(std::unique_ptr<Connection> c)
{
    ledger.close(c->id);
    closeSocket(*c);
    forget(*c);
}

// One connection of its listener fewer.
void WaitingRoom::forget(const Connection& c)
{
    std::lock_guard lock(mutex);
    const auto it = live.find(c.pool);
    if (it != live.end() && it->second > 0 && --it->second == 0)
        listenerGone.notify_all();
}

} // namespace qv2::api
