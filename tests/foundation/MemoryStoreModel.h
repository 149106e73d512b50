// A stand-in for the model's packet lists: remembers allocations handed to it and gives
// back those in a chunk when the store relocates it, as the dataset does with packets.
#pragma once

#include <cstdint>
#include <vector>

#include "core/Quorvane.h"
#include "foundation/MemoryStore.h"

namespace qv2::test {

struct StoredFrame {
    std::uint8_t* bytes;
    std::uint32_t length;
    std::uint8_t pattern;
};

class FrameModel {
public:
    explicit FrameModel(Quorvane& service) : service_(service)
    {
        service_.chunkReleaser = [this](MemoryChunk* chunk) { release(chunk); };
    }
    ~FrameModel() { service_.chunkReleaser = nullptr; }

    // Under the data lock, like Dataset::processPacket.
    void add(const StoredFrame& frame)
    {
        std::lock_guard data(service_.dataMutex);
        frames.push_back(frame);
    }
    void clear()
    {
        std::lock_guard data(service_.dataMutex);
        for (const auto& f : frames)
            service_.memoryStore->free(f.bytes, f.length);
        frames.clear();
    }

    std::vector<StoredFrame> frames;        // dataMutex
    std::vector<std::uint64_t> released;    // dataMutex; chunk ids in release order

private:
    void release(MemoryChunk* chunk)
    {
        released.push_back(chunk->id);
        std::vector<StoredFrame> kept;
        for (const auto& f : frames) {
            if (chunk->contains(f.bytes))
                service_.memoryStore->free(f.bytes, f.length);
            else
                kept.push_back(f);
        }
        frames.swap(kept);
    }

    Quorvane& service_;
};

} // namespace qv2::test
