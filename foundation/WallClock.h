// The wall clock (CLOCK_REALTIME): what the model dates samples, states and rates by.
#pragma once

#include <time.h>

#include <cstdint>

namespace qv2 {

inline std::int64_t realtimeNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline std::int64_t realtimeSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

} // namespace qv2
