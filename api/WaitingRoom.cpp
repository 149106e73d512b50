#include "api/WaitingRoom.h"

#include <algorithm>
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
#include "api/ReplyHeaders.h"
#include "api/RequestLimits.h"
#include "api/WorkerPool.h"

namespace qv2::api {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Next = Connection::Next;
using Standing = ConnectionLedger::Standing;

// How often the room looks for connections whose time is up.
constexpr auto sweepInterval = std::chrono::milliseconds(50);

LedgerLimits limitsFromFileLimit()
{
    LedgerLimits limits;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        limits.connections = connectionBound(files.rlim_cur);
    return limits;
}

// The server has sent its first flight of the handshake: a signature was spent on it.
bool helloAnswered(const Connection& c)
{
    return c.ssl && BIO_number_written(SSL_get_wbio(c.ssl)) > 0;
}

// What the client of a waiting reply must take in its next window, judged by what it
// acknowledges: a least amount, or all that is left, its socket's part included.
void startReplyWindow(Connection& c, Connection::Time from, std::uint64_t acked)
{
    c.request.windowEnd = from + bodyWindow;
    c.request.windowAcked = acked;
    c.request.windowNeed = std::min(minWindowBytes, c.output.left() + c.held);
}

void startReplyWindow(Connection& c, Connection::Time from)
{
    startReplyWindow(c, from, bytesAcked(c.sock));
}

// What a connection's input counts for: an admitted body its whole reservation.
std::size_t gathered(const Connection& c)
{
    const Connection::Request& r = c.request;
    return r.awaitingRoom ? c.input.capacity() : std::max(c.input.capacity(), r.reservation);
}

} // namespace

WaitingRoom::WaitingRoom() : WaitingRoom(limitsFromFileLimit()) {}

WaitingRoom::WaitingRoom(const LedgerLimits& limits)
    : arrivalRoom(std::clamp<std::size_t>(limits.connections / 4, 1, maxQueuedArrivals)), ledger(limits)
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
    // A connection that ends with nothing left in its socket closes here, on the worker's
    // thread: the one that polls all of them only counts it out.
    if (c->onWorker && c->next == Next::close && socketQueued(c->sock) == 0)
        closeSocket(*c);
    {
        std::unique_lock lock(mutex);
        if (!c->counted) {
            arrivalTaken.wait(lock, [this] { return stopped || queuedArrivals < arrivalRoom; });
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
        // A poller at work takes the inbox in its next round anyway.
        if (sleeping.exchange(false))
            wake();
        return;
    }
    const bool counted = c->counted;
    const WorkerPool* pool = c->pool;
    c.reset();  // its socket closes with it
    if (counted)
        forget(pool);
}

