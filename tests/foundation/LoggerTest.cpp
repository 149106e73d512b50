/*
 * Checks the logger from its configuration to the bytes that reach standard output, standard error
 * and log files. The usual path is to build a JSON section, make a logger from it, log some lines,
 * and read back the captured streams or the log file. Later tests cover running out of
 * descriptors, paths that are not regular files, the logger of the running service, and the limit
 * on repeated lines. Several of them change state of the whole process, such as the standard
 * streams, the descriptor limit or the service instance, so they restore it or work in a forked
 * child. The flood tests on a real logger wait out the window, while the one on LogFlood itself
 * passes in its own times.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "core/Quorvane.h"
#include "foundation/Logger.h"
#include "support/TestSupport.h"

using qv2::Logger;
using qv2::LogTarget;
using qv2::test::readFile;
using qv2::test::TempDir;
using json = nlohmann::json;

namespace {

// What one captured run put on each stream. They are kept apart because errors must go to standard
// error and other levels to standard output.
struct Captured {
    std::string out;
    std::string err;
};

// Runs body with standard output and standard error sent to files; returns what they got.
Captured captureStreams(const TempDir& dir, const std::function<void()>& body)
{
    // Text buffered before the switch belongs to the real streams; without this flush it would end
    // up in the capture files.
    fflush(stdout);
    fflush(stderr);
    // Copies of the original descriptors, the only way back once dup2 has replaced 1 and 2.
    const int savedOut = dup(STDOUT_FILENO);
    const int savedErr = dup(STDERR_FILENO);
    const int out = open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // Descriptors 1 and 2 now refer to the files by themselves, so the first pair is no longer
    // needed.
    close(out);
    close(err);
    body();
    // Must come before the descriptors are put back, or lines still in the buffers would go to the
    // real streams and be missing from the result.
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    return {readFile(dir.file("stdout")), readFile(dir.file("stderr"))};
}

// The time stamp a log line is expected to start with, in local time and with the trailing space:
// "Mmm dd hh:mm:ss ".
std::string stamp(time_t t)
{
    struct tm local;
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof text, "%b %d %T ", &local);
    return text;
}

// The caller owns the result. Configuring already opens and empties the log file, so a test must
// put old content there before this call and read earlier output before making another logger on
// the same path.
Logger* newLogger(const json& section)
{
    auto* logger = new Logger(new std::shared_mutex, true);
    logger->configure(section);
    return logger;
}

// Enough for standardStreams and syslog; a file target made from this alone lacks its filename and
// is dropped, as ConfigureRules shows.
json target(const char* severity)
{
    return {{"enabled", true}, {"severity", severity}};
}

} // namespace

// Severities run from 1 (error) to 6 (eleven), a larger number meaning more detail. Both
// neighbours of that range, 0 and 7, are named "unknown".
TEST(Logger, LevelNames)
{
    const struct {
        int severity;
        const char* name;
    } rows[] = {{0, "unknown"}, {1, "error"}, {2, "warning"}, {3, "info"},
                {4, "debug"},   {5, "trace"}, {6, "eleven"},  {7, "unknown"}};
    for (const auto& row : rows) {
        EXPECT_STREQ(qv2::logLevelName(row.severity), row.name) << row.severity;
        // "unknown" has no way back: it stands for two numbers here, and its name is looked up as
        // 0 below.
        if (std::string(row.name) != "unknown") {
            EXPECT_EQ(qv2::logLevelFromName(row.name), row.severity);
        }
    }
    // Names match exactly: neither capitals nor a leading space are forgiven.
    for (const char* text : {"Info", "ERROR", " info", "unknown", ""})
        EXPECT_EQ(qv2::logLevelFromName(text), 0) << text;
}

TEST(Logger, ConfigureRules)
{
    TempDir dir;
    const std::string logPath = dir.file("q.log");
    // What one target must look like after configure; type is one of the LogTarget constants.
    struct Want {
        int type;
        int maxSeverity;
        std::string fileName;
    };
    // The rules behind the rows: enabled must be the boolean true, not "true" or 1; a severity
    // that is missing, no string or not an exact name falls back to info for streams and files and
    // to error for syslog; a file target needs a string as its filename. The targets come out as
    // streams, file, syslog, although the JSON object itself sorts "file" first.
    const struct {
        json section;
        std::vector<Want> want;
    } rows[] = {
        {json::array(), {}},
        {{{"standardStreams", true}}, {}},
        {{{"standardStreams", {{"enabled", "true"}}}}, {}},
        {{{"standardStreams", {{"enabled", 1}}}}, {}},
        {{{"standardStreams", {{"enabled", false}, {"severity", "debug"}}}}, {}},
        {{{"standardStreams", {{"severity", "debug"}}}}, {}},
        {{{"standardStreams", target("Debug")}}, {{LogTarget::standardStreams, qv2::logInfo, ""}}},
        {{{"standardStreams", {{"enabled", true}, {"severity", 7}}}}, {{LogTarget::standardStreams, qv2::logInfo, ""}}},
        {{{"standardStreams", target("eleven")}}, {{LogTarget::standardStreams, qv2::logEleven, ""}}},
        {{{"syslog", target("Debug")}}, {{LogTarget::syslog, qv2::logError, ""}}},
        {{{"syslog", {{"enabled", true}}}}, {{LogTarget::syslog, qv2::logError, ""}}},
        {{{"file", target("debug")}}, {}},
        {{{"file", {{"enabled", true}, {"filename", 5}}}}, {}},
        {{{"file", {{"enabled", true}, {"filename", logPath}}}}, {{LogTarget::file, qv2::logInfo, logPath}}},
        {{{"syslog", target("warning")},
          {"file", {{"enabled", true}, {"severity", "trace"}, {"filename", logPath}}},
          {"standardStreams", target("error")}},
         {{LogTarget::standardStreams, qv2::logError, ""},
          {LogTarget::file, qv2::logTrace, logPath},
          {LogTarget::syslog, qv2::logWarning, ""}}},
        {qv2::defaultLoggingSection(),
         {{LogTarget::standardStreams, qv2::logDebug, ""}, {LogTarget::syslog, qv2::logInfo, ""}}},
    };
    // One logger serves all rows, so a target left over from the row before would show up as a
    // wrong count.
    Logger logger(new std::shared_mutex, true);
    for (const auto& row : rows) {
        // Starts from a configured logger: every configure replaces all targets.
        logger.configure({{"standardStreams", target("info")}});
        logger.configure(row.section);
        // Stops the test on a mismatch, because the loop below indexes both lists with the same i.
        ASSERT_EQ(logger.targets.size(), row.want.size()) << row.section;
        for (size_t i = 0; i < row.want.size(); ++i) {
            EXPECT_EQ(logger.targets[i].type, row.want[i].type) << row.section;
            EXPECT_EQ(logger.targets[i].maxSeverity, row.want[i].maxSeverity) << row.section;
            EXPECT_EQ(logger.targets[i].fileName, row.want[i].fileName) << row.section;
        }
    }
}

TEST(Logger, RoutesBySeverity)
{
    // nullptr: target disabled. Syslog is only ever enabled where it must not take the message.
    const struct {
        // Least urgent level each target still takes. In the first row the message is debug (4):
        // the streams stop at info (3) and syslog at error (1), so just the file, at debug (4),
        // gets it.
        const char* streams;
        const char* file;
        const char* syslog;
        int severity;
        // Errors are expected on standard error and the other levels on standard output, never on
        // both.
        bool toOut, toErr, toFile;
    } rows[] = {
        {"info", "debug", "error", qv2::logDebug, false, false, true},
        {"info", "info", nullptr, qv2::logInfo, true, false, true},
        {"info", nullptr, nullptr, qv2::logError, false, true, false},
        {"warning", "error", nullptr, qv2::logWarning, true, false, false},
        {"error", "error", nullptr, qv2::logError, false, true, true},
        {"debug", "info", nullptr, qv2::logTrace, false, false, false},
        {"trace", "trace", nullptr, qv2::logEleven, false, false, false},
        {"eleven", nullptr, nullptr, qv2::logEleven, true, false, false},
        {nullptr, "eleven", nullptr, qv2::logEleven, false, false, true},
    };
    TempDir dir;
    const std::string logPath = dir.file("q.log");
    int index = 0;
    for (const auto& row : rows) {
        json section = json::object();
        if (row.streams)
            section["standardStreams"] = target(row.streams);
        if (row.file)
            section["file"] = {{"enabled", true}, {"severity", row.file}, {"filename", logPath}};
        if (row.syslog)
            section["syslog"] = target(row.syslog);
        std::unique_ptr<Logger> logger(newLogger(section));
        // A number of its own per row, since the log file outlives a row without a file target and
        // may still hold the line of an earlier one.
        const std::string message = "row " + std::to_string(index++);
        const Captured got = captureStreams(dir, [&] { logger->log(row.severity, "%s", message.c_str()); });
        EXPECT_EQ(got.out.find(message) != std::string::npos, row.toOut) << message;
        EXPECT_EQ(got.err.find(message) != std::string::npos, row.toErr) << message;
        EXPECT_EQ(readFile(logPath).find(message) != std::string::npos, row.toFile) << message;
        // accepts must agree with the routing: true as soon as one target takes the severity.
        EXPECT_EQ(logger->accepts(row.severity), row.toOut || row.toErr || row.toFile) << message;
    }
}

TEST(Logger, LineFormat)
{
    TempDir dir;
    const std::string logPath = dir.file("q.log");
    // The most detailed level on both targets, so that no line is filtered and the complete text
    // can be compared.
    const json section = {{"standardStreams", target("eleven")},
                          {"file", {{"enabled", true}, {"severity", "eleven"}, {"filename", logPath}}}};
    const char* names[] = {"error", "warning", "info", "debug", "trace", "eleven"};
    // The time stamp is checked exactly: retry when the lines straddle a second.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::unique_ptr<Logger> logger(newLogger(section));
        // Taken before the lines and compared after them: when both readings are the same second,
        // each line in between carries that stamp.
        const time_t before = time(nullptr);
        const Captured got = captureStreams(dir, [&] {
            logger->error("m%d %s", 1, "x");
            logger->warning("m%d %s", 2, "x");
            logger->info("m%d %s", 3, "x");
            logger->debug("m%d %s", 4, "x");
            logger->trace("m%d %s", 5, "x");
            logger->eleven("m%d %s", 6, "x");
            // Severity 0 lies outside the named levels but below each target's limit, so it is
            // written, as "unknown" and to standard output.
            logger->log(0, "m%d %s", 0, "x");
        });
        // The next attempt starts clean: a new logger empties the log file, and captureStreams
        // truncates its own files.
        if (time(nullptr) != before)
            continue;
        std::string wantOut, wantFile;
        // names[i] belongs to message number i + 1. Index 0 is the error line, which the file gets
        // but standard output does not.
        for (int i = 0; i < 6; ++i) {
            const std::string line = stamp(before) + names[i] + ": m" + std::to_string(i + 1) + " x\n";
            wantFile += line;
            if (i > 0)
                wantOut += line;
        }
        // Streams that are no terminal get no carriage return (see below).
        wantOut += stamp(before) + "unknown: m0 x\n";
        wantFile += stamp(before) + "unknown: m0 x\n";
        EXPECT_EQ(got.err, stamp(before) + "error: m1 x\n");
        EXPECT_EQ(got.out, wantOut);
        EXPECT_EQ(readFile(logPath), wantFile);
        return;
    }
    FAIL() << "the clock never stood still for one second";
}

// A line starts with a carriage return, for a line being redrawn, only on a terminal:
// a pipe, a file or a journal would keep it as part of the line.
TEST(Logger, CarriageReturnOnlyOnATerminal)
{
    // One place standard output is sent to, and how the line must begin there once its time stamp
    // is cut out.
    struct Sink {
        const char* kind;
        int reader;  // what the stream's writer end puts out
        int writer;
        const char* start;
    };
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    // A pseudo terminal: the logger writes to the terminal side, the test reads from the master
    // side. O_NOCTTY keeps it from becoming the controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    // The terminal side can be opened only after grantpt and unlockpt have been called on the
    // master.
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(terminal, &raw), 0);
    cfmakeraw(&raw);  // the bytes as written, no line-feed translation
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);
    const Sink sinks[] = {{"pipe", pipeEnds[0], pipeEnds[1], "info: to pipe"},
                          {"terminal", master, terminal, "\rinfo: to terminal"}};
    for (const Sink& sink : sinks) {
        // No time stamp: only the start and the end of the line matter here.
        std::unique_ptr<Logger> logger(newLogger({{"standardStreams", target("info")}}));
        // Anything still buffered must leave for the real output first, or it would come ahead of
        // the line in the sink.
        fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        dup2(sink.writer, STDOUT_FILENO);
        logger->info("to %s", sink.kind);
        // Pushes the line into the sink while descriptor 1 still points there; the read below
        // would otherwise wait for data that never comes.
        fflush(stdout);
        // Restored before the checks, so that a failing one reports to the real output.
        dup2(saved, STDOUT_FILENO);
        close(saved);
        char buffer[256];
        const ssize_t n = read(sink.reader, buffer, sizeof buffer);
        ASSERT_GT(n, 0) << sink.kind;
        std::string line(buffer, static_cast<std::size_t>(n));
        // Cut the time stamp, "Mmm dd hh:mm:ss ", out of the middle.
        const std::size_t severity = line.find("info: ");
        ASSERT_NE(severity, std::string::npos) << sink.kind << ": " << line;
        // For "\rJan 02 10:00:00 info: to terminal\n", "info: " stands at 17, so 16 characters go
        // from position 1 on and "\rinfo: to terminal\n" is left. Without the carriage return the
        // cut starts at 0.
        line.erase(line.front() == '\r' ? 1 : 0, severity - (line.front() == '\r' ? 1 : 0));
        EXPECT_EQ(line, std::string(sink.start) + "\n") << sink.kind;
    }
    for (int fd : {pipeEnds[0], pipeEnds[1], master, terminal})
        close(fd);
}

// Configuring starts the log file afresh, both over the text of an earlier run and over the
// logger's own lines when the same section is applied again.
TEST(Logger, ReconfigureEmptiesFile)
{
    TempDir dir;
    const std::string logPath = dir.file("q.log");
    const json section = {{"file", {{"enabled", true}, {"filename", logPath}}}};
    qv2::test::writeFile(logPath, "from an earlier run\n");
    std::unique_ptr<Logger> logger(newLogger(section));
    // Empty before anything was logged, so the emptying belongs to configure and not to the first
    // line.
    EXPECT_EQ(readFile(logPath), "");
    logger->info("first");
    logger->configure(section);
    logger->info("second");
    const std::string text = readFile(logPath);
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_NE(text.find("info: second\n"), std::string::npos);
}

// Out of descriptors: a log file opened before still takes every line. One that cannot be
// opened then counts what it loses, the other targets say so once, and once a descriptor is
// free the count goes into the file ahead of its next line. A held file that is removed
// gives its descriptor to the path's new file; when even that cannot be had, its lines are
// counted as those of a file never opened (none goes into the removed one, unread).
TEST(Logger, OutOfDescriptorsNoLineGoesUnsaid)
{
    TempDir dir;
    const std::string kept = dir.file("kept.log");
    const std::string reopened = dir.file("reopened.log");
    // One row per logger, in the order of the loggers array in the child; the parent uses the same
    // rows to judge the files.
    const struct {
        const char* name;
        std::string path;
        bool removed;    // removed while its file is held
        int lostLines;   // 0: every line reaches the file
    } rows[] = {
        {"opened late", dir.file("late.log"), false, 3},
        {"removed, its descriptor above the limit", dir.file("high.log"), true, 3},
        {"removed, its descriptor free for the path", dir.file("reopened.log"), true, 0},
    };
    // The lowered limit covers a whole process, and its hard part cannot be raised again without
    // privileges. A child takes it to its end and leaves the test process as it was; the results
    // travel through files.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // One process alone: nothing else here may need a descriptor meanwhile.
        const int streams = open(dir.file("streams").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The loggers' standard stream targets write here, where the parent can look for the
        // messages about files that cannot be written.
        dup2(streams, STDOUT_FILENO);
        dup2(streams, STDERR_FILENO);
        close(streams);
        // Loggers with a second target beside the file, which must report the trouble and still
        // get the lines the file loses.
        const auto fileLogger = [&](const std::string& path) {
            return std::unique_ptr<Logger>(
                newLogger({{"standardStreams", target("info")}, {"file", {{"enabled", true}, {"filename", path}}}}));
        };
        // Descriptors below 80 taken for a moment: this file lands above the limit to come.
        std::vector<int> filler;
        // Opens until a descriptor of 80 or more comes back, so the numbers below are taken when
        // the next log file is opened.
        for (int fd = 0; fd < 80 && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.push_back(fd);
        std::unique_ptr<Logger> high = fileLogger(rows[1].path);
        // Frees the low numbers again while the log keeps its high one, out of reach for new
        // descriptors under the limit of 64.
        for (int fd : filler)
            close(fd);
        // Opened while descriptors are still free, and with no other target, so its line can
        // arrive nowhere but in this file.
        std::unique_ptr<Logger> early(newLogger({{"file", {{"enabled", true}, {"filename", kept}}}}));
        std::unique_ptr<Logger> removedLow = fileLogger(rows[2].path);
        // The limit applies to new descriptors only; those already open, even above 64, go on
        // working.
        rlimit low{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0)
            _exit(2);
        // Takes each free number below the limit, until open fails.
        std::vector<int> taken;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.push_back(fd);
        early->info("kept open");
        // The one logger configured when nothing can be opened: its file does not exist yet and
        // its lines have to be counted.
        std::unique_ptr<Logger> opening = fileLogger(rows[0].path);
        // The same order as rows, which the index r relies on.
        Logger* loggers[] = {opening.get(), high.get(), removedLow.get()};
        for (std::size_t r = 0; r < 3; ++r) {
            // Takes the name away from a file that is still held. The low descriptor, once given
            // up, can serve the new file at the path; giving up the high one frees no number below
            // 64, so that logger loses its lines.
            if (rows[r].removed)
                unlink(rows[r].path.c_str());
            for (int i = 0; i < 3; ++i)
                loggers[r]->info("%s: lost %d", rows[r].name, i);
        }
        // One descriptor is set free per logger, just before the line that should bring its count
        // into the file.
        for (std::size_t r = 0; r < 3; ++r) {
            close(taken.back());
            taken.pop_back();
            loggers[r]->info("back");
        }
        // Leaves without returning into the test framework, whose copy in the child must not
        // report results, and without running the destructors of the loggers.
        _exit(0);
    }
    int status = 0;
    // The child has ended once this returns, so the files below are complete.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(readFile(kept).find("info: kept open\n"), std::string::npos) << readFile(kept);
    const std::string streams = readFile(dir.file("streams"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string log = readFile(row.path);
        // The text expected on the other targets, with the path and the reason; counted below,
        // since three lost lines must give one message and not three.
        const std::string told = "error: Log file " + row.path +
                                 " cannot be written: Too many open files; its lost lines are counted\n";
        EXPECT_NE(log.find("info: back\n"), std::string::npos) << log;
        // The removed file whose descriptor could be reused: its three lines must be in the new
        // file, with no count and no complaint.
        if (row.lostLines == 0) {
            EXPECT_EQ(qv2::test::occurrences(log, ": lost "), 3u) << log;
            EXPECT_EQ(log.find("could not be written"), std::string::npos) << log;
            EXPECT_EQ(streams.find(told), std::string::npos) << streams;
            continue;
        }
        const std::size_t counted = log.find(
            "warning: " + std::to_string(row.lostLines) + " lines could not be written to this file (Too many open files)\n");
        EXPECT_NE(counted, std::string::npos) << log;
        // The count has to stand ahead of the first line that could be written again. That line
        // was found above, so the comparison is between two real positions.
        EXPECT_GT(log.find("info: back\n"), counted) << log;
        // The lost lines are counted, not kept back and written later.
        EXPECT_EQ(log.find("lost"), std::string::npos) << log;
        EXPECT_EQ(qv2::test::occurrences(streams, told), 1u) << streams;
        // The last lost line reached standard output all the same: a broken file target does not
        // hold up the others.
        EXPECT_NE(streams.find(std::string(row.name) + ": lost 2\n"), std::string::npos) << streams;
    }
}

TEST(Logger, NothingFormattedWithoutTarget)
{
    // "%n" stores the number of characters formatted so far, here 3 for "abc". As long as written
    // stays at -1, the format was never worked through.
    TempDir dir;
    json section = qv2::defaultLoggingSection();
    // The default section with each target switched off: present in the configuration but not
    // created.
    for (auto& entry : section)
        entry["enabled"] = false;
    std::unique_ptr<Logger> logger(newLogger(section));
    EXPECT_TRUE(logger->targets.empty());
    int written = -1;
    for (int severity = qv2::logError; severity <= qv2::logEleven; ++severity) {
        EXPECT_FALSE(logger->accepts(severity));
        logger->log(severity, "abc%n", &written);
    }
    EXPECT_EQ(written, -1);

    // A target that takes errors only formats errors.
    logger->configure({{"file", {{"enabled", true}, {"severity", "error"}, {"filename", dir.file("q.log")}}}});
    // The severity is checked before any formatting, so a warning costs nothing when the only
    // target stops at error.
    logger->warning("abc%n", &written);
    EXPECT_EQ(written, -1);
    logger->error("abc%n", &written);
    // The counterpart: an accepted line does set the value, which proves that the check above can
    // tell the difference.
    EXPECT_EQ(written, 3);
}

TEST(Logger, LeavesAnythingButRegularFilesAlone)
{
    // What already stands at the log path. Through a link the logger could empty or create some
    // other file, and opening a FIFO for writing can wait for a reader, in which case this test
    // would hang.
    enum Kind { symlinkToFile, danglingSymlink, directory, fifo };
    for (const Kind kind : {symlinkToFile, danglingSymlink, directory, fifo}) {
        TempDir dir;
        const std::string logPath = dir.file("q.log");
        const std::string other = dir.file("other");
        switch (kind) {
        case symlinkToFile:
            qv2::test::writeFile(other, "keep\n");
            ASSERT_EQ(symlink(other.c_str(), logPath.c_str()), 0);
            break;
        case danglingSymlink: ASSERT_EQ(symlink(other.c_str(), logPath.c_str()), 0); break;
        case directory: ASSERT_EQ(mkdir(logPath.c_str(), 0755), 0); break;
        case fifo: ASSERT_EQ(mkfifo(logPath.c_str(), 0644), 0); break;
        }
        // lstat looks at the link itself and not at what it points to, so a link replaced by a
        // regular file would show.
        struct stat before;
        ASSERT_EQ(lstat(logPath.c_str(), &before), 0);
        std::unique_ptr<Logger> logger(newLogger(
            {{"standardStreams", target("info")}, {"file", {{"enabled", true}, {"filename", logPath}}}}));
        const Captured got = captureStreams(dir, [&] { logger->info("still logged"); });
        // The other target still gets the line.
        EXPECT_NE(got.out.find("still logged"), std::string::npos) << kind;
        struct stat after;
        ASSERT_EQ(lstat(logPath.c_str(), &after), 0) << kind;
        // The same inode and mode mean the entry was neither removed and made anew nor changed in
        // its permissions.
        EXPECT_EQ(after.st_ino, before.st_ino) << kind;
        EXPECT_EQ(after.st_mode, before.st_mode) << kind;
        // The file behind the link must not be emptied, which configuring does to a regular log
        // file.
        if (kind == symlinkToFile) {
            EXPECT_EQ(readFile(other), "keep\n");
        }
        // Opening with creation through the dangling link would have made this file.
        if (kind == danglingSymlink) {
            EXPECT_NE(access(other.c_str(), F_OK), 0);
        }
    }
}

TEST(Logger, ServiceLoggerOrSilent)
{
    // Needs a process without a live service; an instance left by another test would change what
    // qlog returns.
    ASSERT_EQ(qv2::Quorvane::getInstance(), nullptr);
    // Without a service qlog hands out one shared logger with no targets, so callers need no check
    // before they log. Its address is compared below to see which logger is in use.
    Logger& silent = qv2::qlog();
    EXPECT_TRUE(silent.targets.empty());
    EXPECT_FALSE(silent.accepts(qv2::logError));
    silent.error("nobody hears %s", "this");

    TempDir dir;
    auto* service = new qv2::Quorvane(0, 0);
    // A service alone is not enough: qlog changes over only when configureLogging has given it a
    // logger.
    EXPECT_EQ(&qv2::qlog(), &silent);
    service->configureLogging({{"file", {{"enabled", true}, {"filename", dir.file("q.log")}}}});
    EXPECT_EQ(&qv2::qlog(), service->logger.load());
    qv2::qlog().info("through the service");
    EXPECT_NE(readFile(dir.file("q.log")).find("info: through the service\n"), std::string::npos);
    delete service;
    // After the service is gone, qlog is back at the shared silent logger and does not refer to
    // the deleted one.
    EXPECT_EQ(&qv2::qlog(), &silent);
}

namespace {

// Sum of N in every "N similar lines suppressed (from <source>: <kind>)" line whose source
// and kind text are as given ("" matches any).
std::uint64_t suppressedIn(const std::string& log, const std::string& source, const std::string& kind)
{
    // A sum and not the first hit, because one source and kind can have a summary for each window
    // that has passed.
    std::uint64_t total = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = line.find(" similar lines suppressed (from ");
        if (at == std::string::npos)
            continue;
        // The searched text is 32 characters long, so the tail begins with the source.
        const std::string tail = line.substr(at + 32);
        if (!source.empty() && tail.rfind(source + ": ", 0) != 0)
            continue;
        if (!kind.empty() && tail.find(kind) == std::string::npos)
            continue;
        // at is the space behind the number. In "warning: 47 similar lines" the search back from
        // there finds the space before 47, and the digits lie between the two.
        const std::size_t start = line.rfind(' ', at - 1) + 1;
        total += std::stoull(line.substr(start, at - start));
    }
    return total;
}

void waitOutWindow()
{
    // The logger uses the real clock, so the test has to sleep; the extra 100 ms keep it clear of
    // the exact end of the window.
    std::this_thread::sleep_for(qv2::LogFlood::window + std::chrono::milliseconds(100));
}

} // namespace

TEST(Logger, FloodLimitByKindAndSource)
{
    using qv2::LogKey;
    TempDir dir;
    const std::string logPath = dir.file("q.log");
    std::unique_ptr<Logger> logger(
        newLogger({{"file", {{"enabled", true}, {"severity", "debug"}, {"filename", logPath}}}}));
    // The format string is the kind: lines that differ in their arguments alone share one limit.
    const char* refused = "Request from %s refused (%d)";
    const char* other = "Frame from %s invalid (%d)";
    // Lines: (kind, source, how many); plain lines (no source) are never limited.
    const struct {
        const char* kind;
        const char* source;
        int count;
        int written;
    } rows[] = {
        {refused, "10.0.0.1", 50, qv2::LogFlood::burst},
        {refused, "10.0.0.2", 3, 3},
        {other, "10.0.0.1", 50, qv2::LogFlood::burst},
        {refused, nullptr, 20, 20},
    };
    int written = -1;
    for (const auto& row : rows)
        for (int i = 0; i < row.count; ++i) {
            // The key names the source for the limit; it does not put the source into the line, so
            // that is passed again as an argument.
            if (row.source)
                logger->log(LogKey{row.source}, qv2::logWarning, row.kind, row.source, i);
            else
                logger->log(qv2::logWarning, row.kind, "plain", i);
        }
    // A suppressed line is not even formatted.
    logger->log(LogKey{"10.0.0.1", refused}, qv2::logWarning, "Request from %s refused (%n)", "10.0.0.1", &written);
    // The key can also name the kind itself. Both of these lines then count towards the refused
    // kind, although their format strings differ from it.
    logger->log(LogKey{"10.0.0.1", refused}, qv2::logWarning, "%s%n", "formatted before", &written);
    EXPECT_EQ(written, -1);
    std::string log = readFile(logPath);
    for (const auto& row : rows) {
        const std::string kind = row.kind;
        const std::string from = kind.substr(0, kind.find("%s")) + (row.source ? row.source : "plain");
        EXPECT_EQ(qv2::test::occurrences(log, from), static_cast<std::size_t>(row.written)) << from << "\n" << log;
    }
    // The summaries are held back while the window runs.
    EXPECT_EQ(log.find("suppressed"), std::string::npos) << log;

    // Once the window has passed, the next line of any kind brings the summaries; a source
    // gets its full burst again.
    waitOutWindow();
    logger->info("later");
    for (int i = 0; i < 10; ++i)
        logger->log(LogKey{"10.0.0.1"}, qv2::logWarning, refused, "10.0.0.1", 100 + i);
    log = readFile(logPath);
    // 50 lines and the two with %n, less the burst of 5 that was written, leave 47.
    EXPECT_EQ(suppressedIn(log, "10.0.0.1", refused), 47u) << log; // 45 and the two with %n
    EXPECT_EQ(suppressedIn(log, "10.0.0.1", other), 45u) << log;
    EXPECT_EQ(suppressedIn(log, "10.0.0.2", ""), 0u) << log;
    // The summary keeps the level of the lines it stands for and shows the bare format, since
    // their arguments were never formatted.
    EXPECT_NE(log.find("warning: 47 similar lines suppressed (from 10.0.0.1: Request from %s refused (%d))\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(qv2::test::occurrences(log, "Request from 10.0.0.1 refused (10"),
              static_cast<std::size_t>(qv2::LogFlood::burst))
        << log;

    // Pending summaries are written before the targets go.
    logger->lock(false);
    logger->clearTargets();
    logger->unlock(false);
    EXPECT_EQ(suppressedIn(readFile(logPath), "10.0.0.1", refused), 52u);
}

// A sweep while a window runs (any other line brings one) must not put off that window's
// summary past the first line after it passes.
TEST(LogFlood, ASummaryIsDueOnceItsWindowPassesWhateverSweptMeanwhile)
{
    using namespace std::chrono_literals;
    // An invented time: admit and sweep take the clock value as an argument, so the cases run
    // without sleeping and at exact offsets.
    const auto t0 = qv2::LogFlood::Clock::time_point{} + 100s;
    const char* kind = "Request from %s refused";
    // 10.0.0.1 floods at t0, 10.0.0.2 at t0 + 500 ms; another line sweeps at t0 + sweep.
    const struct {
        const char* what;
        // When the extra sweep happens, counted from t0; 0 means none. The offsets fit a window of
        // one second, in which the second source's window ends at t0 + 1500 ms.
        std::chrono::milliseconds sweep;
    } rows[] = {{"no sweep between", 0ms},
                {"a sweep while the second window runs, once the first has passed", 1200ms},
                {"a sweep just before the second passes", 1490ms}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        qv2::LogFlood flood;
        std::vector<qv2::LogFlood::Summary> due;
        // Both sources go three lines over the burst at a single instant, so a summary with a
        // count of 3 is owed to each.
        for (const auto& [source, at] : {std::pair{"10.0.0.1", t0}, std::pair{"10.0.0.2", t0 + 500ms}})
            for (int i = 0; i < qv2::LogFlood::burst + 3; ++i)
                flood.admit(kind, source, qv2::logWarning, at, due);
        if (row.sweep.count() > 0)
            flood.sweep(t0 + row.sweep, due);
        // The middle sweep may already have delivered the first source's summary; from here on,
        // just what the last sweep yields counts.
        due.clear();
        // 10 ms after the second window has ended. Had the middle sweep set the next one by its
        // own time, this summary would still be missing.
        flood.sweep(t0 + 500ms + qv2::LogFlood::window + 10ms, due);
        // Searched by source because the first one's summary may be in the same list.
        const auto second = std::find_if(due.begin(), due.end(), [](const auto& s) { return s.source == "10.0.0.2"; });
        ASSERT_NE(second, due.end());
        EXPECT_EQ(second->count, 3u);
    }
}

TEST(Logger, FloodTableIsBounded)
{
    using qv2::LogKey;
    TempDir dir;
    const std::string logPath = dir.file("q.log");
    std::unique_ptr<Logger> logger(newLogger({{"file", {{"enabled", true}, {"filename", logPath}}}}));
    // One line each from far more sources than the table tells apart: past the table, they
    // share one limit per kind.
    const int sources = 3 * static_cast<int>(qv2::LogFlood::maxKeys);
    // A single line per source, so no source reaches a limit of its own; whatever is suppressed
    // comes from the shared entry.
    for (int i = 0; i < sources; ++i) {
        const std::string source = "fd00::" + std::to_string(i);
        logger->log(LogKey{source}, qv2::logInfo, "Peer %s refused", source.c_str());
    }
    // The first maxKeys sources get an entry each and are written; the rest share one entry and so
    // one burst. Of 3 * maxKeys lines, 2 * maxKeys - burst are left for the summary.
    const std::size_t told = qv2::LogFlood::maxKeys + qv2::LogFlood::burst;
    // The line feed in the search text keeps a summary out of the count, since there the kind is
    // followed by a bracket.
    EXPECT_EQ(qv2::test::occurrences(readFile(logPath), " refused\n"), told);
    waitOutWindow();
    logger->info("later");
    const std::string log = readFile(logPath);
    // One summary stands for the whole overflow, with "many sources" in place of an address, as no
    // single one can be named.
    EXPECT_NE(log.find("info: " + std::to_string(sources - told) +
                       " similar lines suppressed (from many sources: Peer %s refused)\n"),
              std::string::npos)
        << log.substr(log.size() - 300);
}
