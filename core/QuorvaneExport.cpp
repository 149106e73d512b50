// The capture export: a copy of the packets of "current" (optionally a time window) in a
// pcap file, written batch by batch on a thread of its own, alternating between the state
// lock (flags, progress) and the data lock (one batch), never holding both. The file is
// written under a hidden name and renamed into place when whole, so a failed export
// leaves the previous one intact.
#include "core/Quorvane.h"
#include "core/LinkTarget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "capture/Packet.h"
#include "foundation/Logger.h"

namespace qv2 {

namespace {

constexpr std::int64_t firstBatch = 100;
// Bounds the time capture threads wait for the data lock behind one batch.
constexpr std::int64_t batchCeiling = 20000;

// The progress of position within size, 0 to 99; the end (100) is set when the file is whole.
std::int32_t batchProgress(std::uint32_t position, std::uint32_t size)
{
    if (size == 0)
        return 0;
    const double percent = static_cast<double>(position) / static_cast<double>(size) * 100.0 + 0.5;
    return static_cast<std::int32_t>(std::min(percent, 99.0));
}

} // namespace

Quorvane::ExportStart Quorvane::startExport(const std::string& path, const std::string& symlinkPath,
                                            std::int64_t startTime, std::int64_t endTime, std::int32_t& progress)
{
    // Bounded: the apply may hold the state lock while it waits for request handlers.
    if (!tryLockStateMutex(10))
        return ExportStart::busy;
    std::unique_lock state(stateMutex, std::adopt_lock);
    if (exportState.running) {
        progress = exportState.progress;
        return ExportStart::running;
    }
    if (exportState.stopping)
        return ExportStart::failed;
    removeExportLink();
    // The old thread has left its last locked step; it is joined outside the lock.
    std::thread previous;
    previous.swap(exportState.thread);
    qlog().info("Initiating export of current capture");
    exportState.running = true;
    exportState.cancel = false;
    exportState.progress = 0;
    exportState.filePath = path;
    exportState.pendingLink = symlinkPath;
    ExportStart result = ExportStart::started;
    try {
        exportState.thread = std::thread(&Quorvane::exportThread, this, path, startTime, endTime);
    } catch (const std::system_error& e) {
        exportState.running = false;
        exportState.progress = 255;
        qlog().error("Could not initiate capture export: %s (%d)", e.code().message().c_str(), e.code().value());
        result = ExportStart::failed;
    }
    state.unlock();
    if (previous.joinable())
        previous.join();
    return result;
}

bool Quorvane::exportProgress(std::int32_t& progress)
{
    if (!tryLockStateMutex(10))
        return false;
    std::lock_guard state(stateMutex, std::adopt_lock);
    progress = exportState.progress;
    return true;
}

bool Quorvane::runningExportProgress(std::int32_t& progress)
{
    if (!tryLockStateMutex(10))
        return false;
    std::lock_guard state(stateMutex, std::adopt_lock);
    if (!exportState.running)
        return false;
    progress = exportState.progress;
    return true;
}

void Quorvane::removeExportLink()
{
    if (exportState.symlinkPath.empty())
        return;
    // Only our own link goes: whatever else came to stand at that name stays.
    struct stat info {};
    char target[4096];
    if (::lstat(exportState.symlinkPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        const ssize_t length = ::readlink(exportState.symlinkPath.c_str(), target, sizeof target);
        if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == exportState.linkTarget)
            ::unlink(exportState.symlinkPath.c_str());
    }
    exportState.symlinkPath.clear();
}

void Quorvane::endExport()
{
    std::thread thread;
    {
        std::lock_guard state(stateMutex);
        exportState.cancel = true;
        exportState.stopping = true;
        thread.swap(exportState.thread);
    }
    if (thread.joinable())
        thread.join();
    std::lock_guard state(stateMutex);
    removeExportLink();
}

void Quorvane::exportThread(std::string path, std::int64_t startTime, std::int64_t endTime)
{
    qlog().debug("Started execution of capture export thread");
    PcapWriter writer;
    std::string temporary;
    std::string error;
    bool written = false;
    if (!writer.createTemporary(path, temporary, error)) {
        qlog().error("Could not create file handle for capture file export: %s", error.c_str());
    } else {
        written = exportPackets(writer, startTime, endTime);
        written = writer.close() && written;
        if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
            error = std::strerror(errno);
            written = false;
        } else if (!written) {
            error = writer.error();
        }
        if (!written) {
            ::unlink(temporary.c_str());
            qlog().error("Capture export to '%s' failed: %s", path.c_str(), error.c_str());
        }
    }
    {
        std::lock_guard state(stateMutex);
        exportState.progress = written ? 100 : 255;
        const std::string link = exportState.pendingLink;
        exportState.pendingLink.clear();
        if (written && !link.empty()) {
            // Never over something that exists: the link is recorded only once it is made.
            const std::string target = symlinkTarget(path, link);
            if (::symlink(target.c_str(), link.c_str()) == 0) {
                exportState.symlinkPath = link;
                exportState.linkTarget = target;
            }
            else
                qlog().warning("Symlink to export capture file could not be created: %s. File will not be "
                               "accessible via Web UI.",
                               std::strerror(errno));
        }
        exportState.running = false;
    }
    qlog().debug("Stopped execution of capture export thread");
}

