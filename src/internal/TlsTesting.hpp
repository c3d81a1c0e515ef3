// Test seam of the TLS family. Internal: never exported from the shared library.
#pragma once

#include <cstdint>

namespace fendralix::internal {

// Makes the server's handshake give up after millis instead of TLS_HANDSHAKE_TIMEOUT_MS, so
// that tests of a stalled peer need not wait the full deadline. 0 restores the default.
void TlsHandshakeTimeoutSet(uint64_t millis);

}  // namespace fendralix::internal
