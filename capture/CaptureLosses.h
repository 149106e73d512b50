// Frames a live capture lost, and where in its stream they went missing: the kernel ring
// (libpcap's ps_drop), the interface (ps_ifdrop), and the hand-over to the model when it
// was full. Every frame read from the ring gets an ordinal (1, 2, ...) in read order, which
// is arrival order; a loss episode covers the ordinals between which its frames were lost,
// so a clock's sequence gap that lies inside it is known to be the capture's, not the
// clock's. Each episode is logged once, when it is over or the capture stops ("N frames
// lost by the capture on S"), and once a minute while it lasts.
//
// Threads: the reader of the capture notes statistics and drops; the intake thread asks
// lostBetween with the data lock held; counts() from any thread. A mutex of its own (a leaf:
// nothing else is taken under it) guards the episodes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace qv2::capture {

class CaptureWatch;

struct LossCounts {
    std::uint64_t ring = 0;       // dropped by the kernel: the ring was full
    std::uint64_t interface = 0;  // dropped by the interface or its driver
    std::uint64_t handOver = 0;   // read, but the hand-over to the model was full
    std::uint64_t total() const { return ring + interface + handOver; }
};

class CaptureLosses {
public:
    using Clock = std::chrono::steady_clock;
    // A loss episode ends after this long without a new loss.
    static constexpr auto quiet = std::chrono::seconds(1);
    // A lasting episode is logged this often.
    static constexpr auto longEpisode = std::chrono::seconds(60);
    // At most this many past episodes are kept apart; older ones are merged.
    static constexpr std::size_t keptEpisodes = 256;

    // source: the capture's name for the log line; settle: how long after its arrival a
    // frame is surely readable from the ring (the ring's block time-out and a margin);
    // watch, when given, learns when each episode began and ended (arrival times).
    CaptureLosses(std::string source, Clock::duration settle, CaptureWatch* watch = nullptr);

    // Reader: the frame with this ordinal was read but could not be handed over.
    void noteDropped(std::uint64_t ordinal);
    // Frames read but never handed over because the capture stopped (those the hand-over
    // or the ring still held). Reader or intake.
    void noteUnhanded(std::uint64_t frames);
    // The capture stops: an episode still open is logged now, with every frame counted
    // since the last line. Reader, after the intake ended.
    void finish();
    // Reader, after reading the ring: libpcap's cumulative counts; newest, the ordinal of
    // the newest frame read so far, and arrived, its arrival time (real-time ns; 0 not
    // known); drainedAt, when the latest read that found the ring empty began (a time point
    // of 0 when none did).
    void noteStatistics(std::uint64_t ring, std::uint64_t interface, std::uint64_t newest, std::int64_t arrived,
                        Clock::time_point drainedAt, Clock::time_point now);
    // Counts so far. Any thread.
    LossCounts counts() const;
    // Frames may have been lost after the frame with ordinal after and before the frame
    // with ordinal before (after < before). Any thread.
    bool lostBetween(std::uint64_t after, std::uint64_t before) const;

private:
    // Lost frames lie after ordinal low and before ordinal high + 1.
    struct Span {
        std::uint64_t low;
        std::uint64_t high;
    };
    void closeEpisode(std::uint64_t high);
    void logEpisode(std::uint64_t lost) const;

    const std::string source;
    const Clock::duration settle;
    CaptureWatch* const watch;
    mutable std::mutex mutex;
    LossCounts counts_;            // mutex
    std::uint64_t seenTotal = 0;   // mutex; lost frames known at the last read
    std::uint64_t lastRead = 0;    // mutex; newest ordinal at the last read
    std::int64_t lastArrival = 0;  // mutex; and its arrival time
    std::int64_t settledArrival = 0; // mutex; arrival time of settledHigh
    bool open = false;             // mutex; an episode is running
    Span current{};                // mutex; its low end (its high end is not known yet)
    std::uint64_t loggedTotal = 0; // mutex; lost frames already logged
    Clock::time_point lastLoss;    // mutex
    Clock::time_point logDue;      // mutex; when a lasting episode is logged next
    std::uint64_t settledHigh = 0; // mutex; newest ordinal once the ring was drained after the last loss
    std::deque<Span> past;         // mutex; ended episodes, oldest first
};

} // namespace qv2::capture
