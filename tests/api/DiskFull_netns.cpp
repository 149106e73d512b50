// A full disk under the file server (a 64 KiB tmpfs in a mount namespace of its own): the
// export fails and keeps the previous one, the dump stops once at a whole record, an
// upload answers 500, an event records no file, and nothing half-written is left.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/ApiService.h"
#include "capture/Capture.h"
#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "event/Event.h"
#include "support/PacketFiles.h"

namespace qv2::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string fixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/";

std::int32_t runExport(Quorvane& service, const std::string& path)
{
    std::int32_t progress = -1;
    EXPECT_EQ(service.startExport(path, "", 0, 0, progress), Quorvane::ExportStart::started);
    while (progress != 100 && progress != 255) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(service.exportProgress(progress));
    }
    return progress;
}

TEST(DiskFull, EveryWriterFailsCleanly)
{
    if (auto why = netnsSkipReason({"tshark"}); !why.empty())
        QV_LIVE_SKIP() << why;
    TempDir work;
    const std::string files = work.file("files");
    fs::create_directories(files);
    // This test's own mount namespace: the small file system is seen by nobody else.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", files.c_str(), "tmpfs", 0, "size=64k"), 0);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{files};

    const int port = freePort();
    ApiService api({{"http", {{"enabled", true}, {"port", port}}},
                    {"fileServer", {{"enabled", true}, {"directory", files}}}});
    Quorvane& service = *api.service;
    json document = service.getConfig();
    document["capture"] = {{"file", fixtures + "ptp-v1.pcap"}};
    service.setConfig(document, "");
    service.applyConfig(0);
    for (bool done = false; !done; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        std::lock_guard state(service.stateMutex);
        done = service.captures.empty() || !service.captures.at(0)->isRunning();
    }
    const std::string exported = files + "/quorvane_export.pcap";
    ASSERT_EQ(runExport(service, exported), 100);
    const std::string previous = readFile(exported);

    // The dump fills the disk: one error, and the file still reads.
    {
        std::lock_guard state(service.stateMutex);
        service.autoDump.enabled = true;
        service.openAutoDump();
    }
    api.newLog();
    for (int pass = 0; pass < 6; ++pass)
        forEachPacket(fixtures + "ptp-l2-e2e.pcap", "x", [&](Packet* p) { service.onPacket(p); });
    service.closeAutoDump();
    const std::string log = api.newLog();
    EXPECT_EQ(occurrences(log, "Auto Dump file " + files + "/quorvane_auto.pcap could not be written"), 1u) << log;
    int status = -1;
    run("tshark -r " + files + "/quorvane_auto.pcap >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    // What a cut record freed is taken too.
    run("dd if=/dev/zero of=" + files + "/filler bs=512 count=1000 2>/dev/null");

    EXPECT_EQ(runExport(service, exported), 255);
    EXPECT_EQ(readFile(exported), previous);

    writeFile(work.file("up.png"), std::string("\x89PNG\r\n\x1a\n", 8) + std::string(8192, 'x'));
    const Reply upload = curl(basicHeader("admin:secret") + " -F 'file=@" + work.file("up.png") + "' " +
                              api.url("/api/files/img"));
    EXPECT_EQ(upload.status, 500);
    EXPECT_FALSE(fs::exists(files + "/img/up.png"));

    {
        std::lock_guard data(service.dataMutex);
        service.dashcam.enabled = true;
    }
    service.raiseTestEvent();
    {
        std::lock_guard data(service.dataMutex);
        ASSERT_FALSE(service.events.empty());
        EXPECT_EQ(service.events.at(0)->dashcamPath, "");
        EXPECT_EQ(service.events.at(0)->toJson(0).count("_dashcamFile"), 0u);
    }
    for (const auto& entry : fs::recursive_directory_iterator(files)) {
        const std::string name = entry.path().filename().string();
        EXPECT_NE(name[0], '.') << entry.path();
        EXPECT_EQ(name.rfind("quorvane_event_", 0), std::string::npos) << entry.path();
    }
}

} // namespace
} // namespace qv2::test
