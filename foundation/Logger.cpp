/*
 * Sends each log line to the configured targets, from severity check to flood limit to output. The
 * named methods and log() end in write or writeKeyed, which drop a line no target takes before
 * locking, then hold the lock exclusively while writeTargets passes it on. Keyed lines first go
 * through the flood counter, whose finished counts collect in dueSummaries and are written as
 * ordinary lines. configure turns a JSON section into targets and keeps highestSeverity in step
 * with them, since the unlocked check relies on it. Until it has run, a Logger writes nothing.
 */
#include "foundation/Logger.h"

#include <algorithm>

#include "core/Quorvane.h"

namespace qv2 {

namespace {

struct LevelRow {
    int severity;
    const char* name;
};

// Both lookups below read this table, so a name printed in a line is also the one a configuration
// must use. No row may have severity 0, which logLevelFromName returns for an unknown name.
constexpr LevelRow levelTable[] = {
    {logError, "error"}, {logWarning, "warning"}, {logInfo, "info"},
    {logDebug, "debug"}, {logTrace, "trace"},     {logEleven, "eleven"},
};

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

Logger::Logger(std::shared_mutex* rwLock, bool ownsLock) : rwLock(rwLock), ownsLock(ownsLock) {}

Logger::~Logger()
{
    if (ownsLock)
        delete rwLock;
}

// With neither mutex set this does nothing. unlock must get the same value of shared, or the wrong
// kind of hold is released.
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
    // Calls itself through writeTargetsf when a file target starts losing lines; passing that
    // target as skipped keeps the notice from going back to the file that just failed.
    for (auto& target : targets) {
        if (&target == skipped || target.maxSeverity < severity)
            continue;
        // Formatting uses up a va_list, so each target gets a fresh copy and args stays usable for
        // the next one.
        va_list copy;
        va_copy(copy, args);
        const bool written = target.write(severity, format, copy);
        va_end(copy);
        // Said once when it begins; the file tells the count once it takes lines again.
        if (!written && target.lostLines() == 1)
            writeTargetsf(&target, logError, "Log file %s cannot be written: %s; its lost lines are counted",
                          target.fileName.c_str(), logFileReasonText(target.lostReason()));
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
        // The kind is null when the flood counter has merged lines of several kinds into one
        // entry, and %s must not be given a null pointer. The kind is printed as an argument, so
        // its own % directives are not expanded.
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
    // Exclusive even for plain lines, because writing changes the flood table, dueSummaries and
    // the state of a file target.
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
    // Kinds are told apart by pointer, not by text, and the pointer is kept until the summary is
    // written, so it must outlive the entry. With a burst of 5, eight equal lines within one
    // window give five written and three counted.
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
    // The pending counts belong to the old targets, so they must be written before those are
    // removed.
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
        // A missing, non-string or unknown severity falls back to the kind's default: "Debug"
        // matches no name because of its capital, so a file target would get info.
        if (severity == 0)
            severity = kind.defaultSeverity;
        settings.push_back({kind.type, severity, std::move(fileName)});
    }
    return settings;
}

void Logger::configure(const nlohmann::json& section)
{
    // Read before locking, so that other threads can go on logging meanwhile.
    std::vector<LogTargetSetting> settings = logTargetSettings(section);
    lock(false);
    // Building a target can run out of memory: the lock is released whatever happens.
    struct Unlock {
        Logger* logger;
        ~Unlock() { logger->unlock(false); }
    } unlockAtEnd{this};
    // The old targets go first, which closes a held log file before the new target removes and
    // reopens the path.
    clearTargets();
    for (LogTargetSetting& setting : settings) {
        targets.emplace_back(setting.type, setting.maxSeverity, std::move(setting.fileName));
        // Raised after each target is added, so it fits the list even if building the next one
        // throws. Targets at debug (4) and info (3) give 4, and a trace line (5) is then turned
        // away without a lock.
        highestSeverity.store(std::max(highestSeverity.load(std::memory_order_relaxed), setting.maxSeverity),
                              std::memory_order_relaxed);
    }
}

Logger& qlog()
{
    // Has no mutex and no targets, so its accepts turns down all the named severities and sharing
    // it between threads needs no lock.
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
