// What a reader left in a stream, for tests of readers that must stop exactly where they
// should.
#pragma once

#include <Fendralix/Stream.h>

#include "internal/Stream.hpp"

#include <string>

namespace fendralix::test {

// Reads everything left unread in stream, every byte as its value, pushed back or not.
inline std::string Rest(Stream *stream)
{
    std::string rest;
    const unsigned char *data;
    size_t size;
    while (internal::StreamPeek(stream, &data, &size) == internal::StreamFill::kBytes) {
        rest.append(reinterpret_cast<const char *>(data), size);
        internal::StreamConsume(stream, size);
    }
    return rest;
}

}  // namespace fendralix::test
