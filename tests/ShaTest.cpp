/*
 * Checks the SHA-1 and SHA-256 functions and their hexadecimal conversion against published
 * digests, null inputs and failing allocations. A kind value selects the algorithm in the helpers
 * Raw and OfText and the digest length in ShaToHex. Digests and hexadecimal texts are separate
 * blocks that the caller must release with MemoryFree. Hex and TakeText do this while turning a
 * result into a std::string, so most checks compare plain strings.
 */
#include <Fendralix/Memory.h>
#include <Fendralix/Sha.h>
#include <gtest/gtest.h>

#include "support/Chaos.hpp"

#include <cstring>
#include <string>

namespace {

// Both values are passed on to ShaToHex as its kind, so they have to agree with the numbers that
// the library accepts.
constexpr int kSha1 = 0;
constexpr int kSha256 = 1;

// Takes ownership of text. A null becomes "(null)", so a failed call shows up as a mismatch
// instead of constructing a string from null.
std::string TakeText(char *text)
{
    std::string copy = text ? text : "(null)";
    MemoryFree(text, __FILE__, __LINE__);
    return copy;
}

// Hexadecimal of a digest block, which is released.
std::string Hex(unsigned char *digest, int kind)
{
    // The digest is read here, so it can be released only after the conversion.
    std::string hex = TakeText(ShaToHex(digest, kind));
    MemoryFree(digest, __FILE__, __LINE__);
    return hex;
}

// These 56 bytes plus one padding byte and the 8-byte length make 65, one more than a 64-byte
// block, so the padding spills into a second block. The table below copies this string during
// initialisation, so it must stay defined first.
const std::string kLong = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";  // 448 bits

// SurvivesAllocationFailures picks kVectors[3], the SHA-256 of "abc", by position, so reordering
// the table would break it.
struct Vector {
    int kind;
    std::string message;
    const char *hex;
};

// The example messages of FIPS 180-4.
const Vector kVectors[] = {
    {kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {kSha1, kLong, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {kSha256, kLong, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

unsigned char *Raw(int kind, const void *bytes, size_t length)
{
    return kind == kSha1 ? Sha1Raw(bytes, length) : Sha256Raw(bytes, length);
}

unsigned char *OfText(int kind, const char *text)
{
    return kind == kSha1 ? Sha1(text) : Sha256(text);
}

TEST(Sha, StandardVectors)
{
    for (const Vector &vector : kVectors) {
        SCOPED_TRACE((vector.kind == kSha1 ? "SHA-1 of " : "SHA-256 of ") + vector.message);
        EXPECT_EQ(Hex(OfText(vector.kind, vector.message.c_str()), vector.kind), vector.hex);
        // For the empty message data() is still a valid pointer, so a length of 0 gives a digest,
        // whereas a null pointer gives null.
        EXPECT_EQ(Hex(Raw(vector.kind, vector.message.data(), vector.message.size()), vector.kind),
                  vector.hex);
    }
}

TEST(Sha, RawDigestIsFollowedByAZeroByteAndNamesItsSource)
{
    struct Case {
        int kind;
        size_t size;
        const char *file;
    };
    const Case cases[] = {{kSha1, 20, "src/Sha/Sha1.cpp"}, {kSha256, 32, "src/Sha/Sha256.cpp"}};
    for (const Case &expected : cases) {
        unsigned char *digest = Raw(expected.kind, "abc", 3);
        ASSERT_NE(digest, nullptr);
        MemoryInfo *info = MemoryInfoGet(digest);
        // The extra byte is the terminating zero, so the blocks are 21 and 33 bytes long.
        EXPECT_EQ(MemoryInfoGetSize(info), expected.size + 1);
        EXPECT_STREQ(MemoryInfoGetFile(info), expected.file);
        EXPECT_EQ(digest[expected.size], 0);
        char *hex = ShaToHex(digest, expected.kind);
        EXPECT_STREQ(MemoryInfoGetFile(MemoryInfoGet(hex)), "src/Sha.cpp");
        MemoryFree(hex, __FILE__, __LINE__);
        MemoryFree(digest, __FILE__, __LINE__);
    }
}

// Raw digests cover exactly the given bytes, zero bytes included.
TEST(Sha, RawDigestsHashEmbeddedZeroBytes)
{
    const char bytes[] = {'a', '\0', 'b'};
    for (int kind : {kSha1, kSha256}) {
        // The text version stops at the first zero byte and hashes only "a"; a raw digest that did
        // the same would be equal here.
        EXPECT_NE(Hex(Raw(kind, bytes, sizeof(bytes)), kind), Hex(OfText(kind, "a"), kind));
        EXPECT_EQ(Hex(Raw(kind, bytes, 1), kind), Hex(OfText(kind, "a"), kind));
    }
}

TEST(Sha, NullInputsGiveNull)
{
    EXPECT_EQ(Sha1(nullptr), nullptr);
    EXPECT_EQ(Sha256(nullptr), nullptr);
    EXPECT_EQ(Sha1Raw(nullptr, 0), nullptr);
    EXPECT_EQ(Sha256Raw(nullptr, 3), nullptr);
    EXPECT_EQ(ShaToHex(nullptr, kSha1), nullptr);
    EXPECT_EQ(ShaToHex(nullptr, kSha256), nullptr);
}

TEST(ShaToHex, KindChoosesTheLengthAndOthersAreRefused)
{
    unsigned char *digest = Sha256("abc");
    ASSERT_NE(digest, nullptr);
    std::string full = TakeText(ShaToHex(digest, kSha256));
    EXPECT_EQ(full.size(), 64u);
    EXPECT_EQ(full.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The SHA-1 kind reads only the first 20 bytes, giving 40 digits. Starting from the longer
    // digest keeps both conversions inside the block.
    EXPECT_EQ(TakeText(ShaToHex(digest, kSha1)), full.substr(0, 40));
    // 256 would turn into 0, a valid kind, if the value were narrowed to one byte.
    for (int kind : {2, -1, 256}) {
        EXPECT_EQ(ShaToHex(digest, kind), nullptr) << kind;
    }
    MemoryFree(digest, __FILE__, __LINE__);

    // The bytes not listed are zero. Five listed bytes give ten digits and the other 15 of the 20
    // read give 30 zeros; 0x0f shows that a leading zero digit is kept.
    const unsigned char extremes[32] = {0x00, 0x0f, 0xf0, 0xff, 0x9a};
    EXPECT_EQ(TakeText(ShaToHex(extremes, kSha1)), "000ff0ff9a" + std::string(30, '0'));
}

TEST(Sha, SurvivesAllocationFailures)
{
    fendralix::test::ExpectAllocationFailuresHandled([] {
        unsigned char *one = Sha1("abc");
        unsigned char *two = Sha256Raw("abc", 3);
        // After a failed digest two is null, and ShaToHex passes that on as null, so no early
        // return is needed.
        char *hex = ShaToHex(two, kSha256);
        bool all = one && two && hex;
        if (hex) {
            EXPECT_STREQ(hex, kVectors[3].hex);
        }
        // All three are released on every path, null ones included, so a partly failed run leaves
        // nothing behind.
        MemoryFree(one, __FILE__, __LINE__);
        MemoryFree(two, __FILE__, __LINE__);
        MemoryFree(hex, __FILE__, __LINE__);
        return all;
    });
}

}  // namespace
