// Pacing of a capture loop that keeps failing (a live interface gone bad): the pause between
// tries doubles from 100 ms up to 10 s, and the error is logged at its first occurrence, then
// at most once a minute with the number of failures held back in between. A failure more
// than a minute after the previous one starts again from the shortest pause.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace qv2::capture {

class LoopBackoff {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds shortestPause{100};
    static constexpr std::chrono::milliseconds longestPause{10000};
    static constexpr std::chrono::seconds logInterval{60};

    struct Step {
        std::chrono::milliseconds pause;  // wait this long before the next try
        bool log;                         // log this failure
        std::uint32_t heldBack;           // failures not logged since the last logged one
    };

    // One failure at now. Owner thread only.
    Step fail(Clock::time_point now)
    {
        if (!failed || now - lastFailure > logInterval)
            pause = shortestPause;
        else
            pause = std::min(pause * 2, longestPause);
        Step step{pause, false, 0};
        if (!failed || now - lastLog >= logInterval) {
            step.log = true;
            step.heldBack = heldBack;
            heldBack = 0;
            lastLog = now;
        } else {
            ++heldBack;
        }
        failed = true;
        lastFailure = now;
        return step;
    }

private:
    bool failed = false;
    std::chrono::milliseconds pause = shortestPause;
    std::uint32_t heldBack = 0;
    Clock::time_point lastFailure;
    Clock::time_point lastLog;
};

} // namespace qv2::capture
