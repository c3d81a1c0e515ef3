// Test seam of the HTTP server. Internal: never exported from the shared library.
#pragma once

#include <cstdint>

namespace fendralix::internal {

// Makes every server's head deadline (HTTP_HEAD_TIMEOUT_MS) millis instead, for connections
// accepted and heads begun from now on, so that tests of slow and silent clients need not
// wait the full deadline. 0 restores the default.
void HttpServerHeadTimeoutSet(uint64_t millis);

}  // namespace fendralix::internal