void WaitingRoom::run()
{
    auto nextSweep = SteadyClock::now() + sweepInterval;
    std::vector<std::unique_ptr<Connection>> arrived;
    for (;;) {
        bool stopping = false;
        bool listenerClosing = false;
        bool idle = false;
        {
            // One lock a round: the workers hand connections back under it all the time.
            std::lock_guard lock(mutex);
            arrived.swap(inbox);
            queuedArrivals = 0;
            stopping = stopped;
            listenerClosing = std::exchange(listenersChanged, false);
            handshakeSteps = handshakes.get();
            // With nothing handed over, the poller sleeps, and the next hand-over wakes it.
            idle = arrived.empty() && !listenerClosing;
            sleeping = idle;
        }
        arrivalTaken.notify_all();
        if (stopping) {
            arrived.clear();
            waiting.clear();  // their sockets close with them
            return;
        }
        epoll_event events[256];
        const int n = ::epoll_wait(epollFd, events, 256, idle ? static_cast<int>(sweepInterval.count()) : 0);
        sleeping = false;
        now = SteadyClock::now();
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto r = ::read(wakeFd, &count, sizeof count);
            } else if (const auto it = waiting.find(events[i].data.u64); it != waiting.end()) {
                ready(it, events[i].events);
            }
        }
        for (auto& c : arrived)
            take(std::move(c));
        arrived.clear();
        giveWay();
        admitBodies();
        dispatchRequests();
        dispatchHandshakes();
        if (now >= nextSweep || listenerClosing) {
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
        ledger.open(c->id, c->peer);
    }
    if (c->next == Next::handshake)
        --stepsRunning;
    if (std::exchange(c->onWorker, false)) {
        c->input.trim();  // what its worker read is let go of at once
        c->request.reservation = 0;  // and what it reserved
        admissionsDue = true;
        Workers& pool = workers[c->pool];
        --pool.busy;
        if (const auto it = pool.busyOf.find(c->peer); it != pool.busyOf.end() && --it->second == 0)
            pool.busyOf.erase(it);
    }
    if (c->pool->closing()) {
        c->abortive = true;
        close(std::move(c));
        return;
    }
    // Its socket may hold the end of a reply: the connection closes once the client has it.
    if (c->next == Next::close && (c->sock < 0 || socketQueued(c->sock) == 0)) {
        close(std::move(c));
        return;
    }
    switch (c->next) {
    case Next::request: {
        // A new TLS connection waits for its hello, then its turn; a kept-alive one with
        // nothing read of its next request for its first bytes (a read now would mostly
        // find none).
        const bool waitFirst = (c->ssl && !c->handshaken)
                               || (c->input.empty() && c->received > 0 && !(c->ssl && SSL_pending(c->ssl) > 0));
        startRequest(*c);
        const auto it = enter(std::move(c));
        if (waitFirst)
            arm(*it->second, POLLIN);
        else
            advance(it);
        return;
    }
    case Next::handshake: {
        if (!c->handshaken && c->want == 0) {
            close(std::move(c));
            return;
        }
        if (c->handshaken)
            turns.finished(c->peer);
        const auto it = enter(std::move(c));
        Connection& entered = *it->second;
        if (entered.handshaken) {
            entered.next = Next::request;
            advance(it);
        } else {
            arm(entered, entered.want);
        }
        return;
    }
    case Next::body:
        gatherBody(std::move(c));
        return;
    case Next::reply:
    case Next::linger:
    case Next::close: {
        // What follows once the client has taken its reply, all of it.
        if (c->next != Next::reply)
            c->afterReply = c->next;
        c->next = Next::reply;
        // Its client's progress counts from here: the time the reply took to make is ours.
        c->lastProgress = now;
        const auto it = enter(std::move(c));
        startReplyWindow(*it->second, now);
        sendReply(it);
        return;
    }
    }
}

void WaitingRoom::startRequest(Connection& c)
{
    c.next = Next::request;
    c.request = {};
    c.deadline = now + requestDeadline();
    c.lastProgress = now;
    // A large head served is not kept for the idle wait that follows.
    c.input.trim();
}

void WaitingRoom::gatherBody(std::unique_ptr<Connection> c)
{
    Connection::Request& r = c->request;
    // The worker serves the request anew from its head, without the question the library
    // has answered already.
    if (r.expectLength > 0) {
        c->input.erase(r.expectLine, r.expectLength);
        r.headLength -= r.expectLength;
        r.expectLength = 0;
    }
    r.continueSent = true;
    r.peeked = r.headerBytes = 0;
    r.consumed = 0;
    c->input.allow(r.headLength + r.bodyLength);
    c->next = Next::request;
    // Not a byte more is read until its whole length fits: its client waits on its socket
    // meanwhile, for as long as the room makes it.
    r.reservation = std::max({c->input.capacity(), r.headLength + static_cast<std::size_t>(r.bodyLength),
                              maxHeaderBytes + maxGatheredBody});
    r.awaitingRoom = true;
    c->deadline = now + admissionWait;
    c->lastProgress = now;
    admitting.push_back(enter(std::move(c))->first);
    admissionsDue = true;
    admitBodies();
}

