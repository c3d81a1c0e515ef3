// Stream access for the line readers of the Util and HTTP families, the JSON codec and the
// process entry.
#pragma once

#include <Fendralix/Stream.h>

#include <cstddef>
#include <span>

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
// The public StreamWrite (Stream.h), which buffers size bytes exactly as that many StreamPutc
// calls would, a block at a time; the families that reached it here before it was public
// still name it so.
using ::StreamWrite;

// The bytes read from the backend and not consumed yet, pushed-back bytes aside; valid until
// the next call on the stream. stream must not be null.
std::span<const unsigned char> StreamReadAhead(Stream *stream);
// Keeps the first keep bytes of the read-ahead and forgets the rest, so that a reader that
// knows where its data ends can give the bytes beyond it to whoever reads next.
void StreamKeepReadAhead(Stream *stream, size_t keep);
// The bytes written to the stream and not handed to the backend yet.
size_t StreamPendingOutput(Stream *stream);
// Starts the input afresh for the next message on the same backend: the end-of-data and
// error flags are cleared and pushed-back and read-ahead bytes dropped.
void StreamRestartInput(Stream *stream);

// Grows *line to hold at least needed bytes, updating *capacity; false, with errno set, when
// it cannot.
using LineReserve = bool (*)(char **line, size_t *capacity, size_t needed);

// A line being read by StreamReadLine: a block grown by the reader's reserve function, and
// how much of the line it holds so far. Start a line with length 0; text may start null.
struct LineBuffer {
    char *text = nullptr;  // terminated after length whenever it is not null
    size_t capacity = 0;
    size_t length = 0;
};

// What one StreamReadLine call found.
enum class LineRead {
    kLine,     // a whole line is stored: through the delimiter, or up to the end of data
    kEnd,      // end of data before the first byte of the line (length is 0)
    kTooLong,  // limit bytes are stored, none of them the delimiter, and more bytes follow;
               // those are left unread
    kFailed,   // a read failed: STREAM_ERR is set and errno is the backend's (EAGAIN from a
               // TLS stream with no data yet), or ENOMEM when the stream's read buffer could
               // not be allocated
    kNoMemory  // reserve could not grow the block (errno as it left it)
};

// Reads the bytes of a line through the next byte equal to delimiter (none is, outside 0 to
// 255) and appends them to line->text at line->length, growing it with reserve. A line may
// take at most limit bytes, delimiter included. After kFailed and kNoMemory the
// bytes read so far stay stored, so that calling again (after StreamClearError, say, on
// EAGAIN) continues the same line without losing a byte; after kLine the caller starts the
// next line by setting length to 0. An STREAM_ERR left by an earlier call costs no byte.
// Every byte is stored as its unsigned value, pushed back or not; a zero byte is stored like
// any other. stream, line and reserve must not be null.
LineRead StreamReadLine(Stream *stream, int delimiter, size_t limit, LineBuffer *line,
                        LineReserve reserve);

// StreamFd for a connected socket, over IoSocket: a write to a peer that has gone fails
// (STREAM_ERR, EPIPE) instead of raising SIGPIPE. The stream closes the socket.
Stream *StreamSocket(int fd);

// Flushes and releases the standard streams made so far, leaving descriptors 0, 1 and 2
// open. StreamStdin, StreamStdout and StreamStderr return null afterwards. For the process
// entry at exit.
void StreamReleaseStandard();
// Test seam: after StreamReleaseStandard, lets the accessors make the streams anew.
void StreamAllowStandardAgain();

}  // namespace fendralix::internal
