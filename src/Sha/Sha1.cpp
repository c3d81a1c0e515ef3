// SHA-1 through OpenSSL's one-shot digest.
#include <Fendralix/Sha.h>

#include "internal/OneShotDigest.hpp"

#include <openssl/sha.h>

#include <cstring>

extern "C" {

// Hashes a block of bytes in one call; Sha1 passes its text on without the terminator, and null
// text gives null.
unsigned char *Sha1Raw(const void *bytes, size_t length)
{
    using fendralix::internal::OneShotDigest;
    return OneShotDigest<SHA_DIGEST_LENGTH>(SHA1, bytes, length, __FILE__, __LINE__);
}

unsigned char *Sha1(const char *text)
{
    return text ? Sha1Raw(text, strlen(text)) : nullptr;
}

}  // extern "C"
