// Test seam of the random generator. Internal: never exported from the shared library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace fendralix::internal {

constexpr uint32_t kRandStateWords = 624;

// Replaces the calling thread's generator state: words is the state vector and index the
// position of the next word to temper (624: regenerate first). False when the thread's
// state cannot be made.
bool RandStateSet(const uint32_t (&words)[kRandStateWords], uint32_t index);

// What RandSecure asks for bytes, with getrandom's arguments and results.
using RandSecureSource = ssize_t (*)(void *buffer, size_t size, unsigned flags);
// Replaces getrandom under RandSecure for every thread (null puts getrandom back), so that a
// test can script interruptions, short returns and failures.
void RandSecureSourceSet(RandSecureSource source);

}  // namespace fendralix::internal
