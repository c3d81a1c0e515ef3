// Base64 of RFC 4648, table-driven: whole groups go through lookups without per-byte
// branches, which is what makes it faster than a character-at-a-time loop. The URL-safe
// form shares the code with tables of its own alphabet.
#include <Fendralix/Base64.h>
#include <Fendralix/Memory.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

using Alphabet = char[64 + 1];
constexpr Alphabet kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr Alphabet kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The tables below hold characters and bytes in the order a little-endian word stores them.
static_assert(std::endian::native == std::endian::little);

using PairTable = std::array<uint16_t, 4096>;

// Two output characters for every 12-bit value, in memory order: an encoded group of three
// bytes is two lookups.
constexpr PairTable MakePairs(const Alphabet &alphabet)
{
    PairTable pairs{};
    for (unsigned value = 0; value < 4096; value++) {
        auto high = static_cast<unsigned char>(alphabet[value >> 6]);
        auto low = static_cast<unsigned char>(alphabet[value & 63]);
        pairs[value] = static_cast<uint16_t>(high | low << 8);  // high character first
    }
    return pairs;
}

constexpr PairTable kPairs = MakePairs(kAlphabet);
constexpr PairTable kUrlPairs = MakePairs(kUrlAlphabet);

// Per position in a group of four characters, each character's 6-bit value already placed
// where it lands in the group's three output bytes, read as a little-endian word: OR-ing the
// four entries gives the three bytes, ready to store. The fourth byte carries flags: kPad
// for '=' (which in the first two positions also carries the value 63: malformed text,
// meaningless bytes) and kInvalid for any other character outside the alphabet.
constexpr uint32_t kPad = 1u << 24;
constexpr uint32_t kInvalid = 1u << 25;

constexpr uint32_t InMemoryOrder(uint32_t value)  // a 24-bit group value, first byte highest
{
    return (value >> 16 & 0xff) | (value >> 8 & 0xff) << 8 | (value & 0xff) << 16;
}

using DecodeTables = std::array<std::array<uint32_t, 256>, 4>;

// The URL-safe form has no padding: there '=' is as invalid as any other stranger.
constexpr DecodeTables MakeDecode(const Alphabet &alphabet, bool padding)
{
    DecodeTables tables{};
    for (unsigned position = 0; position < 4; position++) {
        unsigned shift = 18 - 6 * position;
        for (auto &entry : tables[position]) {
            entry = kInvalid;
        }
        for (unsigned value = 0; value < 64; value++) {
            tables[position][static_cast<unsigned char>(alphabet[value])] =
                InMemoryOrder(value << shift);
        }
        if (padding) {
            tables[position]['='] = kPad | (position < 2 ? InMemoryOrder(63u << shift) : 0u);
        }
    }
    return tables;
}

constexpr DecodeTables kDecode = MakeDecode(kAlphabet, true);
constexpr DecodeTables kUrlDecode = MakeDecode(kUrlAlphabet, false);

uint32_t GroupValue(const unsigned char *group, const DecodeTables &tables = kDecode)
{
    return tables[0][group[0]] | tables[1][group[1]] | tables[2][group[2]] | tables[3][group[3]];
}

// Writes the group's output bytes; a '=' in the third or fourth place drops that byte.
void DecodeGroup(const unsigned char *group, unsigned char *out)
{
    uint32_t value = GroupValue(group);
    out[0] = static_cast<unsigned char>(value);
    if (group[2] != '=') {
        out[1] = static_cast<unsigned char>(value >> 8);
    }
    if (group[3] != '=') {
        out[2] = static_cast<unsigned char>(value >> 16);
    }
}

uint64_t LoadBigEndian64(const unsigned char *bytes)
{
    uint64_t word;
    memcpy(&word, bytes, sizeof(word));
    return __builtin_bswap64(word);
}

// Four characters for the 24-bit value.
void StoreGroup(char *out, uint32_t value, const PairTable &table = kPairs)
{
    uint16_t pairs[2] = {table[value >> 12], table[value & 0xfff]};
    memcpy(out, pairs, sizeof(pairs));
}

