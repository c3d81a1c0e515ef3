// The JSON decoder: a tokenizer that works straight over the stream's buffer, and a parser
// that builds containers on explicit stacks, so that nesting costs no recursion.
//
// Most tokens lie whole in the bytes the stream has ready. Those are read in place: a string
// without escapes is copied once, from the stream's buffer into its own block, and a number
// is converted as it is scanned. A token that runs past the ready bytes, and every string
// with an escape, is read byte by byte into the token text instead; both ways take the same
// bytes from the stream and give the same token.
#include <Fendralix/Array.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Json.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Str.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Util.h>

#include "internal/Array.hpp"
#include "internal/Format.hpp"
#include "internal/HashMap.hpp"
#include "internal/Json.hpp"
#include "internal/Scratch.hpp"
#include "internal/Str.hpp"
#include "internal/Stream.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using fendralix::internal::Scratch;
using fendralix::internal::StreamFill;
using fendralix::internal::Uint128;

namespace {

// The deepest nesting of arrays and objects a value may have.
constexpr size_t kMaxDepth = 1000;
// A stream that would block when a token search begins is tried again this many times.
constexpr int kWaits = 4;
constexpr uint64_t kWaitMillis = 2;
// Numbers longer than this are read byte by byte, so that a number read in place always fits
// the token text's own room when strtod needs it terminated.
constexpr size_t kInPlaceNumberMax = 200;

// The token kinds. TOKEN_FLOAT follows TOKEN_INTEGER, so a number's kind is TOKEN_INTEGER
// plus whether it has a point or an exponent.
enum JsonTokenType {
    TOKEN_INVALID = 0,  // a byte that starts no token, a bad literal or number, a failed read
    TOKEN_COLON = 1,
    TOKEN_COMMA = 2,
    TOKEN_OBJECT_OPEN = 3,
    TOKEN_OBJECT_CLOSE = 4,
    TOKEN_ARRAY_OPEN = 5,
    TOKEN_ARRAY_CLOSE = 6,
    TOKEN_STRING = 7,  // the text is the decoded string
    TOKEN_INTEGER = 8, // the text is the number's characters
    TOKEN_FLOAT = 9,   // the same, with a decimal point or an exponent
    TOKEN_BOOLEAN = 10,
    TOKEN_NULL = 11,
    TOKEN_EOF = 12  // end of input, a malformed string, or memory exhausted in a token
};
static_assert(TOKEN_FLOAT == TOKEN_INTEGER + 1);

// One open container. mark is where its members start on the member stack (objects) or its
// elements on the value stack (arrays); keys is where its members' keys start on the key
// stack, and each member's key follows the one before, terminated.
struct Frame {
    bool object;
    size_t mark;
    size_t keys;
};

using fendralix::internal::HashMapMember;

// The state of one decode, on the stack of the entry point.
struct JsonParserState {
    explicit JsonParserState(Stream *input) : stream(input) {}
    ~JsonParserState();
    JsonParserState(const JsonParserState &) = delete;
    JsonParserState &operator=(const JsonParserState &) = delete;

    Stream *stream;
    JsonTokenType kind = TOKEN_INVALID;  // the current token
    // The characters of the current string or boolean token, length bytes of them: in the
    // stream's buffer when the token was read in place (valid until the next read), else
    // the token text.
    const char *chars = nullptr;
    size_t length = 0;
    // The value of the current number token.
    int64_t integer = 0;
    double number = 0;
    // The text of a token read byte by byte, terminated. Its block is reused from token to
    // token; values copy what they keep.
    Scratch<char, 256> text;

    // The bytes of the stream's buffer being read: window up to end, of which those before at
    // are taken but not yet consumed from the stream.
    const unsigned char *window = nullptr;
    const unsigned char *at = nullptr;
    const unsigned char *end = nullptr;

