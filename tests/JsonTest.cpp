/*
 * Checks a JSON library built on HashMap, Array and Stream: its value constructors, encoder,
 * decoder, path access, merge and fixed-length text functions. Most tests build or decode a tree,
 * pass it through one or two library calls, and compare the outcome as Canonical text, as encoded
 * bytes or node by node with Equal. Trees are held by Value and Object, which release them through
 * the library, so a test hands over ownership only where it calls release or passes a builder's
 * result on. Fixture folders feed the parameterized cases, generators with fixed seeds supply
 * random numbers and trees, and the JsonChaos tests repeat an operation while allocations fail.
 */
#include <Fendralix/Array.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Json.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>
#include <gtest/gtest.h>

#include "internal/Stream.hpp"
#include "support/Chaos.hpp"
#include "support/CommaLocale.hpp"
#include "support/FixtureCases.hpp"
#include "support/JsonTrees.hpp"
#include "support/MemoryStream.hpp"
#include "support/ScriptedIo.hpp"
#include "support/StreamRest.hpp"
#include "support/TempDir.hpp"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using fendralix::test::CommaLocale;
using fendralix::test::ExpectAllocationFailuresHandled;
using fendralix::test::Fixture;
using fendralix::test::FixtureName;
using fendralix::test::FixturesIn;
using fendralix::test::IoStep;
using fendralix::test::MemberCount;
using fendralix::test::MemoryReader;
using fendralix::test::MemoryWriter;
using fendralix::test::OpenShaped;
using fendralix::test::ReadFile;
using fendralix::test::Rest;
using fendralix::test::ScriptedIo;
using fendralix::test::Shape;
using fendralix::test::kShapes;

namespace {

struct ValueDeleter {
    void operator()(JsonValue *value) const { JsonValueFree(value); }
};
// Releases a map together with its member values, which is why a bare HashMapFree is not used
// here. The tests therefore never wrap in Object a map that a JsonValue has already adopted; both
// owners would release it.
struct ObjectDeleter {
    void operator()(HashMap *object) const { JsonFree(object); }
};
using Value = std::unique_ptr<JsonValue, ValueDeleter>;
using Object = std::unique_ptr<HashMap, ObjectDeleter>;

// A stream over bytes for the length of one expression or block.
struct Input {
    // The chunk goes to MemoryReader unchanged. StopsAtTheEndOfTheValueAcrossReads passes 1, 2, 4
    // and 5 to move the points where one read ends and the next begins.
    explicit Input(std::string bytes, size_t chunk = 0)
        : stream(MemoryReader(std::move(bytes), chunk))
    {
    }
    // Closing here means a tree decoded from this input outlives its stream, so the tests also
    // show that decoded values do not lean on the stream's buffer.
    ~Input() { StreamClose(stream); }
    // Copies are ruled out because two of them would close the same stream.
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    // Takes whatever the decoder left unread, so it consumes the stream and gives a meaningful
    // answer once, after the decode. The call is qualified because the plain name would find this
    // member again.
    std::string Rest() { return fendralix::test::Rest(stream); }

    Stream *stream;
};

// Decodes the first value of the text; a failed decode gives an empty pointer. Bytes after that
// value go unnoticed here, so tests that care about them use Input and look at the rest. The
// returned pointer is built before input is destroyed, hence the stream closes only after the
// decode.
Value DecodeValue(const std::string &text)
{
    Input input(text);
    return Value(JsonValueDecode(input.stream));
}

// Like DecodeValue, but through the entry point that accepts only an object at the top: "[1]"
// gives an empty pointer.
Object DecodeObject(const std::string &text)
{
    Input input(text);
    return Object(JsonDecode(input.stream));
}

// The text an encoder call writes, checked against the count it returns.
template <typename Write>
std::string Written(Write write)
{
    // The writer is given the address of this string, so the string has to outlive the stream, and
    // the stream is closed before the bytes are looked at: until then some may still be waiting in
    // the stream.
    std::string captured;
    Stream *stream = MemoryWriter(&captured);
    ssize_t count = write(stream);
    StreamClose(stream);
    // This has to be an EXPECT: the fatal ASSERT macros return without a value and so do not
    // compile in a function that returns a string.
    EXPECT_EQ(count, static_cast<ssize_t>(captured.size())) << captured;
    return captured;
}

// A negative level asks for compact text on one line; zero or more asks for pretty text whose
// closing bracket is indented by that many spaces.
std::string Encode(const JsonValue *value, int level = -1)
{
    return Written([&](Stream *stream) { return JsonEncodeValue(value, stream, level); });
}

std::string Encode(const HashMap *object, int level = -1)
{
    return Written([&](Stream *stream) { return JsonEncode(object, stream, level); });
}

std::vector<std::string> SortedKeys(const HashMap *object)
{
    std::vector<std::string> keys;
    // The position of the pass lives in this local, not in the map. That leaves the map's own
    // cursor alone, works on a const map, and lets CanonicalObject go through nested maps while an
    // outer pass is still in use.
    size_t cursor = 0;
    const char *key;
    void *member;
    while (HashMapIterateReentrant(object, &key, &member, &cursor)) {
        keys.emplace_back(key);
    }
    // The map hands out members in slot order, which depends on how it was built. Sorting makes
    // two maps with the same members give the same list; std::string compares bytes as unsigned,
    // so non-ASCII keys come after ASCII ones.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The pointer is borrowed: the map still owns the member, and it must not be used after the map or
// that entry is gone.
JsonValue *Member(const HashMap *object, const char *key)
{
    return static_cast<JsonValue *>(HashMapGet(object, key));
}

// Borrowed in the same way from the array that the value holds.
JsonValue *Element(const JsonValue *array, size_t index)
{
    return static_cast<JsonValue *>(ArrayGet(JsonValueAsArray(array), index));
}

// A canonical text of a tree, written independently of the encoder: members sorted by key,
// floats in their shortest round-trip form with a point, strings escaped only where JSON
// needs it. Fixture files hold trees in this form.
void Canonical(const JsonValue *value, std::string *out);

// Stops at the first zero byte, as the library's strings are C strings. A slash stays as it is
// here, while the encoder writes it as "\/", so Canonical text and encoded text are not
// interchangeable even for the same tree.
void CanonicalString(const char *text, std::string *out)
{
    *out += '"';
    for (const char *at = text; *at; at++) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, pass the
        // test for less than 0x20 and come out as bogus escapes. With it, 0xc3 is 195 and is
        // copied through.
        auto byte = static_cast<unsigned char>(*at);
        switch (byte) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        default:
            if (byte < 0x20) {
                char hex[8];
                snprintf(hex, sizeof(hex), "\\u%04x", byte);
                *out += hex;
            } else {
                *out += static_cast<char>(byte);
            }
        }
    }
    *out += '"';
}

void CanonicalObject(const HashMap *object, std::string *out)
{
    *out += '{';
    bool first = true;
    // Going by sorted keys makes the text independent of slot order: a map that encodes as
    // {"b":[true,null],"a":1} is written here as {"a":1,"b":[true,null]}. Each member is then
    // looked up again by its key.
    for (const std::string &key : SortedKeys(object)) {
        if (!first) {
            *out += ',';
        }
        first = false;
        CanonicalString(key.c_str(), out);
        *out += ':';
        Canonical(Member(object, key.c_str()), out);
    }
    *out += '}';
}

// Recurses once per level of nesting, so it suits trees within the decoder's bound. The trees
// built far deeper with Nest are only freed, copied or encoded, and never come through here.
void Canonical(const JsonValue *value, std::string *out)
{
    switch (JsonValueType(value)) {
    case JSON_NULL:
        *out += "null";
        break;
    case JSON_BOOLEAN:
        *out += JsonValueAsBoolean(value) ? "true" : "false";
        break;
    case JSON_INTEGER:
        *out += std::to_string(JsonValueAsInteger(value));
        break;
    case JSON_FLOAT: {
        char text[64];
        // Called without a precision, std::to_chars gives the shortest text that reads back as the
        // same double and pays no attention to the locale, so the expected text does not rest on
        // printf or on the encoder under test.
        auto result = std::to_chars(text, text + sizeof(text), JsonValueAsFloat(value));
        std::string number(text, result.ptr);
        // A whole number comes out of to_chars without a point, so 20.0 gives "20" and becomes
        // "20.0", which keeps a float apart from the integer 20. Text that already has a point or
        // an exponent is left alone, and the letter n catches "inf" and "nan".
        if (number.find_first_of(".en") == std::string::npos) {
            number += ".0";
        }
        *out += number;
        break;
    }
    case JSON_STRING:
        CanonicalString(JsonValueAsString(value), out);
        break;
    case JSON_ARRAY: {
        *out += '[';
        Array *array = JsonValueAsArray(value);
        for (size_t i = 0; i < ArraySize(array); i++) {
            if (i > 0) {
                *out += ',';
            }
            Canonical(static_cast<JsonValue *>(ArrayGet(array, i)), out);
        }
        *out += ']';
        break;
    }
    case JSON_OBJECT:
        CanonicalObject(JsonValueAsObject(value), out);
        break;
    }
}

std::string Canonical(const JsonValue *value)
{
    std::string out;
    Canonical(value, &out);
    return out;
}

std::string Canonical(const HashMap *object)
{
    std::string out;
    CanonicalObject(object, &out);
    return out;
}

bool Equal(const JsonValue *a, const JsonValue *b)
{
    return fendralix::test::SameTree(a, b, fendralix::test::SameBits);
}

bool EqualObjects(const HashMap *a, const HashMap *b)
{
    return fendralix::test::SameObjects(a, b, fendralix::test::SameBits);
}

// Builders for trees in tests.
HashMap *ObjectOf(std::initializer_list<std::pair<const char *, JsonValue *>> members)
{
    HashMap *object = HashMapCreate();
    for (const auto &[key, member] : members) {
        // HashMapSet hands back the value the key held before. With distinct keys that is null,
        // which JsonValueFree accepts; if a key is listed twice, the earlier value is released
        // here instead of leaking. The members themselves now belong to the map.
        JsonValueFree(static_cast<JsonValue *>(HashMapSet(object, key, member)));
    }
    return object;
}

// Takes over the elements and returns a value that owns the array; an empty list gives an empty
// array. The builders do not check allocations because they run only as set-up, outside the
// callbacks in which memory is made to fail.
JsonValue *ArrayOf(std::initializer_list<JsonValue *> elements)
{
    Array *array = ArrayCreate();
    for (JsonValue *element : elements) {
        ArrayAdd(array, element);
    }
    return JsonValueArray(array);
}

// Nests count arrays (or objects under key "k", alternating when mixed) around an innermost
// integer, without recursion.
JsonValue *Nest(size_t count, bool mixed)
{
    JsonValue *value = JsonValueInteger(7);
    for (size_t i = 0; i < count; i++) {
        // The innermost wrapper has i equal to 0 and is thus an array even when mixed. Nest(3,
        // true) gives 7, then [7], then {"k":[7]}, then [{"k":[7]}].
        if (mixed && i % 2) {
            value = JsonValueObject(ObjectOf({{"k", value}}));
        } else {
            value = ArrayOf({value});
        }
    }
    return value;
}

std::string Repeat(const std::string &text, size_t count)
{
    std::string out;
    out.reserve(text.size() * count);
    for (size_t i = 0; i < count; i++) {
        out += text;
    }
    return out;
}

std::string DataPath(const std::string &name)
{
    return std::string(FX_SHARED_DATA_DIR) + "/" + name;
}

// ---------------------------------------------------------------------------------------
// The value model

