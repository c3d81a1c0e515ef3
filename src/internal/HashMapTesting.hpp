// Test seam of the hash map. Internal: never exported from the shared library.
#pragma once

#include <cstdint>

namespace fendralix::internal {

// The hash a new map uses.
uint64_t HashMapDefaultHash(const char *key);

}  // namespace fendralix::internal