void WaitingRoom::admitBodies()
{
    if (!std::exchange(admissionsDue, false))
        return;
    for (auto id = admitting.begin(); id != admitting.end();) {
        const auto it = waiting.find(*id);
        if (it == waiting.end() || !it->second->request.awaitingRoom) {
            id = admitting.erase(id);
            continue;
        }
        Connection& c = *it->second;
        Connection::Request& r = c.request;
        const auto fit = ledger.admission(c.id, r.reservation);
        if (fit == ConnectionLedger::Admission::full)
            break;  // the first in line has the next room
        if (fit == ConnectionLedger::Admission::addressFull) {
            ++id;
            continue;
        }
        id = admitting.erase(id);
        // Its time and rate are its own from here.
        r.awaitingRoom = false;
        c.deadline = now + bodyAllowance(r.bodyLength);
        c.lastProgress = now;
        r.windowEnd = now + bodyWindow;
        r.windowBytes = 0;
        note(c);
        advance(it);
    }
}

bool WaitingRoom::bodyStopped(Connection& c)
{
    Connection::Request& r = c.request;
    if (now >= c.deadline)
        return true;
    if (now < r.windowEnd)
        return false;
    if (r.windowBytes < minWindowBytes)
        return true;
    r.windowBytes = 0;
    r.windowEnd += bodyWindow;
    return false;
}

// Its socket is ready (or in error, or its client closed: events).
void WaitingRoom::ready(Waiting::iterator it, std::uint32_t events)
{
    Connection& c = *it->second;
    if (c.next == Next::linger || c.shut) {
        linger(it);
    } else if (c.next == Next::reply) {
        sendReply(it);
    } else if (c.ssl && !c.handshaken) {
        // A client gone before its handshake's turn: a handshake left, noted at once, so
        // that its address's next ones queue behind newcomers'.
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            close(it);
            return;
        }
        if (!c.awaitingTurn) {
            c.awaitingTurn = true;
            c.request.heard = true;
            c.lastProgress = now;
            note(c);
            turns.push(c.peer, c.id, helloAnswered(c));
        }
    } else if (!c.awaitingWorker) {
        advance(it);
    }
}

// Reads what has come, never more than the bounds on gathered input leave it: once the
// request is in, it waits for a worker.
void WaitingRoom::advance(Waiting::iterator it)
{
    Connection& c = *it->second;
    short want = 0;
    const std::uint64_t before = c.received;
    Arrival arrival = Arrival::waiting;
    const bool reserved = c.request.reservation > 0;
    for (;;) {
        c.input.limitGrowth(reserved ? c.request.reservation - std::min(c.request.reservation, c.input.capacity())
                                     : ledger.roomLeft(c.id));
        arrival = gatherRequest(c, want);
        if (arrival != Arrival::outgrown)
            break;
        // More has come than its share leaves: others give way for it, or it does.
        note(c);
        if (!makeRoom(it, c.input.nextGrowth()))
            return;
    }
    c.input.limitGrowth(SIZE_MAX);
    if (c.received != before) {
        c.lastProgress = now;
        c.request.windowBytes += static_cast<std::size_t>(c.received - before);
    }
    switch (arrival) {
    case Arrival::ready:
        ledger.requested(c.id);
        c.request.bodyGathered = c.request.bodyInRoom;
        c.request.bodyInRoom = false;
        c.request.windowEnd = {};
        c.request.windowBytes = 0;
        c.awaitingWorker = true;
        workers[c.pool].turns.push(c.peer, c.id);
        note(c);
        return;
    case Arrival::refused:
        refuse(it);
        return;
    case Arrival::failed:
    case Arrival::outgrown:
        close(it);
        return;
    case Arrival::waiting:
        note(c);
        arm(c, want);
        return;
    }
}

// A head that would not be read as one request, or a body that stopped coming: answered
// here, and the connection ends.
void WaitingRoom::refuse(Waiting::iterator it)
{
    Connection& c = *it->second;
    c.input.release();  // nothing of it is read
    // A body cut short is told so as the routes tell their failures.
    const std::string reply = closingReply(c.request.refusal, c.request.bodyInRoom);
    c.output.append(reply.data(), reply.size());
    c.next = Next::reply;
    c.afterReply = Next::linger;
    startReplyWindow(c, now);
    sendReply(it);
}

