// Watchdogs, placeholder removals, clears and scope removals racing packet filing; and the
// service deleted under running watchdogs and pending removals. Each run is bounded: a
// deadlock aborts the test instead of hanging it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "ModelFixture.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/Scope.h"

namespace qv2::test {
namespace {

using model::Instance;

// Runs the work on its own thread and waits at most 60 s for it. Returning on a time-out would not
// help, as the destructor of a future from std::async waits for its task; only ending the process
// gets past a deadlock.
void runBounded(const std::function<void()>& work)
{
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "no progress within 60 s: deadlock\n");
        std::abort();
    }
    // Rethrows here whatever exception the work ended with, so that it fails the test.
    done.get();
}

std::int64_t nowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// file() takes the data lock itself, so the threads that call it take none.
class InstanceStress : public ModelTest {
protected:
    // Files one packet the way packet processing will: scope, device, instance, lists.
    void file(std::uint8_t clock, std::uint8_t domain, std::uint16_t sequence)
    {
        // Held to the end of the function: the scope, device and instance found below stay valid
        // only while no other thread can clear the model or remove a scope.
        auto lock = lockData();
        Packet* p = packet({.messageType = 0xB, .sequenceId = sequence, .domain = domain,
                            .clockIdentity = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x00, 0x00, clock}});
        current().statistics.lastPacket = p;
        model::Scope* scope = current().getScopeForPacket(*p);
        model::Device* device = current().getDevice(p->sourcePortIdentity(), true);
        Instance* instance = current().getInstance(device, p->sourcePortIdentity().portNumber, scope, true);
        current().addPacket(p);
        scope->addPacket(p);
        instance->packets.pushBack(p);
        instance->packetsByKind[MessageKind::announce].pushBack(p);
        ++instance->packetCount;
        const std::int64_t now = nowNanoseconds();
        instance->runs.note(MessageKind::announce, now, model::noDeclaredInterval);
        // Reset before the lock goes, so no other thread finds this packet as the last one.
        current().statistics.lastPacket = nullptr;
    }
};

