// The time a capture has watched its network: while it ran, read what came up to date, lost
// no frames and, for the answers to our management requests, while its requests went out.
// A port heard through a capture is silent only over such time, and misses only the cycles
// of ours that its capture sent: a stop, a restart, a stall or a loss of the monitor's own
// is no silence of the network.
//
// One watch per capture source (interface, remote host, file), kept by the service across
// the capture's restarts; ports keep the watch they were heard through. The capture, its
// reader and its sender note what they do; the model asks how long the capture watched.
// Threads: any; a mutex of its own guards everything (a leaf: nothing is taken under it).
// horizon() also asks the running capture for its backlog: its caller holds the data lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qv2::capture {

class Capture;
class CaptureLosses;

// Two management answers, each its sequence id and capture time (ns), belong to one
// management cycle: the requests of a cycle share a sequence id and are answered within
// 30 s; under different ids (tools that number each request) they come within half a
// second of each other, well below the shortest management interval.
bool sameManagementCycle(std::int32_t sequenceA, std::int64_t timeA, std::int32_t sequenceB, std::int64_t timeB);

class CaptureWatch : public std::enable_shared_from_this<CaptureWatch> {
public:
    // Unwatched spans kept apart; older ones are merged (counted as unwatched as a whole).
    static constexpr std::size_t keptGaps = 64;
    // Cycles of ours kept with their times; an older answer names no cycle.
    static constexpr std::size_t keptCycles = 32;

    CaptureWatch();
    // Every watch has an id of its own, never reused in the process.
    std::uint64_t id() const { return id_; }

    // --- What the capture does (any thread) -----------------------------------------------
    // Not watching from at (real-time ns): stopped, restarting, its link down. An open loss
    // episode that began earlier counts from its start.
    void stopped(std::int64_t at);
    // Watching again from at.
    void started(std::int64_t at);
    // Frames after at may be lost (a loss episode began); lossEnded: none after at.
    void lossBegan(std::int64_t at);
    void lossEnded(std::int64_t at);
    // Running capture whose backlog bounds the horizon; null when none runs. Data lock held.
    void attach(Capture* capture) { running_ = capture; }
    void detach(const Capture* capture);

    // --- Our management cycles --------------------------------------------------------------
    // A live capture's sender: a cycle with this sequence id goes out at at, asking every
    // interval seconds. Cycles are numbered from 1 across the capture's restarts.
    void cycleSent(std::uint16_t sequence, std::int64_t at, std::uint32_t interval);
    // The number of the recent cycle of ours this sequence id names; 0 none.
    std::uint64_t cycleOf(std::uint16_t sequence) const;
    // A remote capture, whose peer's requests are not seen: the cycle its answer (sequence
    // id, capture time ns, the peer's interval s) belongs to, known from the answers. A
    // later cycle has another sequence id or comes long after, and a later capture time; a
    // late answer to an earlier cycle (its id a little behind) starts none.
    std::uint64_t answeredCycle(std::uint16_t sequence, std::int64_t time, std::uint32_t interval);

    // --- What the model asks (data lock held for horizon) ------------------------------------
    // The latest time (real ns) up to which the capture has watched at now: now while it runs
    // read up to date; the newest arrival read while frames wait; the start of a stop, a
    // restart or a loss episode that has not ended.
    std::int64_t horizon(std::int64_t now) const;
    // How long (ns) the capture watched between from and to.
    std::int64_t watched(std::int64_t from, std::int64_t to) const;
    // How long (ns) it watched between from and to with requests of ours out: each cycle asks
    // for one interval after it went out, or until the next one; without a sender of ours
    // (remote) all watched time.
    std::int64_t asked(std::int64_t from, std::int64_t to) const;
    // Cycle number has ended by at (a later cycle went out by then, or it has asked its
    // interval but the seconds a watchdog pass and the sender's ticks may take, and no less
    // than its requests' spread) and the capture watched it whole: a port that answered nothing of it missed it.
    // Its answers may have been among frames lost, or not read while stopped, otherwise.
    bool cycleMissable(std::uint64_t number, std::int64_t at) const;
    // The capture second of the last ageing pass run behind the wall clock while a backlog
    // was read (the service's). Data lock.
    std::int64_t agedBehindSecond = 0;

private:
    struct Span {
        std::int64_t from;
        std::int64_t to;
    };
    struct Cycle {
        std::uint64_t number = 0;
        std::int32_t sequence = -1;
        std::int64_t start = 0;     // sent (live) or first answered (remote), real ns
        std::int64_t interval = 0;  // ns asked
    };
    // A span [from, to) not watched, merged with the older ones it reaches.
    void addGap(std::int64_t from, std::int64_t to);
    void keepCycle(const Cycle& cycle);
    // Unwatched ns within [from, to).
    std::int64_t unwatched(std::int64_t from, std::int64_t to) const;

    const std::uint64_t id_;
    Capture* running_ = nullptr;  // dataMutex
    mutable std::mutex mutex;
    std::vector<Span> gaps;       // closed, oldest first
    std::int64_t downSince = 0;   // not running since (0: running)
    std::int64_t lostSince = 0;   // a loss episode open since (0: none)
    std::vector<Cycle> cycles;    // oldest first
    bool inferred = false;        // cycles known from answers only
};

// How a packet reached the model: through which capture and watch, in which read order,
// answering which cycle of ours, and when. It travels with the packet through the intake.
struct Arrival {
    CaptureWatch* watch = nullptr;        // null: no capture the service runs (tests, tools)
    std::uint64_t capture = 0;            // Capture::id
    std::uint64_t ordinal = 0;            // read order on a live capture; 0 not known
    const CaptureLosses* losses = nullptr;  // a live capture's losses, while it runs
    std::uint64_t cycle = 0;              // the cycle of ours it answers; 0 none
    std::int64_t time = 0;                // arrival (real ns); 0: the packet's own times tell
};

// Where the previous message of a sequence came from (ordinal 0: unknown).
struct SequenceMark {
    std::uint64_t capture = 0;
    std::uint64_t ordinal = 0;
};

// The capture lost frames between the message marked previous and the one arriving now.
bool lostSince(const Arrival& now, const SequenceMark& previous);

} // namespace qv2::capture
