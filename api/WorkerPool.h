// The workers of one listener. A worker takes a connection whose request has come (from
// the waiting room, which hands one over only when a worker is free), serves that one
// request through the library, sends what the socket takes of the reply at once, and hands
// the connection back to the waiting room, saying whether its reply waits for the client,
// and then whether it waits for another request, lingers after a refusal, or closes.
// A request with a longer body is served in two passes: the checks before its body, after
// which the waiting room gathers the body, and the request once it is whole. Workers never
// wait for a client's first bytes, nor for a body that is not an upload's, nor for it to
// read a reply, never handshake and never linger.
//
// It is also the library's task queue for its listener: the library hands it each socket
// its accept loop takes, which goes on to the waiting room at once, on the listener's own
// thread, so that no accepted connection waits uncounted for a worker.
//
// Included by the API's own sources only (it needs the library's header).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "api/Connection.h"
#include "api/HttpLibrary.h"

namespace qv2::api {

class WaitingRoom;

class WorkerPool : public httplib::ThreadPool {
public:
    using ProcessRequest = std::function<bool(httplib::Stream&, bool closeConnection, bool& connectionClosed)>;
    // What the pool needs of its listener. process must outlive the pool.
    struct Listener {
        const ProcessRequest* process = nullptr;
        const std::atomic<int>* listenSocket = nullptr;  // INVALID_SOCKET once it stops
        SSL_CTX* tls = nullptr;                          // or null
        std::size_t keepAliveMax = 5;
    };

    WorkerPool(WaitingRoom& room, const Listener& listener);

    // From the library's accept loop: fn hands an accepted socket to accept(); run at once.
    void enqueue(std::function<void()> fn) override;
    // From the library once its accept loop has ended: every connection of the listener
    // is closed, then the workers end.
    void shutdown() override;

    // An accepted socket, to the waiting room. The listener's thread.
    void accept(int sock);
    // Serves c's request on a free worker: the waiting room's, which counts them
    // (workerThreads, RequestLimits.h).
    void serve(std::unique_ptr<Connection> c);
    SSL_CTX* tls() const { return listener.tls; }
    // Set once the listener is closing: its connections go.
    bool closing() const { return isClosing.load(); }
    void markClosing() { isClosing = true; }

private:
    void runRequest(std::unique_ptr<Connection> c);

    WaitingRoom& room;
    const Listener listener;
    std::atomic<bool> isClosing{false};
};

} // namespace qv2::api
