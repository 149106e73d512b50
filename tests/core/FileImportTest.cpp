// A capture-file import hands its packets over in batches, read ahead on a thread of their
// own: every frame of the file reaches the model once and in file order across batch
// boundaries, a file cut short inside a frame gives every frame before the cut, and a stop
// in the middle of an import ends it.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/Capture.h"
#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "support/TestSupport.h"

namespace fileimporttest {

using nlohmann::json;

struct Frame {
    std::int64_t seconds;
    std::int64_t nanoseconds;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Frame&) const = default;
};

std::vector<Frame> readFrames(const std::string& path)
{
    std::vector<Frame> frames;
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
    if (!in)
        return frames;
    pcap_pkthdr* header;
    const u_char* bytes;
    while (pcap_next_ex(in, &header, &bytes) == 1)
        frames.push_back({header->ts.tv_sec, header->ts.tv_usec, {bytes, bytes + header->caplen}});
    pcap_close(in);
    return frames;
}

// copies of a recording one after the other, each 100 s later than the one before.
std::vector<Frame> writeCopies(const std::string& source, int copies, const std::string& path)
{
    const std::vector<Frame> recording = readFrames(source);
    std::vector<Frame> written;
    pcap_t* dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_NANO);
    pcap_dumper_t* out = pcap_dump_open(dead, path.c_str());
    for (int c = 0; out && c < copies; ++c) {
        for (Frame frame : recording) {
            frame.seconds += 100 * c;
            pcap_pkthdr header{};
            header.ts.tv_sec = frame.seconds;
            header.ts.tv_usec = frame.nanoseconds;
            header.caplen = header.len = static_cast<bpf_u_int32>(frame.bytes.size());
            pcap_dump(reinterpret_cast<u_char*>(out), &header, frame.bytes.data());
            written.push_back(std::move(frame));
        }
    }
    if (out)
        pcap_dump_close(out);
    pcap_close(dead);
    return written;
}

std::vector<Frame> modelFrames(qv2::Quorvane& service)
{
    std::vector<Frame> frames;
    std::lock_guard data(service.dataMutex);
    for (const qv2::Packet* p : service.current.packets.items())
        frames.push_back({p->captureTimestamp().seconds, p->captureTimestamp().nanoseconds, {p->data(), p->data() + p->capLen()}});
    return frames;
}

void awaitImportEnd(qv2::Quorvane& service)
{
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard state(service.stateMutex);
            if (service.captures.size() == 1 && service.captures.at(0)->hasStarted() &&
                !service.captures.at(0)->isRunning())
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the import did not end";
}

json importConfig(const std::string& file)
{
    return {{"logging", {{"standardStreams", {{"enabled", false}}}, {"syslog", {{"enabled", false}}}}},
            {"api", {{"http", {{"enabled", false}}}}},
            {"capture", {{"file", file}}}};
}

// The frames a service holds once it has imported path.
std::vector<Frame> importedFrames(const std::string& path)
{
    auto* service = new qv2::Quorvane(0, 0);
    service->setConfig(importConfig(path), "");
    service->applyConfig(0);
    awaitImportEnd(*service);
    std::vector<Frame> frames = modelFrames(*service);
    delete service;
    return frames;
}

TEST(FileImport, EveryFrameReachesTheModelOnceInFileOrder)
{
    qv2::test::TempDir dir;
    // 1,000 frames: several batches, the last one short.
    const std::vector<Frame> written =
        writeCopies(std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-l2-e2e.pcap", 5, dir.file("in.pcap"));
    ASSERT_EQ(written.size(), 1000u);
    EXPECT_TRUE(importedFrames(dir.file("in.pcap")) == written);
}

TEST(FileImport, FileCutInsideAFrameGivesEveryFrameBeforeTheCut)
{
    qv2::test::TempDir dir;
    std::vector<Frame> written =
        writeCopies(std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-l2-e2e.pcap", 5, dir.file("in.pcap"));
    ASSERT_EQ(written.size(), 1000u);
    // The last record loses its final bytes: libpcap reports the damage after frame 999.
    std::filesystem::resize_file(dir.file("in.pcap"), std::filesystem::file_size(dir.file("in.pcap")) - 5);
    written.pop_back();
    EXPECT_TRUE(importedFrames(dir.file("in.pcap")) == written);
}

TEST(FileImport, StopInTheMiddleOfAnImportEndsIt)
{
    qv2::test::TempDir dir;
    const std::vector<Frame> written =
        writeCopies(std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-l2-e2e.pcap", 1000, dir.file("in.pcap"));
    auto* service = new qv2::Quorvane(0, 0);
    service->setConfig(importConfig(dir.file("in.pcap")), "");
    service->applyConfig(0);
    // Wait for the first packets, then stop while the reader is still ahead of the model.
    for (int i = 0; i < 1000 && modelFrames(*service).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::vector<Frame> some = modelFrames(*service);
    ASSERT_FALSE(some.empty());
    delete service;  // joins the capture thread and its reader
    EXPECT_TRUE(std::equal(some.begin(), some.end(), written.begin()));
}

} // namespace fileimporttest
