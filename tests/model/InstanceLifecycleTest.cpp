// Instance life: which instances run a watchdog, stopping it, reset with and without the
// port state, retirement by clear and scope removal, and the limit of devices and instances
// under made-up clock identities.
#include <functional>

#include "ModelFixture.h"
#include "foundation/Logger.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/Scope.h"
#include "support/TestSupport.h"

namespace qv2::test {
namespace {

using model::Instance;
using model::Scope;

TEST_F(ModelTest, OnlyLiveInstancesOfCurrentRunAWatchdog)
{
    Scope* scope = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
    Instance* live = current().getInstance(current().getDevice(identity(1), false), 1, scope, false);
    EXPECT_TRUE(live->isThreadRunning());
    auto* cached = new Instance(&cache(), nullptr, 1, nullptr);
    cache().instances.pushBack(cached);
    EXPECT_FALSE(cached->isThreadRunning());
    service->fileImport = true;
    Instance* imported = current().getInstance(current().getDevice(identity(2), false), 1, scope, false);
    EXPECT_FALSE(imported->isThreadRunning());

    // Stopping is idempotent and may come from several threads at once.
    std::thread other([live] { live->stopThread(); });
    live->stopThread();
    other.join();
    live->stopThread();
    EXPECT_FALSE(live->isThreadRunning());
    EXPECT_FALSE(current().watchdogs.scheduled(live));
}

TEST_F(ModelTest, ResetKeepsOrForgetsThePortState)
{
    Scope* scope = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
    Instance* gm = current().getInstance(current().getDevice(identity(1), false), 1, scope, false);
    Instance* i = current().getInstance(current().getDevice(identity(2), false), 1, scope, false);
    const auto fill = [&] {
        i->capturesStopped = true;
        i->portState = PortState::slave;
        i->parent = i->grandmaster = gm;
        i->grandmasterQuality.valid = 1;
        i->sequenceIdSync = 7;
        i->syncRecords.push_back({});
        i->peers.push_back({{}, gm, 1, 0, {}});
        i->series[0].push_back({1, 2});
    };
    fill();
    i->reset(true);
    EXPECT_FALSE(i->capturesStopped);
    EXPECT_EQ(i->sequenceIdSync, -1);
    EXPECT_TRUE(i->syncRecords.empty());
    EXPECT_EQ(i->portState, PortState::slave);
    EXPECT_EQ(i->parent, gm);
    EXPECT_TRUE(i->grandmasterQuality.valid);
    EXPECT_EQ(i->peers.size(), 1u);
    EXPECT_EQ(i->series[0].size(), 1u);

    i->reset(false);
    EXPECT_EQ(i->portState, PortState::notEvaluated);
    EXPECT_EQ(i->parent, nullptr);
    EXPECT_EQ(i->grandmaster, nullptr);
    EXPECT_FALSE(i->grandmasterQuality.valid);
    EXPECT_TRUE(i->peers.empty());
    EXPECT_TRUE(i->series[0].empty());
}

TEST_F(ModelTest, ClearAndScopeRemovalStopWatchdogsWaitingForTheLock)
{
    // Watchdogs that start while the lock is held block on it at once; clearing under that
    // same lock must not wait for them, and they must end once it is released.
    std::vector<Instance*> made;
    {
        auto lock = lockData();
        Scope* a = current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
        Scope* b = current().getScope(Scope(&cache(), 2, 1, 1, 0xFFFF, 0, 0xFFFF));
        for (std::uint8_t n = 1; n <= 20; ++n)
            made.push_back(current().getInstance(current().getDevice(identity(n), false), 1, n % 2 ? a : b, false));
        EXPECT_TRUE(current().removeScope(static_cast<std::uint64_t>(a->id)));
        EXPECT_EQ(current().instances.size(), 10u);
        current().clear(false);
        EXPECT_TRUE(current().instances.empty());
    }
    service->settleInstances();
    auto lock = lockData();
    EXPECT_TRUE(current().retiredInstances.empty());
}

// Room for ten instances, and a log to count the refusal warnings in.
class InstanceLimitTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        logger.configure({{"standardStreams", {{"enabled", false}}},
                          {"file", {{"enabled", true}, {"severity", "info"}, {"filename", dir.file("log")}}}});
        service->logger = &logger;
        service->memoryStore->maxBytes = model::Dataset::instanceCost * model::Dataset::instanceShareDivisor * 10;
    }
    void TearDown() override
    {
        service->logger = nullptr;
        ModelTest::TearDown();
    }
    // A Sync from clock n.
    void sync(std::uint8_t n)
    {
        FrameSpec spec;
        spec.clockIdentity[7] = n;
        auto lock = lockData();
        current().processPacket(packet(spec));
    }

