/* Fendralix: buffered byte streams over Io handles.
 *
 * A Stream owns one Io (Io.h) and buffers it in 4096-byte blocks: byte input with push-back,
 * byte and text output, block reads and writes, formatted output, line reading (also
 * UtilGetLine and UtilGetDelim in Util.h) and sticky flags. Besides descriptors and FILE
 * handles, a stream may read a buffer in memory or collect what is written to it in memory.
 * Buffers are allocated when first needed. Output reaches the
 * backend when 4096 bytes are waiting and another byte comes, at each newline on a terminal,
 * at StreamFlush and at StreamClose; a short write is completed, and a write that fails keeps
 * the bytes it did not take buffered for the next attempt.
 *
 * STREAM_EOF is set when the backend reports end of data and stays set for the stream's
 * life. STREAM_ERR is set when a backend read or write fails (its errno, for instance EAGAIN,
 * is left for the caller) or a buffer cannot be allocated (errno ENOMEM), and stays set
 * until StreamClearError; it does not stop later reads from trying the backend again.
 *
 * A stream has no lock: one thread at a time per stream. */
#ifndef FENDRALIX_STREAM_H
#define FENDRALIX_STREAM_H

#include <Fendralix/Api.h>
#include <Fendralix/Io.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

FX_BEGIN_DECLS

typedef struct Stream Stream;

/* The stream's flags. */
enum {
    STREAM_EOF = 1, /* the backend reported end of data */
    STREAM_ERR = 2, /* a backend call or a buffer allocation failed */
    STREAM_TTY = 4  /* the descriptor is a terminal: output is line-buffered */
};

/* Returns a new stream that owns io, with no descriptor (StreamFileno gives -1); null with
 * EBADF for a null io, or when memory is exhausted (io then stays the caller's). */
FX_API Stream *StreamIo(Io *io);
/* Returns a new stream over descriptor fd (closed with the stream), line-buffered when fd is
 * a terminal; null on failure (EBADF for a negative fd), and fd then stays the caller's. */
FX_API Stream *StreamFd(int fd);
/* Returns a new stream over file (closed with fclose with the stream), line-buffered when its
 * descriptor is a terminal; null on failure (EBADF for a null file), and file then stays the
 * caller's. */
FX_API Stream *StreamFile(FILE *file);
/* Opens path with fopen(path, mode) and returns StreamFile of it; null with fopen's errno,
 * EINVAL for a null argument. */
FX_API Stream *StreamOpen(const char *path, const char *mode);

/* The process's standard streams over descriptors 0, 1 and 2, each made once on first use
 * (also when several threads ask at the same moment) and kept for the life of the process;
 * the process entry releases them at exit, leaving the descriptors open. Null when one cannot
 * be made yet (the next call tries again) and after the release. Never close them. */
FX_API Stream *StreamStdin(void);
FX_API Stream *StreamStdout(void);
FX_API Stream *StreamStderr(void);

/* Writes the waiting output, closes the Io (and so the descriptor, FILE or connection) and
 * releases the stream in every case. Returns -1 when the waiting output could not be written
 * (errno from that write), otherwise the result of IoClose; -1 with EBADF for null. */
FX_API int StreamClose(Stream *stream);

/* Returns the next byte, 0 to 255, or -1 at end of data or on failure (StreamEof and
 * StreamError tell which). A pushed-back byte comes first, most recent first, as a signed
 * 8-bit value: 0xE9 comes back as -23 and 0xFF as -1, even after end of data. -1 with EBADF
 * for null. */
FX_API int StreamGetc(Stream *stream);
/* Pushes the low 8 bits of c back for the next StreamGetc; there is no fixed limit. Returns
 * c, or -1: EBADF for null, STREAM_ERR when the push-back buffer cannot grow (the bytes pushed
 * back before stay). */
FX_API int StreamUngetc(Stream *stream, int c);
/* Buffers the low 8 bits of c; returns c as passed, or -1 when the buffer cannot be made or
 * the full buffer (or, on a terminal, the finished line) cannot be written: the byte is then
 * not buffered, except a newline on a terminal, which stays buffered. Pass bytes as unsigned
 * char values so that -1 means only failure. -1 with EBADF for null. */
FX_API int StreamPutc(Stream *stream, int c);
/* Writes text, each byte as its unsigned value. Returns 0, or -1 as soon as a byte cannot be
 * written (the bytes before stay written or buffered); -1 with EBADF for a null stream and
 * with EINVAL for a null text. */
FX_API int StreamPuts(Stream *stream, const char *text);
/* Formats in the C locale, whatever setlocale chose ("." as the decimal point), and writes
 * the text up to its first zero byte as StreamPuts does. Returns the formatted length, or -1
 * for a null format, a formatting failure or a failed write. A null stream writes nothing and
 * still returns the length. There is no length limit. */
FX_API int StreamVprintf(Stream *stream, const char *format, va_list args) FX_PRINTF(2, 0);
/* StreamVprintf with variable arguments. */
FX_API int StreamPrintf(Stream *stream, const char *format, ...) FX_PRINTF(2, 3);
/* Writes the waiting output. Returns 0, or -1 with STREAM_ERR when the backend fails (the
 * bytes not written stay buffered); -1 with EBADF for null. */
