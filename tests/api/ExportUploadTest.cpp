// The export command with its progress, the uploads and the file downloads over HTTP.
#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "api/Server.h"
#include "support/ApiService.h"
#include "capture/Capture.h"
#include "core/Quorvane.h"

namespace qv2::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs a service with its file server on a temporary directory and drives it with curl as a client
// would. Each test takes a free port and a directory of its own, builds an ApiService from
// withFiles and checks both the replies and the files on disk. The export test first fills the
// model through importAndWait, then polls the progress until the finished file can be downloaded
// and counted. Waiting and counting read the service's members directly, under the mutex that goes
// with each.
const std::string admin = basicHeader("admin:secret");
const std::string fixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/";

json withFiles(int port, const std::string& files)
{
    return {{"http", {{"enabled", true}, {"port", port}}}, {"fileServer", {{"enabled", true}, {"directory", files}}}};
}

// The frames of a fixture again and again, 1 ms apart, count records in all.
void writeRepeated(const std::string& from, const std::string& to, std::size_t count)
{
    char error[PCAP_ERRBUF_SIZE];
    // With nanosecond precision tv_usec holds nanoseconds, on reading here and on writing below;
    // both handles must agree or the times would be off by a factor of 1000.
    pcap_t* in = pcap_open_offline_with_tstamp_precision(from.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
    ASSERT_NE(in, nullptr) << error;
    std::vector<std::pair<pcap_pkthdr, std::vector<u_char>>> frames;
    pcap_pkthdr* header;
    const u_char* bytes;
    // The bytes belong to pcap and last only until the next read, so each frame is copied. End of
    // file and a read error both end the loop.
    while (pcap_next_ex(in, &header, &bytes) == 1)
        frames.emplace_back(*header, std::vector<u_char>(bytes, bytes + header->caplen));
    pcap_close(in);
    pcap_t* dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_NANO);
    pcap_dumper_t* out = pcap_dump_open(dead, to.c_str());
    ASSERT_NE(out, nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        // The source must hold at least one frame, since the index is taken modulo their number.
        auto& [h, data] = frames[i % frames.size()];
        pcap_pkthdr record = h;
        record.ts.tv_sec = static_cast<time_t>(1800000000 + i / 1000);
        // Record 2500 gets second 1800000002 and 500 * 1000000 = 500000000 ns, so times rise
        // steadily and stay below one full second here.
        record.ts.tv_usec = static_cast<suseconds_t>((i % 1000) * 1000000);
        pcap_dump(reinterpret_cast<u_char*>(out), &record, data.data());
    }
    pcap_dump_close(out);
    pcap_close(dead);
}

