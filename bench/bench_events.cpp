// Event intake and alarm passes: addEvent calls per second when the filter drops the event,
// when a notifier takes it (queue below its cap) and when the queue is full (the oldest
// snapshot dropped); and how long one alarm pass over 1,000 instances holds the data lock.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/Quorvane.h"
#include "core/Terminology.h"
#include "event/Alarm.h"
#include "event/Handler.h"
#include "foundation/MemoryStore.h"
#include "model/Dataset.h"
#include "model/Instance.h"
#include "model/Scope.h"

namespace {

using json = nlohmann::json;

struct Service {
    explicit Service(const json& eventSection)
    {
        service = new qv2::Quorvane(0, 0);
        service->memoryStore = new qv2::MemoryStore(256ull << 20, 1ull << 20);
        service->initFinished = true;
        service->configureEvents(eventSection);
    }
    ~Service() { delete service; }
    void add(std::int32_t kind)
    {
        service->addEvent(
            new qv2::event::Event(kind, qv2::EventSeverity::info, nullptr, nullptr, nullptr, 0xFFFF, nullptr), false);
    }
    std::size_t queued()
    {
        std::lock_guard data(service->dataMutex);
        return service->eventHandler->queued();
    }
    qv2::Quorvane* service;
};

// A TCP listener that never accepts, its queue filled: a connect to it hangs.
struct StalledListener {
    StalledListener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        listen(fd, 0);
        for (int i = 0; i < 8; ++i) {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            clients.push_back(c);
            pollfd p{c, POLLOUT, 0};
            if (poll(&p, 1, 200) <= 0)
                break;
        }
    }
    ~StalledListener()
    {
        for (int c : clients)
            close(c);
        close(fd);
    }
    int fd;
    std::uint16_t port = 0;
    std::vector<int> clients;
};

void BM_AddEventFiltered(benchmark::State& state)
{
    Service s(json{{"filter", {"captureStarted"}}});
    for (auto _ : state)
        s.add(qv2::EventKind::deviceDetected);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddEventFiltered);

// A notifier that takes the kind but is not ready sends nothing: the handler empties the
// queue every pass, and each repetition starts on an empty queue.
void BM_AddEventQueued(benchmark::State& state)
{
    static Service s(json{{"notifiers", {{{"type", "snmp"}, {"events", {"deviceDetected"}}, {"config", json::object()}}}}});
    while (s.queued() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto _ : state)
        s.add(qv2::EventKind::deviceDetected);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddEventQueued)->Iterations(4000)->Repetitions(20)->ReportAggregatesOnly(true);

// The only notifier hangs in its bounded connect: the queue stays full.
void BM_AddEventQueueFull(benchmark::State& state)
{
    StalledListener stalled;
    Service s(json{{"notifiers",
                {{{"type", "syslog"},
                  {"events", {"deviceDetected"}},
                  {"config", {{"address", "127.0.0.1"}, {"port", stalled.port}, {"protocol", "tcp"}}}}}}});
    for (std::size_t i = 0; i < qv2::event::Handler::maxQueued + 10; ++i)
        s.add(qv2::EventKind::deviceDetected);
    for (auto _ : state)
        s.add(qv2::EventKind::deviceDetected);
    state.SetItemsProcessed(state.iterations());
    std::lock_guard data(s.service->dataMutex);
    state.counters["dropped"] = static_cast<double>(s.service->eventHandler->droppedTotal());
}
BENCHMARK(BM_AddEventQueueFull);

// One alarm pass over 1,000 instances with the data lock held, as the handler runs it:
// "steady" finds the same results as before, "changing" flips every entry each pass.
void BM_AlarmPass(benchmark::State& state)
{
    const bool changing = state.range(0) != 0;
    Service s(json::object());
    qv2::resetTerminology();
    auto& current = s.service->current;
    std::vector<qv2::model::Instance*> instances;
    {
        std::lock_guard data(s.service->dataMutex);
        qv2::model::Scope* scope = current.getScope(qv2::model::Scope(&s.service->cache, 2, 1, 0, 0xFFFF, 0, 0xFFFF));
        for (int i = 0; i < 1000; ++i) {
            qv2::PortIdentity id{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x00, static_cast<std::uint8_t>(i >> 8),
                                  static_cast<std::uint8_t>(i)},
                                 1};
            qv2::model::Instance* instance = current.getInstance(current.getDevice(id, false), 1, scope, false);
            instance->portState = qv2::PortState::slave;
            instances.push_back(instance);
        }
    }
    qv2::event::custom::Alarm alarm(
        {{"severity", "Warning"},
         {"condition", {{"left", "/api/current/instances/*/state"}, {"operator", "ne"}, {"right", "timeReceiver"}}}});
    bool master = false;
    for (auto _ : state) {
        if (changing) {
            state.PauseTiming();
            master = !master;
            for (qv2::model::Instance* instance : instances)
                instance->portState = master ? qv2::PortState::master : qv2::PortState::slave;
            state.ResumeTiming();
        }
        std::lock_guard data(s.service->dataMutex);
        alarm.evaluate();
    }
    state.counters["instances"] = 1000;
}
BENCHMARK(BM_AlarmPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
