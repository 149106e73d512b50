// Packet processing on one core: a recorded trace (ptp4l grandmaster and slave, E2E, with
// pmc queries) replicated to about one million frames and written to a capture file. Each
// copy continues every sender's sequence ids and the time line where the previous copy
// ended, so no frame is a duplicate and no sequence gap is reported. Three readers of the
// same file, in one run:
// - the whole model: each frame decoded into a Packet and handed to the service as a
//   capture-file import does (Quorvane::onPacket into "current", no watchdogs); also the
//   memory each stored packet costs beyond its raw bytes: accounted (the model's share),
//   beyondFrame (that and the store's bytes besides the frames), heapBeyondRaw (malloc's view);
// - the bare decode: the same Packets built and dropped;
// - tshark -r on the file, which only dissects.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "foundation/NetworkOrder.h"
#include "model/Dataset.h"

namespace {

constexpr std::size_t targetFrames = 1000000;
constexpr std::size_t ptpStart = 14;  // Ethernet PTP only

struct Frame {
    pcap_pkthdr header;
    std::vector<std::uint8_t> bytes;
    int stream = -1;  // sequence-id counter the frame's sequenceId belongs to, -1 when none
};

// The counter a frame's sequenceId comes from: the sender's own for what it originates,
// the requester's for what answers a request (Follow_Up shares its Sync's).
std::string streamKey(const std::vector<std::uint8_t>& f)
{
    const std::uint8_t* ptp = f.data() + ptpStart;
    const int type = ptp[0] & 0x0F;
    const auto identity = [&](std::size_t offset) {
        return std::string(reinterpret_cast<const char*>(ptp + offset), 10);
    };
    switch (type) {
    case 0x0:
    case 0x8:
        return "sync" + identity(20);
    case 0x9:
        return f.size() >= ptpStart + 54 ? "delay" + identity(44) : std::string();
    case 0x1:
        return "delay" + identity(20);
    case 0xD:
        // A RESPONSE repeats the sequenceId of the GET of its target.
        if (f.size() < ptpStart + 47)
            return {};
        return "management" + ((ptp[46] & 0x0F) == 2 ? identity(34) : identity(20));
    default:
        return std::to_string(type) + identity(20);
    }
}

std::int64_t nanoseconds(const pcap_pkthdr& h)
{
    return static_cast<std::int64_t>(h.ts.tv_sec) * 1000000000 + h.ts.tv_usec;
}

// The replicated trace as a nanosecond capture file, written once.
class ReplicatedTrace {
public:
    static const ReplicatedTrace& get()
    {
        static ReplicatedTrace trace;
        return trace;
    }
    std::string path;
    std::size_t frames = 0;
    std::size_t copies = 0;

private:
    ReplicatedTrace()
    {
        std::vector<Frame> trace = load(std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-l2-e2e.pcap");
        if (trace.empty())
            return;
        // Per counter, the span of ids one copy uses; per copy, the time it covers.
        std::map<std::string, int> streams;
        std::vector<std::pair<int, int>> range;  // lowest, highest id per counter
        for (Frame& frame : trace) {
            const std::string key = streamKey(frame.bytes);
            if (key.empty())
                continue;
            const auto [it, added] = streams.emplace(key, static_cast<int>(streams.size()));
            frame.stream = it->second;
            const int id = qv2::readU16(frame.bytes.data() + ptpStart + 30);
            if (added)
                range.emplace_back(id, id);
            auto& [low, high] = range[static_cast<std::size_t>(frame.stream)];
            low = std::min(low, id);
            high = std::max(high, id);
        }
        const std::int64_t first = nanoseconds(trace.front().header), last = nanoseconds(trace.back().header);
        const std::int64_t period = (last - first) + (last - first) / static_cast<std::int64_t>(trace.size());
        copies = (targetFrames + trace.size() - 1) / trace.size();

        char name[] = "/tmp/bench_processing_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            return;
        close(fd);
        pcap_t* dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_NANO);
        pcap_dumper_t* dumper = pcap_dump_open(dead, name);
        if (!dumper) {
            pcap_close(dead);
            std::remove(name);
            return;
        }
        for (std::size_t c = 0; c < copies; ++c) {
            for (Frame frame : trace) {
                if (frame.stream >= 0) {
                    const auto [low, high] = range[static_cast<std::size_t>(frame.stream)];
                    std::uint8_t* at = frame.bytes.data() + ptpStart + 30;
                    const auto fresh = static_cast<std::uint16_t>(qv2::readU16(at) + c * static_cast<std::size_t>(high - low + 1));
                    at[0] = static_cast<std::uint8_t>(fresh >> 8);
                    at[1] = static_cast<std::uint8_t>(fresh);
                }
                const std::int64_t t = nanoseconds(frame.header) + static_cast<std::int64_t>(c) * period;
                frame.header.ts.tv_sec = static_cast<time_t>(t / 1000000000);
                frame.header.ts.tv_usec = static_cast<suseconds_t>(t % 1000000000);
                pcap_dump(reinterpret_cast<std::uint8_t*>(dumper), &frame.header, frame.bytes.data());
                ++frames;
            }
        }
        pcap_dump_close(dumper);
        pcap_close(dead);
        path = name;
    }
    ~ReplicatedTrace()
    {
        if (!path.empty())
            std::remove(path.c_str());
    }

