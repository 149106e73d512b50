// The watchdog schedule, driven by hand: which step of which instance runs at which second.
// Each instance keeps its own cadence: its start step at once, start-up passes a second
// apart until more than 9 packets were counted (at most 10), then a pass every second.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "model/Instance.h"
#include "model/WatchdogPool.h"

namespace qv2::test {
namespace {

using model::Instance;
using model::WatchdogPool;
using Step = WatchdogPool::Step;
using namespace std::chrono_literals;

// Stand-ins: the pool only hands the pointers to its runner.
Instance* fake(std::uintptr_t n)
{
    return reinterpret_cast<Instance*>(n * 64);
}

struct Recorder {
    // The start-up pass (1-based) after which the instance reports 10 packets; 0 never.
    std::map<Instance*, int> busyAfter;
    std::map<Instance*, int> startupPasses;
    std::vector<std::pair<Instance*, Step>> ran;
    bool run(Instance* instance, Step step)
    {
        ran.emplace_back(instance, step);
        if (step != Step::startup)
            return false;
        const int pass = ++startupPasses[instance];
        const int busy = busyAfter[instance];
        return busy > 0 && pass >= busy;
    }
};

// "s" start, "u" start-up pass, "p" pass, "." nothing, one letter per second from 0.
std::string timeline(WatchdogPool& pool, Recorder& recorder, Instance* instance, WatchdogPool::Clock::time_point t0,
                     int seconds)
{
    std::string line;
    for (int s = 0; s < seconds; ++s) {
        recorder.ran.clear();
        pool.runDue(t0 + std::chrono::seconds(s));
        char c = '.';
        for (const auto& [who, step] : recorder.ran)
            if (who == instance)
                c = step == Step::start ? 's' : step == Step::startup ? 'u' : 'p';
        line += c;
    }
    return line;
}

TEST(WatchdogPool, EachInstanceKeepsTheStartUpAndTickRules)
{
    const struct {
        const char* what;
        int busyAfter;
        std::string expected;
    } cases[] = {
        {"quiet port: ten start-up passes, first pass at 11 s", 0, "suuuuuuuuuupppp"},
        {"10 packets by the first start-up pass: first pass at 2 s", 1, "suppppppppppppp"},
        {"10 packets by the third: first pass at 4 s", 3, "suuuppppppppppp"},
        {"10 packets only at the tenth: as a quiet port", 10, "suuuuuuuuuupppp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder recorder;
        WatchdogPool pool([&recorder](Instance* i, Step s) { return recorder.run(i, s); });
        const auto t0 = WatchdogPool::Clock::now();
        recorder.busyAfter[fake(1)] = c.busyAfter;
        pool.addManual(fake(1), t0);
        EXPECT_EQ(timeline(pool, recorder, fake(1), t0, 15), c.expected);
    }
}

TEST(WatchdogPool, InstancesKeepTheirOwnSecondAndStopAtOnce)
{
    Recorder recorder;
    WatchdogPool pool([&recorder](Instance* i, Step s) { return recorder.run(i, s); });
    const auto t0 = WatchdogPool::Clock::now();
    recorder.busyAfter[fake(1)] = 1;
    recorder.busyAfter[fake(2)] = 1;
    pool.addManual(fake(1), t0);
    pool.addManual(fake(2), t0 + 400ms);
    const struct {
        std::chrono::milliseconds at;
        std::vector<std::pair<Instance*, Step>> expected;
    } rounds[] = {
        {0ms, {{fake(1), Step::start}}},
        {400ms, {{fake(2), Step::start}}},
        {999ms, {}},  // not a full second after either
        {1000ms, {{fake(1), Step::startup}}},
        {1400ms, {{fake(2), Step::startup}}},
        {2000ms, {{fake(1), Step::pass}}},
        {2400ms, {{fake(2), Step::pass}}},
        // Late round: both are due, each runs once and counts its next second from here.
        {5000ms, {{fake(1), Step::pass}, {fake(2), Step::pass}}},
        {5999ms, {}},
        {6000ms, {{fake(1), Step::pass}, {fake(2), Step::pass}}},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.at.count());
        recorder.ran.clear();
        pool.runDue(t0 + round.at);
        auto ran = recorder.ran;
        std::sort(ran.begin(), ran.end());
        auto expected = round.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ran, expected);
    }
    EXPECT_EQ(pool.size(), 2u);
    pool.remove(fake(1));
    pool.remove(fake(1));  // idempotent
    EXPECT_FALSE(pool.scheduled(fake(1)));
    recorder.ran.clear();
    pool.runDue(t0 + 60s);
    EXPECT_EQ(recorder.ran, (std::vector<std::pair<Instance*, Step>>{{fake(2), Step::pass}}));
}

TEST(WatchdogPool, AStepThatRemovesItsInstanceEndsItsSchedule)
{
    WatchdogPool* self = nullptr;
    int runs = 0;
    WatchdogPool pool([&](Instance* i, Step) {
        ++runs;
        self->remove(i);  // as a placeholder's removal, or a clear, from inside a step
        return false;
    });
    self = &pool;
    const auto t0 = WatchdogPool::Clock::now();
    pool.addManual(fake(3), t0);
    pool.runDue(t0);
    pool.runDue(t0 + 10s);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(pool.size(), 0u);
}

TEST(WatchdogPool, ARoundRunsAtMostItsBatch)
{
    int runs = 0;
    WatchdogPool pool([&](Instance*, Step) { return ++runs, false; });
    const auto t0 = WatchdogPool::Clock::now();
    for (std::uintptr_t n = 1; n <= 600; ++n)
        pool.addManual(fake(n), t0);
    const std::size_t expected[] = {WatchdogPool::batchSteps, WatchdogPool::batchSteps, 600 - 2 * WatchdogPool::batchSteps, 0};
    for (std::size_t e : expected)
        EXPECT_EQ(pool.runDue(t0), e);
    EXPECT_EQ(runs, 600);
}

} // namespace
} // namespace qv2::test
