/*
 * Backs Io handles with strings in memory. A reader owns a heap-allocated Source holding the bytes
 * and the position, which reads and seeks share and the close callback deletes; a writer has no
 * state of its own and appends straight to the caller's string. The Stream makers build the Io
 * first and then wrap it, closing it again when the wrapping fails.
 */
#include "support/MemoryStream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace fendralix::test {
namespace {

// position stays between 0 and bytes.size(), so the subtraction in SourceRead cannot wrap.
struct Source {
    std::string bytes;
    size_t chunk;
    size_t position = 0;
};

ssize_t SourceRead(void *cookie, void *buffer, size_t size)
{
    auto *source = static_cast<Source *>(cookie);
    size_t n = std::min(size, source->bytes.size() - source->position);
    // Ten bytes with a chunk of 4 come out as 4, 4 and 2, however large the buffer; the next read
    // gives 0, the end of data.
    if (source->chunk) {
        n = std::min(n, source->chunk);
    }
    memcpy(buffer, source->bytes.data() + source->position, n);
    source->position += n;
    return static_cast<ssize_t>(n);
}

int64_t SourceSeek(void *cookie, int64_t offset, int whence)
{
    auto *source = static_cast<Source *>(cookie);
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<int64_t>(source->position)
                                        : static_cast<int64_t>(source->bytes.size());
    int64_t target = base + offset;
    if (whence < SEEK_SET || whence > SEEK_END || target < 0) {
        errno = EINVAL;
        return -1;
    }
    // A seek past the end stops at the end: with 10 bytes, a target of 15 gives 10. A negative
    // target is refused above instead, and leaves the position alone.
    source->position = std::min(static_cast<size_t>(target), source->bytes.size());
    return static_cast<int64_t>(source->position);
}

int SourceClose(void *cookie)
{
    delete static_cast<Source *>(cookie);
    return 0;
}

ssize_t SinkWrite(void *cookie, const void *buffer, size_t size)
{
    static_cast<std::string *>(cookie)->append(static_cast<const char *>(buffer), size);
    return static_cast<ssize_t>(size);
}

Stream *Wrap(Io *io)
{
    Stream *stream = StreamIo(io);
    // No Stream took the Io over, so it is closed here, or a reader's Source would be left behind.
    if (!stream) {
        IoClose(io);
    }
    return stream;
}

}  // namespace

Io *MemoryReaderIo(std::string bytes, size_t chunk)
{
    auto *source = new Source{std::move(bytes), chunk};
    Io *io = IoCreate(source, IoFunctions{SourceRead, nullptr, SourceSeek, SourceClose});
    if (!io) {
        // Without a handle nothing will ever call SourceClose, so the Source is released here.
        delete source;
    }
    return io;
}

Io *MemoryWriterIo(std::string *captured)
{
    // There is no close callback because the string belongs to the caller.
    return IoCreate(captured, IoFunctions{nullptr, SinkWrite, nullptr, nullptr});
}

Stream *MemoryReader(std::string bytes, size_t chunk)
{
    Io *io = MemoryReaderIo(std::move(bytes), chunk);
    return io ? Wrap(io) : nullptr;
}

Stream *MemoryWriter(std::string *captured)
{
    Io *io = MemoryWriterIo(captured);
    return io ? Wrap(io) : nullptr;
}

}  // namespace fendralix::test