FX_API int StreamFlush(Stream *stream);
/* Seeks the backend (SEEK_CUR is relative to the backend's position, which runs ahead of
 * bytes still buffered). On success the stream forgets its buffered state: unread input,
 * pushed-back bytes and output not yet written (flush first to keep it); the flags stay.
 * Returns the IoSeek result; -1 with EBADF for null. */
FX_API int64_t StreamSeek(Stream *stream, int64_t offset, int whence);
/* 1 when STREAM_EOF is set, else 0 (also for null). */
FX_API int StreamEof(Stream *stream);
/* 1 when STREAM_ERR is set, else 0 (also for null). */
FX_API int StreamError(Stream *stream);
/* Clears STREAM_ERR. Null does nothing. */
FX_API void StreamClearError(Stream *stream);

/* Reads up to size - 1 bytes into buffer, stopping after a newline, at end of data or on a
 * failed read, and terminates them. Returns buffer, even when nothing could be read (tell the
 * end by StreamEof); null with EBADF for a null stream and with EINVAL for a null buffer or a
 * size of 0 or less. */
FX_API char *StreamGets(Stream *stream, char *buffer, int size);
/* Copies in to out until in reports end of data or fails, then flushes out. A source that
 * reports EAGAIN is waited for: up to nine waits of 2 ms before the first byte, and once
 * bytes have flowed the next EAGAIN ends the copy (its STREAM_ERR cleared). The copy also
 * ends when out fails to take a byte (STREAM_ERR on out); the bytes it did not take stay
 * unread in in. Returns the bytes out took; -1 with EBADF when in or out is null. */
FX_API ssize_t StreamCopy(Stream *in, Stream *out);
/* The descriptor under the stream; -1 for a stream made by StreamIo or over memory, and for
 * null. */
FX_API int StreamFileno(Stream *stream);

/* Reads up to size bytes into buffer, every byte as it is (zero bytes included; a pushed-back
 * byte comes first, as the byte it was), from the pushed-back bytes, the buffered input and
 * the backend in that order; a read of 4096 bytes or more with nothing buffered goes straight
 * into buffer. Returns the count stored: size, or fewer only at end of data (STREAM_EOF) or
 * when a read fails (STREAM_ERR, errno as the backend left it), the bytes before it counted;
 * 0 at end of data; -1 when a read fails before any byte is stored, with EBADF for a null
 * stream and EINVAL for a null buffer with a size above 0 or a size above SSIZE_MAX. It does
 * not wait: on a non-blocking stream with no data ready the read fails with EAGAIN, no byte
 * is lost, and after StreamClearError the next call goes on where this one stopped. */
FX_API ssize_t StreamRead(Stream *stream, void *buffer, size_t size);
/* Writes size bytes from buffer, every byte as it is, buffered exactly as that many
 * StreamPutc calls would be. Returns size, or fewer when a backend write fails (STREAM_ERR,
 * errno as the backend left it): the count the stream took, which it holds or has written,
 * while the bytes after it are not taken; -1 when not even the first byte is taken, with
 * EBADF for a null stream and EINVAL for a null buffer with a size above 0 or a size above
 * SSIZE_MAX. On a non-blocking stream a backend with no room fails with EAGAIN: after
 * StreamClearError, write the rest from the count returned once the descriptor is
 * writable. */
FX_API ssize_t StreamWrite(Stream *stream, const void *buffer, size_t size);

/* Returns a new stream that reads the size bytes at bytes and then reports end of data. The
 * bytes are borrowed, not copied: they must stay unchanged until StreamClose. StreamSeek moves
 * within them (a position past the end reads as end of data); writing fails. Null with EINVAL
 * for null bytes with a size above 0, with ENOMEM when memory is exhausted. */
FX_API Stream *StreamMemoryReader(const void *bytes, size_t size);
/* Returns a new stream that collects what is written to it in memory, limited only by memory:
 * a write that cannot grow the collection fails with ENOMEM and STREAM_ERR, the bytes staying
 * buffered. StreamMemoryTake hands the bytes over; StreamClose releases what was not taken.
 * Reading and seeking fail. Null with ENOMEM when memory is exhausted. */
FX_API Stream *StreamMemoryWriter(void);
/* Flushes stream, a StreamMemoryWriter, and hands over everything it collected since it was
 * made or last taken: a new block holding the bytes and a zero byte after them, which the
 * caller releases with MemoryFree; *length (unless length is null) receives the count of
 * bytes, the zero byte not counted (the bytes may hold zero bytes of their own). The stream
 * then collects anew. Null with EBADF for a null stream, EINVAL for a stream of another kind,
 * and ENOMEM when the waiting output cannot be collected (it stays buffered for a later call)
 * or there is no room for the zero byte. */
FX_API char *StreamMemoryTake(Stream *stream, size_t *length);

FX_END_DECLS

#endif
