// Buffered streams over Io handles, and the process's standard streams.
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Util.h>

#include "internal/Format.hpp"
#include "internal/Io.hpp"
#include "internal/Mutex.hpp"
#include "internal/Stream.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace {

// What a StreamMemoryWriter's backend has collected: a tracked block that grows by doubling.
struct MemorySink {
    unsigned char *data;
    size_t length;
    size_t capacity;
};

}  // namespace

struct Stream {
    // The fast paths of StreamGetc and StreamPutc read only the fields up to flags.
    unsigned char *readBuffer;
    // Where the fast path of StreamGetc stops: readLength, or readPosition while bytes are
    // pushed back, so that a single comparison sends reads to the push-back buffer.
    size_t readEnd;
    size_t readPosition;
    unsigned char *writeBuffer;
    size_t writeLength;
    size_t writeCapacity;  // 0 until the write buffer exists
    int flags;
    size_t readLength;
    unsigned char *pushBack;
    size_t pushBackCapacity;
    size_t pushBackCount;
    int fd;
    Io *io;
    MemorySink *sink;  // what a StreamMemoryWriter collected, else null
};

namespace {

constexpr size_t kBufferSize = 4096;
constexpr int kCopyWaits = 9;
constexpr uint64_t kCopyWaitMillis = 2;

Stream *NewStream(int fd)
{
    auto *stream = static_cast<Stream *>(FX_ALLOC(sizeof(Stream)));
    if (stream) {
        stream->fd = fd;
    }
    return stream;
}

// Gives a stream made by NewStream its handle. A stream over a terminal is line-buffered.
Stream *Attach(Stream *stream, Io *io)
{
    if (!io) {
        FX_FREE(stream);
        return nullptr;
    }
    stream->io = io;
    if (stream->fd >= 0) {
        int saved = errno;  // isatty reports ENOTTY for everything else
        if (isatty(stream->fd)) {
            stream->flags |= STREAM_TTY;
        }
        errno = saved;
    }
    return stream;
}

bool Failed(Stream *stream)
{
    stream->flags |= STREAM_ERR;
    return false;
}

// A buffer that cannot be allocated fails the call like a backend error, with ENOMEM, so a
// caller can tell exhausted memory from a failing peer.
bool OutOfMemory(Stream *stream)
{
    errno = ENOMEM;
    return Failed(stream);
}

// Hands every waiting byte to the backend. Whatever a failing write did not take stays
// buffered, moved to the front.
bool Drain(Stream *stream)
{
    size_t written = fendralix::internal::IoWriteAll(stream->io, stream->writeBuffer,
                                                     stream->writeLength);
    size_t left = stream->writeLength - written;
    if (left > 0) {
        memmove(stream->writeBuffer, stream->writeBuffer + written, left);
    }
    stream->writeLength = left;
    return left == 0 || Failed(stream);
}

bool EnsureWriteBuffer(Stream *stream)
{
    if (stream->writeBuffer) {
        return true;
    }
    stream->writeBuffer = static_cast<unsigned char *>(FX_ALLOC(kBufferSize));
    if (!stream->writeBuffer) {
        return OutOfMemory(stream);
    }
    stream->writeCapacity = kBufferSize;
    return true;
}

// Buffers size bytes exactly as that many StreamPutc calls would, a block at a time.
// Returns how many were taken: fewer than size when a write failed.
size_t WriteBytes(Stream *stream, const unsigned char *data, size_t size)
{
    bool lineBuffered = stream->flags & STREAM_TTY;
    size_t taken = 0;
    while (taken < size) {
        if (!EnsureWriteBuffer(stream)) {
            break;
        }
        if (stream->writeLength == stream->writeCapacity && !Drain(stream)) {
            break;
        }
        size_t count = std::min(stream->writeCapacity - stream->writeLength, size - taken);
        const unsigned char *from = data + taken;
        bool lineEnds = false;
        if (lineBuffered) {
            if (auto *newline = static_cast<const unsigned char *>(memchr(from, '\n', count))) {
                count = static_cast<size_t>(newline - from) + 1;
                lineEnds = true;
            }
        }
        memcpy(stream->writeBuffer + stream->writeLength, from, count);
        stream->writeLength += count;
        taken += count;
        // The newline stays buffered, and counts as taken, when the line cannot be written.
        if (lineEnds && !Drain(stream)) {
            break;
        }
    }
    return taken;
}

void DropPushBack(Stream *stream)
{
    stream->pushBackCount = 0;
    stream->readEnd = stream->readLength;
}

unsigned char PopPushBack(Stream *stream)
{
    unsigned char byte = stream->pushBack[--stream->pushBackCount];
    if (stream->pushBackCount == 0) {
        stream->readEnd = stream->readLength;
    }
    return byte;
}

using Fill = fendralix::internal::StreamFill;

[[gnu::noinline]] Fill Refill(Stream *stream)
{
    if (stream->flags & STREAM_EOF) {
        return Fill::kEnd;
    }
    if (!stream->readBuffer) {
        stream->readBuffer = static_cast<unsigned char *>(FX_ALLOC(kBufferSize));
        if (!stream->readBuffer) {
            OutOfMemory(stream);
            return Fill::kFailed;
        }
    }
    ssize_t n = IoRead(stream->io, stream->readBuffer, kBufferSize);
    if (n == 0) {
        stream->flags |= STREAM_EOF;
        return Fill::kEnd;
    }
    if (n < 0) {
        Failed(stream);
        return Fill::kFailed;
    }
    stream->readLength = static_cast<size_t>(n);
    stream->readEnd = stream->readLength;
    stream->readPosition = 0;
    return Fill::kBytes;
}

// Makes bytes ready without consuming them: a pushed-back byte first (one at a time, most
// recent first), then the rest of the read buffer, refilled when it is empty. Unlike
// StreamGetc every byte, pushed back or not, is its unsigned value, and the outcome tells
// what this very read did, whatever flags earlier calls left: so the readers built on it
// lose no byte to an old STREAM_ERR and take a pushed-back 0xFF for a byte.
Fill Peek(Stream *stream, const unsigned char **data, size_t *size)
{
    if (stream->pushBackCount > 0) {
        *data = stream->pushBack + stream->pushBackCount - 1;
        *size = 1;
        return Fill::kBytes;
    }
    if (stream->readPosition >= stream->readLength) {
        Fill fill = Refill(stream);
        if (fill != Fill::kBytes) {
            return fill;
        }
    }
    *data = stream->readBuffer + stream->readPosition;
    *size = stream->readLength - stream->readPosition;
    return Fill::kBytes;
}

// Consumes count bytes of those the last Peek made ready.
void Consume(Stream *stream, size_t count)
{
    if (stream->pushBackCount > 0) {
        PopPushBack(stream);
    } else {
        stream->readPosition += count;
    }
}

// Peek, cut to the ready bytes up to and including the first that equals delimiter (none
// does outside 0 to 255), at most limit (> 0) of them, without consuming them. *data stays
// valid until the next call on the stream.
[[gnu::always_inline]] inline Fill PeekDelimited(Stream *stream, int delimiter, size_t limit,
                                                 const unsigned char **data, size_t *size)
{
    Fill fill = Peek(stream, data, size);
    if (fill != Fill::kBytes) {
        return fill;
    }
    size_t count = std::min(*size, limit);
    if (delimiter >= 0 && delimiter <= UCHAR_MAX) {
        if (const void *found = memchr(*data, delimiter, count)) {
            count = static_cast<size_t>(static_cast<const unsigned char *>(found) - *data) + 1;
        }
    }
    *size = count;
    return fill;
}

// PeekDelimited and Consume in one.
[[gnu::always_inline]] inline Fill Take(Stream *stream, int delimiter, size_t limit,
                                        const unsigned char **data, size_t *size)
{
    Fill fill = PeekDelimited(stream, delimiter, limit, data, size);
    if (fill == Fill::kBytes) {
        Consume(stream, *size);
    }
    return fill;
}

[[gnu::noinline]] int GetcSlow(Stream *stream)
{
    if (!stream) {
        errno = EBADF;
        return -1;
    }
    if (stream->pushBackCount > 0) {
        return static_cast<signed char>(PopPushBack(stream));
    }
    const unsigned char *data = nullptr;
    size_t size = 0;
    if (Peek(stream, &data, &size) != Fill::kBytes) {
        return -1;
    }
    stream->readPosition++;
    return data[0];
}

[[gnu::noinline]] int PutcSlow(Stream *stream, int c)
{
    if (!stream) {
        errno = EBADF;
        return -1;
    }
    if (!EnsureWriteBuffer(stream)) {
        return -1;
    }
    if (stream->writeLength == stream->writeCapacity && !Drain(stream)) {
        return -1;
    }
    stream->writeBuffer[stream->writeLength++] = static_cast<unsigned char>(c);
    if (c == '\n' && (stream->flags & STREAM_TTY)) {
        return Drain(stream) ? '\n' : -1;
    }
    return c;
}

// The standard streams: made once, on first use, under one lock; the fast path is a single
// acquire load.
struct StandardSlot {
    std::atomic<Stream *> stream{nullptr};
    bool released = false;
};

pthread_mutex_t standardLock = PTHREAD_MUTEX_INITIALIZER;
StandardSlot standardSlots[3];

Stream *StandardStream(int fd)
{
    StandardSlot &slot = standardSlots[fd];
    if (Stream *stream = slot.stream.load(std::memory_order_acquire)) {
        return stream;
    }
    {
        fendralix::internal::MutexGuard guard(standardLock);
        if (slot.released) {
            return nullptr;
        }
    }
    // Made outside the lock, since a memory hook that writes to this stream hears of the
    // allocations; installed under it. Closing a standard stream must leave its descriptor
    // open.
    Stream *made = NewStream(fd);
    if (made) {
        made = Attach(made, fendralix::internal::IoFdBorrowed(fd));
    }
    if (!made) {
        return slot.stream.load(std::memory_order_acquire);
    }
    Stream *expected = nullptr;
    {
        fendralix::internal::MutexGuard guard(standardLock);
        if (!slot.released &&
            slot.stream.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
            return made;
        }
    }
    StreamClose(made);
    return expected;
}

// The bytes a StreamMemoryReader reads, borrowed from the caller.
struct MemorySource {
    const unsigned char *data;
    size_t size;
    size_t position;  // may lie beyond size after a seek: reads then give end of data
};

ssize_t SourceRead(void *cookie, void *buffer, size_t size)
{
    auto *source = static_cast<MemorySource *>(cookie);
    size_t left = source->position < source->size ? source->size - source->position : 0;
    size_t count = std::min({size, left, static_cast<size_t>(SSIZE_MAX)});
    if (count == 0) {
        return 0;  // the bytes may be null, or the position past them
    }
    memcpy(buffer, source->data + source->position, count);
    source->position += count;
    return static_cast<ssize_t>(count);
}

int64_t SourceSeek(void *cookie, int64_t offset, int whence)
{
    auto *source = static_cast<MemorySource *>(cookie);
    int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<int64_t>(source->position);
    } else if (whence == SEEK_END) {
        base = static_cast<int64_t>(source->size);
    } else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        errno = EINVAL;
        return -1;
    }
    source->position = static_cast<size_t>(target);
    return target;
}

