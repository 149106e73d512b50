// Capture files read as the service reads them.
#pragma once

#include <functional>
#include <string>

namespace qv2 {
class Packet;
namespace model {
class Dataset;
}
} // namespace qv2

namespace qv2::test {

// Calls each with every valid frame of a capture file as a fresh Packet with an id (each
// owns it); false when the file cannot be opened.
bool forEachPacket(const std::string& path, const std::string& source, const std::function<void(Packet*)>& each);

// Files every valid frame through dataset under the data lock, as the service does. With
// watchdogEachSecond every instance gets a watchdog pass at each whole second of capture
// time, as a live capture's watchdogs would give it.
void fileCapture(model::Dataset& dataset, const std::string& path, const std::string& source,
                 bool watchdogEachSecond = false);

// One line per pcap record as tshark prints frame.time_epoch, frame.len, frame.cap_len and
// frame.md5_hash, tab-separated: for a packet held in memory, and for every record of a file.
std::string recordLine(const Packet& packet);
std::string tsharkRecordLines(const std::string& path);

} // namespace qv2::test