    static std::vector<Frame> load(const std::string& path)
    {
        std::vector<Frame> frames;
        char error[PCAP_ERRBUF_SIZE];
        pcap_t* in = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
        if (!in)
            return frames;
        pcap_pkthdr* header;
        const u_char* bytes;
        while (pcap_next_ex(in, &header, &bytes) == 1) {
            Frame frame{*header, std::vector<std::uint8_t>(bytes, bytes + header->caplen)};
            if (frame.bytes.size() >= ptpStart + 34 && frame.bytes[12] == 0x88 && frame.bytes[13] == 0xF7)
                frames.push_back(std::move(frame));
        }
        pcap_close(in);
        return frames;
    }
};

// Reads the file, handing each frame to handle as a capture-file import builds it.
template <typename Handle>
void readTrace(const std::string& path, Handle handle)
{
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
    if (!in)
        return;
    pcap_pkthdr* header;
    const u_char* bytes;
    // As a file capture names its packets: by the file's path, one text for all of them.
    const qv2::SourceName source(path);
    // And as it holds the data lock: once for each batch of 256 packets.
    std::unique_lock<qv2::DataMutex> batch = qv2::lockData();
    for (std::size_t n = 1; pcap_next_ex(in, &header, &bytes) == 1; ++n) {
        handle(qv2::Packet::create(source, 0xFFFF, *header, bytes,
                                   qv2::PacketFlag::fromFile | qv2::PacketFlag::nanosecondPrecision));
        if (n % 256 == 0) {
            batch.unlock();
            batch.lock();
        }
    }
    batch.unlock();
    pcap_close(in);
}

std::uint64_t heapBytes()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

qv2::Quorvane* importingService()
{
    auto* service = new qv2::Quorvane(0, 0);
    service->memoryStore = new qv2::MemoryStore(4ull << 30, 4ull << 20);
    service->initFinished = true;
    service->fileImport = true;
    return service;
}

void BM_ProcessReplicatedTrace(benchmark::State& state)
{
    const ReplicatedTrace& trace = ReplicatedTrace::get();
    if (trace.path.empty()) {
        state.SkipWithError("trace missing");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        qv2::Quorvane* service = importingService();
        const std::uint64_t heapBefore = heapBytes(), accountedBefore = service->memoryStore->modelBytes();
        std::uint64_t processed = 0, raw = 0;
        state.ResumeTiming();

        readTrace(trace.path, [&](qv2::Packet* p) {
            if (!p->isValid()) {
                delete p;
                return;
            }
            raw += p->capLen();
            ++processed;
            service->onPacket(p);
        });

        state.PauseTiming();
        service->computeImportRates();
        // The unused tail of each chunk is store capacity, not a cost of the packets in it.
        std::uint64_t slack = 0, inStore = 0, mapped = 0;
        for (qv2::MemoryChunk* chunk : service->memoryStore->chunks.items()) {
            slack += chunk->size - chunk->position();
            inStore += chunk->position();
            mapped += chunk->size;
        }
        const double n = static_cast<double>(processed ? processed : 1);
        state.counters["frames"] = static_cast<double>(processed);
        state.counters["stored"] = static_cast<double>(service->current.packets.size());
        // The chunks are mapped outside malloc's heap: added to its view.
        state.counters["heapBeyondRaw_B/pkt"] =
            (static_cast<double>(heapBytes() - heapBefore + mapped) - raw - slack) / n;
        const double model = static_cast<double>(service->memoryStore->modelBytes() - accountedBefore);
        state.counters["accounted_B/pkt"] = model / n;
        // The model's share plus what the store holds beyond the frames (records placed there).
        state.counters["beyondFrame_B/pkt"] = (model + static_cast<double>(inStore - raw)) / n;
        state.counters["raw_B/pkt"] = static_cast<double>(raw) / n;
        state.counters["events"] = static_cast<double>(service->events.size());
        state.SetItemsProcessed(static_cast<std::int64_t>(processed));
        delete service;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ProcessReplicatedTrace)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeReplicatedTrace(benchmark::State& state)
{
    const ReplicatedTrace& trace = ReplicatedTrace::get();
    if (trace.path.empty()) {
        state.SkipWithError("trace missing");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        qv2::Quorvane* service = importingService();
        std::uint64_t valid = 0;
        state.ResumeTiming();
        readTrace(trace.path, [&](qv2::Packet* p) {
            valid += p->isValid();
            delete p;
        });
        state.PauseTiming();
        state.SetItemsProcessed(static_cast<std::int64_t>(valid));
        delete service;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DecodeReplicatedTrace)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TsharkReplicatedTrace(benchmark::State& state)
{
    const ReplicatedTrace& trace = ReplicatedTrace::get();
    if (trace.path.empty() || std::system("command -v tshark >/dev/null 2>&1") != 0) {
        state.SkipWithError("trace or tshark missing");
        return;
    }
    const std::string command = "tshark -r " + trace.path + " >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("tshark failed");
    state.SetItemsProcessed(static_cast<std::int64_t>(trace.frames) * state.iterations());
}
BENCHMARK(BM_TsharkReplicatedTrace)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
