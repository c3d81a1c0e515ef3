// Object texts in memory for the storage engines: a growable block, and the tree encoded to
// it and decoded from it.
#include "Db/Engine.hpp"

#include <Fendralix/Io.h>
#include <Fendralix/Json.h>
#include <Fendralix/Log.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

namespace fendralix::engine {

void LogError(const char *format, ...)
{
    KeepErrno kept;
    va_list args;
    va_start(args, format);
    Logv(LogConfigGlobal(), LOG_ERR, format, args);
    va_end(args);
}

Text::~Text()
{
    KeepErrno kept;
    FX_FREE(data_);
}

bool Text::Reserve(size_t more)
{
    // size_ never exceeds capacity_, so this subtraction cannot wrap, while adding more to size_
    // could.
    if (more <= capacity_ - size_) {
        return true;
    }
    // Covers both sums below. With 4000 of 4096 bytes used, 200 more lead to 8192 by doubling, and
    // 10000 more to exactly 14000.
    if (more > SIZE_MAX - size_ || capacity_ > SIZE_MAX / 2) {
        errno = ENOMEM;
        return false;
    }
    // Doubling keeps appends cheap; a larger need is met exactly, so that a block of a known
    // size (a whole file, say) is not rounded up to twice what it holds.
    size_t capacity = std::max({capacity_ * 2, size_ + more, size_t{4096}});
    // Kept apart from data_, so that a failed call leaves the old block and its content in place.
    auto *grown = static_cast<char *>(FX_REALLOC(data_, capacity));
    if (!grown) {
        errno = ENOMEM;
        return false;
    }
    data_ = grown;
    capacity_ = capacity;
    return true;
}

bool Text::Append(std::string_view bytes)
{
    if (bytes.empty()) {
        return true;  // and the block may not exist yet
    }
    if (!Reserve(bytes.size())) {
        return false;
    }
    // The bytes must not lie in this text's own block, which Reserve may just have moved.
    memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
}

// The caller now owns the block and releases it with FX_FREE; it has no terminator, so the size
// has to travel with it.
char *Text::Release(size_t *size)
{
    char *data = data_;
    *size = size_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return data;
}

void Text::Swap(Text &other)
{
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}

char *ShowForLog(const char *text, char *out)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char *c = text; *c; c++) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8, do not turn negative and pass for
        // control bytes. A newline, 0x0a, comes out as \x0a.
        auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7f || byte == '\\') {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = kHex[byte >> 4];
            *out++ = kHex[byte & 15];
        } else {
            *out++ = *c;
        }
    }
    *out = '\0';
    return out;
}

// Sized for the worst case, where each byte becomes four: three bytes of text get 13.
Shown::Shown(const char *text)
    : shown_(static_cast<char *>(FX_ALLOC(strlen(text) * kShownGrowth + 1)))
{
    if (shown_) {
        ShowForLog(text, shown_);
    }
}

Shown::~Shown()
{
    KeepErrno kept;
    FX_FREE(shown_);
}

namespace {

ssize_t TextWrite(void *cookie, const void *bytes, size_t size)
{
    bool appended = static_cast<Text *>(cookie)->Append({static_cast<const char *>(bytes), size});
    // The whole size or -1, with no short counts; Encode learns of the failure through its stream.
    return appended ? static_cast<ssize_t>(size) : -1;
}

struct TextReader {
    std::string_view bytes;
    size_t position;
};

ssize_t TextRead(void *cookie, void *out, size_t size)
{
    auto *reader = static_cast<TextReader *>(cookie);
    // position never passes the end, so the count falls to 0 there, which ends the input: 10 bytes
    // read by fours give 4, 4, 2, 0.
    size_t count = std::min(size, reader->bytes.size() - reader->position);
    memcpy(out, reader->bytes.data() + reader->position, count);
    reader->position += count;
    return static_cast<ssize_t>(count);
}

}  // namespace

bool Encode(HashMap *tree, Text &text)
{
    Io *io = IoCreate(&text, IoFunctions{nullptr, TextWrite, nullptr, nullptr});
    if (!io) {
        errno = ENOMEM;
        return false;
    }
    Stream *stream = StreamIo(io);
    if (!stream) {
        // Needed only here: once the stream exists, closing it takes care of io too.
        IoClose(io);
        errno = ENOMEM;
        return false;
    }
    // Without the flush, bytes still buffered in the stream could fail to reach text after success
    // was decided. A failure may leave part of the encoding in text.
    bool encoded = JsonEncode(tree, stream, -1) >= 0 && StreamFlush(stream) == 0 &&
                   !StreamError(stream);
    StreamClose(stream);
    if (!encoded) {
        errno = ENOMEM;
    }
    return encoded;
}

namespace {

HashMap *DecodeOnce(std::string_view bytes)
{
    TextReader reader{bytes, 0};
    Io *io = IoCreate(&reader, IoFunctions{TextRead, nullptr, nullptr, nullptr});
    Stream *stream = io ? StreamIo(io) : nullptr;
    if (!stream) {
        IoClose(io);
        errno = ENOMEM;
        return nullptr;
    }
    // Reading memory fails in no other way: a decoder that ran out of memory has left ENOMEM
    // (as the system's allocator does), and any other failure is the text's.
    errno = 0;
    HashMap *tree = JsonDecode(stream);
    int error = errno == ENOMEM ? ENOMEM : EILSEQ;
    StreamClose(stream);
    if (!tree) {
        errno = error;
    }
    return tree;
}

}  // namespace

HashMap *Decode(std::string_view bytes)
{
    // The decoder does not say why it failed, so a failure is tried once more: a text that
    // holds no object fails again, while a shortage of memory may have passed.
    HashMap *tree = DecodeOnce(bytes);
    return tree ? tree : DecodeOnce(bytes);
}

}  // namespace fendralix::engine