// Encodes the whole groups of three among size bytes into out; returns where the text goes
// on and leaves the last size % 3 bytes to the caller.
char *EncodeGroups(const unsigned char *in, size_t size, char *out, const PairTable &table)
{
    size_t left = size;
    // Six bytes at a time out of one eight-byte load: four lookups, one eight-byte store.
    while (left >= 8) {
        uint64_t word = LoadBigEndian64(in);
        uint64_t chars = uint64_t{table[(word >> 52) & 0xfff]} |
                         uint64_t{table[(word >> 40) & 0xfff]} << 16 |
                         uint64_t{table[(word >> 28) & 0xfff]} << 32 |
                         uint64_t{table[(word >> 16) & 0xfff]} << 48;
        memcpy(out, &chars, sizeof(chars));
        in += 6;
        out += 8;
        left -= 6;
    }
    for (; left >= 3; in += 3, out += 4, left -= 3) {
        StoreGroup(out, uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2], table);
    }
    return out;
}

// The 24-bit value of the last one or two bytes of an input, the missing ones zero.
uint32_t TailValue(const unsigned char *tail, size_t left)
{
    return uint32_t{tail[0]} << 16 | (left == 2 ? uint32_t{tail[1]} << 8 : 0);
}

// The length of the unpadded URL-safe text of size bytes: two characters for a last byte
// alone, three for a last two; SIZE_MAX when that does not fit.
size_t UrlEncodedSize(size_t size)
{
    size_t groups = size / 3;
    return groups > SIZE_MAX / 4 - 1 ? SIZE_MAX : groups * 4 + (size % 3 ? size % 3 + 1 : 0);
}

}  // namespace

