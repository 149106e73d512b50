/*
 * Checks what follows when an instance gets a metric sample: the matching delta sample, trimming,
 * threshold alarms with their events, and the interval estimated from the sample times. Most tests
 * add samples directly; the later ones start from sync and followUp packets and follow them to the
 * capture time offset. Limits, thresholds and events belong to the shared service, so loops either
 * clear them or take a new instance for each case. Event lists come newest first, which decides
 * whether front() or back() is read.
 */
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "ModelFixture.h"
#include "capture/Capture.h"
#include "model/Instance.h"
#include "model/Threshold.h"

namespace qv2::test {
namespace {

using model::Instance;
using model::Sample;
using model::Scope;

constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min64 = std::numeric_limits<std::int64_t>::min();

class SeriesTest : public ModelTest {
protected:
    // Port 1 of a device, in the scope that suits the PTP version. The address 10.0.0.<device> is
    // set by hand because thresholds name their instances by address.
    Instance* port(std::uint8_t device, std::int32_t version = 2)
    {
        Scope* scope = version == 1 ? current().getScope(Scope(&cache(), 1, "_DFLT", 0xFFFF, 0xFFFF))
                                    : current().getScope(Scope(&cache(), 2, 1, 0, 0xFFFF, 0, 0xFFFF));
        Instance* i = current().getInstance(current().getDevice(identity(device), false), 1, scope, false);
        i->address = "10.0.0." + std::to_string(device);
        return i;
    }

    static std::vector<std::int64_t> values(const Instance& i, std::int32_t metric)
    {
        // Oldest sample first, the order in which the series stores them.
        std::vector<std::int64_t> found;
        for (const Sample& s : i.series[metric])
            found.push_back(s.value);
        return found;
    }