int SourceClose(void *cookie)
{
    FX_FREE(cookie);
    return 0;
}

ssize_t SinkWrite(void *cookie, const void *buffer, size_t size)
{
    auto *sink = static_cast<MemorySink *>(cookie);
    size = std::min(size, static_cast<size_t>(SSIZE_MAX));
    if (size == 0) {
        return 0;
    }
    if (size > sink->capacity - sink->length) {
        size_t needed = sink->length + size;
        size_t capacity = std::max(sink->capacity, kBufferSize);
        while (capacity < needed && capacity <= SIZE_MAX / 2) {
            capacity *= 2;
        }
        if (needed < sink->length || capacity < needed) {
            errno = ENOMEM;
            return -1;
        }
        auto *grown = static_cast<unsigned char *>(FX_REALLOC(sink->data, capacity));
        if (!grown) {
            errno = ENOMEM;
            return -1;
        }
        sink->data = grown;
        sink->capacity = capacity;
    }
    memcpy(sink->data + sink->length, buffer, size);
    sink->length += size;
    return static_cast<ssize_t>(size);
}

int SinkClose(void *cookie)
{
    auto *sink = static_cast<MemorySink *>(cookie);
    FX_FREE(sink->data);
    FX_FREE(sink);
    return 0;
}

// The arguments of StreamRead and StreamWrite: false, with errno set, when they cannot be
// used.
bool BlockArguments(const Stream *stream, const void *buffer, size_t size)
{
    if (!stream) {
        errno = EBADF;
        return false;
    }
    if ((!buffer && size > 0) || size > SSIZE_MAX) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// A stream over a memory backend made here: the cookie is released when the stream cannot
// be made.
Stream *MemoryStream(void *cookie, IoFunctions functions)
{
    Io *io = IoCreate(cookie, functions);
    Stream *stream = io ? StreamIo(io) : nullptr;
    if (!stream) {
        if (io) {
            IoClose(io);
        } else {
            functions.close(cookie);
        }
        errno = ENOMEM;
    }
    return stream;
}

}  // namespace

