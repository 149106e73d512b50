#include "foundation/BlockPool.h"

#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

namespace qv2 {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool poolOnHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool poolOnHeap = true;
#else
constexpr bool poolOnHeap = false;
#endif
#else
constexpr bool poolOnHeap = false;
#endif

constexpr std::size_t poolRegionBytes = std::size_t{2} << 20;
constexpr std::uint32_t poolGrain = 8;

struct FreeBlock {
    FreeBlock* next;
};

struct PoolState {
    std::mutex mutex;
    // Per size in grains, the blocks given back.
    std::array<FreeBlock*, blockPoolLargest / poolGrain + 1> freeBlocks{};
    std::uint8_t* next = nullptr;  // unused rest of the newest region
    std::uint8_t* end = nullptr;
};

PoolState& poolState()
{
    static PoolState* state = new PoolState;  // never destroyed: blocks may outlive statics
    return *state;
}

// A fresh 2 MiB region on a 2 MiB boundary, so that it can be one huge page.
std::uint8_t* mapPoolRegion()
{
    const std::size_t span = 2 * poolRegionBytes;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();  // as the heap does: out of memory is not handled
    auto* start = static_cast<std::uint8_t*>(raw);
    const auto address = reinterpret_cast<std::uintptr_t>(raw);
    auto* aligned = reinterpret_cast<std::uint8_t*>((address + poolRegionBytes - 1) & ~(poolRegionBytes - 1));
    if (aligned > start)
        ::munmap(start, static_cast<std::size_t>(aligned - start));
    std::uint8_t* tail = aligned + poolRegionBytes;
    if (start + span > tail)
        ::munmap(tail, static_cast<std::size_t>(start + span - tail));
    ::madvise(aligned, poolRegionBytes, MADV_HUGEPAGE);
    return aligned;
}

} // namespace

void* allocatePoolBlock(std::uint32_t bytes)
{
    const std::uint32_t grains = (bytes + poolGrain - 1) / poolGrain;
    if (poolOnHeap || grains == 0 || grains > blockPoolLargest / poolGrain)
        return ::operator new(bytes > 0 ? bytes : 1);
    PoolState& pool = poolState();
    std::lock_guard lock(pool.mutex);
    if (FreeBlock* block = pool.freeBlocks[grains]) {
        pool.freeBlocks[grains] = block->next;
        return block;
    }
    const std::size_t size = std::size_t{grains} * poolGrain;
    if (static_cast<std::size_t>(pool.end - pool.next) < size) {
        // The rest of the old region is too small for this size: kept for no one.
        pool.next = mapPoolRegion();
        pool.end = pool.next + poolRegionBytes;
    }
    void* block = pool.next;
    pool.next += size;
    return block;
}

void releasePoolBlock(void* block, std::uint32_t bytes)
{
    if (!block)
        return;
    const std::uint32_t grains = (bytes + poolGrain - 1) / poolGrain;
    if (poolOnHeap || grains == 0 || grains > blockPoolLargest / poolGrain) {
        ::operator delete(block);
        return;
    }
    PoolState& pool = poolState();
    std::lock_guard lock(pool.mutex);
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = pool.freeBlocks[grains];
    pool.freeBlocks[grains] = freed;
}

} // namespace qv2
