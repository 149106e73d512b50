// The packet view: the details tree built and dumped for one frame of each kind (a Sync,
// an IEEE 802.1AS Follow_Up, a CLOCK_DESCRIPTION response, the maker's monitoring response),
// and a whole capture file (the recorded traces replicated to 20,000 frames) read, dissected
// and dumped by us against `tshark -r FILE -T json` and `-T json -x`, tshark's start-up (a
// one-frame file) taken off. The counter us_per_frame is the figure to compare.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "foundation/MemoryStore.h"
#include "foundation/NetworkOrder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string fixture(const std::string& name)
{
    return QV_SOURCE_DIR "/tests/fixtures/" + name;
}

struct Service {
    Service()
    {
        quorvane = new qv2::Quorvane(0, 0);
        quorvane->memoryStore = new qv2::MemoryStore(256ull << 20, 16ull << 20);
    }
    ~Service() { delete quorvane; }
    qv2::Quorvane* quorvane;
};

pcap_pkthdr recordOf(const Bytes& frame)
{
    pcap_pkthdr header{};
    header.ts.tv_sec = 1700000000;
    header.caplen = header.len = static_cast<std::uint32_t>(frame.size());
    return header;
}

// Calls each with every frame of a capture file.
void forEachFrame(const std::string& path, const std::function<void(const pcap_pkthdr&, const std::uint8_t*)>& each)
{
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_open_offline(path.c_str(), error);
    if (!pcap)
        return;
    pcap_pkthdr* header = nullptr;
    const std::uint8_t* bytes = nullptr;
    while (pcap_next_ex(pcap, &header, &bytes) == 1)
        each(*header, bytes);
    pcap_close(pcap);
}

// The first frame of file for which is(packet) holds; empty when none does.
Bytes firstFrame(const std::string& file, const std::function<bool(const qv2::Packet&)>& is)
{
    Bytes found;
    forEachFrame(fixture(file), [&](const pcap_pkthdr& header, const std::uint8_t* bytes) {
        if (!found.empty())
            return;
        qv2::Packet packet("file", 0xFFFF, header, bytes, qv2::PacketFlag::fromFile);
        if (packet.isValid() && is(packet))
            found.assign(bytes, bytes + header.caplen);
    });
    return found;
}

// One frame of each kind, by benchmark argument.
Bytes frameOfKind(std::int64_t kind)
{
    using qv2::MessageKind;
    switch (kind) {
    case 0:
        return firstFrame("ptp-udp4-e2e.pcap", [](const qv2::Packet& p) { return p.messageKind == MessageKind::sync; });
    case 1:  // Follow_Up with the IEEE 802.1AS follow-up information TLV
        return firstFrame("ptp-maker-tlv.pcap", [](const qv2::Packet& p) {
            return p.messageKind == MessageKind::followUp && !p.tlvOffsets().empty() &&
                   qv2::readU24(p.data() + p.tlvOffsets()[0] + 4) == 0x0080C2;
        });
    case 2:  // management response with CLOCK_DESCRIPTION
        return firstFrame("ptp-l2-e2e.pcap", [](const qv2::Packet& p) {
            return p.messageKind == MessageKind::management && !p.isManagementRequest() && !p.tlvOffsets().empty() &&
                   qv2::readU16(p.data() + p.tlvOffsets()[0] + 4) == 0x0001;
        });
    default:
        return firstFrame("ptp-maker-tlv.pcap",
                          [](const qv2::Packet& p) { return p.messageKind == MessageKind::monitoringResp; });
    }
}

void BM_DissectKind(benchmark::State& state)
{
    Service service;
    const Bytes frame = frameOfKind(state.range(0));
    if (frame.empty()) {
        state.SkipWithError("frame missing");
        return;
    }
    qv2::Packet packet("file", 0xFFFF, recordOf(frame), frame.data(), qv2::PacketFlag::fromFile);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = packet.toJson("details").dump();
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["us_per_frame"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["json_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
// 0 Sync, 1 IEEE 802.1AS Follow_Up, 2 CLOCK_DESCRIPTION, 3 monitoring response.
BENCHMARK(BM_DissectKind)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The recorded traces replicated to frames frames, written once per size.
class MixFile {
public:
    explicit MixFile(std::size_t frames)
    {
        static const char* const traces[] = {"ptp-l2-e2e.pcap", "ptp-l2-p2p.pcap", "ptp-udp4-e2e.pcap",
                                             "ptp-udp6-e2e.pcap", "ptp-two-domains.pcap", "ptp-mgmt.pcap"};
        std::vector<Bytes> mix;
        for (const char* trace : traces)
            forEachFrame(fixture(trace), [&](const pcap_pkthdr& header, const std::uint8_t* bytes) {
                mix.emplace_back(bytes, bytes + header.caplen);
            });
        char name[] = "/tmp/bench_dissect_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0 || mix.empty())
            return;
        close(fd);
        pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
        pcap_dumper_t* dumper = pcap_dump_open(dead, name);
        if (dumper) {
            for (std::size_t i = 0; i < frames; ++i) {
                const Bytes& f = mix[i % mix.size()];
                pcap_pkthdr header = recordOf(f);
                header.ts.tv_sec += static_cast<long>(i / 1000);
                header.ts.tv_usec = static_cast<long>(i % 1000) * 1000;
                pcap_dump(reinterpret_cast<std::uint8_t*>(dumper), &header, f.data());
            }
            pcap_dump_close(dumper);
            path = name;
        }
        pcap_close(dead);
    }
    ~MixFile()
    {
        if (!path.empty())
            std::remove(path.c_str());
    }
    std::string path;
};

constexpr std::size_t fileFrames = 20000;

const MixFile& bigFile()
{
    static const MixFile file(fileFrames);
    return file;
}

const MixFile& oneFrameFile()
{
    static const MixFile file(1);
    return file;
}

// Ours: read the file, build each packet, its details tree and the dumped text.
void BM_FileOurs(benchmark::State& state)
{
    Service service;
    const std::string& path = bigFile().path;
    std::size_t frames = 0, bytes = 0;
    for (auto _ : state)
        forEachFrame(path, [&](const pcap_pkthdr& header, const std::uint8_t* data) {
            qv2::Packet packet("file", 0xFFFF, header, data, qv2::PacketFlag::fromFile);
            bytes += packet.toJson("details").dump().size();
            ++frames;
        });
    if (frames == 0)
        state.SkipWithError("no capture file");
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["us_per_frame"] = benchmark::Counter(static_cast<double>(frames),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FileOurs)->Unit(benchmark::kMillisecond)->Iterations(3);

double secondsOf(const std::string& command)
{
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return status == 0 ? took.count() : -1;
}

// tshark's JSON of the file, its start-up (the one-frame file) taken off; arg 1: with -x.
void BM_FileTshark(benchmark::State& state)
{
    const std::string options = state.range(0) ? "-T json -x" : "-T json";
    const std::string big = bigFile().path, one = oneFrameFile().path;
    double total = 0, startup = 0;
    for (auto _ : state) {
        total += secondsOf("tshark -n -r " + big + " " + options + " >/dev/null 2>&1");
        startup += secondsOf("tshark -n -r " + one + " " + options + " >/dev/null 2>&1");
    }
    if (big.empty() || total < 0 || startup < 0) {
        state.SkipWithError("tshark failed");
        return;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["us_per_frame"] = (total - startup) / n / (fileFrames - 1) * 1e6;
    state.counters["startup_s"] = startup / n;
}
BENCHMARK(BM_FileTshark)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
