// Fixed-size blocks for the model's many small, long-lived allocations (the packet handle
// lists' blocks). Carved from 2 MiB mappings with transparent huge pages, so that a million
// packets cost a few page faults instead of one malloc and first touch per small node.
// Freed blocks go back to a free list of their size and are given out again; the mappings
// stay for the life of the process.
//
// Thread-safe (one mutex of its own, never held while calling out). Under AddressSanitizer
// the blocks come from the heap, so that the sanitizer checks every one of them.
#pragma once

#include <cstdint>

namespace qv2 {

// A block of bytes bytes (at most blockPoolLargest), aligned to 8; never null (running
// out of memory is not handled, as for the heap).
void* allocatePoolBlock(std::uint32_t bytes);
// Gives back a block from allocatePoolBlock with the same bytes; null does nothing.
void releasePoolBlock(void* block, std::uint32_t bytes);

inline constexpr std::uint32_t blockPoolLargest = 4096;

} // namespace qv2
