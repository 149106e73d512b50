// One destination of log lines (standard streams, a file or the system's log), and the
// line form the streams and the file share. Not locked itself: the Logger writes under its
// exclusive lock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>

namespace qv2 {

// One line as the streams and the file take it: "Mmm dd hh:mm:ss " (left out when the
// time cannot be had), the severity's name, ": ", the message and a line feed. Most
// messages fit a buffer of its own; a longer one gets one of its size, or is cut to the
// first when none can be had.
class LogLine {
public:
    LogLine(int severity, const char* format, va_list args);
    ~LogLine();
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    // The line as pieces for one write: a line feed first when the line must start a new
    // one (the last was cut short), then prefix, message and line end. Their number.
    int pieces(iovec (&out)[4], bool newLineFirst) const;

private:
    char prefix[64];
    std::size_t prefixLength = 0;
    char text[1024];
    char* message = text;
    std::size_t messageLength = 0;
};

// One destination of log lines. A file target keeps its file open from its construction
// on, so that a line needs no new descriptor; it opens the path again when the file there
// is no longer the one it holds (moved or removed). A line it cannot write is counted, and
// the count is written to the file ahead of the next line that gets there, on a line of
// its own.
class LogTarget {
public:
    enum Type : int { standardStreams = 1, file = 2, syslog = 3 };

    // Stores the values. A non-empty fileName is emptied (removed) so that every
    // configuration starts a fresh log file, and then opened; anything but a regular file is
    // left alone. A syslog target connects to the system's log at once.
    LogTarget(int type, int maxSeverity, std::string fileName);
    ~LogTarget();
    LogTarget(LogTarget&& other) noexcept;
    LogTarget& operator=(LogTarget&& other) noexcept;
    LogTarget(const LogTarget&) = delete;
    LogTarget& operator=(const LogTarget&) = delete;

    // Writes one line at severity; nothing when severity > maxSeverity. False when a file
    // target lost the line.
    bool write(int severity, const char* format, va_list args);
    // Lines lost since the file was last written, and the system's reason for the last.
    std::uint64_t lostLines() const { return lost; }
    int lostReason() const { return lostError; }

    int type;
    int maxSeverity;
    std::string fileName;

private:
    // The open file, (re)opened when the path names another file or none is open. A moved
    // file takes the lines until the path can be opened; a removed one, which nobody can
    // read, gives its descriptor up.
    void holdFile();
    // The line, after the count of the lines lost before it; false when it is lost.
    bool writeFileLine(int severity, const char* format, va_list args);
    // Writes one line to the file; false when the file took less (errno says why).
    bool writeLine(int severity, const char* format, va_list args);
    bool writeLinef(int severity, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void closeFile();

    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t lost = 0;
    int lostError = 0;
    bool midLine = false;  // the file ends within a line that a failed write cut short
};

// The text of a reason a log file cannot be written (the system's, or one of ours).
const char* logFileReasonText(int error);

} // namespace qv2
