/*
 * Turns byte counts into time limits; the deadline is atomic, so it may be set while other threads
 * read it.
 */
#include "api/RequestLimits.h"

#include <algorithm>
#include <atomic>

namespace qv2::api {

namespace {

std::atomic<std::int64_t> deadlineMs{5000};

} // namespace

std::chrono::milliseconds requestDeadline()
{
    return std::chrono::milliseconds(deadlineMs.load());
}

std::chrono::milliseconds bodyAllowance(std::uint64_t declaredLength)
{
    // Lengths past the largest body are refused anyway; no arithmetic on them.
    const std::uint64_t length = std::min<std::uint64_t>(declaredLength, maxRequestBody);
    // Integer division gives 65 bytes per millisecond: 6500 bytes add 100 ms.
    return requestDeadline() + std::chrono::milliseconds(length / (minBodyRate / 1000));
}

std::chrono::milliseconds closingAllowance(std::size_t held)
{
    // 40000 held bytes give 1 + 2 windows, 6 s; none still gives one.
    return std::chrono::duration_cast<std::chrono::milliseconds>(bodyWindow) * (1 + held / minWindowBytes);
}

void setRequestDeadline(std::chrono::milliseconds deadline)
{
    deadlineMs = deadline.count();
}

} // namespace qv2::api
