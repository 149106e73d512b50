// Decoding captured frames: building a Packet (store, accounting, decode) from frames
// already in memory, the decode step alone, the accounting charge alone, and reading plus
// decoding a capture file of one million frames (the recorded traces, replicated) next to
// a bare libpcap read of the same file, which is the limit.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Not __FILE__: ccache may compile with paths relative to the build directory.
std::string sourceDir()
{
    return QV_SOURCE_DIR "/";
}

// The frames of the traces recorded from ptp4l and pmc: every message kind they send over
// Ethernet, UDPv4 and UDPv6, end-to-end and peer-to-peer, two domains and management.
std::vector<Bytes> trafficMix()
{
    static const char* const traces[] = {"ptp-l2-e2e", "ptp-l2-p2p", "ptp-udp4-e2e",
                                         "ptp-udp6-e2e", "ptp-two-domains", "ptp-mgmt"};
    std::vector<Bytes> frames;
    for (const char* trace : traces) {
        char error[PCAP_ERRBUF_SIZE];
        const std::string path = sourceDir() + "tests/fixtures/" + trace + ".pcap";
        pcap_t* pcap = pcap_open_offline(path.c_str(), error);
        if (!pcap)
            return {};
        pcap_pkthdr* header = nullptr;
        const std::uint8_t* bytes = nullptr;
        while (pcap_next_ex(pcap, &header, &bytes) == 1)
            frames.emplace_back(bytes, bytes + header->caplen);
        pcap_close(pcap);
    }
    return frames;
}

pcap_pkthdr recordOf(const Bytes& frame)
{
    pcap_pkthdr header{};
    header.ts.tv_sec = 1700000000;
    header.caplen = header.len = static_cast<std::uint32_t>(frame.size());
    return header;
}

// A service with a store large enough that the benchmarks never relocate.
struct Service {
    Service()
    {
        quorvane = new qv2::Quorvane(0, 0);
        quorvane->memoryStore = new qv2::MemoryStore(256ull << 20, 16ull << 20);
    }
    ~Service() { delete quorvane; }
    qv2::Quorvane* quorvane;
};

void BM_PacketFromMemory(benchmark::State& state)
{
    Service service;
    const auto frames = trafficMix();
    if (frames.empty()) {
        state.SkipWithError("traces missing");
        return;
    }
    std::vector<pcap_pkthdr> records;
    for (const Bytes& f : frames)
        records.push_back(recordOf(f));
    const qv2::SourceName source("eth0");
    const auto flags = static_cast<std::uint8_t>(state.range(0));
    std::size_t i = 0, valid = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % frames.size();
        auto* packet = qv2::Packet::create(source, 0xFFFF, records[k], frames[k].data(), flags);
        valid += packet->isValid();
        delete packet;
    }
    if (valid != i)
        state.SkipWithError("a frame did not decode");
    state.SetItemsProcessed(static_cast<std::int64_t>(i));
}
// 0: a live capture (reads the real-time clock); 0x20: a capture file.
BENCHMARK(BM_PacketFromMemory)->Arg(0)->Arg(qv2::PacketFlag::fromFile);

void BM_DecodeOnly(benchmark::State& state)
{
    Service service;
    const auto frames = trafficMix();
    if (frames.empty()) {
        state.SkipWithError("traces missing");
        return;
    }
    std::vector<std::unique_ptr<qv2::Packet>> packets;
    for (const Bytes& f : frames)
        packets.emplace_back(qv2::Packet::create("eth0", 0xFFFF, recordOf(f), f.data(), 0));
    std::size_t i = 0;
    for (auto _ : state) {
        qv2::Packet& packet = *packets[i++ % packets.size()];
        packet.decode();
        benchmark::DoNotOptimize(packet.messageKind);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(i));
    packets.clear();
}
BENCHMARK(BM_DecodeOnly);

