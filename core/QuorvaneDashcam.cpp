// Event ("dashcam") files: the packets of the seconds before an event, written when the
// event comes in. A file is written whole under a hidden name and then linked to the first
// free name, so it never replaces an older one (event ids restart with every process) and
// a failed write leaves nothing behind.
#include "core/Quorvane.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <shared_mutex>

#include "api/Server.h"
#include "capture/Packet.h"
#include "event/Event.h"
#include "foundation/Logger.h"
#include "model/Scope.h"

namespace qv2 {

namespace {

std::int64_t windowNanoseconds(double seconds)
{
    if (!(seconds > 0))
        return 0;
    const double ns = seconds * 1e9;
    return ns >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ns);
}

} // namespace

void Quorvane::writeDashcamFile(event::Event* event)
{
    std::string directory;
    {
        std::shared_lock api(api::apiServerLock);
        directory = api::fileListDirectory;
    }
    if (directory.empty() || !event)
        return;
    const std::string path = directory + "/quorvane_event_" + std::to_string(event->id) + ".pcap";
    const model::PacketListRef packets =
        event->scope ? model::PacketListRef(event->scope->packets) : model::PacketListRef(current.packets);
    const std::int64_t window = windowNanoseconds(dashcam.duration);
    const std::int64_t eventTime =
        nanosecondsOf(PacketTime{event->seconds, static_cast<std::int32_t>(event->nanoseconds)});
    // The newest packet at least the window older than the event; it is written too.
    std::uint32_t first = 0;
    for (std::uint32_t i = packets.size(); i-- > 0;) {
        const Packet* at = packets.at(i);
        if (!at)
            continue;
        const Packet& packet = *at;
        if (nanosecondsBetween(nanosecondsOf(packet.processingTimestamp()), eventTime) >= window) {
            first = i;
            break;
        }
    }
    // A file that cannot be had (a full disk, no descriptor left) is said; events can come
    // in floods, and so would these lines.
    const auto lost = [&path](const char* why) {
        qlog().log(LogKey{}, logError, "Event file %s could not be written: %s", path.c_str(), why);
    };
    PcapWriter writer;
    std::string temporary;
    std::string error;
    if (!writer.createTemporary(path, temporary, error)) {
        lost(error.c_str());
        return;
    }
    for (std::uint32_t i = first; i < packets.size(); ++i)
        if (const Packet* packet = packets.at(i))
            writer.write(*packet);
    std::string taken;
    if (!writer.close()) {
        lost(writer.error().c_str());
        ::unlink(temporary.c_str());
        return;
    }
    if (!linkIntoPlace(temporary, path, taken)) {
        lost(std::strerror(errno));
        return;
    }
    const std::string name = taken.substr(taken.rfind('/') + 1);
    event->dashcamPath = taken;
    event->dashcamApiPath = "/api/files/" + name;
    if (!dashcam.url.empty()) {
        std::string url = dashcam.url.rfind("http", 0) == 0 ? dashcam.url : "http://" + dashcam.url;
        if (!url.empty() && url.back() == '/')
            url.pop_back();
        event->dashcamUrl = url + event->dashcamApiPath;
    }
}

} // namespace qv2
