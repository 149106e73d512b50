/*
 * Drives the service object through its life: construction, storing and applying a configuration,
 * taking in supervision responses, and destruction. setConfig only stores the document with its
 * defaults filled in; applyConfig then creates the logger and the memory store, or reconfigures
 * those that exist. Just one service may live at a time, reachable through getInstance, so each
 * test must end its own before the next begins. Tests that check the log delete the service before
 * they read the final text. The last tests cover the lock order, state lock before data lock.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "core/ConfigVocabulary.h"
#include "core/Quorvane.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "foundation/MemoryStore.h"
#include "supervision/SupervisionResponse.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;
using qv2::test::occurrences;

TEST(Quorvane, OneServiceObjectReachableWhileItLives)
{
    EXPECT_EQ(qv2::Quorvane::getInstance(), nullptr);
    auto* service = new qv2::Quorvane(0, 0);
    EXPECT_EQ(qv2::Quorvane::getInstance(), service);
    EXPECT_FALSE(service->isCaptureRunning());
    EXPECT_FALSE(service->isInitialized());
    EXPECT_EQ(service->maxEntries, 300u);
    delete service;
    EXPECT_EQ(qv2::Quorvane::getInstance(), nullptr);
}

TEST(Quorvane, SetConfigFillsLoggingAndMemoryDefaults)
{
    // Needed for the expected percentage, which setConfig derives from the machine's memory when
    // only a maximum is given.
    const std::uint64_t ram = qv2::totalSystemMemory();
    const json defaultMemory = {{"percentage", 10}, {"chunkSize", 16777216}};
    struct Case {
        json in;
        json logging;
        json memory;
    };
    // Leaves out the other log targets on purpose: a section that is present is stored as given,
    // not merged with the defaults.
    const json customLogging = {{"file", {{"enabled", true}, {"filename", "x.txt"}}}};
    const Case cases[] = {
        {json::object(), qv2::defaultLoggingSection(), defaultMemory},
        {{{"logging", customLogging}, {"view", 3}}, customLogging, defaultMemory},
        // What the memory store reads in place of a key left out is written in.
        {{{"memory", {{"max", ram / 4}}}}, qv2::defaultLoggingSection(),
         {{"percentage", static_cast<double>(ram / 4) / static_cast<double>(ram) * 100.0}, {"chunkSize", 16777216}}},
        {{{"memory", {{"max", 1024}, {"percentage", 5}}}}, qv2::defaultLoggingSection(),
         {{"max", 1024}, {"percentage", 5}, {"chunkSize", 16777216}}},
        {{{"memory", {{"chunkSize", 65536}}}}, qv2::defaultLoggingSection(), {{"chunkSize", 65536}, {"percentage", 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.dump());
        qv2::Quorvane service(0, 0);
        service.setConfig(c.in, "");
        const json stored = service.getConfig();
        EXPECT_EQ(stored["logging"], c.logging);
        // A maximum alone is replaced by its share of the memory: a quarter of it becomes a
        // percentage of about 25, and the key max is gone. With max 1024 and percentage 5 both
        // stay, and only chunkSize is added.
        EXPECT_EQ(stored["memory"], c.memory);
        // A key the service does not know is dropped and not stored.
        EXPECT_FALSE(stored.contains("view"));
    }
}

TEST(Quorvane, ApplyCreatesLoggerAndStoreOnceAndReconfiguresOnChange)
{
    qv2::test::TempDir dir;
    const std::string logFile = dir.file("service.log");
    json config = {{"logging", {{"standardStreams", {{"enabled", false}}},
                                {"file", {{"enabled", true}, {"severity", "info"}, {"filename", logFile}}}}},
                   {"memory", {{"percentage", 1}}}};
    auto* service = new qv2::Quorvane(0, 0);
    // Charged while there is no store yet. The amount is held in fallbackMemory until applyConfig
    // creates the store, which must then take it over.
    qv2::chargeMemory(64);
    EXPECT_EQ(qv2::qlog().accepts(qv2::logError), false);

    service->setConfig(config, "");
    service->applyConfig(0);
    qv2::Logger* logger = service->logger;
    qv2::MemoryStore* store = service->memoryStore;
    ASSERT_NE(logger, nullptr);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(service->fallbackMemory, 0u);
    // At least, not exactly: other allocations made before the store existed may be charged to it
    // too.
    EXPECT_GE(store->externalBytes, 64 + sizeof(qv2::MemoryStore) + sizeof(qv2::Quorvane));
    EXPECT_DOUBLE_EQ(store->percentage, 1.0);
    qv2::qlog().info("first line");

    // The same document again: nothing is rebuilt, the log file is kept.
    service->setConfig(config, "");
    service->applyConfig(0);
    // The objects must stay the same ones, since other code may hold pointers to them.
    EXPECT_EQ(service->logger, logger);
    EXPECT_EQ(service->memoryStore, store);
    EXPECT_NE(qv2::test::readFile(logFile).find("first line"), std::string::npos);

    // A changed document reconfigures the same objects.
    config["memory"]["percentage"] = 2;
    // Also lets the debug line below into the file, which the severity info would have kept out.
    config["logging"]["file"]["severity"] = "debug";
    service->setConfig(config, "");
    service->applyConfig(0);
    EXPECT_EQ(service->logger, logger);
    EXPECT_EQ(service->memoryStore, store);
    EXPECT_DOUBLE_EQ(store->percentage, 2.0);
    EXPECT_EQ(qv2::test::readFile(logFile), "");  // a reconfigured file target starts empty
    qv2::qlog().debug("second line");

    delete service;
    const std::string text = qv2::test::readFile(logFile);
    EXPECT_NE(text.find("debug: second line\n"), std::string::npos);
    const std::string last = "info: quorvane-service stopped\n";
    // The sizes are unsigned, so with a shorter text the subtraction below would wrap around.
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST(Quorvane, StopRequestedOnlyInSoloMode)
{
    // Not solo: never, not even once the destructor has set the flag internally.
    for (auto [port, pid] : {std::pair{0u, 1u}, std::pair{50000u, 0u}}) {
        // Solo mode takes both a port and a process id; each pair lacks one of them.
        qv2::Quorvane service(port, pid);
        EXPECT_FALSE(service.isStopRequested());
    }

    // Solo with a watched process that has already ended: seen after the first 5 s.
    const pid_t child = fork();
    // _exit leaves without running the exit handlers and test code the child inherited from its
    // parent.
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    // Collects the child. Until then it would remain as a zombie whose process id still counts as
    // existing.
    waitpid(child, nullptr, 0);
    qv2::Quorvane service(50000, static_cast<std::uint32_t>(child));
    const auto start = std::chrono::steady_clock::now();
    // Twice the 5 s of the first look, so a slow machine passes and a failure still ends.
    while (!service.isStopRequested() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(service.isStopRequested());
    // A little under 5 s, because start is taken after the constructor has already begun the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
}

TEST(Quorvane, SoloWatchdogStopsPromptlyWithTheService)
{
    // The watched process (ourselves) lives: the destructor must not wait out the 5 s.
    auto* service = new qv2::Quorvane(50000, static_cast<std::uint32_t>(getpid()));
    // Gives the watchdog time to enter its wait, which the destructor then has to break off.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(service->isStopRequested());
    delete service;
    EXPECT_EQ(qv2::Quorvane::getInstance(), nullptr);
}

json fileLogging(const std::string& path, const char* severity)
{
    // Only the file target is on, so what a test looks for is in that one file.
    return {{"standardStreams", {{"enabled", false}}},
            {"syslog", {{"enabled", false}}},
            {"file", {{"enabled", true}, {"severity", severity}, {"filename", path}}}};
}

TEST(Quorvane, SupervisionResponsesReachTheModelExceptDuringAnImport)
{
    qv2::test::TempDir dir;
    auto* service = new qv2::Quorvane(0, 0);
    // The parts the response path needs are set up by hand, without applyConfig and the captures
    // it could start.
    service->configureLogging(fileLogging(dir.file("log"), "debug"));
    service->memoryStore = new qv2::MemoryStore(64ull << 20, 1ull << 20);
    service->initFinished = true;

    qv2::supervision::SupervisionResponse response;
    response.address = "10.0.0.5";
    qv2::supervision::SupervisedClock clock;
    clock.localQuality.grandmasterIdentity = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x00, 0x00, 0x01};
    qv2::supervision::SupervisedPort port;
    port.portNumber = 1;
    port.portState = qv2::PortState::master;
    port.transport = qv2::Transport::ipv4;
    port.version = qv2::PtpVersion::v2;
    port.domainNumber = 0;
    // The braces copy, so the port must be complete before it goes into the clock, and the clock
    // before it goes into the response.
    clock.ports = {port};
    response.clocks = {clock};
    const std::int32_t type = qv2::applianceTypeFromName("Cisco Catalyst");
    ASSERT_GE(type, 0);

    // An import shows the recorded network: the appliance's view is not mixed in.
    service->fileImport = true;
    // This call must leave neither a device nor a log line; the same response is given again once
    // the import is over.
    service->onSupervisionResponse(type, response);
    EXPECT_EQ(service->current.devices.size(), 0u);
    service->fileImport = false;
    service->onSupervisionResponse(type, response);
    {
        std::lock_guard data(service->dataMutex);
        ASSERT_EQ(service->current.devices.size(), 1u);
        EXPECT_EQ(service->current.devices.items()[0]->clockIdentity, clock.localQuality.grandmasterIdentity);
        // The port of the response has become an instance, found by its clock identity and port
        // number 1.
        EXPECT_NE(service->current.findInstance(clock.localQuality.grandmasterIdentity, 1, nullptr), nullptr);
    }
    delete service;
    // Once for two calls: the response during the import was dropped before it was logged.
    EXPECT_EQ(occurrences(qv2::test::readFile(dir.file("log")),
                          "debug: Supervision response received from Cisco Catalyst appliance 10.0.0.5\n"),
              1u);
}

TEST(ServiceLocks, HoldingTheDataLockTheStateLockIsOnlyTried)
{
    qv2::Quorvane service(0, 0);
    std::lock_guard data(service.dataMutex);
    std::lock_guard again(service.dataMutex);  // recursive
    // A try cannot block, so it cannot take part in a deadlock and is allowed against the usual
    // order.
    ASSERT_TRUE(service.stateMutex.try_lock());
    service.stateMutex.unlock();
}

#ifndef NDEBUG
// Debug builds catch the wait that could deadlock against a holder of the state lock that
// waits for the data lock, whether or not that holder exists at the moment.
TEST(ServiceLocksDeathTest, WaitingForTheStateLockWhileHoldingTheDataLockAborts)
{
    // Starts the test program afresh for the death check instead of only forking, which is
    // unreliable once threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child process, so its service and held locks do not exist in this
    // one.
    EXPECT_DEATH(
        {
            qv2::Quorvane service(0, 0);
            std::lock_guard data(service.dataMutex);
            std::lock_guard state(service.stateMutex);
        },
        "waiting for the state lock while holding the data lock");
    // Released in between, the order is free again.
    qv2::Quorvane service(0, 0);
    {
        std::lock_guard data(service.dataMutex);
    }
    // The permitted order: state lock first, then data lock.
    std::lock_guard state(service.stateMutex);
    std::lock_guard data(service.dataMutex);
}
#endif

} // namespace