// Four threads work on one model for 3 s: one files packets, one makes placeholders and runs
// watchdog passes, one clears or removes scopes, one settles instances. Afterwards no retired
// instance may be left, and no parent or grandmaster pointer may lead outside the instance list.
TEST_F(InstanceStress, PlaceholdersComeAndGoWhileTheModelIsClearedAndFilled)
{
    std::atomic<bool> stop{false};
    runBounded([&] {
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            // 16 clocks and 3 domains share no factor, so the pairs run through all 48
            // combinations; n = 17 gives clock 1 in domain 2. The counter wraps to 0 after 65535.
            for (std::uint16_t n = 0; !stop; ++n)
                file(static_cast<std::uint8_t>(n % 16), static_cast<std::uint8_t>(n % 3), n);
        });
        threads.emplace_back([&] {
            std::mt19937 random(1);
            while (!stop) {
                auto lock = lockData();
                // Placeholders for grandmasters known only by name, some with a dependant.
                model::Device* gm = current().getDevice({{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x00, 0x01,
                                                          static_cast<std::uint8_t>(random() % 8)},
                                                         0xFFFE},
                                                        false);
                // The seventh identity byte is 1 here and 0 in file(), so a placeholder's device
                // is never one that sends packets.
                Instance* placeholder = current().getInstance(gm, 0xFFFE, nullptr, false);
                if (!current().instances.empty() && random() % 2) {
                    Instance* follower = current().instances[random() % current().instances.size()];
                    // The draw can hit the placeholder itself, which must not become its own
                    // parent.
                    if (follower != placeholder) {
                        follower->parent = placeholder;
                        follower->portState = random() % 2 ? PortState::slave : PortState::unknown;
                    }
                }
                const std::int64_t now = nowNanoseconds();
                for (Instance* instance : current().instances.items())
                    instance->watchdogPass(now);
            }
        });
        threads.emplace_back([&] {
            std::mt19937 random(2);
            while (!stop) {
                {
                    auto lock = lockData();
                    // About one round in four clears the model; the others remove one random
                    // scope, or do nothing when there is none. The block ends before the sleep, so
                    // the lock is free meanwhile.
                    if (random() % 4 == 0)
                        current().clear(false);
                    else if (!current().scopes.empty())
                        current().removeScope(
                            static_cast<std::uint64_t>(current().scopes[random() % current().scopes.size()]->id));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        threads.emplace_back([&] {
            while (!stop) {
                service->settleInstances();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        stop = true;
        for (std::thread& thread : threads)
            thread.join();
        // Only after the joins: a watchdog pass still running could queue another removal behind
        // this last settling.
        service->settleInstances();
    });
    auto lock = lockData();
    EXPECT_TRUE(current().retiredInstances.empty());
    for (Instance* instance : current().instances.items()) {
        EXPECT_TRUE(instance->parent == nullptr || current().instances.indexOf(instance->parent) != noPosition);
        EXPECT_TRUE(instance->grandmaster == nullptr ||
                    current().instances.indexOf(instance->grandmaster) != noPosition);
    }
}

// Instance lists read by several threads while instances change: each text, made after
// the lock from kept texts and copies, is what the instances showed when it was taken.
TEST_F(InstanceStress, InstanceListTextsShowTheMomentTheyWereTaken)
{
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    runBounded([&] {
        std::thread filer([&] {
            // The domain follows the clock's parity, since 24 is even: n = 25 gives clock 1 in
            // domain 1, and each clock stays in one domain.
            for (std::uint16_t n = 0; !stop; ++n)
                file(static_cast<std::uint8_t>(n % 24), static_cast<std::uint8_t>(n % 2), n);
        });
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r)
            readers.emplace_back([&, r] {
                for (int round = 0; round < 40; ++round) {
                    model::DeferredJson taken;
                    nlohmann::json expected = nlohmann::json::array();
                    {
                        // One lock covers both the copy and the expected array, so they describe
                        // the same moment. text() is called after it is released, while the filer
                        // may already be changing the instances.
                        auto lock = lockData();
                        taken = current().getCopy(r == 2 ? "instances/*" : "instances");
                        for (std::uint32_t i = 0; i < current().instances.size(); ++i)
                            expected.push_back(current().instances.at(i)->toJson(i, true));
                    }
                    // Nothing has been filed yet; the round is used up without a comparison.
                    if (expected.empty())
                        continue;
                    if (taken.text() != model::jsonText(expected))
                        ++mismatches;
                }
            });
        // The readers end by themselves after 40 rounds, and the filer is stopped only then, so
        // that it files during all their reads. Joining it before setting stop would wait forever.
        for (std::thread& reader : readers)
            reader.join();
        stop = true;
        filer.join();
    });
    EXPECT_EQ(mismatches, 0);
}

TEST_F(InstanceStress, DeletingTheServiceStopsWatchdogsAndDropsPendingRemovals)
{
    for (int round = 0; round < 3; ++round) {
        // The first round uses the service gtest set up; later ones need a new one, as the round
        // before deleted it.
        if (!service)
            SetUp();
        {
            // The deletion below runs on another thread, so this lock has to be released at the
            // end of the block, before it starts.
            auto lock = lockData();
            // 40 devices with two instances each, one on port 1 and one placeholder: 80 instances
            // a round.
            for (std::uint8_t n = 0; n < 40; ++n) {
                model::Device* d = current().getDevice(identity(n), false);
                current().getInstance(d, 1, nullptr, false);
                current().getInstance(d, 0xFFFE, nullptr, false);
            }
            const std::int64_t now = nowNanoseconds();
            for (Instance* instance : current().instances.items())
                instance->watchdogPass(now); // queues the placeholders' removals
        }
        runBounded([&] {
            delete service;
            // Tells the next round to call SetUp(), and makes the delete in TearDown() harmless
            // after the last.
            service = nullptr;
        });
    }
}

} // namespace
} // namespace qv2::test