namespace fendralix::internal {

LineRead StreamReadLine(Stream *stream, int delimiter, size_t limit, LineBuffer *line,
                        LineReserve reserve)
{
    for (;;) {
        const unsigned char *data = nullptr;
        size_t count = 0;
        // A full line is too long only when a byte follows it.
        size_t room = line->length < limit ? limit - line->length : 1;
        Fill fill = PeekDelimited(stream, delimiter, room, &data, &count);
        if (fill == Fill::kFailed) {
            return LineRead::kFailed;
        }
        if (fill == Fill::kEnd) {
            return line->length > 0 ? LineRead::kLine : LineRead::kEnd;
        }
        if (line->length >= limit) {
            return LineRead::kTooLong;
        }
        // Bytes are consumed only once they have room, so a failed reserve loses none.
        size_t needed = line->length + count + 1;
        if (line->capacity < needed && !reserve(&line->text, &line->capacity, needed)) {
            return LineRead::kNoMemory;
        }
        memcpy(line->text + line->length, data, count);
        Consume(stream, count);
        line->length += count;
        line->text[line->length] = '\0';
        if (data[count - 1] == delimiter) {
            return LineRead::kLine;
        }
    }
}

StreamFill StreamPeek(Stream *stream, const unsigned char **data, size_t *size)
{
    return Peek(stream, data, size);
}

void StreamConsume(Stream *stream, size_t count) { Consume(stream, count); }

std::span<const unsigned char> StreamReadAhead(Stream *stream)
{
    if (stream->readPosition >= stream->readLength) {
        return {};
    }
    return {stream->readBuffer + stream->readPosition, stream->readLength - stream->readPosition};
}

void StreamKeepReadAhead(Stream *stream, size_t keep)
{
    size_t ready = StreamReadAhead(stream).size();
    if (keep < ready) {
        stream->readLength = stream->readPosition + keep;
        if (stream->pushBackCount == 0) {
            stream->readEnd = stream->readLength;
        }
    }
}

size_t StreamPendingOutput(Stream *stream) { return stream->writeLength; }

void StreamRestartInput(Stream *stream)
{
    stream->flags &= ~(STREAM_EOF | STREAM_ERR);
    stream->readPosition = stream->readLength = 0;
    DropPushBack(stream);
}

void StreamReleaseStandard()
{
    MutexGuard guard(standardLock);
    for (StandardSlot &slot : standardSlots) {
        if (Stream *stream = slot.stream.exchange(nullptr, std::memory_order_acq_rel)) {
            StreamClose(stream);
        }
        slot.released = true;
    }
}

Stream *StreamSocket(int fd)
{
    Stream *stream = NewStream(fd);
    if (!stream) {
        return nullptr;
    }
    // A socket is never a terminal: Attach's isatty would be one system call per connection
    // for nothing.
    stream->io = IoSocket(fd);
    if (!stream->io) {
        FX_FREE(stream);
        return nullptr;
    }
    return stream;
}

void StreamAllowStandardAgain()
{
    MutexGuard guard(standardLock);
    for (StandardSlot &slot : standardSlots) {
        slot.released = false;
    }
}

}  // namespace fendralix::internal

