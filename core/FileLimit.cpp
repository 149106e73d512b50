/*
 * Raises the soft descriptor limit, then reports the outcome in a separate, later step. The raise
 * stores its numbers in one shared record and sets an atomic flag; the report consumes the flag
 * and picks its log line from that record. The raise itself logs nothing, so it can run before a
 * Logger exists.
 */
#include "core/FileLimit.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "foundation/Logger.h"

namespace qv2 {

namespace {

struct Raise {
    rlim_t before = 0;
    rlim_t after = 0;
    rlim_t wanted = 0;
    int error = 0;
};

// Written by raiseFileLimit before any other thread exists; read after.
Raise raised;
std::atomic<bool> toReport{false};

// The most descriptors a process may have: an unbounded hard limit still stops there.
rlim_t systemCeiling()
{
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long value = 0;
    return in >> value && value > 0 ? static_cast<rlim_t>(value) : 1024 * 1024;
}

} // namespace

void raiseFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // Both start equal, so a raise that is skipped or fails leaves the old value as the one in
    // force.
    raised.before = raised.after = limit.rlim_cur;
    raised.wanted = limit.rlim_max == RLIM_INFINITY ? systemCeiling() : limit.rlim_max;
    // An unbounded soft limit is already the highest, so it is left alone.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < raised.wanted) {
        limit.rlim_cur = raised.wanted;
        if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
            raised.after = limit.rlim_cur;
        else
            raised.error = errno;
    }
    toReport = true;
}

void reportFileLimit()
{
    // The exchange silences a second call, and also a call after getrlimit failed, when nothing
    // was recorded.
    if (!toReport.exchange(false))
        return;
    const auto shown = [](rlim_t value) { return static_cast<unsigned long long>(value); };
    if (raised.error != 0)
        qlog().warning("Open file limit stays at %llu: it could not be raised to %llu: %s", shown(raised.before),
                       shown(raised.wanted), std::strerror(raised.error));
    else if (raised.after != raised.before)
        qlog().info("Open file limit raised from %llu to %llu", shown(raised.before), shown(raised.after));
    else
        qlog().info("Open file limit: %llu", shown(raised.after));
}

} // namespace qv2
