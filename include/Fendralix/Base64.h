/* Fendralix: Base64 of RFC 4648.
 *
 * The standard alphabet "A-Z a-z 0-9 + /" with '=' padding and no line breaks. Results are
 * new blocks that the caller releases with MemoryFree. Base64Pad and Base64Unpad convert
 * between padded and unpadded text, so unpadded Base64 can be decoded too.
 *
 * Base64UrlEncode and Base64UrlDecode are the URL-safe form (RFC 4648, section 5) for
 * identifiers and tokens that travel in paths, queries and cookies: the alphabet
 * "A-Z a-z 0-9 - _" and no padding. Each byte string has exactly one such text. */
#ifndef FENDRALIX_BASE64_H
#define FENDRALIX_BASE64_H

#include <Fendralix/Api.h>

#include <stddef.h>

FX_BEGIN_DECLS

/* The length of the text that size bytes encode to, 4 x ceil(size / 3), terminator not
 * counted; SIZE_MAX when that does not fit in size_t. */
FX_API size_t Base64EncodedSize(size_t size);
/* The number of bytes the text of length characters decodes to: 3 x (length / 4), less one
 * for each of the last two characters that is '=' (the second-last counts only when the
 * last is '=' too); 0 for a length below 4 and for null. Reads nothing beyond length. */
FX_API size_t Base64DecodedSize(const char *text, size_t length);
/* Returns the padded, terminated Base64 text of size bytes, or null for null bytes, a size
 * of 0 or when memory is short. */
FX_API char *Base64Encode(const void *bytes, size_t size);
/* Returns Base64DecodedSize(text, length) decoded bytes followed by a zero byte, or null for
 * null text, a length that is not a multiple of 4, a character outside the alphabet and '='
 * (bytes of 0x80 and above included) or when memory is short. A length of 0 gives an empty
 * buffer. A '=' inside a group ends that group's output early; one in the first two places
 * of a group counts as the value 63, so only malformed text decodes to such bytes. */
FX_API unsigned char *Base64Decode(const char *text, size_t length);
/* Strips the padding of text in place: the terminator goes where the trailing run of '='
 * begins (at length when there is none). Null does nothing. */
FX_API void Base64Unpad(char *text, size_t length);
/* Pads the tracked text *text of length characters with '=' to a multiple of 4 and
 * terminates it, moving it to a larger block when needed (*text is then updated). Returns 1
 * on success, also when length is already a multiple of 4 (nothing is touched then); 0 for
 * null or when the block cannot grow, the text left as it was. */
FX_API int Base64Pad(char **text, size_t length);

/* Returns the URL-safe, unpadded, terminated text of size bytes: four characters for each
 * three bytes, and two or three for a last one or two. A size of 0 gives an empty text (bytes
 * may then be null). Null with EINVAL for null bytes with a size above 0, ENOMEM when memory
 * is short. */
FX_API char *Base64UrlEncode(const void *bytes, size_t size);
/* Decodes the URL-safe, unpadded text of length characters and returns the bytes followed by
 * a zero byte (not counted), their count in *size unless size is null. Strict, so that a
 * token has one spelling: null with EINVAL for null text, a length that leaves one character
 * over (4n + 1), any character outside the URL-safe alphabet ('=' padding, the standard
 * alphabet's '+' and '/', white space and zero bytes included), and a last character whose
 * bits beyond the last byte are not zero; ENOMEM when memory is short. A length of 0 gives
 * an empty buffer. */
FX_API unsigned char *Base64UrlDecode(const char *text, size_t length, size_t *size);

FX_END_DECLS

#endif
