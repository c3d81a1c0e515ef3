// The HTTP codecs' pieces shared by the server and the client. Defined in src/Http/Codec.cpp.
#pragma once

#include <Fendralix/HashMap.h>
#include <Fendralix/Stream.h>

#include "internal/Stream.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fendralix::internal {

// Releases every value of a parameter or header map with MemoryFree, then the map. Null
// does nothing.
void HttpMapFree(HashMap *map);

// Grows a line buffer the way the header reader does (doubling from 128 bytes); for
// StreamReadLine.
bool HttpReserveLine(char **line, size_t *capacity, size_t needed);

// What the server's head reader learns of a request's framing while it reads the header block
// strictly: every line must then be a well-formed field line (RFC 9112), and the fields that
// decide where the request ends must agree with each other.
struct HttpFraming {
    bool malformed = false;  // a line that is no field line, or a field that contradicts another
    unsigned hosts = 0;      // Host lines
    bool hasLength = false;  // a Content-Length, all of them with the same value
    uint64_t length = 0;
    bool transferEncoding = false;
    bool close = false;      // Connection: close
    bool keepAlive = false;  // Connection: keep-alive
    bool expectContinue = false;
};

// Whether text equals lower (a lower-case word) when its letters are folded to lower case.
bool HttpEqualsFolded(std::string_view text, std::string_view lower);
// A Content-Length value: digits only, within 64 bits; false otherwise.
bool HttpParseLength(std::string_view text, uint64_t *length);
// Whether a comma-separated field value (Connection: close, keep-alive) names token, a
// lower-case word, in any case, around optional spaces and tabs.
bool HttpListHasToken(std::string_view list, std::string_view token);

// Reads one header block from a stream into a header map, as HttpParseHeaders does, within
// the same limits; unlike it, a read that fails (EAGAIN from a TLS stream, a receive timeout)
// loses nothing: the lines stored so far and the bytes of the line under way are kept, and
// calling Read again, after StreamClearError, goes on where the failed read stopped. The
// reader owns the map until Take; whatever it still holds goes with it.
class HttpHeaderReader {
public:
    enum class Result {
        kBlankLine,  // the blank line ending the block was read: Take the map
        kEnd,        // the stream ended before a blank line: Take the map (a line the end cut
                     // short is in it)
        kFailed,     // a read failed, errno as the stream left it: Read again to go on
        kTooLarge,   // a line or the block is beyond its limit (errno EMSGSIZE)
        kNoMemory    // memory is exhausted (errno ENOMEM); the reader is spent
    };

    HttpHeaderReader() = default;
    // Strict: every line is checked and the framing fields are recorded in *framing, which
    // must outlive the reader. A line that is no field line, or contradicts an earlier one,
    // ends the block there as a blank line would, with framing->malformed set.
    explicit HttpHeaderReader(HttpFraming *framing) : framing_(framing) {}
    ~HttpHeaderReader();

    HttpHeaderReader(const HttpHeaderReader &) = delete;
    HttpHeaderReader &operator=(const HttpHeaderReader &) = delete;

    // Reads lines until the block ends or a read fails. stream must not be null.
    Result Read(Stream *stream);
    // The map read so far, now the caller's (null when none could be made); the reader
    // starts afresh.
    HashMap *Take();
    // The bytes of the block read so far, complete lines and the blank line included.
    size_t BlockBytes() const { return blockBytes_; }

private:
    bool Check(char *line, size_t length);

    HttpFraming *framing_ = nullptr;
    HashMap *map_ = nullptr;
    LineBuffer line_;
    size_t blockBytes_ = 0;
};

}  // namespace fendralix::internal
