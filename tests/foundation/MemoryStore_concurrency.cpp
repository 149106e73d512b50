// Two capture threads fill a store at its ceiling while the model drops whole chunks:
// the bytes of a frame stay valid until the frame is freed, whoever relocates.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include "core/Quorvane.h"
#include "foundation/MemoryStore.h"
#include "foundation/MemoryStoreModel.h"

namespace {

// True when each of the n bytes still carries its thread's pattern; a single byte written by
// another owner of the memory is enough for false.
bool holds(const std::uint8_t* p, std::uint32_t n, std::uint8_t pattern)
{
    for (std::uint32_t i = 0; i < n; ++i)
        if (p[i] != pattern)
            return false;
    return true;
}

TEST(MemoryStoreConcurrency, TwoCaptureThreadsAtTheCeiling)
{
    auto* service = new qv2::Quorvane(0, 0);
    // The ceiling is 4 * 65536 = 262144 bytes. Each thread asks for 20000 frames of 780 bytes on
    // average, about 15.6 MB, so memory has to be given back again and again for the refused count
    // to stay at 0.
    service->memoryStore = new qv2::MemoryStore(4 * 65536, 65536);
    auto model = std::make_unique<qv2::test::FrameModel>(*service);
    std::atomic<int> corrupted{0}, refused{0};

    auto capture = [&](std::uint8_t pattern, unsigned seed) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<std::uint32_t> length(60, 1500);
        // Frames being decoded: stored, not yet owned by the model.
        std::deque<qv2::test::StoredFrame> inFlight;
        for (int i = 0; i < 20000; ++i) {
            const std::uint32_t n = length(random);
            std::uint8_t* p = service->memoryStore->allocate(n);
            if (!p) {
                ++refused;
                continue;
            }
            std::memset(p, pattern, n);
            inFlight.push_back({p, n, pattern});
            if (inFlight.size() < 16)
                continue;
            // A frame is checked once this thread has allocated 15 newer ones, and before the
            // model owns it and may free it.
            const auto frame = inFlight.front();
            inFlight.pop_front();
            if (!holds(frame.bytes, frame.length, frame.pattern))
                ++corrupted;
            model->add(frame);
            if (i % 256 == 0) {
                // The walk reads frames of both threads, so it holds dataMutex until it has gone
                // through the list.
                std::lock_guard data(service->dataMutex);
                for (const auto& f : model->frames)
                    if (!holds(f.bytes, f.length, f.pattern))
                        ++corrupted;
            }
        }
        for (const auto& frame : inFlight)
            model->add(frame);
    };
    std::thread a(capture, 0xA1, 1), b(capture, 0xB2, 2);
    a.join();
    b.join();

    EXPECT_EQ(corrupted.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    {
        std::lock_guard data(service->dataMutex);
        EXPECT_FALSE(model->released.empty());
    }
    // The model is emptied before the draining check and destroyed while service and store still
    // exist, since it was built on a reference to the service.
    model->clear();
    EXPECT_TRUE(service->memoryStore->draining.empty());
    model.reset();
    delete service->memoryStore;
    service->memoryStore = nullptr;
    delete service;
}

} // namespace
