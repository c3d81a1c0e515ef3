// libFuzzer target for the JSON decoder: every input is decoded with JsonValueDecode and
// JsonDecode, from one read and byte by byte, to the same value. What decodes must encode,
// compact and pretty, to text that decodes to an equal tree, floats bit for bit, and must
// copy and merge into an equal tree; no input may leave a tracked block behind. Any breach
// aborts, which the fuzzer reports as a crash.
#include <Fendralix/Json.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>

#include "FuzzCheck.hpp"
#include "support/JsonTrees.hpp"
#include "support/MemoryStream.hpp"

#include <cstdint>
#include <string>

namespace {

void Check(bool condition, const char *what)
{
    fendralix::fuzz::Check(condition, "JsonFuzz", what);
}

bool Same(const JsonValue *a, const JsonValue *b)
{
    return fendralix::test::SameTree(a, b, fendralix::test::SameBits);
}

bool SameObjects(const HashMap *a, const HashMap *b)
{
    return fendralix::test::SameObjects(a, b, fendralix::test::SameBits);
}

std::string Encode(const JsonValue *value, int level)
{
    std::string text;
    Stream *stream = fendralix::test::MemoryWriter(&text);
    Check(stream != nullptr, "cannot open a writer");
    ssize_t count = JsonEncodeValue(value, stream, level);
    StreamClose(stream);
    Check(count == static_cast<ssize_t>(text.size()), "the encoder's count is wrong");
    return text;
}

void RoundTrip(const JsonValue *value)
{
    for (int level : {-1, 0}) {
        std::string text = Encode(value, level);
        Stream *stream = fendralix::test::MemoryReader(text);
        JsonValue *back = JsonValueDecode(stream);
        StreamClose(stream);
        Check(back != nullptr, "encoded text does not decode");
        Check(Same(value, back), "encoded text decodes to another tree");
        JsonValueFree(back);
    }
}

void CopyAndMerge(const HashMap *object)
{
    HashMap *copy = JsonDuplicate(object);
    Check(copy && SameObjects(object, copy), "a copy differs");
    JsonMerge(copy, object);
    Check(SameObjects(object, copy), "merging into a copy changed it");
    JsonFree(copy);
}

void DecodeEveryWay(const std::string &input)
{
    JsonValue *whole = nullptr;  // the value decoded from one read
    for (size_t chunk : {0, 1}) {
        Stream *stream = fendralix::test::MemoryReader(input, chunk);
        JsonValue *value = JsonValueDecode(stream);
        StreamClose(stream);
        if (value) {
            RoundTrip(value);
        }
        // Tokens read in place and tokens read byte by byte give the same value.
        if (chunk == 0) {
            whole = JsonValueDuplicate(value);
            Check((whole != nullptr) == (value != nullptr), "a copy failed");
        } else {
            Check((whole != nullptr) == (value != nullptr) && (!whole || Same(whole, value)),
                  "reading byte by byte decodes another value");
            JsonValueFree(whole);
        }

        stream = fendralix::test::MemoryReader(input, chunk);
        HashMap *object = JsonDecode(stream);
        StreamClose(stream);
        Check((object != nullptr) == (JsonValueType(value) == JSON_OBJECT),
              "JsonDecode and JsonValueDecode disagree");
        if (object) {
            Check(SameObjects(object, JsonValueAsObject(value)), "the two decodes differ");
            CopyAndMerge(object);
        }
        JsonFree(object);
        JsonValueFree(value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return fendralix::fuzz::StartAllocator("JsonFuzz");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fendralix::fuzz::RunWithoutLeaks("JsonFuzz", [&] {
        DecodeEveryWay(std::string(reinterpret_cast<const char *>(data), size));
    });
    return 0;
}
