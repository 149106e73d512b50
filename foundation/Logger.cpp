#include "foundation/Logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <utility>

#include "core/Quorvane.h"

namespace qv2 {

namespace {

struct LevelRow {
    int severity;
    const char* name;
};

constexpr LevelRow levelTable[] = {
    {logError, "error"}, {logWarning, "warning"}, {logInfo, "info"},
    {logDebug, "debug"}, {logTrace, "trace"},     {logEleven, "eleven"},
};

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

const char* reasonText(int error)
{
    return error == notRegular ? "not a regular file" : strerror(error);
}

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

// Writes the pieces in one call, so that another process appending to the same file never
// cuts a line; false when the file took less.
bool writeWhole(int fd, const iovec* pieces, int count)
{
    std::size_t size = 0;
    for (int i = 0; i < count; ++i)
        size += pieces[i].iov_len;
    for (;;) {
        const ssize_t n = writev(fd, pieces, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n >= 0 && static_cast<std::size_t>(n) != size)
            errno = ENOSPC;
        return n >= 0 && static_cast<std::size_t>(n) == size;
    }
}

} // namespace

const char* logLevelName(int severity)
{
    for (const auto& row : levelTable)
        if (row.severity == severity)
            return row.name;
    return "unknown";
}

int logLevelFromName(const std::string& text)
{
    for (const auto& row : levelTable)
        if (text == row.name)
            return row.severity;
    return 0;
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
      device(other.device), inode(other.inode), lost(other.lost), lostError(other.lostError)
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
    const int opened = openLogFile(fileName);
    if (opened < 0) {
        // A moved file still takes the lines until the path can be opened again.
        lostError = errno;
        return;
    }
    closeFile();
    fd = opened;
    if (fstat(fd, &st) == 0) {
        device = st.st_dev;
        inode = st.st_ino;
    }
}

bool LogTarget::writeLostCount(std::size_t stampLength)
{
    char missed[160];
    const int n = snprintf(missed, sizeof missed, "%.*swarning: %llu lines could not be written to this file (%s)\n",
                           static_cast<int>(stampLength), timeBuffer, static_cast<unsigned long long>(lost),
                           reasonText(lostError));
    const iovec piece{missed, std::min(sizeof missed - 1, static_cast<std::size_t>(std::max(n, 0)))};
    if (!writeWhole(fd, &piece, 1))
        return false;
    lost = 0;
    return true;
}

bool LogTarget::writeFileLine(int severity, const char* format, va_list args)
{
    holdFile();
    if (fd < 0) {
        ++lost;
        return false;
    }
    char stamp[96] = "";
    std::size_t stampLength = 0;
    const time_t now = time(nullptr);
    struct tm local;
    if (now >= 0 && localtime_r(&now, &local))
        stampLength = strftime(timeBuffer, sizeof timeBuffer, "%b %d %T ", &local);
    if (lost > 0 && !writeLostCount(stampLength)) {
        lostError = errno;
        ++lost;
        return false;
    }
    const int prefix = snprintf(stamp, sizeof stamp, "%.*s%s: ", static_cast<int>(stampLength), timeBuffer,
                                logLevelName(severity));
    // Most lines fit the buffer on the stack; a longer one is formatted again into one of
    // its size, and cut to the first when none can be had.
    char text[1024];
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    char* message = text;
    std::size_t messageLength = length > 0 ? std::min(static_cast<std::size_t>(length), sizeof text - 1) : 0;
    if (length >= static_cast<int>(sizeof text)) {
        if (char* whole = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1))) {
            vsnprintf(whole, static_cast<std::size_t>(length) + 1, format, args);
            message = whole;
            messageLength = static_cast<std::size_t>(length);
        }
    }
    char lineEnd = '\n';
    const iovec pieces[] = {{stamp, std::min(sizeof stamp - 1, static_cast<std::size_t>(std::max(prefix, 0)))},
                            {message, messageLength},
                            {&lineEnd, 1}};
    const bool written = writeWhole(fd, pieces, 3);
    if (!written) {
        lostError = errno;
        ++lost;
    }
    if (message != text)
        std::free(message);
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
    const time_t now = time(nullptr);
    struct tm local;
    if (now >= 0 && localtime_r(&now, &local) && strftime(timeBuffer, sizeof timeBuffer, "%b %d %T ", &local) > 0)
        fputs(timeBuffer, out);
    fprintf(out, "%s: ", logLevelName(severity));
    vfprintf(out, format, args);
    fputc('\n', out);
    // Each line goes out whole and at once also to a pipe or a file (a process supervisor,
    // a crash): under the writers' lock, so lines of the two streams keep their order.
    fflush(out);
    return true;
}

Logger::Logger(std::shared_mutex* rwLock, bool ownsLock) : rwLock(rwLock), ownsLock(ownsLock) {}

Logger::~Logger()
{
    if (ownsLock)
        delete rwLock;
}

void Logger::lock(bool shared)
{
    if (rwLock) {
        if (shared)
            rwLock->lock_shared();
        else
            rwLock->lock();
    } else if (exclusiveMutex) {
        exclusiveMutex->lock();
    }
}

void Logger::unlock(bool shared)
{
    if (rwLock) {
        if (shared)
            rwLock->unlock_shared();
        else
            rwLock->unlock();
    } else if (exclusiveMutex) {
        exclusiveMutex->unlock();
    }
}