    // A PTP message over Ethernet with its bytes patched, captured at seconds.nanoseconds
    // (nanosecond precision), owned by "current".
    Packet* message(FrameSpec spec, const std::function<void(std::uint8_t*)>& patch, std::int64_t seconds,
                    std::int64_t nanoseconds, std::uint8_t flags = 0)
    {
        // Forced to Ethernet because the patch below relies on a 14-byte frame header. The patch
        // gets the start of the PTP message, not of the frame.
        spec.wire = Wire::l2;
        std::vector<std::uint8_t> frame = buildFrame(spec);
        if (patch)
            patch(frame.data() + 14);
        pcap_pkthdr header{};
        header.ts.tv_sec = seconds;
        // tv_usec holds nanoseconds here. The nanosecondPrecision flag passed to the packet tells
        // it to read the field that way, so both must stay together.
        header.ts.tv_usec = nanoseconds;
        header.caplen = header.len = static_cast<std::uint32_t>(frame.size());
        auto* p = new Packet("eth0", 0xFFFF, header, frame.data(), flags | PacketFlag::nanosecondPrecision);
        p->id = static_cast<std::int64_t>(Packet::assignId());
        current().addPacket(p);
        return p;
    }
};

TEST_F(SeriesTest, DeltaFirst)
{
    Instance* i = port(1);
    for (std::int64_t v : std::vector<std::int64_t>{100, 40, -60, -60, max64, min64})
        i->addSample(Metric::measuredOffset, 0, v, 5);
    // The first value has no predecessor, so six values make five deltas: |40 - 100| = 60, |-60 -
    // 40| = 100, 0 for the repeat, then two spans too large for 64 bits, held at max64.
    EXPECT_EQ(values(*i, Metric::measuredOffset), (std::vector<std::int64_t>{100, 40, -60, -60, max64, min64}));
    // |new - newest|; the span of two extreme values saturates instead of overflowing.
    EXPECT_EQ(values(*i, Metric::measuredOffsetDelta), (std::vector<std::int64_t>{60, 100, 0, max64, max64}));
    // A delta series has no delta of its own; odd metrics, and no metric at all, stay alone.
    i->addSample(Metric::ctoDelta, 0, 7, 5);
    // Valid metrics run from 0 to 9, so none of these three may create a series or write outside
    // the array.
    for (std::int32_t metric : {-1, 10, 11})
        i->addSample(metric, 0, 7, 5);
    std::size_t filled = 0;
    for (const auto& s : i->series)
        filled += s.empty() ? 0 : 1;
    // The three are measuredOffset, its delta series and ctoDelta, which was filled directly.
    EXPECT_EQ(filled, 3u);
    EXPECT_EQ(i->series[Metric::measuredOffset].back().time, 5);
    i->addSample(Metric::reportedDelay, 0, 1, 0); // time 0: now
    EXPECT_GT(i->series[Metric::reportedDelay].back().time, 1700000000);
}

TEST_F(SeriesTest, TrimToMaxEntries)
{
    Instance* i = port(1);
    // Baseline for the byte counter, so only the growth caused by this test is compared.
    const std::uint64_t before = service->memoryStore->modelBytes();
    service->maxEntries = 5;
    for (std::int64_t v = 1; v <= 8; ++v)
        i->addSample(Metric::cto, 3, v, v);
    // Of the samples 1 to 8 the oldest three are dropped.
    EXPECT_EQ(values(*i, Metric::cto), (std::vector<std::int64_t>{4, 5, 6, 7, 8}));
    // Eight samples gave seven deltas, and the delta series is trimmed to the same bound.
    EXPECT_EQ(i->series[Metric::ctoDelta].size(), 5u);
    // Five samples in each of two series. Trimmed samples must have given their bytes back, or the
    // count would be 15.
    EXPECT_EQ(service->memoryStore->modelBytes() - before, 10 * sizeof(Sample));
    // The samples so far had flags 3, the next one has 1. The field follows the newest sample, so
    // it changes with the first one that lacks the hardware bit.
    EXPECT_TRUE(i->ctoHwTimestamp);
    i->addSample(Metric::cto, 1, 9, 9);
    EXPECT_FALSE(i->ctoHwTimestamp);
    // The newest sample stays even with a bound of 0.
    service->maxEntries = 0;
    i->addSample(Metric::cto, 1, 10, 10);
    EXPECT_EQ(values(*i, Metric::cto), (std::vector<std::int64_t>{10}));
    i->resetSeries(Metric::cto, "series reset");
    i->resetSeries(Metric::ctoDelta, "series reset");
    // Once both series are emptied the counter is back at the baseline. A difference would mean
    // that adding, trimming and resetting do not count alike.
    EXPECT_EQ(service->memoryStore->modelBytes(), before);
}

TEST_F(SeriesTest, ThresholdCrossings)
{
    Instance* i = port(1);
    // The list takes the new object. An empty list of instances means that the threshold applies
    // to all of them.
    service->thresholds.pushBack(new stats::Threshold(Metric::reportedOffset, EventSeverity::warning, 100, {}));
    // The samples go into one series in this order and the counts are running totals, so a step
    // depends on the ones before it. An event arises only when |value| crosses the limit of 100,
    // not for each sample beyond it.
    const struct {
        std::int64_t value;
        std::size_t exceeded, normalized; // totals after the sample
    } steps[] = {
        {50, 0, 0},   {100, 0, 0},  // equal to the limit is no excess
        {101, 1, 0},  {150, 1, 0},  {101, 1, 0}, // once per crossing
        {100, 1, 1},  {-100, 1, 1},
        {-101, 2, 1}, {min64, 2, 1}, // no overflow in |value|
        {0, 2, 2},
    };
    for (const auto& s : steps) {
        i->addSample(Metric::reportedOffset, 0, s.value, 1);
        EXPECT_EQ(eventsOf(EventKind::metricThresholdExceeded).size(), s.exceeded) << s.value;
        EXPECT_EQ(eventsOf(EventKind::metricNormalized).size(), s.normalized) << s.value;
        // Each Exceeded without its Normalized is one open alarm, so the difference is 1 or 0
        // here.
        EXPECT_EQ(i->activeThresholds.size(), s.exceeded - s.normalized) << s.value;
    }
    // back() is the oldest Exceeded, from the sample 101. For the Normalized below, front() is the
    // newest, from the sample 0.
    const event::Event* exceeded = eventsOf(EventKind::metricThresholdExceeded).back();
    EXPECT_EQ(exceeded->severity, EventSeverity::warning);
    EXPECT_EQ(exceeded->brief, "Reported Offset of PTP instance " + model::instanceDisplayName(*i) +
                                   " exceeds threshold (|101 ns| > 100 ns)");
    EXPECT_EQ(exceeded->details["value"], 101);
    const event::Event* normalized = eventsOf(EventKind::metricNormalized).front();
    // The end of an alarm is reported as info, whatever severity the threshold has.
    EXPECT_EQ(normalized->severity, EventSeverity::info);
    EXPECT_EQ(normalized->details["value"], 0);

    // A reset closes the open alarm with one Normalized; the next excess counts anew.
    i->addSample(Metric::reportedOffset, 0, 500, 1);
    ASSERT_EQ(i->activeThresholds.size(), 1u);
    i->resetSeries(Metric::reportedOffset, "series reset");
    EXPECT_TRUE(i->activeThresholds.empty());
    // The steps above left 2 Exceeded and 2 Normalized. The sample of 500 makes 3 Exceeded, the
    // reset 3 Normalized, and the next 500 the fourth Exceeded.
    EXPECT_EQ(eventsOf(EventKind::metricNormalized).size(), 3u);
    i->addSample(Metric::reportedOffset, 0, 500, 1);
    EXPECT_EQ(eventsOf(EventKind::metricThresholdExceeded).size(), 4u);
}

// A threshold changed while its alarm is open: the old copy closes at the next sample, the
// new threshold opens its own, and every Exceeded gets exactly one Normalized.
TEST_F(SeriesTest, ChangedThresholdsCloseTheirAlarms)
{
    // One change of the configuration between two samples of the same value, 150. As the value
    // does not move, the second sample's events come from the change alone.
    struct Change {
        const char* name;
        std::vector<stats::Threshold> now;  // the configured thresholds after the change
        std::size_t exceeded, normalized;   // totals after the next sample of 150
        std::int32_t severity;              // of the newest Exceeded
    };
    const std::vector<std::string> everyone;
    const stats::Threshold before(Metric::reportedOffset, EventSeverity::warning, 100, everyone);
    // Raising the limit to 200 closes the alarm, as 150 is no longer an excess: 1 and 1. Lowering
    // it to 50 closes the old alarm and opens a new one: 2 and 1.
    const Change changes[] = {
        {"unchanged", {before}, 1, 0, EventSeverity::warning},
        {"raised above the value", {{Metric::reportedOffset, EventSeverity::warning, 200, everyone}}, 1, 1,
         EventSeverity::warning},
        {"lowered", {{Metric::reportedOffset, EventSeverity::warning, 50, everyone}}, 2, 1, EventSeverity::warning},
        {"removed", {}, 1, 1, EventSeverity::warning},
        {"severity changed", {{Metric::reportedOffset, EventSeverity::error, 100, everyone}}, 2, 1,
         EventSeverity::error},
        {"now for another instance", {{Metric::reportedOffset, EventSeverity::warning, 100, {"10.0.0.9"}}}, 1, 1,
         EventSeverity::warning},
        {"moved to another metric", {{Metric::reportedDelay, EventSeverity::warning, 100, everyone}}, 1, 1,
         EventSeverity::warning},
    };
    for (const Change& change : changes) {
        // The rows share one model, and the expected counts are totals within a row, so events and
        // thresholds start empty each time.
        service->events.clear();
        service->thresholds.clear();
        service->thresholds.pushBack(new stats::Threshold(before));
        Instance* i = port(1);
        // Samples of the previous row are removed before the events are counted. Its alarms are
        // closed already, as the end of the loop checks.
        i->resetSeries(Metric::reportedOffset, "series reset");
        i->addSample(Metric::reportedOffset, 0, 150, 1);
        ASSERT_EQ(i->activeThresholds.size(), 1u) << change.name;

        // The configured threshold goes away while its alarm is open. The instance therefore needs
        // its own copy and must not point into this list.
        service->thresholds.clear();
        for (const stats::Threshold& t : change.now)
            service->thresholds.pushBack(new stats::Threshold(t));
        i->addSample(Metric::reportedOffset, 0, 150, 1);
        EXPECT_EQ(eventsOf(EventKind::metricThresholdExceeded).size(), change.exceeded) << change.name;
        EXPECT_EQ(eventsOf(EventKind::metricNormalized).size(), change.normalized) << change.name;
        EXPECT_EQ(i->activeThresholds.size(), change.exceeded - change.normalized) << change.name;
        // front() is the newest Exceeded. Where the change opened no second alarm, it is still the
        // one from before the change.
        EXPECT_EQ(eventsOf(EventKind::metricThresholdExceeded).front()->severity, change.severity) << change.name;
        // Back below every limit: each open alarm closes once.
        i->addSample(Metric::reportedOffset, 0, 0, 1);
        // The second sample of 0 shows that a closed alarm is not closed again.
        i->addSample(Metric::reportedOffset, 0, 0, 1);
        EXPECT_EQ(eventsOf(EventKind::metricNormalized).size(), change.exceeded) << change.name;
        EXPECT_TRUE(i->activeThresholds.empty()) << change.name;
    }
}

// However a series ends, its open alarm closes with exactly one Normalized whose text
// says why or quotes the limit in force; absolute values carry no sign.
TEST_F(SeriesTest, EveryEndOfASeriesClosesItsOpenAlarmOnce)
{
    const std::vector<std::string> everyone;
    // Replaces the whole list. The thresholds are copied into new objects because the list takes
    // what pushBack is given.
    const auto configure = [&](std::vector<stats::Threshold> now) {
        service->thresholds.clear();
        for (const stats::Threshold& t : now)
            service->thresholds.pushBack(new stats::Threshold(t));
    };
    const stats::Threshold limit(Metric::reportedOffset, EventSeverity::warning, 2000, everyone);
    // One way in which a series or its alarm can end, and the text that the closing event must
    // finish with.
    struct End {
        const char* name;
        std::function<void(Instance*)> end;
        const char* text;  // the Normalized's text ends with it
    };
    // The first four rows end the series itself; the last three change the configuration and need
    // one more sample for it to be noticed. The watchdog is given 1800000000 s in nanoseconds, far
    // later than the sample at time 1.
    const End ends[] = {
        {"port state changed", [](Instance* i) { i->setPortState(PortState::master, false, false, 0); },
         "(series ended: port state changed)"},
        {"aged by the watchdog", [](Instance* i) { i->watchdogPass(1800000000LL * 1000000000LL); },
         "(series ended: no samples for too long)"},
        {"instance reset", [](Instance* i) { i->reset(false); }, "(series ended: instance reset)"},
        {"instance removed", [this](Instance* i) { current().removeScope(i->scope->id); },
         "(series ended: instance removed)"},
        {"threshold removed",
         [&](Instance* i) {
             configure({});
             i->addSample(Metric::reportedOffset, 0, -6639, 2);
         },
         "(threshold removed)"},
        {"limit raised above the value",
         [&](Instance* i) {
             // The limit is now 1,000,000 ns, shown as 1.000 ms, and |-6639| ns as 6.639 us. The
             // value is within the limit, so the text quotes the comparison.
             configure({{Metric::reportedOffset, EventSeverity::warning, 1000000, everyone}});
             i->addSample(Metric::reportedOffset, 0, -6639, 2);
         },
         "(|6.639 us| <= 1.000 ms)"},
        {"limit lowered below the value",
         [&](Instance* i) {
             // With 1000 ns the value is still an excess. The old alarm closes because the
             // threshold changed, not because the value is back to normal, and the text has to say
             // so.
             configure({{Metric::reportedOffset, EventSeverity::warning, 1000, everyone}});
             i->addSample(Metric::reportedOffset, 0, -6639, 2);
         },
         "(threshold changed to 1.000 us, Warning)"},
    };
    std::uint8_t n = 1;
    for (const End& e : ends) {
        SCOPED_TRACE(e.name);
        service->events.clear();
        configure({limit});
        // A new device number for each row, so no samples or alarms are carried over.
        Instance* i = port(n++);
        // Starting as slave makes the later change to master a real change of state.
        i->setPortState(PortState::slave, false, false, 0);
        // Negative on purpose: the text must show |19.860 us| without the sign.
        i->addSample(Metric::reportedOffset, 0, -19860, 1);
        const auto exceeded = eventsOf(EventKind::metricThresholdExceeded);
        ASSERT_EQ(exceeded.size(), 1u);
        EXPECT_NE(exceeded.front()->brief.find("(|19.860 us| > 2.000 us)"), std::string::npos) << exceeded.front()->brief;

        // One of the rows removes the instance's scope, so from here on only the events are
        // examined and the instance is not touched again.
        e.end(i);
        const auto normalized = eventsOf(EventKind::metricNormalized);
        ASSERT_EQ(normalized.size(), 1u);
        const std::string& brief = normalized.front()->brief;
        // Compares the end of the text. The min() keeps the start position from going below zero
        // when the text is shorter than expected, in which case substr would throw.
        EXPECT_EQ(brief.substr(brief.size() - std::min(brief.size(), std::strlen(e.text))), e.text) << brief;
        EXPECT_EQ(brief.find("|-"), std::string::npos) << brief;
    }
}

TEST_F(SeriesTest, StaleThresholdOfAnotherMetricWaitsForItsOwnSample)
{
    Instance* i = port(1);
    service->thresholds.pushBack(new stats::Threshold(Metric::measuredDelay, EventSeverity::warning, 100, {}));
    i->addSample(Metric::measuredDelay, 0, 150, 1);
    ASSERT_EQ(i->activeThresholds.size(), 1u);
    service->thresholds.clear();
    i->addSample(Metric::reportedOffset, 0, 150, 1);
    // The threshold is no longer configured, but this sample belongs to reportedOffset. Alarms are
    // checked against the configuration only for the metric that gets a sample, so this one stays
    // open.
    EXPECT_EQ(i->activeThresholds.size(), 1u);
    EXPECT_TRUE(eventsOf(EventKind::metricNormalized).empty());
    i->addSample(Metric::measuredDelay, 0, 150, 1);
    EXPECT_TRUE(i->activeThresholds.empty());
    EXPECT_EQ(eventsOf(EventKind::metricNormalized).size(), 1u);
}

TEST_F(SeriesTest, ThresholdLookUp)
{
    // Returns the pointer that was handed to the list, so the results below can be compared by
    // identity.
    const auto add = [&](std::int32_t metric, std::int64_t limit, std::vector<std::string> instances) {
        auto* t = new stats::Threshold(metric, EventSeverity::error, limit, std::move(instances));
        service->thresholds.pushBack(t);
        return t;
    };
    stats::Threshold* everyone = add(Metric::measuredDelay, 10, {});
    stats::Threshold* mine = add(Metric::measuredDelay, 20, {"10.0.0.9", "10.0.0.1"});
    add(Metric::measuredDelay, 30, {"10.0.0.2"});
    add(Metric::measuredOffset, 40, {});
    stats::Threshold* delta = add(Metric::measuredDelayDelta, 50, {});
    // Matches come in the order of configuration: the general threshold, then the one whose list
    // has the address at any position.
    EXPECT_EQ(service->findThresholds(Metric::measuredDelay, "10.0.0.1"),
              (std::vector<stats::Threshold*>{everyone, mine}));
    EXPECT_EQ(service->findThresholds(Metric::measuredDelay, "10.0.0.10"), (std::vector<stats::Threshold*>{everyone}));

    Instance* i = port(1);
    i->addSample(Metric::measuredDelay, 0, 1000, 1);
    const auto raised = eventsOf(EventKind::metricThresholdExceeded); // newest first
    ASSERT_EQ(raised.size(), 2u);
    // The later entry is the older event, so the thresholds were checked in the order of
    // configuration. sameAs compares contents, not pointers.
    EXPECT_TRUE(raised[1]->threshold->sameAs(*everyone));
    EXPECT_TRUE(raised[0]->threshold->sameAs(*mine));
    // The delta series has thresholds of its own.
    i->addSample(Metric::measuredDelay, 0, 1100, 1);
    // The delta |1100 - 1000| = 100 exceeds its limit of 50 and raises the third alarm. The two
    // alarms on the delay itself are still open and raise nothing new.
    ASSERT_EQ(eventsOf(EventKind::metricThresholdExceeded).size(), 3u);
    EXPECT_TRUE(eventsOf(EventKind::metricThresholdExceeded).front()->threshold->sameAs(*delta));
}

TEST_F(SeriesTest, ReportedValues)
{
    Instance* i = port(1);
    // Intervals come in units of 1/65536 ns and are stored in whole nanoseconds: -98304 / 65536 is
    // -1.5 and becomes -1, as integer division drops the fraction.
    const struct {
        TimeInterval interval;
        bool added;
        std::int64_t value;
    } cases[] = {
        {0, false, 0}, // no value
        {5 * 65536, true, 5},
        {-98304, true, -1}, // -1.5 ns truncates toward zero
        {min64, true, min64 / 65536},
    };
    for (const auto& c : cases) {
        // Without the reset a case that adds nothing would find the sample of the one before.
        i->resetSeries(Metric::reportedDelay, "series reset");
        i->addScaledSample(Metric::reportedDelay, 0, c.interval, 1);
        EXPECT_EQ(i->series[Metric::reportedDelay].size(), c.added ? 1u : 0u) << c.interval;
        EXPECT_EQ(i->latestValue(Metric::reportedDelay), c.value) << c.interval;
    }
    Packet* fromFile = message({.messageType = 13}, nullptr, 1600000000, 0, PacketFlag::fromFile);
    i->applyCurrentDataSet(3, 7 * 65536, 0, fromFile);
    EXPECT_EQ(i->stepsRemoved, 3);
    EXPECT_EQ(values(*i, Metric::reportedOffset), std::vector<std::int64_t>{7});
    // A packet read from a file gives the sample its capture time, so old captures keep their own
    // time axis.
    EXPECT_EQ(i->series[Metric::reportedOffset].back().time, 1600000000);
    // The one sample is left over from the last case of the loop.
    EXPECT_EQ(i->series[Metric::reportedDelay].size(), 1u); // 0 added nothing
    i->applyCurrentDataSet(2, 9 * 65536, 0, nullptr);
    // Without a packet the sample gets the current time.
    EXPECT_GT(i->series[Metric::reportedOffset].back().time, 1700000000);
}

TEST_F(SeriesTest, SeriesInterval)
{
    Instance* i = port(1);
    // An empty series gives 0, and a single sample a default that depends on the metric. From two
    // samples on, the interval is the mean of up to five of the latest gaps: in the row starting
    // with 1, 100 the gap of 99 is the sixth from the end and does not count.
    const struct {
        std::int32_t metric;
        std::vector<std::int64_t> times;
        std::int64_t interval;
    } cases[] = {
        {Metric::reportedOffset, {}, 0},
        {Metric::reportedDelayDelta, {10}, 900},
        {Metric::measuredOffset, {10}, 3600},
        {Metric::ctoDelta, {10}, 128},
        {Metric::cto, {10, 12, 14, 16}, 2},
        {Metric::cto, {10, 10, 10}, 1},                      // a gap of 0 counts as 1 s
        {Metric::cto, {1, 100, 101, 102, 103, 104, 105}, 1}, // only the last five gaps
        {Metric::cto, {10, 11, 13}, 2},                      // 1.5 rounds away from zero
        {Metric::cto, {10, 5, 1}, 1},                        // at least 1
        {Metric::cto, {min64 + 1, max64}, std::int64_t{1} << 60}, // bounded, no overflow
    };
    for (const auto& c : cases) {
        // The cases share one instance, and a sample of one metric may also fill the delta series
        // next to it, so all ten are emptied.
        for (std::int32_t metric = 0; metric < 10; ++metric)
            i->resetSeries(metric, "series reset");
        for (std::int64_t t : c.times)
            i->addSample(c.metric, 0, 1, t);
        EXPECT_EQ(i->seriesInterval(c.metric), c.interval) << c.metric << " " << c.times.size();
    }
    // 10 is one past the last metric and gives 0, like an empty series.
    EXPECT_EQ(i->seriesInterval(10), 0);
}

TEST(TimeValueDisplay, Forms)
{
    const Sample sample{1700000000, -1500};
    // The short form carries only the raw numbers. The long form adds the time as UTC text and the
    // value with a fitting unit, -1500 ns as -1.500 us.
    EXPECT_EQ(model::timeValueDisplay(sample, true), (nlohmann::json{{"time", 1700000000}, {"value", -1500}}));
    EXPECT_EQ(model::timeValueDisplay(sample, false),
              (nlohmann::json{
                  {"time", 1700000000}, {"value", -1500}, {"timestamp", "2023-11-14T22:13:20"}, {"display", "-1.500 us"}}));
}

// PTP header fields and body timestamps written into a message.
void put64(std::uint8_t* at, std::uint64_t v)
{
    // Fills the bytes from the last to the first, taking the lowest 8 bits each time, which gives
    // big-endian order.
    for (int i = 7; i >= 0; --i, v >>= 8)
        at[i] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* at, std::uint32_t v)
{
    for (int i = 3; i >= 0; --i, v >>= 8)
        at[i] = static_cast<std::uint8_t>(v);
}

TEST_F(SeriesTest, CaptureTimeOffsetsFollowTheReceivingCapture)
{
    // Captures on interfaces that do not exist: they never run, only their settings count.
    auto* on = new capture::Capture(capture::CaptureType::interface, "qvnone0", "", 0xFFFF);
    auto* off = new capture::Capture(capture::CaptureType::interface, "qvnone1", "", 0xFFFF);
    {
        // The settings are changed under the data lock, which is released at the end of this
        // block, before the captures are handed to the service.
        auto lock = lockData();
        on->sourceName = "qvnone0";
        on->captureTimeOffsets = true;
        off->sourceName = "qvnone1";
    }
    service->captures.pushBack(on);
    service->captures.pushBack(off);
    // The setting is found by source name. A capture without it and a name that no capture has
    // both give false.
    EXPECT_TRUE(service->hasCaptureTimeOffsets("qvnone0"));
    EXPECT_FALSE(service->hasCaptureTimeOffsets("qvnone1"));
    EXPECT_FALSE(service->hasCaptureTimeOffsets("qvnone2"));
    EXPECT_FALSE(service->hasCaptureTimeOffsets(""));
}

TEST_F(SeriesTest, CaptureTimeOffset)
{
    constexpr std::int64_t t = 1700000000;
    constexpr std::uint8_t hardware = PacketFlag::hardwareTimestamp;
    // The kinds of message that take part. A two-step sync and a followUp each wait for the other;
    // a one-step sync is complete by itself.
    enum Half { twoStepSync, oneStepSync, followUp };
    struct Step {
        Half half;
        std::int64_t captureNs; // captured at t + this
        std::uint16_t sequenceId;
    };
    // The master's origin is t + 200 ns in its (TAI) time scale, which software stamps
    // (UTC) see 37 s ahead; PTPv2 corrections are 10 ns (sync) and 5 ns (followUp).
    const struct {
        const char* name;
        std::int32_t version;
        std::uint16_t utcOffset;
        std::uint8_t flags;
        std::vector<Step> steps;
        std::vector<std::int64_t> cto;
        std::size_t records; // left pending
    } cases[] = {
        {"two-step", 2, 0xFFFF, hardware, {{twoStepSync, 500, 7}, {followUp, 900, 7}}, {285}, 0},
        {"followUp first", 2, 0xFFFF, hardware, {{followUp, 100, 7}, {twoStepSync, 500, 7}}, {285}, 0},
        {"one-step", 2, 0xFFFF, hardware, {{oneStepSync, 500, 7}}, {290}, 0},
        // A one-step sync brings its own origin and leaves a waiting followUp alone.
        {"one-step beside a followUp", 2, 0xFFFF, hardware, {{followUp, 100, 7}, {oneStepSync, 500, 7}}, {290}, 1},
        {"other sequence", 2, 0xFFFF, hardware, {{twoStepSync, 500, 7}, {followUp, 900, 8}}, {}, 2},
        {"software, offset known", 2, 37, 0, {{twoStepSync, 500, 7}, {followUp, 900, 7}}, {285}, 0},
        {"software, offset unknown", 2, 0xFFFF, 0, {{twoStepSync, 500, 7}, {followUp, 900, 7}},
         {285 - 37000000000ll}, 0},
        {"hardware ignores the offset", 2, 37, hardware, {{twoStepSync, 500, 7}, {followUp, 900, 7}}, {285}, 0},
        // A half alone for 2 s is dropped; its partner then waits on its own.
        {"stale", 2, 0xFFFF, hardware, {{twoStepSync, 500, 7}, {followUp, 2000000500, 7}}, {}, 1},
        {"stale from a file", 2, 0xFFFF, PacketFlag::fromFile, {{twoStepSync, 500, 7}, {followUp, 2000000500, 7}},
         {}, 1},
        // PTPv1 has no correction; its followUp names the sync by associatedSequenceId.
        {"v1 two-step", 1, 0xFFFF, hardware, {{twoStepSync, 500, 7}, {followUp, 900, 7}}, {300}, 0},
        {"v1 followUp first", 1, 0xFFFF, hardware, {{followUp, 100, 7}, {twoStepSync, 500, 7}}, {300}, 0},
        {"v1 one-step", 1, 0xFFFF, hardware, {{oneStepSync, 500, 7}}, {300}, 0},
    };
    std::uint8_t n = 10;
    for (const auto& c : cases) {
        // Each case has its own instance, so halves left pending in one case cannot pair up in
        // another.
        Instance* i = port(n++, c.version);
        i->utcOffset = c.utcOffset;
        const bool v1 = c.version == 1;
        // A time source of its scope: an announce (PTPv1: a sync) still in memory.
        Packet* source = message({.ptpVersion = static_cast<std::uint8_t>(c.version),
                                  .messageType = static_cast<std::uint8_t>(v1 ? 0 : 11)},
                                 nullptr, t, 0);
        // Needed because offsets are recorded only for an instance that acts as a time source in
        // its scope.
        i->packetsByKind[v1 ? MessageKind::sync : MessageKind::announce].pushBack(source);
        // Hardware stamps are taken to be in the master's time scale, so the origin is t itself.
        // For software stamps the master's clock is 37 s ahead, which the known UTC offset has to
        // remove again.
        const std::int64_t originSeconds = t + ((c.flags & hardware) ? 0 : 37);
        for (const Step& s : c.steps) {
            const bool isFollowUp = s.half == followUp;
            // A PTPv1 followUp gets the sequence id 99, which matches no sync. A pair can then
            // only be found through associatedSequenceId.
            const FrameSpec spec{.ptpVersion = static_cast<std::uint8_t>(c.version),
                                 .messageType = static_cast<std::uint8_t>(isFollowUp ? (v1 ? 2 : 8) : 0),
                                 .sequenceId = static_cast<std::uint16_t>(v1 && isFollowUp ? 99 : s.sequenceId),
                                 .flags0 = static_cast<std::uint8_t>(s.half == twoStepSync ? 0x02 : 0)};
            const auto patch = [&](std::uint8_t* ptp) {
                // Skipping the two high bytes lets put32 write the lower 32 bits of the seconds,
                // with the nanoseconds directly after them.
                std::uint8_t* origin = ptp + 34 + 2; // PTPv2: 48-bit seconds, the high 16 bits 0
                if (v1) {
                    if (s.half == twoStepSync)
                        ptp[35] = 0x08; // assist: a followUp carries the origin
                    origin = ptp + 40;
                    if (isFollowUp) {
                        // In a PTPv1 followUp these four bytes come first and the timestamp after
                        // them, hence the step of 4.
                        origin[3] = static_cast<std::uint8_t>(s.sequenceId); // associatedSequenceId
                        origin += 4;
                    }
                } else {
                    // The correction field counts 1/65536 ns, so the shift by 16 turns whole
                    // nanoseconds into its unit.
                    put64(ptp + 8, static_cast<std::uint64_t>(isFollowUp ? 5 : 10) << 16);
                }
                put32(origin, static_cast<std::uint32_t>(originSeconds));
                put32(origin + 4, 200);
            };
            Packet* p = message(spec, patch, t, s.captureNs, c.flags);
            // Keeps both time stamps of the packet equal, so captureNs alone decides how far apart
            // the halves are, also in the cases with a gap of 2 s.
            p->setProcessingTimestamp(p->captureTimestamp()); // arrival at capture time
            i->processSyncForCto(*p);
        }
        EXPECT_EQ(values(*i, Metric::cto), c.cto) << c.name;
        // Counts the halves still waiting. After a pair it is 0, with two different sequence ids
        // 2, and after a stale sync 1, the followUp that came too late.
        EXPECT_EQ(i->syncRecords.size(), c.records) << c.name;
        // Both flags describe the newest sample, so they stay false when a case yields none.
        EXPECT_EQ(i->ctoHwTimestamp, !c.cto.empty() && (c.flags & hardware)) << c.name;
        EXPECT_EQ(i->ctoNsPrecision, !c.cto.empty()) << c.name;
    }
}

// A sample is accepted when the instance has a scope and recently showed itself as a time source
// there. An unknown version makes the source unnecessary, but not the scope.
TEST_F(SeriesTest, CaptureTimeOffsetNeedsATimeSource)
{
    const struct {
        std::int32_t version;
        bool scope;
        bool source;
        bool added;
    } cases[] = {
        {2, true, false, false},
        {2, true, true, true},
        {1, true, false, false},
        {0, true, false, true}, // version unknown: always
        {2, false, true, false},
    };
    std::uint8_t n = 10;
    for (const auto& c : cases) {
        Instance* i = port(n++, c.version == 1 ? 1 : 2);
        // The scope is shared with the other PTPv2 instances of this test, so the change is taken
        // back at the end of the iteration.
        if (c.version == 0)
            i->scope->version = 0;
        if (!c.scope)
            i->scope = nullptr;
        if (c.source)
            i->packetsByKind[MessageKind::announce].pushBack(message({.messageType = 11}, nullptr, 1, 0));
        i->addCtoSample(1, 5, 42);
        EXPECT_EQ(i->series[Metric::cto].size(), c.added ? 1u : 0u) << c.version << c.scope << c.source;
        if (c.version == 0)
            i->scope->version = 2;
    }
}

TEST_F(SeriesTest, OutOfRangeStampsGiveNoSample)
{
    // The limits are 64 bits of nanoseconds for the timestamp (48 bits of seconds reach about
    // 2.8e23 ns, against 9.2e18), the largest correction, which PTP reserves for values too big to
    // express, and nanoseconds below 1,000,000,000.
    const struct {
        const char* name;
        std::uint64_t seconds;  // 48 bits on the wire
        std::uint32_t nanoseconds;
        std::uint64_t correction;
        bool sample;
    } cases[] = {
        {"in range", 1700000000, 0, 5ull << 16, true},
        {"48-bit seconds of all ones: beyond 64 bits of nanoseconds", 0xFFFFFFFFFFFF, 0, 0, false},
        {"correction too large to be given", 1700000000, 0, 0x7FFFFFFFFFFFFFFF, false},
        {"nanoseconds of a whole second", 1700000000, 1000000000, 0, false},
    };
    std::uint8_t n = 1;
    for (const auto& c : cases) {
        Instance* i = port(n++);
        // Makes the instance a time source, so a sample can only be refused because of the stamps.
        i->packetsByKind[MessageKind::announce].pushBack(message({.messageType = 11}, nullptr, 1, 0));
        Packet* p = message({.messageType = 0},
                            [&](std::uint8_t* ptp) {
                                // Spreads the 48-bit seconds over PTP bytes 34 to 39: byte 34
                                // takes bits 40 to 47, byte 39 the lowest eight. The nanoseconds
                                // follow at byte 40.
                                for (int k = 0; k < 6; ++k)
                                    ptp[34 + k] = static_cast<std::uint8_t>(c.seconds >> (40 - 8 * k));
                                put32(ptp + 40, c.nanoseconds);
                                put64(ptp + 8, c.correction);
                            },
                            1700000000, 0, PacketFlag::hardwareTimestamp);
        i->processSyncForCto(*p);
        EXPECT_EQ(values(*i, Metric::cto).size(), c.sample ? 1u : 0u) << c.name;
        // A refused sync must not stay behind as a pending half either.
        EXPECT_TRUE(i->syncRecords.empty()) << c.name;
    }
}

} // namespace
} // namespace qv2::test
