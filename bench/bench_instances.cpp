// 2,000 instances of "current", each with its watchdog thread, receiving announces: how
// many packets the model files per second, and how long another thread waits for the data
// lock meanwhile (p50, p99 and the worst wait, in milliseconds; the aim is a p99 under 10).
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "model/Dataset.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/Scope.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int instanceCount = 2000;

// An announce over Ethernet from clock index on domain index % 4.
Bytes announceFrame(int index, std::uint16_t sequence)
{
    Bytes f = {0x01, 0x1B, 0x19, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
               static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index), 0x88, 0xF7};
    Bytes p(64, 0);
    p[0] = 0x0B;
    p[1] = 0x02;
    p[3] = 64;
    p[4] = static_cast<std::uint8_t>(index % 4);
    const std::uint8_t clock[8] = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x00,
                                   static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
    std::copy(clock, clock + 8, p.begin() + 20);
    p[29] = 1;
    p[30] = static_cast<std::uint8_t>(sequence >> 8);
    p[31] = static_cast<std::uint8_t>(sequence);
    p[32] = 5;
    p[33] = 0;
    f.insert(f.end(), p.begin(), p.end());
    return f;
}

std::int64_t nowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Model {
    Model()
    {
        service = new qv2::Quorvane(0, 0);
        {
            auto lock = qv2::lockData();
            service->memoryStore = new qv2::MemoryStore(512ull << 20, 16ull << 20);
            service->initFinished = true;
        }
        for (int i = 0; i < instanceCount; ++i)
            frames.push_back(announceFrame(i, 0));
        // Ten packets each end the watchdogs' start-up after their first second.
        for (int round = 0; round < 10; ++round)
            for (int i = 0; i < instanceCount; ++i)
                file(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    ~Model() { delete service; }

    // Files one announce of instance index as packet processing will, under the data lock.
    void file(int index)
    {
        Bytes& frame = frames[static_cast<std::size_t>(index)];
        frame[14 + 31] = static_cast<std::uint8_t>(++sequence);
        pcap_pkthdr header{};
        const std::int64_t now = nowNanoseconds();
        header.ts.tv_sec = now / 1000000000;
        header.caplen = header.len = static_cast<std::uint32_t>(frame.size());
        auto lock = qv2::lockData();
        auto* p = qv2::Packet::create("eth0", 0xFFFF, header, frame.data(), 0);
        p->id = static_cast<std::int64_t>(qv2::Packet::assignId());
        qv2::model::Dataset& current = service->current;
        current.statistics.lastPacket = p;
        qv2::model::Scope* scope = current.getScopeForPacket(*p);
        qv2::model::Device* device = current.getDevice(p->sourcePortIdentity(), true);
        qv2::model::Instance* instance = current.getInstance(device, 1, scope, true);
        current.addPacket(p);
        scope->addPacket(p);
        instance->packets.pushBack(p);
        instance->packetsByKind[qv2::MessageKind::announce].pushBack(p);
        ++instance->packetCount;
        instance->runs.note(qv2::MessageKind::announce, now, 0);
        current.statistics.lastPacket = nullptr;
    }

    qv2::Quorvane* service = nullptr;
    std::vector<Bytes> frames;
    std::uint16_t sequence = 0;
};

Model& model()
{
    static Model m;
    return m;
}

void BM_FilePackets(benchmark::State& state)
{
    Model& m = model();
    int index = 0;
    for (auto _ : state) {
        m.file(index);
        index = (index + 1) % instanceCount;
    }
    state.SetItemsProcessed(state.iterations());
    auto lock = qv2::lockData();
    state.counters["instances"] = static_cast<double>(m.service->current.instances.size());
    state.counters["watchdogs"] = static_cast<double>(std::count_if(
        m.service->current.instances.items().begin(), m.service->current.instances.items().end(),
        [](qv2::model::Instance* i) { return i->threadRunning; }));
}
BENCHMARK(BM_FilePackets)->MinTime(5.0)->UseRealTime();

// One lock attempt a millisecond from this thread, with (argument 1) or without (0) a
// capture thread filing packets as fast as it can.
void BM_DataLockWait(benchmark::State& state)
{
    Model& m = model();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> filed{0};
    std::thread filer;
    if (state.range(0) == 1)
        filer = std::thread([&] {
            for (int index = 0; !stop; index = (index + 1) % instanceCount) {
                m.file(index);
                ++filed;
            }
        });
    std::vector<double> waits;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        m.service->dataMutex.lock();
        const auto got = std::chrono::steady_clock::now();
        m.service->dataMutex.unlock();
        waits.push_back(std::chrono::duration<double, std::milli>(got - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    if (filer.joinable())
        filer.join();
    std::sort(waits.begin(), waits.end());
    const auto at = [&](double q) { return waits[static_cast<std::size_t>(q * static_cast<double>(waits.size() - 1))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = waits.back();
    state.counters["filed_per_s"] = benchmark::Counter(static_cast<double>(filed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DataLockWait)->Arg(0)->Arg(1)->Iterations(5000)->UseRealTime();

// What a large GET costs, as the REST API takes it: the copy under the data lock
// (argument 0, the lock hold) and that plus the reply's text, made after the lock is
// given back (argument 1; instance texts are kept between replies and made again for
// instances that changed, here one in 200 per reply); for comparison, the JSON built
// under the lock (argument 2, the lock hold when the copy is made JSON at once). The
// instance list, and the oldest 10,000 packets.
void largeReply(benchmark::State& state, const char* path)
{
    Model& m = model();
    std::size_t bytes = 0;
    int index = 0;
    using Clock = std::chrono::steady_clock;
    std::vector<char> sendBuffer(64 * 1024);
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i, index = (index + 1) % instanceCount)
            m.file(index);
        // Timed by hand: pausing the timer reads the CPU time of every thread, and the
        // model has one per instance.
        const auto start = Clock::now();
        qv2::model::DeferredJson taken;
        {
            auto lock = qv2::lockData();
            taken = m.service->current.getCopy(path);
            if (state.range(0) == 2)
                taken = taken.build();
        }
        const auto copied = Clock::now();
        // The text as the server sends it: its pieces copied out through one buffer.
        const qv2::model::ReplyText text = taken.replyText();
        bytes = text.size();
        for (std::size_t at = 0; at < bytes;)
            at += text.copy(at, sendBuffer.data(), sendBuffer.size());
        const auto end = state.range(0) == 1 ? Clock::now() : copied;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_InstancesJson(benchmark::State& state)
{
    largeReply(state, "instances");
    state.counters["instances"] = instanceCount;
}
BENCHMARK(BM_InstancesJson)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_DevicesJson(benchmark::State& state)
{
    largeReply(state, "devices");
}
BENCHMARK(BM_DevicesJson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_PacketRangeJson(benchmark::State& state)
{
    largeReply(state, "packets/[0,10000]");
}
BENCHMARK(BM_PacketRangeJson)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
