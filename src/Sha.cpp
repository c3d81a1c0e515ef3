// Digests in hexadecimal.
#include <Fendralix/Memory.h>
#include <Fendralix/Sha.h>

#include <cstddef>

namespace {

// Turns a raw digest into newly allocated lowercase hex text; the kind alone decides how many
// bytes are read.
constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

extern "C" {

char *ShaToHex(const unsigned char *digest, int kind)
{
    size_t size;
    switch (kind) {
    case 0:
        size = 20;
        break;
    case 1:
        size = 32;
        break;
    default:
        return nullptr;
    }
    if (!digest) {
        return nullptr;
    }
    // Two characters a byte plus the terminator: 41 for kind 0, 65 for kind 1.
    auto *hex = static_cast<char *>(FX_ALLOC(2 * size + 1));
    if (!hex) {
        return nullptr;
    }
    for (size_t at = 0; at < size; at++) {
        hex[2 * at] = kHexDigits[digest[at] >> 4];
        hex[2 * at + 1] = kHexDigits[digest[at] & 15];
    }
    hex[2 * size] = '\0';
    return hex;
}

}  // extern "C"
