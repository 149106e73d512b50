// Packet processing on one core: a recorded trace (ptp4l grandmaster and slave, E2E)
// replicated to about one million frames, each copy with fresh sequence ids and later
// time stamps so that none is a duplicate, decoded into Packets and processed into
// "current" under the data lock as the service does.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "foundation/MemoryStore.h"
#include "model/Dataset.h"

namespace {

struct Frame {
    pcap_pkthdr header;
    std::vector<std::uint8_t> bytes;
    std::uint32_t sequenceOffset;  // frame offset of the PTP sequenceId, 0 when none
};

std::vector<Frame> loadTrace(const std::string& path)
{
    std::vector<Frame> frames;
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
    if (!in)
        return frames;
    pcap_pkthdr* header;
    const u_char* bytes;
    while (pcap_next_ex(in, &header, &bytes) == 1) {
        Frame frame{*header, std::vector<std::uint8_t>(bytes, bytes + header->caplen), 0};
        // Ethernet PTP only: sequenceId at PTP header byte 30.
        if (frame.bytes.size() >= 14 + 34 && frame.bytes[12] == 0x88 && frame.bytes[13] == 0xF7)
            frame.sequenceOffset = 14 + 30;
        frames.push_back(std::move(frame));
    }
    pcap_close(in);
    return frames;
}

// The source tree, from this file's own path.
std::string sourceDir()
{
    const std::string file = __FILE__;
    return file.substr(0, file.size() - std::strlen("bench/bench_processing.cpp"));
}

void BM_ProcessReplicatedTrace(benchmark::State& state)
{
    const std::vector<Frame> trace = loadTrace(sourceDir() + "tests/fixtures/ptp-l2-e2e.pcap");
    if (trace.empty()) {
        state.SkipWithError("trace missing");
        return;
    }
    const std::size_t copies = (1000000 + trace.size() - 1) / trace.size();
    for (auto _ : state) {
        auto* service = new qv2::Quorvane(0, 0);
        service->memoryStore = new qv2::MemoryStore(2ull << 30, 4ull << 20);
        service->initFinished = true;
        std::size_t processed = 0;
        std::vector<std::uint8_t> copy;
        for (std::size_t c = 0; c < copies; ++c) {
            for (const Frame& frame : trace) {
                copy = frame.bytes;
                if (frame.sequenceOffset) {
                    const std::uint16_t old = static_cast<std::uint16_t>(copy[frame.sequenceOffset] << 8 |
                                                                         copy[frame.sequenceOffset + 1]);
                    const auto fresh = static_cast<std::uint16_t>(old + c * 256);
                    copy[frame.sequenceOffset] = static_cast<std::uint8_t>(fresh >> 8);
                    copy[frame.sequenceOffset + 1] = static_cast<std::uint8_t>(fresh);
                }
                pcap_pkthdr header = frame.header;
                header.ts.tv_sec += static_cast<time_t>(c * 60);
                auto* p = new qv2::Packet("bench", 0xFFFF, header, copy.data(),
                                          qv2::PacketFlag::fromFile | qv2::PacketFlag::nanosecondPrecision);
                if (!p->isValid()) {
                    delete p;
                    continue;
                }
                std::lock_guard lock(service->dataMutex);
                p->id = static_cast<std::int64_t>(qv2::Packet::assignId());
                service->current.processPacket(p);
                ++processed;
            }
        }
        state.counters["frames"] = static_cast<double>(processed);
        state.SetItemsProcessed(static_cast<std::int64_t>(processed));
        state.PauseTiming();
        delete service;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ProcessReplicatedTrace)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
