// Text helpers shared by the Str and Json families. Defined in src/Str.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fendralix::internal {

// Writes the UTF-8 bytes of codePoint, as StrUtf8Encode makes them, into bytes and returns
// how many there are (1 to 4), without allocating.
size_t Utf8Encode(uint32_t codePoint, unsigned char bytes[4]);

// StrDuplicate of the first length bytes of text, none of them zero: a new terminated copy,
// or null when memory is exhausted.
char *StrCopy(const char *text, size_t length);

}  // namespace fendralix::internal
