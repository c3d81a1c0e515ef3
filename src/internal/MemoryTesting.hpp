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

}  // namespace fendralix::internal