void Logger::writeTargets(int severity, const char* format, va_list args, const LogTarget* skipped)
{
    for (auto& target : targets) {
        if (&target == skipped || target.maxSeverity < severity)
            continue;
        va_list copy;
        va_copy(copy, args);
        const bool written = target.write(severity, format, copy);
        va_end(copy);
        // Said once when it begins; the file tells the count once it takes lines again.
        if (!written && target.lostLines() == 1)
            writeTargetsf(&target, logError, "Log file %s cannot be written: %s; its lost lines are counted",
                          target.fileName.c_str(), reasonText(target.lostReason()));
    }
}

void Logger::writeTargetsf(const LogTarget* skipped, int severity, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeTargets(severity, format, args, skipped);
    va_end(args);
}

void Logger::writeSummaries()
{
    for (const LogFlood::Summary& summary : dueSummaries) {
        const char* kind = summary.kind ? summary.kind : "lines of many kinds";
        if (summary.source.empty())
            writeTargetsf(nullptr, summary.severity, "%llu similar lines suppressed (from many sources: %s)",
                          static_cast<unsigned long long>(summary.count), kind);
        else
            writeTargetsf(nullptr, summary.severity, "%llu similar lines suppressed (from %s: %s)",
                          static_cast<unsigned long long>(summary.count), summary.source.c_str(), kind);
    }
    dueSummaries.clear();
}

void Logger::write(int severity, const char* format, va_list args)
{
    if (!accepts(severity))
        return;
    lock(false);
    // Summaries of flooded lines go out with the next line of any kind once due.
    if (!flood.empty()) {
        flood.sweep(LogFlood::Clock::now(), dueSummaries);
        writeSummaries();
    }
    writeTargets(severity, format, args);
    unlock(false);
}

void Logger::writeKeyed(const LogKey& key, int severity, const char* format, va_list args)
{
    if (!accepts(severity))
        return;
    lock(false);
    const bool admitted = flood.admit(key.kind ? key.kind : format, key.source, severity, LogFlood::Clock::now(),
                                      dueSummaries);
    writeSummaries();
    if (admitted)
        writeTargets(severity, format, args);
    unlock(false);
}

#define QV_LOG_AT(name, level)                 \
    void Logger::name(const char* format, ...) \
    {                                          \
        va_list args;                          \
        va_start(args, format);                \
        write(level, format, args);            \
        va_end(args);                          \
    }
QV_LOG_AT(error, logError)
QV_LOG_AT(warning, logWarning)
QV_LOG_AT(info, logInfo)
QV_LOG_AT(debug, logDebug)
QV_LOG_AT(trace, logTrace)
QV_LOG_AT(eleven, logEleven)
#undef QV_LOG_AT

void Logger::log(int severity, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write(severity, format, args);
    va_end(args);
}

void Logger::log(const LogKey& key, int severity, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeKeyed(key, severity, format, args);
    va_end(args);
}

void Logger::clearTargets()
{
    flood.drain(dueSummaries);
    writeSummaries();
    targets.clear();
    highestSeverity.store(noSeverity, std::memory_order_relaxed);
}

std::vector<LogTargetSetting> logTargetSettings(const nlohmann::json& section)
{
    struct KindRow {
        int type;
        const char* key;
        int defaultSeverity;
    };
    static constexpr KindRow kinds[] = {
        {LogTarget::standardStreams, "standardStreams", logInfo},
        {LogTarget::file, "file", logInfo},
        {LogTarget::syslog, "syslog", logError},
    };
    std::vector<LogTargetSetting> settings;
    if (!section.is_object())
        return settings;
    for (const auto& kind : kinds) {
        const auto found = section.find(kind.key);
        if (found == section.end() || !found->is_object())
            continue;
        const auto& entry = *found;
        const auto enabled = entry.find("enabled");
        if (enabled == entry.end() || !enabled->is_boolean() || !enabled->get<bool>())
            continue;
        std::string fileName;
        if (kind.type == LogTarget::file) {
            const auto name = entry.find("filename");
            if (name == entry.end() || !name->is_string())
                continue;
            fileName = name->get<std::string>();
        }
        int severity = 0;
        const auto level = entry.find("severity");
        if (level != entry.end() && level->is_string())
            severity = logLevelFromName(level->get<std::string>());
        if (severity == 0)
            severity = kind.defaultSeverity;
        settings.push_back({kind.type, severity, std::move(fileName)});
    }
    return settings;
}

void Logger::configure(const nlohmann::json& section)
{
    std::vector<LogTargetSetting> settings = logTargetSettings(section);
    lock(false);
    // Building a target can run out of memory: the lock is released whatever happens.
    struct Unlock {
        Logger* logger;
        ~Unlock() { logger->unlock(false); }
    } unlockAtEnd{this};
    clearTargets();
    for (LogTargetSetting& setting : settings) {
        targets.emplace_back(setting.type, setting.maxSeverity, std::move(setting.fileName));
        highestSeverity.store(std::max(highestSeverity.load(std::memory_order_relaxed), setting.maxSeverity),
                              std::memory_order_relaxed);
    }
}

Logger& qlog()
{
    static Logger silent(nullptr, false);
    Quorvane* service = Quorvane::getInstance();
    Logger* logger = service ? service->logger.load() : nullptr;
    if (logger)
        return *logger;
    return silent;
}

const nlohmann::json& defaultLoggingSection()
{
    static const nlohmann::json section = nlohmann::json::parse(R"({
        "standardStreams": {"enabled": true, "severity": "debug"},
        "file": {"enabled": false, "severity": "debug", "filename": "logfile.txt"},
        "syslog": {"enabled": true, "severity": "info"}
    })");
    return section;
}

} // namespace qv2
