#include "api/RequestLimits.h"

#include <atomic>

namespace qv2::api {

namespace {

std::atomic<std::int64_t> deadlineMs{5000};

} // namespace

std::chrono::milliseconds requestDeadline()
{
    return std::chrono::milliseconds(deadlineMs.load());
}

void setRequestDeadline(std::chrono::milliseconds deadline)
{
    deadlineMs = deadline.count();
}

} // namespace qv2::api
