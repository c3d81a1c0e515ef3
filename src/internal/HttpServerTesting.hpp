// Test seam of the HTTP server. Internal: never exported from the shared library.
#pragma once

#include <Fendralix/HttpServer.h>
#include <Fendralix/Stream.h>

#include <cstdint>

namespace fendralix::internal {

// Makes every server's head deadline (HTTP_HEAD_TIMEOUT_MS) millis instead, for connections
// accepted and heads begun from now on, so that tests of slow and silent clients need not
// wait the full deadline. 0 restores the default.
void HttpServerHeadTimeoutSet(uint64_t millis);

// Reads a request head from stream as a worker does, reading on after every read that asks
// to be repeated, and tells what the worker would make of it: 0 for a head handed to the
// handler, when seen is called with the request's context (its maps and path live until seen
// returns); the status of the answer otherwise (400, 414, 431 or 500). For the fuzz target.
int HttpServerReadHead(Stream *stream, HttpHandler seen, void *arg);

}  // namespace fendralix::internal