// Sends what the client takes of its reply; once it is out, on to what follows.
void WaitingRoom::sendReply(Waiting::iterator it)
{
    Connection& c = *it->second;
    short want = 0;
    const ssize_t sent = sendQueued(c, want);
    if (sent < 0) {
        close(it);
        return;
    }
    if (sent > 0)
        c.lastProgress = now;
    if (c.output.empty()) {
        replied(it);
        return;
    }
    c.held = socketQueued(c.sock);
    note(c);
    arm(c, want != 0 ? want : POLLOUT);
}

void WaitingRoom::replied(Waiting::iterator it)
{
    Connection& c = *it->second;
    // A connection that is to end waits until its client has taken what its socket holds
    // (sweep): a close now would leave it to the kernel, counted nowhere.
    c.held = socketQueued(c.sock);
    if (c.held > 0 && c.afterReply != Next::request) {
        shut(it);
        return;
    }
    switch (c.afterReply) {
    case Next::request:
        startRequest(c);
        advance(it);
        return;
    case Next::linger:
        startLinger(it);
        return;
    default:
        close(it);
        return;
    }
}

// Its last reply is out: the client learns so at once (its end of the stream follows the
// reply), and has what its socket holds to take, at the least rate; what it still sends is
// read and dropped meanwhile.
void WaitingRoom::shut(Waiting::iterator it)
{
    Connection& c = *it->second;
    if (!c.shut) {
        c.shut = true;
        endTls(c, true);
        ::shutdown(c.sock, SHUT_WR);
        c.deadline = now + closingAllowance(c.held);
        c.drained = 0;
        c.input.release();
        arm(c, POLLIN);
    }
    note(c);
}

void WaitingRoom::startLinger(Waiting::iterator it)
{
    Connection& c = *it->second;
    endTls(c, true);
    ::shutdown(c.sock, SHUT_WR);
    c.next = Next::linger;
    c.deadline = now + lingerTime;
    c.drained = 0;
    // What is read from here on is dropped: nothing is kept of it.
    c.input.release();
    c.output.clear();
    note(c);
    linger(it);
}

// Reads and drops what the refused, or shut, client still sends; closes at its end, or past
// maxLinger (lingerTime is the sweep's), once its client has taken all its socket holds
// (else the sweep closes it then, or resets it when its time is up).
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
        // A client that has only ended its side may still be reading; a reset one is gone,
        // whatever its socket still counts as sent.
        if (n == 0 && c.next == Next::reply && socketQueued(c.sock) > 0)
            return;
        close(it);
        return;
    }
}

void WaitingRoom::giveWay()
{
    // Those handed over since count too: each holds a descriptor already.
    const std::size_t arriving = queuedArrivals;
    lookedAgain.clear();
    while (const auto id = ledger.mustGiveWay(arriving, now)) {
        const auto it = waiting.find(*id);
        if (it == waiting.end()) {
            ledger.busy(*id, 0);  // never so: the ledger's waiting ones are the room's
            continue;
        }
        // A reply that seems not to move is judged by what its socket shows now, once: its
        // client may have taken all it was given while the room was busy elsewhere.
        Connection& c = *it->second;
        if (c.next == Next::reply && !c.shut && now - c.lastProgress >= replyStall
            && std::find(lookedAgain.begin(), lookedAgain.end(), *id) == lookedAgain.end()) {
            lookedAgain.push_back(*id);
            if (clientWaits(c))
                continue;
        }
        giveWayOf(it);
    }
}

bool WaitingRoom::clientWaits(Connection& c)
{
    const std::size_t held = socketQueued(c.sock);
    const bool waits = held < c.held || (held == 0 && !c.output.empty());
    c.held = held;
    if (waits)
        c.lastProgress = now;
    note(c);
    return waits;
}

// One that only waits to close goes as it would have, when its socket is empty; any other
// is reset.
void WaitingRoom::giveWayOf(Waiting::iterator it)
{
    Connection& c = *it->second;
    if ((c.next == Next::linger || c.shut) && socketQueued(c.sock) == 0)
        close(it);
    else
        abort(it);
}

