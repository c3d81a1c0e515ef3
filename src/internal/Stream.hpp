// Stream access for readers in other families (the line readers of Util) and for the
// process entry.
#pragma once

#include <Fendralix/Stream.h>

#include <cstddef>

namespace fendralix::internal {

enum class StreamFill {
    kBytes,  // *data and *size describe bytes ready to be consumed
    kEnd,    // end of data (STREAM_EOF)
    kFailed  // this read failed (STREAM_ERR set, errno as the backend or allocator left it)
};

// Makes bytes ready without consuming them: a pushed-back byte first (one at a time, most
// recent first), then the rest of the read buffer, refilled from the backend when it is
// empty. Unlike StreamGetc every byte, pushed back or not, is its unsigned value, and the
// outcome says what this very read did, whatever flags earlier calls left. The stream must
// not be null.
StreamFill StreamPeek(Stream *stream, const unsigned char **data, size_t *size);
// Consumes count bytes of those the last StreamPeek made ready.
void StreamConsume(Stream *stream, size_t count);

// Flushes and releases the standard streams made so far, leaving descriptors 0, 1 and 2
// open. StreamStdin, StreamStdout and StreamStderr return null afterwards. For the process
// entry at exit.
void StreamReleaseStandard();
// Test seam: after StreamReleaseStandard, lets the accessors make the streams anew.
void StreamAllowStandardAgain();

}  // namespace fendralix::internal
