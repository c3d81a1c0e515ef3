/*
 * Checks the standard and URL-safe Base64 functions and the two padding helpers against fixed
 * vectors, OpenSSL's encoder, byte-by-byte substitutions and seeded random text. The small
 * wrappers at the top and before the URL-safe tests call the library, check the returned block,
 * release it and hand back a std::string, with "(null)" for a null result, so a test can compare
 * one value for success and refusal alike. Tests that look at the raw block, its address or its
 * allocated size call the library directly and release the block themselves. Decoded lengths come
 * from Base64DecodedSize in the standard form and from an out parameter in the URL-safe form.
 */
#include <Fendralix/Base64.h>
#include <Fendralix/Memory.h>
#include <gtest/gtest.h>

#include "support/Chaos.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace {

// The text of a result block, which is released; "(null)" for null.
std::string TakeText(char *text)
{
    // Parentheses are outside both Base64 alphabets, so the marker cannot be mistaken for encoder
    // output.
    std::string copy = text ? text : "(null)";
    MemoryFree(text, __FILE__, __LINE__);
    return copy;
}

// Decodes text and checks the block: Base64DecodedSize bytes and a zero byte after them.
// Gives "(null)" for a null result.
std::string Decode(const std::string &text)
{
    unsigned char *bytes = Base64Decode(text.data(), text.size());
    if (!bytes) {
        return "(null)";
    }
    // Base64Decode reports no length, so the size is computed from the text: "TQ==" gives 1, and
    // the block must then be 2 bytes.
    size_t size = Base64DecodedSize(text.data(), text.size());
    EXPECT_EQ(MemoryInfoGetSize(MemoryInfoGet(bytes)), size + 1) << text;
    EXPECT_EQ(bytes[size], 0) << text;
    // The size is passed explicitly because decoded bytes may contain zeros, which would cut a C
    // string short.
    std::string decoded(reinterpret_cast<char *>(bytes), size);
    MemoryFree(bytes, __FILE__, __LINE__);
    return decoded;
}

// Empty input comes back as "(null)", since Base64Encode refuses a length of 0; UrlEncode gives ""
// for it.
std::string Encode(const std::string &bytes)
{
    return TakeText(Base64Encode(bytes.data(), bytes.size()));
}

