// Stream access for the line readers of the Util family and for the process entry.
#pragma once

#include <Fendralix/Stream.h>

#include <cstddef>

namespace fendralix::internal {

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
