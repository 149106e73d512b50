/*
 * Drives one logger from six threads at once and judges the result by reading its log file back.
 * One test sends long single-letter lines, first undisturbed and then during reconfiguration, and
 * checks that no line mixes letters. The other floods short keyed lines and checks that written
 * and suppressed counts add up. The threads are joined before the file is read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "support/TestSupport.h"

namespace {

constexpr int threadCount = 6;
constexpr int linesPerThread = 200;
// Longer than a stdio buffer, so an unguarded line would reach the file in pieces.
constexpr size_t messageLength = 10000;

// Each line is "<stamp>info: " and one letter repeated; returns the lines, or fails.
std::vector<std::string> wholeLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t start = line.find("info: ");
        EXPECT_NE(start, std::string::npos) << line.substr(0, 80);
        // EXPECT_NE records the failure but doesn't stop; without this, npos + 6 would wrap to 5
        // and substr would cut an arbitrary piece or throw on a shorter line.
        if (start == std::string::npos)
            continue;
        const std::string body = line.substr(start + 6);
        // The first letter sets the expected one, so a foreign, missing or extra letter fails. An
        // empty body is compared with 10000 question marks and fails too.
        EXPECT_EQ(body, std::string(messageLength, body.empty() ? '?' : body[0])) << line.substr(0, 80);
        lines.push_back(body);
    }
    return lines;
}

void logFromThreads(qv2::Logger& logger, const std::function<void()>& alongside)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&logger, t] {
            const std::string message(messageLength, static_cast<char>('a' + t));
            for (int i = 0; i < linesPerThread; ++i)
                logger.info("%s", message.c_str());
        });
    // Runs on the calling thread between start and join, so its work can overlap the logging.
    alongside();
    for (auto& thread : threads)
        thread.join();
}

} // namespace

TEST(LoggerConcurrency, LinesNeverInterleave)
{
    qv2::test::TempDir dir;
    const nlohmann::json section = {{"file", {{"enabled", true}, {"filename", dir.file("q.log")}}}};
    qv2::Logger logger(new std::shared_mutex, true);
    logger.configure(section);
    logFromThreads(logger, [] {});
    EXPECT_EQ(wholeLines(qv2::test::readFile(dir.file("q.log"))).size(), size_t(threadCount * linesPerThread));

    // Reconfiguring while others log replaces the targets under the lock: lines stay whole.
    logFromThreads(logger, [&] {
        for (int i = 0; i < 20; ++i) {
            logger.configure(section);
            EXPECT_TRUE(logger.accepts(qv2::logInfo));
        }
    });
    wholeLines(qv2::test::readFile(dir.file("q.log")));
}

TEST(LoggerConcurrency, FloodLimitCountsEveryLine)
{
    // Threads flood keyed lines of a few sources at once: every line is either written or
    // counted in a summary.
    qv2::test::TempDir dir;
    const std::string logPath = dir.file("q.log");
    const nlohmann::json section = {{"file", {{"enabled", true}, {"filename", logPath}}}};
    qv2::Logger logger(new std::shared_mutex, true);
    logger.configure(section);
    constexpr int sources = 3;
    constexpr int perThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&logger, t] {
            const std::string source = "10.0.0." + std::to_string(t % sources);
            for (int i = 0; i < perThread; ++i)
                logger.log(qv2::LogKey{source}, qv2::logInfo, "Flood from %s line %d", source.c_str(), i);
        });
    for (auto& thread : threads)
        thread.join();
    // Clearing the targets writes the summaries still pending.
    logger.lock(false);
    logger.clearTargets();
    logger.unlock(false);
    const std::string seen = qv2::test::readFile(logPath);
    std::uint64_t written = 0, suppressed = 0;
    std::istringstream in(seen);
    for (std::string line; std::getline(in, line);) {
        if (line.find(" line ") != std::string::npos && line.find("Flood from 10.0.0.") != std::string::npos) {
            ++written;
            continue;
        }
        const std::size_t at = line.find(" similar lines suppressed (from 10.0.0.");
        ASSERT_NE(at, std::string::npos) << line;
        // Steps back from the space after the count to the one before it: in "x 57 similar" at is
        // 4, start is 2 and the piece is "57".
        const std::size_t start = line.rfind(' ', at - 1) + 1;
        suppressed += std::stoull(line.substr(start, at - start));
    }
    EXPECT_EQ(written + suppressed, std::uint64_t(threadCount) * perThread);
    // Fewer than half of the 12000 lines may be written; the sum alone would also hold with
    // nothing suppressed.
    EXPECT_LT(written, suppressed);
}