// A tracked, terminated copy, as Base64Pad needs.
char *TrackedCopy(const std::string &text)
{
    // The block has no spare room beyond the terminator, so adding any '=' needs a larger one.
    // Base64Pad may therefore change the pointer, and callers must release the one they hold after
    // the call.
    auto *copy = static_cast<char *>(MemoryAllocate(text.size() + 1, __FILE__, __LINE__));
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// A pair of raw bytes and Base64 text. The text need not be what an encoder would write: the
// misplaced padding cases pair odd texts with the bytes they decode to.
struct Vector {
    std::string bytes;
    std::string text;
};

// RFC 4648, section 10, and the three bytes of "Man".
const Vector kVectors[] = {
    {"f", "Zg=="},   {"fo", "Zm8="},     {"foo", "Zm9v"},      {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"Man", "TWFu"}, {"Ma", "TWE="},
    {"M", "TQ=="},
};

TEST(Base64, StandardVectors)
{
    for (const Vector &vector : kVectors) {
        EXPECT_EQ(Encode(vector.bytes), vector.text);
        EXPECT_EQ(Base64EncodedSize(vector.bytes.size()), vector.text.size());
        EXPECT_EQ(Base64DecodedSize(vector.text.data(), vector.text.size()), vector.bytes.size());
        EXPECT_EQ(Decode(vector.text), vector.bytes);
    }
}

TEST(Base64EncodedSize, RoundsUpToWholeGroups)
{
    // The index is the input size: 1 to 3 bytes take one group of 4 characters, 4 to 6 take two,
    // and 7 starts a third, giving 12.
    const size_t expected[] = {0, 4, 4, 4, 8, 8, 8, 12};
    for (size_t size = 0; size < std::size(expected); size++) {
        EXPECT_EQ(Base64EncodedSize(size), expected[size]) << size;
    }
    // The largest input whose text size still fits: SIZE_MAX / 4 groups of 3 bytes give SIZE_MAX /
    // 4 * 4 characters. One byte more needs another group, which would overflow, so the result
    // sticks at SIZE_MAX. That is not a multiple of 4 and so cannot be a real text size.
    EXPECT_EQ(Base64EncodedSize(SIZE_MAX / 4 * 3), SIZE_MAX / 4 * 4);
    EXPECT_EQ(Base64EncodedSize(SIZE_MAX / 4 * 3 + 1), SIZE_MAX) << "saturates";
    EXPECT_EQ(Base64EncodedSize(SIZE_MAX), SIZE_MAX);
}

TEST(Base64Encode, RefusesNullEmptyAndOversizedInput)
{
    EXPECT_EQ(Base64Encode(nullptr, 3), nullptr);
    EXPECT_EQ(Base64Encode("abc", 0), nullptr);
    // The refusal has to come before any input is read, as the literal holds only 4 bytes.
    EXPECT_EQ(Base64Encode("abc", SIZE_MAX), nullptr);
}

// The encoder takes six bytes at a time while eight remain, then groups of three: every
// length across those steps, and every byte value, against OpenSSL's encoder.
TEST(Base64Encode, MatchesAnIndependentEncoderForEveryLength)
{
    // The bytes count down from 255, so even the shortest prefixes have the high bit set, where a
    // sign-extended char would give wrong text.
    std::string bytes;
    for (int value = 0; value < 256; value++) {
        bytes.push_back(static_cast<char>(255 - value));
    }
    for (size_t size = 1; size <= bytes.size(); size++) {
        // EVP_EncodeBlock writes a terminator after the text, hence the extra byte, which pop_back
        // removes again. For 4 input bytes that is 8 characters plus 1.
        std::string expected(4 * ((size + 2) / 3) + 1, '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(expected.data()),
                        reinterpret_cast<const unsigned char *>(bytes.data()),
                        static_cast<int>(size));
        expected.pop_back();
        std::string prefix = bytes.substr(0, size);
        EXPECT_EQ(Encode(prefix), expected) << size;
        EXPECT_EQ(Decode(expected), prefix) << size;
    }
}

TEST(Base64Decode, RefusesBadLengthsAndCharacters)
{
    // Null is refused even with length 0, while a non-null empty text decodes to an empty buffer.
    EXPECT_EQ(Base64Decode(nullptr, 0), nullptr);
    // "TQ=" and "TWFuT" fail on length, 3 and 5 not being multiples of 4. The others are whole
    // groups with one foreign character, among them a zero byte, which needs the explicit length,
    // and the URL-safe '-' and '_'.
    const std::string texts[] = {"TQ=",      "TWFuT",      "TQ*=",     "TW u",
                                 "TWF\n",    {"TW\0u", 4}, "TWF\x80",  "\xffWFu",
                                 "TWFuTWF-", "TWFu_WFu"};
    for (const std::string &text : texts) {
        EXPECT_EQ(Decode(text), "(null)") << text;
    }
}

// Every byte value in every position of a text of several groups: only the alphabet and '='
// decode, whichever group the character is in.
TEST(Base64Decode, ChecksEveryCharacterInEveryPosition)
{
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    const std::string valid = "Zm9vYmFyZm9vYmFyZm9vYmFy";
    for (size_t at = 0; at < valid.size(); at++) {
        for (int value = 0; value < 256; value++) {
            std::string text = valid;
            text[at] = static_cast<char>(value);
            unsigned char *bytes = Base64Decode(text.data(), text.size());
            EXPECT_EQ(bytes != nullptr, alphabet.find(text[at]) != std::string::npos)
                << "byte " << value << " at " << at;
            MemoryFree(bytes, __FILE__, __LINE__);
        }
    }
}

TEST(Base64Decode, EmptyTextGivesAnEmptyBuffer)
{
    unsigned char *bytes = Base64Decode("", 0);
    ASSERT_NE(bytes, nullptr);
    // The one byte is the terminator. A non-null block is what tells an empty result from a
    // refusal.
    EXPECT_EQ(MemoryInfoGetSize(MemoryInfoGet(bytes)), 1u);
    EXPECT_EQ(bytes[0], 0);
    MemoryFree(bytes, __FILE__, __LINE__);
}

// '=' where well-formed text never has it: each group still starts three bytes on, a '=' in
// the third or fourth place drops that byte (the zero fill shows), and one in the first two
// places counts as 63.
TEST(Base64Decode, MisplacedPaddingDecodesWithinTheBuffer)
{
    // In "AB=C", B (1) would put 0x10 in the second byte, but '=' in third place drops that byte
    // and adds no bits to the next, so only C (2) shows: 00 00 02. In "A=AA" the '=' counts as 63:
    // its top two bits make 03 and its low four F0. "====" gives one byte, FF, because at most two
    // '=' are taken off the size. Explicit lengths keep the embedded zeros, and the split literal
    // stops \x02 from absorbing the 'f' after it.
    const Vector cases[] = {
        {std::string("M\0\0Man", 6), "TQ==TWFu"},
        {std::string("foobarM\0\0foo", 12), "Zm9vYmFyTQ==Zm9v"},
        {std::string("fo\0\0\0\x02" "foo", 9), "Zm8=AB=CZm9v"},
        {std::string("\0\0\x02", 3), "AB=C"},
        {"\xfc", "=A=="},
        {std::string("\x03\xf0\0", 3), "A=AA"},
        {"\xff", "===="},
    };
    for (const Vector &c : cases) {
        EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
    }
}

// Random texts over the alphabet, '=' and a few strays, of every length up to 24: whatever
// comes out must fit the reported size (the sanitizer builds catch any stray access).
TEST(Base64Decode, ArbitraryTextStaysInsideItsBuffers)
{
    // Five of the 16 symbols are '=' and three are strays, so padding turns up in many odd places
    // and both outcomes occur.
    const std::string symbols = "AZaz09+/=====\x80\xff*";
    // The fixed seed makes each run use the same texts, so a failure can be repeated.
    std::mt19937 random(3);
    for (int round = 0; round < 20000; round++) {
        size_t length = random() % 25;
        // The text gets a block of its own length with no terminator, so a read past the end
        // leaves the block instead of finding a harmless zero.
        auto *text = static_cast<char *>(MemoryAllocate(length, __FILE__, __LINE__));
        for (size_t at = 0; at < length; at++) {
            text[at] = symbols[random() % symbols.size()];
        }
        unsigned char *bytes = Base64Decode(text, length);
        if (bytes) {
            size_t size = Base64DecodedSize(text, length);
            EXPECT_EQ(length % 4, 0u);
            EXPECT_EQ(MemoryInfoGetSize(MemoryInfoGet(bytes)), size + 1);
            EXPECT_EQ(bytes[size], 0);
        }
        MemoryFree(bytes, __FILE__, __LINE__);
        MemoryFree(text, __FILE__, __LINE__);
    }
}

TEST(Base64DecodedSize, CountsTrailingPaddingOnly)
{
    // Whole groups within the given length count 3 bytes each, less up to two '=' at the end of
    // that length. "TWFu====" with length 6 has one whole group and ends in "==", so 3 - 2 = 1.
    // "TQ=" has no whole group and must stay at 0 rather than wrap below it. The '=' inside "TW=u"
    // is not at the end and takes nothing off.
    const struct {
        const char *text;
        size_t length;
        size_t size;
    } cases[] = {
        {"TWFu", 4, 3}, {"TWE=", 4, 2}, {"TQ==", 4, 1}, {"TQ=", 3, 0},   {"", 0, 0},
        {"TQ==", 3, 0}, {"TWFuTQ==", 8, 4}, {"TWFu====", 6, 1}, {"TW=u", 4, 3}, {"TWFuT", 5, 3},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Base64DecodedSize(c.text, c.length), c.size) << c.text << " " << c.length;
    }
    EXPECT_EQ(Base64DecodedSize(nullptr, 8), 0u);
}