// Points the running configuration at a capture file, applies it and returns once the first
// capture has stopped or none is left. There is no time limit of its own.
void importAndWait(ApiService& api, const std::string& file)
{
    json document = api.service->getConfig();
    document["capture"] = {{"file", file}};
    api.service->setConfig(document, "");
    api.service->applyConfig(0);
    for (;;) {
        {
            // Held for the check only: the inner block ends before the sleep, so the service can
            // take stateMutex between two polls.
            std::lock_guard state(api.service->stateMutex);
            if (api.service->captures.empty() || !api.service->captures.at(0)->isRunning())
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::size_t modelPackets(Quorvane& service)
{
    std::lock_guard data(service.dataMutex);
    return service.current.packets.size();
}

TEST(ExportApi, ProgressNeverFallsAndEndsAtOneHundredWithTheWholeFile)
{
    const int port = freePort();
    TempDir work;
    ApiService api(withFiles(port, work.file("files")));
    // 300000 records 1 ms apart span 300 seconds of capture time; the size keeps the export busy
    // long enough for the second request to find it running.
    writeRepeated(fixtures + "ptp-l2-e2e.pcap", work.file("big.pcap"), 300000);
    importAndWait(api, work.file("big.pcap"));
    // The model's own count is what the exported file is measured against at the end, not the
    // number of records written.
    const std::size_t packets = modelPackets(*api.service);
    ASSERT_GT(packets, 250000u);

    // Two exports back to back on one connection: the second finds the first running, and
    // says so before it looks at its own (broken) body.
    const std::string url = api.url("/api/commands/export");
    // --next starts a fresh set of options, so the credentials are given again. The output reads
    // as the first status, the second body, then the second status, such as 200 {...} 201.
    const std::string both = run("curl -s " + admin + " -d '' -o /dev/null -w '%{http_code} ' " + url +
                                 " --next -s " + admin + " -d '{broken' -w ' %{http_code}' " + url);
    std::istringstream fields(both);
    std::string first, body, second;
    // Extraction splits at white space, so this relies on the reply body holding none.
    fields >> first >> body >> second;
    EXPECT_EQ(first, "200") << both;
    EXPECT_EQ(second, "201") << both;
    // Parsing without exceptions turns bad JSON into a discarded value that contains nothing, so
    // the check fails instead of throwing.
    EXPECT_TRUE(json::parse(body, nullptr, false).contains("exportProgress")) << both;

    int last = 0;
    // A 504 is asked again at once. Any other answer must be at least the last value, and 255, the
    // value of a failed export, ends the test.
    for (;;) {
        const Reply r = curl(admin + " " + api.url("/api/exportProgress"));
        ASSERT_TRUE(r.status == 200 || r.status == 504) << r.status;
        if (r.status == 504)
            continue;
        const int progress = r.json()["exportProgress"].get<int>();
        ASSERT_GE(progress, last);
        ASSERT_NE(progress, 255);
        last = progress;
        if (progress == 100)
            break;
    }
    const Reply download = curl(admin + " " + api.url("/api/files/quorvane_export.pcap"));
    writeFile(work.file("got.pcap"), download.body);
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(download.headers.at("content-disposition"), "attachment; filename=\"quorvane_export.pcap\"");
    // -M makes capinfos print the exact count rather than a rounded one, so it can be compared as
    // text.
    EXPECT_EQ(run("capinfos -c -M " + work.file("got.pcap") + " | grep Number"),
              "Number of packets:   " + std::to_string(packets) + "\n");
}

TEST(ExportApi, UnsafeLinkNamesAreRefusedAndTouchNothing)
{
    const int port = freePort();
    TempDir work;
    const std::string files = work.file("files");
    ApiService api(withFiles(port, files));
    // The explicit length keeps the NUL inside the name; without it the string would end at x. The
    // last name is one character over the usual limit of 255.
    const std::string names[] = {"../x", "/etc/x", "a/b", ".x", std::string("x\0y", 3), std::string(256, 'n')};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Sent from a file, so the shell never sees the name; dump writes the NUL as an escape.
        writeFile(work.file("body.json"), json({{"filename", name}}).dump());
        const Reply r = curl(admin + " -X POST --data-binary @" + work.file("body.json") + " " +
                             api.url("/api/commands/export"));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json(), json({{"message", "invalid filename"}}));
    }
    // -1 shows that no export was started by the refused requests.
    EXPECT_EQ(curl(admin + " " + api.url("/api/exportProgress")).json(), json({{"exportProgress", -1}}));
    EXPECT_FALSE(fs::exists(files + "/quorvane_export.pcap"));
    // This is where ../x would have landed, one level above the served directory.
    EXPECT_FALSE(fs::exists(work.file("x")));
    // Not JSON at all, and JSON nested beyond reason.
    EXPECT_EQ(curl(admin + " -X POST -d '{' " + api.url("/api/commands/export")).status, 400);
    writeFile(work.file("deep.json"), std::string(10000, '[') + std::string(10000, ']'));
    EXPECT_EQ(curl(admin + " -H 'Content-Type: application/json' --data-binary @" + work.file("deep.json") + " " +
                   api.url("/api/commands/export"))
                  .status,
              400);
    // A reader may not export; an empty name counts as none.
    EXPECT_EQ(curl(basicHeader("reader:read") + " -d '' " + api.url("/api/commands/export")).status, 403);
    // Accepted, so it starts a real export; it has to come after the checks that nothing was
    // written.
    EXPECT_EQ(curl(admin + " -X POST -d '{\"filename\": \"\"}' " + api.url("/api/commands/export")).status, 200);
}

TEST(ExportApi, UploadsTakeOnlyTheirKindAndNeverReplace)
{
    const int port = freePort();
    TempDir work;
    const std::string files = work.file("files");
    ApiService api(withFiles(port, files));
    // The explicit lengths keep the signatures as raw bytes; what follows them is not a real
    // picture, so only the start of the file can decide.
    writeFile(work.file("png"), std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
    writeFile(work.file("jpeg"), std::string("\xFF\xD8\xFF\xE0", 4) + "rest");
    writeFile(work.file("html"), "<html><script>alert(1)</script></html>");
    writeFile(work.file("svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
    fs::copy_file(fixtures + "ptp-v1.pcap", work.file("pcap"));
    struct Case {
        const char* directory;
        const char* file;
        const char* name;
        int status;
        json body;
    };
    const json badName = {{"message", "invalid filename"}};
    const json badType = {{"message", "invalid file type"}};
    // The order matters: the second report.png becomes report.1.png because the first is already
    // stored, and trace, having no extension, gets its number at the end.
    const Case cases[] = {
        {"img", "png", "report.png", 200, {{"filename", files + "/img/report.png"}}},
        {"img", "png", "report.png", 200, {{"filename", files + "/img/report.1.png"}}},
        {"img", "jpeg", "photo.JPG", 200, {{"filename", files + "/img/photo.JPG"}}},
        {"capture", "pcap", "trace", 200, {{"filename", files + "/capture/trace"}}},
        {"capture", "pcap", "trace", 200, {{"filename", files + "/capture/trace.1"}}},
        {"img", "png", ".hidden.png", 400, badName},
        {"img", "svg", "x.svg", 400, badType},
        {"img", "html", "x.html", 400, badType},
        {"img", "html", "x.png", 400, badType},
        {"img", "png", "x.txt", 400, badType},
        {"capture", "html", "x.pcap", 400, badType},
        {"capture", "png", "x.pcap", 400, badType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + "/" + c.name);
        const Reply r = curl(admin + " -F 'file=@" + work.file(c.file) + ";filename=" + c.name + "' " +
                             api.url(std::string("/api/files/") + c.directory));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json(), c.body);
    }
    EXPECT_EQ(readFile(files + "/img/report.png"), readFile(work.file("png")));
    EXPECT_EQ(readFile(files + "/capture/trace.1"), readFile(fixtures + "ptp-v1.pcap"));
    // The form field must be called file, and the directory must be a known one.
    EXPECT_EQ(curl(admin + " -F 'other=@" + work.file("png") + "' " + api.url("/api/files/img")).status, 400);
    EXPECT_EQ(curl(admin + " -F 'file=@" + work.file("png") + "' " + api.url("/api/files/other")).status, 404);
    // A link planted at the next free name is not written through.
    fs::create_symlink(work.file("victim"), files + "/img/report.2.png");
    // report.png and report.1.png exist and the link holds report.2.png, although its target does
    // not exist, so the upload moves on to 3.
    const Reply third = curl(admin + " -F 'file=@" + work.file("png") + ";filename=report.png' " + api.url("/api/files/img"));
    EXPECT_EQ(third.json(), json({{"filename", files + "/img/report.3.png"}}));
    EXPECT_FALSE(fs::exists(work.file("victim")));
    // A body over the bound is refused before it is read.
    const std::string big = work.file("big.pcap");
    fs::copy_file(fixtures + "ptp-v1.pcap", big);
    // Growing the file by resize leaves the pcap header valid, so its size alone is what gets it
    // refused.
    fs::resize_file(big, api::maxRequestBody + 1);
    EXPECT_EQ(curl(admin + " -F 'file=@" + big + "' " + api.url("/api/files/capture")).status, 413);
    // Neither the accepted nor the refused uploads may leave a dot-named file behind.
    for (const auto& entry : fs::recursive_directory_iterator(files))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

TEST(ExportApi, DownloadsOtherThanImagesAreAttachments)
{
    const int port = freePort();
    TempDir work;
    const std::string files = work.file("files");
    ApiService api(withFiles(port, files));
    // Written straight into the directory, because an upload would refuse the html and svg files.
    writeFile(files + "/x.html", "<html></html>");
    writeFile(files + "/img/x.svg", "<svg/>");
    writeFile(files + "/img/ok.png", "png");
    writeFile(files + "/img/ok.JPEG", "jpeg");
    struct Case {
        const char* path;
        const char* type;
        const char* disposition;  // "" for none
    };
    const Case cases[] = {
        {"/api/files/x.html", "application/octet-stream", "attachment; filename=\"x.html\""},
        {"/api/files/img/x.svg", "application/octet-stream", "attachment; filename=\"x.svg\""},
        {"/api/files/img/ok.png", "image/png", ""},
        {"/api/files/img/ok.JPEG", "image/jpeg", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Reply r = curl(admin + " " + api.url(c.path));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers.at("content-type"), c.type);
        EXPECT_EQ(r.has("content-disposition") ? r.headers.at("content-disposition") : "", c.disposition);
        EXPECT_EQ(r.headers.at("x-content-type-options"), "nosniff");
    }
    // Sent without credentials: the image is served all the same.
    EXPECT_EQ(curl(api.url("/api/files/img/ok.png")).body, "png");
}

} // namespace
} // namespace qv2::test
