// Links to export and dump files must resolve from the link's own directory, also when
// the paths were given relative to the working directory (a relative file-server
// directory, as the demo configures it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "capture/Capture.h"
#include "core/LinkTarget.h"
#include "core/Quorvane.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

namespace fs = std::filesystem;

// Runs in dir as the working directory, and returns to the one before.
struct InDirectory {
    explicit InDirectory(const std::string& dir) : before(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(before); }
    fs::path before;
};

TEST(LinkTarget, ResolvesFromTheLinksDirectory)
{
    TempDir dir;
    fs::create_directories(dir.file("files/capture"));
    fs::create_directories(dir.file("dumps"));
    InDirectory inside(dir.path());
    const std::string real = fs::canonical(dir.path()).string();
    struct Case {
        std::string file;
        std::string link;
        std::string target;
    };
    const Case cases[] = {
        {"files/quorvane_export.pcap", "files/mine.pcap", "quorvane_export.pcap"},
        {"files/./quorvane_export.pcap", "files/other.pcap", "quorvane_export.pcap"},
        {"top.pcap", "here.pcap", "top.pcap"},
        {"dumps/quorvane_auto_1.pcap", "files/quorvane_auto.pcap", real + "/dumps/quorvane_auto_1.pcap"},
        {"files/capture/x.pcap", "files/x-link.pcap", real + "/files/capture/x.pcap"},
        {real + "/dumps/abs.pcap", "files/abs.pcap", real + "/dumps/abs.pcap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " <- " + c.link);
        writeFile(c.file, "bytes of " + c.file);
        const std::string target = symlinkTarget(c.file, c.link);
        EXPECT_EQ(target, c.target);
        ASSERT_EQ(::symlink(target.c_str(), c.link.c_str()), 0);
        EXPECT_EQ(readFile(c.link), "bytes of " + c.file);  // the link resolves to the file
    }
}

// The export's named link works when the file-server directory is relative, and is still
// recognised as ours (and removed) at shutdown.
TEST(LinkTarget, ExportLinkInARelativeFileServerDirectory)
{
    TempDir dir;
    InDirectory inside(dir.path());
    fs::create_directories("files");
    auto* service = new Quorvane(0, 0);
    nlohmann::json document = {{"logging",
                                {{"standardStreams", {{"enabled", false}}},
                                 {"syslog", {{"enabled", false}}},
                                 {"file", {{"enabled", false}}}}},
                               {"api", {{"http", {{"enabled", false}}}, {"fileServer", {{"enabled", true}, {"directory", "files"}}}}},
                               {"capture", {{"file", std::string(QV_SOURCE_DIR) + "/tests/fixtures/ptp-v1.pcap"}}}};
    service->setConfig(document, "");
    service->applyConfig(0);
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard state(service->stateMutex);
            if (service->captures.empty() || !service->captures.at(0)->isRunning())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::int32_t progress = -1;
    ASSERT_EQ(service->startExport("files/quorvane_export.pcap", "files/mine.pcap", 0, 0, progress),
              Quorvane::ExportStart::started);
    for (int i = 0; i < 1000 && progress != 100 && progress != 255; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(service->exportProgress(progress));
    }
    ASSERT_EQ(progress, 100);
    EXPECT_EQ(fs::read_symlink("files/mine.pcap"), "quorvane_export.pcap");
    EXPECT_TRUE(fs::exists("files/mine.pcap"));
    EXPECT_EQ(readFile("files/mine.pcap"), readFile("files/quorvane_export.pcap"));
    delete service;
    EXPECT_FALSE(fs::is_symlink("files/mine.pcap"));  // ours, so removed at shutdown
    EXPECT_TRUE(fs::exists("files/quorvane_export.pcap"));
}

} // namespace
} // namespace qv2::test
