// A digest computed in one call by OpenSSL, in a tracked block of its own.
#pragma once

#include <Fendralix/Memory.h>

#include <cstddef>

namespace fendralix::internal {

// OpenSSL's one-shot form: digest of length bytes at data into out; null on failure.
using OneShotDigestFunction = unsigned char *(*)(const unsigned char *data, size_t length,
                                                unsigned char *out);

// Returns the Size-byte digest of bytes followed by a zero byte, in a block recorded against
// file:line; null for null bytes, when memory is short or when the digest fails.
template <size_t Size>
unsigned char *OneShotDigest(OneShotDigestFunction digest, const void *bytes, size_t length,
                             const char *file, int line)
{
    if (!bytes) {
        return nullptr;
    }
    // Zero-filled, so the byte after the digest is already the terminator.
    auto *out = static_cast<unsigned char *>(MemoryAllocate(Size + 1, file, line));
    if (out && !digest(static_cast<const unsigned char *>(bytes), length, out)) {
        MemoryFree(out, file, line);
        return nullptr;
    }
    return out;
}

}  // namespace fendralix::internal
