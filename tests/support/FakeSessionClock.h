// A session clock the test moves by hand, in nanoseconds, installed for the guard's life.
#pragma once

#include <atomic>
#include <cstdint>

#include "api/Session.h"

namespace qv2::test {

inline std::atomic<std::int64_t> fakeNow{0};

inline std::int64_t fakeClock()
{
    return fakeNow.load();
}

struct FakeSessionClock {
    FakeSessionClock() { api::setSessionClock(fakeClock); }
    ~FakeSessionClock() { api::setSessionClock(nullptr); }
    FakeSessionClock(const FakeSessionClock&) = delete;
    FakeSessionClock& operator=(const FakeSessionClock&) = delete;
};

} // namespace qv2::test