TEST(Base64Padding, UnpadAndPadRoundTrip)
{
    for (const Vector &vector : kVectors) {
        char *text = TrackedCopy(vector.text);
        Base64Unpad(text, vector.text.size());
        // Reading up to the terminator shows that Base64Unpad ended the text where the padding
        // began.
        std::string bare = text;
        EXPECT_EQ(bare, vector.text.substr(0, vector.text.find('='))) << vector.text;
        ASSERT_TRUE(Base64Pad(&text, bare.size())) << vector.text;
        EXPECT_EQ(std::string(text), vector.text);
        MemoryFree(text, __FILE__, __LINE__);
    }
}

// A text, the length given with it, and what it should become.
struct PaddingCase {
    const char *text;
    size_t length;
    const char *expected;
};

TEST(Base64Padding, PadFillsToAWholeGroup)
{
    // The given length decides where padding starts, not the terminator: "TWFuTWFu" with length 5
    // loses its last three characters to "===". A lone "T" is filled too, although one character
    // cannot carry a whole byte.
    const PaddingCase cases[] = {
        {"TWE", 3, "TWE="}, {"TQ", 2, "TQ=="}, {"T", 1, "T==="}, {"TWFuTQ", 6, "TWFuTQ=="},
        {"TWFu", 4, "TWFu"}, {"", 0, ""}, {"TWFuTWFu", 5, "TWFuT==="},
    };
    for (const auto &c : cases) {
        char *text = TrackedCopy(c.text);
        EXPECT_TRUE(Base64Pad(&text, c.length)) << c.text;
        EXPECT_STREQ(text, c.expected) << c.text;
        MemoryFree(text, __FILE__, __LINE__);
    }
    EXPECT_FALSE(Base64Pad(nullptr, 3));
    char *none = nullptr;
    EXPECT_FALSE(Base64Pad(&none, 3));
}

