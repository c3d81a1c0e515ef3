/*
 * Checks the text builders of Str.h by their returned bytes and by the size of the tracked block
 * behind them. Returned texts are held in a Text, which gives them back through FX_FREE, so that a
 * test can stop early without leaking. Most tests walk a table of edge cases; StrRandom is
 * compared with a reference generator started from the same state, and the last test runs the
 * builders while allocations fail.
 */
#include <Fendralix/Memory.h>
#include <Fendralix/Str.h>
#include <gtest/gtest.h>

#include "internal/RandTesting.hpp"
#include "support/Chaos.hpp"
#include "support/RandReference.hpp"

#include <clocale>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using fendralix::test::ExpectAllocationFailuresHandled;

namespace {

// The texts come from the tracked allocator, so plain free or delete would not fit them.
// unique_ptr does not call the deleter for a null text.
struct TextDeleter {
    void operator()(char *text) const { FX_FREE(text); }
};
using Text = std::unique_ptr<char, TextDeleter>;

// The bytes of a returned text, or "<null>".
std::string Bytes(const Text &text) { return text ? std::string(text.get()) : "<null>"; }

// Finds the tracker's record by the block's address, so text has to hold the start of a tracked
// block.
size_t BlockSize(const Text &text) { return MemoryInfoGetSize(MemoryInfoGet(text.get())); }

TEST(StrUtf16Decode, UnitsAndPairs)
{
    // A pair gives 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00): for D83D DE00 that is
    // 0x10000 + 0xF400 + 0x200 = 0x1F600. Outside the high surrogates low is ignored. The result 0
    // stands both for U+0000 and for units that form no code point.
    struct Case {
        uint16_t high;
        uint16_t low;
        uint32_t codePoint;
    } cases[] = {
        {0x0041, 0x0000, 0x41},     {0x0041, 0xDC00, 0x41},    {0x0000, 0x1234, 0},
        {0xD7FF, 0xFFFF, 0xD7FF},   {0xD83D, 0xDE00, 0x1F600}, {0xDBFF, 0xDFFF, 0x10FFFF},
        {0xD840, 0xDC00, 0x20000},  {0xD800, 0xDC00, 0x10000}, {0xDC00, 0xDC00, 0},
        {0xE000, 0x0000, 0},        {0xFFFF, 0xDC00, 0},
        // A high surrogate without a low one is not a code point.
        {0xD83D, 0x0041, 0},        {0xD83D, 0xDBFF, 0},       {0xD83D, 0xE000, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(StrUtf16Decode(c.high, c.low), c.codePoint)
            << std::hex << c.high << " " << c.low;
    }
}

TEST(StrUtf8Encode, EveryLengthAndTheSpecialCases)
{
    // U+0000 becomes the two bytes C0 80, because a plain zero byte would read as an empty text. A
    // lone surrogate such as D800 is encoded like other three-byte values, and values above 10FFFF
    // turn into U+FFFD, EF BF BD.
    struct Case {
        uint32_t codePoint;
        std::string bytes;
    } cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x00, "\xC0\x80"},
        {0x80, "\xC2\x80"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xD800, "\xED\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, "\xEF\xBF\xBD"},
        {0xFFFFFFFF, "\xEF\xBF\xBD"},
    };
    for (const Case &c : cases) {
        Text text(StrUtf8Encode(c.codePoint));
        EXPECT_EQ(Bytes(text), c.bytes) << std::hex << c.codePoint;
        // The block has room for the longest form, four bytes and the terminator, even when one
        // byte is used.
        EXPECT_EQ(BlockSize(text), 5u);
    }
}

TEST(StrDuplicate, CopiesIntoATrackedBlock)
{
    const char *source = "hello";
    Text copy(StrDuplicate(source));
    EXPECT_EQ(Bytes(copy), "hello");
    EXPECT_NE(copy.get(), source);
    EXPECT_EQ(BlockSize(copy), 6u);
    // The block is booked to the library's source file, not to the caller's.
    EXPECT_STREQ(MemoryInfoGetFile(MemoryInfoGet(copy.get())), "src/Str.cpp");
    EXPECT_EQ(Bytes(Text(StrDuplicate(""))), "");
    EXPECT_EQ(StrDuplicate(nullptr), nullptr);
}

TEST(StrSubstr, RangesWithinAndBeyondTheText)
{
    // The end is exclusive. An empty or reversed range gives null, while a range that starts at or
    // after the terminator gives an empty text.
    struct Case {
        size_t start;
        size_t end;
        std::string bytes;
    } cases[] = {
        {1, 3, "el"},    {0, 5, "hello"}, {0, 1, "h"},   {4, 5, "o"},
        {2, 100, "llo"}, {5, 6, ""},      {6, 9, ""},    {1000, 1001, ""},
        {3, 3, "<null>"}, {4, 2, "<null>"},
    };
    // An exact-size heap copy, so that a read past the terminator is caught by the sanitizer.
    std::unique_ptr<char[]> hello(new char[6]);
    memcpy(hello.get(), "hello", 6);
    for (const Case &c : cases) {
        Text part(StrSubstr(hello.get(), c.start, c.end));
        EXPECT_EQ(Bytes(part), c.bytes) << c.start << " to " << c.end;
        if (part) {
            // The range decides the size, not what was copied: 2 to 100 holds "llo" in a block of
            // 99 bytes.
            EXPECT_EQ(BlockSize(part), c.end - c.start + 1) << "room for the whole range";
        }
    }
    EXPECT_EQ(StrSubstr(nullptr, 0, 3), nullptr);
    // The size of this range plus its terminator is SIZE_MAX + 1, which wraps to 0; unchecked, it
    // would pass as a tiny block. The range from 1 below gives SIZE_MAX without wrapping and fails
    // as too large.
    EXPECT_EQ(StrSubstr(hello.get(), 0, SIZE_MAX), nullptr) << "too large to allocate";
    EXPECT_EQ(StrSubstr(hello.get(), 1, SIZE_MAX), nullptr);
}

TEST(StrConcat, JoinsAndSkipsNulls)
{
    // The first argument counts the texts that follow, nulls included, so a null is skipped and
    // does not end the list.
    EXPECT_EQ(Bytes(Text(StrConcat(3, "a", nullptr, "b"))), "ab");
    EXPECT_EQ(Bytes(Text(StrConcat(0))), "");
    EXPECT_EQ(Bytes(Text(StrConcat(2, nullptr, nullptr))), "");
    EXPECT_EQ(Bytes(Text(StrConcat(4, "GET ", "/path", "", " HTTP/1.0"))), "GET /path HTTP/1.0");
    std::string longText(10000, 'x');
    Text joined(StrConcat(2, longText.c_str(), longText.c_str()));
    EXPECT_EQ(Bytes(joined), longText + longText);
    EXPECT_EQ(BlockSize(joined), 20001u);
}

TEST(StrBlank, OnlyTheEmptyText)
{
    EXPECT_EQ(StrBlank(""), 1);
    EXPECT_EQ(StrBlank(" "), 0);
    EXPECT_EQ(StrBlank("\t\n"), 0);
    EXPECT_EQ(StrBlank("x"), 0);
    // Null is no empty text here, so a caller can't use StrBlank to test for both.
    EXPECT_EQ(StrBlank(nullptr), 0);
}

TEST(StrRandom, DrawsLettersFromTheThreadsGenerator)
{
    uint32_t words[fendralix::internal::kRandStateWords];
    fendralix::test::SeededWords(2024, words);
    ASSERT_TRUE(fendralix::internal::RandStateSet(words, fendralix::internal::kRandStateWords));
    fendralix::test::RandReference reference(words);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

    Text text(StrRandom(200));
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(strlen(text.get()), 200u);
    for (size_t i = 0; i < 200; i++) {
        // One draw below 52 per letter, in order, with lower case at 0 to 25 and upper case at 26
        // to 51. Another order of the letters or an extra draw breaks the match.
        ASSERT_EQ(text.get()[i], alphabet[reference.Next(52)]) << i;
    }
    EXPECT_EQ(Bytes(Text(StrRandom(1))).size(), 1u);
    EXPECT_EQ(StrRandom(0), nullptr);
}

TEST(StrInt, DecimalForms)
{
    struct Case {
        int64_t value;
        const char *text;
    } cases[] = {
        {0, "0"},
        {-42, "-42"},
        {7, "7"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const Case &c : cases) {
        Text text(StrInt(c.value));
        EXPECT_EQ(Bytes(text), c.text);
        EXPECT_EQ(BlockSize(text), strlen(c.text) + 1);
    }
}

TEST(StrLower, OnlyAsciiLettersChange)
{
    EXPECT_EQ(Bytes(Text(StrLower("HeLLo-1"))), "hello-1");
    EXPECT_EQ(Bytes(Text(StrLower(""))), "");
    // These four signs are the direct neighbours of A, Z, a and z in ASCII, where a range check
    // that is off by one would show.
    EXPECT_EQ(Bytes(Text(StrLower("@[`{AZaz"))), "@[`{azaz");
    EXPECT_EQ(Bytes(Text(StrLower("\xC3\x89\xC0\xFF"))), "\xC3\x89\xC0\xFF");
    EXPECT_EQ(StrLower(nullptr), nullptr);
}

TEST(StrLower, IgnoresTheApplicationsLocale)
{
    const char *previous = setlocale(LC_CTYPE, nullptr);
    // Copied, because a later setlocale call may overwrite the string it returned.
    std::string saved = previous ? previous : "C";
    // Where a Latin-1 locale exists, tolower would lower 0xC0; the result must not change.
    setlocale(LC_CTYPE, "en_US.ISO-8859-1");
    EXPECT_EQ(Bytes(Text(StrLower("\xC0Z"))), "\xC0z");
    // The locale belongs to the whole process, so leaving it changed would reach the tests that
    // follow.
    setlocale(LC_CTYPE, saved.c_str());
}

TEST(StrEquals, NullsAndCase)
{
    struct Case {
        const char *a;
        const char *b;
        int equal;
    } cases[] = {
        {nullptr, nullptr, 1}, {"a", nullptr, 0}, {nullptr, "a", 0}, {"a", "A", 0},
        {"abc", "abc", 1},     {"", "", 1},       {"ab", "abc", 0},  {"abc", "ab", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(StrEquals(c.a, c.b), c.equal)
            << (c.a ? c.a : "<null>") << " vs " << (c.b ? c.b : "<null>");
    }
}

TEST(StrChaos, EveryBuilderReportsExhaustionAndLeaksNothing)
{
    ExpectAllocationFailuresHandled([] {
        // Owns what was built so far, so the early return on a null text releases the rest.
        std::vector<Text> made;
        made.emplace_back(StrDuplicate("copy"));
        made.emplace_back(StrSubstr("substring", 3, 6));
        made.emplace_back(StrConcat(2, "con", "cat"));
        made.emplace_back(StrRandom(16));
        made.emplace_back(StrInt(-17));
        made.emplace_back(StrLower("LOWER"));
        made.emplace_back(StrUtf8Encode(0x20AC));
        for (const Text &text : made) {
            if (!text) {
                return false;
            }
        }
        // The range 3 to 6 of "substring" is "str".
        EXPECT_EQ(Bytes(made[1]), "str");
        EXPECT_EQ(Bytes(made[2]), "concat");
        EXPECT_EQ(strlen(made[3].get()), 16u);
        return true;
    });
}

}  // namespace
