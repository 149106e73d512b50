// One client connection of an API listener. It has one owner at a time and moves between
// them whole: the waiting room (waiting for a request or its body, its turn to handshake, a
// free worker, its client to take a reply, or its close), a handshake thread (one step of its
// TLS handshake) or a worker (one request). Whoever hands it on says in next what the
// waiting room is to do with it. Its socket closes with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "api/ConnectionBuffers.h"

namespace qv2::api {

class WorkerPool;

struct Connection {
    using Time = std::chrono::steady_clock::time_point;
    // What the waiting room does with a connection handed to it.
    enum class Next {
        request,    // wait for the next request (a new connection: for its first)
        handshake,  // one handshake step was taken: see want
        body,       // its request passed the checks before its body: gather the body, then serve it
        reply,      // its reply is not out yet: send it as the client takes it, then afterReply
        linger,     // refused: read and drop what the client still sends, then close
        close,
    };

    // What one request needs, from its first byte to the end of its reply. Set anew, all
    // of it, as the connection begins to wait for a request (startRequest, WaitingRoom.cpp).
    struct Request {
        bool heard = false;  // some of it has come (for TLS, the handshake counts)
        // The head reader's: how far input was searched, the line being read, and once the
        // header section is whole, its length and what it declared.
        std::size_t scanned = 0;
        std::size_t lineStart = 0;
        std::size_t headLength = 0;  // 0 until the header section is whole
        std::uint64_t bodyLength = 0;
        bool expectsContinue = false;
        bool continueSent = false;  // the waiting room answered "Expect: 100-continue"
        bool leadingLineSkipped = false;  // the one empty line ignored before a request line
        int refusal = 0;            // a head the library would not read as one request: its status
        // "Expect: 100-continue" left for the library to answer: where its line lies in the head.
        std::size_t expectLine = 0;
        std::size_t expectLength = 0;
        // A body longer than a small one, of a method the library reads: the worker reads the
        // head without consuming it (peeked bytes) until routing decides whether the body is
        // gathered in the waiting room first (bodyInRoom) or read on the worker.
        bool peeking = false;
        std::size_t peeked = 0;
        bool bodyInRoom = false;
        bool bodyGathered = false;  // so gathered, whole: its bytes count as a body's
        // Such a body's reservation, its whole length (the most its buffer grows to), and
        // whether it still waits for it: unread until the room has it to give.
        std::size_t reservation = 0;
        bool awaitingRoom = false;

        // The worker's.
        bool routed = false;      // the request has reached routing
        bool failed = false;      // time, rate or header size exceeded, or stopping: close
        bool closeAfter = false;  // close once the reply is out
        bool oneZero = false;     // an HTTP/1.0 request
        std::size_t headerBytes = 0;
        std::uint64_t consumed = 0;  // bytes of input the library has read
        // Credentials checked before the body: for which access, and whose.
        bool preAuthorized = false;
        bool preAuthorizedWrite = false;
        std::string preAuthorizedUser;
        // The reply's body where it lies for as long as bodyKeeper lives (noteReplyBody):
        // writes from there are sent from there.
        std::shared_ptr<const void> bodyKeeper;
        const char* bodyData = nullptr;
        std::size_t bodySize = 0;
        // Bytes that follow the reply's head, from memory or a file (noteReplyTail).
        OutputPiece tail;

        // The current rate window of a body being read (none before the body's first read),
        // and once the reply waits for its client, of the reply: when it ends, what it has
        // brought, and what it must bring.
        Time windowEnd;
        std::size_t windowBytes = 0;
        std::size_t windowNeed = 0;
        std::uint64_t windowAcked = 0;  // of a reply: what the client had acknowledged at its start
        std::uint64_t windowCredit = 0;  // of a reply: what the client took past the windows' least
    };

    Connection() = default;
    ~Connection();  // closes the socket (ConnectionIo.cpp)
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::uint64_t id = 0;   // the waiting room's key, never reused
    int sock = -1;
    SSL* ssl = nullptr;     // TLS, or null
    bool handshaken = false;
    WorkerPool* pool = nullptr;  // of the listener that accepted it
    const std::atomic<int>* listenSocket = nullptr;  // its listener's; -1 once it stops
    std::string peer;            // the client's address, for the bounds per address
    bool counted = false;        // in the waiting room's ledger
    std::size_t requestsLeft = 0;  // on this connection, keep-alive included
    Time deadline;
    Time lastProgress;  // bytes last came or went: the longest without give way first
    std::uint64_t received = 0;  // bytes, in all
    Next next = Next::request;
    Next afterReply = Next::close;  // with next == reply
    short want = 0;     // after a handshake step: POLLIN or POLLOUT to wait for, 0 failed

    // The waiting room's.
    bool awaitingTurn = false;    // readable, its handshake step queued
    bool awaitingWorker = false;  // its request is in, queued for a worker
    bool onWorker = false;        // handed to a worker, not yet back
    bool polled = false;          // registered with the room's epoll
    std::size_t drained = 0;      // lingering or shut: bytes read and dropped
    // Its last reply is out and its write side shut: it waits for its client to take what
    // its socket holds, then closes (or lingers).
    bool shut = false;
    // What its socket held of replies at the last look, not yet taken by the client: counted
    // with the replies that wait.
    std::size_t held = 0;
    bool abortive = false;  // closes with a reset, dropping what the socket holds
    bool dismissed = false;  // the room ended it (gave way, or its time was up), not its client

    Request request;
    InputBuffer input;    // received and not yet consumed
    OutputQueue output;   // written and not yet sent
};

} // namespace qv2::api
