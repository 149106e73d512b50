#include "api/Handshakes.h"

#include <algorithm>
#include <sched.h>

#include <openssl/err.h>

#include "api/ConnectionIo.h"
#include "api/RequestLimits.h"

namespace qv2::api {

void HandshakeTurns::push(const std::string& peer, std::uint64_t id, bool finishingStep)
{
    const int* left = unfinished.find(peer);
    if (finishingStep)
        finishing.push(peer, id);
    else if (left && *left >= suspectAfter)
        suspect.push(peer, id);
    else if (left && *left > 0)
        doubtful.push(peer, id);
    else
        opening.push(peer, id);
}

bool HandshakeTurns::pop(std::uint64_t& id)
{
    ++turn;
    if (turn % suspectTurns == 0 && suspect.pop(id))
        return true;
    if (turn % suspectTurns == suspectTurns / 2 && doubtful.pop(id))
        return true;
    // Openings of the newest address first (each address's own in the order they came): a
    // burst of hellos from many addresses, each waiting for its first answer, stands before
    // no newcomer; what is left of it when its time is up closes.
    const auto take = [&id, this](AddressRounds* lane) { return lane == &opening ? lane->popNewest(id) : lane->pop(id); };
    AddressRounds* first = finishingNext ? &finishing : &opening;
    AddressRounds* second = finishingNext ? &opening : &finishing;
    for (AddressRounds* lane : {first, second}) {
        if (take(lane)) {
            finishingNext = lane == &opening;
            return true;
        }
    }
    return doubtful.pop(id) || suspect.pop(id);
}

void HandshakeTurns::finished(const std::string& peer)
{
    unfinished.forget(peer);  // it finishes what it begins
}

void HandshakeTurns::abandoned(const std::string& peer)
{
    int& left = unfinished[peer];
    left = std::min(left + 1, suspectAfter);
}

namespace {

// The cores this process may run on (taskset, cgroups' cpusets), or all the machine has.
std::size_t usableCores()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) == 0)
        return static_cast<std::size_t>(CPU_COUNT(&cores));
    return std::thread::hardware_concurrency();
}

} // namespace

Handshakes::Handshakes(std::size_t threads, Done whenDone) : done(std::move(whenDone))
{
    if (threads == 0)
        threads = std::clamp<std::size_t>(usableCores(), 2, 16);
    for (std::size_t i = 0; i < threads; ++i)
        workers.emplace_back(&Handshakes::run, this);
}

Handshakes::~Handshakes()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    ready.notify_all();
    for (std::thread& t : workers)
        t.join();
    queue.clear();  // their sockets close with them
}

void Handshakes::step(std::unique_ptr<Connection> c)
{
    {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(c));
    }
    ready.notify_one();
}

void Handshakes::run()
{
    for (;;) {
        std::unique_ptr<Connection> c;
        {
            std::unique_lock lock(mutex);
            ready.wait(lock, [this] { return stopping || !queue.empty(); });
            if (stopping)
                return;
            c = std::move(queue.front());
            queue.pop_front();
        }
        ERR_clear_error();
        const int n = SSL_accept(c->ssl);
        c->handshaken = n == 1;
        c->want = c->handshaken ? 0 : tlsWant(c->ssl, n);
        c->next = Connection::Next::handshake;
        done(std::move(c));
    }
}

} // namespace qv2::api