TEST(JsonValue, ConstructorsAndAccessors)
{
    Value integer(JsonValueInteger(INT64_MIN));
    Value number(JsonValueFloat(2.5));
    // Any non-zero argument has to be stored as 1: the loop below expects JsonValueAsBoolean to
    // give 1 here, not 42.
    Value yes(JsonValueBoolean(42));
    Value no(JsonValueBoolean(0));
    Value nothing(JsonValueNull());
    Value text(JsonValueString("text"));
    Value list(JsonValueArray(ArrayCreate()));
    Value object(JsonValueObject(HashMapCreate()));

    // Rows borrow the pointers, and the checks below compare them by identity, so each accessor
    // has one row where it must give its real content. The last row stands for a null pointer,
    // which has to report the type JSON_NULL.
    struct Row {
        const JsonValue *value;
        JsonType type;
    } rows[] = {
        {integer.get(), JSON_INTEGER}, {number.get(), JSON_FLOAT}, {yes.get(), JSON_BOOLEAN},
        {no.get(), JSON_BOOLEAN},      {nothing.get(), JSON_NULL}, {text.get(), JSON_STRING},
        {list.get(), JSON_ARRAY},      {object.get(), JSON_OBJECT}, {nullptr, JSON_NULL},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(JsonValueType(row.value), row.type);
        // Every accessor answers its empty result for every other type and for null.
        EXPECT_EQ(JsonValueAsInteger(row.value), row.value == integer.get() ? INT64_MIN : 0);
        // There is no conversion between number types: the integer row has to read as 0.0 here,
        // just as the float row has to read as 0 through the integer accessor.
        EXPECT_EQ(JsonValueAsFloat(row.value), row.value == number.get() ? 2.5 : 0.0);
        EXPECT_EQ(JsonValueAsBoolean(row.value), row.value == yes.get() ? 1 : 0);
        EXPECT_EQ(JsonValueAsString(row.value) != nullptr, row.value == text.get());
        EXPECT_EQ(JsonValueAsArray(row.value) != nullptr, row.value == list.get());
        EXPECT_EQ(JsonValueAsObject(row.value) != nullptr, row.value == object.get());
    }
    EXPECT_STREQ(JsonValueAsString(text.get()), "text");
}

TEST(JsonValue, NullArgumentsGiveNull)
{
    // Wrapping a null container gives null rather than an empty object or array, so the failed
    // creation of a map or array can be passed on and still be noticed at the end.
    EXPECT_EQ(JsonValueObject(nullptr), nullptr);
    EXPECT_EQ(JsonValueArray(nullptr), nullptr);
    EXPECT_EQ(JsonValueString(nullptr), nullptr);
    EXPECT_EQ(JsonValueDuplicate(nullptr), nullptr);
    EXPECT_EQ(JsonDuplicate(nullptr), nullptr);
    // Releasing null must do nothing. Many tests rely on it by freeing the result of HashMapSet or
    // JsonSet directly, which is null when the key was new.
    JsonValueFree(nullptr);
    JsonFree(nullptr);
}

TEST(JsonValue, StringHoldsACopy)
{
    char text[] = "before";
    Value value(JsonValueString(text));
    // Changes the caller's buffer after construction; a value that had kept the pointer would now
    // read "Xefore".
    text[0] = 'X';
    EXPECT_STREQ(JsonValueAsString(value.get()), "before");
    EXPECT_NE(JsonValueAsString(value.get()), text);
}

TEST(JsonValue, ContainersAreAdoptedAndReleasedWithTheValue)
{
    // The leak check after the test shows that the map, the array and everything in them
    // went with the values.
    HashMap *map = ObjectOf({{"s", JsonValueString("x")}, {"n", JsonValueNull()}});
    Value object(JsonValueObject(map));
    // The same pointer has to come back: the value takes over the container itself and makes no
    // copy. From here on the map must not be freed separately.
    EXPECT_EQ(JsonValueAsObject(object.get()), map);
    Array *array = ArrayCreate();
    ArrayAdd(array, JsonValueString("y"));
    Value list(JsonValueArray(array));
    EXPECT_EQ(JsonValueAsArray(list.get()), array);
}

TEST(JsonValue, DuplicateSharesNothing)
{
    Value source(JsonValueObject(
        ObjectOf({{"list", ArrayOf({JsonValueString("a"), JsonValueFloat(0.5), JsonValueNull()})},
                  {"inner", JsonValueObject(ObjectOf({{"t", JsonValueBoolean(1)}}))},
                  {"n", JsonValueInteger(-3)}})));
    Value copy(JsonValueDuplicate(source.get()));
    // Fatal on purpose, since the lines below follow members of both trees and would go through
    // null pointers if the copy were incomplete.
    ASSERT_TRUE(Equal(source.get(), copy.get()));
    HashMap *from = JsonValueAsObject(source.get());
    HashMap *to = JsonValueAsObject(copy.get());
    EXPECT_NE(from, to);
    EXPECT_NE(Member(from, "list"), Member(to, "list"));
    EXPECT_NE(JsonValueAsString(Element(Member(from, "list"), 0)),
              JsonValueAsString(Element(Member(to, "list"), 0)));
    // The text is taken while the source still exists. After the reset, reading the copy touches
    // released memory if any node or string was shared, which a sanitizer or a wrong text would
    // show.
    std::string expected = Canonical(source.get());
    source.reset();
    EXPECT_EQ(Canonical(copy.get()), expected);

    // Copies the bare map through JsonDuplicate, the other entry point. The map passed in stays
    // owned by copy, while the new one is owned by bare.
    Object bare(JsonDuplicate(to));
    EXPECT_TRUE(EqualObjects(bare.get(), to));
}

TEST(JsonValue, FreeReleasesTreesOfAnyDepth)
{
    // Far deeper than the decoder accepts, and deeper than recursion could go.
    JsonValueFree(Nest(1000000, false));
    JsonValueFree(Nest(1000000, true));
    // Enters through JsonFree with a bare map instead of a value, and puts a shallow member beside
    // the deep one, so the release has to deal with both after it has gone down 300000 levels.
    HashMap *object = ObjectOf({{"deep", Nest(300000, true)}, {"flat", JsonValueNull()}});
    JsonFree(object);
}

TEST(JsonValue, FreeReleasesEveryMemberWhateverTheMapsCursor)
{
    // An application left a pass over the map's own cursor half done.
    HashMap *inner = ObjectOf({{"a", JsonValueString("1")}, {"b", JsonValueString("2")},
                               {"c", JsonValueString("3")}});
    HashMap *outer = ObjectOf({{"inner", JsonValueObject(inner)}, {"x", JsonValueString("x")},
                               {"y", JsonValueString("y")}});
    const char *key;
    void *member;
    // HashMapIterate takes no cursor argument and moves the one kept in the map. One step on each
    // map leaves both cursors past their first member, so a release that carried on from there
    // would lose that member.
    ASSERT_TRUE(HashMapIterate(inner, &key, &member));
    ASSERT_TRUE(HashMapIterate(outer, &key, &member));
    JsonFree(outer);  // the leak check shows whether anything was missed
}

TEST(JsonChaos, ConstructorsAndCopies)
{
    // The callback returns true only when the whole operation succeeded and false when an
    // allocation was refused, and it must leave nothing behind either way. The other JsonChaos
    // tests keep to the same contract.
    ExpectAllocationFailuresHandled([] {
        Value text(JsonValueString("abc"));
        if (!text) {
            return false;
        }
        HashMap *map = HashMapCreate();
        if (!map) {
            return false;
        }
        // Ownership of the map passes only if this succeeds. On success object releases the map,
        // so the free below belongs to the failure branch alone and would release it twice
        // anywhere else.
        Value object(JsonValueObject(map));
        if (!object) {
            HashMapFree(map);  // a refused map stays the caller's
            return false;
        }
        return true;
    });
    Value source(JsonValueObject(ObjectOf(
        {{"a", ArrayOf({JsonValueString("x"), JsonValueInteger(1), ArrayOf({})})},
         {"b", JsonValueObject(ObjectOf({{"c", JsonValueString("deep")}}))}})));
    ExpectAllocationFailuresHandled([&] {
        // A partial copy is allowed while memory runs out; a complete one only counts.
        Value copy(JsonValueDuplicate(source.get()));
        // A copy can be non-null and still lack members when an allocation failed half way, so the
        // test for null is not enough to call the run a success.
        return copy && Equal(copy.get(), source.get());
    });
}

// ---------------------------------------------------------------------------------------
// The encoder

TEST(JsonEncode, ExampleDocument)
{
    // Members come in the map's slot order, which puts b before a.
    Object document(ObjectOf(
        {{"a", JsonValueInteger(1)}, {"b", ArrayOf({JsonValueBoolean(1), JsonValueNull()})}}));
    EXPECT_EQ(Encode(document.get(), -1), R"({"b":[true,null],"a":1})");
    EXPECT_EQ(Encode(document.get(), 0), "{\n"
                                         "  \"b\": [\n"
                                         "    true,\n"
                                         "    null\n"
                                         "  ],\n"
                                         "  \"a\": 1\n"
                                         "}");
}

TEST(JsonEncode, EmptyContainers)
{
    Object empty(HashMapCreate());
    Value list(ArrayOf({}));
    // The level is a number of spaces. It applies to the closing bracket and not to the opening
    // one, which follows whatever was written before it: level 2 gives "{", a newline, two spaces
    // and "}". Any negative level means compact, hence -7 beside -1.
    struct Case {
        int level;
        const char *object;
        const char *array;
    } cases[] = {
        {-1, "{}", "[]"},
        {-7, "{}", "[]"},
        {0, "{\n}", "[\n]"},
        {2, "{\n  }", "[\n  ]"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Encode(empty.get(), c.level), c.object) << c.level;
        EXPECT_EQ(Encode(list.get(), c.level), c.array) << c.level;
    }
}

TEST(JsonEncode, NestedLevels)
{
    // Each nesting adds two spaces to the level. Starting from 4, the elements stand at 6, the
    // member "k" at 8, and the empty inner array closes at 8 because it was opened at that level,
    // while the outer bracket closes at 4.
    Value value(ArrayOf({JsonValueObject(ObjectOf({{"k", ArrayOf({})}})), JsonValueInteger(2)}));
    EXPECT_EQ(Encode(value.get(), 4), "[\n"
                                      "      {\n"
                                      "        \"k\": [\n"
                                      "        ]\n"
                                      "      },\n"
                                      "      2\n"
                                      "    ]");
    EXPECT_EQ(Encode(value.get(), -1), R"([{"k":[]},2])");
}

TEST(JsonEncode, Scalars)
{
    // The table holds raw owning pointers. The loop below frees each one after its two encodings,
    // so a new row needs no clean-up of its own, and a value must not appear in two rows.
    struct Case {
        JsonValue *value;
        const char *text;
    } cases[] = {
        {JsonValueNull(), "null"},
        {JsonValueBoolean(1), "true"},
        {JsonValueBoolean(0), "false"},
        {JsonValueInteger(0), "0"},
        {JsonValueInteger(-1), "-1"},
        {JsonValueInteger(1234567890123), "1234567890123"},
        {JsonValueInteger(INT64_MAX), "9223372036854775807"},
        {JsonValueInteger(INT64_MIN), "-9223372036854775808"},
        // Six decimals where they read back as the same double, else the fewest digits that
        // do, always in fixed notation with a point.
        {JsonValueFloat(0.1), "0.100000"},
        {JsonValueFloat(1e-7), "0.0000001"},
        {JsonValueFloat(-1e-7), "-0.0000001"},
        {JsonValueFloat(-0.0), "-0.000000"},
        {JsonValueFloat(1.0), "1.000000"},
        {JsonValueFloat(-65.613616999999977), "-65.61361699999998"},
        {JsonValueFloat(-65.613617), "-65.613617"},
        {JsonValueFloat(3.141592653589793), "3.141592653589793"},
        {JsonValueFloat(19.9999999), "19.9999999"},
        {JsonValueFloat(0.0000005), "0.0000005"},  // just below half a millionth
        {JsonValueFloat(0.0078125), "0.0078125"},  // exactly half: "%f" gives 0.007812
        {JsonValueFloat(0.0234375), "0.0234375"},
        {JsonValueFloat(0.5), "0.500000"},
        {JsonValueFloat(1.0 / 3), "0.3333333333333333"},
        {JsonValueFloat(4294967296.0000005), "4294967296.000001"},  // "%f" reads back
        {JsonValueFloat(17592186044415.5), "17592186044415.500000"},
        {JsonValueFloat(17592186044416.0), "17592186044416.000000"},
        {JsonValueFloat(1e20), "100000000000000000000.000000"},
        {JsonValueFloat(1e-20), "0.00000000000000000001"},
        {JsonValueFloat(-1.5e-10), "-0.00000000015"},
        {JsonValueFloat(INFINITY), "null"},
        {JsonValueFloat(-INFINITY), "null"},
        {JsonValueFloat(NAN), "null"},
        {JsonValueString(""), R"("")"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Encode(c.value), c.text);
        EXPECT_EQ(Encode(c.value, 0), c.text) << "scalars look the same when pretty";
        JsonValueFree(c.value);
    }
    Value huge(JsonValueFloat(-1.7976931348623157e308));
    std::string text = Encode(huge.get());
    // One sign, 309 digits before the point, and ".000000": 317 characters in all, since six
    // decimals already read back for a number this large.
    EXPECT_EQ(text.size(), 1 + 309 + 7u);
    EXPECT_EQ(text.substr(0, 6), "-17976");
    EXPECT_EQ(text.substr(text.size() - 7), ".000000");
    // The smallest doubles take all their zeros after the point.
    Value tiny(JsonValueFloat(4.9e-324));
    // The shortest digits of the smallest subnormal are a single 5, not 49: 5e-324 already reads
    // back as it. In fixed notation that is 323 zeros after the point and then the 5 in the 324th
    // place.
    EXPECT_EQ(Encode(tiny.get()), "0." + std::string(323, '0') + "5");
    Value smallestNormal(JsonValueFloat(-2.2250738585072014e-308));
    // The first significant digit of 2.2250738585072014e-308 stands in the 308th decimal place, so
    // 307 zeros come before its 17 digits.
    EXPECT_EQ(Encode(smallestNormal.get()), "-0." + std::string(307, '0') + "22250738585072014");
}

