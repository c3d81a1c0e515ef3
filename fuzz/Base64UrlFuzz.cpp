// libFuzzer target for the URL-safe Base64 decoder: every input is decoded as a text read
// from a block of exactly its length (so reading past it is caught) and compared with a plain
// decoder written a character at a time, which must accept the same texts and give the same
// bytes. Whatever decodes must encode back to the very same text (one spelling per byte
// string), the input's bytes must survive encoding and decoding unchanged, and no input may
// leave a tracked block behind.
#include <Fendralix/Base64.h>
#include <Fendralix/Memory.h>

#include "FuzzCheck.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

void Check(bool condition, const char *what)
{
    fendralix::fuzz::Check(condition, "Base64UrlFuzz", what);
}

int Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    return c == '-' ? 62 : c == '_' ? 63 : -1;
}

// Six bits a character, a byte out whenever eight have gathered; the bits left over at the
// end (none, two or four) must be zero, and a single character left over is no byte at all.
std::optional<std::string> Reference(const std::string &text)
{
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string bytes;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value = Value(static_cast<unsigned char>(c));
        if (value < 0) {
            return std::nullopt;
        }
        bits = bits << 6 | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>(bits >> count));
            bits &= (1u << count) - 1;
        }
    }
    if (bits != 0) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> Decode(const std::string &text)
{
    auto exact = std::make_unique<char[]>(text.size());
    memcpy(exact.get(), text.data(), text.size());
    size_t size = 0;
    unsigned char *bytes = Base64UrlDecode(exact.get(), text.size(), &size);
    if (!bytes) {
        return std::nullopt;
    }
    Check(bytes[size] == 0, "the bytes are not followed by a zero byte");
    std::string copy(reinterpret_cast<char *>(bytes), size);
    FX_FREE(bytes);
    return copy;
}

std::string Encode(const std::string &bytes)
{
    char *text = Base64UrlEncode(bytes.data(), bytes.size());
    Check(text != nullptr, "bytes do not encode");
    std::string copy(text);
    FX_FREE(text);
    return copy;
}

void Run(const std::string &input)
{
    std::optional<std::string> decoded = Decode(input);
    Check(decoded == Reference(input), "differs from the plain decoder");
    if (decoded) {
        Check(Encode(*decoded) == input, "decoded text does not encode to the same text");
    }
    Check(Decode(Encode(input)) == input, "the input does not survive encoding");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return fendralix::fuzz::StartAllocator("Base64UrlFuzz");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    fendralix::fuzz::RunWithoutLeaks("Base64UrlFuzz", [&] { Run(input); });
    return 0;
}
