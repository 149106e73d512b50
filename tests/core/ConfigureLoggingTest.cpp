// Quorvane::configureLogging when memory runs out: a new Logger is installed only once it
// is fully configured, and a failing reconfiguration leaves the Logger usable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "core/Quorvane.h"
#include "foundation/Logger.h"
#include "support/TestSupport.h"

namespace {
// Allocations this thread may still make before one fails; negative: none fails.
thread_local long allocationsBeforeFailure = -1;
// Allocations minus releases on this thread.
thread_local long liveAllocations = 0;

void* allocate(std::size_t n)
{
    if (allocationsBeforeFailure == 0) {
        allocationsBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (allocationsBeforeFailure > 0)
        --allocationsBeforeFailure;
    if (void* p = std::malloc(n ? n : 1)) {
        ++liveAllocations;
        return p;
    }
    throw std::bad_alloc();
}

void release(void* p)
{
    if (p)
        --liveAllocations;
    std::free(p);
}
} // namespace

// Every plain form of new and delete goes through malloc and free here, so the pairs match.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

TEST(ConfigureLogging, OutOfMemoryNeverInstallsAHalfConfiguredLogger)
{
    qv2::test::TempDir dir;
    const nlohmann::json section = {
        {"standardStreams", {{"enabled", false}}},
        {"file", {{"enabled", true}, {"severity", "debug"}, {"filename", dir.file("service-log-with-a-long-name")}}},
        {"syslog", {{"enabled", true}, {"severity", "error"}}},
    };
    bool failedInside = false;
    for (long before = 0; before < 40; ++before) {
        SCOPED_TRACE(before);
        qv2::Quorvane service(0, 0);
        const long live = liveAllocations;
        allocationsBeforeFailure = before;
        service.configureLogging(section);
        const bool failed = allocationsBeforeFailure < 0;
        allocationsBeforeFailure = -1;
        qv2::Logger* logger = service.logger.load();
        if (!failed) {
            ASSERT_NE(logger, nullptr);
            EXPECT_EQ(logger->targets.size(), 2u);
            EXPECT_TRUE(failedInside);
            return;
        }
        EXPECT_EQ(logger, nullptr);
        EXPECT_EQ(liveAllocations, live);  // the new Logger and its lock were deleted
        failedInside = failedInside || before >= 2;  // past the Logger and its lock
    }
    FAIL() << "configureLogging never got through";
}

TEST(ConfigureLogging, FailedReconfigurationLeavesTheLoggerUsable)
{
    qv2::test::TempDir dir;
    qv2::Quorvane service(0, 0);
    service.configureLogging({{"file", {{"enabled", true}, {"filename", dir.file("log")}}}});
    qv2::Logger* logger = service.logger.load();
    ASSERT_NE(logger, nullptr);
    const nlohmann::json twoTargets = {{"file", {{"enabled", true}, {"filename", dir.file("log")}}},
                                       {"syslog", {{"enabled", true}}}};
    allocationsBeforeFailure = 0;
    service.configureLogging(twoTargets);
    const bool failed = allocationsBeforeFailure < 0;
    allocationsBeforeFailure = -1;
    EXPECT_TRUE(failed);
    EXPECT_EQ(service.logger.load(), logger);
    // The lock was released: configuring and logging go on.
    service.configureLogging({{"file", {{"enabled", true}, {"filename", dir.file("log")}}}});
    qv2::qlog().info("still logging");
    EXPECT_NE(qv2::test::readFile(dir.file("log")).find("info: still logging"), std::string::npos);
}

} // namespace
