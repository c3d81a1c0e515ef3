// libFuzzer target for JSON texts of known length: every input is decoded with
// JsonDecodeText from a block of exactly its length (so reading past it is caught) and must
// give the tree JsonDecode gives from a stream over the same bytes exactly when nothing but
// whitespace follows the object there. What decodes must encode with JsonEncodeText, compact
// and pretty, to a terminated text of the length it reports that decodes to an equal tree,
// floats bit for bit; no input may leave a tracked block behind.
#include <Fendralix/Json.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>

#include "FuzzCheck.hpp"
#include "support/JsonTrees.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

void Check(bool condition, const char *what)
{
    fendralix::fuzz::Check(condition, "JsonTextFuzz", what);
}

bool SameObjects(const HashMap *a, const HashMap *b)
{
    return fendralix::test::SameObjects(a, b, fendralix::test::SameBits);
}

bool IsSpace(int byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

// JsonDecode from a stream over the bytes, and whether nothing but whitespace followed.
HashMap *DecodeFromStream(const std::string &input, bool *onlySpaceAfter)
{
    Stream *stream = StreamMemoryReader(input.data(), input.size());
    Check(stream != nullptr, "cannot open a reader");
    HashMap *object = JsonDecode(stream);
    std::string rest;
    char buffer[256];
    ssize_t n;
    while ((n = StreamRead(stream, buffer, sizeof(buffer))) > 0) {
        rest.append(buffer, static_cast<size_t>(n));
    }
    StreamClose(stream);
    *onlySpaceAfter = true;
    for (char byte : rest) {
        *onlySpaceAfter = *onlySpaceAfter && IsSpace(static_cast<unsigned char>(byte));
    }
    return object;
}

HashMap *DecodeText(const std::string &text)
{
    auto exact = std::make_unique<char[]>(text.size() ? text.size() : 1);
    memcpy(exact.get(), text.data(), text.size());
    return JsonDecodeText(exact.get(), text.size());
}

void Run(const std::string &input)
{
    bool onlySpaceAfter = false;
    HashMap *fromStream = DecodeFromStream(input, &onlySpaceAfter);
    HashMap *fromText = DecodeText(input);
    Check((fromText != nullptr) == (fromStream != nullptr && onlySpaceAfter),
          "the text decodes unlike the stream");
    Check(!fromText || SameObjects(fromText, fromStream), "the text gives another tree");
    if (fromText) {
        for (int level : {-1, 0}) {
            size_t length = 0;
            char *text = JsonEncodeText(fromText, level, &length);
            Check(text != nullptr, "a decoded tree does not encode");
            Check(strlen(text) == length, "the length is not the text's");
            HashMap *back = JsonDecodeText(text, length);
            Check(back && SameObjects(fromText, back), "the encoded text decodes to another tree");
            JsonFree(back);
            FX_FREE(text);
        }
    }
    JsonFree(fromText);
    JsonFree(fromStream);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return fendralix::fuzz::StartAllocator("JsonTextFuzz");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    fendralix::fuzz::RunWithoutLeaks("JsonTextFuzz", [&] { Run(input); });
    return 0;
}
