/* Fendralix: small helpers for terminated byte strings.
 *
 * Texts are terminated byte strings with no encoding enforced; lengths and positions count
 * bytes. Every function that returns text returns a new block that the caller releases with
 * MemoryFree (FX_FREE); a null result means memory was exhausted unless stated otherwise.
 * No function changes its input, and all may be called from any thread. */
#ifndef FENDRALIX_STR_H
#define FENDRALIX_STR_H

#include <Fendralix/Api.h>

#include <stddef.h>
#include <stdint.h>

FX_BEGIN_DECLS

/* The code point of a UTF-16 unit or pair: high itself when it is at most 0xD7FF (low is
 * ignored); the pair's code point when high is a high surrogate (0xD800 to 0xDBFF) and low
 * a low one (0xDC00 to 0xDFFF); otherwise 0. */
FX_API uint32_t StrUtf16Decode(uint16_t high, uint16_t low);
/* Returns the UTF-8 bytes of codePoint as a new string. Code point 0 becomes the two bytes
 * C0 80, so the result is never empty; values above 0x10FFFF become U+FFFD; surrogates are
 * encoded like other values of their range. */
FX_API char *StrUtf8Encode(uint32_t codePoint);
/* Returns a new copy of text; null for null. */
FX_API char *StrDuplicate(const char *text);
/* Returns a new string of the bytes of text from start up to but not including end, stopping
 * early at the terminator; a start beyond the end of the text gives an empty string. The
 * block always has room for end - start bytes and the terminator. Null when text is null or
 * start >= end. */
FX_API char *StrSubstr(const char *text, size_t start, size_t end);
/* Returns a new string joining count texts given as further arguments, in order; null texts
 * are skipped and a count of 0 gives an empty string. */
FX_API char *StrConcat(size_t count, ...);
/* 1 when text is empty (its first byte is the terminator), else 0; white space is not blank.
 * 0 for null. */
FX_API int StrBlank(const char *text);
/* Returns a new string of length letters drawn uniformly from a-z and A-Z with the calling
 * thread's generator (Rand.h); null for a length of 0. Not for secrets. */
FX_API char *StrRandom(size_t length);
/* Returns the decimal form of value as a new string. */
FX_API char *StrInt(int64_t value);
/* Returns a copy of text with "A" to "Z" lowered; every other byte is copied unchanged. Null
 * for null. */
FX_API char *StrLower(const char *text);
/* 1 when both texts are null or match byte for byte (case matters), else 0. */
FX_API int StrEquals(const char *a, const char *b);

FX_END_DECLS

#endif
