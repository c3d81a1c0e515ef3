// Test seam of the random generator. Internal: never exported from the shared library.
#pragma once

#include <cstdint>

namespace fendralix::internal {

constexpr uint32_t kRandStateWords = 624;

// Replaces the calling thread's generator state: words is the state vector and index the
// position of the next word to temper (624: regenerate first). False when the thread's
// state cannot be made.
bool RandStateSet(const uint32_t (&words)[kRandStateWords], uint32_t index);

}  // namespace fendralix::internal