// The fewest significant digits of a decimal that reads back as number, found with the C
// library alone: the nearest decimal of each length ("%.*e", exact) and, since the
// interval of a double at the bottom of its binade reaches less far below it than above,
// the decimals one unit to either side of it. *nearest is the nearest decimal of that length
// when it reads back itself, else empty.
int FewestDigits(double number, std::string *nearest)
{
    // Compares by value with ==, which does not tell 0.0 from -0.0. That is enough here, as the
    // caller gets this far only when "%f" did not read back, and for zero it does.
    auto readsBack = [&](const std::string &text) { return strtod(text.c_str(), nullptr) == number; };
    int fewest = 17;
    std::string found;
    // Starts at 17 significant digits, which always identify a double, so the first round succeeds
    // and fewest is valid from then on. Going down, each round that succeeds overwrites the result
    // with a shorter one.
    for (int count = 17; count >= 1; count--) {
        char text[64];
        // The precision counts the digits after the point, so count - 1 gives count digits in all.
        // For 0.0078125 a count of 5 gives 7.8125e-03, which reads back, while a count of 4 gives
        // 7.812e-03, which does not.
        snprintf(text, sizeof(text), "%.*e", count - 1, number);
        std::string exact = text;
        bool any = readsBack(exact);
        if (!any) {
            // Change the last digit by one either way: ".5e-3" stays well formed, and a carry
            // that would lengthen the digits is skipped.
            size_t e = exact.find('e');
            for (int delta : {-1, 1}) {
                std::string other = exact;
                size_t at = e - 1;
                int digit = other[at] - '0' + delta;
                // A last digit of 9 raised by one gives 10 and a 0 lowered by one gives -1; both
                // would need a carry into other digits, so they are passed over.
                if (digit < 0 || digit > 9) {
                    continue;
                }
                other[at] = static_cast<char>('0' + digit);
                any = any || readsBack(other);
            }
        }
        // A decimal with fewer digits is also one of this length with zeros added, so once no
        // candidate of a length reads back, shorter ones need not be tried.
        if (!any) {
            break;
        }
        fewest = count;
        // Left empty when only a neighbour of the nearest decimal reads back. The caller then
        // checks the number of digits but not which digits they are.
        found = readsBack(exact) ? exact : "";
    }
    *nearest = found;
    return fewest;
}

// The significant digits of a decimal text without its sign, point, exponent, and leading
// and trailing zeros.
std::string SignificantDigits(const std::string &text)
{
    std::string digits;
    // Cuts the text at the exponent first, since its digits say nothing about precision. Without
    // an exponent find gives npos and substr keeps the whole text. Both "-0.00000000015" and
    // "1.50e-10" end up as "15".
    for (char c : text.substr(0, text.find('e'))) {
        if (c >= '0' && c <= '9') {
            digits += c;
        }
    }
    // For a text of zeros alone the search gives npos, which min turns into the full length, so
    // everything is erased. The next line then works on an empty string, where npos + 1 wraps to 0
    // and erases nothing.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
}

std::string Fixed(double number)
{
    // Room for the longest case: the largest double has 309 digits before the point, and with the
    // sign, the point, six decimals and the terminator it needs 318 bytes.
    char text[400];
    snprintf(text, sizeof(text), "%f", number);
    return text;
}

TEST(JsonEncode, FloatsAsSixDecimalsOrTheFewestDigitsThatReadBack)
{
    // Beside the C library, on numbers of every magnitude: "%f" where it reads back, else
    // the fewest digits that do, and of those the nearest.
    std::mt19937_64 random(11);
    int shortest = 0;
    for (int i = 0; i < 100000; i++) {
        double number;
        // Four sources take turns, because no single one reaches all the branches. Random bits
        // spread over all exponents and include subnormals, infinities and NaN, which are dropped
        // below.
        switch (i % 4) {
        case 0: {
            uint64_t bits = random();
            memcpy(&number, &bits, sizeof(number));
            break;
        }
        case 1:
            // Shifting by 11 leaves 53 random bits, which a double holds exactly, and ldexp then
            // divides by a power of two from 2^0 to 2^79. That gives full mantissas at moderate
            // magnitudes.
            number =
                std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 80));
            break;
        case 2:
            // Whole numbers from -1000000000 to 1000000000 divided by a power of ten up to 10^9:
            // the short decimals people write, some with more than the six places "%f" can show.
            number = static_cast<double>(static_cast<int64_t>(random() % 2000000001) - 1000000000) /
                     std::pow(10.0, static_cast<double>(random() % 10));
            break;
        default:
            // Halfway points of the sixth decimal, and their neighbours.
            number = (static_cast<double>(random() % 100000000) + 0.5) / 1e6;
            number = std::nextafter(number, (random() & 1) ? INFINITY : -INFINITY);
            // Half of the draws go back to a halfway point itself, the other half stay one double
            // above or below one. These are the places where "%f" changes its last digit, so a
            // wrong choice between the two forms shows here first.
            if (random() & 1) {
                number = (static_cast<double>(random() % 100000000) + 0.5) / 1e6;
            }
            break;
        }
        // The encoder writes these as null, so there are no digits to compare.
        if (!std::isfinite(number)) {
            continue;
        }
        std::string fixed = Fixed(number);
        Value value(JsonValueFloat(number));
        std::string text = Encode(value.get());
        // The first rule: if six decimals give the number back, the text must be exactly that. For
        // 0.5 it is "0.500000" and not the shorter "0.5".
        if (strtod(fixed.c_str(), nullptr) == number) {
            ASSERT_EQ(text, fixed) << "bits of " << number;
            continue;
        }
        shortest++;
        double back = strtod(text.c_str(), nullptr);
        // Comparing the bytes is stricter than ==, as it also tells the two zeros apart.
        ASSERT_EQ(memcmp(&back, &number, sizeof(back)), 0) << text;
        // No exponent letter may appear, whatever the magnitude; together with the next line this
        // pins down fixed notation with a point.
        ASSERT_EQ(text.find_first_not_of("-0123456789."), std::string::npos) << text;
        ASSERT_NE(text.find('.'), std::string::npos) << text;
        std::string nearest;
        ASSERT_EQ(SignificantDigits(text).size(), static_cast<size_t>(FewestDigits(number, &nearest)))
            << text;
        if (!nearest.empty()) {
            ASSERT_EQ(SignificantDigits(text), SignificantDigits(nearest)) << text;
        }
    }
    // Guards the test itself. If a change to the generators made most numbers take the "%f"
    // branch, the checks on the shortest digits would hardly run and still pass.
    EXPECT_GT(shortest, 20000) << "the draw must reach the shortest digits often";
}

TEST(JsonEncode, StringEscapes)
{
    // The slash is escaped although JSON does not ask for it, and bytes from 0x7f up pass through
    // unchanged, including 0x80 and 0xff, which are not valid UTF-8 on their own. The last text is
    // split into two literals because "\x1fb" would be read as one hex escape.
    struct Case {
        std::string text;
        std::string written;
    } cases[] = {
        {"plain", "\"plain\""},
        {"\"/\\", R"("\"\/\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\x01\x07\x0b\x0e\x1f", R"("\u0001\u0007\u000b\u000e\u001f")"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"\x7f\x80\xff", "\"\x7f\x80\xff\""},
        {"a\x1f" "b", R"("a\u001fb")"},
    };
    for (const Case &c : cases) {
        // Each text is written twice, directly as a string and below as a value, and both ways
        // have to give the same bytes.
        EXPECT_EQ(Written([&](Stream *stream) { return JsonEncodeString(c.text.c_str(), stream); }),
                  c.written);
        Value value(JsonValueString(c.text.c_str()));
        EXPECT_EQ(Encode(value.get()), c.written);
    }
}

