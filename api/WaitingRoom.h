// Where the connections of every API listener wait, held by one thread that polls them all,
// so that a client costs no worker until its request has come (HeadReader.h), nor while
// its request waits for a free worker, nor while a longer body comes once a worker has
// passed its request's checks (answered 408 when it stops), nor while it takes its reply,
// nor between the requests of a kept-alive connection, nor while it lingers after a
// refusal. A connection whose time is up is closed; one with part of a head (or of a small
// body) is answered 400 first.
//
// The room counts every connection from its accept to its close, for all listeners
// together, and makes waiting ones give way as ConnectionLedger.h says: the bound on
// connections leaves room for the service's other descriptors (connectionBound), and what
// connections have gathered, and what waiting replies hold, are bounded as a whole and per
// address. No read takes more of the gathered bounds than is left: others give way first,
// or the reader does. It decides whose TLS handshake step comes next (Handshakes.h), and
// whose complete request goes to a free worker of its listener (WorkerPool.h), by address
// in rounds, and alone closes connections.
//
// A reply the socket did not take at once waits here with its connection and leaves as the
// client takes it, at least minWindowBytes in every bodyWindow (RequestLimits.h) from the
// moment it was ready, or the connection is reset: a client is judged by what it took of
// what it was given, never by the time the service took to make the reply or to come round
// to it. What its socket holds counts with it, and a connection that is to close ends its
// side once the reply is out and waits, for its closingAllowance, until its client has taken
// all. A head that would not be read as one request is answered here (HeadReader.h). A
// refused request's connection lingers here: its reply has gone out,
// and what the client still sends of the body it was refused is read and dropped for up to
// lingerTime, so that closing with unread bytes does not reset the connection and destroy
// the reply on its way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/AddressRounds.h"
#include "api/Connection.h"
#include "api/ConnectionLedger.h"
#include "api/Handshakes.h"

namespace qv2::api {

class WorkerPool;

class WaitingRoom {
public:
    // Bounds from the process's file limit as it is now.
    WaitingRoom();
    explicit WaitingRoom(const LedgerLimits& limits);
    // Closes what is left. Every listener must have closed.
    ~WaitingRoom();
    WaitingRoom(const WaitingRoom&) = delete;
    WaitingRoom& operator=(const WaitingRoom&) = delete;

    // A listener's workers; with TLS, the handshake threads start with the first.
    void openListener(WorkerPool& pool);
    // Closes every connection of the listener, wherever it is, and returns once none is
    // left. The listener's thread, once its accept loop has ended.
    void closeListener(WorkerPool& pool);

    // Takes a connection: newly accepted (counted against the bounds from here on; the
    // listener's thread waits here while a few are queued already), or handed back by a
    // worker or a handshake thread with next set. Any thread.
    void admit(std::unique_ptr<Connection> c);

private:
    using Waiting = std::unordered_map<std::uint64_t, std::unique_ptr<Connection>>;
    using Time = Connection::Time;
    // A listener's complete requests waiting for a worker, and its workers at work.
    struct Workers {
        AddressRounds turns;
        std::size_t busy = 0;
        std::unordered_map<std::string, std::size_t> busyOf;  // by address
    };

    void run();
    // Interrupts the polling thread's wait. Any thread.
    void wake();
    void take(std::unique_ptr<Connection> c);
    void ready(Waiting::iterator it, std::uint32_t events);
    void advance(Waiting::iterator it);
    void refuse(Waiting::iterator it);
    // A body to gather after its request's checks passed on a worker.
    void gatherBody(std::unique_ptr<Connection> c);
    // Bodies that wait for their reservation are admitted, in the order they came, each
    // address within its share, as room is let go of.
    void admitBodies();
    // Whether a body gathered here has stopped: past its time, or a window that ended
    // without its least.
    bool bodyStopped(Connection& c);
    void sendReply(Waiting::iterator it);
    // Whether a reply's client keeps taking it (sweep).
    bool replyKept(Connection& c);
    void replied(Waiting::iterator it);
    void shut(Waiting::iterator it);
    void startLinger(Waiting::iterator it);
    void linger(Waiting::iterator it);
    void giveWay();
    // Whether a reply's client has taken all it was given, or some since the last look:
    // then it moved now.
    bool clientWaits(Connection& c);
    void giveWayOf(Waiting::iterator it);
    // Makes others give way until need more bytes of gathered input fit it, or it gives way
    // itself: false then.
    bool makeRoom(Waiting::iterator it, std::size_t need);
    void dispatchHandshakes();
    void dispatchRequests();
    void sweep();

    // The connection begins to wait for its next request (a new one: for its first).
    void startRequest(Connection& c);
    Waiting::iterator enter(std::unique_ptr<Connection> c);
    void arm(const Connection& c, short want);
    // Tells the ledger how the connection stands and what it holds.
    void note(const Connection& c);
    std::unique_ptr<Connection> leave(Waiting::iterator it);
    void close(Waiting::iterator it);
    // Closes with a reset, dropping what its socket holds: for slowness, or to give way.
    void abort(Waiting::iterator it);
    void looked(Connection& c);
    void close(std::unique_ptr<Connection> c);
    void forget(const WorkerPool* pool);

    const std::size_t arrivalRoom;  // arrivals queued at most
    std::mutex mutex;
    std::condition_variable arrivalTaken;  // an arrival was taken in, or stopped
    std::condition_variable listenerGone;  // a listener's last connection closed, or stopped
    std::vector<std::unique_ptr<Connection>> inbox;  // mutex
    std::atomic<std::size_t> queuedArrivals = 0;     // changed under mutex: new ones in inbox
    std::atomic<bool> sleeping = false;              // the poller waits, and a hand-over must wake it
    std::uint64_t lastId = 0;                        // mutex
    std::map<const WorkerPool*, std::size_t> live;   // mutex: connections per listener
    bool listenersChanged = false;                   // mutex
    bool stopped = false;                            // mutex
    std::unique_ptr<Handshakes> handshakes;          // mutex: set once, with the first TLS listener

    // The polling thread's own.
    Waiting waiting;
    ConnectionLedger ledger;
    HandshakeTurns turns;
    Handshakes* handshakeSteps = nullptr;  // handshakes, as of the current round
    std::size_t stepsRunning = 0;  // on handshake threads
    std::deque<std::uint64_t> admitting;  // bodies waiting for their reservation, in order
    bool admissionsDue = false;  // room may have been let go of since the last look
    std::vector<std::uint64_t> lookedAgain;  // replies looked at again in this round's giveWay
    std::unordered_map<const WorkerPool*, Workers> workers;
    Time now;  // of the current round of the loop
    int wakeFd = -1;
    int epollFd = -1;
    std::thread poller;
};

} // namespace qv2::api