extern "C" {

size_t Base64EncodedSize(size_t size)
{
    size_t groups = size / 3 + (size % 3 != 0);
    return groups > SIZE_MAX / 4 ? SIZE_MAX : groups * 4;
}

size_t Base64DecodedSize(const char *text, size_t length)
{
    if (!text || length < 4) {
        return 0;
    }
    size_t size = 3 * (length / 4);
    if (text[length - 1] == '=') {
        size -= text[length - 2] == '=' ? 2 : 1;
    }
    return size;
}

char *Base64Encode(const void *bytes, size_t size)
{
    size_t length = Base64EncodedSize(size);
    if (!bytes || size == 0 || length == SIZE_MAX) {
        return nullptr;
    }
    auto *text = static_cast<char *>(FX_ALLOC(length + 1));
    if (!text) {
        return nullptr;
    }
    const auto *in = static_cast<const unsigned char *>(bytes);
    char *out = EncodeGroups(in, size, text, kPairs);
    size_t left = size % 3;
    if (left > 0) {
        StoreGroup(out, TailValue(in + size - left, left));
        out[3] = '=';
        if (left == 1) {
            out[2] = '=';
        }
        out += 4;
    }
    *out = '\0';
    return text;
}

unsigned char *Base64Decode(const char *text, size_t length)
{
    if (!text || length % 4 != 0) {
        return nullptr;
    }
    size_t size = Base64DecodedSize(text, length);
    auto *bytes = static_cast<unsigned char *>(FX_ALLOC(size + 1));
    if (!bytes) {
        return nullptr;
    }
    // One pass decodes and checks the characters together (the flags of every group are
    // gathered and looked at afterwards), which is what keeps decoding cheap.
    //
    // Each group's output starts three bytes on, whatever its padding. A '=' in the third or
    // fourth place drops that output byte, and the size above leaves room for exactly what a
    // last group writes, so no group, however malformed, writes beyond size. Every group but
    // the last stores four bytes: the fourth is the next group's first, which that group
    // always writes.
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    size_t groups = length / 4;
    uint32_t flags = 0;
    for (size_t group = 0; group + 1 < groups; group++) {
        uint32_t value = GroupValue(in + 4 * group);
        flags |= value;
        memcpy(bytes + 3 * group, &value, sizeof(value));
    }
    uint32_t last = groups > 0 ? GroupValue(in + length - 4) : 0;
    if (((flags | last) & kInvalid) != 0) {
        FX_FREE(bytes);
        return nullptr;
    }
    // A '=' before the last group (malformed text): those groups again, one careful group at
    // a time, so dropped bytes stay zero.
    if ((flags & kPad) != 0 && groups > 1) {
        memset(bytes, 0, 3 * (groups - 1));
        for (size_t group = 0; group + 1 < groups; group++) {
            DecodeGroup(in + 4 * group, bytes + 3 * group);
        }
    }
    if (groups > 0) {
        DecodeGroup(in + length - 4, bytes + 3 * (groups - 1));
    }
    bytes[size] = 0;
    return bytes;
}

void Base64Unpad(char *text, size_t length)
{
    if (!text) {
        return;
    }
    while (length > 0 && text[length - 1] == '=') {
        length--;
    }
    text[length] = '\0';
}

char *Base64UrlEncode(const void *bytes, size_t size)
{
    if (!bytes && size > 0) {
        errno = EINVAL;
        return nullptr;
    }
    size_t length = UrlEncodedSize(size);
    if (length == SIZE_MAX) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *text = static_cast<char *>(FX_ALLOC(length + 1));
    if (!text) {
        errno = ENOMEM;
        return nullptr;
    }
    const auto *in = static_cast<const unsigned char *>(bytes);
    char *out = EncodeGroups(in, size, text, kUrlPairs);
    size_t left = size % 3;
    if (left > 0) {
        uint32_t value = TailValue(in + size - left, left);
        uint16_t pair = kUrlPairs[value >> 12];
        memcpy(out, &pair, sizeof(pair));
        out += 2;
        if (left == 2) {
            *out++ = kUrlAlphabet[value >> 6 & 63];
        }
    }
    *out = '\0';
    return text;
}

unsigned char *Base64UrlDecode(const char *text, size_t length, size_t *size)
{
    if (!text || length % 4 == 1) {
        errno = EINVAL;
        return nullptr;
    }
    size_t groups = length / 4;
    size_t left = length % 4;  // 0, or the 2 or 3 characters of a last byte or two
    size_t decoded = 3 * groups + (left ? left - 1 : 0);
    auto *bytes = static_cast<unsigned char *>(FX_ALLOC(decoded + 1));
    if (!bytes) {
        errno = ENOMEM;
        return nullptr;
    }
    // Every whole group stores four bytes: the fourth is the next group's first, or the place
    // of the zero byte after the last.
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    uint32_t flags = 0;
    for (size_t group = 0; group < groups; group++) {
        uint32_t value = GroupValue(in + 4 * group, kUrlDecode);
        flags |= value;
        memcpy(bytes + 3 * group, &value, sizeof(value));
    }
    if (left > 0) {
        // The last characters decoded as a group filled with 'A', whose value is 0. The
        // bits they carry beyond the last byte must be 0, so that a byte string has only one
        // text.
        unsigned char group[4] = {'A', 'A', 'A', 'A'};
        memcpy(group, in + 4 * groups, left);
        uint32_t value = GroupValue(group, kUrlDecode);
        uint32_t spare = left == 2 ? 0xffff00u : 0xff0000u;
        flags |= value | ((value & spare) ? kInvalid : 0);
        memcpy(bytes + 3 * groups, &value, left - 1);
    }
    if (flags & kInvalid) {
        FX_FREE(bytes);
        errno = EINVAL;
        return nullptr;
    }
    bytes[decoded] = 0;
    if (size) {
        *size = decoded;
    }
    return bytes;
}

int Base64Pad(char **text, size_t length)
{
    if (!text || !*text) {
        return 0;
    }
    if (length % 4 == 0) {
        return 1;
    }
    size_t base = length - length % 4;
    if (base > SIZE_MAX - 5) {
        return 0;
    }
    // Grow only: a block that already has room keeps its size.
    char *padded = *text;
    if (MemoryInfoGetSize(MemoryInfoGet(padded)) < base + 5) {
        padded = static_cast<char *>(FX_REALLOC(padded, base + 5));
        if (!padded) {
            return 0;
        }
        *text = padded;
    }
    memset(padded + length, '=', base + 4 - length);
    padded[base + 4] = '\0';
    return 1;
}

}  // extern "C"
