// Storing captured frames (60 to 1500 bytes) in the MemoryStore while it sits at its
// ceiling and keeps relocating its oldest chunk, next to a plain memcpy of the same
// frames into a ring buffer, which is the limit.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "core/Quorvane.h"
#include "foundation/MemoryStore.h"

namespace {

constexpr std::uint64_t ceiling = 64ull << 20;
constexpr std::uint64_t chunk = 4ull << 20;

std::vector<std::uint32_t> frameLengths()
{
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> length(60, 1500);
    std::vector<std::uint32_t> lengths(4096);
    for (auto& n : lengths)
        n = length(random);
    return lengths;
}

struct Frame {
    std::uint8_t* bytes;
    std::uint32_t length;
};

void BM_MemoryStoreAtCeiling(benchmark::State& state)
{
    auto* service = new qv2::Quorvane(0, 0);
    service->memoryStore = new qv2::MemoryStore(ceiling, chunk);
    std::deque<Frame> frames;  // oldest first, as the model keeps them
    service->chunkReleaser = [&](qv2::MemoryChunk* c) {
        while (!frames.empty() && c->contains(frames.front().bytes)) {
            service->memoryStore->free(frames.front().bytes, frames.front().length);
            frames.pop_front();
        }
    };
    const auto lengths = frameLengths();
    std::vector<std::uint8_t> source(1500, 0x5A);
    // Fill up to the ceiling first, so that every measured pass relocates.
    for (std::uint64_t stored = 0; stored < 2 * ceiling;) {
        const std::uint32_t n = lengths[frames.size() % lengths.size()];
        std::uint8_t* p = service->memoryStore->allocate(n);
        std::memcpy(p, source.data(), n);
        frames.push_back({p, n});
        stored += n;
    }
    std::size_t i = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const std::uint32_t n = lengths[i++ % lengths.size()];
        std::uint8_t* p = service->memoryStore->allocate(n);
        std::memcpy(p, source.data(), n);
        frames.push_back({p, n});
        bytes += n;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["chunks"] = service->memoryStore->chunks.size();
    for (const auto& f : frames)
        service->memoryStore->free(f.bytes, f.length);
    frames.clear();
    service->chunkReleaser = nullptr;
    delete service;
}
BENCHMARK(BM_MemoryStoreAtCeiling);

void BM_PlainMemcpy(benchmark::State& state)
{
    const auto lengths = frameLengths();
    std::vector<std::uint8_t> source(1500, 0x5A);
    std::vector<std::uint8_t> ring(ceiling);
    std::size_t i = 0, pos = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const std::uint32_t n = lengths[i++ % lengths.size()];
        if (pos + n > ring.size())
            pos = 0;
        std::memcpy(ring.data() + pos, source.data(), n);
        benchmark::DoNotOptimize(ring.data() + pos);
        pos += n;
        bytes += n;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_PlainMemcpy);

} // namespace
