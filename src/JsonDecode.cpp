// The JSON decoder: a tokenizer that works straight over the stream's buffer, and a parser
// that builds containers on explicit stacks, so that nesting costs no recursion.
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
#include "internal/Str.hpp"
#include "internal/Stream.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using fendralix::internal::StreamFill;
using fendralix::internal::Uint128;

namespace {

// The deepest nesting of arrays and objects a value may have.
constexpr size_t kMaxDepth = 1000;
// A stream that would block when a token search begins is tried again this many times.
constexpr int kWaits = 4;
constexpr uint64_t kWaitMillis = 2;

// The token kinds. TOKEN_FLOAT follows TOKEN_INTEGER, so a number's kind is TOKEN_INTEGER
// plus whether it has a point.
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
    TOKEN_FLOAT = 9,   // the same, with one decimal point
    TOKEN_BOOLEAN = 10,
    TOKEN_NULL = 11,
    TOKEN_EOF = 12  // end of input, a malformed string, or memory exhausted in a token
};
static_assert(TOKEN_FLOAT == TOKEN_INTEGER + 1);

// A growable block for the decoder's own use: it starts inside the parser's record and moves
// to tracked memory, doubling, when it must grow.
template <typename T, size_t kInline>
class Scratch {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Scratch() = default;
    ~Scratch()
    {
        if (data_ != inline_) {
            FX_FREE(data_);
        }
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    T *Data() { return data_; }
    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    T &Back() { return data_[size_ - 1]; }
    // Shrinks to size (no more than the current size).
    void Truncate(size_t size) { size_ = size; }

    bool Append(const T *items, size_t count)
    {
        if (count > capacity_ - size_ && !Grow(count)) {
            return false;
        }
        memcpy(data_ + size_, items, count * sizeof(T));
        size_ += count;
        return true;
    }

    bool Push(const T &item)
    {
        if (size_ == capacity_ && !Grow(1)) {
            return false;
        }
        data_[size_++] = item;
        return true;
    }

    void Pop() { size_--; }

private:
    bool Grow(size_t extra)
    {
        size_t needed = size_ + extra;
        if (needed < size_ || needed > SIZE_MAX / 2 / sizeof(T)) {
            return false;
        }
        size_t capacity = capacity_ * 2 > needed ? capacity_ * 2 : needed;
        T *data;
        if (data_ == inline_) {
            data = static_cast<T *>(FX_ALLOC(capacity * sizeof(T)));
            if (data) {
                memcpy(data, inline_, size_ * sizeof(T));
            }
        } else {
            data = static_cast<T *>(FX_REALLOC(data_, capacity * sizeof(T)));
        }
        if (!data) {
            return false;
        }
        data_ = data;
        capacity_ = capacity;
        return true;
    }

    T inline_[kInline];
    T *data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = kInline;
};

// One open container: the map being filled, or for an array null. mark is where its
// pending key starts in the key stack (objects) or where its elements start on the value
// stack (arrays).
struct Frame {
    HashMap *object;
    size_t mark;
};

// The state of one decode, on the stack of the entry point.
struct JsonParserState {
    explicit JsonParserState(Stream *input) : stream(input) {}
    ~JsonParserState();
    JsonParserState(const JsonParserState &) = delete;
    JsonParserState &operator=(const JsonParserState &) = delete;

    Stream *stream;
    JsonTokenType kind = TOKEN_INVALID;  // the current token
    // The current token's text, terminated, for strings, numbers and booleans. Its block is
    // reused from token to token; values copy what they keep.
    Scratch<char, 256> text;
    size_t length = 0;

    // The bytes of the stream's buffer being read: window up to end, of which those before at
    // are taken but not yet consumed from the stream.
    const unsigned char *window = nullptr;
    const unsigned char *at = nullptr;
    const unsigned char *end = nullptr;

