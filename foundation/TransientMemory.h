// Transient memory: bytes held for a while outside the model by work that takes no service
// lock (the texts of replies in progress), counted with the model's share; and how the
// process gives the memory of such bursts back to the system. Charged and given back from
// any thread without a lock.
#pragma once

#include <cstdint>

namespace qv2 {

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

} // namespace qv2
