// libFuzzer target for query strings: every input, up to its first zero byte, is decoded from
// a block of exactly its size and compared with a plain split of the text whose pieces are
// decoded by the C library's own "%2X" conversion.
#include <Fendralix/Http.h>

#include "FuzzCheck.hpp"
#include "support/HttpReference.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

void DecodeAndCompare(const std::string &query)
{
    auto exact = std::make_unique<char[]>(query.size() + 1);
    memcpy(exact.get(), query.c_str(), query.size() + 1);
    fendralix::fuzz::Check(fendralix::test::ReleasedEntries(HttpParamDecode(exact.get())) ==
                               fendralix::test::ReferenceParamDecode(query),
                           "HttpParamDecodeFuzz", "differs from a plain split");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return fendralix::fuzz::StartAllocator("HttpParamDecodeFuzz");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string bytes(reinterpret_cast<const char *>(data), size);
    std::string query = bytes.substr(0, bytes.find('\0'));
    fendralix::fuzz::RunWithoutLeaks("HttpParamDecodeFuzz", [&] { DecodeAndCompare(query); });
    return 0;
}
