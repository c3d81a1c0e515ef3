/* Fendralix: SHA-1 and SHA-256 digests (FIPS 180-4) and their hexadecimal form.
 *
 * Every result is a new block that the caller releases with MemoryFree. A raw digest is
 * followed by one zero byte so it can be handled as text, but the digest itself may hold
 * zero bytes: it is always 20 (SHA-1) or 32 (SHA-256) bytes long. */
#ifndef FENDRALIX_SHA_H
#define FENDRALIX_SHA_H

#include <Fendralix/Api.h>

#include <stddef.h>

FX_BEGIN_DECLS

/* The 20-byte SHA-1 digest of length bytes, then a zero byte; null for null bytes or when
 * memory is short. A length of 0 gives the digest of the empty message. */
FX_API unsigned char *Sha1Raw(const void *bytes, size_t length);
/* The 32-byte SHA-256 digest of length bytes, then a zero byte; null as for Sha1Raw. */
FX_API unsigned char *Sha256Raw(const void *bytes, size_t length);
/* Sha1Raw of text without its terminator; null for null. */
FX_API unsigned char *Sha1(const char *text);
/* Sha256Raw of text without its terminator; null for null. */
FX_API unsigned char *Sha256(const char *text);
/* The digest as terminated lowercase hexadecimal: 40 digits for kind 0 (SHA-1), 64 for kind
 * 1 (SHA-256). Null for a null digest, any other kind, or when memory is short. */
FX_API char *ShaToHex(const unsigned char *digest, int kind);

FX_END_DECLS

#endif
