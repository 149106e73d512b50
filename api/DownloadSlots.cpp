/*
 * Keeps one total and one count per peer address under a single mutex; a slot raises both or
 * neither, and its destructor gives back only what it took.
 */
#include "api/DownloadSlots.h"

#include <map>
#include <mutex>

namespace qv2::api {

namespace {

std::mutex slotsLock;
int running = 0;                  // slotsLock
std::map<std::string, int> ofPeer;  // slotsLock; addresses with a download running

} // namespace

DownloadSlot::DownloadSlot(const std::string& from) : peer(from)
{
    std::lock_guard lock(slotsLock);
    const auto found = ofPeer.find(peer);
    if (running >= maxDownloadsAtOnce || (found != ofPeer.end() && found->second >= maxDownloadsPerAddress))
        return;
    ++ofPeer[peer];
    ++running;
    taken = true;
}

DownloadSlot::~DownloadSlot()
{
    if (!taken)
        return;
    std::lock_guard lock(slotsLock);
    // Erasing at zero keeps the map from growing with every address ever seen.
    if (const auto found = ofPeer.find(peer); found != ofPeer.end() && --found->second == 0)
        ofPeer.erase(found);
    --running;
}

} // namespace qv2::api
