// Test seams of the tracked allocator. Internal: never exported from the shared library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fendralix::internal {

// Makes the k-th tracked allocation or reallocation from now fail as if memory were
// exhausted (k = 1: the very next one). 0 disarms.
void MemoryFailAfter(uint64_t k);

// Whether the failure armed by the last MemoryFailAfter has been delivered.
bool MemoryFailureDelivered();

// The number of live tracked blocks.
size_t MemoryLiveBlocks();

// Sets how long shared empty pages wait before their memory goes back to the system, and how
// long a heap must do nothing before it is tidied, in milliseconds; returns the old delay.
uint64_t MemorySetReclaimDelay(uint64_t millis);

// The empty pages a heap keeps for itself, and the size of a page.
size_t MemoryReservePages();
size_t MemoryPageBytes();

}  // namespace fendralix::internal
