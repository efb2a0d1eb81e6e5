#pragma once
// A reserve of memory for the moment an allocation fails.
//
// When the process runs out of memory in the middle of a call, the call
// should fail and unwind; but unwinding itself allocates (the JSON library
// allocates while it destroys a tree, inside a destructor that cannot
// throw), and an allocation failure there ends the process. The reserve is a
// block held for that moment: the first failing allocation releases it and
// then throws std::bad_alloc, so the unwinding that follows has room; an
// allocation that fails while an exception is already unwinding releases the
// reserve (when it is still held) and is tried again instead of throwing.
//
// Threads: the reserve is one atomic pointer; any thread may fail, release
// or refill it.
#include <cstddef>

namespace tq {

inline constexpr size_t kAllocationReserve = size_t(64) << 20;

// Installs the new-handler and takes the reserve; later calls do nothing.
void InstallAllocationReserve(size_t bytes = kAllocationReserve);
// Takes the reserve again when a failure released it (false when that
// allocation fails too); cheap when it is held.
bool RefillAllocationReserve();
// True while the reserve is held (for tests).
bool AllocationReserveHeld();

}  // namespace tq
