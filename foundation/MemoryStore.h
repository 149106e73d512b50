// Packet-byte storage under a RAM ceiling: large mapped chunks handed out by a bump
// allocator. At the ceiling the oldest chunk is relocated: the model drops the packets
// stored in it and the chunk is reused from its start. Every operation takes the
// service's data lock itself (it is recursive).
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "foundation/PointerList.h"

namespace qv2 {

class MemoryChunk {
public:
    // Allocates size bytes (a null buffer, logged, when the mapping fails) and charges itself.
    explicit MemoryChunk(std::uint64_t size);
    ~MemoryChunk();
    MemoryChunk(const MemoryChunk&) = delete;
    MemoryChunk& operator=(const MemoryChunk&) = delete;

    // n bytes from the bump pointer, or null when they do not fit.
    std::uint8_t* allocate(std::uint64_t n);
    // Returns an allocation; the most recent one steps the bump pointer back.
    void free(const std::uint8_t* p, std::uint64_t n);
    // Has the model drop every packet in this chunk. True when no claim is left and the
    // chunk has been reset for reuse; false when packets not yet owned by the model still
    // point into it, in which case it must not be reused until they are freed.
    bool relocate();
    bool contains(const std::uint8_t* p) const { return buffer && p >= buffer && p < buffer + size; }

    std::uint64_t position();
    std::uint32_t claims();
    bool relocating();
    nlohmann::json toJson(std::int64_t index) const;

    std::uint64_t id;
    std::uint64_t size;
    std::uint8_t* buffer;
    std::uint64_t position_ = 0;  // dataMutex
    std::uint32_t claims_ = 0;    // dataMutex
    bool relocating_ = false;     // dataMutex
};

nlohmann::json listElementJson(const MemoryChunk& chunk, std::int64_t index);

class MemoryStore {
public:
    static constexpr std::uint64_t defaultChunkSize = 16777216;
    // A chunk always takes at least one frame of the largest snap length.
    static constexpr std::uint64_t minChunkSize = 65536;

    explicit MemoryStore(const nlohmann::json& memorySection);
    MemoryStore(std::uint64_t maxBytes, std::uint64_t chunkSize);
    MemoryStore();
    ~MemoryStore();
    MemoryStore(const MemoryStore&) = delete;
    MemoryStore& operator=(const MemoryStore&) = delete;

    // Ceiling from "percentage" (else "max" bytes as a share of the RAM) and "chunkSize".
    void configure(const nlohmann::json& memorySection);

    // n bytes for one frame, or null (frame larger than a chunk, or no room even after
    // relocating the oldest chunk).
    std::uint8_t* allocate(std::uint32_t n);
    void free(const std::uint8_t* p, std::uint32_t n);

    void addExternal(std::uint32_t n);
    void subtractExternal(std::uint32_t n);

    std::uint64_t dataBytes();
    std::uint64_t modelBytes();
    std::uint64_t totalBytes();
    nlohmann::json toJson();

    std::uint64_t totalRam;
    double percentage = 10.0;
    std::uint64_t maxBytes = 0;
    std::uint64_t chunkSize = defaultChunkSize;   // dataMutex
    PointerDeque<MemoryChunk> chunks{true};       // dataMutex; oldest first
    // Relocated chunks that packets outside the model still point into; freed with
    // their last claim.
    PointerDeque<MemoryChunk> draining{true};     // dataMutex
    std::uint64_t externalBytes = 0;              // dataMutex

private:
    void announce();
    MemoryChunk* newChunk();
    bool atCeiling();
    void relocateOldest();
    void releaseDraining();
    void shrinkChunkSize();
};

} // namespace qv2
