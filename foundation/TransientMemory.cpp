#include "foundation/TransientMemory.h"

#include <malloc.h>

#include <atomic>

namespace qv2 {

namespace {

std::atomic<std::uint64_t> transientHeld{0};
// Charged or made since the allocator last gave its free memory back.
std::atomic<std::uint64_t> transientSinceTrim{0};

// A burst worth giving back after: what making its replies left in the threads' arenas.
constexpr std::uint64_t trimAfterBytes = 16 << 20;
// Blocks this large or larger are mapped on their own.
constexpr int allocatorMapThreshold = 128 * 1024;

} // namespace

bool chargeTransient(std::uint64_t n, std::uint64_t ceiling)
{
    std::uint64_t held = transientHeld.load();
    do {
        if (held > ceiling)
            return false;
    } while (!transientHeld.compare_exchange_weak(held, held + n));
    transientSinceTrim.fetch_add(n);
    return true;
}

void unchargeTransient(std::uint64_t n)
{
    transientHeld.fetch_sub(n);
}

void noteTransientChurn(std::uint64_t n)
{
    transientSinceTrim.fetch_add(n);
}

void returnFreeMemoryAfterBursts()
{
    // Charged since the last trim, as the previous call saw it: one thread calls this.
    static std::uint64_t seen = 0;
    const std::uint64_t since = transientSinceTrim.load();
    const bool quiet = since == seen && transientHeld.load() == 0;
    seen = since;
    if (!quiet || since < trimAfterBytes)
        return;
    // Hundreds of milliseconds on a large heap, taking each arena's lock in turn: done
    // here, off every request's path, and only once a burst is over.
    malloc_trim(0);
    transientSinceTrim.fetch_sub(since);
    seen = 0;
}

std::uint64_t transientBytes()
{
    return transientHeld.load();
}

void settleAllocator()
{
    // A fixed threshold also stops glibc from raising it after each large free, which would
    // let the next replies' texts into the arenas, where they stay as each arena's peak.
    mallopt(M_MMAP_THRESHOLD, allocatorMapThreshold);
}

} // namespace qv2