bool WaitingRoom::makeRoom(Waiting::iterator it, std::size_t need)
{
    const std::uint64_t id = it->first;
    while (const auto other = ledger.roomFor(id, need)) {
        const auto found = *other == id ? waiting.end() : waiting.find(*other);
        if (found == waiting.end()) {
            abort(it);
            return false;
        }
        giveWayOf(found);
    }
    return true;
}

// Hands complete requests to their listeners' workers, as many as are free, by address in
// rounds, each address up to its share.
void WaitingRoom::dispatchRequests()
{
    for (auto& listener : workers) {
        auto& slots = listener.second;
        const auto mayTakeOne = [&slots](const std::string& peer) {
            const auto it = slots.busyOf.find(peer);
            return it == slots.busyOf.end() || it->second < workersPerAddress;
        };
        std::uint64_t id = 0;
        while (slots.busy < workerThreads && slots.turns.pop(id, mayTakeOne)) {
            const auto it = waiting.find(id);
            if (it == waiting.end() || !it->second->awaitingWorker)
                continue;  // gone since
            std::unique_ptr<Connection> c = leave(it);
            c->awaitingWorker = false;
            c->onWorker = true;
            ++slots.busy;
            ++slots.busyOf[c->peer];
            WorkerPool* served = c->pool;
            served->serve(std::move(c));
        }
    }
}

// Hands connections whose turn it is to the handshake threads, as many as are free.
void WaitingRoom::dispatchHandshakes()
{
    std::uint64_t id = 0;
    while (handshakeSteps && stepsRunning < handshakeSteps->threadCount() && turns.pop(id)) {
        const auto it = waiting.find(id);
        if (it == waiting.end() || !it->second->awaitingTurn)
            continue;  // gone since
        // A client gone, or out of time, would never finish: no signature for it.
        if (now >= it->second->deadline || peerClosed(it->second->sock)) {
            close(it);
            continue;
        }
        std::unique_ptr<Connection> c = leave(it);
        c->awaitingTurn = false;
        ++stepsRunning;
        handshakeSteps->step(std::move(c));
    }
}

void WaitingRoom::sweep()
{
    // Replies taken whole go on once the walk is over: a next request's reads may make
    // others give way.
    std::vector<std::uint64_t> taken;
    for (auto it = waiting.begin(); it != waiting.end();) {
        const auto next = std::next(it);
        Connection& c = *it->second;
        if (c.held > 0)
            looked(c);
        if (c.pool->closing()) {
            abort(it);
        } else if (c.next == Next::reply) {
            if (!replyKept(c))
                abort(it);
            else if (c.output.empty() && c.held == 0)
                taken.push_back(it->first);  // the client has it all
        } else if (c.request.awaitingRoom) {
            // The room's wait, not its client's: bounded, and answered.
            if (now >= c.deadline) {
                c.request.refusal = 503;
                refuse(it);
            }
        } else if (c.request.bodyInRoom && bodyStopped(c)) {
            c.request.refusal = 408;
            refuse(it);
        } else if (!c.awaitingWorker && now >= c.deadline) {
            // A head, or a small body, that stopped coming is told so; a wait with nothing
            // of a request, or a complete request that has done its part, just ends.
            if (c.next == Next::request && !c.input.empty() && (!c.ssl || c.handshaken)) {
                c.request.refusal = 400;
                refuse(it);
            } else {
                c.dismissed = true;
                close(it);
            }
        }
        it = next;
    }
    for (const std::uint64_t id : taken)
        if (const auto it = waiting.find(id); it != waiting.end())
            replied(it);
}

