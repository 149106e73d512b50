// One pcap file written through the pcap library's writer on a dead handle: link type
// Ethernet, snapshot length 65535, nanosecond time stamps when the library offers them.
// The capture export, the automatic dump and the event files all write it.
//
// Files are only ever created afresh (never through a symbolic link, never over an existing
// file): create() names a path that must not exist, createTemporary() a hidden file beside
// the final name, to be moved into place once it is whole. Not thread-safe: its owner
// serialises the calls.
#pragma once

#include <cstdint>
#include <string>

struct pcap;
struct pcap_dumper;

namespace qv2 {

class Packet;

class PcapWriter {
public:
    PcapWriter() = default;
    // Closes the file; what was not flushed may be lost.
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // A new file at path (mode 0644); false with error when something exists there or
    // the file cannot be made.
    bool create(const std::string& path, std::string& error);
    // A new hidden file in the directory of finalPath, named after it; its path goes
    // to temporaryPath.
    bool createTemporary(const std::string& finalPath, std::string& temporaryPath, std::string& error);

    bool isOpen() const { return dumper != nullptr; }
    bool nanoseconds() const { return nano; }
    // Appends the packet's record: capture time stamp, captured and wire length, bytes.
    void write(const Packet& packet);
    // Hands the buffered records to the file; false (and from then on) after an error.
    bool flush();
    // Bytes given to the writer so far, the file header included.
    std::int64_t position() const;
    // Flushes and closes. False when any write failed; the file then ends after the last
    // record a successful flush confirmed (never within a record).
    bool close();
    // The text of the first error, "" without one.
    const std::string& error() const { return errorText; }

private:
    bool open(int fd, std::string& error);
    void fail(int code);

    pcap* dead = nullptr;
    pcap_dumper* dumper = nullptr;
    int spareFd = -1;            // a second descriptor of the file, to cut it back after an error
    bool nano = false;
    bool failed = false;
    std::int64_t flushedBytes = 0;
    std::string errorText;
};

// Links (hard) the whole file at temporaryPath to the first free name of finalPath, n =
// 1, 2, ... as in "name.n.pcap", never replacing anything, then removes temporaryPath.
// The name taken goes to takenPath; false (temporaryPath removed) when none could be made.
bool linkIntoPlace(const std::string& temporaryPath, const std::string& finalPath, std::string& takenPath);
// finalPath with the counter n before its extension: "a/b.pcap", 2 -> "a/b.2.pcap"; a name
// without "." gets ".n" appended.
std::string numberedName(const std::string& finalPath, unsigned n);

} // namespace qv2
