/*
 * Checks the HTTP text codecs: method names, status phrases, percent-coding, query strings and
 * header blocks. Fixed tables and fixture folders pin exact results, while random input from fixed
 * seeds is compared with separate reference implementations. The functions under test hand back C
 * strings or maps that the caller owns, so results pass through Taken or ReleasedEntries, which
 * turn them into standard values that can be compared and give the originals back. Null becomes an
 * empty optional there, which keeps a failure apart from an empty result. Where an error code
 * matters, errno is usually zeroed just before the call, and the header tests also check how many
 * bytes were left unread in the stream.
 */
#include <Fendralix/HashMap.h>
#include <Fendralix/Http.h>
#include <Fendralix/Json.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>
#include <gtest/gtest.h>

#include "internal/Http.hpp"
#include "internal/Stream.hpp"
#include "support/Chaos.hpp"
#include "support/FixtureCases.hpp"
#include "support/HttpReference.hpp"
#include "support/MemoryStream.hpp"
#include "support/ScriptedIo.hpp"
#include "support/StreamRest.hpp"
#include "support/TempDir.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

using fendralix::internal::HttpHeaderReader;
using fendralix::test::ExpectAllocationFailuresHandled;
using fendralix::test::Fixture;
using fendralix::test::FixtureName;
using fendralix::test::FixturesIn;
using fendralix::test::MemoryReader;
using fendralix::test::OpenShaped;
using fendralix::test::ReferenceParamDecode;
using fendralix::test::ReferenceParseHeaders;
using fendralix::test::ReferenceUrlDecode;
using fendralix::test::ReadFile;
using fendralix::test::ReleasedEntries;
using fendralix::test::Rest;
using fendralix::test::ScriptedIo;
using fendralix::test::Shape;
using fendralix::test::kShapes;

namespace {

using Entries = fendralix::test::HttpEntries;

// A decoded text, released with MemoryFree.
struct TextDeleter {
    void operator()(char *text) const { FX_FREE(text); }
};
using Text = std::unique_ptr<char, TextDeleter>;

// Takes ownership of the text and frees it on return, so a call can stand directly inside an
// expectation without leaking. Null gives nullopt, which stays distinct from "" in a comparison.
std::optional<std::string> Taken(char *text)
{
    Text owned(text);
    if (!owned) {
        return std::nullopt;
    }
    return std::string(owned.get());
}

// The backslash is escaped too, so a shown "\x0A" can only mean a line feed and not four literal
// characters.
std::string Printable(const std::string &text)
{
    std::string shown;
    // The unsigned type matters: a signed char of 0xFF would widen to a negative int and print as
    // eight hex digits, not as the two that the escape expects.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\x%02X", c);
            shown += escape;
        }
    }
    return shown;
}

// ---------------------------------------------------------------------------------------
// Methods and status phrases

struct MethodCase {
    HttpRequestMethod method;
    const char *name;
};
constexpr MethodCase kMethods[] = {
    {HTTP_GET, "GET"},         {HTTP_HEAD, "HEAD"},       {HTTP_POST, "POST"},
    {HTTP_PUT, "PUT"},         {HTTP_DELETE, "DELETE"},   {HTTP_CONNECT, "CONNECT"},
    {HTTP_OPTIONS, "OPTIONS"}, {HTTP_TRACE, "TRACE"},     {HTTP_PATCH, "PATCH"},
};

// Goes through the table in both directions, so a name and its number must map to each other and
// not merely exist.
TEST(HttpRequestMethod, NamesEveryMethodBothWays)
{
    for (const MethodCase &c : kMethods) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(HttpRequestMethodToString(c.method), c.name);
        EXPECT_EQ(HttpRequestMethodFromString(c.name), c.method);
    }
    // Fixes the two ends of the numbering as plain numbers, since the table alone would still pass
    // if the constants were renumbered.
    EXPECT_EQ(HTTP_GET, 1u);
    EXPECT_EQ(HTTP_PATCH, 9u);
    // Constant texts: the same block every time.
    EXPECT_EQ(HttpRequestMethodToString(HTTP_GET), HttpRequestMethodToString(HTTP_GET));
}