extern "C" {

Stream *StreamIo(Io *io)
{
    if (!io) {
        errno = EBADF;
        return nullptr;
    }
    Stream *stream = NewStream(-1);
    return stream ? Attach(stream, io) : nullptr;
}

Stream *StreamFd(int fd)
{
    Stream *stream = NewStream(fd);
    return stream ? Attach(stream, IoFd(fd)) : nullptr;
}

Stream *StreamFile(FILE *file)
{
    if (!file) {
        errno = EBADF;
        return nullptr;
    }
    Stream *stream = NewStream(fileno(file));
    return stream ? Attach(stream, IoFile(file)) : nullptr;
}

Stream *StreamOpen(const char *path, const char *mode)
{
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    FILE *file = fopen(path, mode);
    if (!file) {
        return nullptr;
    }
    Stream *stream = StreamFile(file);
    if (!stream) {
        int saved = errno;
        fclose(file);
        errno = saved;
    }
    return stream;
}

Stream *StreamStdin(void) { return StandardStream(0); }

Stream *StreamStdout(void) { return StandardStream(1); }

Stream *StreamStderr(void) { return StandardStream(2); }

int StreamClose(Stream *stream)
{
    if (!stream) {
        errno = EBADF;
        return -1;
    }
    FX_FREE(stream->readBuffer);
    bool flushed = stream->writeLength == 0 || Drain(stream);
    int flushError = errno;
    FX_FREE(stream->writeBuffer);
    FX_FREE(stream->pushBack);
    int result = IoClose(stream->io);
    FX_FREE(stream);
    if (!flushed) {
        errno = flushError;
        return -1;
    }
    return result;
}

int StreamGetc(Stream *stream)
{
    if (stream && stream->readPosition < stream->readEnd) [[likely]] {
        return stream->readBuffer[stream->readPosition++];
    }
    return GetcSlow(stream);
}

int StreamUngetc(Stream *stream, int c)
{
    if (!stream) {
        errno = EBADF;
        return -1;
    }
    if (stream->pushBackCount == stream->pushBackCapacity) {
        auto *grown = static_cast<unsigned char *>(
            FX_REALLOC(stream->pushBack, stream->pushBackCapacity + kBufferSize));
        if (!grown) {
            // The bytes pushed back so far stay.
            OutOfMemory(stream);
            return -1;
        }
        stream->pushBack = grown;
        stream->pushBackCapacity += kBufferSize;
    }
    stream->pushBack[stream->pushBackCount++] = static_cast<unsigned char>(c);
    stream->readEnd = stream->readPosition;
    return c;
}

int StreamPutc(Stream *stream, int c)
{
    if (stream && stream->writeLength < stream->writeCapacity &&
        (c != '\n' || !(stream->flags & STREAM_TTY))) [[likely]] {
        stream->writeBuffer[stream->writeLength++] = static_cast<unsigned char>(c);
        return c;
    }
    return PutcSlow(stream, c);
}

int StreamPuts(Stream *stream, const char *text)
{
    if (!stream) {
        errno = EBADF;
        return -1;
    }
    if (!text) {
        errno = EINVAL;
        return -1;
    }
    size_t size = strlen(text);
    return WriteBytes(stream, reinterpret_cast<const unsigned char *>(text), size) == size ? 0
                                                                                          : -1;
}

int StreamVprintf(Stream *stream, const char *format, va_list args)
{
    if (!format) {
        return -1;
    }
    fendralix::internal::FormattedText text;
    int n = text.Format(format, args);
    if (n >= 0 && stream && StreamPuts(stream, text.Data()) < 0) {
        n = -1;
    }
    return n;
}

int StreamPrintf(Stream *stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = StreamVprintf(stream, format, args);
    va_end(args);
    return n;
}

int StreamFlush(Stream *stream)
{
    if (!stream) {
        errno = EBADF;
        return -1;
    }
    return stream->writeLength == 0 || Drain(stream) ? 0 : -1;
}

int64_t StreamSeek(Stream *stream, int64_t offset, int whence)
{
    if (!stream) {
        errno = EBADF;
        return -1;
    }
    int64_t position = IoSeek(stream->io, offset, whence);
    if (position >= 0) {
        stream->readLength = 0;
        stream->readPosition = 0;
        stream->writeLength = 0;
        DropPushBack(stream);
    }
    return position;
}

int StreamEof(Stream *stream) { return stream && (stream->flags & STREAM_EOF) ? 1 : 0; }

int StreamError(Stream *stream) { return stream && (stream->flags & STREAM_ERR) ? 1 : 0; }

void StreamClearError(Stream *stream)
{
    if (stream) {
        stream->flags &= ~STREAM_ERR;
    }
}

char *StreamGets(Stream *stream, char *buffer, int size)
{
    if (!stream) {
        errno = EBADF;
        return nullptr;
    }
    if (!buffer || size <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    size_t room = static_cast<size_t>(size) - 1;
    size_t stored = 0;
    const unsigned char *data = nullptr;
    size_t count = 0;
    while (stored < room && Take(stream, '\n', room - stored, &data, &count) == Fill::kBytes) {
        memcpy(buffer + stored, data, count);
        stored += count;
        if (data[count - 1] == '\n') {
            break;
        }
    }
    buffer[stored] = '\0';
    return buffer;
}

ssize_t StreamCopy(Stream *in, Stream *out)
{
    if (!in || !out) {
        errno = EBADF;
        return -1;
    }
    ssize_t copied = 0;
    int waits = 0;
    bool freshData = false;  // bytes arrived since the last wait
    for (;;) {
        const unsigned char *data = nullptr;
        size_t size = 0;
        Fill fill = Peek(in, &data, &size);
        if (fill == Fill::kEnd) {
            break;
        }
        if (fill == Fill::kFailed) {
            if (errno != EAGAIN) {
                break;
            }
            StreamClearError(in);
            if (++waits > kCopyWaits || freshData) {
                break;
            }
            UtilSleepMillis(kCopyWaitMillis);
            freshData = false;
            continue;
        }
        size_t taken = WriteBytes(out, data, size);
        Consume(in, taken);
        copied += static_cast<ssize_t>(taken);
        if (taken < size) {
            break;
        }
        freshData = true;
        waits = 0;
    }
    StreamFlush(out);
    return copied;
}

int StreamFileno(Stream *stream) { return stream ? stream->fd : -1; }

ssize_t StreamRead(Stream *stream, void *buffer, size_t size)
{
    if (!BlockArguments(stream, buffer, size)) {
        return -1;
    }
    auto *out = static_cast<unsigned char *>(buffer);
    size_t stored = 0;
    while (stored < size) {
        size_t wanted = size - stored;
        // With nothing buffered, a read of a block or more goes straight to the caller's
        // buffer instead of through the stream's.
        if (wanted >= kBufferSize && stream->pushBackCount == 0 &&
            stream->readPosition >= stream->readLength && !(stream->flags & STREAM_EOF)) {
            ssize_t n = IoRead(stream->io, out + stored, wanted);
            if (n == 0) {
                stream->flags |= STREAM_EOF;
                break;
            }
            if (n < 0) {
                Failed(stream);
                return stored > 0 ? static_cast<ssize_t>(stored) : -1;
            }
            stored += static_cast<size_t>(n);
            continue;
        }
        const unsigned char *data = nullptr;
        size_t count = 0;
        Fill fill = Take(stream, -1, wanted, &data, &count);
        if (fill == Fill::kEnd) {
            break;
        }
        if (fill == Fill::kFailed) {
            return stored > 0 ? static_cast<ssize_t>(stored) : -1;
        }
        memcpy(out + stored, data, count);
        stored += count;
    }
    return static_cast<ssize_t>(stored);
}

ssize_t StreamWrite(Stream *stream, const void *buffer, size_t size)
{
    if (!BlockArguments(stream, buffer, size)) {
        return -1;
    }
    size_t taken = WriteBytes(stream, static_cast<const unsigned char *>(buffer), size);
    return taken > 0 || size == 0 ? static_cast<ssize_t>(taken) : -1;
}

Stream *StreamMemoryReader(const void *bytes, size_t size)
{
    if (!bytes && size > 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto *source = static_cast<MemorySource *>(FX_ALLOC(sizeof(MemorySource)));
    if (!source) {
        errno = ENOMEM;
        return nullptr;
    }
    *source = {static_cast<const unsigned char *>(bytes), size, 0};
    return MemoryStream(source, IoFunctions{SourceRead, nullptr, SourceSeek, SourceClose});
}

Stream *StreamMemoryWriter(void)
{
    auto *sink = static_cast<MemorySink *>(FX_ALLOC(sizeof(MemorySink)));
    if (!sink) {
        errno = ENOMEM;
        return nullptr;
    }
    Stream *stream = MemoryStream(sink, IoFunctions{nullptr, SinkWrite, nullptr, SinkClose});
    if (stream) {
        stream->sink = sink;
    }
    return stream;
}

char *StreamMemoryTake(Stream *stream, size_t *length)
{
    if (!stream) {
        errno = EBADF;
        return nullptr;
    }
    if (!stream->sink) {
        errno = EINVAL;
        return nullptr;
    }
    if (StreamFlush(stream) != 0) {
        return nullptr;
    }
    MemorySink *sink = stream->sink;
    // The terminator needs a byte beyond the text, which nothing may have made yet.
    if (sink->length == sink->capacity) {
        auto *grown = static_cast<unsigned char *>(FX_REALLOC(sink->data, sink->length + 1));
        if (!grown) {
            errno = ENOMEM;
            return nullptr;
        }
        sink->data = grown;
        sink->capacity = sink->length + 1;
    }
    char *text = reinterpret_cast<char *>(sink->data);
    text[sink->length] = '\0';
    if (length) {
        *length = sink->length;
    }
    *sink = {nullptr, 0, 0};
    return text;
}

}  // extern "C"
