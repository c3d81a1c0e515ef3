/* Fendralix: small operating-system utilities shared by the whole library. */
#ifndef FENDRALIX_UTIL_H
#define FENDRALIX_UTIL_H

#include <Fendralix/Api.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

FX_BEGIN_DECLS

typedef struct Stream Stream;

/* The wall-clock time in milliseconds since the Unix epoch. */
FX_API uint64_t UtilTsMillis(void);
/* The modification time of path (links followed) in milliseconds since the epoch; 0 when the
 * file's status cannot be read. */
FX_API uint64_t UtilLastModified(const char *path);
/* Creates path and every missing parent with mode, like "mkdir -p". A directory that another
 * process creates meanwhile counts as created. Returns 0, or -1 with errno: ENAMETOOLONG for
 * an empty path or one of 4096 bytes or more, ENOTDIR when a component exists and is not a
 * directory, otherwise what mkdir left. */
FX_API int UtilMkdir(const char *path, int mode);
/* Sleeps once with nanosleep; returns its result (-1 with EINTR when a signal cut it short;
 * the rest of the sleep is not resumed). */
FX_API int UtilSleepMillis(uint64_t millis);
/* A small number for the calling thread, handed out from 0 in the order threads first ask.
 * If the thread's cell cannot be made, returns UINT32_MAX and tries again next time. */
FX_API uint32_t UtilThreadNo(void);

/* Reads up to and including the next delimiter from stream into *line, growing it (a null
 * *line starts a buffer of 128 bytes; the caller frees it with MemoryFree). Returns the bytes
 * stored, the delimiter included, or -1 at end of data or on error (EINVAL for a null
 * argument, ENOMEM when the buffer cannot grow, EOVERFLOW, or the stream's error). */
FX_API ssize_t UtilGetDelim(char **line, size_t *capacity, int delimiter, Stream *stream);
/* UtilGetDelim with the delimiter '\n'. */
FX_API ssize_t UtilGetLine(char **line, size_t *capacity, Stream *stream);

FX_END_DECLS

#endif
