// Service-wide memory accounting: every long-lived object charges its own size, every
// list slot 8 bytes. The account lives in the MemoryStore, or in the service object's
// fallback counter while no store exists; the store adds transient memory
// (TransientMemory.h) to it. Callable from any thread.
#pragma once

#include <cstdint>

namespace qv2 {

// Adds n bytes to the account (no-op without a service object).
void chargeMemory(std::uint32_t n);
// Subtracts n bytes from the account, never going below 0.
void unchargeMemory(std::uint32_t n);
// The machine's total RAM in bytes (sysinfo).
std::uint64_t totalSystemMemory();

} // namespace qv2

#include "foundation/ServiceLocks.h"

namespace qv2 {
// Holds the service's data lock for the scope of the result (nothing without a service).
std::unique_lock<DataMutex> lockData();
} // namespace qv2
