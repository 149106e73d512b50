// Process-wide log with up to three targets (standard streams, file, syslog), each with
// its own maximum severity. Any thread may log; the Logger's lock is the innermost lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <cstdarg>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/LogFlood.h"
#include "foundation/LogTarget.h"

namespace qv2 {

enum LogSeverity : int {
    logError = 1,
    logWarning = 2,
    logInfo = 3,
    logDebug = 4,
    logTrace = 5,
    logEleven = 6,
};

// Name of a severity 1..6, "unknown" for any other value.
const char* logLevelName(int severity);
// Severity 1..6 whose name equals text exactly (case-sensitive); 0 when none does.
int logLevelFromName(const std::string& text);

// One target that a "logging" section enables.
struct LogTargetSetting {
    int type;
    int maxSeverity;
    std::string fileName;
};
// The targets a "logging" section enables, in target order (standard streams, file, syslog).
std::vector<LogTargetSetting> logTargetSettings(const nlohmann::json& section);

// The kind and the source of a line that outside input drives, for the flood limit: the
// source tells apart who caused it (a client or peer address); the kind is the line's
// format unless given (for a line formatted earlier, its original format).
struct LogKey {
    std::string_view source;
    const char* kind = nullptr;
};

class Logger {
public:
    // A Logger with no targets; lock is owned (and deleted) when ownsLock is set.
    Logger(std::shared_mutex* rwLock, bool ownsLock);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void lock(bool shared);
    void unlock(bool shared);

    // True when at least one target takes severity. No lock: asked for every packet.
    bool accepts(int severity) const { return severity <= highestSeverity.load(std::memory_order_relaxed); }

    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void eleven(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Same at a given severity; for callers that pick the level at run time.
    void log(int severity, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // A line that outside input drives: lines of one kind from one source are written at
    // most LogFlood::burst times per LogFlood::window, the rest counted and told in one
    // "N similar lines suppressed" line once the window has passed. A suppressed line is
    // not formatted.
    void log(const LogKey& key, int severity, const char* format, ...) __attribute__((format(printf, 4, 5)));

    // Removes every target, after writing the summaries of suppressed lines still pending.
    // The caller holds the exclusive lock.
    void clearTargets();
    // Replaces every target from a "logging" section. Takes the exclusive lock.
    void configure(const nlohmann::json& section);

    std::vector<LogTarget> targets;      // rwLock
    // The largest maxSeverity of targets (none at all without any); written with targets.
    std::shared_mutex* rwLock = nullptr;
    std::mutex* exclusiveMutex = nullptr; // used only when rwLock is null; the service never sets it
    bool ownsLock = false;

private:
    static constexpr int noSeverity = std::numeric_limits<int>::min();
    std::atomic<int> highestSeverity{noSeverity};
    LogFlood flood; // exclusive lock
    std::vector<LogFlood::Summary> dueSummaries; // exclusive lock; kept for its capacity

    void write(int severity, const char* format, va_list args);
    void writeKeyed(const LogKey& key, int severity, const char* format, va_list args);
    // Writes one line to every target that takes severity, but skipped; a file target that
    // begins to lose lines is named on the others. Exclusive lock held.
    void writeTargets(int severity, const char* format, va_list args, const LogTarget* skipped = nullptr);
    void writeTargetsf(const LogTarget* skipped, int severity, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // Writes the summaries in dueSummaries and forgets them. Exclusive lock held.
    void writeSummaries();
};

// The service's Logger, or a Logger without targets while none exists, so that
// components may log at any time without checking.
Logger& qlog();

// The default "logging" section, parsed once.
const nlohmann::json& defaultLoggingSection();

} // namespace qv2
