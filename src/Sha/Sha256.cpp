// SHA-256 through OpenSSL's one-shot digest.
#include <Fendralix/Sha.h>

#include "internal/OneShotDigest.hpp"

#include <openssl/sha.h>

#include <cstring>

extern "C" {

// Hashes a block of bytes in one call; Sha256 passes its text on without the terminator, and null
// text gives null.
unsigned char *Sha256Raw(const void *bytes, size_t length)
{
    using fendralix::internal::OneShotDigest;
    return OneShotDigest<SHA256_DIGEST_LENGTH>(SHA256, bytes, length, __FILE__, __LINE__);
}

unsigned char *Sha256(const char *text)
{
    return text ? Sha256Raw(text, strlen(text)) : nullptr;
}

}  // extern "C"
