// A burst of new clocks: one second of N clocks, each one Announce and one two-step Sync
// with its Follow_Up (the frames bench/ptp-clocks.py plays), taken into an empty model as a
// capture-file import takes them: decoded, filed, every clock a new device and instance
// with its detection events. The cost per clock should not grow with N; us_per_clock says
// it for N = 2,000 ... 32,000 in wall time, cpu_us_per_clock in the importing thread's CPU
// time (the figure to compare on a busy machine).
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "model/Dataset.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Frame {
    pcap_pkthdr header{};
    Bytes bytes;
};

void put16(std::uint8_t* p, unsigned v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v)
{
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
}

void putTimestamp(std::uint8_t* p, std::int64_t ns)
{
    const std::int64_t seconds = ns / 1000000000;
    put16(p, static_cast<unsigned>(seconds >> 32));
    put32(p + 2, static_cast<std::uint32_t>(seconds));
    put32(p + 6, static_cast<std::uint32_t>(ns % 1000000000));
}

// A PTPv2 message of clock n over Ethernet, as bench/ptp-clocks.py builds it.
Frame ptpFrame(int n, int type, std::size_t bodyLength, std::uint16_t flags, std::int64_t at)
{
    Frame frame;
    Bytes& f = frame.bytes;
    f.assign(14 + 34 + bodyLength, 0);
    const std::uint8_t mac[6] = {0x02, 0x71, 0x00, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n)};
    const std::uint8_t group[6] = {0x01, 0x1B, 0x19, 0x00, 0x00, 0x00};
    std::copy(group, group + 6, f.begin());
    std::copy(mac, mac + 6, f.begin() + 6);
    put16(&f[12], 0x88F7);
    std::uint8_t* p = &f[14];
    p[0] = static_cast<std::uint8_t>(type);
    p[1] = 0x02;
    put16(p + 2, static_cast<unsigned>(34 + bodyLength));
    put16(p + 6, flags);
    const std::uint8_t identity[8] = {mac[0], mac[1], mac[2], 0xFF, 0xFE, mac[3], mac[4], mac[5]};
    std::copy(identity, identity + 8, p + 20);
    put16(p + 28, 1);
    p[32] = type == 0 ? 0 : type == 8 ? 2 : 5;
    std::uint8_t* body = p + 34;
    if (type == 8)
        putTimestamp(body, at);
    if (type == 11) {
        putTimestamp(body, at);
        put16(body + 10, 37);  // currentUtcOffset
        body[13] = 128;        // priority1
        body[14] = 248;        // clockClass
        body[15] = 0xFE;       // clockAccuracy
        put16(body + 16, 0xFFFF);
        body[18] = 128;  // priority2
        std::copy(identity, identity + 8, body + 19);
        body[29] = 0xA0;  // timeSource
    }
    frame.header.ts.tv_sec = static_cast<time_t>(at / 1000000000);
    frame.header.ts.tv_usec = static_cast<suseconds_t>(at % 1000000000);  // nanoseconds
    frame.header.caplen = frame.header.len = static_cast<bpf_u_int32>(f.size());
    return frame;
}

// One second of n clocks, spread evenly over it.
std::vector<Frame> oneSecondOf(int clocks)
{
    std::vector<Frame> frames;
    frames.reserve(static_cast<std::size_t>(clocks) * 3);
    const std::int64_t start = 1700000000LL * 1000000000;
    for (int n = 0; n < clocks; ++n) {
        const std::int64_t at = start + static_cast<std::int64_t>(n) * 1000000000 / clocks;
        frames.push_back(ptpFrame(n, 11, 30, 0x0008, at));
        frames.push_back(ptpFrame(n, 0, 10, 0x0200, at + 1000));
        frames.push_back(ptpFrame(n, 8, 10, 0, at + 2000));
    }
    return frames;
}

qv2::Quorvane* importingService()
{
    auto* service = new qv2::Quorvane(0, 0);
    service->memoryStore = new qv2::MemoryStore(4ull << 30, 4ull << 20);
    service->initFinished = true;
    service->fileImport = true;
    return service;
}

// The calling thread's CPU time in seconds: on a busy machine the wall clock also counts
// the time others ran.
double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Took {
    double seconds = 0;
    double cpuSeconds = 0;
};

// Takes the frames in as a capture-file import does: under the data lock, given back after
// each batch of 256 packets.
Took import(qv2::Quorvane* service, const std::vector<Frame>& frames)
{
    const qv2::SourceName source("new-clocks.pcap");
    const auto began = std::chrono::steady_clock::now();
    const double cpuBegan = threadSeconds();
    std::unique_lock<qv2::DataMutex> batch = qv2::lockData();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        service->onPacket(qv2::Packet::create(source, 0xFFFF, frames[i].header, frames[i].bytes.data(),
                                              qv2::PacketFlag::fromFile | qv2::PacketFlag::nanosecondPrecision));
        if ((i + 1) % 256 == 0) {
            batch.unlock();
            batch.lock();
        }
    }
    batch.unlock();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
            threadSeconds() - cpuBegan};
}

void BM_NewClocks(benchmark::State& state)
{
    // What the first import of a process pays once (tables read, first allocations) is no
    // cost per clock: one small untimed import goes first.
    static const bool warm = [] {
        qv2::Quorvane* service = importingService();
        import(service, oneSecondOf(500));
        delete service;
        return true;
    }();
    (void)warm;
    const int clocks = static_cast<int>(state.range(0));
    const std::vector<Frame> frames = oneSecondOf(clocks);
    std::size_t devices = 0, events = 0;
    Took took;
    for (auto _ : state) {
        state.PauseTiming();
        qv2::Quorvane* service = importingService();
        state.ResumeTiming();
        const Took once = import(service, frames);
        took.seconds += once.seconds;
        took.cpuSeconds += once.cpuSeconds;
        state.PauseTiming();
        devices = service->current.devices.size();
        events = service->events.size();
        delete service;
        state.ResumeTiming();
    }
    state.counters["devices"] = static_cast<double>(devices);
    state.counters["events"] = static_cast<double>(events);
    const double clocksTaken = static_cast<double>(clocks * state.iterations());
    state.counters["us_per_clock"] = took.seconds * 1e6 / clocksTaken;
    state.counters["cpu_us_per_clock"] = took.cpuSeconds * 1e6 / clocksTaken;
    state.SetItemsProcessed(static_cast<std::int64_t>(frames.size()) * state.iterations());
}
BENCHMARK(BM_NewClocks)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Arg(32000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
