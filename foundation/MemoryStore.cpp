#include "foundation/MemoryStore.h"

#include <sys/mman.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include <sanitizer/asan_interface.h>
#if defined(__SANITIZE_ADDRESS__)
#define QV_CHUNK_LSAN_ROOTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_CHUNK_LSAN_ROOTS 1
#endif
#endif
#ifdef QV_CHUNK_LSAN_ROOTS
#include <sanitizer/lsan_interface.h>
#endif

#include "core/Quorvane.h"
#include "foundation/Logger.h"
#include "foundation/TransientMemory.h"

namespace qv2 {

namespace {
std::uint64_t nextChunkId = 0;  // dataMutex
constexpr double mebi = 1048576.0;

// Under AddressSanitizer the bytes of a chunk that no allocation holds are poisoned, so a
// read past a frame's stored bytes is reported instead of reading the next frame. These
// are no-ops in other builds.
void poison(const std::uint8_t* p, std::uint64_t n)
{
    ASAN_POISON_MEMORY_REGION(p, n);
}
void unpoison(const std::uint8_t* p, std::uint64_t n)
{
    ASAN_UNPOISON_MEMORY_REGION(p, n);
}

// Chunks are mapped, not malloc'ed: a chunk of 2 MiB or more is aligned to 2 MiB and asks
// for transparent huge pages, so that filling it takes one page fault per 2 MiB instead of
// one per 4 kB (the faults cost more than the rest of storing a frame). Without huge pages
// the kernel simply gives small ones.
constexpr std::uint64_t hugePageSize = 2u << 20;
// Larger requests are refused at once rather than rounded past the address space.
constexpr std::uint64_t largestChunkMapping = 1ull << 46;

std::uint64_t roundUp(std::uint64_t n, std::uint64_t unit)
{
    return (n + unit - 1) / unit * unit;
}

std::uint64_t mappedBytes(std::uint64_t size)
{
    static const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
    // An empty chunk still has an address of its own, as malloc(0) gave one.
    return roundUp(size > 0 ? size : 1, page);
}

std::uint8_t* mapChunk(std::uint64_t size)
{
    if (size > largestChunkMapping)
        return nullptr;
    const std::uint64_t length = mappedBytes(size);
    const bool huge = length >= hugePageSize;
    // Room to slide the start to the next 2 MiB boundary; the unused ends go back.
    const std::uint64_t span = huge ? length + hugePageSize : length;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    auto* start = static_cast<std::uint8_t*>(raw);
    if (huge) {
        const auto address = reinterpret_cast<std::uintptr_t>(raw);
        auto* aligned = reinterpret_cast<std::uint8_t*>(roundUp(address, hugePageSize));
        if (aligned > start)
            ::munmap(start, static_cast<std::size_t>(aligned - start));
        std::uint8_t* tail = aligned + length;
        std::uint8_t* end = start + span;
        if (end > tail)
            ::munmap(tail, static_cast<std::size_t>(end - tail));
        start = aligned;
        ::madvise(start, length, MADV_HUGEPAGE);
    }
#ifdef QV_CHUNK_LSAN_ROOTS
    // Packet records placed in a chunk hold heap pointers: the leak checker must see them.
    __lsan_register_root_region(start, length);
#endif
    return start;
}

void unmapChunk(std::uint8_t* buffer, std::uint64_t size)
{
    if (!buffer)
        return;
#ifdef QV_CHUNK_LSAN_ROOTS
    __lsan_unregister_root_region(buffer, mappedBytes(size));
#endif
    ::munmap(buffer, mappedBytes(size));
}
} // namespace

MemoryChunk::MemoryChunk(std::uint64_t size)
    : size(size), buffer(mapChunk(size))
{
    if (!buffer)
        qlog().error("Could not allocate memory, insufficient resources");
    else
        poison(buffer, size);
    auto lock = lockData();
    id = nextChunkId++;
    chargeMemory(sizeof(MemoryChunk));
}

MemoryChunk::~MemoryChunk()
{
    if (buffer)
        unpoison(buffer, size);
    unmapChunk(buffer, size);
    unchargeMemory(sizeof(MemoryChunk));
}

std::uint8_t* MemoryChunk::allocate(std::uint64_t n)
{
    auto lock = lockData();
    if (!buffer || n > size || size - n < position_)
        return nullptr;
    std::uint8_t* p = buffer + position_;
    position_ += n;
    if (n > 0)
        ++claims_;
    unpoison(p, n);
    return p;
}

void MemoryChunk::free(const std::uint8_t* p, std::uint64_t n)
{
    auto lock = lockData();
    if (!buffer || p < buffer || p > buffer + size)
        return;
    // Only bytes that were handed out go back to poison; a stray free touches nothing.
    if (n <= position_ && p <= buffer + position_ - n)
        poison(p, n);
    if (n <= position_ && p == buffer + position_ - n)
        position_ -= n;
    if (n > 0 && claims_ > 0)
        --claims_;
}

bool MemoryChunk::relocate()
{
    auto lock = lockData();
    relocating_ = true;
    if (Quorvane* service = Quorvane::getInstance())
        service->releaseChunk(this);
    relocating_ = false;
    if (claims_ != 0)
        return false;
    position_ = 0;
    if (buffer)
        poison(buffer, size);
    return true;
}

std::uint64_t MemoryChunk::position()
{
    auto lock = lockData();
    return position_;
}

std::uint32_t MemoryChunk::claims()
{
    auto lock = lockData();
    return claims_;
}

bool MemoryChunk::relocating()
{
    auto lock = lockData();
    return relocating_;
}

nlohmann::json MemoryChunk::toJson(std::int64_t index) const
{
    auto lock = lockData();
    std::ostringstream begin;
    begin << static_cast<const void*>(buffer);
    nlohmann::json j = {{"id", id}};
    if (index >= 0)
        j["_index"] = index;
    j["begin"] = begin.str();
    j["pos"] = position_;
    j["claims"] = claims_;
    j["relocating"] = relocating_;
    return j;
}

nlohmann::json listElementJson(const MemoryChunk& chunk, std::int64_t index)
{
    return chunk.toJson(index);
}

MemoryStore::MemoryStore(const nlohmann::json& memorySection) : totalRam(totalSystemMemory())
{
    configure(memorySection);
    announce();
}

MemoryStore::MemoryStore(std::uint64_t maxBytes, std::uint64_t chunkSize)
    : totalRam(totalSystemMemory()), maxBytes(maxBytes), chunkSize(chunkSize)
{
    announce();
}

MemoryStore::MemoryStore() : MemoryStore(0, defaultChunkSize) {}

void MemoryStore::announce()
{
    qlog().info("Memory store initialized (max: %.02f%%, %dMB)", percentage, static_cast<int>(maxBytes >> 20));
    addExternal(sizeof(MemoryStore));
}

MemoryStore::~MemoryStore()
{
    auto lock = lockData();
    if (!chunks.empty() || !draining.empty())
        qlog().debug("Destructing memory store, freeing remaining memory (%.02fMB)", totalBytes() / mebi);
    else
        qlog().debug("Destructing memory store, allocated memory has been freed");
    // The store is still the accounting target while its chunks go.
    chunks.clear();
    draining.clear();
    subtractExternal(sizeof(MemoryStore));
}

void MemoryStore::configure(const nlohmann::json& section)
{
    auto lock = lockData();
    double pct = 0;
    if (section.is_object() && section.contains("percentage") && section["percentage"].is_number())
        pct = section["percentage"].get<double>();
    if (!(pct >= 0.01 && pct <= 99.99)) {
        std::uint64_t max = 0;
        if (section.is_object() && section.contains("max") && section["max"].is_number()) {
            const double value = section["max"].get<double>();
            // Negative or absurd byte counts count as none rather than wrapping.
            max = value > 0 && value < 1.8e19 ? static_cast<std::uint64_t>(value) : 0;
        }
        pct = max != 0 && totalRam != 0 ? std::max(0.01, static_cast<double>(max) / totalRam * 100.0) : 10.0;
    }
    percentage = pct;
    maxBytes = static_cast<std::uint64_t>(percentage / 100.0 * static_cast<double>(totalRam) + 0.5);
    if (section.is_object() && section.contains("chunkSize") && section["chunkSize"].is_number()) {
        const double value = section["chunkSize"].get<double>();
        chunkSize = value > 0 && value < 1.8e19 ? static_cast<std::uint64_t>(value) : minChunkSize;
        chunkSize = std::max(chunkSize, minChunkSize);
    }
}

MemoryChunk* MemoryStore::newChunk()
{
    auto* chunk = new MemoryChunk(chunkSize);
    chunks.pushBack(chunk);
    return chunk;
}

void MemoryStore::shrinkChunkSize()
{
    chunkSize = std::max(chunkSize >> 1, minChunkSize);
}

std::uint8_t* MemoryStore::allocate(std::uint32_t n)
{
    auto lock = lockData();
    if (n > chunkSize)
        return nullptr;
    if (chunks.empty()) {
        while (chunkSize > minChunkSize && chunkSize > maxBytes - std::min(maxBytes, modelBytes()))
            shrinkChunkSize();
        qlog().debug("Allocating first memory chunk (%dkB)", static_cast<int>(chunkSize >> 10));
        newChunk();
    }
    if (n > chunkSize)
        return nullptr;
    // The model share grew into the ceiling: give it the bytes of the oldest packets.
    if (atCeiling())
        relocateOldest();
    MemoryChunk* newest = chunks.back();
    if (!newest->buffer) {
        relocateOldest();
        newest = chunks.back();
        if (!newest->buffer)
            return nullptr;
    }
    if (std::uint8_t* p = newest->allocate(n))
        return p;
    // The newest chunk is full: grow while there is room, else reuse the oldest chunk.
    if (totalBytes() + chunkSize < maxBytes) {
        qlog().debug("Allocating memory (%dkB), current usage: %.02f/%dMB", static_cast<int>(chunkSize >> 10),
                     totalBytes() / mebi, static_cast<int>(maxBytes >> 20));
        newChunk();
    } else {
        relocateOldest();
    }
    return chunks.back()->allocate(n);
}

void MemoryStore::relocateOldest()
{
    auto lock = lockData();
    if (chunks.empty())
        return;
    releaseDraining();
    MemoryChunk* oldest = chunks.front();
    qlog().debug("Maximum amount of memory reached (%dMB), relocating oldest chunk (%dkB)",
                 static_cast<int>(maxBytes >> 20), static_cast<int>(oldest->size >> 10));
    qlog().debug("Current proportion of raw chunks and externally used memory: %.02fMB/%.02fMB",
                 dataBytes() / mebi, modelBytes() / mebi);
    const bool reusable = oldest->relocate();
    // relocate() may have freed chunks (the model's packets gave their bytes back).
    if (chunks.indexOf(oldest) == noPosition)
        return;
    if (!reusable) {
        // Packets not yet in the model still point into it: keep it until they are gone.
        chunks.items().pop_front();
        unchargeMemory(slotBytes);
        draining.pushBack(oldest);
        // Its replacement: the ceiling is exceeded only by the frames still in flight.
        newChunk();
        return;
    }
    if (chunks.size() == 1) {
        const std::uint64_t before = chunkSize;
        shrinkChunkSize();
        // At the smallest size the chunk is simply reused: no new block, no line per frame.
        if (chunkSize == before && oldest->buffer && oldest->size == chunkSize)
            return;
        qlog().info("Reducing chunk size to optimize memory management (%dkB -> %dkB)", static_cast<int>(before >> 10),
                    static_cast<int>(chunkSize >> 10));
        chunks.popFront();
        newChunk();
    } else if (oldest->buffer) {
        chunks.items().pop_front();
        unchargeMemory(slotBytes);
        chunks.pushBack(oldest);
    } else {
        chunks.popFront();
        newChunk();
    }
}

bool MemoryStore::atCeiling()
{
    // Draining chunks are left out: they are the allowance for frames still in flight and
    // go with them, so they must not make every allocation relocate another chunk. So are
    // transient bytes: they keep the chunks from growing into their room, but a reply in
    // progress never makes the store drop packets.
    std::uint64_t bytes = externalBytes;
    for (auto* chunk : chunks.items())
        bytes += chunk->size;
    return bytes >= maxBytes;
}

void MemoryStore::releaseDraining()
{
    // Packets that reached the model after their chunk was relocated: drop them now, so
    // that a draining chunk is not held for ever by one late packet.
    std::vector<MemoryChunk*> snapshot(draining.items().begin(), draining.items().end());
    for (MemoryChunk* chunk : snapshot) {
        if (draining.indexOf(chunk) == noPosition)
            continue;
        chunk->relocate();
        if (chunk->claims_ == 0)
            draining.remove(chunk);
    }
}

void MemoryStore::free(const std::uint8_t* p, std::uint32_t n)
{
    auto lock = lockData();
    const std::uint32_t count = chunks.size();
    for (std::uint32_t i = 0; i < count; ++i) {
        MemoryChunk* chunk = chunks.at(i);
        if (!chunk->contains(p))
            continue;
        chunk->free(p, n);
        if (chunk->claims_ == 0 && !chunk->relocating_ && chunks.size() > 1)
            chunks.erase(i);
        return;
    }
    for (std::uint32_t i = 0; i < draining.size(); ++i) {
        MemoryChunk* chunk = draining.at(i);
        if (!chunk->contains(p))
            continue;
        chunk->free(p, n);
        if (chunk->claims_ == 0 && !chunk->relocating_)
            draining.erase(i);
        return;
    }
}

void MemoryStore::addExternal(std::uint32_t n)
{
    auto lock = lockData();
    externalBytes += n;
}

void MemoryStore::subtractExternal(std::uint32_t n)
{
    auto lock = lockData();
    externalBytes = externalBytes < n ? 0 : externalBytes - n;
}

std::uint64_t MemoryStore::dataBytes()
{
    auto lock = lockData();
    std::uint64_t sum = 0;
    for (auto* chunk : chunks.items())
        sum += chunk->size;
    for (auto* chunk : draining.items())
        sum += chunk->size;
    return sum;
}

std::uint64_t MemoryStore::modelBytes()
{
    // The true figure, also past the ceiling: a clamped one would hide an overrun.
    auto lock = lockData();
    return externalBytes + transientBytes();
}

std::uint64_t MemoryStore::totalBytes()
{
    auto lock = lockData();
    return dataBytes() + modelBytes();
}

nlohmann::json MemoryStore::toJson()
{
    auto lock = lockData();
    return {{"percentage", percentage},
            {"maxBytes", maxBytes},
            {"chunkSize", chunkSize},
            {"used", {{"data", dataBytes()}, {"model", modelBytes()}, {"total", totalBytes()}}}};
}

} // namespace qv2
