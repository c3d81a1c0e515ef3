// JSON to and from a text of known length, for bodies with a Content-Length: the stream
// encoder and decoder over streams in memory.
#include <Fendralix/Json.h>
#include <Fendralix/Stream.h>

#include <cerrno>

namespace {

// Whitespace as the decoder reads it: space, tab, line feed, vertical tab, form feed and
// carriage return.
bool IsSpace(int byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

// Whether nothing but whitespace is left to read.
bool OnlySpaceLeft(Stream *stream)
{
    int byte;
    while ((byte = StreamGetc(stream)) != -1) {
        if (!IsSpace(byte)) {
            return false;
        }
    }
    return StreamEof(stream);
}

}  // namespace

extern "C" {

HashMap *JsonDecodeText(const char *text, size_t length)
{
    if (!text) {
        errno = EINVAL;
        return nullptr;
    }
    Stream *stream = StreamMemoryReader(text, length);
    if (!stream) {
        return nullptr;
    }
    HashMap *object = JsonDecode(stream);
    if (object && !OnlySpaceLeft(stream)) {
        JsonFree(object);
        object = nullptr;
    }
    StreamClose(stream);
    return object;
}

char *JsonEncodeText(const HashMap *object, int level, size_t *length)
{
    if (!object) {
        errno = EINVAL;
        return nullptr;
    }
    Stream *stream = StreamMemoryWriter();
    if (!stream) {
        return nullptr;
    }
    // A write that failed (memory) may have lost bytes in the middle: no text then.
    char *text = nullptr;
    if (JsonEncode(object, stream, level) >= 0 && !StreamError(stream)) {
        text = StreamMemoryTake(stream, length);
    }
    StreamClose(stream);
    return text;
}

}  // extern "C"
