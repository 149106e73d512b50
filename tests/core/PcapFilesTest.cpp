// The export, automatic-dump and event pcap files, read back by real readers: tcpdump,
// tshark and capinfos.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "capture/Capture.h"
#include "capture/Packet.h"
#include "core/Quorvane.h"
#include "event/Event.h"
#include "support/PacketFiles.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string fixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/";

// A service whose file server (no listener) is dir/files; capture as given.
struct Service {
    // Brings the service up as a process would: the document is stored by setConfig, then put into
    // effect by applyConfig. A capture section without a file or interfaces gives a test an empty
    // model to fill itself.
    explicit Service(const json& capture)
    {
        // Set before the document is built, which takes it as the file-server directory.
        files = dir.file("files");
        json document = {{"logging",
                          {{"standardStreams", {{"enabled", false}}},
                           {"syslog", {{"enabled", false}}},
                           {"file", {{"enabled", true}, {"severity", "debug"}, {"filename", dir.file("log")}}}}},
                         {"memory", {{"percentage", 2}}},
                         {"api", {{"http", {{"enabled", false}}}, {"fileServer", {{"enabled", true}, {"directory", files}}}}},
                         {"capture", capture}};
        service = new Quorvane(0, 0);
        service->setConfig(document, "");
        service->applyConfig(0);
    }
    // The body runs before the members are destroyed, so the service shuts down while dir still
    // exists. Deleting null does nothing, which lets a test end the service early and set the
    // pointer to null.
    ~Service() { delete service; }
    // Returns once the first capture has stopped, or at once when there is none. Tests call it
    // before they read the model or export, so that the packets of the file are complete.
    void waitImported()
    {
        for (;;) {
            {
                // Locked only for the look itself and released before the sleep, so the service
                // can take the state lock between two polls.
                std::lock_guard state(service->stateMutex);
                if (service->captures.empty() || !service->captures.at(0)->isRunning())
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Runs one export to completion; its final progress.
    std::int32_t exportTo(const std::string& path, std::int64_t startTime, std::int64_t endTime,
                          const std::string& link = "")
    {
        // Neither of the two end values, 100 and 255, so the loop cannot end on a value that was
        // never reported.
        std::int32_t progress = -1;
        // EXPECT and not ASSERT, since ASSERT returns without a value and this function has one to
        // return.
        EXPECT_EQ(service->startExport(path, link, startTime, endTime, progress), Quorvane::ExportStart::started);
        for (;;) {
            EXPECT_TRUE(service->exportProgress(progress));
            // Both values end the wait; callers compare the result with 100 to tell success.
            if (progress == 100 || progress == 255)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return progress;  // set together with the end of the running flag
    }
    // The model's packets that pass keep, as record lines.
    std::string modelLines(const std::function<bool(const Packet&)>& keep)
    {
        // Held over the whole walk, so the list cannot change under it. The lines come in model
        // order, the order in which an export is expected to write them.
        std::lock_guard data(service->dataMutex);
        std::string lines;
        for (const Packet* p : service->current.packets.items())
            if (keep(*p))
                lines += recordLine(*p);
        return lines;
    }

    TempDir dir;
    std::string files;
    // Owned here, unless a test has deleted it and set it to null.
    Quorvane* service = nullptr;
};

TEST(PcapFiles, ExportOfEachFixtureReadsBackInTcpdumpTsharkAndCapinfos)
{
    for (const auto& entry : fs::directory_iterator(fixtures)) {
        if (entry.path().extension() != ".pcap")
            continue;
        SCOPED_TRACE(entry.path().string());
        // A new service for each fixture, so the model and the export hold the packets of this one
        // file alone.
        Service s(json{{"file", entry.path().string()}});
        s.waitImported();
        const std::string out = s.dir.file("export.pcap");
        ASSERT_EQ(s.exportTo(out, 0, 0), 100);
        int status = -1;
        // The output is thrown away: the exit status alone tells whether the reader got through
        // the file.
        run("tcpdump -r " + out + " >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0);
        run("tshark -r " + out + " >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0);
        const std::string info = run("capinfos " + out);
        EXPECT_NE(info.find("Ethernet"), std::string::npos) << info;
        EXPECT_NE(info.find("nanoseconds"), std::string::npos) << info;
        EXPECT_NE(info.find("65535"), std::string::npos) << info;
        const std::string expected = s.modelLines([](const Packet&) { return true; });
        // Without this, an empty model and an empty export would compare equal and prove nothing.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(tsharkRecordLines(out), expected);
    }
}

TEST(PcapFiles, ExportWindows)
{
    Service s(json{{"file", fixtures + "ptp-l2-e2e.pcap"}});
    s.waitImported();
    std::int64_t first = 0, middle = 0;
    {
        // The bounds are read under the data lock, which is given up before the exports and
        // modelLines need it.
        std::lock_guard data(s.service->dataMutex);
        const auto& packets = s.service->current.packets;
        ASSERT_GT(packets.size(), 10u);
        first = packets.at(0)->processingTimestamp().seconds;
        middle = packets.at(packets.size() / 2)->processingTimestamp().seconds;
    }
    // Were both in the same second, a startTime of middle would leave nothing out and that case
    // would equal the unbounded one.
    ASSERT_GT(middle, first);
    struct Case {
        const char* name;
        // In whole seconds; 0 stands for no bound on that side.
        std::int64_t startTime, endTime;
        // States the window a second time, independently of the export. Both bounds are inclusive:
        // a packet stamped within the second middle passes the startTime case and the endTime case
        // alike, whatever its nanoseconds.
        std::function<bool(const Packet&)> keep;
    };
    const Case cases[] = {
        {"none", 0, 0, [](const Packet&) { return true; }},
        {"startTime mid-way", middle, 0, [&](const Packet& p) { return p.processingTimestamp().seconds >= middle; }},
        {"endTime mid-way", 0, middle, [&](const Packet& p) { return p.processingTimestamp().seconds <= middle; }},
        {"endTime before every packet", 0, first - 1, [](const Packet&) { return false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same name for each case, so records left over from the previous export would show up
        // in the comparison.
        const std::string out = s.dir.file("window.pcap");
        ASSERT_EQ(s.exportTo(out, c.startTime, c.endTime), 100);
        EXPECT_EQ(tsharkRecordLines(out), s.modelLines(c.keep));
        // A pcap file header is 24 bytes, so even the window that keeps no packet must leave a
        // complete header.
        EXPECT_GE(fs::file_size(out), 24u);
    }

    // An empty model: the header alone, and done.
    Service empty(json::object());
    const std::string out = empty.dir.file("empty.pcap");
    ASSERT_EQ(empty.exportTo(out, 0, 0), 100);
    EXPECT_EQ(fs::file_size(out), 24u);
    int status = -1;
    run("tshark -r " + out + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
}

TEST(PcapFiles, ExportLinkIsMadeBesideAndNeverOverAFile)
{
    Service s(json{{"file", fixtures + "ptp-v1.pcap"}});
    s.waitImported();
    const std::string out = s.files + "/quorvane_export.pcap";
    const std::string link = s.files + "/mine.pcap";
    ASSERT_EQ(s.exportTo(out, 0, 0, link), 100);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "quorvane_export.pcap");  // beside it: by name
    EXPECT_TRUE(fs::equivalent(link, out));
    // A file at the link's name stays through this export, the next and the shutdown.
    const std::string kept = s.files + "/kept.pcap";
    writeFile(kept, "precious");
    // The name is taken by a regular file, yet the export itself still has to succeed; just the
    // link is not made.
    ASSERT_EQ(s.exportTo(out, 0, 0, kept), 100);
    EXPECT_FALSE(fs::exists(link));  // the previous link went with the new export
    // Makes the link once more, so that the shutdown below has one to remove.
    ASSERT_EQ(s.exportTo(out, 0, 0, link), 100);
    // Ended by hand, because the checks must run after the shutdown but before the temporary
    // directory goes. The null keeps the destructor of s from deleting it twice.
    delete s.service;
    s.service = nullptr;
    EXPECT_EQ(readFile(kept), "precious");
    // Both questions are needed: exists follows the link and is false for a dangling one, while
    // is_symlink looks at the link itself.
    EXPECT_FALSE(fs::exists(link) || fs::is_symlink(link));  // ours is removed at shutdown
    EXPECT_TRUE(fs::exists(out));
}

TEST(PcapFiles, AnEraseEndsARunningExportWithoutMixingCaptures)
{
    Service s(json{{"file", fixtures + "ptp-l2-e2e.pcap"}});
    s.waitImported();
    // Taken before the erase, which empties the model and with it the only other source for the
    // comparison.
    const std::string before = s.modelLines([](const Packet&) { return true; });
    const std::string out = s.dir.file("erased.pcap");
    std::int32_t progress = -1;
    ASSERT_EQ(s.service->startExport(out, "", 0, 0, progress), Quorvane::ExportStart::started);
    // The erase may meet the export at any point, before its first record or after its last, so
    // the checks below must hold for each outcome.
    s.service->eraseCaptureData();
    // A new capture's packets, ids from 0 again, must not reach the export.
    forEachPacket(fixtures + "ptp-v1.pcap", "x", [&](Packet* p) { s.service->onPacket(p); });
    while (progress != 100 && progress != 255) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(s.service->exportProgress(progress));
    }
    // An erase is a normal end, not a failure: 100 and not 255.
    EXPECT_EQ(progress, 100);
    const std::string written = tsharkRecordLines(out);
    // What was written must be the beginning of the old capture: nothing, a part or all of it. If
    // records of the new capture followed, written would be longer than before or differ from it,
    // and the comparison would fail.
    EXPECT_EQ(before.substr(0, written.size()), written);
}

// Packets at the given ages (seconds before the event), oldest first, in the model.
void plantPackets(Quorvane& service, std::int64_t eventSecond, std::initializer_list<std::int64_t> ages)
{
    // One age is used up per packet of the fixture, in the order given.
    auto age = ages.begin();
    std::lock_guard data(service.dataMutex);
    forEachPacket(fixtures + "ptp-l2-p2p.pcap", "x", [&](Packet* p) {
        // Packets beyond the last age are not put into the model, so they have to be deleted here.
        if (age == ages.end()) {
            delete p;
            return;
        }
        // An age of 20 at event second 1800000000 gives 1799999980; a negative age puts the packet
        // after the event.
        p->setProcessingTimestamp({eventSecond - *age, 0});
        // Both stamps are made equal, so the times read back do not depend on which of them the
        // file is written from.
        p->setCaptureTimestamp(p->processingTimestamp());
        ++age;
        // Put straight into the model, past onPacket, so that the packets keep the stamps just
        // set.
        service.current.packets.pushBack(p);
    });
}

TEST(PcapFiles, EventFileHoldsTheWindowAndNeverReplacesAFile)
{
    Service s(json::object());
    const std::int64_t now = 1800000000;
    // Chosen around a duration of 15 s: two packets older than that and two within it.
    plantPackets(*s.service, now, {20, 16, 14, 1});
    struct Case {
        const char* url;
        const char* prefix;  // of the recorded URL; "" for none
    };
    const Case cases[] = {
        {"", ""},
        {"monitor.example:8080/", "http://monitor.example:8080"},
        {"https://monitor.example/", "https://monitor.example"},
        {"http://10.0.0.1", "http://10.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Each case relies on an id of its own; with a repeated one the .1 name would be taken by
        // the case before.
        auto* event = new event::Event(EventKind::testEvent, EventSeverity::info, nullptr, nullptr, nullptr, 0xFFFF,
                                       nullptr);
        // Moves the event to the fixed second the packets were planted around.
        event->seconds = now;
        event->nanoseconds = 0;
        const std::string name = "quorvane_event_" + std::to_string(event->id) + ".pcap";
        // Ids restart with every process: an older file of that name stays as it is.
        writeFile(s.files + "/" + name, "older run");
        {
            // The settings are changed and the model's packets are read under the same hold of the
            // data lock.
            std::lock_guard data(s.service->dataMutex);
            s.service->dashcam.enabled = true;
            s.service->dashcam.duration = 15;
            s.service->dashcam.url = c.url;
            s.service->writeDashcamFile(event);
        }
        // The number goes before the extension, so the file still ends in .pcap.
        const std::string taken = "quorvane_event_" + std::to_string(event->id) + ".1.pcap";
        EXPECT_EQ(event->dashcamPath, s.files + "/" + taken);
        EXPECT_EQ(event->dashcamApiPath, "/api/files/" + taken);
        EXPECT_EQ(event->dashcamUrl, std::string(c.prefix).empty() ? "" : c.prefix + event->dashcamApiPath);
        EXPECT_EQ(readFile(s.files + "/" + name), "older run");
        const std::string times =
            run("tshark -r " + event->dashcamPath + " -T fields -e frame.time_epoch 2>/dev/null");
        // The window starts at 1800000000 - 15 = 1799999985. The packet of 1799999984 is expected
        // as well, the one of 1799999980 is not: the file begins with the last packet before the
        // start.
        EXPECT_EQ(times, "1799999984.000000000\n1799999986.000000000\n1799999999.000000000\n");
        delete event;
    }
    // No hidden file is left behind.
    for (const auto& entry : fs::directory_iterator(s.files))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

// A damaged file's frames may be stamped beyond what 64 bits of nanoseconds hold: the
// window is taken all the same, a frame from the far future lying in it.
TEST(PcapFiles, EventFileWindowTakesFramesStampedPastWhat64BitsHold)
{
    Service s(json::object());
    const std::int64_t now = 1800000000;
    // In nanoseconds this is 10^24, while a signed 64-bit number ends near 9.2 * 10^18.
    const std::int64_t far = 1000000000000000;  // seconds, some 31 million years
    // The ages turn into the seconds -far, now - 20, now - 1 and now + far, so the list is still
    // oldest first.
    plantPackets(*s.service, now, {now + far, 20, 1, -far});
    auto* event =
        new event::Event(EventKind::testEvent, EventSeverity::info, nullptr, nullptr, nullptr, 0xFFFF, nullptr);
    event->seconds = now;
    event->nanoseconds = 0;
    {
        std::lock_guard data(s.service->dataMutex);
        s.service->dashcam.enabled = true;
        s.service->dashcam.duration = 15;
        s.service->writeDashcamFile(event);
    }
    ASSERT_FALSE(event->dashcamPath.empty());
    // Three of the four planted packets, which fits the rule of the test above: the last one
    // before the window (20 s old), the one 1 s old and the one from the far future.
    EXPECT_EQ(run("tshark -r " + event->dashcamPath + " -T fields -e frame.number 2>/dev/null"), "1\n2\n3\n");
    delete event;
}

// Names of the dump files in a directory, oldest first. A directory is listed in no particular
// order, so they are sorted; the time in the name runs from year to second, which makes the order
// of the text that of time.
std::vector<std::string> dumpFiles(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().rfind("quorvane_auto_", 0) == 0)
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PcapFiles, DumpRotatesByAgeOnItsClock)
{
    Service s(json::object());
    const std::string directory = s.dir.file("dumps");
    fs::create_directory(directory);
    // 2027-01-15 08:00:00 UTC. The test moves this clock by hand, so an hour passes without
    // waiting; atomic, as the service reads it through dumpClock.
    std::atomic<std::int64_t> now{1800000000};
    {
        std::lock_guard state(s.service->stateMutex);
        s.service->dumpClock = [&now] { return now.load(); };
        s.service->autoDump.enabled = true;
        s.service->autoDump.directory = directory;
        s.service->autoDump.appendTimestamp = true;
        s.service->autoDump.maxFileAge = 1;
        // Opened after the clock and the settings are in place: the first file takes its name from
        // them.
        s.service->openAutoDump();
    }
    // Collected first, so the clock can be moved between one packet and the next.
    std::vector<Packet*> packets;
    forEachPacket(fixtures + "ptp-v1.pcap", "x", [&](Packet* p) { packets.push_back(p); });
    ASSERT_GE(packets.size(), 4u);
    s.service->onPacket(packets[0]);
    now += 3599;  // not yet a whole hour
    s.service->onPacket(packets[1]);
    now += 1;  // written into the old file, which then rotates
    // The file is now 3600 s old, which is the maxFileAge of 1. This packet is still its third;
    // the next one starts the file named 09:00:00.
    s.service->onPacket(packets[2]);
    s.service->onPacket(packets[3]);
    // The first four went to the service; the rest are still the test's to delete.
    for (std::size_t i = 4; i < packets.size(); ++i)
        delete packets[i];
    // Closed before the files are counted, so that no record is still waiting to be written.
    s.service->closeAutoDump();
    const auto names = dumpFiles(directory);
    ASSERT_EQ(names, (std::vector<std::string>{"quorvane_auto_2027-01-15_08:00:00.pcap",
                                               "quorvane_auto_2027-01-15_09:00:00.pcap"}));
    EXPECT_EQ(run("capinfos -c -M " + directory + "/" + names[0] + " | grep Number"),
              "Number of packets:   3\n");
    EXPECT_EQ(run("capinfos -c -M " + directory + "/" + names[1] + " | grep Number"),
              "Number of packets:   1\n");
    // The link in the file-server directory names the newest file.
    EXPECT_EQ(fs::read_symlink(s.files + "/quorvane_auto.pcap"), directory + "/" + names[1]);
}

} // namespace
} // namespace qv2::test
