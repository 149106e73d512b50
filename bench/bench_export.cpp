// Exporting a model of a million packets to a pcap file, next to tcpdump rewriting the same
// frames from one pcap file into another with nanosecond time stamps, which is the limit
// of the pcap library's writer plus reading the input.
#include <benchmark/benchmark.h>

#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capture/Capture.h"
#include "core/Quorvane.h"

namespace {

constexpr std::size_t frames = 1000000;

// Shared by both benchmarks. The constructor runs in a fixed order: the input file must be
// complete before applyConfig starts the capture that reads it, and packets and bytes are counted
// only once that capture has stopped.
struct Model {
    Model()
    {
        // The process id keeps two runs at the same time out of each other's directory, which the
        // destructor removes whole.
        directory = std::filesystem::temp_directory_path() / ("qv-bench-export-" + std::to_string(getpid()));
        std::filesystem::create_directories(directory);
        input = (directory / "in.pcap").string();
        writeInput();
        service = new qv2::Quorvane(0, 0);
        service->setConfig({{"logging",
                             {{"standardStreams", {{"enabled", false}}},
                              {"syslog", {{"enabled", false}}},
                              {"file", {{"enabled", false}}}}},
                            {"memory", {{"percentage", 10}}},
                            {"api", {{"http", {{"enabled", false}}}}},
                            {"capture", {{"file", input}}}},
                           "");
        service->applyConfig(0);
        // The sleep is the loop's step expression, so it runs after the body has given the state
        // lock back. An empty capture list ends the wait too, and testing it first keeps at(0)
        // from throwing.
        for (bool done = false; !done; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
            std::lock_guard state(service->stateMutex);
            done = service->captures.empty() || !service->captures.at(0)->isRunning();
        }
        std::lock_guard data(service->dataMutex);
        packets = service->current.packets.size();
        // Adds up the size of a pcap file holding these packets: a 16-byte record header before
        // each frame, on top of the 24-byte file header that bytes starts with. Two frames of 100
        // bytes make 24 + 2 * 116 = 256.
        for (const qv2::Packet* p : service->current.packets.items())
            bytes += 16 + p->capLen();
    }
    ~Model()
    {
        delete service;
        std::filesystem::remove_all(directory);
    }
    // The frames of a recorded trace again and again, 1 us apart.
    void writeInput()
    {
        char error[PCAP_ERRBUF_SIZE];
        const std::string from = std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-udp4-e2e.pcap";
        pcap_t* in = pcap_open_offline_with_tstamp_precision(from.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
        std::vector<std::pair<pcap_pkthdr, std::vector<u_char>>> recorded;
        pcap_pkthdr* header;
        const u_char* data;
        while (in && pcap_next_ex(in, &header, &data) == 1)
            recorded.emplace_back(*header, std::vector<u_char>(data, data + header->caplen));
        if (in)
            pcap_close(in);
        pcap_t* dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_NANO);
        pcap_dumper_t* out = pcap_dump_open(dead, input.c_str());
        // Testing recorded for emptiness also guards the modulo below against a division by zero.
        for (std::size_t i = 0; out && !recorded.empty() && i < frames; ++i) {
            // This bytes is the recorded frame and hides the member of the same name, which stays
            // untouched here.
            auto& [h, bytes] = recorded[i % recorded.size()];
            pcap_pkthdr record = h;
            record.ts.tv_sec = static_cast<time_t>(1800000000 + i / 1000000);
            // With nanosecond precision tv_usec holds nanoseconds: frame 999,999 gets 999,999,000,
            // so all the frames fall within one second.
            record.ts.tv_usec = static_cast<suseconds_t>((i % 1000000) * 1000);
            pcap_dump(reinterpret_cast<u_char*>(out), &record, bytes.data());
        }
        if (out)
            pcap_dump_close(out);
        pcap_close(dead);
    }

    std::filesystem::path directory;
    std::string input;
    qv2::Quorvane* service = nullptr;
    std::size_t packets = 0;
    std::size_t bytes = 24;
};

Model& model()
{
    // Built at the first call, which both benchmarks make before their timed loop, so the import
    // is not measured.
    static Model instance;
    return instance;
}

void report(benchmark::State& state, std::size_t packets, std::size_t bytes)
{
    // kIsRate divides by the measured time: 5 iterations of 1,000,000 packets in 2 s give
    // 2,500,000 frames/s.
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(packets) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
    state.counters["frames"] = static_cast<double>(packets);
}

void BM_ExportModel(benchmark::State& state)
{
    Model& m = model();
    const std::string out = (m.directory / "quorvane_export.pcap").string();
    for (auto _ : state) {
        std::int32_t progress = 0;
        if (m.service->startExport(out, "", 0, 0, progress) != qv2::Quorvane::ExportStart::started) {
            state.SkipWithError("export did not start");
            break;
        }
        // The export goes on after startExport returns, so progress is polled; the 200 us sleep
        // limits how exactly its end is seen.
        while (progress != 100 && progress != 255) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            m.service->exportProgress(progress);
        }
    }
    report(state, m.packets, m.bytes);
}
BENCHMARK(BM_ExportModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_TcpdumpRewrite(benchmark::State& state)
{
    Model& m = model();
    const std::string command = "tcpdump --time-stamp-precision=nano -r " + m.input + " -w " +
                                (m.directory / "tcpdump.pcap").string() + " 2>/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("tcpdump failed");
            break;
        }
    report(state, m.packets, m.bytes);
}
// Wall time is needed because tcpdump works in a child process, whose CPU time is not counted in
// this one's.
BENCHMARK(BM_TcpdumpRewrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
