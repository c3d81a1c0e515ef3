// Io handles: dispatch to a backend's table, formatted output and copying.
#include <Fendralix/Io.h>
#include <Fendralix/Memory.h>

#include "internal/Format.hpp"
#include "internal/Io.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Routes reads, writes, seeks and closes to a backend's function table, passing along the
// backend's opaque cookie. IoCreate makes the handle and IoClose ends it, after which it must not
// be used. Formatted output is first built in memory under the C locale, then sent by IoWriteAll,
// which repeats IoWrite until the bytes are taken or a write fails. IoCopy sends its chunks
// through the same loop.
struct Io {
    IoFunctions functions;
    void *cookie;
};

namespace {

constexpr size_t kCopyChunk = 4096;

// The C locale object, made once for the process and kept for its life.
locale_t CLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

}  // namespace

namespace fendralix::internal {

CLocaleScope::CLocaleScope() : previous_(nullptr)
{
    // Without a C locale object previous_ stays null, so the destructor restores nothing and
    // formatting runs in the thread's current locale.
    if (locale_t c = CLocale()) {
        previous_ = uselocale(c);
    }
}

CLocaleScope::~CLocaleScope()
{
    if (previous_) {
        uselocale(previous_);
    }
}

int VformatC(char *buffer, size_t size, const char *format, va_list args)
{
    CLocaleScope scope;
    return vsnprintf(buffer, size, format, args);
}

int FormatC(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = VformatC(buffer, size, format, args);
    va_end(args);
    return n;
}

FormattedText::~FormattedText() { free(heap_); }

int FormattedText::Format(const char *format, va_list args)
{
    free(heap_);
    heap_ = nullptr;
    data_ = "";
    va_list again;
    // The first pass uses up args, so the second needs a copy taken before it.
    va_copy(again, args);
    int n = VformatC(inline_, sizeof(inline_), format, args);
    // n is the full length without the terminator, even when the text was cut. A text of exactly
    // sizeof(inline_) characters therefore already needs the heap.
    if (n >= 0 && static_cast<size_t>(n) >= sizeof(inline_)) {
        heap_ = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        n = heap_ ? VformatC(heap_, static_cast<size_t>(n) + 1, format, again) : -1;
    }
    va_end(again);
    if (n < 0) {
        return -1;
    }
    data_ = heap_ ? heap_ : inline_;
    return n;
}

// Returns less than size only after a write gave 0 or less; stopping at 0 avoids an endless loop.
// If a write takes 60 of 100 bytes, the next starts at offset 60 with 40 left.
size_t IoWriteAll(Io *io, const void *data, size_t size)
{
    auto *bytes = static_cast<const unsigned char *>(data);
    size_t written = 0;
    while (written < size) {
        ssize_t n = IoWrite(io, bytes + written, size - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    return written;
}

// Frees the handle without calling the backend's close, so the cookie stays with the caller.
void IoDiscard(Io *io) { FX_FREE(io); }

}  // namespace fendralix::internal

extern "C" {

Io *IoCreate(void *cookie, IoFunctions functions)
{
    if (!functions.read && !functions.write) {
        errno = EINVAL;
        return nullptr;
    }
    auto *io = static_cast<Io *>(FX_ALLOC(sizeof(Io)));
    if (!io) {
        return nullptr;
    }
    io->functions = functions;
    io->cookie = cookie;
    return io;
}

ssize_t IoRead(Io *io, void *buffer, size_t size)
{
    if (!io || !io->functions.read) {
        errno = EBADF;
        return -1;
    }
    return io->functions.read(io->cookie, buffer, size);
}

ssize_t IoWrite(Io *io, const void *buffer, size_t size)
{
    if (!io || !io->functions.write) {
        errno = EBADF;
        return -1;
    }
    return io->functions.write(io->cookie, buffer, size);
}

int64_t IoSeek(Io *io, int64_t offset, int whence)
{
    if (!io) {
        errno = EBADF;
        return -1;
    }
    if (!io->functions.seek) {
        errno = EINVAL;
        return -1;
    }
    return io->functions.seek(io->cookie, offset, whence);
}

int IoClose(Io *io)
{
    if (!io) {
        errno = EBADF;
        return -1;
    }
    // A backend without a close function counts as success. The handle is freed even when close
    // fails, so closing can't be retried.
    int result = io->functions.close ? io->functions.close(io->cookie) : 0;
    FX_FREE(io);
    return result;
}

int IoVprintf(Io *io, const char *format, va_list args)
{
    if (!io || !format) {
        return -1;
    }
    fendralix::internal::FormattedText text;
    int n = text.Format(format, args);
    if (n < 0) {
        return -1;
    }
    // The whole text or a failure: a short write is completed, as everywhere else in the Io
    // layer, so formatted output is never cut short silently.
    size_t size = static_cast<size_t>(n);
    return fendralix::internal::IoWriteAll(io, text.Data(), size) == size ? n : -1;
}

int IoPrintf(Io *io, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = IoVprintf(io, format, args);
    va_end(args);
    return n;
}

// Copies until a read gives 0. With full reads, 10000 bytes arrive as 4096, 4096 and 1808. A
// failure gives -1 rather than a partial count, though earlier chunks are already written.
ssize_t IoCopy(Io *in, Io *out)
{
    if (!in || !out) {
        errno = EBADF;
        return -1;
    }
    unsigned char chunk[kCopyChunk];
    ssize_t total = 0;
    for (;;) {
        ssize_t n = IoRead(in, chunk, sizeof(chunk));
        if (n == 0) {
            return total;
        }
        if (n < 0) {
            return -1;
        }
        // Dropping the rest of a short write would leave a hole in the copy.
        size_t size = static_cast<size_t>(n);
        if (fendralix::internal::IoWriteAll(out, chunk, size) != size) {
            return -1;
        }
        total += n;
    }
}

}  // extern "C"
