// The automatic dump: every packet a capture hands over is appended to a pcap file as it
// arrives, before the model sees it; the file is rotated by size and age. The file has a
// lock of its own (dumpMutex, after the state lock, never with the data lock), so no
// record is lost to a busy state lock.
#include "core/Quorvane.h"
#include "core/LinkTarget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <shared_mutex>

#include "api/Server.h"
#include "capture/Packet.h"
#include "foundation/Logger.h"
#include "foundation/WallClock.h"

namespace qv2 {

namespace {

constexpr const char* dumpLinkName = "quorvane_auto.pcap";

std::string hostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "unknown";
    return name;
}

std::string utcStamp(std::int64_t seconds)
{
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[64];
    std::strftime(text, sizeof text, "_%F_%T", &parts);
    return text;
}

std::string fileServerDirectory()
{
    std::shared_lock api(api::apiServerLock);
    return api::fileListDirectory;
}

std::string joinPath(const std::string& directory, const std::string& name)
{
    return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
}

} // namespace

void Quorvane::openAutoDump()
{
    std::lock_guard dump(dumpMutex);
    closeDumpHeld();
    dumpFile.settings = autoDump;
    openDumpHeld();
}

void Quorvane::closeAutoDump()
{
    std::lock_guard dump(dumpMutex);
    closeDumpHeld();
}

void Quorvane::closeDumpHeld()
{
    dumpOpen.store(false, std::memory_order_relaxed);
    if (dumpFile.writer.isOpen() && !dumpFile.writer.close())
        qlog().error("Auto Dump file %s could not be written: %s", dumpFile.path.c_str(),
                     dumpFile.writer.error().c_str());
}

void Quorvane::openDumpHeld()
{
    const AutoDumpSettings& settings = dumpFile.settings;
    if (!settings.enabled)
        return;
    const std::string served = fileServerDirectory();
    const std::string directory = settings.directory.empty() ? served : settings.directory;
    if (directory.empty()) {
        qlog().error("Auto Dump file could not be created: No directory specified.");
        return;
    }
    dumpFile.openTime = dumpClock ? dumpClock() : realtimeSeconds();
    std::string name = "quorvane_auto";
    if (settings.appendHostname)
        name += "_" + hostName();
    if (settings.appendTimestamp)
        name += utcStamp(dumpFile.openTime);
    const std::string path = joinPath(directory, name + ".pcap");
    std::string error;
    bool opened = false;
    if (settings.appendTimestamp) {
        // Several files within one second take a counter rather than replace each other.
        for (unsigned n = 0; n < 100000 && !opened; ++n) {
            dumpFile.path = n == 0 ? path : numberedName(path, n);
            opened = dumpFile.writer.create(dumpFile.path, error);
            if (!opened && errno != EEXIST)
                break;
        }
    } else {
        // The same name each time: the old file (or a link standing there) makes way.
        dumpFile.path = path;
        ::unlink(path.c_str());
        opened = dumpFile.writer.create(path, error);
    }
    if (!opened) {
        qlog().error("Auto Dump file could not be created: %s. File will not be available", error.c_str());
        return;
    }
    dumpOpen.store(true, std::memory_order_relaxed);
    qlog().info("Auto Dump active. Captured packets will be dumped to %s", dumpFile.path.c_str());
    const bool elsewhere = !settings.directory.empty() && settings.directory != served;
    if (served.empty() || !(elsewhere || settings.appendHostname || settings.appendTimestamp))
        return;
    const std::string link = joinPath(served, dumpLinkName);
    ::unlink(link.c_str());
    if (::symlink(symlinkTarget(dumpFile.path, link).c_str(), link.c_str()) != 0)
        qlog().warning("Symlink to Auto Dump file could not be created: %s. File will not be accessible via Web UI.",
                       std::strerror(errno));
}

void Quorvane::dumpPacket(const Packet& packet)
{
    if (!dumpOpen.load(std::memory_order_relaxed))
        return;
    std::lock_guard dump(dumpMutex);
    PcapWriter& writer = dumpFile.writer;
    if (!writer.isOpen())
        return;
    writer.write(packet);
    if (!writer.flush()) {
        // Cut back to the last whole record and stop until the next rotation or start.
        closeDumpHeld();
        return;
    }
    const AutoDumpSettings& settings = dumpFile.settings;
    constexpr std::uint64_t mebibyte = 1048576;
    const bool sizeDue = settings.maxFileSize != 0 &&
                         settings.maxFileSize <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / mebibyte &&
                         writer.position() >= static_cast<std::int64_t>(settings.maxFileSize * mebibyte);
    // A negative age (unvalidated configuration) means no age limit.
    bool ageDue = false;
    if (!sizeDue && settings.maxFileAge > 0) {
        const std::int64_t now = dumpClock ? dumpClock() : realtimeSeconds();
        ageDue = (now - dumpFile.openTime) / 3600 >= settings.maxFileAge;
    }
    if (sizeDue || ageDue) {
        closeDumpHeld();
        openDumpHeld();
    }
}

} // namespace qv2