bool Quorvane::exportPackets(PcapWriter& writer, std::int64_t startTime, std::int64_t endTime)
{
    std::uint32_t position = 0;
    std::int64_t nextId = -1;
    std::int64_t previousSize = -1;
    std::int64_t batch = firstBatch;
    std::int32_t progress = 0;
    std::uint64_t generation = 0;
    bool finished = false;
    for (bool first = true;; first = false) {
        {
            std::lock_guard state(stateMutex);
            if (exportState.cancel)
                return true;
            if (finished) {
                qlog().info("Finished export of current capture to '%s'", exportState.filePath.c_str());
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::unique_lock data(dataMutex);
        const PointerDeque<Packet>& packets = current.packets;
        const auto size = static_cast<std::int64_t>(packets.size());
        if (first) {
            generation = captureDataGeneration;
            nextId = packets.empty() ? -1 : static_cast<std::int64_t>(packets.at(0)->id);
        } else if (generation != captureDataGeneration) {
            // Erased: the ids restart, so what follows belongs to another capture.
            return true;
        }
        // Packets leave at the front when the store reuses a chunk: find ours again by id.
        std::int64_t start = size == 0 ? 0 : std::min<std::int64_t>(position, size - 1);
        while (start > 0 && packets.at(static_cast<std::uint32_t>(start))->id > nextId)
            --start;
        if (start < size && packets.at(static_cast<std::uint32_t>(start))->id < nextId)
            ++start;
        if (previousSize >= 0) {
            // Grows while the list keeps growing, and while a whole batch of backlog remains,
            // so that neither a live capture nor a large model pauses a millisecond per 100.
            const bool growing = static_cast<double>(size - previousSize) / static_cast<double>(batch) > 0.5;
            if (growing || size - start > batch)
                batch = std::min(batch + batch / 2, batchCeiling);
        } else if (startTime > 0) {
            while (start < size && packets.at(static_cast<std::uint32_t>(start))->processingTimestamp().seconds < startTime)
                ++start;
        }
        std::int64_t index = start;
        bool windowEnded = false;
        for (const std::int64_t end = std::min(start + batch, size); index < end; ++index) {
            const Packet& packet = *packets.at(static_cast<std::uint32_t>(index));
            if (endTime > 0 && packet.processingTimestamp().seconds > endTime) {
                windowEnded = true;
                break;
            }
            writer.write(packet);
        }
        if (!writer.flush())
            return false;
        if (windowEnded || index >= size) {
            finished = true;
        } else {
            previousSize = size;
            nextId = packets.at(static_cast<std::uint32_t>(index))->id;
            position = static_cast<std::uint32_t>(index);
        }
        const std::int32_t now = finished ? 99 : batchProgress(static_cast<std::uint32_t>(index),
                                                              static_cast<std::uint32_t>(size));
        data.unlock();
        // Never backwards: a growing list or a released chunk moves the ratio both ways.
        progress = std::max(progress, now);
        std::lock_guard state(stateMutex);
        exportState.progress = progress;
    }
}

} // namespace qv2