    TempDir dir;
    Logger logger{nullptr, false};
};

// Made-up clock identities cannot grow the model without bound: the instances of "current"
// stop at their share of the memory setting, with one warning, and a clear admits new ones.
TEST_F(InstanceLimitTest, NewInstancesStopAtTheirShareOfTheMemorySetting)
{
    ASSERT_EQ(current().instanceLimit(), 10u);
    const struct {
        const char* what;
        std::uint8_t first, last;  // senders, clock identity byte
        std::uint32_t instances;
    } steps[] = {
        {"up to the limit", 1, 10, 10},
        {"beyond it: filed, no instance", 11, 30, 10},
        {"known senders go on", 1, 10, 10},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        for (int n = step.first; n <= step.last; ++n)
            sync(static_cast<std::uint8_t>(n));
        auto lock = lockData();
        EXPECT_EQ(current().instances.size(), step.instances);
    }
    {
        auto lock = lockData();
        EXPECT_EQ(eventsOf(EventKind::instanceDetected).size(), 10u);
    }
    EXPECT_EQ(occurrences(readFile(dir.file("log")), "New PTP instances are refused: the memory setting allows 10"), 1u);
    current().clear(false);
    sync(99);
    {
        auto lock = lockData();
        EXPECT_EQ(current().instances.size(), 1u);
    }
}

// Devices stop with the instances: a clock refused its instance gets no device either, a
// grandmaster named only by identity neither, and the refusal lifts once a quiet port (with
// its device) has gone, after which the next new clock is admitted.
TEST_F(InstanceLimitTest, NewDevicesStopWithTheInstancesUntilAQuietPortGoes)
{
    const auto named = [this](std::uint8_t n) {
        auto lock = lockData();
        return current().getDevice({identity(n).clockIdentity, PortIdentity::placeholderPort}, true);
    };
    const struct {
        const char* what;
        std::function<void()> step;
        std::uint32_t devices, instances;
        bool refusing;
    } steps[] = {
        {"up to the limit", [&] { for (int n = 1; n <= 10; ++n) sync(static_cast<std::uint8_t>(n)); }, 10, 10, false},
        {"new senders: neither device nor instance", [&] { for (int n = 11; n <= 40; ++n) sync(static_cast<std::uint8_t>(n)); },
         10, 10, true},
        {"a grandmaster named by identity: no device", [&] { EXPECT_EQ(named(41), nullptr); }, 10, 10, true},
        {"known senders go on", [&] { for (int n = 1; n <= 10; ++n) sync(static_cast<std::uint8_t>(n)); }, 10, 10, true},
        {"a busy port stays", [&] {
             Instance* first = current().instances.at(0);
             current().removeInstance(first->id, current().generation);
         }, 10, 10, true},
        {"a quiet port goes with its device", [&] {
             Instance* first = current().instances.at(0);
             {
                 auto lock = lockData();
                 first->portState = PortState::passive;
             }
             current().removeInstance(first->id, current().generation);
         }, 9, 9, false},
        {"room for a new clock again", [&] { sync(50); }, 10, 10, false},
        {"and full again", [&] { sync(51); }, 10, 10, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.step();
        auto lock = lockData();
        EXPECT_EQ(current().devices.size(), step.devices);
        EXPECT_EQ(current().instances.size(), step.instances);
        EXPECT_EQ(current().refusing(), step.refusing);
        const nlohmann::json view = current().limitJson();
        EXPECT_EQ(view["allows"], 10u);
        EXPECT_EQ(view["refusing"], step.refusing);
    }
    {
        auto lock = lockData();
        EXPECT_EQ(eventsOf(EventKind::deviceDetected).size(), 11u);
    }
    // One warning for the episode: a quiet port that makes room does not end it; a clear
    // of the model does.
    const std::string refusal = "New PTP instances are refused: the memory setting allows 10";
    EXPECT_EQ(occurrences(readFile(dir.file("log")), refusal), 1u);
    current().clear(false);
    for (int n = 60; n <= 71; ++n)
        sync(static_cast<std::uint8_t>(n));
    EXPECT_EQ(occurrences(readFile(dir.file("log")), refusal), 2u);
}

} // namespace
} // namespace qv2::test
