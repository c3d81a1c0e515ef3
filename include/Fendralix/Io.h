/* Fendralix: unbuffered I/O handles over pluggable backends.
 *
 * An Io pairs an opaque backend pointer (the cookie) with a table of four operations. The
 * library brings backends over file descriptors (IoFd, IoOpen), stdio FILE handles (IoFile)
 * and TLS connections (Tls.h); an application may plug in its own with IoCreate. Buffering,
 * characters and lines are the business of Streams (Stream.h), which own one Io each.
 *
 * An Io has no lock: one thread at a time per handle. IoRead and IoWrite pass calls to the
 * backend as they are; nothing is retried, so a short read or write comes back as it
 * happened. IoPrintf and IoCopy complete short writes. */
#ifndef FENDRALIX_IO_H
#define FENDRALIX_IO_H

#include <Fendralix/Api.h>

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

FX_BEGIN_DECLS

typedef struct Io Io;

/* A backend. Any slot may be null, but not both read and write. The table is copied into the
 * handle, so it need not outlive IoCreate. */
typedef struct IoFunctions {
    /* Fills up to size bytes; returns the count, 0 at end of data, -1 with errno on error. */
    ssize_t (*read)(void *cookie, void *buffer, size_t size);
    /* Writes up to size bytes; returns the count, -1 with errno on error. */
    ssize_t (*write)(void *cookie, const void *buffer, size_t size);
    /* Moves to offset from whence (SEEK_SET, SEEK_CUR, SEEK_END); returns the new position
     * or a negative value. */
    int64_t (*seek)(void *cookie, int64_t offset, int whence);
    /* Releases the backend and the cookie; returns 0 or -1. */
    int (*close)(void *cookie);
} IoFunctions;

/* Returns a new handle over cookie, or null when both read and write are null (EINVAL) or
 * memory is exhausted. The handle owns nothing until IoClose calls the close slot. */
FX_API Io *IoCreate(void *cookie, IoFunctions functions);
/* The read slot's result; -1 with EBADF for a null handle or an empty slot. */
FX_API ssize_t IoRead(Io *io, void *buffer, size_t size);
/* The write slot's result; -1 with EBADF for a null handle or an empty slot. */
FX_API ssize_t IoWrite(Io *io, const void *buffer, size_t size);
/* The seek slot's result; -1 with EBADF for a null handle, with EINVAL for an empty slot. */
FX_API int64_t IoSeek(Io *io, int64_t offset, int whence);
/* Calls the close slot (0 if it is empty) and releases the handle in every case; returns the
 * slot's result, or -1 with EBADF for a null handle. */
FX_API int IoClose(Io *io);

/* Formats in the C locale, whatever setlocale chose ("." as the decimal point), and writes
 * the whole text, completing short writes. Returns the text's length, or -1 for a null handle
 * or format (errno unchanged), a formatting failure, or a write that failed or stored nothing
 * (errno as the backend left it; the bytes before it stay written). There is no length
 * limit. */
FX_API int IoVprintf(Io *io, const char *format, va_list args) FX_PRINTF(2, 0);
/* IoVprintf with variable arguments. */
FX_API int IoPrintf(Io *io, const char *format, ...) FX_PRINTF(2, 3);
/* Copies everything in delivers to out, 4096 bytes at a time, until in reports end of data.
 * A short write is completed before the next read. Returns the bytes written, or -1: EBADF
 * for a null handle, otherwise the failing call's errno (a write that stores nothing counts
 * as failed; what was copied before is not reported). */
FX_API ssize_t IoCopy(Io *in, Io *out);

/* Returns a new handle over descriptor fd, which IoClose closes; null with EBADF for a
 * negative fd, or when memory is exhausted (the descriptor then stays the caller's). */
FX_API Io *IoFd(int fd);
/* Opens path with open(path, flags, mode) and returns IoFd of it; null with open's errno, or
 * with EINVAL for a null path. The descriptor is closed when the handle cannot be made. */
FX_API Io *IoOpen(const char *path, int flags, int mode);
/* Returns a new handle over file, which IoClose closes with fclose; null with EBADF for a
 * null file, or when memory is exhausted (file then stays the caller's). Reads use fread and
 * return 0 at end of file, -1 with errno on a read error (never a silent end of data). Writes
 * use fwrite and are flushed at once, so nothing lingers in the FILE's own buffer; a write
 * that stores nothing returns -1 with errno. */
FX_API Io *IoFile(FILE *file);

FX_END_DECLS

#endif
