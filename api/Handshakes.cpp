#include "api/Handshakes.h"

#include <algorithm>
#include <sched.h>

#include <openssl/err.h>

#include "api/ConnectionIo.h"

namespace qv2::api {

void HandshakeTurns::Round::push(const std::string& peer, std::uint64_t id)
{
    auto& ids = queued[peer];
    if (ids.empty())
        rounds.push_back(peer);  // a newcomer joins at the end of the current round
    ids.push_back(id);
}

bool HandshakeTurns::Round::pop(std::uint64_t& id)
{
    if (rounds.empty())
        return false;
    const std::string peer = std::move(rounds.front());
    rounds.pop_front();
    auto it = queued.find(peer);
    id = it->second.front();
    it->second.pop_front();
    if (it->second.empty())
        queued.erase(it);
    else
        rounds.push_back(peer);
    return true;
}

void HandshakeTurns::push(const std::string& peer, std::uint64_t id, bool finishing)
{
    lanes[finishing ? 1 : 0].push(peer, id);
}

bool HandshakeTurns::pop(std::uint64_t& id)
{
    const int first = finishingNext ? 1 : 0;
    for (const int lane : {first, 1 - first}) {
        if (lanes[lane].pop(id)) {
            finishingNext = lane == 0;
            return true;
        }
    }
    return false;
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
    for (auto& c : queue)
        closeSocket(*c);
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
