// libFuzzer target for percent-decoding: every input, up to its first zero byte, is decoded
// from a block of exactly its size (so reading past the terminator is caught) and compared
// with the C library's own "%2X" conversion. What decodes must encode to text that decodes
// back to it, and the input itself must survive encoding and decoding unchanged.
#include <Fendralix/Http.h>
#include <Fendralix/Memory.h>

#include "FuzzCheck.hpp"
#include "support/HttpReference.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

void Check(bool condition, const char *what)
{
    fendralix::fuzz::Check(condition, "HttpUrlDecodeFuzz", what);
}

std::optional<std::string> Taken(char *text)
{
    if (!text) {
        return std::nullopt;
    }
    std::string copy(text);
    FX_FREE(text);
    return copy;
}

std::optional<std::string> Decode(const std::string &text)
{
    auto exact = std::make_unique<char[]>(text.size() + 1);
    memcpy(exact.get(), text.c_str(), text.size() + 1);
    return Taken(HttpUrlDecode(exact.get()));
}

void DecodeAndCompare(const std::string &text)
{
    std::optional<std::string> decoded = Decode(text);
    Check(decoded == fendralix::test::ReferenceUrlDecode(text),
          "differs from the \"%2X\" conversion");
    if (decoded) {
        Check(decoded->size() <= text.size(), "decoding lengthened the text");
        std::optional<std::string> encoded = Taken(HttpUrlEncode(decoded->c_str()));
        Check(encoded.has_value(), "decoded text does not encode");
        Check(Decode(*encoded) == decoded, "decoded text does not survive encoding");
    }
    std::optional<std::string> encoded = Taken(HttpUrlEncode(text.c_str()));
    Check(encoded.has_value(), "the input does not encode");
    Check(Decode(*encoded) == text, "the input does not survive encoding");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return fendralix::fuzz::StartAllocator("HttpUrlDecodeFuzz");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string bytes(reinterpret_cast<const char *>(data), size);
    std::string text = bytes.substr(0, bytes.find('\0'));
    fendralix::fuzz::RunWithoutLeaks("HttpUrlDecodeFuzz", [&] { DecodeAndCompare(text); });
    return 0;
}
