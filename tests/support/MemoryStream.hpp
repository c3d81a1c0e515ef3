// Streams over memory for tests and benchmarks: one reading a given byte string, one
// capturing everything written. Both are plain Io backends made with IoCreate.
#pragma once

#include <Fendralix/Io.h>
#include <Fendralix/Stream.h>

#include <cstddef>
#include <string>

namespace fendralix::test {

// An Io reading bytes, each read handing out at most chunk bytes (0: as many as asked), then
// end of data. Seeking moves within the bytes. Null when the handle cannot be allocated.
Io *MemoryReaderIo(std::string bytes, size_t chunk = 0);
// An Io appending everything written to *captured, which must outlive it.
Io *MemoryWriterIo(std::string *captured);

// The same as Streams; close them with StreamClose. Null when they cannot be made.
Stream *MemoryReader(std::string bytes, size_t chunk = 0);
Stream *MemoryWriter(std::string *captured);

}  // namespace fendralix::test