TEST(Base64Padding, PadKeepsABlockThatHasRoom)
{
    // The padded text needs 5 bytes with its terminator, so a 64-byte block must be kept: same
    // address, same size.
    auto *text = static_cast<char *>(MemoryAllocate(64, __FILE__, __LINE__));
    memcpy(text, "TWE", 4);
    char *before = text;
    EXPECT_TRUE(Base64Pad(&text, 3));
    EXPECT_EQ(text, before);
    EXPECT_STREQ(text, "TWE=");
    EXPECT_EQ(MemoryInfoGetSize(MemoryInfoGet(text)), 64u);
    MemoryFree(text, __FILE__, __LINE__);
}

TEST(Base64Padding, UnpadStopsAtTheStart)
{
    // "====" must stop at index 0 and not read before the text. "TWFuXX" with length 4 has no
    // padding, yet becomes "TWFu", so the terminator is written at the end of the given length in
    // any case.
    const PaddingCase cases[] = {
        {"TQ==", 4, "TQ"}, {"====", 4, ""}, {"TWFu", 4, "TWFu"}, {"TWFuXX", 4, "TWFu"}, {"", 0, ""},
    };
    for (const auto &c : cases) {
        // Base64Unpad writes into the text, so it needs a modifiable copy of the literal.
        std::string text = c.text;
        Base64Unpad(text.data(), c.length);
        EXPECT_STREQ(text.c_str(), c.expected) << c.text;
    }
    Base64Unpad(nullptr, 4);
}

TEST(Base64, SurvivesAllocationFailures)
{
    fendralix::test::ExpectAllocationFailuresHandled([] {
        char *text = Base64Encode("foobar", 6);
        unsigned char *bytes = Base64Decode("Zm9vYg==", 8);
        bool padded = false;
        // Four bytes hold "TWE" and its terminator exactly, so padding has to obtain a larger
        // block and has a failure of its own to handle.
        char *bare = static_cast<char *>(MemoryAllocate(4, __FILE__, __LINE__));
        if (bare) {
            memcpy(bare, "TWE", 4);
            padded = Base64Pad(&bare, 3);
            EXPECT_STREQ(bare, padded ? "TWE=" : "TWE") << "a failed pad leaves the text";
        }
        bool all = text && bytes && padded;
        if (all) {
            EXPECT_STREQ(text, "Zm9vYmFy");
            EXPECT_STREQ(reinterpret_cast<char *>(bytes), "foob");
        }
        MemoryFree(text, __FILE__, __LINE__);
        MemoryFree(bytes, __FILE__, __LINE__);
        // After a failed pad bare still points to the old block, and after a successful one to the
        // padded block, so one release covers both.
        MemoryFree(bare, __FILE__, __LINE__);
        return all;
    });
}

