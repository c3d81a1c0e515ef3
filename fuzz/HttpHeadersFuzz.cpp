// libFuzzer target for header blocks: every input is read with HttpParseHeaders from a stream
// over it, in one read and byte by byte, and compared with a plain reading of the same bytes:
// the same entries, or the same refusal (EMSGSIZE), and the same bytes left unread. An input
// whose first byte is odd is also read repeated past 8 KiB, so that a line can pass its limit
// too (the block's limit of 64 KiB is left to the unit tests: reading that much for every
// input would slow the fuzzer tenfold).
#include <Fendralix/Http.h>
#include <Fendralix/Stream.h>

#include "FuzzCheck.hpp"
#include "support/HttpReference.hpp"
#include "support/MemoryStream.hpp"
#include "support/StreamRest.hpp"

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace {

void Check(bool condition, const char *what)
{
    fendralix::fuzz::Check(condition, "HttpHeadersFuzz", what);
}

void ReadAndCompare(const std::string &input, std::initializer_list<size_t> chunks)
{
    fendralix::test::ReferenceHeaderBlock expected = fendralix::test::ReferenceParseHeaders(input);
    for (size_t chunk : chunks) {
        Stream *stream = fendralix::test::MemoryReader(input, chunk);
        Check(stream != nullptr, "cannot open a reader");
        errno = 0;
        HashMap *map = HttpParseHeaders(stream);
        Check(map || errno == EMSGSIZE, "a failure other than a limit");
        Check(fendralix::test::ReleasedEntries(map) == expected.entries,
              "differs from a plain reading");
        Check(fendralix::test::Rest(stream) == input.substr(expected.consumed),
              "leaves other bytes unread");
        StreamClose(stream);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return fendralix::fuzz::StartAllocator("HttpHeadersFuzz");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    fendralix::fuzz::RunWithoutLeaks("HttpHeadersFuzz", [&] {
        ReadAndCompare(input, {0, 1});
        if (size > 0 && data[0] % 2 == 1) {
            ReadAndCompare(fendralix::fuzz::RepeatedPast(input, HTTP_HEADER_LINE_MAX), {0, 4093});
        }
    });
    return 0;
}
