/*
 * Writes packets to a capture file through a pcap dumper over a stdio stream, and names finished
 * files without replacing existing ones. Both ways of creating a file hand their descriptor to one
 * private open, which writes the file header. Records then go into the stream, and errors come to
 * light at a flush, which also notes how many bytes are confirmed. The first error sticks: later
 * writes are dropped, and closing cuts the file back to the confirmed length.
 */
#include "core/PcapWriter.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture/Packet.h"

namespace qv2 {

namespace {

constexpr int snapshotLength = 65535;
// Large writes for the export; the dump flushes after every record anyway.
constexpr std::size_t streamBuffer = 1 << 20;

std::string errnoText(int code)
{
    return std::strerror(code);
}

} // namespace

PcapWriter::~PcapWriter()
{
    close();
}

bool PcapWriter::create(const std::string& path, std::string& error)
{
    // O_EXCL also refuses a symbolic link at path, dangling or not.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = errnoText(errno);
        return false;
    }
    return open(fd, error);
}

bool PcapWriter::createTemporary(const std::string& finalPath, std::string& temporaryPath, std::string& error)
{
    const auto slash = finalPath.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string(".") : finalPath.substr(0, slash);
    const std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
    std::vector<char> pattern;
    // "a/b.pcap" gives "a/.b.pcap.XXXXXX". Staying in the final directory matters because a hard
    // link cannot cross file systems.
    const std::string text = directory + "/." + name + ".XXXXXX";
    pattern.assign(text.begin(), text.end());
    pattern.push_back('\0');
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        error = errnoText(errno);
        return false;
    }
    ::fchmod(fd, 0644);
    temporaryPath = pattern.data();
    if (!open(fd, error)) {
        ::unlink(temporaryPath.c_str());
        return false;
    }
    return true;
}

bool PcapWriter::open(int fd, std::string& error)
{
    // Closing comes before the reset, since it may still mark the previous file as failed.
    close();
    failed = false;
    errorText.clear();
    // Closing the dumper also closes the stream and its descriptor; this duplicate outlives both,
    // so the file can still be truncated afterwards.
    spareFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FILE* stream = ::fdopen(fd, "wb");
    if (!stream) {
        error = errnoText(errno);
        ::close(fd);
        return false;
    }
    ::setvbuf(stream, nullptr, _IOFBF, streamBuffer);
    nano = true;
    dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, snapshotLength, PCAP_TSTAMP_PRECISION_NANO);
    // Without nanosecond support the file falls back to microseconds, and write() scales its time
    // stamps by the same flag.
    if (!dead) {
        nano = false;
        dead = pcap_open_dead(DLT_EN10MB, snapshotLength);
    }
    if (!dead) {
        error = "no pcap handle";
        ::fclose(stream);
        return false;
    }
    dumper = pcap_dump_fopen(dead, stream);
    if (!dumper) {
        error = pcap_geterr(dead);
        ::fclose(stream);
        pcap_close(dead);
        dead = nullptr;
        return false;
    }
    // Flushing the header at once shows early that the file cannot be written, and makes the
    // confirmed length cover the header.
    if (flush())
        return true;
    error = errorText;
    close();
    return false;
}

void PcapWriter::write(const Packet& packet)
{
    if (!dumper || failed)
        return;
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(packet.captureTimestamp().seconds);
    // In a nanosecond file this field carries nanoseconds despite its name; otherwise 1,500 ns is
    // stored as 1.
    header.ts.tv_usec = static_cast<suseconds_t>(nano ? packet.captureTimestamp().nanoseconds
                                                      : packet.captureTimestamp().nanoseconds / 1000);
    header.caplen = packet.data() ? packet.capLen() : 0;
    header.len = packet.len();
    // A packet without data gets a captured length of 0 and a valid pointer to go with it.
    static const std::uint8_t none = 0;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.data() ? packet.data() : &none);
}

bool PcapWriter::flush()
{
    if (!dumper)
        return false;
    if (failed)
        return false;
    // pcap_dump reports no errors itself, so the stream's error flag is checked for earlier failed
    // writes too.
    if (pcap_dump_flush(dumper) != 0 || ::ferror(pcap_dump_file(dumper))) {
        fail(errno ? errno : EIO);
        return false;
    }
    // Moves on only after a successful flush, so it always marks the end of a whole record or of
    // the header.
    flushedBytes = pcap_dump_ftell64(dumper);
    return true;
}

std::int64_t PcapWriter::position() const
{
    return dumper ? pcap_dump_ftell64(dumper) : 0;
}

void PcapWriter::fail(int code)
{
    // Later errors are often consequences of the first, so the first text is kept.
    if (!failed)
        errorText = errnoText(code);
    failed = true;
}

bool PcapWriter::close()
{
    // A repeated call closes nothing and gives the same result as the one before.
    if (!dumper)
        return !failed;
    flush();
    pcap_dump_close(dumper);
    dumper = nullptr;
    pcap_close(dead);
    dead = nullptr;
    if (spareFd >= 0) {
        // After an error the stream may have written part of a record on its way out.
        if (failed && ::ftruncate(spareFd, flushedBytes) != 0)
            fail(errno);
        ::close(spareFd);
        spareFd = -1;
    }
    flushedBytes = 0;
    return !failed;
}

std::string numberedName(const std::string& finalPath, unsigned n)
{
    const auto slash = finalPath.rfind('/');
    const auto dot = finalPath.rfind('.');
    const std::string number = "." + std::to_string(n);
    // A dot before the last slash belongs to a directory: "a.d/file" with 1 becomes "a.d/file.1".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return finalPath + number;
    return finalPath.substr(0, dot) + number + finalPath.substr(dot);
}

bool linkIntoPlace(const std::string& temporaryPath, const std::string& finalPath, std::string& takenPath)
{
    bool linked = false;
    // link() never replaces anything and never follows a symbolic link at the target.
    for (unsigned n = 0; n < 100000 && !linked; ++n) {
        const std::string candidate = n == 0 ? finalPath : numberedName(finalPath, n);
        if (::link(temporaryPath.c_str(), candidate.c_str()) == 0) {
            takenPath = candidate;
            linked = true;
        } else if (errno != EEXIST) {
            // Only a taken name is worth another number; other errors end the search.
            break;
        }
    }
    ::unlink(temporaryPath.c_str());
    return linked;
}

} // namespace qv2