// ---------------------------------------------------------------------------------------
// The URL-safe form

// The URL-safe text of bytes made from an independent standard encoder: '+' and '/' become
// '-' and '_', and the padding goes.
std::string ReferenceUrlText(const std::string &bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                    reinterpret_cast<const unsigned char *>(bytes.data()),
                    static_cast<int>(bytes.size()));
    // Cuts the string at the terminator EVP_EncodeBlock wrote. For empty input that leaves an
    // empty string.
    text.resize(strlen(text.c_str()));
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    for (char &c : text) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return text;
}

std::string UrlEncode(const std::string &bytes)
{
    return TakeText(Base64UrlEncode(bytes.data(), bytes.size()));
}

// Decodes text and checks the block: the bytes counted in size and a zero byte after them.
// Gives "(null)" for a null result, and then checks errno.
std::string UrlDecode(const std::string &text)
{
    // An arbitrary starting value, so that a write to size on the failure path shows up.
    size_t size = 12345;
    // Cleared first, so that an EINVAL left by an earlier call cannot satisfy the check below.
    errno = 0;
    unsigned char *bytes = Base64UrlDecode(text.data(), text.size(), &size);
    if (!bytes) {
        EXPECT_EQ(errno, EINVAL) << text;
        EXPECT_EQ(size, 12345u) << "untouched on failure";
        return "(null)";
    }
    EXPECT_EQ(bytes[size], 0) << text;
    std::string decoded(reinterpret_cast<char *>(bytes), size);
    MemoryFree(bytes, __FILE__, __LINE__);
    return decoded;
}

