// The runs of one port's messages, per message kind: the arrivals of each kind's current
// run, the interval they show, the interval the port states, and from these how long the
// kind may stay silent. The watchdog ages the port by them. Caller holds the data lock.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

namespace qv2::model {

// How long a message kind with this logMessageInterval may stay silent, in nanoseconds:
// F x 2^n s truncated to whole nanoseconds, F = 10 when 2^n < 2, else 5; the largest
// signed 64-bit value (no limit) when that does not fit (n above 30) and below the PTP
// range (n below -7).
std::int64_t intervalTimeout(std::int8_t logInterval);
// The stated interval of a kind whose sender stated no usable one.
constexpr std::int8_t noDeclaredInterval = 0x7F;
// A logMessageInterval a port may state for its own periodic messages (2^-7 .. 2^7 s);
// 0x7F ("not given") and anything beyond are not.
constexpr bool isDeclarableInterval(std::int32_t logInterval)
{
    return logInterval >= -7 && logInterval <= 7;
}
// A kind the port sends at an interval of its own: every kind but the requests and answers
// (monitoring, signalling, management), which come when asked.
bool isPeriodic(std::int32_t kind);
// A kind with no known interval ages after more than this much silence.
constexpr std::int64_t quietLimit = 150 * std::int64_t{1000000000};
// No silence limit is known.
constexpr std::int64_t noLimit = std::numeric_limits<std::int64_t>::max();
// A silence of this length (ns) has timed out by limit (ns), or by the 150 s rule when the
// limit is noLimit.
bool silenceTimesOut(std::int64_t silence, std::int64_t limit);

class KindRuns {
public:
    KindRuns() { clear(); }
    // Forgets every arrival and interval.
    void clear();

    // One message of kind (0..15) arrived at at (real-time ns). stated: the interval its
    // header states for the kind, noDeclaredInterval when it states none. A periodic kind
    // silent for longer than its time-out (the port restarted, flapped, or was a receiver
    // meanwhile) starts a new run: the silence is no interval. Requests and answers come when
    // asked, never at an interval the port keeps, and their run never ends.
    void note(std::int32_t kind, std::int64_t at, std::int32_t stated);
    // The newest arrival of kind (ns), 0 when none was noted.
    std::int64_t newest(std::int32_t kind) const;
    bool heard(std::int32_t kind) const { return newest(kind) != 0; }
    // How long kind may stay silent (ns): by the interval 16 messages of its run measured,
    // before that by the one the port states; noLimit when neither is known.
    std::int64_t limit(std::int32_t kind) const;
    // kind was heard and has been silent since past its limit at now (ns).
    bool timedOut(std::int32_t kind, std::int64_t now) const;
    // The watchdog aged the port by kind: whatever comes next of it starts a new run.
    void endRun(std::int32_t kind);
    // Each periodic kind silent past its time-out at now (ns) has ended its run: it no
    // longer shows as current, and whatever comes next of it starts a new one. Its limit
    // stays what the run measured, so the port ages as before.
    void closeSilentRuns(std::int64_t now);
    // Every arrival moves on by gap (ns): an outage of the capture counts as no silence.
    void moveOn(std::int64_t gap);
    // Some periodic message was noted; one within span (ns) before now.
    bool heardPeriodic() const;
    bool heardPeriodicWithin(std::int64_t now, std::int64_t span) const;
    // How many of the current run's messages of kind are held (at most 16), and the time
    // from the first of them to the newest (ns).
    std::uint32_t held(std::int32_t kind) const;
    std::int64_t heldSpan(std::int32_t kind) const;

    // The interval known for kind (-8: none): measured over a run, or told by an answer.
    std::int8_t interval(std::int32_t kind) const;
    const std::array<std::int8_t, 16>& intervals() const { return intervals_; }
    // An answer tells the interval: taken only where none is known yet (learn), or in any
    // case (assign).
    void learn(std::int32_t kind, std::int32_t logInterval);
    void assign(std::int32_t kind, std::int32_t logInterval);
    // The port states the interval of its own messages of kind; kept when usable. Until the
    // current run holds 16 messages it sets the limit.
    void declare(std::int32_t kind, std::int32_t logInterval);

private:
    // Per kind, the arrivals of the latest 16 messages of the current run, oldest first.
    std::array<std::array<std::int64_t, 16>, 16> times_{};
    // Per kind, how many messages the current run holds (0: none yet, or the run ended).
    std::array<std::uint32_t, 16> lengths_{};
    // Per kind (bit), the run ended at a silence and awaits the kind's next message.
    std::uint16_t closed_ = 0;
    std::array<std::int8_t, 16> intervals_{};
    std::array<std::int8_t, 16> declared_{};
};

} // namespace qv2::model
