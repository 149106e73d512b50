// TLS handshakes of the API's connections, on threads of their own, one per core: one
// handshake step costs a signature with the server's key (about 5 ms with a 4096-bit
// key), and a ClientHello alone asks for it.
//
// The waiting room decides whose step comes next (HandshakeTurns) and hands a connection
// over only when a thread is free, so that a connection waiting for its turn stays where
// the bounds can make it give way. Steps are served by address (AddressRounds.h). Steps
// that open a handshake (up to the server's first flight, where a ClientHello makes it
// sign) and steps that finish one have lanes of their own, taken in turn: a client whose
// hello was answered finishes without waiting behind other clients' hellos. Openings are
// taken newest address first, finishing steps in rounds. An
// address that has left a handshake unfinished since it last finished one opens its next
// ones in a round behind those of new addresses and of addresses that finish theirs, and
// once it has left suspectAfter (RequestLimits.h), in a further one; each of the two gets
// one turn in suspectTurns, and the turns the others leave: a flood of hellos from
// thousands of addresses then costs each of them a signature or two, and no longer a
// place in every round before a newcomer's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/AddressMemory.h"
#include "api/AddressRounds.h"
#include "api/Connection.h"

namespace qv2::api {

class HandshakeTurns {
public:
    // finishing: the server has sent its first flight on this connection.
    void push(const std::string& peer, std::uint64_t id, bool finishing);
    // The next connection's id: finishing steps and opening ones in turn, the openings of
    // an address in doubt, and of one under suspicion, one turn in suspectTurns each;
    // false when none waits. Ids pushed for
    // connections that have gone since are handed out too: the caller skips them.
    bool pop(std::uint64_t& id);
    // A handshake of peer's finished, or was left unfinished after the server's first
    // flight (the client went, or its time was up).
    void finished(const std::string& peer);
    void abandoned(const std::string& peer);

private:
    AddressRounds finishing;
    AddressRounds opening;   // of addresses that finish what they begin, or are new
    AddressRounds doubtful;  // of addresses that have left one unfinished
    AddressRounds suspect;   // of addresses that leave their handshakes unfinished
    bool finishingNext = false;
    unsigned turn = 0;
    AddressMemory<int> unfinished;  // handshakes left since the address last finished one
};

class Handshakes {
public:
    using Done = std::function<void(std::unique_ptr<Connection>)>;
    // threads: 0 for one per core (at least two). done gets every connection back after
    // its step, with next = handshake and want set; on any thread.
    Handshakes(std::size_t threads, Done done);
    // Joins the threads; connections not yet stepped are closed.
    ~Handshakes();
    Handshakes(const Handshakes&) = delete;
    Handshakes& operator=(const Handshakes&) = delete;

    // One step of c's handshake, on the next free thread.
    void step(std::unique_ptr<Connection> c);
    std::size_t threadCount() const { return workers.size(); }

private:
    void run();

    Done done;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::unique_ptr<Connection>> queue;  // mutex
    bool stopping = false;                          // mutex
    std::vector<std::thread> workers;
};

} // namespace qv2::api