TEST(Base64Url, Vectors)
{
    // FB FF splits into 62, 63 and 60, the last filled up with two zero bits, which spell "-_8";
    // FF FF FE splits into 63, 63, 63 and 62, "___-".
    const Vector vectors[] = {
        {"", ""},          {"f", "Zg"},        {"fo", "Zm8"},     {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
        // The two characters the URL-safe alphabet changes.
        {"\xfb\xff", "-_8"}, {"\xff\xff\xfe", "___-"}, {{"\0", 1}, "AA"},
    };
    for (const Vector &v : vectors) {
        EXPECT_EQ(UrlEncode(v.bytes), v.text) << v.text;
        EXPECT_EQ(UrlDecode(v.text), v.bytes) << v.text;
    }
    // Null with length 0 counts as empty input here and gives an empty text; null with a length is
    // an error.
    EXPECT_EQ(TakeText(Base64UrlEncode(nullptr, 0)), "");
    errno = 0;
    EXPECT_EQ(Base64UrlEncode(nullptr, 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(UrlDecode(""), "");
    size_t size = 9;
    unsigned char *empty = Base64UrlDecode("", 0, &size);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(size, 0u);
    MemoryFree(empty, __FILE__, __LINE__);
    // The size pointer is optional. Without it the caller has only the zero byte after the data to
    // find the end.
    unsigned char *unsized = Base64UrlDecode("Zm8", 3, nullptr);
    ASSERT_NE(unsized, nullptr);
    EXPECT_STREQ(reinterpret_cast<char *>(unsized), "fo");
    MemoryFree(unsized, __FILE__, __LINE__);
}

TEST(Base64Url, MatchesAnIndependentEncoderForEveryLength)
{
    std::mt19937 engine(11);
    std::string bytes;
    for (int i = 0; i < 300; i++) {
        bytes.push_back(static_cast<char>(engine()));
    }
    // Starts at 0, unlike the standard form's test, because the URL-safe encoder accepts empty
    // input.
    for (size_t size = 0; size <= bytes.size(); size++) {
        std::string prefix = bytes.substr(0, size);
        std::string expected = ReferenceUrlText(prefix);
        EXPECT_EQ(UrlEncode(prefix), expected) << size;
        EXPECT_EQ(UrlDecode(expected), prefix) << size;
    }
}

TEST(Base64Url, DecodeRefusesWhatIsNotTheOneSpelling)
{
    errno = 0;
    // The decoder refuses null even with length 0, unlike the encoder above.
    EXPECT_EQ(Base64UrlDecode(nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // "Zh" fails because h is 33, binary 100001, and its low four bits lie beyond the only byte; g
    // is 32 and leaves them zero. Likewise 9 is 61 and sets one of its two spare bits, while 8 is
    // 60 and sets neither. A fifth character, as in "Zm9vY", brings only 6 bits, too few for a
    // byte.
    const std::string texts[] = {
        "Z",           "Zm9vY",  // one character over a whole group
        "Zg==",        "Zm8=",   "Zg=",    // padding
        "+/8",         "Zm9/",   "Zm+v",   // the standard alphabet
        "Zm 9",        "Zm9\n",  {"Zm\0v", 4}, "Zm9\x80",
        "Zh",          "Zm9",    // bits beyond the last byte ("Zg" and "Zm8" are the spellings)
    };
    for (const std::string &text : texts) {
        EXPECT_EQ(UrlDecode(text), "(null)") << text;
    }
}

// Every byte value in every position: in whole groups only the URL-safe alphabet decodes; as
// the last of two or three characters only those whose spare bits are zero.
TEST(Base64Url, ChecksEveryCharacterInEveryPosition)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string valid = "Zm9vYmFyZm9vYmFy";
    for (const std::string &tail : {std::string(), std::string("Zg"), std::string("Zm8")}) {
        std::string text = valid + tail;
        for (size_t at = 0; at < text.size(); at++) {
            for (int value = 0; value < 256; value++) {
                std::string changed = text;
                changed[at] = static_cast<char>(value);
                // The alphabet is in value order, so the index found is also the character's 6-bit
                // value.
                size_t index = alphabet.find(changed[at]);
                bool expected = index != std::string::npos;
                if (expected && at + 1 == changed.size() && !tail.empty()) {
                    // Two characters carry 12 bits for one byte, leaving 4 spare; three carry 18
                    // bits for two bytes, leaving 2. After "Z" only A, Q, g and w (0, 16, 32, 48)
                    // therefore pass as the last character.
                    unsigned spare = tail.size() == 2 ? 0xF : 0x3;
                    expected = (index & spare) == 0;
                }
                size_t size = 0;
                unsigned char *bytes = Base64UrlDecode(changed.data(), changed.size(), &size);
                EXPECT_EQ(bytes != nullptr, expected)
                    << "byte " << value << " at " << at << " of " << text;
                if (bytes) {
                    // Encoding the result must give back the very text that was decoded, which
                    // shows that no two accepted texts stand for the same bytes.
                    EXPECT_EQ(UrlEncode(std::string(reinterpret_cast<char *>(bytes), size)),
                              changed);
                }
                MemoryFree(bytes, __FILE__, __LINE__);
            }
        }
    }
}

TEST(Base64Url, SurvivesAllocationFailures)
{
    fendralix::test::ExpectAllocationFailuresHandled([] {
        errno = 0;
        char *text = Base64UrlEncode("foob\xff", 5);
        if (!text) {
            EXPECT_EQ(errno, ENOMEM);
        }
        // Reset again, so that an ENOMEM from the encoder cannot pass for one from the decoder.
        errno = 0;
        size_t size = 0;
        unsigned char *bytes = Base64UrlDecode("Zm9vYv8", 7, &size);
        if (!bytes) {
            EXPECT_EQ(errno, ENOMEM);
        }
        // True only when both calls succeeded, and only then are the contents compared; a partial
        // failure still goes through the releases below.
        bool all = text && bytes;
        if (all) {
            EXPECT_STREQ(text, "Zm9vYv8");
            EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), size), "foob\xff");
        }
        MemoryFree(text, __FILE__, __LINE__);
        MemoryFree(bytes, __FILE__, __LINE__);
        return all;
    });
}

}  // namespace
