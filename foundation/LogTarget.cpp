#include "foundation/LogTarget.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <utility>

#include "foundation/Logger.h"

namespace qv2 {

namespace {

int syslogPriority(int severity)
{
    switch (severity) {
    case logError: return LOG_ERR;
    case logWarning: return LOG_WARNING;
    case logInfo: return LOG_INFO;
    default: return LOG_DEBUG;
    }
}

// The log file path can come in through the configuration: only ever remove or write a
// regular file, never what a symbolic link points to.
bool isRegularOrAbsent(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

// An errno value of our own: the log file's path names something else than a regular file.
constexpr int notRegular = -1;

// A descriptor for appending to the log file, or -1 (errno says why).
int openLogFile(const std::string& path)
{
    // Opening a FIFO for writing would block every logging thread, and opening some
    // devices has effects of its own: look before opening, and open without blocking.
    if (!isRegularOrAbsent(path)) {
        errno = notRegular;
        return -1;
    }
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st {};
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = notRegular;
    else if (fcntl(fd, F_SETFL, O_APPEND) != 0)
        error = errno;
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool isRemoved(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_nlink == 0;
}

// Whether the last of the first n bytes of pieces ends a line.
bool endsLine(const iovec* pieces, std::size_t n)
{
    for (const iovec* piece = pieces; n > 0; ++piece) {
        if (n <= piece->iov_len)
            return static_cast<const char*>(piece->iov_base)[n - 1] == '\n';
        n -= piece->iov_len;
    }
    return true;
}

} // namespace

const char* logFileReasonText(int error)
{
    return error == notRegular ? "not a regular file" : strerror(error);
}

LogLine::LogLine(int severity, const char* format, va_list args)
{
    const time_t now = time(nullptr);
    struct tm local;
    std::size_t stamp = 0;
    if (now >= 0 && localtime_r(&now, &local))
        stamp = strftime(prefix, sizeof prefix, "%b %d %T ", &local);
    const int named = snprintf(prefix + stamp, sizeof prefix - stamp, "%s: ", logLevelName(severity));
    prefixLength = std::min(sizeof prefix - 1, stamp + static_cast<std::size_t>(std::max(named, 0)));
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    messageLength = length > 0 ? std::min(static_cast<std::size_t>(length), sizeof text - 1) : 0;
    if (length >= static_cast<int>(sizeof text)) {
        if (char* whole = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1))) {
            vsnprintf(whole, static_cast<std::size_t>(length) + 1, format, args);
            message = whole;
            messageLength = static_cast<std::size_t>(length);
        }
    }
}

LogLine::~LogLine()
{
    if (message != text)
        std::free(message);
}

int LogLine::pieces(iovec (&out)[4], bool newLineFirst) const
{
    static const char lineEnd[] = "\n";
    int count = 0;
    if (newLineFirst)
        out[count++] = {const_cast<char*>(lineEnd), 1};
    out[count++] = {const_cast<char*>(prefix), prefixLength};
    out[count++] = {message, messageLength};
    out[count++] = {const_cast<char*>(lineEnd), 1};
    return count;
}

LogTarget::LogTarget(int type, int maxSeverity, std::string fileName)
    : type(type), maxSeverity(maxSeverity), fileName(std::move(fileName))
{
    if (!this->fileName.empty() && isRegularOrAbsent(this->fileName))
        unlink(this->fileName.c_str());
    if (type == file && !this->fileName.empty())
        holdFile();
    // Connected now, while descriptors are to be had; the identity and facility stay the
    // defaults.
    if (type == syslog)
        openlog(nullptr, LOG_NDELAY, LOG_USER);
}

LogTarget::~LogTarget()
{
    closeFile();
}

LogTarget::LogTarget(LogTarget&& other) noexcept
    : type(other.type), maxSeverity(other.maxSeverity), fileName(std::move(other.fileName)), fd(other.fd),
      device(other.device), inode(other.inode), lost(other.lost), lostError(other.lostError), midLine(other.midLine)
{
    other.fd = -1;
}

LogTarget& LogTarget::operator=(LogTarget&& other) noexcept
{
    if (this != &other) {
        closeFile();
        type = other.type;
        maxSeverity = other.maxSeverity;
        fileName = std::move(other.fileName);
        fd = std::exchange(other.fd, -1);
        device = other.device;
        inode = other.inode;
        lost = other.lost;
        lostError = other.lostError;
        midLine = other.midLine;
    }
    return *this;
}

void LogTarget::closeFile()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void LogTarget::holdFile()
{
    struct stat st;
    if (fd >= 0 && lstat(fileName.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode)
        return;
    int opened = openLogFile(fileName);
    if (opened < 0 && fd >= 0 && isRemoved(fd)) {
        // Lines in a removed file are lost all the same, and its descriptor may be the one
        // the path needs when no other is left.
        closeFile();
        opened = openLogFile(fileName);
    }
    if (opened < 0) {
        // A moved file still takes the lines until the path can be opened again.
        lostError = errno;
        return;
    }
    closeFile();
    fd = opened;
    midLine = false;
    if (fstat(fd, &st) == 0) {
        device = st.st_dev;
        inode = st.st_ino;
    }
}

bool LogTarget::writeLine(int severity, const char* format, va_list args)
{
    const LogLine line(severity, format, args);
    iovec pieces[4];
    const int count = line.pieces(pieces, midLine);
    std::size_t size = 0;
    for (int i = 0; i < count; ++i)
        size += pieces[i].iov_len;
    // One call, so that another process appending to the same file never cuts a line.
    ssize_t n;
    do
        n = writev(fd, pieces, count);
    while (n < 0 && errno == EINTR);
    if (n > 0)
        midLine = !endsLine(pieces, static_cast<std::size_t>(n));
    if (n >= 0 && static_cast<std::size_t>(n) != size)
        errno = ENOSPC;
    return n >= 0 && static_cast<std::size_t>(n) == size;
}

bool LogTarget::writeLinef(int severity, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const bool written = writeLine(severity, format, args);
    va_end(args);
    return written;
}

bool LogTarget::writeFileLine(int severity, const char* format, va_list args)
{
    holdFile();
    bool written = fd >= 0;
    if (written && lost > 0) {
        written = writeLinef(logWarning, "%llu lines could not be written to this file (%s)",
                             static_cast<unsigned long long>(lost), logFileReasonText(lostError));
        if (written)
            lost = 0;
    }
    written = written && writeLine(severity, format, args);
    if (!written) {
        if (fd >= 0)
            lostError = errno;
        ++lost;
    }
    return written;
}

bool LogTarget::write(int severity, const char* format, va_list args)
{
    if (severity > maxSeverity)
        return true;
    if (type == syslog) {
        vsyslog(syslogPriority(severity), format, args);
        return true;
    }
    if (type == file)
        return writeFileLine(severity, format, args);
    if (type != standardStreams)
        return true;
    FILE* out = severity == logError ? stderr : stdout;
    // Only a terminal shows a line being redrawn; a pipe, a file or a journal would keep
    // the carriage return as part of the line.
    if (isatty(fileno(out)))
        fputc('\r', out);
    const LogLine line(severity, format, args);
    iovec pieces[4];
    const int count = line.pieces(pieces, false);
    for (int i = 0; i < count; ++i)
        fwrite(pieces[i].iov_base, 1, pieces[i].iov_len, out);
    // Each line goes out whole and at once also to a pipe or a file (a process supervisor,
    // a crash): under the writers' lock, so lines of the two streams keep their order.
    fflush(out);
    return true;
}

} // namespace qv2