    // The open containers, innermost last; the elements of the open arrays; the members of
    // the open objects, and their keys, each terminated. A member's value is null until it
    // has been read.
    Scratch<Frame, 16> frames;
    Scratch<JsonValue *, 64> values;
    Scratch<HashMapMember, 64> members;
    Scratch<char, 512> keys;
};

// Hands the bytes taken so far back to the stream as consumed.
void Commit(JsonParserState *state)
{
    if (state->at != state->window) {
        fendralix::internal::StreamConsume(state->stream,
                                           static_cast<size_t>(state->at - state->window));
    }
    state->window = state->at = state->end = nullptr;
}

JsonParserState::~JsonParserState()
{
    Commit(this);
    // Whatever a failed decode left half built.
    for (size_t i = 0; i < values.Size(); i++) {
        JsonValueFree(values.Data()[i]);
    }
    for (size_t i = 0; i < members.Size(); i++) {
        JsonValueFree(static_cast<JsonValue *>(members.Data()[i].value));
    }
}

// Makes the next bytes ready once the window is used up.
StreamFill Refill(JsonParserState *state)
{
    Commit(state);
    const unsigned char *data;
    size_t size;
    StreamFill fill = fendralix::internal::StreamPeek(state->stream, &data, &size);
    if (fill == StreamFill::kBytes) {
        state->window = state->at = data;
        state->end = data + size;
    }
    return fill;
}

bool Ready(JsonParserState *state)
{
    return state->at < state->end || Refill(state) == StreamFill::kBytes;
}

// The next byte, consumed; -1 at end of input or on a failed read.
int NextByte(JsonParserState *state) { return Ready(state) ? *state->at++ : -1; }

// Reads up to count bytes into group, stopping after a line feed, at end of input or on a
// failed read, and terminates them; the way a line reader with room for count bytes reads.
size_t ReadGroup(JsonParserState *state, char *group, size_t count)
{
    size_t got = 0;
    while (got < count) {
        int byte = NextByte(state);
        if (byte < 0) {
            break;
        }
        group[got++] = static_cast<char>(byte);
        if (byte == '\n') {
            break;
        }
    }
    group[got] = '\0';
    return got;
}

enum ByteClass : unsigned char {
    kOther = 0,
    kSpace = 1,   // what isspace is true for in the POSIX locale
    kPlain = 2,   // stands for itself inside a string
    kDigit = 4,
};

constexpr std::array<unsigned char, 256> kClasses = [] {
    std::array<unsigned char, 256> table{};
    for (int byte = 0x20; byte < 0x100; byte++) {
        table[byte] = kPlain;
    }
    table['"'] = table['\\'] = kOther;
    for (char space : {' ', '\t', '\n', '\v', '\f', '\r'}) {
        table[static_cast<unsigned char>(space)] |= kSpace;
    }
    for (int digit = '0'; digit <= '9'; digit++) {
        table[digit] |= kDigit;
    }
    return table;
}();

bool Is(unsigned char byte, ByteClass kind) { return kClasses[byte] & kind; }

bool AppendText(JsonParserState *state, const void *bytes, size_t count)
{
    return state->text.Append(static_cast<const char *>(bytes), count);
}

// The first byte from at on (before end) that is not of the class; end when there is none.
// Runs of string bytes and of whitespace are looked at 16 bytes at a time.
template <ByteClass kKind>
[[gnu::always_inline]] inline const unsigned char *SkipClass(const unsigned char *at,
                                                             const unsigned char *end)
{
#if defined(__SSE2__)
    if constexpr (kKind == kPlain || kKind == kSpace) {
        while (end - at >= 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
            __m128i other;
            if constexpr (kKind == kPlain) {
                // Below 0x20, a double quote or a backslash.
                __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
                other = _mm_or_si128(control,
                                     _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
            } else {
                // Not a space, and not one of tab, line feed, vertical tab, form feed and
                // carriage return (9 to 13).
                __m128i shifted = _mm_sub_epi8(bytes, _mm_set1_epi8(9));
                __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(4)), shifted);
                __m128i space = _mm_or_si128(low, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')));
                other = _mm_xor_si128(space, _mm_set1_epi8(-1));
            }
            if (int mask = _mm_movemask_epi8(other)) {
                return at + __builtin_ctz(static_cast<unsigned>(mask));
            }
            at += 16;
        }
    }
#endif
    while (at < end && Is(*at, kKind)) {
        at++;
    }
    return at;
}

// Appends the ready bytes of one class to the text, up to the first byte of another class or
// the end of the window; false when the text cannot grow.
template <ByteClass kKind>
bool TakeRun(JsonParserState *state)
{
    const unsigned char *run = state->at;
    state->at = SkipClass<kKind>(run, state->end);
    return AppendText(state, run, static_cast<size_t>(state->at - run));
}

// Ends the token text and points the token's characters at it; false when there is no room
// for the terminator.
bool Terminate(JsonParserState *state)
{
    state->length = state->text.Size();
    if (!state->text.Push('\0')) {
        return false;
    }
    // Only now: the terminator may have moved the text.
    state->chars = state->text.Data();
    return true;
}

// Skips whitespace and makes the token's first byte ready; false when the search ends
// first, with the kind it ends with in *ending.
[[gnu::noinline]] bool SkipSpace(JsonParserState *state, JsonTokenType *ending)
{
    bool skipped = false;
    int waits = 0;
    for (;;) {
        if (state->at < state->end) {
            const unsigned char *from = state->at;
            state->at = SkipClass<kSpace>(from, state->end);
            skipped = skipped || state->at != from;
            if (state->at < state->end) {
                return true;
            }
        }
        StreamFill fill = Refill(state);
        if (fill == StreamFill::kBytes) {
            continue;
        }
        *ending = fill == StreamFill::kEnd ? TOKEN_EOF : TOKEN_INVALID;
        if (fill == StreamFill::kEnd || errno != EAGAIN) {
            return false;
        }
        // Nothing to read yet: a pause right after the previous token is waited for.
        StreamClearError(state->stream);
        if (skipped || waits == kWaits) {
            return false;
        }
        waits++;
        UtilSleepMillis(kWaitMillis);
    }
}

// TokenStart past more than one byte of whitespace, or at the end of the window: whitespace
// that ends inside the window is skipped here, anything else goes to SkipSpace, which also
// keeps count of pauses.
[[gnu::noinline]] bool TokenStartAfterSpace(JsonParserState *state)
{
    if (state->at < state->end) {
        const unsigned char *next = SkipClass<kSpace>(state->at, state->end);
        if (next < state->end) {
            state->at = next;
            return true;
        }
    }
    return SkipSpace(state, &state->kind);
}

// Makes the first byte of the next token ready at state->at; false, with the token's kind
// set, when the search ends first. Most tokens follow the last one directly or after one
// space.
[[gnu::always_inline]] inline bool TokenStart(JsonParserState *state)
{
    const unsigned char *at = state->at;
    if (at < state->end) [[likely]] {
        if (*at > ' ') {
            return true;
        }
        if (*at == ' ' && at + 1 < state->end && at[1] > ' ') {
            state->at = at + 1;
            return true;
        }
    }
    return TokenStartAfterSpace(state);
}

int HexValue(unsigned char byte)
{
    if (byte >= '0' && byte <= '9') {
        return byte - '0';
    }
    byte |= 0x20;
    return byte >= 'a' && byte <= 'f' ? byte - 'a' + 10 : -1;
}

// Reads the four hexadecimal digits after "\u"; false when a byte among them is not one.
bool ReadHexUnit(JsonParserState *state, uint16_t *unit)
{
    uint16_t value = 0;
    for (int i = 0; i < 4; i++) {
        int byte = NextByte(state);
        int digit = byte < 0 ? -1 : HexValue(static_cast<unsigned char>(byte));
        if (digit < 0) {
            return false;
        }
        value = static_cast<uint16_t>(value << 4 | digit);
    }
    *unit = value;
    return true;
}

bool IsHighSurrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// After the backslash and "u": appends the UTF-8 bytes of the code point. A surrogate that
// is not half of a pair, and the code point 0, which a string cannot hold, fail the string
// rather than change it.
bool ReadHexEscape(JsonParserState *state)
{
    uint16_t high;
    if (!ReadHexUnit(state, &high) || IsLowSurrogate(high)) {
        return false;
    }
    uint32_t codePoint = high;
    if (IsHighSurrogate(high)) {
        uint16_t low;
        if (NextByte(state) != '\\' || NextByte(state) != 'u' || !ReadHexUnit(state, &low) ||
            !IsLowSurrogate(low)) {
            return false;
        }
        codePoint = StrUtf16Decode(high, low);
    }
    if (codePoint == 0) {
        return false;
    }
    unsigned char bytes[4];
    return AppendText(state, bytes, fendralix::internal::Utf8Encode(codePoint, bytes));
}

// Inside a string literal, with what came before in the text. Malformed strings end as
// TOKEN_EOF.
JsonTokenType ReadString(JsonParserState *state)
{
    for (;;) {
        if (!Ready(state)) {
            return TOKEN_EOF;
        }
        if (!TakeRun<kPlain>(state)) {
            return TOKEN_EOF;
        }
        if (state->at == state->end) {
            continue;
        }
        unsigned char byte = *state->at++;
        if (byte == '"') {
            return Terminate(state) ? TOKEN_STRING : TOKEN_EOF;
        }
        if (byte != '\\') {
            return TOKEN_EOF;  // a raw control character
        }
        char decoded;
        switch (NextByte(state)) {
        case '"':
            decoded = '"';
            break;
        case '/':
            decoded = '/';
            break;
        case '\\':
            decoded = '\\';
            break;
        case 'b':
            decoded = '\b';
            break;
        case 'f':
            decoded = '\f';
            break;
        case 'n':
            decoded = '\n';
            break;
        case 'r':
            decoded = '\r';
            break;
        case 't':
            decoded = '\t';
            break;
        case 'u':
            if (!ReadHexEscape(state)) {
                return TOKEN_EOF;
            }
            continue;
        default:
            return TOKEN_EOF;
        }
        if (!AppendText(state, &decoded, 1)) {
            return TOKEN_EOF;
        }
    }
}

// The opening quote is at state->at. A string that ends in the window without an escape is
// read in place; otherwise its plain start goes to the text and ReadString goes on.
[[gnu::always_inline]] inline JsonTokenType StringToken(JsonParserState *state)
{
    const unsigned char *start = state->at + 1;
    const unsigned char *stop = SkipClass<kPlain>(start, state->end);
    if (stop < state->end && *stop == '"') [[likely]] {
        state->chars = reinterpret_cast<const char *>(start);
        state->length = static_cast<size_t>(stop - start);
        state->at = stop + 1;
        return TOKEN_STRING;
    }
    state->at = stop;
    state->text.Truncate(0);
    if (!AppendText(state, start, static_cast<size_t>(stop - start))) {
        return TOKEN_EOF;
    }
    return ReadString(state);
}

// After the first byte ("-" or a digit), which is in the text. A number is a mantissa (digits
// with at most one point, which must have a digit after it) and, once the mantissa has a
// digit, an optional exponent: "e" or "E", an optional sign and digits. A point after the
// first or after the exponent is a malformed number. The byte that ends the number stays
// unread.
JsonTokenType ReadNumber(JsonParserState *state)
{
    enum Stage { kMantissa, kAfterE, kAfterSign, kExponent } stage = kMantissa;
    bool point = false;
    bool digit = state->text.Back() != '-';
    while (Ready(state)) {
        size_t before = state->text.Size();
        if (!TakeRun<kDigit>(state)) {
            return TOKEN_EOF;
        }
        if (state->text.Size() != before) {
            digit = true;
            if (stage != kMantissa) {
                stage = kExponent;
            }
        }
        if (state->at == state->end) {
            continue;
        }
        unsigned char byte = *state->at;
        char taken;
        if (byte == '.') {
            state->at++;
            if (point || stage != kMantissa) {
                return TOKEN_INVALID;
            }
            point = true;
            taken = '.';
        } else if (stage == kMantissa && (byte | 0x20) == 'e' && digit) {
            if (state->text.Back() == '.') {
                return TOKEN_INVALID;
            }
            state->at++;
            stage = kAfterE;
            taken = 'e';
        } else if (stage == kAfterE && (byte == '+' || byte == '-')) {
            state->at++;
            stage = kAfterSign;
            taken = static_cast<char>(byte);
        } else {
            break;
        }
        if (!AppendText(state, &taken, 1)) {
            return TOKEN_EOF;
        }
    }
    if (state->text.Back() == '.' || stage == kAfterE || stage == kAfterSign) {
        return TOKEN_INVALID;
    }
    if (!Terminate(state)) {
        return TOKEN_EOF;
    }
    return static_cast<JsonTokenType>(TOKEN_INTEGER + (point || stage == kExponent));
}

// After the first letter of null, true or false.
JsonTokenType ReadLiteral(JsonParserState *state, char first)
{
    char literal[8] = {first};
    ReadGroup(state, literal + 1, first == 'f' ? 4 : 3);
    if (strcmp(literal, "null") == 0) {
        return TOKEN_NULL;
    }
    if (strcmp(literal, "true") != 0 && strcmp(literal, "false") != 0) {
        return TOKEN_INVALID;
    }
    return AppendText(state, literal, strlen(literal)) && Terminate(state) ? TOKEN_BOOLEAN
                                                                           : TOKEN_EOF;
}

// A literal whose first letter is at state->at, read in place when all of it is there.
// Anything else is read as the letters come, with ReadLiteral.
JsonTokenType LiteralToken(JsonParserState *state)
{
    char first = static_cast<char>(*state->at);
    const char *literal = first == 'n' ? "null" : first == 't' ? "true" : "false";
    size_t size = first == 'f' ? 5 : 4;
    if (static_cast<size_t>(state->end - state->at) >= size &&
        memcmp(state->at, literal, size) == 0) {
        state->chars = reinterpret_cast<const char *>(state->at);
        state->length = size;
        state->at += size;
        return first == 'n' ? TOKEN_NULL : TOKEN_BOOLEAN;
    }
    state->at++;
    state->text.Truncate(0);
    return ReadLiteral(state, first);
}

// ---------------------------------------------------------------------------------------
// Numbers

// base^0, base^1, ... base^(N-1).
template <typename T, size_t N>
constexpr std::array<T, N> Powers(T base)
{
    std::array<T, N> powers{};
    T power = 1;
    for (T &slot : powers) {
        slot = power;
        power *= base;
    }
    return powers;
}

constexpr std::array<double, 23> kExactPowersOfTen = Powers<double, 23>(10);
constexpr std::array<uint64_t, 28> kPowersOfFive = Powers<uint64_t, 28>(5);

// digits / 10^decimals, correctly rounded, for 0 < digits < 2^64 and decimals <= 27: the
// quotient by 5^decimals is taken with 65 or more significant bits and a sticky remainder,
// and 2^decimals goes into the exponent. The result is always a normal double.
double Quotient(uint64_t digits, int decimals)
{
    int normalise = __builtin_clzll(digits);
    uint64_t divisor = kPowersOfFive[static_cast<size_t>(decimals)];
    Uint128 numerator = static_cast<Uint128>(digits << normalise) << 64;
    Uint128 quotient = numerator / divisor;
    bool inexact = numerator - quotient * divisor != 0;
    // quotient >= 2^127 / 5^27 > 2^64: its top 64 bits are not empty.
    auto top = static_cast<uint64_t>(quotient >> 64);
    int width = 128 - __builtin_clzll(top);
    int drop = width - 53;
    auto mantissa = static_cast<uint64_t>(quotient >> drop);
    Uint128 rest = quotient & ((static_cast<Uint128>(1) << drop) - 1);
    Uint128 half = static_cast<Uint128>(1) << (drop - 1);
    if (rest > half || (rest == half && (inexact || (mantissa & 1)))) {
        mantissa++;
        if (mantissa >> 53) {
            mantissa >>= 1;
            drop++;
        }
    }
    // The value is mantissa * 2^(drop - 64 - normalise - decimals).
    int exponent = drop - 64 - normalise - decimals + 52 + 1023;
    uint64_t bits = static_cast<uint64_t>(exponent) << 52 | (mantissa & ((uint64_t{1} << 52) - 1));
    double value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

// A 128-bit reciprocal of 5^q: floor(2^exponent / 5^q), with exponent chosen so that it lies
// in [2^127, 2^128).
struct Reciprocal {
    Uint128 value;
    int exponent;
};

constexpr std::array<Reciprocal, 28> kReciprocalsOfFive = [] {
    std::array<Reciprocal, 28> reciprocals{};
    for (size_t q = 0; q < reciprocals.size(); q++) {
        uint64_t power = kPowersOfFive[q];
        int bits = 0;
        while (bits < 64 && (uint64_t{1} << bits) < power) {
            bits++;  // 2^bits is the least power of two not below 5^q
        }
        int exponent = 127 + bits;
        // floor(2^exponent / power) = floor(2^(exponent-64) / power) * 2^64
        //                             + floor((2^(exponent-64) mod power) * 2^64 / power)
        Uint128 upper = static_cast<Uint128>(1) << (exponent - 64);
        Uint128 quotient = upper / power;
        Uint128 remainder = upper % power;
        reciprocals[q] = {(quotient << 64) + ((remainder << 64) / power), exponent};
    }
    return reciprocals;
}();

// digits / 10^decimals by one multiplication with the reciprocal of 5^decimals, for
// 0 < digits < 2^64 and decimals <= 27. The product falls short of the exact quotient by
// less than two of its last units, which settles the rounding unless the quotient lies that
// near the halfway point between two doubles: then false, and Quotient decides.
bool QuotientByReciprocal(uint64_t digits, int decimals, double *result)
{
    int normalise = __builtin_clzll(digits);
    uint64_t scaled = digits << normalise;
    const Reciprocal &reciprocal = kReciprocalsOfFive[static_cast<size_t>(decimals)];
    auto high = static_cast<uint64_t>(reciprocal.value >> 64);
    auto low = static_cast<uint64_t>(reciprocal.value);
    // The top 128 bits of scaled * reciprocal: at least 2^126.
    Uint128 product = static_cast<Uint128>(scaled) * high +
                      ((static_cast<Uint128>(scaled) * low) >> 64);
    int drop = (product >> 127) ? 128 - 53 : 127 - 53;
    auto mantissa = static_cast<uint64_t>(product >> drop);
    Uint128 rest = product & ((static_cast<Uint128>(1) << drop) - 1);
    Uint128 half = static_cast<Uint128>(1) << (drop - 1);
    if (rest > half) {
        mantissa++;
        if (mantissa >> 53) {
            mantissa >>= 1;
            drop++;
        }
    } else if (rest + 2 > half) {
        return false;
    }
    // The value is mantissa * 2^(drop + 64 - normalise - exponent - decimals).
    int exponent = drop + 64 - normalise - reciprocal.exponent - decimals + 52 + 1023;
    uint64_t bits = static_cast<uint64_t>(exponent) << 52 | (mantissa & ((uint64_t{1} << 52) - 1));
    memcpy(result, &bits, sizeof(bits));
    return true;
}

// What one scan of a number's characters found. The value is digits * 10^(exponent -
// decimals), where digits holds the significant digits (leading zeros do not count) and
// wraps modulo 2^64 past 19 of them.
struct NumberScan {
    uint64_t digits = 0;
    size_t significant = 0;
    size_t decimals = 0;   // digits after the point
    int64_t exponent = 0;  // as written after "e", held at kExponentCap in magnitude
    bool negative = false;
    bool real = false;  // a point or an exponent: a float
};

// Larger exponents are held here: the value is then infinite or zero, or written with so
// many digits that strtod decides, and strtod reads the text itself.
constexpr int64_t kExponentCap = 1000000000000000;

// Whether the eight bytes of word (first byte lowest) are all decimal digits.
bool EightDigits(uint64_t word)
{
    return (word & 0xF0F0F0F0F0F0F0F0u) == 0x3030303030303030u &&
           ((word + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) == 0x3030303030303030u;
}

// The value of eight decimal digits (first byte lowest): pairs, then fours, then all eight,
// combined by multiplication.
uint64_t EightDigitsValue(uint64_t word)
{
    constexpr uint64_t kMask = 0x000000FF000000FFu;
    constexpr uint64_t kHundredsAndMillions = 100 + (uint64_t{1000000} << 32);
    constexpr uint64_t kOnesAndTenThousands = 1 + (uint64_t{10000} << 32);
    word -= 0x3030303030303030u;
    word = word * 10 + (word >> 8);
    return (((word & kMask) * kHundredsAndMillions) +
            (((word >> 16) & kMask) * kOnesAndTenThousands)) >>
           32;
}

// Takes the digits from p on (before end) into *digits, as value = value * 10 + digit with
// wrapping arithmetic, eight at a time where it can; returns the first byte that is not one.
const unsigned char *TakeDigits(const unsigned char *p, const unsigned char *end,
                                uint64_t *digits)
{
    uint64_t value = *digits;
    while (end - p >= 8) {
        uint64_t word;
        memcpy(&word, p, sizeof(word));
        if (!EightDigits(word)) {
            break;
        }
        value = value * 100000000 + EightDigitsValue(word);
        p += 8;
    }
    for (; p < end && Is(*p, kDigit); p++) {
        value = value * 10 + (*p - '0');
    }
    *digits = value;
    return p;
}

// Scans the exponent after the "e" at p, sign and digits, into *exponent; returns the byte
// after it, or null when it may go on past end or is malformed (no digit, a point after it).
const unsigned char *ScanExponent(const unsigned char *p, const unsigned char *end,
                                  int64_t *exponent)
{
    if (p == end) {
        return nullptr;
    }
    bool minus = *p == '-';
    if ((*p == '-' || *p == '+') && ++p == end) {
        return nullptr;
    }
    const unsigned char *digits = p;
    int64_t value = 0;
    for (; p < end && Is(*p, kDigit); p++) {
        if (value < kExponentCap) {
            value = value * 10 + (*p - '0');
        }
    }
    if (p == end || p == digits || *p == '.') {
        return nullptr;
    }
    *exponent = minus ? -value : value;
    return p;
}

// Scans the number that starts at p ("-" or a digit) and returns the byte after it, which
// lies before end. Null when the number may go on past end, or is malformed (a second point,
// a point with no digit after it, an exponent without digits): such text is left to the
// byte-at-a-time reader, which tells a malformed number.
const unsigned char *ScanNumber(const unsigned char *p, const unsigned char *end,
                                NumberScan *scan)
{
    scan->negative = *p == '-';
    p += scan->negative;
    uint64_t digits = 0;
    const unsigned char *whole = p;
    p = TakeDigits(p, end, &digits);
    if (p == end) {
        return nullptr;
    }
    const unsigned char *wholeEnd = p;
    const unsigned char *fraction = p;
    if (*p == '.') {
        fraction = ++p;
        p = TakeDigits(p, end, &digits);
        if (p == end || p == fraction || *p == '.') {
            return nullptr;
        }
        scan->real = true;
    }
    const unsigned char *fractionEnd = p;
    if ((*p | 0x20) == 'e' && (wholeEnd != whole || scan->real)) {
        p = ScanExponent(p + 1, end, &scan->exponent);
        if (!p) {
            return nullptr;
        }
        scan->real = true;
    }
    // Leading zeros, in the whole part and, when it holds nothing else, in the fraction,
    // are not significant.
    const unsigned char *first = whole;
    while (first < wholeEnd && *first == '0') {
        first++;
    }
    size_t zeros = static_cast<size_t>(first - whole);
    if (first == wholeEnd) {
        first = fraction;
        while (first < fractionEnd && *first == '0') {
            first++;
        }
        zeros += static_cast<size_t>(first - fraction);
    }
    size_t count =
        static_cast<size_t>(wholeEnd - whole) + static_cast<size_t>(fractionEnd - fraction);
    scan->digits = digits;
    scan->significant = count - zeros;
    scan->decimals = static_cast<size_t>(fractionEnd - fraction);
    return p;
}

// The power of ten the significant digits of a float are scaled by.
int64_t PowerOf(const NumberScan &scan)
{
    return scan.exponent - static_cast<int64_t>(scan.decimals);
}

// Whether a float is left to strtod: more than 19 significant digits, or a power of ten
// beyond those converted here.
bool NeedsStrtod(const NumberScan &scan)
{
    int64_t power = PowerOf(scan);
    return scan.significant != 0 &&
           (scan.significant > 19 || power < -27 || power > 22 ||
            (power > 0 && scan.digits > uint64_t{1} << 53));
}

// The value strtod gives the terminated text of a float, whose scan is given, in the POSIX
// locale, correctly rounded: infinite when too large, zero or subnormal when too small. Up
// to 19 significant digits scaled by 10^-27 to 10^22 are converted here, exactly; other
// texts go to strtod itself.
double FloatOf(const NumberScan &scan, const char *text)
{
    if (NeedsStrtod(scan)) {
        fendralix::internal::CLocaleScope scope;
        return strtod(text, nullptr);
    }
    int64_t power = PowerOf(scan);
    double magnitude;
    if (scan.significant == 0) {
        magnitude = 0;
    } else if (power >= 0) {
        // Both operands are exact, so the one rounding of the product is the right one.
        magnitude = static_cast<double>(scan.digits) * kExactPowersOfTen[static_cast<size_t>(power)];
    } else if (auto decimals = static_cast<int>(-power);
               decimals < static_cast<int>(kExactPowersOfTen.size()) &&
               scan.digits <= uint64_t{1} << 53) {
        // The same for the quotient.
        magnitude = static_cast<double>(scan.digits) / kExactPowersOfTen[static_cast<size_t>(decimals)];
    } else if (!QuotientByReciprocal(scan.digits, decimals, &magnitude)) {
        magnitude = Quotient(scan.digits, decimals);
    }
    return scan.negative ? -magnitude : magnitude;
}

// Gives the number token its value from its scan; text is its terminated characters, needed
// only by strtod (null: copy them from start on into the token text first). False, for a
// malformed number, when an integer is beyond the signed 64-bit range or a float is too
// large for a double: the value would not be the one written.
bool SetNumber(JsonParserState *state, const NumberScan &scan, const char *text,
               const unsigned char *start, const unsigned char *stop)
{
    if (!scan.real) {
        uint64_t limit = (uint64_t{1} << 63) - !scan.negative;
        if (scan.significant > 19 || scan.digits > limit) {
            return false;
        }
        state->integer = static_cast<int64_t>(scan.negative ? 0 - scan.digits : scan.digits);
        return true;
    }
    if (!text && NeedsStrtod(scan)) {
        // Short enough for the text's own room: this cannot fail.
        state->text.Truncate(0);
        AppendText(state, start, static_cast<size_t>(stop - start));
        state->text.Push('\0');
        text = state->text.Data();
    }
    state->number = FloatOf(scan, text);
    return !std::isinf(state->number);
}

// A number whose first byte is at state->at: scanned and converted in place when its end is
// in the window, else read byte by byte and converted from the text. The byte that ends the
// number stays unread.
JsonTokenType NumberToken(JsonParserState *state)
{
    NumberScan scan;
    const unsigned char *start = state->at;
    const unsigned char *limit = static_cast<size_t>(state->end - start) > kInPlaceNumberMax
                                     ? start + kInPlaceNumberMax
                                     : state->end;
    if (const unsigned char *stop = ScanNumber(start, limit, &scan)) [[likely]] {
        state->at = stop;
        if (!SetNumber(state, scan, nullptr, start, stop)) {
            return TOKEN_INVALID;
        }
        return scan.real ? TOKEN_FLOAT : TOKEN_INTEGER;
    }
    state->text.Truncate(0);
    state->text.Push(static_cast<char>(*state->at++));  // the text's own room: cannot fail
    JsonTokenType kind = ReadNumber(state);
    if (kind == TOKEN_INTEGER || kind == TOKEN_FLOAT) {
        // The terminator ends the scan.
        auto *text = reinterpret_cast<const unsigned char *>(state->text.Data());
        ScanNumber(text, text + state->length + 1, &scan);
        if (!SetNumber(state, scan, state->text.Data(), nullptr, nullptr)) {
            return TOKEN_INVALID;
        }
    }
    return kind;
}

// ---------------------------------------------------------------------------------------
// Tokens

// Reads the next token into the state.
void JsonTokenNext(JsonParserState *state)
{
    if (!TokenStart(state)) {
        return;
    }
    JsonTokenType kind = TOKEN_INVALID;
    switch (*state->at) {
    case ':':
        kind = TOKEN_COLON;
        break;
    case ',':
        kind = TOKEN_COMMA;
        break;
    case '{':
        kind = TOKEN_OBJECT_OPEN;
        break;
    case '}':
        kind = TOKEN_OBJECT_CLOSE;
        break;
    case '[':
        kind = TOKEN_ARRAY_OPEN;
        break;
    case ']':
        kind = TOKEN_ARRAY_CLOSE;
        break;
    case '"':
        state->kind = StringToken(state);
        return;
    case 'n':
    case 't':
    case 'f':
        state->kind = LiteralToken(state);
        return;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        state->kind = NumberToken(state);
        return;
    default:
        break;
    }
    state->at++;
    state->kind = kind;
}

// Reads the next token where a value is due: the tokens that begin values are told apart
// before anything else.
[[gnu::always_inline]] inline void ValueToken(JsonParserState *state)
{
    if (!TokenStart(state)) {
        return;
    }
    unsigned char first = *state->at;
    if (first == '"') {
        state->kind = StringToken(state);
    } else if (Is(first, kDigit) || first == '-') {
        state->kind = NumberToken(state);
    } else if (first == '{') {
        state->at++;
        state->kind = TOKEN_OBJECT_OPEN;
    } else if (first == '[') {
        state->at++;
        state->kind = TOKEN_ARRAY_OPEN;
    } else {
        JsonTokenNext(state);
    }
}

// Reads the next token where a member's key is due.
[[gnu::always_inline]] inline void KeyToken(JsonParserState *state)
{
    if (!TokenStart(state)) {
        return;
    }
    if (*state->at == '"') {
        state->kind = StringToken(state);
        return;
    }
    JsonTokenNext(state);
}

// Reads the next token where one single-byte kind is most likely: that byte is taken
// without the general dispatch.
[[gnu::always_inline]] inline void ExpectToken(JsonParserState *state, unsigned char byte,
                                               JsonTokenType kind)
{
    if (state->at < state->end && *state->at == byte) [[likely]] {
        state->at++;
        state->kind = kind;
        return;
    }
    JsonTokenNext(state);
}

// ---------------------------------------------------------------------------------------
// The parser

// Where the parser stands after a step.
enum class Step {
    kFailed,
    kValue,  // the current token begins a value
    kClosed  // the container on top of the frames is complete
};

// A value made from the current token, which is neither "{" nor "["; null when the token
// begins no value or memory is exhausted.
JsonValue *Scalar(JsonParserState *state)
{
    switch (state->kind) {
    case TOKEN_STRING: {
        // The text follows the record in its block, which is zero-filled: the copy is
        // terminated.
        auto *value = static_cast<JsonValue *>(FX_ALLOC(sizeof(JsonValue) + state->length + 1));
        if (!value) {
            return nullptr;
        }
        value->type = JSON_STRING;
        value->payload.string = reinterpret_cast<char *>(value + 1);
        memcpy(value->payload.string, state->chars, state->length);
        return value;
    }
    case TOKEN_INTEGER:
        return JsonValueInteger(state->integer);
    case TOKEN_FLOAT:
        return JsonValueFloat(state->number);
    case TOKEN_BOOLEAN:
        return JsonValueBoolean(state->chars[0] == 't');
    case TOKEN_NULL:
        return JsonValueNull();
    default:
        return nullptr;
    }
}

// With the current token as a member's key: keeps the key and its hash as a new member,
// reads the colon and the token that begins the value.
Step MemberKey(JsonParserState *state)
{
    if (state->kind != TOKEN_STRING) {
        return Step::kFailed;
    }
    size_t at = state->keys.Size();
    char *key = state->keys.Extend(state->length + 1);
    if (!key) {
        return Step::kFailed;
    }
    uint64_t hash = fendralix::internal::HashMapHashBytes(state->chars, state->length, key);
    key[state->length] = '\0';
    if (!state->members.Push({at - state->frames.Back().keys, hash, nullptr})) {
        return Step::kFailed;
    }
    ExpectToken(state, ':', TOKEN_COLON);
    if (state->kind != TOKEN_COLON) {
        return Step::kFailed;
    }
    ValueToken(state);
    return Step::kValue;
}

// After "{" or "[": opens the container and reads on to its first value, or to its end.
Step Open(JsonParserState *state, bool object)
{
    if (state->frames.Size() == kMaxDepth) {
        return Step::kFailed;
    }
    Frame frame{object, object ? state->members.Size() : state->values.Size(),
                state->keys.Size()};
    if (!state->frames.Push(frame)) {
        return Step::kFailed;
    }
    if (object) {
        KeyToken(state);
        return state->kind == TOKEN_OBJECT_CLOSE ? Step::kClosed : MemberKey(state);
    }
    ValueToken(state);
    return state->kind == TOKEN_ARRAY_CLOSE ? Step::kClosed : Step::kValue;
}

void ReleaseValue(void *value) { JsonValueFree(static_cast<JsonValue *>(value)); }

// The map of the complete object on top of the frames, built in memory whose first offset
// bytes the caller keeps for itself (a value's record in front of the map): one block for
// the record, the slots and the keys. Null when memory is exhausted. The object's members
// and keys stay on their stacks either way.
HashMap *BuildObject(JsonParserState *state, size_t offset, void **block)
{
    const Frame &frame = state->frames.Back();
    size_t count = state->members.Size() - frame.mark;
    size_t keyBytes = state->keys.Size() - frame.keys;
    // The outermost object (a stored document) keeps room for one more member, so that
    // changing one replaces it where it is.
    bool outermost = state->frames.Size() == 1;
    // An inner object is tried in the fewest slots that hold it; the outermost one in the
    // capacity its order fits.
    const HashMapMember *members = state->members.Data() + frame.mark;
    bool ordered = true;
    size_t capacity = outermost
                          ? fendralix::internal::HashMapPlanCapacity(members, count, true, &ordered)
                          : fendralix::internal::HashMapBuiltCapacity(count, false);
    *block = FX_ALLOC(offset + fendralix::internal::HashMapBuiltSize(capacity, keyBytes));
    if (!*block) {
        return nullptr;
    }
    return fendralix::internal::HashMapBuildIn(static_cast<char *>(*block) + offset, offset != 0,
                                               capacity, members, count,
                                               state->keys.Data() + frame.keys, keyBytes,
                                               ordered, ReleaseValue);
}

// Takes the complete container on top of the frames off its stacks and closes its frame.
void CloseFrame(JsonParserState *state)
{
    const Frame &frame = state->frames.Back();
    if (frame.object) {
        state->members.Truncate(frame.mark);
        state->keys.Truncate(frame.keys);
    } else {
        state->values.Truncate(frame.mark);
    }
    state->frames.Pop();
}

// Wraps the complete container on top of the frames: the value's record, the container's
// and its entries in one block. On failure the frame stays, with its parts, for the state to
// release.
JsonValue *Close(JsonParserState *state)
{
    const Frame &frame = state->frames.Back();
    JsonValue *value;
    if (frame.object) {
        void *block;
        HashMap *map = BuildObject(state, sizeof(JsonValue), &block);
        if (!map) {
            return nullptr;
        }
        value = static_cast<JsonValue *>(block);
        value->type = JSON_OBJECT;
        value->payload.object = map;
    } else {
        size_t count = state->values.Size() - frame.mark;
        value = static_cast<JsonValue *>(
            FX_ALLOC(sizeof(JsonValue) + fendralix::internal::ArrayBuiltSize(count)));
        if (!value) {
            return nullptr;
        }
        value->type = JSON_ARRAY;
        value->payload.array = fendralix::internal::ArrayBuildIn(
            value + 1, reinterpret_cast<void *const *>(state->values.Data() + frame.mark), count);
    }
    CloseFrame(state);
    return value;
}

// Gives a complete value to the container on top of the frames and reads on: to the next
// value, or to the container's end.
Step Deliver(JsonParserState *state, JsonValue *value)
{
    if (state->frames.Back().object) {
        state->members.Back().value = value;
        ExpectToken(state, ',', TOKEN_COMMA);
        if (state->kind == TOKEN_COMMA) {
            KeyToken(state);
            return MemberKey(state);
        }
        return state->kind == TOKEN_OBJECT_CLOSE ? Step::kClosed : Step::kFailed;
    }
    if (!state->values.Push(value)) {
        JsonValueFree(value);
        return Step::kFailed;
    }
    ExpectToken(state, ',', TOKEN_COMMA);
    if (state->kind == TOKEN_COMMA) {
        ValueToken(state);
        return Step::kValue;
    }
    return state->kind == TOKEN_ARRAY_CLOSE ? Step::kClosed : Step::kFailed;
}

// Runs the parser from step until the outermost value is complete and returns it. When bare
// is given, the outermost container is an object opened by JsonParseObject: its map is
// stored in *bare instead, and the result is null.
JsonValue *Run(JsonParserState *state, Step step, HashMap **bare)
{
    for (;;) {
        JsonValue *value;
        if (step == Step::kValue) {
            if (state->kind == TOKEN_OBJECT_OPEN || state->kind == TOKEN_ARRAY_OPEN) {
                step = Open(state, state->kind == TOKEN_OBJECT_OPEN);
                continue;
            }
            value = Scalar(state);
        } else if (step == Step::kClosed) {
            if (bare && state->frames.Size() == 1) {
                void *block;
                *bare = BuildObject(state, 0, &block);
                if (*bare) {
                    CloseFrame(state);
                }
                return nullptr;
            }
            value = Close(state);
        } else {
            return nullptr;
        }
        if (!value) {
            return nullptr;
        }
        if (state->frames.Empty()) {
            return value;
        }
        step = Deliver(state, value);
    }
}

// Builds the value that the current token begins; null on failure.
JsonValue *JsonParseValue(JsonParserState *state) { return Run(state, Step::kValue, nullptr); }

// After a "{" token: reads the members up to the matching "}" and returns the new map; null
// on failure.
HashMap *JsonParseObject(JsonParserState *state)
{
    HashMap *object = nullptr;
    Run(state, Open(state, true), &object);
    return object;
}

}  // namespace

extern "C" {

HashMap *JsonDecode(Stream *stream)
{
    if (!stream) {
        return nullptr;
    }
    JsonParserState state(stream);
    JsonTokenNext(&state);
    return state.kind == TOKEN_OBJECT_OPEN ? JsonParseObject(&state) : nullptr;
}

JsonValue *JsonValueDecode(Stream *stream)
{
    if (!stream) {
        return nullptr;
    }
    JsonParserState state(stream);
    ValueToken(&state);
    return JsonParseValue(&state);
}

}  // extern "C"