TEST(JsonEncode, EveryByteReadsBack)
{
    std::string all;
    // Starts at 1 because a zero byte would end the C string. Unlike the table above, this goes
    // through the decoder as well, so the escapes and the raw bytes have to agree on both sides.
    for (int byte = 1; byte < 256; byte++) {
        all += static_cast<char>(byte);
    }
    Value value(JsonValueString(all.c_str()));
    Value back = DecodeValue(Encode(value.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(JsonValueAsString(back.get()), all);
}

TEST(JsonEncode, LongOutputPassesThroughInRuns)
{
    std::string text(100000, 'x');
    // A single quote in the middle splits the text into two long stretches that need no escape,
    // with one that does between them.
    text[50000] = '"';
    Value value(ArrayOf({JsonValueString(text.c_str()), JsonValueString(text.c_str())}));
    std::string written = Encode(value.get());
    // Each string takes its 100000 bytes, one backslash and two quotes, hence size + 3. The two
    // brackets and the comma between the strings are the last 3, which makes 200009.
    EXPECT_EQ(written.size(), 2 * (text.size() + 3) + 3);
    Value back = DecodeValue(written);
    EXPECT_TRUE(Equal(back.get(), value.get()));
}

TEST(JsonEncode, NullArgumentsWriteNothing)
{
    std::string captured;
    Stream *stream = MemoryWriter(&captured);
    Value value(JsonValueNull());
    Object object(HashMapCreate());
    EXPECT_EQ(JsonEncode(nullptr, stream, 0), -1);
    EXPECT_EQ(JsonEncodeValue(nullptr, stream, 0), -1);
    EXPECT_EQ(JsonEncodeString(nullptr, stream), -1);
    EXPECT_EQ(JsonEncode(object.get(), nullptr, 0), -1);
    EXPECT_EQ(JsonEncodeValue(value.get(), nullptr, 0), -1);
    EXPECT_EQ(JsonEncodeString("x", nullptr), -1);
    // Closed before the check, so that a byte still held in the stream's buffer would be seen.
    StreamClose(stream);
    EXPECT_EQ(captured, "");
}

TEST(JsonEncode, CountIgnoresTheStreamsFailures)
{
    ScriptedIo script;
    // The scripted transport refuses a write with EPIPE. The encoder is still expected to report
    // 10002, the 10000 letters and two quotes it produced, so the count says nothing about
    // delivery; a caller learns of the failure from StreamError or from closing.
    script.Write(IoStep::Fail(EPIPE));
    Stream *stream = StreamIo(script.Open());
    std::string text(10000, 'y');
    Value value(JsonValueString(text.c_str()));
    EXPECT_EQ(JsonEncodeValue(value.get(), stream, -1), 10002);
    EXPECT_TRUE(StreamError(stream));
    StreamClose(stream);
}

TEST(JsonEncode, IgnoresTheProcessLocale)
{
    // The locale object has to stay alive for the whole test. Under a decimal comma "%f" would
    // print 1,500000 and strtod would stop reading at a point, so both directions are tried here.
    CommaLocale locale;
    if (!locale.Active()) {
        GTEST_SKIP() << "no locale with a decimal comma can be built here";
    }
    Value value(ArrayOf({JsonValueFloat(1.5), JsonValueFloat(-2.25e15), JsonValueFloat(3e300)}));
    std::string text = Encode(value.get());
    // A search backwards from position 0 can match only at the start, so this asks whether the
    // text begins with the prefix. The digits of 3e300 are checked only as far as they stand here;
    // the next line checks the end.
    EXPECT_EQ(text.rfind("[1.500000,-2250000000000000.000000,3000000", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 8), ".000000]");
    // The second and third numbers are written with many digits, so the comparison covers long
    // input under this locale as well as the plain 1.5.
    Value back = DecodeValue("[1.5,0.0000000000000000000000000000123,1.25000000000000000000001]");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(JsonValueAsFloat(Element(back.get(), 0)), 1.5);
    EXPECT_EQ(JsonValueAsFloat(Element(back.get(), 1)), 1.23e-29);
    EXPECT_EQ(JsonValueAsFloat(Element(back.get(), 2)), 1.25);
}

// ---------------------------------------------------------------------------------------
// The decoder: fixture cases, one folder each, run over readers of several shapes

std::string Chomp(std::string text)
{
    // Removes at most one newline, the one a text file usually ends with and Canonical does not
    // write. Anything more stays and makes the comparison fail.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// These two suites also drive the tests that decode from a text of known length, near the end, so
// a new fixture folder is run through both ways of decoding and has to hold for both.
class JsonValidCase : public testing::TestWithParam<Fixture> {};
class JsonInvalidCase : public testing::TestWithParam<Fixture> {};

// A valid case's files: the input, the tree it gives (Canonical) and what a decode leaves
// of it in the stream.
struct ValidCase {
    std::string input;
    std::string expected;
    // Compared byte for byte, so unlike expected it is not stripped of a final newline.
    std::string rest;
};

ValidCase ReadValidCase(const Fixture &fixture)
{
    ValidCase files{ReadFile(fixture.dir + "/input"),
                    Chomp(ReadFile(fixture.dir + "/expected")), ""};
    // The file is optional. Without it the decode has to use up the whole input, since rest stays
    // empty.
    if (std::filesystem::exists(fixture.dir + "/rest")) {
        files.rest = ReadFile(fixture.dir + "/rest");
    }
    return files;
}

TEST_P(JsonValidCase, DecodesToTheExpectedTree)
{
    auto [input, expected, rest] = ReadValidCase(GetParam());
    for (const Shape &shape : kShapes) {
        SCOPED_TRACE(shape.name);
        // A fresh stream is opened for each of the two decoders because a decode consumes what it
        // reads. The order matters too: Rest may run only after the decode, and the stream must
        // stay open until then.
        Stream *stream = OpenShaped(input, shape);
        Value value(JsonValueDecode(stream));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(Canonical(value.get()), expected);
        EXPECT_EQ(Rest(stream), rest) << "what the decoder left in the stream";
        StreamClose(stream);

        // JsonDecode reads the same document when it is an object, and nothing else.
        stream = OpenShaped(input, shape);
        Object object(JsonDecode(stream));
        // The same bytes, read as any value, decide what JsonDecode has to do: give a map if the
        // value is an object, null otherwise. Its rest is checked only on success, as a refusal
        // stops after the first token.
        EXPECT_EQ(object != nullptr, JsonValueType(value.get()) == JSON_OBJECT);
        if (object) {
            EXPECT_EQ(Canonical(object.get()), expected);
            EXPECT_EQ(Rest(stream), rest);
        }
        StreamClose(stream);
    }
}

TEST_P(JsonInvalidCase, Fails)
{
    const Fixture &fixture = GetParam();
    std::string input = ReadFile(fixture.dir + "/input");
    // The error file has to exist and say something, but its words are not compared with anything,
    // since the decoder reports failure only as null.
    ASSERT_FALSE(ReadFile(fixture.dir + "/error").empty());
    for (const Shape &shape : kShapes) {
        SCOPED_TRACE(shape.name);
        Stream *stream = OpenShaped(input, shape);
        EXPECT_EQ(JsonValueDecode(stream), nullptr);
        StreamClose(stream);
        stream = OpenShaped(input, shape);
        EXPECT_EQ(JsonDecode(stream), nullptr);
        StreamClose(stream);
    }
}

// The folders are listed when the program registers its tests, so adding a case means adding a
// folder and no code. FixtureName turns each one into the name of its test.
INSTANTIATE_TEST_SUITE_P(Fixtures, JsonValidCase,
                         testing::ValuesIn(FixturesIn("json-cases/valid")), FixtureName);
INSTANTIATE_TEST_SUITE_P(Fixtures, JsonInvalidCase,
                         testing::ValuesIn(FixturesIn("json-cases/invalid")), FixtureName);

// ---------------------------------------------------------------------------------------
// The decoder: cases better told in code

TEST(JsonDecode, NeedsAnObject)
{
    struct Case {
        const char *text;
        const char *rest;
    } cases[] = {
        {"[1]", "1]"},
        {"\"s\"", ""},  // the whole string is one token
        {"12 x", " x"},
        {"null,", ","},
    };
    for (const Case &c : cases) {
        // The rest shows how far a refused decode reads. For "[1]" the bracket alone is taken and
        // "1]" remains, while "12 x" loses the whole number but keeps the space that ended it.
        Input input(c.text);
        EXPECT_EQ(JsonDecode(input.stream), nullptr) << c.text;
        EXPECT_EQ(input.Rest(), c.rest) << "only the first token is read: " << c.text;
    }
    EXPECT_EQ(JsonDecode(nullptr), nullptr);
    EXPECT_EQ(JsonValueDecode(nullptr), nullptr);
}

// Text keeps its values: every number of JSON's grammar is read, floats come back as the
// same double and are written so that they read back so, and text that would decode to
// another value than the one written fails instead. Each input is decoded alone and as the
// element of an array (a number then ends inside the bytes ready, alone it may not), from
// readers of every shape, and encoded back.
TEST(JsonDecode, ValuesKeepWhatWasWritten)
{
    struct Case {
        std::string input;
        JsonValue *expected;  // null: the decode fails
        std::string encoded;
    };
    // Makes the row for an input that has to be refused: the null in expected is what the loop
    // below tests for, and encoded is not used.
    auto fails = [](std::string input) { return Case{std::move(input), nullptr, ""}; };
    // The integer rows are chosen around the ends of the range. 9223372036854775808 fails although
    // its negative is valid, 18446744073709551615 would turn into -1 if it wrapped in 64 bits, and
    // 18446744073709551616 into 0, so a missing overflow check would show as a value instead of
    // null.
    Case cases[] = {
        // Floats: six decimals where they read back as the same double, else the fewest
        // digits that do.
        {"3.141592653589793", JsonValueFloat(3.141592653589793), "3.141592653589793"},
        {"0.0000001", JsonValueFloat(1e-7), "0.0000001"},
        {"19.9999999", JsonValueFloat(19.9999999), "19.9999999"},
        {"0.1", JsonValueFloat(0.1), "0.100000"},
        {"20.000000", JsonValueFloat(20), "20.000000"},
        {"0.30000000000000004", JsonValueFloat(0.30000000000000004), "0.30000000000000004"},
        {"-0.0", JsonValueFloat(-0.0), "-0.000000"},
        // Exponents, as other encoders write them.
        {"1E5", JsonValueFloat(1e5), "100000.000000"},
        {"1e+5", JsonValueFloat(1e5), "100000.000000"},
        {"1e-7", JsonValueFloat(1e-7), "0.0000001"},
        {"5E-7", JsonValueFloat(5e-7), "0.0000005"},
        {"-2.5e-3", JsonValueFloat(-0.0025), "-0.002500"},
        {"12e0", JsonValueFloat(12), "12.000000"},
        {"0.000123e4", JsonValueFloat(1.23), "1.230000"},
        {"1.5e300", JsonValueFloat(1.5e300), Fixed(1.5e300)},
        {"1.7976931348623157e308", JsonValueFloat(DBL_MAX), Fixed(DBL_MAX)},
        {"4.9406564584124654e-324", JsonValueFloat(4.9406564584124654e-324),
         "0." + std::string(323, '0') + "5"},
        {"0e999999999999999999999", JsonValueFloat(0), "0.000000"},
        // Too large for a double fails; too small is zero, with its sign.
        fails("1.7976931348623159e308"),
        fails("1e400"),
        fails("-1e400"),
        fails("1" + std::string(399, '0') + ".5"),
        fails("1e99999999999999999999"),
        {"1e-400", JsonValueFloat(0), "0.000000"},
        {"-1e-400", JsonValueFloat(-0.0), "-0.000000"},
        {"1e-99999999999999999999", JsonValueFloat(0), "0.000000"},
        // Malformed exponents.
        fails("1e"),
        fails("1E+"),
        fails("1ee5"),
        fails("1.e5"),
        fails("1e5.5"),
        fails(".5e1"),
        // Integers are signed 64-bit; beyond that they fail rather than wrap.
        {"9223372036854775807", JsonValueInteger(INT64_MAX), "9223372036854775807"},
        {"-9223372036854775808", JsonValueInteger(INT64_MIN), "-9223372036854775808"},
        {"-000000000000000000009223372036854775808", JsonValueInteger(INT64_MIN),
         "-9223372036854775808"},
        fails("9223372036854775808"),
        fails("-9223372036854775809"),
        fails("18446744073709551615"),
        fails("18446744073709551616"),
        fails(std::string(400, '9')),
        // Escapes that would drop or change characters fail, in keys too.
        fails(R"("\u00zz")"),
        fails(R"("\u004")"),
        fails(R"("\ud800\u0041")"),
        fails(R"("\ud800")"),
        fails(R"("\ud800x")"),
        fails(R"("\udc00")"),
        fails(R"("x\u0000y")"),
        fails(R"({"x\u0000y":1})"),
        fails(R"({"\ud800":1})"),
        {R"("\uD83D\uDE00")", JsonValueString("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\""},
        {R"("\u00e9\u0001")", JsonValueString("\xc3\xa9\x01"), "\"\xc3\xa9\\u0001\""},
        {R"({"\u00e9":1})", JsonValueObject(ObjectOf({{"\xc3\xa9", JsonValueInteger(1)}})),
         "{\"\xc3\xa9\":1}"},
        // Leniencies that change nothing stay.
        {"007", JsonValueInteger(7), "7"},
        {"-", JsonValueInteger(0), "0"},
        {"-0", JsonValueInteger(0), "0"},
        {"-.5", JsonValueFloat(-0.5), "-0.500000"},
        {"\v[1]\f", ArrayOf({JsonValueInteger(1)}), "[1]"},
    };
    for (Case &c : cases) {
        // Takes over the row's tree for the length of this round, in which it serves both forms of
        // the input and every shape of reader.
        Value expected(c.expected);
        for (bool inArray : {false, true}) {
            std::string input = inArray ? "[" + c.input + "]" : c.input;
            for (const Shape &shape : kShapes) {
                SCOPED_TRACE(input + ", " + shape.name);
                Stream *stream = OpenShaped(input, shape);
                Value value(JsonValueDecode(stream));
                StreamClose(stream);
                if (!expected) {
                    EXPECT_EQ(value, nullptr);
                    continue;
                }
                ASSERT_NE(value, nullptr);
                // Inside the array the element is borrowed from value, so value must stay alive
                // for both comparisons. The encoding is made from the whole value, which is why
                // the brackets are added to the expected text.
                const JsonValue *got = inArray ? Element(value.get(), 0) : value.get();
                EXPECT_TRUE(Equal(got, expected.get())) << Canonical(got);
                EXPECT_EQ(Encode(value.get()), inArray ? "[" + c.encoded + "]" : c.encoded);
            }
        }
    }
}

TEST(JsonDecode, FloatsAreWhatStrtodMakesOfThem)
{
    // The decoder converts most numbers itself; it must agree with the C library bit for bit.
    std::mt19937_64 random(3);
    // With nonZeroFirst a leading 0 becomes 1, so the whole part has no leading zero and keeps the
    // number of digits asked for.
    auto digits = [&](size_t count, bool nonZeroFirst) {
        std::string text;
        for (size_t i = 0; i < count; i++) {
            char digit = static_cast<char>('0' + random() % 10);
            if (i == 0 && nonZeroFirst && digit == '0') {
                digit = '1';
            }
            text += digit;
        }
        return text;
    };
    std::string document = "[";
    // Kept in step with the elements of the document: texts[i] is the source of element i, so
    // nothing may be added to one without the other.
    std::vector<std::string> texts;
    for (int i = 0; i < 100000; i++) {
        std::string text = (random() & 1) ? "-" : "";
        size_t whole = random() % 12;
        size_t fraction = 1 + random() % (i % 3 == 0 ? 40 : 22);
        if (i % 3 == 1) {
            // 16 to 19 significant digits: too many for a double to hold exactly.
            whole = random() % 8;
            // The whole part has 0 to 7 digits and the fraction fills up to between 16 and 19.
            // With 5 whole digits and a draw of 2, the fraction gets 16 + 2 - 5 = 13 digits, 18 in
            // total. It never drops below 9, so the subtraction cannot wrap.
            fraction = 16 + random() % 4 - whole;
        }
        text += whole ? digits(whole, true) : "0";
        text += "." + digits(fraction, false);
        if (i % 7 == 0) {
            // Replaces what was built so far, sign included, with a small number that has at least
            // three zeros after the point.
            text = "0.000" + digits(1 + random() % 25, false);
        }
        if (i % 5 == 2) {
            // An exponent, of every reach: near the exact powers of ten, at the ends of the
            // range of doubles and beyond (those read as zero), with any mantissa.
            long reach = i % 4 == 0 ? 400 : 40;
            // Draws evenly from -reach to reach: for 40 the remainder is 0 to 80, and subtracting
            // 40 gives -40 to 40. The cast to a signed type comes before the subtraction, so
            // negative exponents are possible.
            long exponent = static_cast<long>(random() % static_cast<uint64_t>(2 * reach + 1)) - reach;
            text += (random() & 1) ? "e" : "E";
            text += (exponent >= 0 && (random() & 1) ? "+" : "") + std::to_string(exponent);
            // The decoder refuses numbers too large for a double, and a single one would make the
            // whole document fail. The text is dropped before it reaches either texts or document.
            if (std::isinf(strtod(text.c_str(), nullptr))) {
                continue;
            }
        }
        texts.push_back(text);
        // Only the very first element goes without a comma. This holds although some rounds are
        // skipped, because the skip needs i % 5 to be 2 and so never happens at i equal to 0.
        document += (i ? "," : "") + text;
    }
    // Ties between two doubles, written out in full.
    for (const char *text :
         {"9007199254740993.0", "0.5000000000000000277555756156289135105907917022705078125",
          "1.00000000000000011102230246251565404236316680908203125", "0.30000000000000004",
          "123456789012345678.9", "4.35", "0.1", "9007199254740993e0", "9007199254740993e1",
          "1e22", "1e23", "4.35e-3", "2.2250738585072011e-308", "2.4703282292062327e-324",
          "2.4703282292062328e-324", "1.7976931348623158e308"}) {
        // In 9007199254740993.0 the number is 2^53 + 1, half way between two doubles, and has to
        // go to the even one, 9007199254740992. The following texts need the same care, some of
        // them at the ends of the range of doubles.
        texts.emplace_back(text);
        document += std::string(",") + text;
    }
    document += "]";
    Value value = DecodeValue(document);
    ASSERT_NE(value, nullptr);
    for (size_t i = 0; i < texts.size(); i++) {
        double expected = strtod(texts[i].c_str(), nullptr);
        double got = JsonValueAsFloat(Element(value.get(), i));
        ASSERT_EQ(memcmp(&expected, &got, sizeof(got)), 0) << texts[i];
    }
}

TEST(JsonDecode, NestingIsBoundedAtAThousandLevels)
{
    std::string deepest = Repeat("[", 1000) + "1" + Repeat("]", 1000);
    Value value = DecodeValue(deepest);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(Encode(value.get()), deepest);
    EXPECT_EQ(DecodeValue(Repeat("[", 1001) + "1" + Repeat("]", 1001)), nullptr);

    // The innermost {} counts as a level: 999 around it make exactly 1000, and wrapping the text
    // once more below makes 1001, which must fail. The mixed text counts two levels per repeat, so
    // 500 repeats reach the same bound.
    std::string objects = Repeat("{\"k\":", 999) + "{}" + Repeat("}", 999);
    EXPECT_NE(DecodeObject(objects), nullptr);
    EXPECT_EQ(DecodeObject("{\"k\":" + objects + "}"), nullptr);
    std::string mixed = Repeat("[{\"k\":", 500) + "0" + Repeat("}]", 500);
    EXPECT_NE(DecodeValue(mixed), nullptr);
    EXPECT_EQ(DecodeValue("[" + mixed + "]"), nullptr);

    // Far deeper input fails without going deeper itself.
    EXPECT_EQ(DecodeValue(Repeat("[", 100000)), nullptr);
    // Each repeat opens an object and an array. These inputs are never closed and so would fail in
    // any case; what they show is that the decoder gives up without using stack in proportion to
    // their depth.
    EXPECT_EQ(DecodeValue(Repeat("{\"\":[", 100000)), nullptr);
    EXPECT_EQ(DecodeObject(Repeat("{\"a\":", 100000)), nullptr);
}

TEST(JsonDecode, EscapedStringsThatFillTheTokenText)
{
    // A string with an escape is gathered in the token text, whose room doubles from 256
    // bytes; the value and the key must be what was gathered, also when the terminator is
    // the byte that makes the text move.
    for (size_t length : {255, 256, 257, 511, 512, 513, 1023, 1024, 1025}) {
        // The escape stands for one byte, so the decoded string is exactly length bytes long. At
        // 256 the text fills the first room completely and its terminator is the byte that no
        // longer fits.
        std::string literal = "\"" + std::string(length - 1, 'a') + "\\n\"";
        std::string decoded = std::string(length - 1, 'a') + "\n";
        Value value = DecodeValue(literal);
        ASSERT_NE(value, nullptr) << length;
        EXPECT_EQ(JsonValueAsString(value.get()), decoded) << length;
        // The same literal serves as a key, since the decoder hands keys and values on separately.
        // The lookup by the decoded text finds the member only if the key came out whole and with
        // its terminator.
        Object object = DecodeObject("{" + literal + ":1}");
        ASSERT_NE(object, nullptr) << length;
        EXPECT_EQ(JsonValueAsInteger(Member(object.get(), decoded.c_str())), 1) << length;
    }
}

TEST(JsonDecode, LongStringsAndWideContainers)
{
    std::string text(8 << 20, 'z');
    text[12345] = '\\';
    text.insert(12346, "u00e9");
    Value value = DecodeValue("\"" + text + "\"");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(strlen(JsonValueAsString(value.get())), (8u << 20) + 1);
    EXPECT_EQ(std::string(JsonValueAsString(value.get()) + 12345, 2), "\xc3\xa9");

    std::string wide = "[" + Repeat("[],", 99999) + "{}]";
    Value array = DecodeValue(wide);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(ArraySize(JsonValueAsArray(array.get())), 100000u);
    std::string members = "{";
    for (int i = 0; i < 50000; i++) {
        // Keys and values are the same number, so reading back the last member also shows that
        // keys and values were not paired wrongly while the map grew.
        members += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    }
    Object object = DecodeObject(members + "}");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(MemberCount(object.get()), 50000u);
    EXPECT_EQ(JsonValueAsInteger(Member(object.get(), "49999")), 49999);
}

TEST(JsonDecode, StopsAtTheEndOfTheValueAcrossReads)
{
    // A number that ends where a read ends, and one whose end is in the next read.
    for (size_t chunk : {1, 2, 4, 5}) {
        // With a chunk of 5 the first read ends right behind the 4 of "[1234", and with 4 it
        // splits the number as "[123" and "4]56". In both cases the next decode must start at 5678
        // and leave the space that follows it unread.
        Input input("[1234]5678 9", chunk);
        Value value(JsonValueDecode(input.stream));
        ASSERT_NE(value, nullptr);
        Value next(JsonValueDecode(input.stream));
        EXPECT_EQ(JsonValueAsInteger(next.get()), 5678) << chunk;
        EXPECT_EQ(StreamGetc(input.stream), ' ') << chunk;
    }
    // Documents one after another on one stream.
    Input input("{\"a\":1}{\"b\":2}\n[3]");
    Object first(JsonDecode(input.stream));
    Object second(JsonDecode(input.stream));
    Value third(JsonValueDecode(input.stream));
    EXPECT_NE(Member(first.get(), "a"), nullptr);
    EXPECT_NE(Member(second.get(), "b"), nullptr);
    EXPECT_EQ(JsonValueAsInteger(Element(third.get(), 0)), 3);
    // Nothing is left on the stream, and an empty input is a failure, not a null value. The
    // newline before [3] was skipped as leading whitespace.
    EXPECT_EQ(JsonValueDecode(input.stream), nullptr);
}

TEST(JsonDecodeWaiting, FourPausesBeforeATokenAreBridged)
{
    ScriptedIo script;
    // The pauses fall where a new token is due, after the colon. The decoder is expected to wait
    // and read again there, so that a peer which is merely slow does not end the decode.
    script.ReadData("{\"a\":").ReadFails(EAGAIN, 4).ReadData("1}");
    Stream *stream = StreamIo(script.Open());
    auto start = std::chrono::steady_clock::now();
    Object object(JsonDecode(stream));
    ASSERT_NE(object, nullptr);
    // Four waits have to take 8 milliseconds together, 2 each on average. There is only a lower
    // bound, since a busy machine may take any time longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(8));
    EXPECT_EQ(JsonValueAsInteger(Member(object.get(), "a")), 1);
    EXPECT_FALSE(StreamError(stream)) << "each EAGAIN clears the error";
    StreamClose(stream);
}

TEST(JsonDecodeWaiting, FailuresThatEndTheDecode)
{
    struct Case {
        const char *what;
        std::vector<IoStep> reads;
        // Counts the reads up to the one that ended the decode. In the first case that is one
        // piece of data and five failures, 6, so the last piece was never asked for.
        size_t readCalls;
        // Whether the stream still shows an error afterwards. A pause before a token leaves none
        // even when the decode gives up, while a pause inside a token or a failure other than
        // EAGAIN does.
        bool errorLeft;
    } cases[] = {
        {"a fifth pause before a token",
         {IoStep::Data("[1,"), IoStep::Fail(EAGAIN), IoStep::Fail(EAGAIN), IoStep::Fail(EAGAIN),
          IoStep::Fail(EAGAIN), IoStep::Fail(EAGAIN), IoStep::Data("2]")},
         6,
         false},
        {"a pause after whitespace",
         {IoStep::Data("[1, "), IoStep::Fail(EAGAIN), IoStep::Data("2]")},
         2,
         false},
        {"a pause inside a token",
         {IoStep::Data("[\"ab"), IoStep::Fail(EAGAIN), IoStep::Data("c\"]")},
         2,
         true},
        {"another failure before a token",
         {IoStep::Data("["), IoStep::Fail(ECONNRESET), IoStep::Data("1]")},
         2,
         true},
    };
    for (const Case &c : cases) {
        ScriptedIo script;
        for (const IoStep &step : c.reads) {
            script.Read(step);
        }
        Stream *stream = StreamIo(script.Open());
        EXPECT_EQ(JsonValueDecode(stream), nullptr) << c.what;
        EXPECT_EQ(script.readSizes.size(), c.readCalls) << c.what;
        EXPECT_EQ(StreamError(stream), c.errorLeft) << c.what;
        StreamClose(stream);
    }
}

TEST(JsonDecode, NumbersEndAtAFailedRead)
{
    ScriptedIo script;
    script.ReadData("42").ReadFails(EIO, 1).ReadData(",");
    Stream *stream = StreamIo(script.Open());
    Value value(JsonValueDecode(stream));
    // The digits already read make a complete number, so the failed read ends it just as the end
    // of input would, and the decode succeeds.
    EXPECT_EQ(JsonValueAsInteger(value.get()), 42);
    // The error has to be cleared before the stream reads on. The comma that then arrives shows
    // that the decode did not use up anything beyond the number.
    StreamClearError(stream);
    EXPECT_EQ(StreamGetc(stream), ',');
    StreamClose(stream);
}

TEST(JsonChaos, Decode)
{
    // Small but varied: it holds each type of value, escapes with a surrogate pair, empty
    // containers, and the key "a" twice, so that a value already stored is replaced while
    // allocations may fail.
    std::string document =
        R"({"list":[1,2.5,"three",[true,false,null],{"k":"v"}],"empty":{},"e":[],)"
        R"("text":"\u00e9\ud83d\ude00","a":1,"a":{"dup":[]}})";
    Object expected = DecodeObject(document);
    ASSERT_NE(expected, nullptr);
    ExpectAllocationFailuresHandled([&] {
        Object object = DecodeObject(document);
        return object && EqualObjects(object.get(), expected.get());
    });
    // A long key, string and array, so that the decoder's own buffers must grow.
    std::string big = "[\"" + std::string(3000, 'k') + "\",{\"" + std::string(2000, 'q') +
                      "\":[" + Repeat("0,", 200) + "0]}," + Repeat("[", 40) + Repeat("]", 40) + "]";
    // The reference is decoded with all memory available, before any failures begin. A run under
    // failures counts only if its tree equals this one.
    Value bigExpected = DecodeValue(big);
    ASSERT_NE(bigExpected, nullptr);
    ExpectAllocationFailuresHandled([&] {
        Value value = DecodeValue(big);
        return value && Equal(value.get(), bigExpected.get());
    });
}

// ---------------------------------------------------------------------------------------
// Round trips

// A random tree: strings and keys of any bytes but zero, integers at the limits, floats of
// every magnitude, containers wide and deep.
class TreeMaker {
public:
    // The standard fixes the numbers this generator gives for a seed, so a seed named in a failure
    // message builds the same tree again.
    explicit TreeMaker(uint64_t seed) : random_(seed) {}

    JsonValue *Make(int depth)
    {
        // With no depth left only cases 0 to 5 can come up, all of them scalars, and this ends the
        // recursion. Otherwise 4 of 10 picks are containers.
        uint64_t pick = random_() % (depth > 0 ? 10 : 6);
        switch (pick) {
        case 0:
            return JsonValueNull();
        case 1:
            return JsonValueBoolean(static_cast<int>(random_() & 1));
        case 2: {
            static constexpr int64_t kLimits[] = {INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX};
            return JsonValueInteger(random_() & 1 ? kLimits[random_() % 6]
                                                  : static_cast<int64_t>(random_()));
        }
        case 3: {
            if (random_() & 1) {
                // Multiples of 1/64 between -31250 and 31250. As 1/64 is 0.015625, six decimals
                // hold each of them exactly, so these take the "%f" form while the random bits
                // below mostly need the shortest digits.
                return JsonValueFloat(
                    static_cast<double>(static_cast<int64_t>(random_() % 4000000) - 2000000) / 64);
            }
            double number;
            // Draws again for infinities and NaN, which are encoded as null and would read back as
            // another type.
            do {
                uint64_t bits = random_();
                memcpy(&number, &bits, sizeof(number));
            } while (!std::isfinite(number));
            return JsonValueFloat(number);
        }
        case 4:
        case 5:
            return JsonValueString(Text().c_str());
        case 6:
        case 7: {
            Array *array = ArrayCreate();
            size_t count = random_() % 12;
            for (size_t i = 0; i < count; i++) {
                // Children get between one and three levels less than their parent, so branches
                // differ in height. The result may be negative, which the test at the top treats
                // like zero.
                ArrayAdd(array, Make(depth - 1 - static_cast<int>(random_() % 3)));
            }
            return JsonValueArray(array);
        }
        default: {
            HashMap *object = HashMapCreate();
            size_t count = random_() % 12;
            for (size_t i = 0; i < count; i++) {
                JsonValue *member = Make(depth - 1 - static_cast<int>(random_() % 3));
                // Random keys can coincide, most easily as the empty string, which one text in 24
                // is. The value replaced comes back from HashMapSet and is released here.
                JsonValueFree(static_cast<JsonValue *>(HashMapSet(object, Text().c_str(), member)));
            }
            return JsonValueObject(object);
        }
        }
    }

    // A chain of containers nearly as deep as the decoder allows, with wide ones on the way.
    JsonValue *Deep(size_t levels)
    {
        // The core adds up to two levels of its own. With the 990 wrappers used below that makes
        // at most 992, within the decoder's bound of 1000.
        JsonValue *value = Make(2);
        for (size_t i = 0; i < levels; i++) {
            if (random_() & 1) {
                // The elements of a braced list are evaluated from left to right, so the two calls
                // to Make draw in a fixed order and the tree depends on the seed alone.
                value = ArrayOf({Make(1), value, Make(0)});
            } else {
                HashMap *object = HashMapCreate();
                HashMapSet(object, Text().c_str(), value);
                value = JsonValueObject(object);
            }
        }
        return value;
    }

private:
    std::string Text()
    {
        std::string text(random_() % 24, '\0');
        for (char &byte : text) {
            // Gives 1 to 255 and never zero, because the text is passed on as a C string and a
            // zero would cut it short. The bytes are mostly not valid UTF-8, which the library has
            // to carry unchanged.
            byte = static_cast<char>(1 + random_() % 255);
        }
        return text;
    }

    std::mt19937_64 random_;
};

TEST(JsonRoundTrip, RandomTreesReadBackEqual)
{
    for (uint64_t seed = 1; seed <= 300; seed++) {
        TreeMaker maker(seed);
        // Seeds 50, 100 and so on up to 300 make six deep chains; the others make bushy trees of
        // at most six levels.
        Value tree(seed % 50 == 0 ? maker.Deep(990) : maker.Make(6));
        for (int level : {-1, 0, 3}) {
            std::string text = Encode(tree.get(), level);
            Value back = DecodeValue(text);
            ASSERT_NE(back, nullptr) << "seed " << seed << ", level " << level;
            ASSERT_TRUE(Equal(tree.get(), back.get())) << "seed " << seed << ", level " << level;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang answers through __has_feature instead. The test is nested because on a compiler without
// it, writing defined(__has_feature) and a call of it on one line would not get through the
// preprocessor.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A million numbers written and read back bit for bit: doubles of random bits (every binade
// drawn alike, subnormals included), the doubles around every power of two and of ten, and
// integers at, near and between the ends of the signed 64-bit range. Sanitized builds, a few
// times slower, take half the draws.
TEST(JsonRoundTrip, NumbersReadBackBitForBit)
{
    constexpr size_t kBatch = 10000;
    const size_t draws = kSanitized ? 500000 : 1000000;
    std::mt19937_64 random(2024);
    auto nudged = [&](double number) {
        // Moves up to three doubles, each step up or down on its own, so steps can cancel out. The
        // sign is drawn last, which covers the neighbours of negative powers too.
        for (uint64_t steps = random() % 4; steps > 0; steps--) {
            number = std::nextafter(number, (random() & 1) ? INFINITY : -INFINITY);
        }
        return (random() & 1) ? -number : number;
    };
    for (size_t done = 0; done < draws; done += kBatch) {
        Array *array = ArrayCreate();
        for (size_t i = 0; i < kBatch; i++) {
            JsonValue *value;
            // Of each eight values five are random bits, and one each comes from the powers of
            // two, the powers of ten and the integers.
            switch (i % 8) {
            case 5:
                value = JsonValueFloat(
                    nudged(std::ldexp(1.0, static_cast<int>(random() % 2098) - 1074)));
                break;
            case 6: {
                // Covers 1e-323 to 1e308, 632 powers in all. The power is made by strtod from its
                // text and is thus the double nearest to it, which std::pow does not promise.
                std::string power = "1e" + std::to_string(static_cast<int>(random() % 632) - 323);
                value = JsonValueFloat(nudged(strtod(power.c_str(), nullptr)));
                break;
            }
            case 7: {
                int64_t offset = static_cast<int64_t>(random() % 1000);
                // The offset of 0 to 999 is added at the lower end and subtracted at the upper
                // one, so neither can overflow. The last entry gives -500 to 499, where the sign
                // and the number of digits change.
                int64_t integers[] = {INT64_MIN + offset, INT64_MAX - offset,
                                      static_cast<int64_t>(random()), offset - 500};
                value = JsonValueInteger(integers[random() % 4]);
                break;
            }
            default: {
                double number;
                do {
                    uint64_t bits = random();
                    memcpy(&number, &bits, sizeof(number));
                } while (!std::isfinite(number));
                value = JsonValueFloat(number);
                break;
            }
            }
            ArrayAdd(array, value);
        }
        Value batch(JsonValueArray(array));
        for (int level : {-1, 0}) {
            // The pretty form is tried on every tenth batch, at 0, 100000, 200000 and so on, which
            // keeps the running time down.
            if (level == 0 && done % (10 * kBatch) != 0) {
                continue;  // pretty text differs only between the numbers
            }
            Value back = DecodeValue(Encode(batch.get(), level));
            ASSERT_NE(back, nullptr) << "batch at " << done << ", level " << level;
            for (size_t i = 0; i < kBatch; i++) {
                const JsonValue *number = Element(batch.get(), i);
                ASSERT_TRUE(Equal(number, Element(back.get(), i))) << Encode(number);
            }
        }
    }
}

TEST(JsonRoundTrip, SharedDocuments)
{
    for (const char *name : {"json/twitter.json", "json/citm_catalog.json", "json/canada.json"}) {
        SCOPED_TRACE(name);
        std::string original = ReadFile(DataPath(name));
        ASSERT_FALSE(original.empty());
        Object first = DecodeObject(original);
        ASSERT_NE(first, nullptr);
        Object second = DecodeObject(Encode(first.get(), -1));
        ASSERT_NE(second, nullptr);
        EXPECT_TRUE(EqualObjects(first.get(), second.get()));
        // The pretty text is compared with the tree read from the compact text, so both forms must
        // lead to the same document.
        Object pretty = DecodeObject(Encode(first.get(), 0));
        EXPECT_TRUE(EqualObjects(second.get(), pretty.get()));
    }
}

TEST(JsonRoundTrip, CopiesAndEncodesAtTheDecodersBound)
{
    std::string text = Repeat("[{\"k\":", 500) + "\"leaf\"" + Repeat("}]", 500);
    Value value = DecodeValue(text);
    ASSERT_NE(value, nullptr);
    Value copy(JsonValueDuplicate(value.get()));
    EXPECT_EQ(Encode(copy.get()), text);
    EXPECT_NE(DecodeValue(Encode(copy.get(), 0)), nullptr);
    Object into(ObjectOf({{"x", JsonValueNull()}}));
    // The leaf tree sits one level deep under "x" here, so the merge has to copy 1000 levels in
    // place of the null in into. Encoding the member alone then gives the original text again.
    Object from(ObjectOf({{"x", JsonValueDuplicate(value.get())}}));
    JsonMerge(into.get(), from.get());
    EXPECT_EQ(Encode(Member(into.get(), "x")), text);
    // Ten times deeper still, as an application may build.
    Value deeper(Nest(10000, true));
    Value deeperCopy(JsonValueDuplicate(deeper.get()));
    // Sizes are compared because text this deep, at ten times the decoder's bound, cannot be
    // decoded again.
    EXPECT_EQ(Encode(deeperCopy.get()).size(), Encode(deeper.get()).size());
}

// A decoded object's members come back in the order they were read, so that what the
// encoder wrote and the decoder read is written again byte for byte: an unchanged stored
// object costs no rewrite. The outermost object keeps the order of the map it was written
// from; an inner object, built as small as its members allow, the order it was first read
// back in.
TEST(JsonRoundTrip, WrittenTextIsWrittenAgainByteForByte)
{
    struct Case {
        std::string name;
        // Owning, although a raw pointer: the loop at the end takes each map into an Object. Until
        // then only the vector knows it.
        HashMap *object;
        // Decides how much is asked in the first round. Cases that may hold inner objects set it
        // to false.
        bool flat = true;  // no inner objects
    };
    std::vector<Case> cases;
    // 11, 12 and 13 lie around the 12 entries that fill a table of 16 slots, where the order of
    // slots is about to change; 0 to 3 are the smallest tables and 5000 has grown many times.
    for (size_t count : {0u, 1u, 2u, 3u, 11u, 12u, 13u, 700u, 5000u}) {
        HashMap *object = HashMapCreate();
        for (size_t i = 0; i < count; i++) {
            HashMapSet(object, ("key " + std::to_string(i)).c_str(), JsonValueInteger(1));
        }
        cases.push_back({std::to_string(count) + " keys added in turn", object});
    }
    // Deletions leave vacated slots that probes still pass through.
    HashMap *churned = HashMapCreate();
    for (size_t i = 0; i < 3000; i++) {
        // 3001 is prime and does not divide 7919, so the 3000 rounds give 3000 distinct keys in
        // scattered order: k0, k1917, k833 and so on. Every third key is deleted right after it
        // was added, which leaves 2000.
        std::string key = "k" + std::to_string(i * 7919 % 3001);
        JsonValueFree(static_cast<JsonValue *>(HashMapSet(churned, key.c_str(), JsonValueNull())));
        if (i % 3 == 0) {
            JsonValueFree(static_cast<JsonValue *>(HashMapDelete(churned, key.c_str())));
        }
    }
    cases.push_back({"keys added and deleted", churned});
    for (uint64_t seed = 1; seed <= 40; seed++) {
        JsonValue *tree = TreeMaker(seed).Make(5);
        // Only trees whose outermost value is an object are used; for the others the accessor
        // gives null. The map is copied because it belongs to tree, which is freed just below.
        if (HashMap *object = JsonValueAsObject(tree)) {
            HashMap *copy = JsonDuplicate(object);
            cases.push_back({"random tree " + std::to_string(seed), copy, false});
        }
        JsonValueFree(tree);
    }
    for (const char *name : {"json/twitter.json", "json/citm_catalog.json", "json/canada.json"}) {
        std::string text = ReadFile(DataPath(name));
        // The Object gives up its map here, and from now on the case list carries it.
        cases.push_back({name, DecodeObject(text).release(), false});
    }
    for (Case &c : cases) {
        Object original(c.object);
        for (int level : {-1, 0}) {
            std::string written = Encode(original.get(), level);
            Object decoded = DecodeObject(written);
            ASSERT_NE(decoded, nullptr) << c.name;
            // A flat object must come back in its first order at once. With inner objects the
            // first reading may settle them into another order, so for those only the second and
            // third texts are compared, as all cases are below.
            if (c.flat) {
                EXPECT_EQ(Encode(decoded.get(), level), written) << c.name << ", level " << level;
            }
            std::string again = Encode(decoded.get(), level);
            Object twice = DecodeObject(again);
            ASSERT_NE(twice, nullptr) << c.name;
            EXPECT_EQ(Encode(twice.get(), level), again) << c.name << ", level " << level;
        }
    }
}

// Replacing one member of a decoded document with a value of the same length changes that
// value's bytes and no others (unless the table was full already: 12 entries in 16 slots
// grow at the next change, as they would have where they were written).
TEST(JsonRoundTrip, ReplacingAMemberChangesOnlyItsBytes)
{
    // 12 is left out as the full table the comment above excepts, and so is 24, which would fill
    // 32 slots in the same proportion.
    for (size_t count : {1u, 2u, 11u, 13u, 23u, 25u, 1500u}) {
        HashMap *built = HashMapCreate();
        for (size_t i = 0; i < count; i++) {
            HashMapSet(built, ("member" + std::to_string(i)).c_str(), JsonValueInteger(1000));
        }
        Object original(built);
        std::string written = Encode(original.get());
        Object decoded = DecodeObject(written);
        ASSERT_NE(decoded, nullptr);
        std::string key = "member" + std::to_string(count / 2);
        // JsonSet hands back the old 1000, which is the caller's to release.
        JsonValueFree(JsonSet(decoded.get(), JsonValueInteger(2000), 1, key.c_str()));
        std::string changed = Encode(decoded.get());
        ASSERT_EQ(changed.size(), written.size()) << count;
        // The quotes on both sides keep "member1" from matching inside "member10".
        size_t at = written.find("\"" + key + "\":1000");
        ASSERT_NE(at, std::string::npos);
        // Skips two quotes, the key and the colon. For "member1" that is 7 + 3 = 10 bytes, which
        // lands on the 1 of 1000. The four bytes from here are the only ones allowed to differ.
        size_t value = at + key.size() + 3;
        for (size_t i = 0; i < written.size(); i++) {
            if (i < value || i >= value + 4) {
                ASSERT_EQ(changed[i], written[i]) << count << " members, byte " << i;
            }
        }
        EXPECT_EQ(changed.substr(value, 4), "2000");
    }
}

// Decoded containers share blocks with their values, yet grow, shrink, lose members and are
// released like any other.
TEST(JsonDecode, DecodedContainersChangeAndReleaseLikeAnyOther)
{
    Object document = DecodeObject(
        R"({"object":{"x":1,"y":"two","x":3},"array":[1,"two",[3]],"text":"long enough to matter","empty":{},"none":[]})");
    ASSERT_NE(document, nullptr);
    HashMap *object = JsonValueAsObject(Member(document.get(), "object"));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(JsonValueAsInteger(static_cast<JsonValue *>(HashMapGet(object, "x"))), 3)
        << "the last of equal keys wins";
    EXPECT_EQ(fendralix::test::MemberCount(object), 2u);
    // HashMapDelete takes the entry out and gives its value to the caller. Here that is the 3 that
    // had replaced the 1 under the same key.
    JsonValueFree(static_cast<JsonValue *>(HashMapDelete(object, "x")));
    // 200 new keys force the table to grow out of the room the decoder gave it. The result is not
    // looked at because none of these keys exists yet.
    for (int i = 0; i < 200; i++) {
        HashMapSet(object, std::to_string(i).c_str(), JsonValueInteger(i));
    }
    EXPECT_STREQ(JsonValueAsString(static_cast<JsonValue *>(HashMapGet(object, "y"))), "two");
    JsonValueFree(static_cast<JsonValue *>(HashMapDelete(object, "y")));
    EXPECT_EQ(fendralix::test::MemberCount(object), 200u);

    Array *array = JsonValueAsArray(Member(document.get(), "array"));
    ASSERT_EQ(ArraySize(array), 3u);
    // Takes "two" out of the middle, which closes the gap, and hands it over for release. Of the
    // three elements two remain, and the 40 added below make the 42 that are checked.
    JsonValueFree(static_cast<JsonValue *>(ArrayDelete(array, 1)));
    for (int i = 0; i < 40; i++) {
        ASSERT_TRUE(ArrayAdd(array, JsonValueInteger(i)));
    }
    EXPECT_TRUE(ArrayTrim(array));
    EXPECT_EQ(ArraySize(array), 42u);
    // Empty containers are tried separately, since they start with nothing stored and have to make
    // room for a first member.
    EXPECT_TRUE(ArrayAdd(JsonValueAsArray(Member(document.get(), "none")), JsonValueNull()));
    HashMapSet(JsonValueAsObject(Member(document.get(), "empty")), "now", JsonValueNull());

    JsonValue *text = static_cast<JsonValue *>(HashMapDelete(document.get(), "text"));
    // The value has left its map before it is copied and freed, and the document lives on. If it
    // shares a block with the document, neither the copy nor the release may disturb what is still
    // there.
    Value copy(JsonValueDuplicate(text));
    JsonValueFree(text);
    EXPECT_STREQ(JsonValueAsString(copy.get()), "long enough to matter");
    EXPECT_EQ(Encode(document.get()).find("text"), std::string::npos);
    // The keys handed out stay valid while their entries live.
    Array *keys = HashMapKeys(document.get());
    std::set<std::string> names;
    for (size_t i = 0; i < ArraySize(keys); i++) {
        names.insert(static_cast<const char *>(ArrayGet(keys, i)));
    }
    // Only the list is released. Its keys still belong to the document, while names holds copies
    // and can be compared afterwards.
    ArrayFree(keys);
    EXPECT_EQ(names, (std::set<std::string>{"object", "array", "empty", "none"}));
}

// ---------------------------------------------------------------------------------------
// Path access and merge

TEST(JsonGet, FollowsKeysThroughObjects)
{
    Object document = DecodeObject(R"({"a":{"b":{"c":3},"s":"str"},"top":true,"x.y":1})");
    ASSERT_NE(document, nullptr);
    HashMap *d = document.get();
    // The number tells how many keys follow. It has to match the arguments, because a variadic
    // function has no other way to know where they end.
    EXPECT_EQ(JsonValueAsBoolean(JsonGet(d, 1, "top")), 1);
    EXPECT_EQ(JsonValueAsInteger(JsonGet(d, 3, "a", "b", "c")), 3);
    EXPECT_EQ(JsonValueType(JsonGet(d, 2, "a", "b")), JSON_OBJECT);
    EXPECT_EQ(JsonValueAsInteger(JsonGet(d, 1, "x.y")), 1) << "a dot is an ordinary character";
    EXPECT_EQ(JsonGet(d, 2, "x", "y"), nullptr);
    EXPECT_EQ(JsonGet(d, 2, "a", "missing"), nullptr);
    EXPECT_EQ(JsonGet(d, 3, "a", "s", "c"), nullptr) << "through a string";
    EXPECT_EQ(JsonGet(d, 2, "top", "c"), nullptr);
    // A path without keys names no member, so it gives null and not the document itself, which is
    // a map and not a value.
    EXPECT_EQ(JsonGet(d, 0), nullptr);
    EXPECT_EQ(JsonGet(nullptr, 1, "a"), nullptr);
}

TEST(JsonSet, CreatesObjectsOnTheWay)
{
    Object document(HashMapCreate());
    // A null result has two meanings, a new member stored or a failure, and errno is what tells
    // them apart. It has to be cleared before the call, since success is expected not to touch it.
    errno = 0;
    EXPECT_EQ(JsonSet(document.get(), JsonValueInteger(1), 3, "a", "b", "c"), nullptr);
    EXPECT_EQ(errno, 0) << "success leaves errno alone";
    EXPECT_EQ(Canonical(document.get()), R"({"a":{"b":{"c":1}}})");
    // The path exists now, so this call replaces its end and hands back the integer 1, which first
    // releases. The objects on the way are kept as they are.
    Value first(JsonSet(document.get(), JsonValueString("two"), 3, "a", "b", "c"));
    EXPECT_EQ(JsonValueAsInteger(first.get()), 1) << "the replaced value is the caller's";
    EXPECT_EQ(Canonical(document.get()), R"({"a":{"b":{"c":"two"}}})");
    EXPECT_EQ(JsonSet(document.get(), JsonValueNull(), 1, "top"), nullptr);
    EXPECT_EQ(Canonical(document.get()), R"({"a":{"b":{"c":"two"}},"top":null})");
}

TEST(JsonSet, FailuresLeaveTheValueToTheCaller)
{
    Object document = DecodeObject(R"({"list":[1,2],"n":5,"o":{}})");
    ASSERT_NE(document, nullptr);
    // A path that makes o.x and o.x.y on the way.
    EXPECT_EQ(JsonSet(document.get(), JsonValueBoolean(1), 4, "o", "x", "y", "z"), nullptr);
    std::string stored = R"({"list":[1,2],"n":5,"o":{"x":{"y":{"z":true}}}})";
    ASSERT_EQ(Canonical(document.get()), stored);

    // Passed with get() to each failing call below and still owned here. If one of them stored the
    // pointer, it would be released twice when the test ends.
    Value value(JsonValueNull());
    struct Case {
        const char *what;
        std::vector<const char *> path;
    } cases[] = {
        {"through an array", {"list", "x"}},
        {"through a number", {"n", "x"}},
        {"through a boolean after objects", {"o", "x", "y", "z", "w"}},
    };
    for (const Case &c : cases) {
        errno = 0;
        // Arguments for a variadic function cannot be taken from a vector, so each path length
        // needs a call of its own. Only lengths 2 and 5 occur; a case with another length needs
        // another branch.
        JsonValue *result =
            c.path.size() == 2
                ? JsonSet(document.get(), value.get(), 2, c.path[0], c.path[1])
                : JsonSet(document.get(), value.get(), 5, c.path[0], c.path[1], c.path[2],
                          c.path[3], c.path[4]);
        EXPECT_EQ(result, nullptr) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }
    errno = 0;
    EXPECT_EQ(JsonSet(document.get(), value.get(), 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(JsonSet(nullptr, value.get(), 1, "a"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(JsonSet(document.get(), nullptr, 1, "a"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // The null stands at the end of a path whose first part exists, so the keys have to be checked
    // as they are used or before.
    EXPECT_EQ(JsonSet(document.get(), value.get(), 2, "o", nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // Checked once after all the failures. It would also show an object created on the way to a
    // step that then failed.
    EXPECT_EQ(Canonical(document.get()), stored) << "failures change nothing";
}

TEST(JsonChaos, Set)
{
    ExpectAllocationFailuresHandled([] {
        Object document(HashMapCreate());
        if (!document) {
            return false;
        }
        Value value(JsonValueString("v"));
        if (!value) {
            return false;
        }
        errno = 0;
        JsonValue *previous = JsonSet(document.get(), value.get(), 3, "a", "b", "c");
        // Refused memory and success can both give null, so the branch goes by errno. On failure
        // the value has not been taken and the unique_ptr releases it.
        if (errno) {
            EXPECT_EQ(errno, ENOMEM);
            EXPECT_EQ(previous, nullptr);
            return false;  // value stays ours
        }
        // From here the document owns the value. This must not come before the check above, or a
        // failed call would leak it.
        value.release();
        EXPECT_EQ(previous, nullptr);
        return JsonGet(document.get(), 3, "a", "b", "c") != nullptr;
    });
}

TEST(JsonMerge, CombinesObjectsAndReplacesTheRest)
{
    // Two objects under the same key are combined at each depth, so in the second row "c" keeps
    // "d" and gains "e". If either side is anything else, including null or an array, the one from
    // the source replaces it whole.
    struct Case {
        const char *into;
        const char *from;
        const char *merged;
    } cases[] = {
        {R"({"x":"str","y":true})", R"({"x":1})", R"({"x":1,"y":true})"},
        {R"({"a":{"b":1,"c":{"d":2}}})", R"({"a":{"c":{"e":3},"f":4}})",
         R"({"a":{"b":1,"c":{"d":2,"e":3},"f":4}})"},
        {R"({"list":[1,2,3]})", R"({"list":[4]})", R"({"list":[4]})"},
        {R"({"k":{"inner":1}})", R"({"k":null})", R"({"k":null})"},
        {R"({"k":[1]})", R"({"k":{"o":1}})", R"({"k":{"o":1}})"},
        {R"({"k":{"o":1}})", R"({"k":"s"})", R"({"k":"s"})"},
        {R"({})", R"({"new":{"deep":[{}]}})", R"({"new":{"deep":[{}]}})"},
        {R"({"keep":1})", R"({})", R"({"keep":1})"},
    };
    for (const Case &c : cases) {
        Object into = DecodeObject(c.into);
        Object from = DecodeObject(c.from);
        ASSERT_TRUE(into && from) << c.into << " " << c.from;
        // Kept from before the merge, to show afterwards that the source was not changed.
        std::string source = Canonical(from.get());
        JsonMerge(into.get(), from.get());
        EXPECT_EQ(Canonical(into.get()), c.merged) << c.into << " + " << c.from;
        EXPECT_EQ(Canonical(from.get()), source) << "from is only read";
        // Releasing the source first makes the second comparison meaningful: any node still shared
        // would now be read after it was freed.
        from.reset();
        EXPECT_EQ(Canonical(into.get()), c.merged) << "into shares nothing with from";
    }
    Object into = DecodeObject(R"({"a":1})");
    JsonMerge(into.get(), nullptr);
    JsonMerge(nullptr, into.get());
    EXPECT_EQ(Canonical(into.get()), R"({"a":1})");
}

TEST(JsonMerge, TakesEveryMemberWhateverTheSourcesCursor)
{
    Object into(HashMapCreate());
    Object from = DecodeObject(R"({"a":1,"b":2,"c":3,"d":{"e":4,"f":5}})");
    const char *key;
    void *member;
    ASSERT_TRUE(HashMapIterate(from.get(), &key, &member));
    // Two steps leave the map's own cursor past two of its four members. A merge that went on from
    // there would miss those two.
    ASSERT_TRUE(HashMapIterate(from.get(), &key, &member));
    JsonMerge(into.get(), from.get());
    EXPECT_EQ(Canonical(into.get()), R"({"a":1,"b":2,"c":3,"d":{"e":4,"f":5}})");
}

TEST(JsonChaos, Merge)
{
    Object from = DecodeObject(R"({"a":{"b":[1,"two"],"c":{"d":null}},"e":"text","f":[{}]})");
    ASSERT_NE(from, nullptr);
    std::string expected =
        R"({"a":{"b":[1,"two"],"c":{"d":null},"old":0},"e":"text","f":[{}],"g":1})";
    ExpectAllocationFailuresHandled([&] {
        // Decoded anew in each run because the merge changes it. Its members cover the kinds of
        // change: "a" is combined and keeps "old", "c" turns from a number into an object, "e"
        // from an array into a string, and "g" is left alone.
        Object into = DecodeObject(R"({"a":{"old":0,"c":7},"e":[1],"g":1})");
        if (!into) {
            return false;
        }
        JsonMerge(into.get(), from.get());
        // A merge that ran out of memory may have done part of its work, so success is judged from
        // the whole resulting text.
        return Canonical(into.get()) == expected;
    });
}

// ---------------------------------------------------------------------------------------
// Texts of known length

// A block of exactly the text's bytes, with no terminator after them, so that a read beyond
// the length is caught.
std::unique_ptr<char[]> Exact(const std::string &text)
{
    // An empty text still gets a block of one byte, but its length is passed on as 0, so that byte
    // must not be looked at.
    auto block = std::make_unique<char[]>(text.size() ? text.size() : 1);
    memcpy(block.get(), text.data(), text.size());
    return block;
}

HashMap *DecodeText(const std::string &text)
{
    // The block is a temporary that lives to the end of this statement, thus through the decode,
    // and is gone before the caller sees the map. A tree that pointed into its text would be left
    // with released memory.
    return JsonDecodeText(Exact(text).get(), text.size());
}

bool OnlySpace(const std::string &text)
{
    // Vertical tab and form feed count as whitespace, as they do for the decoder. An empty text
    // passes as well, which covers input that ends right with the object.
    return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// The text gives the tree the stream gives, exactly when it is an object that nothing but
// whitespace follows.
TEST_P(JsonValidCase, DecodesFromATextThatEndsWithTheObject)
{
    auto [input, expected, rest] = ReadValidCase(GetParam());
    Stream *stream = StreamMemoryReader(input.data(), input.size());
    ASSERT_NE(stream, nullptr);
    Object fromStream(JsonDecode(stream));
    StreamClose(stream);
    Object fromText(DecodeText(input));
    // This is where the two ways differ. For an object followed by another value the stream
    // decoder succeeds and leaves the second one unread, while the text decoder has to fail,
    // having no means to tell its caller where it stopped.
    EXPECT_EQ(fromText != nullptr, fromStream != nullptr && OnlySpace(rest));
    if (fromText) {
        EXPECT_EQ(Canonical(fromText.get()), expected);
    }
}

TEST_P(JsonInvalidCase, FailsFromAText)
{
    std::string input = ReadFile(GetParam().dir + "/input");
    // Covers the failures at the top as well as those inside, because the fixtures hold values of
    // every kind the stream decoder refuses and the text has to be refused too.
    EXPECT_EQ(DecodeText(input), nullptr);
}

TEST(JsonDecodeText, TheTextMustEndWithTheObject)
{
    const struct {
        // A std::string and not a C string, because some rows contain zero bytes which must count
        // towards the length.
        std::string text;
        const char *expected;  // Canonical form, or null for a failure
    } cases[] = {
        {R"({"a":1})", R"({"a":1})"},
        {" \t\n\v\f\r{\"a\":[true,null]} \r\n\t\v\f", R"({"a":[true,null]})"},
        {"{}", "{}"},
        {R"({"a":1}x)", nullptr},
        {R"({"a":1} {})", nullptr},
        {R"({"a":1}})", nullptr},
        {std::string(R"({"a":1})") + '\0', nullptr},  // a terminator counted in the length
        {std::string(R"({"a":"b)") + '\0' + R"(c"})", nullptr},
        {std::string(R"({"a":1)") + '\0' + "}", nullptr},
        {std::string(1, '\0') + "{}", nullptr},
        {R"([1,2])", nullptr},
        {R"("text")", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {R"({"a":12)", nullptr},  // the length ends the text inside the object
        {R"({"a":)", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("text '" + c.text + "'");
        Object object(DecodeText(c.text));
        if (!c.expected) {
            EXPECT_EQ(object, nullptr);
        } else {
            ASSERT_NE(object, nullptr);
            EXPECT_EQ(Canonical(object.get()), c.expected);
        }
    }
    // Bytes beyond the length are never looked at.
    const char *longer = R"({"a":1}garbage)";
    // The seven bytes are {"a":1}. A decoder that ran on until a terminator would meet "garbage"
    // and fail.
    Object cut(JsonDecodeText(longer, 7));
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(Canonical(cut.get()), R"({"a":1})");
    errno = 0;
    EXPECT_EQ(JsonDecodeText(nullptr, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// The text is what JsonEncode writes at the same level, and its length is JsonEncode's count.
TEST(JsonEncodeText, WritesWhatJsonEncodeWrites)
{
    std::string document = ReadFile(std::string(FX_SHARED_DATA_DIR) + "/json/twitter.json");
    Object object(DecodeText(document));
    ASSERT_NE(object, nullptr);
    for (int level : {-1, 0, 2}) {
        SCOPED_TRACE("level " + std::to_string(level));
        std::string written;
        Stream *stream = MemoryWriter(&written);
        ASSERT_NE(stream, nullptr);
        ssize_t count = JsonEncode(object.get(), stream, level);
        // A result of 0 means the buffered bytes were written out as well, so written is complete
        // before it is compared.
        EXPECT_EQ(StreamClose(stream), 0);
        size_t length = 0;
        char *text = JsonEncodeText(object.get(), level, &length);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text, length), written);
        EXPECT_EQ(static_cast<ssize_t>(length), count);
        // A terminator follows the text and is not counted in the length. Together with the
        // comparison above this also shows that no zero byte stands inside.
        EXPECT_EQ(strlen(text), length);
        Object again(JsonDecodeText(text, length));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(Canonical(again.get()), Canonical(object.get()));
        // The text is a block of its own that the caller releases with the library's macro,
        // whatever becomes of the object.
        FX_FREE(text);
    }
    // The length is optional; a caller content with the terminator may pass null.
    char *bare = JsonEncodeText(object.get(), -1, nullptr);
    ASSERT_NE(bare, nullptr);
    FX_FREE(bare);
    errno = 0;
    // Any number would do: it shows that a refused call does not write to the length.
    size_t untouched = 5;
    EXPECT_EQ(JsonEncodeText(nullptr, 0, &untouched), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(untouched, 5u);
}

TEST(JsonChaos, Texts)
{
    // Longer than a stream's block, so that the encoder's writes also fail on the way.
    const std::string text = R"({"name":"a longer name than a short one","list":[1,2.5,true,)"
                             R"(null,{"inner":"x"}],"more":{"k":-7},"long":")" +
                             std::string(10000, 'y') + R"("})";
    std::string compact;
    {
        Object object(DecodeText(text));
        ASSERT_NE(object, nullptr);
        size_t length = 0;
        char *encoded = JsonEncodeText(object.get(), -1, &length);
        ASSERT_NE(encoded, nullptr);
        // The encoded bytes are copied so that the block can be freed here and the reference
        // outlives this scope, in which no allocation is made to fail.
        compact.assign(encoded, length);
        FX_FREE(encoded);
    }
    ExpectAllocationFailuresHandled([&] {
        Object object(DecodeText(text));
        if (!object) {
            return false;
        }
        // Cleared after the decode, so that an ENOMEM found below comes from the encoder and not
        // from an earlier step.
        errno = 0;
        size_t length = 0;
        char *encoded = JsonEncodeText(object.get(), -1, &length);
        if (!encoded) {
            EXPECT_EQ(errno, ENOMEM);
            return false;
        }
        EXPECT_EQ(std::string(encoded, length), compact) << "a text is whole or none";
        Object again(JsonDecodeText(encoded, length));
        // Freed before the result is tested, so that both ways out release the block. The decoded
        // tree has to stand without it, which the last comparison checks.
        FX_FREE(encoded);
        if (!again) {
            return false;
        }
        EXPECT_EQ(Canonical(again.get()), Canonical(object.get()));
        return true;
    });
}

}  // namespace
