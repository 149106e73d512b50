/*
 * Limits concurrent uploads with a process-wide list of raw slot pointers guarded by one mutex.
 * The constructor either joins the list or leaves the slot unadmitted; progress then counts bytes
 * and tells an upload when it was picked to yield, and the destructor leaves the list and wakes
 * constructors waiting for room.
 */
#include "api/UploadSlots.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "api/RequestLimits.h"

namespace qv2::api {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex slotsLock;
std::condition_variable slotFreed;
std::vector<UploadSlot*> running;  // slotsLock

// Bytes per second since the upload began.
double averageRate(std::uint64_t bytes, Clock::time_point since, Clock::time_point now)
{
    const double seconds = std::chrono::duration<double>(now - since).count();
    return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
}

} // namespace

UploadSlot::UploadSlot(const std::string& from) : peer(from), since(Clock::now())
{
    std::unique_lock lock(slotsLock);
    const auto ofPeer = std::count_if(running.begin(), running.end(), [&](const UploadSlot* s) { return s->peer == peer; });
    if (ofPeer >= maxUploadsPerAddress)
        return;
    if (running.size() >= static_cast<std::size_t>(maxUploadsAtOnce)) {
        const auto now = Clock::now();
        UploadSlot* slowest = nullptr;
        for (UploadSlot* s : running) {
            // An upload already told to yield is passed over, so two waiting newcomers pick
            // different ones; one younger than a window is not judged yet.
            if (s->giveWay || now - s->since < bodyWindow)
                continue;
            const double rate = averageRate(s->received, s->since, now);
            if (rate < static_cast<double>(minBodyRate)
                && (!slowest || rate < averageRate(slowest->received, slowest->since, now)))
                slowest = s;
        }
        if (!slowest)
            return;
        slowest->giveWay = true;
        // It notices with its next bytes, or is cut by the body's rate rule within a window.
        if (!slotFreed.wait_for(lock, bodyWindow + std::chrono::seconds(1),
                                [] { return running.size() < static_cast<std::size_t>(maxUploadsAtOnce); }))
            return;
    }
    running.push_back(this);
    // Restarts the clock, so time spent waiting for room does not lower this upload's average.
    since = Clock::now();
    taken = true;
}

UploadSlot::~UploadSlot()
{
    // A slot that was not admitted is not in the list, and erasing the end iterator would be
    // undefined.
    if (!taken)
        return;
    {
        std::lock_guard lock(slotsLock);
        running.erase(std::find(running.begin(), running.end(), this));
    }
    slotFreed.notify_all();
}

bool UploadSlot::progress(std::size_t bytes)
{
    std::lock_guard lock(slotsLock);
    received += bytes;
    return !giveWay;
}

} // namespace qv2::api
