// One client connection of an API listener. It has one owner at a time and moves between
// them whole: the waiting room (waiting for a request, for its turn to handshake, or for
// its close), a handshake thread (one step of its TLS handshake) or a worker (one request).
// Whoever hands it on says in next what the waiting room is to do with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace qv2::api {

class WorkerPool;

struct Connection {
    using Time = std::chrono::steady_clock::time_point;
    // What the waiting room does with a connection handed to it.
    enum class Next {
        request,    // wait for the next request (a new connection: for its first)
        handshake,  // one handshake step was taken: see want
        linger,     // refused: read and drop what the client still sends, then close
        close,
    };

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
    Time waitingSince;  // for its current request: the longest waiting give way first
    Next next = Next::request;
    short want = 0;     // after a handshake step: POLLIN or POLLOUT to wait for, 0 failed

    // The waiting room's.
    bool awaitingTurn = false;  // readable, its handshake step queued
    std::size_t drained = 0;    // lingering: bytes read and dropped

    // The head reader's.
    bool continueSent = false;  // the waiting room answered "Expect: 100-continue"
    std::size_t scanned = 0;    // of input, searched for the end of the header section

    // The worker's, for the current request.
    bool routed = false;      // the request has reached routing
    bool failed = false;      // time, rate or header size exceeded, or stopping: close
    bool closeAfter = false;  // close once the reply is out
    std::size_t headerBytes = 0;
    // The body's current rate window: when it ends (none before the body's first read) and
    // what it has brought so far.
    Time windowEnd;
    std::size_t windowBytes = 0;
    // Credentials checked before the body: for which access, and whose.
    bool preAuthorized = false;
    bool preAuthorizedWrite = false;
    std::string preAuthorizedUser;
    // The reply's body where it lies for as long as bodyKeeper lives (noteReplyBody), or none.
    std::shared_ptr<const void> bodyKeeper;
    const char* bodyData = nullptr;
    std::size_t bodySize = 0;

    // Received and not yet consumed: input[begin, end()).
    std::string input;
    std::size_t begin = 0;
    // Written and not yet sent.
    std::string output;
};

} // namespace qv2::api
