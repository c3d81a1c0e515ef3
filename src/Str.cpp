// Text helpers: copies, cuts, joins, case, comparison, random text and UTF conversions.
#include <Fendralix/Memory.h>
#include <Fendralix/Rand.h>
#include <Fendralix/Str.h>

#include "internal/Str.hpp"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Builds new C strings and compares existing ones. The functions that return text allocate it
// through NewText or FX_ALLOC and leave the block to the caller; null means bad input or exhausted
// memory. Because the block arrives zero-filled, most of them write only the characters and rely
// on the byte after them for the terminator. Utf8Encode instead fills an array the caller
// supplies, and StrUtf8Encode turns that into text.
constexpr std::string_view kRandomAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
static_assert(kRandomAlphabet.size() == 52);

// A new zero-filled block for length bytes and the terminator; null when that overflows or
// memory is exhausted.
char *NewText(size_t length)
{
    // Here length + 1 would wrap to 0 and the block would be far too small.
    if (length == SIZE_MAX) {
        return nullptr;
    }
    return static_cast<char *>(FX_ALLOC(length + 1));
}

char *CopyText(std::string_view text)
{
    char *copy = NewText(text.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (copy && !text.empty()) {
        memcpy(copy, text.data(), text.size());
    }
    return copy;
}

}  // namespace

namespace fendralix::internal {

char *StrCopy(const char *text, size_t length) { return CopyText({text, length}); }

// Returns how many bytes it wrote, 1 to 4, and adds no terminator.
size_t Utf8Encode(uint32_t c, unsigned char bytes[4])
{
    if (c >= 1 && c <= 0x7F) {
        bytes[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c <= 0x7FF) {
        // Code point 0 takes the two-byte form so that the text never ends early.
        bytes[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        // So 0 becomes C0 80.
        bytes[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c <= 0xFFFF) {
        // For example 0x20AC gives E2 82 AC.
        bytes[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        bytes[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    if (c <= 0x10FFFF) {
        bytes[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
        bytes[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 4;
    }
    bytes[0] = 0xEF;  // U+FFFD, the replacement character
    bytes[1] = 0xBF;
    bytes[2] = 0xBD;
    return 3;
}

}  // namespace fendralix::internal

extern "C" {

uint32_t StrUtf16Decode(uint16_t high, uint16_t low)
{
    if (high <= 0xD7FF) {
        return high;
    }
    if (high <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
        return 0x10000u + (static_cast<uint32_t>(high) - 0xD800u) * 0x400u +
               (static_cast<uint32_t>(low) - 0xDC00u);
    }
    return 0;
}

char *StrUtf8Encode(uint32_t c)
{
    unsigned char bytes[4];
    size_t length = fendralix::internal::Utf8Encode(c, bytes);
    // Room for the longest form, four bytes, and the terminator.
    auto *text = static_cast<char *>(FX_ALLOC(5));
    if (text) {
        memcpy(text, bytes, length);
    }
    return text;
}

char *StrDuplicate(const char *text) { return text ? CopyText(text) : nullptr; }

// Copies the half-open range from start to end: "hello" with 1 and 3 gives "el". An end past the
// text is cut to it, and a start past the text gives an empty string.
char *StrSubstr(const char *text, size_t start, size_t end)
{
    if (!text || start >= end) {
        return nullptr;
    }
    char *part = NewText(end - start);
    if (!part) {
        return nullptr;
    }
    // Never step over the terminator, wherever start and end lie.
    if (strnlen(text, start) == start) {
        memcpy(part, text + start, strnlen(text + start, end - start));
    }
    return part;
}

// Measures all the arguments, then walks them a second time to copy. A null argument adds nothing
// but still has to be counted in count.
char *StrConcat(size_t count, ...)
{
    va_list args;
    va_start(args, count);
    size_t total = 0;
    bool overflow = false;
    for (size_t i = 0; i < count; i++) {
        const char *text = va_arg(args, const char *);
        size_t length = text ? strlen(text) : 0;
        // Subtracting keeps the test itself from wrapping and reserves one byte for the
        // terminator. The flag stays set once raised, so a wrapped total is never used.
        overflow = overflow || length > SIZE_MAX - 1 - total;
        total += length;
    }
    va_end(args);
    char *joined = overflow ? nullptr : NewText(total);
    if (!joined) {
        return nullptr;
    }
    va_start(args, count);
    char *at = joined;
    for (size_t i = 0; i < count; i++) {
        const char *text = va_arg(args, const char *);
        if (text) {
            size_t length = strlen(text);
            memcpy(at, text, length);
            at += length;
        }
    }
    va_end(args);
    return joined;
}

int StrBlank(const char *text) { return text && text[0] == '\0' ? 1 : 0; }

char *StrRandom(size_t length)
{
    // The upper bound keeps the byte size of draws, four per character, from overflowing.
    if (length == 0 || length > SIZE_MAX / sizeof(uint32_t)) {
        return nullptr;
    }
    char *text = NewText(length);
    if (!text) {
        return nullptr;
    }
    auto *draws = static_cast<uint32_t *>(FX_ALLOC(length * sizeof(uint32_t)));
    if (!draws) {
        FX_FREE(text);
        return nullptr;
    }
    RandIntN(draws, length, static_cast<uint32_t>(kRandomAlphabet.size()));
    for (size_t i = 0; i < length; i++) {
        text[i] = kRandomAlphabet[draws[i]];
    }
    FX_FREE(draws);
    return text;
}

char *StrInt(int64_t value)
{
    // The longest value, -9223372036854775808, takes 20 characters and a terminator.
    char digits[24];
    int length = snprintf(digits, sizeof(digits), "%" PRId64, value);
    return CopyText(std::string_view(digits, static_cast<size_t>(length)));
}

char *StrLower(const char *text)
{
    if (!text) {
        return nullptr;
    }
    char *lower = CopyText(text);
    if (lower) {
        // Only A to Z, as in the POSIX locale, whatever locale the application chose.
        for (char *at = lower; *at; at++) {
            if (*at >= 'A' && *at <= 'Z') {
                *at = static_cast<char>(*at - 'A' + 'a');
            }
        }
    }
    return lower;
}

int StrEquals(const char *a, const char *b)
{
    // Two nulls are equal; null and a text, even an empty one, are not.
    if (!a || !b) {
        return a == b ? 1 : 0;
    }
    return strcmp(a, b) == 0 ? 1 : 0;
}

}  // extern "C"
