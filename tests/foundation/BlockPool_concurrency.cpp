// Blocks of the pool taken and given back by several threads at once (as the models of
// two services may): no block is given twice, and what a thread wrote stays until it gives
// the block back.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "foundation/BlockPool.h"

namespace qv2::test {
namespace blockPoolConcurrencyTest {

TEST(BlockPool, ThreadsNeverShareABlock)
{
    constexpr std::uint32_t sizes[] = {80, 144, 272, 256, 4096, 5000};  // the last from the heap
    constexpr int threadCount = 4;
    std::vector<int> faults(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([t, &sizes, &faults] {
            struct Held {
                std::uint8_t* block;
                std::uint32_t bytes;
                std::uint8_t mark;
            };
            std::vector<Held> held;
            for (int round = 0; round < 3000; ++round) {
                const std::uint32_t bytes = sizes[(round * 7 + t) % 6];
                const auto mark = static_cast<std::uint8_t>(t * 64 + round % 64);
                auto* block = static_cast<std::uint8_t*>(allocatePoolBlock(bytes));
                std::memset(block, mark, bytes);
                held.push_back({block, bytes, mark});
                // Give back every third block, oldest first, after checking it.
                if (round % 3 == 2) {
                    const Held h = held.front();
                    held.erase(held.begin());
                    for (std::uint32_t i = 0; i < h.bytes; ++i)
                        faults[t] += h.block[i] != h.mark;
                    releasePoolBlock(h.block, h.bytes);
                }
            }
            for (const Held& h : held) {
                for (std::uint32_t i = 0; i < h.bytes; ++i)
                    faults[t] += h.block[i] != h.mark;
                releasePoolBlock(h.block, h.bytes);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < threadCount; ++t)
        EXPECT_EQ(faults[t], 0) << "thread " << t;
    releasePoolBlock(nullptr, 80);  // nothing
}

} // namespace blockPoolConcurrencyTest
} // namespace qv2::test