TEST(HttpRequestMethod, KnowsNoOtherValueOrText)
{
    // With GET at 1 and PATCH at 9, the values 0 and 10 are the nearest ones outside the range.
    for (HttpRequestMethod method : {0u, 10u, 11u, 255u, 256u, UINT_MAX}) {
        EXPECT_EQ(HttpRequestMethodToString(method), nullptr) << method;
    }
    // Near misses: the match has to be case-sensitive and cover the whole text. "GE" and "GETS"
    // would slip through a comparison that looks only at a common prefix. The answer for no match
    // is 0, which is also what a null text gives.
    for (const char *text : {"get", "Get", "PATCH ", " GET", "GETS", "GE", "", "POST\n",
                             "OPTION"}) {
        EXPECT_EQ(HttpRequestMethodFromString(text), 0u) << Printable(text);
    }
    EXPECT_EQ(HttpRequestMethodFromString(nullptr), 0u);
}

struct StatusCase {
    HttpStatus status;
    const char *phrase;
};
constexpr StatusCase kStatuses[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {103, "Early Hints"},
    {200, "Ok"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a Teapot"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

TEST(HttpStatusToString, GivesAPhraseForExactlyTheKnownCodes)
{
    std::map<HttpStatus, std::string> known;
    for (const StatusCase &c : kStatuses) {
        known[c.status] = c.phrase;
    }
    // Walks the whole range and not just the table, so a code that gains a phrase without a row in
    // kStatuses fails here, as does a row whose phrase differs.
    for (HttpStatus status = 0; status <= 1100; status++) {
        const char *phrase = HttpStatusToString(status);
        auto found = known.find(status);
        if (found == known.end()) {
            EXPECT_EQ(phrase, nullptr) << status;
        } else {
            EXPECT_STREQ(phrase, found->second.c_str()) << status;
        }
    }
    // Values far outside the range must not be narrowed first: 65536 + 200 has 200 in its low 16
    // bits and would then come back as "Ok".
    for (HttpStatus status : {65536u + 200u, UINT_MAX, UINT_MAX - 311u}) {
        EXPECT_EQ(HttpStatusToString(status), nullptr) << status;
    }
}

// ---------------------------------------------------------------------------------------
// Percent-encoding

TEST(HttpUrlEncode, EncodesTheCases)
{
    struct Case {
        std::string text;
        std::string encoded;
    };
    const Case cases[] = {
        {"a b~", "a%20b%7E"},
        {"A-Z_9.!", "A-Z_9.!"},
        {"", ""},
        {"!'()*-._", "!'()*-._"},
        {"\"#$%&+,/:;<=>?@[\\]^`{|}~",
         "%22%23%24%25%26%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E"},
        {"line\nfeed\r\t", "line%0Afeed%0D%09"},
        {"\x01\x1f\x7f", "%01%1F%7F"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"\x80\xff", "%80%FF"},
        {std::string(100, ' '), [] {
             // A space grows to three characters, so 100 of them must give 300, the largest growth
             // a text can have.
             std::string spaces;
             for (int i = 0; i < 100; i++) {
                 spaces += "%20";
             }
             return spaces;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Printable(c.text));
        EXPECT_EQ(Taken(HttpUrlEncode(c.text.c_str())), c.encoded);
    }
    // Cleared first so that an EINVAL left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(HttpUrlEncode(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(HttpUrlEncode, KeepsExactlyLettersDigitsAndEightMarks)
{
    // Starts at 1 because a zero byte would end the text. It would also confuse the strchr below,
    // which finds the terminator of its own search string when asked for 0.
    for (int c = 1; c < 256; c++) {
        char text[2] = {static_cast<char>(c), '\0'};
        bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    strchr("!'()*-._", c) != nullptr;
        // Exactly enough room: '%', two hex digits and the terminator. For c = 0x2F this gives
        // "%2F".
        char escaped[4];
        snprintf(escaped, sizeof(escaped), "%%%02X", c);
        EXPECT_EQ(Taken(HttpUrlEncode(text)), kept ? std::string(text) : std::string(escaped))
            << "byte " << c;
    }
}

// ---------------------------------------------------------------------------------------
// Percent-decoding

// A copy of text in a block of exactly its size, so that AddressSanitizer catches any read
// beyond the terminator.
std::unique_ptr<char[]> ExactCopy(const std::string &text)
{
    auto copy = std::make_unique<char[]>(text.size() + 1);
    memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

TEST(HttpUrlDecode, DecodesTheCases)
{
    struct Case {
        const char *text;
        std::optional<std::string> decoded;
    };
    // The rows follow a sscanf-like hex conversion of at most two characters after '%'. If it
    // finds no number, the whole text is refused. If the number is zero, only the '%' is dropped
    // and the characters after it stay, so "%00x" gives "00x" and "%-0" gives "-0"; no zero byte
    // can thus end the result early. Otherwise two characters are consumed even if only one was a
    // digit: "%4gh" gives byte 4 and then "h". Decoded output is not decoded again, so "%2541"
    // ends as "%41". A '+' outside an escape stays a '+'.
    const Case cases[] = {
        {"a+b%41", "a+bA"},
        {"%zz", std::nullopt},
        {"%00x", "00x"},
        {"100%", std::nullopt},
        {"", ""},
        {"plain text", "plain text"},
        {"%7E%20", "~ "},
        {"%e9%C3%a9", "\xe9\xc3\xa9"},
        {"%4g", "\x04"},
        {"%4gh", "\x04h"},
        {"ab%4", "ab\x04"},
        {"%4", "\x04"},
        {"%0", "0"},
        {"%", std::nullopt},
        {"%g1", std::nullopt},
        {"%%41", std::nullopt},
        // White space before the digits is skipped; the '%' still takes two characters.
        {"% 41", "A1"},
        {"% 4", "\x04"},
        {"%\t\n4", "\x04" "4"},
        {"%  41", "A41"},
        {"% ", std::nullopt},
        // A sign counts as one of the two characters.
        {"%-1", "\xff"},
        {"%-F", "\xf1"},
        {"%+1x", "\x01x"},
        {"%-0", "-0"},
        {"%+", std::nullopt},
        {"%-z", std::nullopt},
        {"%0x41", "0x41"},
        {"%%00", std::nullopt},
        {"%2541", "%41"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Printable(c.text));
        auto copy = ExactCopy(c.text);
        errno = 0;
        std::optional<std::string> decoded = Taken(HttpUrlDecode(copy.get()));
        int error = errno;  // before sscanf in the reference can change it
        EXPECT_EQ(decoded, c.decoded);
        if (!c.decoded) {
            EXPECT_EQ(error, EINVAL);
        }
        EXPECT_EQ(decoded, ReferenceUrlDecode(c.text)) << "the case itself disagrees with sscanf";
    }
    errno = 0;
    EXPECT_EQ(HttpUrlDecode(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(HttpUrlDecode, AgreesWithTheConversionOnRandomText)
{
    // Texts dense in what the conversion treats specially: signs, white space, digits of
    // either case, the "0x" prefix, and characters that are none of these.
    const std::string alphabet = "%%%%0123456789aAfFgx +-\t\n\v\f\rz";
    // A fixed seed makes the sequence the same in each run, so a failure can be repeated.
    std::mt19937 random(20240509);
    for (int round = 0; round < 50000; round++) {
        // Lengths run from 0 to 11, short enough that many texts end in the middle of an escape,
        // where a read past the terminator would be most likely.
        std::string text(random() % 12, ' ');
        for (char &c : text) {
            c = alphabet[random() % alphabet.size()];
        }
        auto copy = ExactCopy(text);
        ASSERT_EQ(Taken(HttpUrlDecode(copy.get())), ReferenceUrlDecode(text)) << Printable(text);
    }
}

TEST(HttpUrlDecode, UndoesTheEncodingOfAnyBytes)
{
    std::mt19937 random(7);
    for (int round = 0; round < 2000; round++) {
        std::string bytes(random() % 300, ' ');
        for (char &c : bytes) {
            // Gives 1 to 255. Zero is left out because it would end the C string and cut the
            // comparison short.
            c = static_cast<char>(1 + random() % 255);
        }
        std::optional<std::string> encoded = Taken(HttpUrlEncode(bytes.c_str()));
        ASSERT_TRUE(encoded);
        // The encoded text may hold only letters, digits, the eight marks and '%'. The round trip
        // alone would not notice a byte that was left unescaped but still decoded to itself.
        ASSERT_EQ(encoded->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789!'()*-._%"),
                  std::string::npos);
        ASSERT_EQ(Taken(HttpUrlDecode(encoded->c_str())), bytes) << Printable(bytes);
    }
}

TEST(HttpUrlCoding, ReportsExhaustedMemory)
{
    struct Case {
        char *(*code)(const char *text);
        const char *result;
    };
    // One text serves both directions: the encoder turns its '%' into "%25", while the decoder
    // turns "%E9" into a single byte.
    const char *text = "a b/c?d=%E9";
    for (const Case &c : {Case{HttpUrlEncode, "a%20b%2Fc%3Fd%3D%25E9"},
                          Case{HttpUrlDecode, "a b/c?d=\xe9"}}) {
        // The callback returns false for a run that ended in a properly reported failure and true
        // for one that completed. A run may do either, but a completed one must still give the
        // exact result.
        ExpectAllocationFailuresHandled([&] {
            errno = 0;
            std::optional<std::string> result = Taken(c.code(text));
            if (!result) {
                EXPECT_EQ(errno, ENOMEM);
                return false;
            }
            EXPECT_EQ(*result, c.result);
            return true;
        });
    }
}

// ---------------------------------------------------------------------------------------
// Query strings

TEST(HttpParamDecode, DecodesTheCases)
{
    struct Case {
        const char *query;
        std::optional<Entries> entries;
    };
    // A name runs up to the next '=' and its value up to the next '&', so a separator out of place
    // becomes ordinary text: "x=1=2" has the value "1=2", and "a=1&&b=2" has the second name "&b".
    // One trailing '&' is accepted, but remaining text without '=' refuses the whole query,
    // including pairs already read. Splitting comes before decoding, which is why "a%3Db=c%26d" is
    // one pair, "a=b" with "c&d". A repeated name keeps its last value.
    const Case cases[] = {
        {"a=1&b=2", Entries{{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", Entries{{"a", "2"}}},
        {"a=1&", Entries{{"a", "1"}}},
        {"a=1&b", std::nullopt},
        {"=1", Entries{{"", "1"}}},
        {"n=%7E%20", Entries{{"n", "~ "}}},
        {"", Entries{}},
        {"=", Entries{{"", ""}}},
        {"a=", Entries{{"a", ""}}},
        {"x=1=2", Entries{{"x", "1=2"}}},
        {"a&b=1", Entries{{"a&b", "1"}}},
        {"a=1&&b=2", Entries{{"a", "1"}, {"&b", "2"}}},
        {"a=1&=", Entries{{"a", "1"}, {"", ""}}},
        {"&", std::nullopt},
        {"a", std::nullopt},
        {"a+b=c+d", Entries{{"a+b", "c+d"}}},
        {"a%3Db=c%26d", Entries{{"a=b", "c&d"}}},
        {"k%4=v%4", Entries{{"k\x04", "v\x04"}}},
        {"a=%zz", std::nullopt},
        {"%zz=1", std::nullopt},
        {"a=1&b=%", std::nullopt},
        {"first=1&second=%C3%A9&first=3", Entries{{"first", "3"}, {"second", "\xc3\xa9"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        auto copy = ExactCopy(c.query);
        errno = 0;
        std::optional<Entries> entries = ReleasedEntries(HttpParamDecode(copy.get()));
        EXPECT_EQ(entries, c.entries);
        if (!c.entries) {
            EXPECT_EQ(errno, EINVAL);
        }
    }
    errno = 0;
    EXPECT_EQ(HttpParamDecode(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(HttpParamDecode, AgreesWithAPlainSplitOnRandomQueries)
{
    // Separators and '%' are repeated to make them frequent, so empty names, empty values and
    // broken escapes turn up often in queries of at most 15 characters.
    const std::string alphabet = "ab==&&%%4g0+ ";
    std::mt19937 random(99);
    for (int round = 0; round < 20000; round++) {
        std::string query(random() % 16, ' ');
        for (char &c : query) {
            c = alphabet[random() % alphabet.size()];
        }
        ASSERT_EQ(ReleasedEntries(HttpParamDecode(query.c_str())), ReferenceParamDecode(query))
            << query;
    }
}

TEST(HttpParamDecode, TakesLongNamesAndValues)
{
    std::string name(5000, 'n');
    std::string value(70000, 'v');
    // The two names are 5000 and 5001 characters long and differ only in the final '2', so cutting
    // a name short would merge the two entries.
    std::string query = name + "=" + value + "&" + name + "2=%41";
    std::optional<Entries> entries = ReleasedEntries(HttpParamDecode(query.c_str()));
    EXPECT_EQ(entries, (Entries{{name, value}, {name + "2", "A"}}));
}

TEST(HttpParamDecode, ReleasesEverythingWhenMemoryRunsOut)
{
    // A replaced value and a pair that fails after others were stored are both covered.
    ExpectAllocationFailuresHandled([] {
        errno = 0;
        HashMap *map = HttpParamDecode("a=1&b=%41%42&a=3&c=&d=4&e=5&f=6&g=7&h=8&i=9&j=10&k=11&"
                                       "l=12&m=13&n=14&o=15&p=16&q=17");
        if (!map) {
            EXPECT_EQ(errno, ENOMEM);
            return false;
        }
        std::optional<Entries> entries = ReleasedEntries(map);
        // Eighteen pairs give 17 entries, because the second "a" replaces the value of the first.
        EXPECT_EQ(entries->size(), 17u);
        EXPECT_EQ(entries->at("a"), "3");
        EXPECT_EQ(entries->at("b"), "AB");
        return true;
    });
}

TEST(HttpParamEncode, AlwaysGivesNull)
{
    HashMap *map = HttpParamDecode("a=1");
    EXPECT_EQ(HttpParamEncode(map), nullptr);
    EXPECT_EQ(HttpParamEncode(nullptr), nullptr);
    // Called only to release the map, which still belongs to the test after HttpParamEncode; the
    // returned entries are ignored.
    ReleasedEntries(map);
}

// ---------------------------------------------------------------------------------------
// Header blocks: fixture cases, one folder each, over readers of several shapes

// The expected entries: a JSON object of names to values.
Entries ExpectedEntries(const std::string &path)
{
    // Decodes the file through the library's own JSON reader. The stream is closed before the
    // object is walked, and the texts are copied into entries before JsonFree releases the object.
    Stream *stream = MemoryReader(ReadFile(path));
    HashMap *object = JsonDecode(stream);
    StreamClose(stream);
    Entries entries;
    EXPECT_NE(object, nullptr) << path << " is not a JSON object";
    const char *key = nullptr;
    void *value = nullptr;
    // The test on object keeps a file that failed to decode as a recorded failure, without
    // iterating over null.
    while (object && HashMapIterate(object, &key, &value)) {
        const char *text = JsonValueAsString(static_cast<JsonValue *>(value));
        EXPECT_NE(text, nullptr) << path << ": " << key << " is not a string";
        // A value that is not a string has already been recorded as a failure. The empty text
        // stands in for it because a std::string must not be built from null.
        entries[key] = text ? text : "";
    }
    JsonFree(object);
    return entries;
}

class HttpHeaderCase : public testing::TestWithParam<Fixture> {};

TEST_P(HttpHeaderCase, ReadsTheExpectedMap)
{
    const Fixture &fixture = GetParam();
    std::string input = ReadFile(fixture.dir + "/input");
    Entries expected = ExpectedEntries(fixture.dir + "/expected");
    std::string rest;
    // The rest file is optional. Without it, the parser is expected to consume the input to its
    // end.
    if (std::filesystem::exists(fixture.dir + "/rest")) {
        rest = ReadFile(fixture.dir + "/rest");
    }
    // The same bytes must give the same map and stop at the same place however the stream delivers
    // them, so nothing may depend on where a read happens to end.
    for (const Shape &shape : kShapes) {
        SCOPED_TRACE(shape.name);
        Stream *stream = OpenShaped(input, shape);
        EXPECT_EQ(ReleasedEntries(HttpParseHeaders(stream)), expected);
        // Has to follow the parse: it reads what is left, which shows that the parser took no byte
        // beyond the block.
        EXPECT_EQ(Rest(stream), rest);
        EXPECT_FALSE(StreamError(stream));
        StreamClose(stream);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HttpHeaderCase, testing::ValuesIn(FixturesIn("http-headers")),
                         FixtureName);

// ---------------------------------------------------------------------------------------
// Header blocks: limits, failing reads, memory

std::string HeaderLine(size_t length, const std::string &name = "x")
{
    // name ": " value "\r\n", length bytes in all.
    return name + ": " + std::string(length - name.size() - 4, 'v') + "\r\n";
}

TEST(HttpParseHeaders, TakesALineUpToTheLimit)
{
    std::string line = HeaderLine(HTTP_HEADER_LINE_MAX);
    Stream *stream = MemoryReader(line + "\r\nrest");
    std::optional<Entries> entries = ReleasedEntries(HttpParseHeaders(stream));
    ASSERT_TRUE(entries);
    // The five other bytes of the line are "x", ": " and "\r\n", so the line end counts towards
    // the limit.
    EXPECT_EQ(entries->at("x").size(), HTTP_HEADER_LINE_MAX - 5u);
    EXPECT_EQ(Rest(stream), "rest");
    StreamClose(stream);
}

TEST(HttpParseHeaders, RefusesALineBeyondTheLimit)
{
    struct Case {
        const char *name;
        std::string before;  // lines read before the one that is too long
        std::string line;
    };
    // The limit includes the line end: in the second row the 'y' characters alone fill it exactly,
    // and only the line feed goes over. The 'z' row shows that the refusal does not wait for a
    // line end to arrive.
    const Case cases[] = {
        {"one byte over", "a: 1\r\n", HeaderLine(HTTP_HEADER_LINE_MAX + 1) + "\r\n"},
        {"one byte over, line feed only", "a: 1\r\n",
         std::string(HTTP_HEADER_LINE_MAX, 'y') + "\n\r\n"},
        {"far over, no line end", "a: 1\r\nb: 2\r\n", std::string(1 << 20, 'z')},
        {"without a colon, first", "", std::string(HTTP_HEADER_LINE_MAX + 1, 'n') + "\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t chunk : {0, 1000}) {
            std::string input = c.before + c.line;
            Stream *stream = MemoryReader(input, chunk);
            errno = 0;
            // The valid lines before the long one do not survive as a partial result; the whole
            // block is refused.
            EXPECT_EQ(HttpParseHeaders(stream), nullptr);
            EXPECT_EQ(errno, EMSGSIZE);
            // Reading stops at the limit of the line that is too long.
            EXPECT_EQ(Rest(stream), input.substr(c.before.size() + HTTP_HEADER_LINE_MAX));
            StreamClose(stream);
        }
    }
}

TEST(HttpParseHeaders, BoundsTheWholeBlock)
{
    // Lines of 1000 bytes under distinct names fill the block; the blank line counts too.
    auto block = [](size_t size) {
        // Adds 1000-byte lines while one more still leaves two bytes for the blank line, then
        // fills the remainder with a "last" line. That remainder must be at least 8 bytes, for
        // "last", ": " and "\r\n", because HeaderLine subtracts these from an unsigned length.
        // Numbering from 100 keeps the names distinct, so no line replaces another and the entries
        // can be counted.
        std::string text;
        for (int n = 0; text.size() + 1000 + 2 <= size; n++) {
            text += HeaderLine(1000, "h" + std::to_string(100 + n));
        }
        text += HeaderLine(size - 2 - text.size(), "last");
        return text + "\r\n";
    };
    std::string exact = block(HTTP_HEADER_BLOCK_MAX);
    // Confirms the builder first, as the checks that follow mean nothing unless the block fills
    // the limit to the byte.
    ASSERT_EQ(exact.size(), static_cast<size_t>(HTTP_HEADER_BLOCK_MAX));
    Stream *stream = MemoryReader(exact + "body");
    std::optional<Entries> entries = ReleasedEntries(HttpParseHeaders(stream));
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), HTTP_HEADER_BLOCK_MAX / 1000 + 1u);
    EXPECT_EQ(Rest(stream), "body");
    StreamClose(stream);

    for (size_t over : {1, 2, 500}) {
        std::string input = block(HTTP_HEADER_BLOCK_MAX + over);
        stream = MemoryReader(input + "body");
        errno = 0;
        EXPECT_EQ(HttpParseHeaders(stream), nullptr) << over;
        EXPECT_EQ(errno, EMSGSIZE);
        // The parser stops at the limit itself, even inside the blank line. With one byte over,
        // the "\r" is the last byte taken and "\nbody" remains; with two over, "\r\nbody" remains.
        EXPECT_EQ(Rest(stream), input.substr(HTTP_HEADER_BLOCK_MAX) + "body");
        StreamClose(stream);
    }

    // Many short lines are bounded in the same way.
    std::string shortLines;
    // Lines such as "k0:\n" are only a few bytes long, so here the sum of the lines breaks the
    // limit and no single line comes near it.
    for (int n = 0; shortLines.size() <= HTTP_HEADER_BLOCK_MAX; n++) {
        shortLines += "k" + std::to_string(n) + ":\n";
    }
    stream = MemoryReader(shortLines + "\n");
    EXPECT_EQ(HttpParseHeaders(stream), nullptr);
    EXPECT_EQ(errno, EMSGSIZE);
    StreamClose(stream);
}

TEST(HttpParseHeaders, EndsTheBlockAtAFailedRead)
{
    for (int error : {EIO, EAGAIN}) {
        ScriptedIo script;
        // The failure falls inside the third line, and the data after it would complete that line
        // if the parser read on.
        script.ReadData("A: 1\r\nB: 2\r\nC: cut sh").ReadFails(error).ReadData("ort\r\n\r\n");
        Stream *stream = StreamIo(script.Open());
        // The line the failure cut short is dropped, as a failed line read drops it.
        EXPECT_EQ(ReleasedEntries(HttpParseHeaders(stream)), (Entries{{"a", "1"}, {"b", "2"}}));
        // The map alone looks like that of a complete block. The error flag on the stream, with
        // end of file unset, is what tells a caller that it was cut short.
        EXPECT_TRUE(StreamError(stream));
        EXPECT_FALSE(StreamEof(stream));
        EXPECT_EQ(errno, error);
        StreamClose(stream);
    }
}

TEST(HttpParseHeaders, AgreesWithAPlainReadingOnRandomBlocks)
{
    // Short blocks dense in what matters (colons, case, white space, line ends, zero bytes),
    // and long ones whose lines straddle the limits.
    const std::string alphabet = std::string("aZ:: \t\r\r\n\n\n-", 13) + '\0';
    std::mt19937 random(4242);
    // Returns a bool and uses EXPECT because the ASSERT macros need a function returning void. The
    // caller asserts on the result, so the first mismatch ends the loop and shows its input.
    auto check = [](const std::string &input, size_t chunk) {
        fendralix::test::ReferenceHeaderBlock expected = ReferenceParseHeaders(input);
        Stream *stream = MemoryReader(input, chunk);
        errno = 0;
        std::optional<Entries> entries = ReleasedEntries(HttpParseHeaders(stream));
        // Saved before Rest reads from the stream again, which could change errno.
        int error = errno;
        EXPECT_EQ(entries, expected.entries);
        if (!expected.entries) {
            EXPECT_EQ(error, EMSGSIZE);
        }
        EXPECT_EQ(Rest(stream), input.substr(expected.consumed));
        StreamClose(stream);
        return !testing::Test::HasFailure();
    };
    for (int round = 0; round < 20000; round++) {
        std::string input(random() % 24, ' ');
        for (char &c : input) {
            // The alphabet has 14 characters, two of them zero bytes: the count of 13 takes in the
            // literal's own terminator, and '\0' is appended after it.
            c = alphabet[random() % alphabet.size()];
        }
        // The chunk argument cycles through 0, 1 and 2, so line ends and colons are also met at
        // the edges of very small reads.
        ASSERT_TRUE(check(input, round % 3)) << Printable(input);
    }
    for (int round = 0; round < 40; round++) {
        std::string input;
        // No blank line is ever written, and the input runs at least 2000 bytes past the block
        // limit, so these rounds test where reading stops. Names come from only 1000 numbers, so
        // some may repeat.
        while (input.size() < HTTP_HEADER_BLOCK_MAX + 2000) {
            size_t length = 1 + random() % (round % 2 ? 9000 : 3000);
            input += "N" + std::to_string(random() % 1000) + ":" + std::string(length, 'v') +
                     (random() % 2 ? "\r\n" : "\n");
        }
        ASSERT_TRUE(check(input, 0)) << "round " << round;
    }
}

TEST(HttpParseHeaders, GivesNullForANullStream)
{
    errno = 0;
    EXPECT_EQ(HttpParseHeaders(nullptr), nullptr);
    // A missing stream is reported as EBADF, unlike the EINVAL that the text decoders give for
    // null.
    EXPECT_EQ(errno, EBADF);
}

TEST(HttpParseHeaders, ReleasesEverythingWhenMemoryRunsOut)
{
    // Replaced values, a line without a colon and a line long enough to grow the buffer.
    std::string input = "Host: example.org\r\nAccept: */*\r\nX-A: 1\r\nx-a: 2\r\nbare line\r\n" +
                        HeaderLine(3000, "x-long") + "\r\nbody";
    ExpectAllocationFailuresHandled([&] {
        Stream *stream = MemoryReader(input);
        // Opening the stream allocates as well, so a null here counts as a handled failure and
        // there is nothing to release yet.
        if (!stream) {
            return false;
        }
        errno = 0;
        HashMap *map = HttpParseHeaders(stream);
        std::string rest = Rest(stream);
        StreamClose(stream);
        if (!map) {
            EXPECT_EQ(errno, ENOMEM);
            return false;
        }
        std::optional<Entries> entries = ReleasedEntries(map);
        // Six lines give five entries: "X-A" and "x-a" fold into one name and the later value
        // wins, while the line without a colon still has an entry of its own.
        EXPECT_EQ(entries->size(), 5u);
        EXPECT_EQ(entries->at("x-a"), "2");
        EXPECT_EQ(rest, "body");
        return true;
    });
}

// The reader the server and client use: a failed read loses nothing and the next call goes
// on where it stopped.
TEST(HttpHeaderReader, GoesOnAfterAFailedRead)
{
    ScriptedIo script;
    // The script breaks off once in the middle of a value and once between the last header line
    // and the blank line, the two states a reader has to carry over from one call to the next.
    script.ReadData("Host: exa")
        .ReadFails(EAGAIN, 2)
        .ReadData("mple.org\r\nAccept: */*\r\n")
        .ReadFails(EAGAIN)
        .ReadData("\r\nbody");
    Stream *stream = StreamIo(script.Open());
    HttpHeaderReader reader;
    int failures = 0;
    HttpHeaderReader::Result result;
    while ((result = reader.Read(stream)) == HttpHeaderReader::Result::kFailed) {
        ASSERT_EQ(errno, EAGAIN);
        // The error flag is cleared before the next attempt, and the same reader is used again,
        // because it holds the partial line and the entries so far.
        StreamClearError(stream);
        failures++;
    }
    EXPECT_EQ(result, HttpHeaderReader::Result::kBlankLine);
    // Two failures inside the host value and one before the blank line.
    EXPECT_EQ(failures, 3);
    // The count covers line ends and the blank line: 19 + 13 + 2 = 34 bytes. Bytes read before a
    // failure must be counted once, not again on the retry.
    EXPECT_EQ(reader.BlockBytes(), strlen("Host: example.org\r\nAccept: */*\r\n\r\n"));
    EXPECT_EQ(ReleasedEntries(reader.Take()), (Entries{{"host", "example.org"}, {"accept", "*/*"}}));
    EXPECT_EQ(Rest(stream), "body");
    StreamClose(stream);
}

TEST(HttpHeaderReader, TellsTheEndFromTheBlankLine)
{
    // The last line has no line end, yet it is kept, because the input ended normally. A line cut
    // off by a failed read is not treated this way.
    Stream *stream = MemoryReader("A: 1\r\nB: 2");
    HttpHeaderReader reader;
    EXPECT_EQ(reader.Read(stream), HttpHeaderReader::Result::kEnd);
    EXPECT_EQ(ReleasedEntries(reader.Take()), (Entries{{"a", "1"}, {"b", "2"}}));
    StreamClose(stream);

    // A reader abandoned half-way releases what it holds.
    ScriptedIo script;
    script.ReadData("A: 1\r\nB: half").ReadFails(EAGAIN);
    stream = StreamIo(script.Open());
    {
        // The inner scope destroys the reader before the stream is closed. Take is never called,
        // so the finished entry and the partial line are left to the destructor.
        HttpHeaderReader abandoned;
        EXPECT_EQ(abandoned.Read(stream), HttpHeaderReader::Result::kFailed);
    }
    StreamClose(stream);
}

}  // namespace
