// Service-wide memory accounting: every long-lived object charges its own size, every
// list slot 8 bytes. The account lives in the MemoryStore, or in the service object's
// fallback counter while no store exists; the store adds transient memory (below) to it.
// Callable from any thread. Also how the process gives freed memory back to the system.
#pragma once

#include <cstdint>

namespace qv2 {

// Adds n bytes to the account (no-op without a service object).
void chargeMemory(std::uint32_t n);
// Subtracts n bytes from the account, never going below 0.
void unchargeMemory(std::uint32_t n);
// Transient memory: bytes held for a while outside the model by work that takes no service
// lock (the texts of replies in progress), counted with the model's share. Charged and
// given back from any thread without a lock.
// Adds n when the bytes held so far are at most ceiling; true when it did.
bool chargeTransient(std::uint64_t n, std::uint64_t ceiling);
void unchargeTransient(std::uint64_t n);
std::uint64_t transientBytes();
// Notes n bytes such work made and let go again without holding them (the pieces a reply's
// text is joined from): they count towards a burst as charges do.
void noteTransientChurn(std::uint64_t n);
// Gives the allocator's free memory back to the system once a burst of transient memory is
// over: nothing held now, nothing charged since the previous call, and enough since the
// last time. The program calls it about once a second, from one thread that holds no lock.
void returnFreeMemoryAfterBursts();

// Sets how the allocator gives memory back; called once at program start, before any
// thread: large blocks are mapped on their own and unmapped when freed, rather than left in
// the arena of the thread that freed them.
void settleAllocator();
// The machine's total RAM in bytes (sysinfo).
std::uint64_t totalSystemMemory();

} // namespace qv2

#include "foundation/ServiceLocks.h"

namespace qv2 {
// Holds the service's data lock for the scope of the result (nothing without a service).
std::unique_lock<DataMutex> lockData();
} // namespace qv2