// What the accounting of one packet costs: a charge and its return, each under the data lock.
void BM_AccountingChargeAndReturn(benchmark::State& state)
{
    Service service;
    for (auto _ : state) {
        qv2::chargeMemory(sizeof(qv2::Packet));
        qv2::unchargeMemory(sizeof(qv2::Packet));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccountingChargeAndReturn);

// One million frames in a capture file, the recorded traces over and over, written once.
class CaptureFile {
public:
    static constexpr std::size_t frames = 1000000;

    static const std::string& path()
    {
        static CaptureFile file;
        return file.path_;
    }

private:
    CaptureFile()
    {
        char name[] = "/tmp/bench_decode_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            return;
        close(fd);
        pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
        pcap_dumper_t* dumper = pcap_dump_open(dead, name);
        if (!dumper) {
            pcap_close(dead);
            return;
        }
        const auto mix = trafficMix();
        for (std::size_t i = 0; i < frames && !mix.empty(); ++i) {
            const Bytes& f = mix[i % mix.size()];
            pcap_pkthdr header = recordOf(f);
            header.ts.tv_sec += static_cast<long>(i / 1000);
            header.ts.tv_usec = static_cast<long>(i % 1000) * 1000;
            pcap_dump(reinterpret_cast<std::uint8_t*>(dumper), &header, f.data());
        }
        pcap_dump_close(dumper);
        pcap_close(dead);
        path_ = name;
    }
    ~CaptureFile()
    {
        if (!path_.empty())
            std::remove(path_.c_str());
    }

    std::string path_;
};

// Reads the whole file once, handing each frame to handle; the frame count.
template <typename Handle>
std::size_t readFile(const std::string& path, Handle handle)
{
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_open_offline(path.c_str(), error);
    if (!pcap)
        return 0;
    pcap_pkthdr* header = nullptr;
    const std::uint8_t* bytes = nullptr;
    std::size_t n = 0;
    while (pcap_next_ex(pcap, &header, &bytes) == 1) {
        handle(*header, bytes);
        ++n;
    }
    pcap_close(pcap);
    return n;
}

void BM_PcapBareRead(benchmark::State& state)
{
    const std::string& path = CaptureFile::path();
    std::size_t frames = 0;
    for (auto _ : state)
        frames += readFile(path, [](const pcap_pkthdr& header, const std::uint8_t* bytes) {
            benchmark::DoNotOptimize(bytes[header.caplen - 1]);
        });
    if (frames == 0)
        state.SkipWithError("no capture file");
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_PcapBareRead)->Unit(benchmark::kMillisecond);

void BM_PcapReadAndDecode(benchmark::State& state)
{
    Service service;
    const std::string& path = CaptureFile::path();
    const qv2::SourceName source("file");
    std::size_t frames = 0, valid = 0;
    for (auto _ : state)
        frames += readFile(path, [&](const pcap_pkthdr& header, const std::uint8_t* bytes) {
            auto* packet = qv2::Packet::create(source, 0xFFFF, header, bytes, qv2::PacketFlag::fromFile);
            valid += packet->isValid();
            delete packet;
        });
    if (frames == 0 || valid != frames)
        state.SkipWithError("no capture file, or a frame did not decode");
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_PcapReadAndDecode)->Unit(benchmark::kMillisecond);

// The decode step alone after the read: each frame is copied into one reused packet's
// bytes and decoded there, without a new Packet, store block or accounting per frame.
void BM_PcapReadAndDecodeStep(benchmark::State& state)
{
    Service service;
    const std::string& path = CaptureFile::path();
    const Bytes largest(65535);
    pcap_pkthdr record = recordOf(largest);
    const std::unique_ptr<qv2::Packet> reused(
        qv2::Packet::create("file", 0xFFFF, record, largest.data(), qv2::PacketFlag::fromFile));
    qv2::Packet& packet = *reused;
    std::size_t frames = 0, valid = 0;
    for (auto _ : state)
        frames += readFile(path, [&](const pcap_pkthdr& header, const std::uint8_t* bytes) {
            std::memcpy(packet.data(), bytes, header.caplen);
            packet.setLengths(header.caplen, header.len);
            packet.decode();
            valid += packet.isValid();
        });
    packet.setLengths(record.caplen, record.len);  // capLen sizes its store block, returned on destruction
    if (frames == 0 || valid != frames)
        state.SkipWithError("no capture file, or a frame did not decode");
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_PcapReadAndDecodeStep)->Unit(benchmark::kMillisecond);

} // namespace