    // The open containers, innermost last; the elements of the open arrays; the keys of the
    // members being read, each terminated.
    Scratch<Frame, 16> frames;
    Scratch<JsonValue *, 64> values;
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
    for (size_t i = 0; i < frames.Size(); i++) {
        JsonFree(frames.Data()[i].object);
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
// Long runs of string bytes and of whitespace are looked at 16 bytes at a time.
const unsigned char *SkipClass(const unsigned char *at, const unsigned char *end, ByteClass kind)
{
#if defined(__SSE2__)
    if (kind == kPlain || kind == kSpace) {
        while (end - at >= 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
            __m128i other;
            if (kind == kPlain) {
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
    while (at < end && Is(*at, kind)) {
        at++;
    }
    return at;
}

// Appends the ready bytes of one class to the text, up to the first byte of another class or
// the end of the window; false when the text cannot grow.
bool TakeRun(JsonParserState *state, ByteClass kind)
{
    const unsigned char *run = state->at;
    state->at = SkipClass(run, state->end, kind);
    return AppendText(state, run, static_cast<size_t>(state->at - run));
}

// Ends the token text; false when there is no room for the terminator.
bool Terminate(JsonParserState *state)
{
    state->length = state->text.Size();
    return state->text.Push('\0');
}

// Skips whitespace and makes the token's first byte ready; false when the search ends
// first, with the kind it ends with in *ending.
bool SkipSpace(JsonParserState *state, JsonTokenType *ending)
{
    bool skipped = false;
    int waits = 0;
    for (;;) {
        if (state->at < state->end) {
            const unsigned char *from = state->at;
            state->at = SkipClass(from, state->end, kSpace);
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

int HexValue(unsigned char byte)
{
    if (byte >= '0' && byte <= '9') {
        return byte - '0';
    }
    byte |= 0x20;
    return byte >= 'a' && byte <= 'f' ? byte - 'a' + 10 : -1;
}

// Reads the four bytes after "\u" and converts them as the scan format does, leniency and
// all; false when no number can be read from them.
bool ReadHexUnit(JsonParserState *state, uint16_t *unit)
{
    char group[5];
    size_t got = ReadGroup(state, group, 4);
    uint16_t value = 0;
    size_t i = 0;
    for (; i < got; i++) {
        int digit = HexValue(static_cast<unsigned char>(group[i]));
        if (digit < 0) {
            break;
        }
        value = static_cast<uint16_t>(value << 4 | digit);
    }
    if (i == 4) {
        *unit = value;
        return true;
    }
    // Anything else (fewer digits, a sign, a "0x", leading space) as the C library reads it.
    fendralix::internal::CLocaleScope scope;
    unsigned short scanned;
    if (sscanf(group, "%04hx", &scanned) != 1) {
        return false;
    }
    *unit = scanned;
    return true;
}

// After the backslash and "u": appends the UTF-8 bytes of the code point.
bool ReadHexEscape(JsonParserState *state)
{
    uint16_t high;
    if (!ReadHexUnit(state, &high)) {
        return false;
    }
    uint32_t codePoint = high;
    if (high >= 0xD800 && high <= 0xDBFF) {
        uint16_t low;
        if (NextByte(state) != '\\' || NextByte(state) != 'u' || !ReadHexUnit(state, &low)) {
            return false;
        }
        codePoint = StrUtf16Decode(high, low);
    }
    if (codePoint == 0) {
        return true;  // a string cannot hold a zero byte
    }
    unsigned char bytes[4];
    return AppendText(state, bytes, fendralix::internal::Utf8Encode(codePoint, bytes));
}

// After the opening quote. Malformed strings end as TOKEN_EOF.
JsonTokenType ReadString(JsonParserState *state)
{
    for (;;) {
        if (!Ready(state)) {
            return TOKEN_EOF;
        }
        if (!TakeRun(state, kPlain)) {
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

// After the first byte ("-" or a digit), which is in the text. The byte that ends the number
// stays unread.
JsonTokenType ReadNumber(JsonParserState *state)
{
    bool point = false;
    while (Ready(state)) {
        if (!TakeRun(state, kDigit)) {
            return TOKEN_EOF;
        }
        if (state->at == state->end) {
            continue;
        }
        if (*state->at != '.') {
            break;
        }
        state->at++;
        if (point) {
            return TOKEN_INVALID;  // a second point
        }
        point = true;
        if (!AppendText(state, ".", 1)) {
            return TOKEN_EOF;
        }
    }
    if (state->text.Back() == '.') {
        return TOKEN_INVALID;
    }
    if (!Terminate(state)) {
        return TOKEN_EOF;
    }
    return static_cast<JsonTokenType>(TOKEN_INTEGER + point);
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

// Reads the next token into the state.
void JsonTokenNext(JsonParserState *state)
{
    state->text.Truncate(0);
    state->length = 0;
    JsonTokenType kind = TOKEN_INVALID;
    if (!SkipSpace(state, &kind)) {
        state->kind = kind;
        return;
    }
    char first = static_cast<char>(*state->at++);
    switch (first) {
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
        kind = ReadString(state);
        break;
    case 'n':
    case 't':
    case 'f':
        kind = ReadLiteral(state, first);
        break;
    default:
        if (first == '-' || (first >= '0' && first <= '9')) {
            kind = AppendText(state, &first, 1) ? ReadNumber(state) : TOKEN_EOF;
        }
        break;
    }
    state->kind = kind;
}

// ---------------------------------------------------------------------------------------
// Numbers

// Digits taken with wrapping arithmetic: no overflow check, as documented.
int64_t IntegerOf(const char *text)
{
    bool negative = *text == '-';
    uint64_t value = 0;
    for (const char *digit = text + negative; *digit; digit++) {
        value = value * 10 + static_cast<uint64_t>(*digit - '0');
    }
    return static_cast<int64_t>(negative ? 0 - value : value);
}

constexpr std::array<double, 23> kExactPowersOfTen = [] {
    std::array<double, 23> powers{};
    double power = 1;
    for (double &slot : powers) {
        slot = power;
        power *= 10;
    }
    return powers;
}();

constexpr std::array<uint64_t, 28> kPowersOfFive = [] {
    std::array<uint64_t, 28> powers{};
    uint64_t power = 1;
    for (uint64_t &slot : powers) {
        slot = power;
        power *= 5;
    }
    return powers;
}();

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

// The value strtod gives the text of a TOKEN_FLOAT in the POSIX locale. Up to 19 significant
// digits and 27 decimals are converted here, exactly; longer texts go to strtod itself.
double FloatOf(const char *text)
{
    bool negative = *text == '-';
    uint64_t digits = 0;
    int significant = 0;
    int decimals = 0;
    bool point = false;
    bool exact = true;
    for (const char *at = text + negative; *at && exact; at++) {
        if (*at == '.') {
            point = true;
        } else if (significant == 0 && *at == '0') {
            decimals += point;  // a leading zero holds no digit but may move the point
        } else {
            digits = digits * 10 + static_cast<uint64_t>(*at - '0');
            significant++;
            decimals += point;
        }
        exact = significant <= 19 && decimals <= 27;
    }
    double magnitude;
    if (!exact) {
        fendralix::internal::CLocaleScope scope;
        return strtod(text, nullptr);
    }
    if (digits == 0) {
        magnitude = 0;
    } else if (decimals < static_cast<int>(kExactPowersOfTen.size()) &&
               digits <= uint64_t{1} << 53) {
        // Both operands are exact, so the one rounding of the division is the right one.
        magnitude = static_cast<double>(digits) / kExactPowersOfTen[static_cast<size_t>(decimals)];
    } else {
        magnitude = Quotient(digits, decimals);
    }
    return negative ? -magnitude : magnitude;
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
        auto *copy = static_cast<char *>(FX_ALLOC(state->length + 1));
        if (!copy) {
            return nullptr;
        }
        memcpy(copy, state->text.Data(), state->length + 1);
        JsonValue *value = fendralix::internal::JsonValueTakeString(copy);
        if (!value) {
            FX_FREE(copy);
        }
        return value;
    }
    case TOKEN_INTEGER:
        return JsonValueInteger(IntegerOf(state->text.Data()));
    case TOKEN_FLOAT:
        return JsonValueFloat(FloatOf(state->text.Data()));
    case TOKEN_BOOLEAN:
        return JsonValueBoolean(state->text.Data()[0] == 't');
    case TOKEN_NULL:
        return JsonValueNull();
    default:
        return nullptr;
    }
}

// With the current token as a member's key: keeps the key, reads the colon and the token
// that begins the value.
Step MemberKey(JsonParserState *state)
{
    if (state->kind != TOKEN_STRING) {
        return Step::kFailed;
    }
    state->keys.Truncate(state->frames.Back().mark);
    if (!state->keys.Append(state->text.Data(), state->length + 1)) {
        return Step::kFailed;
    }
    JsonTokenNext(state);
    if (state->kind != TOKEN_COLON) {
        return Step::kFailed;
    }
    JsonTokenNext(state);
    return Step::kValue;
}

// After "{" or "[": opens the container and reads on to its first value, or to its end.
Step Open(JsonParserState *state, bool object)
{
    if (state->frames.Size() == kMaxDepth) {
        return Step::kFailed;
    }
    Frame frame{nullptr, object ? state->keys.Size() : state->values.Size()};
    if (object && !(frame.object = HashMapCreate())) {
        return Step::kFailed;
    }
    if (!state->frames.Push(frame)) {
        HashMapFree(frame.object);
        return Step::kFailed;
    }
    JsonTokenNext(state);
    if (state->kind == (object ? TOKEN_OBJECT_CLOSE : TOKEN_ARRAY_CLOSE)) {
        return Step::kClosed;
    }
    return object ? MemberKey(state) : Step::kValue;
}

// Wraps the complete container on top of the frames and closes its frame. On failure the
// frame stays, with its parts, for the state to release.
JsonValue *Close(JsonParserState *state)
{
    Frame frame = state->frames.Back();
    JsonValue *value;
    if (frame.object) {
        value = JsonValueObject(frame.object);
    } else {
        size_t count = state->values.Size() - frame.mark;
        Array *array = fendralix::internal::ArrayFromElements(
            reinterpret_cast<void *const *>(state->values.Data() + frame.mark), count);
        value = JsonValueArray(array);
        if (!value) {
            ArrayFree(array);
            return nullptr;
        }
        state->values.Truncate(frame.mark);
    }
    if (value) {
        state->frames.Pop();
    }
    return value;
}

// Gives a complete value to the container on top of the frames and reads on: to the next
// value, or to the container's end.
Step Deliver(JsonParserState *state, JsonValue *value)
{
    Frame &frame = state->frames.Back();
    if (frame.object) {
        void *previous;
        if (!fendralix::internal::HashMapStore(frame.object, state->keys.Data() + frame.mark,
                                               value, &previous)) {
            JsonValueFree(value);
            return Step::kFailed;
        }
        JsonValueFree(static_cast<JsonValue *>(previous));  // the last of equal keys wins
        JsonTokenNext(state);
        if (state->kind == TOKEN_COMMA) {
            JsonTokenNext(state);
            return MemberKey(state);
        }
        return state->kind == TOKEN_OBJECT_CLOSE ? Step::kClosed : Step::kFailed;
    }
    if (!state->values.Push(value)) {
        JsonValueFree(value);
        return Step::kFailed;
    }
    JsonTokenNext(state);
    if (state->kind == TOKEN_COMMA) {
        JsonTokenNext(state);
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
                *bare = state->frames.Back().object;
                state->frames.Pop();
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
    JsonTokenNext(&state);
    return JsonParseValue(&state);
}

}  // extern "C"