// A reply must keep leaving: each window judges what its client took of what it was given,
// and a connection that only waits to close has its allowance.
bool WaitingRoom::replyKept(Connection& c)
{
    Connection::Request& r = c.request;
    if (c.shut && now >= c.deadline)
        return false;
    if (now < r.windowEnd)
        return true;
    const std::uint64_t acked = bytesAcked(c.sock);
    // A client that has taken all its socket was given waits for the room: not its window.
    if (c.held == 0 && !c.output.empty()) {
        startReplyWindow(c, now, acked);
        return true;
    }
    // A client's kernel acknowledges in bursts as its window opens: what it took past a
    // window's least counts for the next ones, up to replyCredit.
    r.windowCredit = std::min<std::uint64_t>(r.windowCredit + (acked - r.windowAcked), replyCredit);
    if (r.windowCredit < r.windowNeed)
        return false;
    r.windowCredit -= r.windowNeed;
    startReplyWindow(c, now, acked);
    return true;
}

// What the socket holds now; its fall is the client's progress.
void WaitingRoom::looked(Connection& c)
{
    const std::size_t held = socketQueued(c.sock);
    if (held == c.held)
        return;
    if (held < c.held)
        c.lastProgress = now;
    c.held = held;
    note(c);
}

WaitingRoom::Waiting::iterator WaitingRoom::enter(std::unique_ptr<Connection> c)
{
    // Registered once, and left so while a worker has it: its wait is over once it has
    // fired, and an event for a connection elsewhere finds none in waiting.
    if (!std::exchange(c->polled, true)) {
        epoll_event event{};
        event.events = EPOLLONESHOT;  // armed by arm(), once per wait
        event.data.u64 = c->id;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, c->sock, &event);
    }
    const auto it = waiting.emplace(c->id, std::move(c)).first;
    note(*it->second);
    return it;
}

void WaitingRoom::arm(const Connection& c, short want)
{
    epoll_event event{};
    event.events = (want == POLLOUT ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
    event.data.u64 = c.id;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.sock, &event);
}

void WaitingRoom::note(const Connection& c)
{
    const Standing standing = c.next == Next::linger || c.shut                 ? Standing::done
                              : c.next == Next::request && !c.request.heard ? Standing::silent
                                                                          : Standing::active;
    const bool body = c.request.bodyInRoom || c.request.bodyGathered;
    const bool reserved = c.request.reservation > 0 && !c.request.awaitingRoom;
    ConnectionLedger::Holdings holdings{gathered(c), body, c.held, nullptr, 0, reserved};
    if (c.next == Next::reply) {
        holdings.replyOwn += c.output.ownBytes();
        holdings.keeper = c.output.sharedKeeper();
        holdings.shared = c.output.sharedBytes();
    }
    ledger.waiting(c.id, standing, c.lastProgress, holdings);
}

std::unique_ptr<Connection> WaitingRoom::leave(Waiting::iterator it)
{
    std::unique_ptr<Connection> c = std::move(it->second);
    waiting.erase(it);
    ledger.busy(c->id, gathered(*c));  // a body counts until its worker lets go of it
    return c;
}

void WaitingRoom::close(Waiting::iterator it)
{
    close(leave(it));
}

void WaitingRoom::abort(Waiting::iterator it)
{
    it->second->abortive = true;
    it->second->dismissed = true;
    close(it);
}

void WaitingRoom::close(std::unique_ptr<Connection> c)
{
    // A signature spent on a handshake its client left: its address opens the next ones
    // behind those that finish theirs.
    if (!c->handshaken && helloAnswered(*c))
        turns.abandoned(c->peer);
    // Ended by the room without its client having said a word: its address is remembered.
    // A client that closes its own (a port check) is not.
    ledger.close(c->id, c->dismissed && c->received == 0 && !c->request.heard && !c->handshaken);
    admissionsDue = true;
    // Nothing of a reply is left to the kernel once the connection is gone.
    if (!c->abortive && c->held > 0)
        c->abortive = socketQueued(c->sock) > 0;
    const WorkerPool* pool = c->pool;
    c.reset();  // its socket closes with it
    forget(pool);
}

// One connection of its listener fewer.
void WaitingRoom::forget(const WorkerPool* pool)
{
    std::lock_guard lock(mutex);
    const auto it = live.find(pool);
    if (it != live.end() && it->second > 0 && --it->second == 0)
        listenerGone.notify_all();
}

} // namespace qv2::api
