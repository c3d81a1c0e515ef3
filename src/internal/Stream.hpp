// Stream access for the line readers of the Util family, the JSON codec and the process
// entry.
#pragma once

#include <Fendralix/Stream.h>

#include <cstddef>

namespace fendralix::internal {

// What one attempt to make input bytes ready found.
enum class StreamFill {
    kBytes,  // bytes are ready
    kEnd,    // end of data (STREAM_EOF)
    kFailed  // this very read failed (STREAM_ERR set, errno as the backend or allocator left it)
};

// Makes input bytes ready without consuming them and points *data and *size at them: a
// pushed-back byte first (one at a time, most recent first), then the rest of the read
// buffer, refilled from the backend when it is empty. Every byte is its unsigned value, and
// the result tells what this very call found, whatever flags earlier calls left. The bytes
// stay valid until the next call on the stream. stream, data and size must not be null.
StreamFill StreamPeek(Stream *stream, const unsigned char **data, size_t *size);
// Consumes count (at least 1) of the bytes the last StreamPeek made ready: exactly the next
// count bytes StreamGetc would have returned.
void StreamConsume(Stream *stream, size_t count);
// Buffers size bytes exactly as that many StreamPutc calls would, a block at a time, and
// returns how many were taken: fewer than size when a write failed. stream must not be null.
size_t StreamWrite(Stream *stream, const void *data, size_t size);

// Grows *line to hold at least needed bytes, updating *capacity; false, with errno set, when
// it cannot.
using LineReserve = bool (*)(char **line, size_t *capacity, size_t needed);

// The reading loop of UtilGetDelim: reads through the next byte equal to delimiter (none is,
// outside 0 to 255) into *line from index 0, growing it with reserve, and terminates it.
// Returns the bytes stored, or -1 at end of data with nothing stored, on a failed read (an
// STREAM_ERR left by an earlier call costs no byte) and when reserve fails. Every byte is
// stored as its unsigned value, pushed back or not. stream, line, *line and capacity must
// not be null.
ssize_t StreamReadDelimited(Stream *stream, int delimiter, char **line, size_t *capacity,
                           LineReserve reserve);

// Flushes and releases the standard streams made so far, leaving descriptors 0, 1 and 2
// open. StreamStdin, StreamStdout and StreamStderr return null afterwards. For the process
// entry at exit.
void StreamReleaseStandard();
// Test seam: after StreamReleaseStandard, lets the accessors make the streams anew.
void StreamAllowStandardAgain();

}  // namespace fendralix::internal
