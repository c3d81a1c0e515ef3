// Test seam of the HTTP client. Internal: never exported from the shared library.
#pragma once

#include <netdb.h>

#include <cstdint>

namespace fendralix::internal {

// Makes the deadline that requests begun from now on start with millis instead of
// HTTP_CLIENT_TIMEOUT_MS, so that tests of a server that stalls while HttpRequest connects
// or shakes hands need not wait the full deadline. 0 restores the default.
void HttpClientTimeoutDefaultSet(uint64_t millis);

// Makes the client look names up with resolve and release the lists it gave with release, in
// place of getaddrinfo and freeaddrinfo, so that a test can give a name several addresses.
// Null restores the system's pair.
using HttpClientResolve = int (*)(const char *host, const char *service, const addrinfo *hints,
                                  addrinfo **addresses);
using HttpClientRelease = void (*)(addrinfo *addresses);
void HttpClientResolverSet(HttpClientResolve resolve, HttpClientRelease release);

}  // namespace fendralix::internal
