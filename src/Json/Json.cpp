// JSON values: construction, access, release, copies, the encoder, path access and merge.
// The decoder is in src/Json/Decode.cpp.
#include <Fendralix/Array.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Json.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Str.h>

#include "internal/Array.hpp"
#include "internal/Format.hpp"
#include "internal/HashMap.hpp"
#include "internal/Json.hpp"
#include "internal/Stream.hpp"

#include "Json/Shortest.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string_view>

using fendralix::internal::Uint128;

namespace {

JsonValue *NewValue(JsonType type)
{
    auto *value = static_cast<JsonValue *>(FX_ALLOC(sizeof(JsonValue)));
    if (value) {
        value->type = type;
    }
    return value;
}

bool IsContainer(const JsonValue *value)
{
    return value->type == JSON_OBJECT || value->type == JSON_ARRAY;
}

// ---------------------------------------------------------------------------------------
// Release without recursion. The records of the containers on the way down from the root
// serve as the walk's stack: once a container is entered its type is known from the walk,
// so the first eight bytes of its record (the type and the padding after it) hold the record
// of the container it was found in, tagged with whether it is itself an object. Its payload
// keeps pointing at its map or array. Nothing is allocated, so release cannot fail.

constexpr uintptr_t kObjectTag = 1;
static_assert(alignof(JsonValue) > kObjectTag);

void Enter(JsonValue *record, JsonValue *outer)
{
    bool object = record->type == JSON_OBJECT;
    uintptr_t word = reinterpret_cast<uintptr_t>(outer) | (object ? kObjectTag : 0);
    memcpy(static_cast<void *>(record), &word, sizeof(word));
    if (object) {
        // Members are taken with the map's own cursor, from the first slot on.
        fendralix::internal::HashMapRewind(record->payload.object);
    }
}

// Reads the word Enter stored, after which the record holds nothing else of use.
uintptr_t LinkOf(const JsonValue *record)
{
    uintptr_t word;
    memcpy(&word, static_cast<const void *>(record), sizeof(word));
    return word;
}

// The next value still held by an entered container, taken out of the walk; null when none
// is left. Array elements are removed from the end; members stay in the map, whose slots go
// with it.
JsonValue *TakeMember(JsonValue *record, bool object)
{
    if (object) {
        const char *key;
        void *member;
        return HashMapIterate(record->payload.object, &key, &member)
                   ? static_cast<JsonValue *>(member)
                   : nullptr;
    }
    return static_cast<JsonValue *>(fendralix::internal::ArrayPop(record->payload.array));
}

void ReleaseScalar(JsonValue *value)
{
    // A decoded string's text follows its record in the same block.
    if (value->type == JSON_STRING && value->payload.string != reinterpret_cast<char *>(value + 1)) {
        FX_FREE(value->payload.string);
    }
    FX_FREE(value);
}

// Releases root and everything below it. The root record itself is released only when it
// is tracked (JsonFree walks a map through a record of its own on the stack).
void ReleaseTree(JsonValue *root, bool releaseRoot)
{
    if (!IsContainer(root)) {
        ReleaseScalar(root);
        return;
    }
    Enter(root, nullptr);
    JsonValue *node = root;
    while (node) {
        uintptr_t link = LinkOf(node);
        bool object = link & kObjectTag;
        if (JsonValue *member = TakeMember(node, object)) {
            if (IsContainer(member)) {
                Enter(member, node);
                node = member;
            } else {
                ReleaseScalar(member);
            }
            continue;
        }
        if (object) {
            HashMapFree(node->payload.object);
        } else {
            ArrayFree(node->payload.array);
        }
        if (node != root || releaseRoot) {
            FX_FREE(node);
        }
        node = reinterpret_cast<JsonValue *>(link & ~kObjectTag);
    }
}

// ---------------------------------------------------------------------------------------
// Copies

// Copies the elements into a new Array, leaving out any whose copy failed.
Array *CopyArray(const Array *array)
{
    size_t size = ArraySize(array);
    void **copies = nullptr;
    if (size) {
        copies = static_cast<void **>(FX_ALLOC(size * sizeof(void *)));
        if (!copies) {
            return nullptr;
        }
    }
    size_t made = 0;
    for (size_t i = 0; i < size; i++) {
        if (JsonValue *copy = JsonValueDuplicate(static_cast<JsonValue *>(ArrayGet(array, i)))) {
            copies[made++] = copy;
        }
    }
    Array *result = fendralix::internal::ArrayFromElements(copies, made);
    if (!result) {
        for (size_t i = 0; i < made; i++) {
            JsonValueFree(static_cast<JsonValue *>(copies[i]));
        }
    }
    FX_FREE(copies);
    return result;
}

// Stores value under key, or releases it when it cannot be stored. Returns whether it was
// stored; what it replaced is released.
bool StoreOrRelease(HashMap *map, const char *key, JsonValue *value)
{
    void *previous;
    if (!fendralix::internal::HashMapStore(map, key, value, &previous)) {
        JsonValueFree(value);
        return false;
    }
    JsonValueFree(static_cast<JsonValue *>(previous));
    return true;
}

HashMap *CopyObject(const HashMap *object)
{
    HashMap *copy = HashMapCreate();
    if (!copy) {
        return nullptr;
    }
    const char *key;
    void *member;
    size_t cursor = 0;
    while (HashMapIterateReentrant(object, &key, &member, &cursor)) {
        if (JsonValue *duplicate = JsonValueDuplicate(static_cast<JsonValue *>(member))) {
            StoreOrRelease(copy, key, duplicate);
        }
    }
    return copy;
}

// Wraps a container made for a new value; the container is released when the wrap fails.
JsonValue *WrapObject(HashMap *map)
{
    JsonValue *value = map ? JsonValueObject(map) : nullptr;
    if (map && !value) {
        JsonFree(map);
    }
    return value;
}

JsonValue *WrapArray(Array *array)
{
    JsonValue *value = array ? JsonValueArray(array) : nullptr;
    if (array && !value) {
        for (size_t i = ArraySize(array); i-- > 0;) {
            JsonValueFree(static_cast<JsonValue *>(ArrayGet(array, i)));
        }
        ArrayFree(array);
    }
    return value;
}

// ---------------------------------------------------------------------------------------
// The encoder. Output is gathered in a block of its own and handed to the stream in runs,
// so that the stream sees exactly the bytes, in the order, that byte-wise writing would give
// it.

// What a byte in a string becomes: 0 for itself, 'u' for a hexadecimal escape, otherwise
// the letter after the backslash.
constexpr std::array<char, 256> kEscapes = [] {
    std::array<char, 256> table{};
    for (int byte = 0x01; byte < 0x20; byte++) {
        table[byte] = 'u';
    }
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['/'] = '/';
    table['\\'] = '\\';
    return table;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of value so that they end at end; returns where they start.
char *WriteDigits(uint64_t value, char *end)
{
    while (value >= 100) {
        end -= 2;
        memcpy(end, kDigitPairs + 2 * (value % 100), 2);
        value /= 100;
    }
    if (value >= 10) {
        end -= 2;
        memcpy(end, kDigitPairs + 2 * value, 2);
    } else {
        *--end = static_cast<char>('0' + value);
    }
    return end;
}

// Longest text FormatFixed writes: sign, 14 digits, point and 6 decimals.
constexpr size_t kFixedMax = 24;
// Longest text FormatShortest writes: sign, "0.", 323 zeros and 17 digits, with room to spare.
constexpr size_t kShortestMax = 352;
// Magnitudes below this are formatted here; larger ones by the C library, whose six decimals
// always read back there (a unit in the last place is at least 2^-8).
constexpr double kFixedLimit = 17592186044416.0;  // 2^44: value * 10^6 stays below 2^64

// A finite number below kFixedLimit in magnitude as "%f" rounds it: a whole count of
// millionths, from the exact binary value rounded to nearest with ties to even.
struct Millionths {
    uint64_t count;
    bool readsBack;  // whether that text reads back as the same double
};

Millionths ToMillionths(double number)
{
    auto [mantissa, shift, closer] = fendralix::json::BinaryOf(number);
    // The number in millionths, exactly, then rounded to a whole count.
    Uint128 scaled = static_cast<Uint128>(mantissa) * 1000000u;
    if (shift >= 0) {
        return {static_cast<uint64_t>(scaled << shift), true};
    }
    if (shift <= -128) {
        return {0, mantissa == 0};  // below 2^-75: far from half a millionth
    }
    unsigned down = static_cast<unsigned>(-shift);
    Uint128 whole = scaled >> down;
    Uint128 rest = scaled - (whole << down);
    Uint128 half = static_cast<Uint128>(1) << (down - 1);
    bool up = rest > half || (rest == half && (whole & 1));
    // The text reads back when it lies within half the gap to the neighbour on its side of
    // the number. In units of 2^shift / 10^6 the text is rest below the number, or
    // 2^down - rest above it, and half the gap above is 500000; below it is 250000 at the
    // bottom of a binade. An end of the interval reads back to an even mantissa.
    Uint128 distance = up ? (static_cast<Uint128>(1) << down) - rest : rest;
    Uint128 reach = !up && closer ? 250000 : 500000;
    bool readsBack = distance < reach || (distance == reach && (mantissa & 1) == 0);
    return {static_cast<uint64_t>(whole + up), readsBack};
}

// Writes millionths as "%f" does, six decimals after the point, with a minus sign whenever
// negative is set ("-0.000000" included). Returns the length written to out.
size_t FormatFixed(bool negative, uint64_t millionths, char *out)
{
    char scratch[kFixedMax];
    char *end = scratch + sizeof(scratch);
    char *start = WriteDigits(millionths % 1000000 + 1000000, end);  // "1" and six decimals
    *start = '.';
    start = WriteDigits(millionths / 1000000, start);
    if (negative) {
        *--start = '-';
    }
    size_t length = static_cast<size_t>(end - start);
    memcpy(out, start, length);
    return length;
}

// Writes the shortest decimal of number in fixed notation, with at least one digit on each
// side of the point. Returns the length written to out.
size_t FormatShortest(double number, char *out)
{
    fendralix::json::Decimal decimal = fendralix::json::ShortestDecimal(number);
    char scratch[24];
    char *end = scratch + sizeof(scratch);
    char *digits = WriteDigits(decimal.digits, end);
    auto count = static_cast<int>(end - digits);
    char *at = out;
    if (std::signbit(number)) {
        *at++ = '-';
    }
    int whole = count + decimal.exponent;  // digits before the point
    if (decimal.exponent >= 0) {
        memcpy(at, digits, static_cast<size_t>(count));
        at += count;
        memset(at, '0', static_cast<size_t>(decimal.exponent));
        at += decimal.exponent;
        memcpy(at, ".0", 2);
        at += 2;
    } else if (whole > 0) {
        memcpy(at, digits, static_cast<size_t>(whole));
        at += whole;
        *at++ = '.';
        memcpy(at, digits + whole, static_cast<size_t>(count - whole));
        at += count - whole;
    } else {
        memcpy(at, "0.", 2);
        at += 2;
        memset(at, '0', static_cast<size_t>(-whole));
        at += -whole;
        memcpy(at, digits, static_cast<size_t>(count));
        at += count;
    }
    return static_cast<size_t>(at - out);
}

class Encoder {
public:
    explicit Encoder(Stream *stream) : stream_(stream) {}
    ~Encoder() { Flush(); }

    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    // Every byte produced so far, whether the stream took it or not.
    ssize_t Count() const { return static_cast<ssize_t>(handed_ + length_); }

    void Value(const JsonValue *value, int64_t level)
    {
        switch (value->type) {
        case JSON_NULL:
            Text("null");
            break;
        case JSON_OBJECT:
            Object(value->payload.object, level);
            break;
        case JSON_ARRAY:
            List(value->payload.array, level);
            break;
        case JSON_STRING:
            String(value->payload.string);
            break;
        case JSON_INTEGER:
            Integer(value->payload.integer);
            break;
        case JSON_FLOAT:
            Float(value->payload.number);
            break;
        case JSON_BOOLEAN:
            Text(value->payload.boolean ? "true" : "false");
            break;
        }
    }

    void Object(const HashMap *object, int64_t level)
    {
        bool pretty = level >= 0;
        Byte('{');
        if (pretty) {
            Byte('\n');
        }
        // Two members are fetched ahead: the records and keys of the second, the payload of
        // the first, whose record has arrived by then.
        size_t cursor = 0;
        Member ahead[2];
        size_t waiting = Advance(object, &cursor, &ahead[0]) ? 1 : 0;
        waiting += waiting && Advance(object, &cursor, &ahead[1]);
        bool first = true;
        // A comma goes before every member but the first: the same text as one after every
        // member but the last, without counting the members first.
        while (waiting) {
            Member current = ahead[0];
            ahead[0] = ahead[1];
            waiting--;
            if (waiting) {
                PrefetchPayload(ahead[0].value);
                waiting += Advance(object, &cursor, &ahead[1]);
            }
            if (!first) {
                Text(pretty ? ",\n" : ",");
            }
            first = false;
            if (pretty) {
                Spaces(level + 2);
            }
            String(current.key);
            Text(pretty ? ": " : ":");
            Value(current.value, pretty ? level + 2 : level);
        }
        if (pretty) {
            if (!first) {
                Byte('\n');
            }
            Spaces(level);
        }
        Byte('}');
    }

    void List(const Array *array, int64_t level)
    {
        bool pretty = level >= 0;
        Byte('[');
        size_t size = ArraySize(array);
        for (size_t i = 0; i < size; i++) {
            if (i + kAhead < size) {
                Prefetch(ArrayGet(array, i + kAhead));
            }
            if (i + kAhead / 2 < size) {
                PrefetchPayload(static_cast<const JsonValue *>(ArrayGet(array, i + kAhead / 2)));
            }
            if (i > 0) {
                Byte(',');
            }
            if (pretty) {
                Byte('\n');
                Spaces(level + 2);
            }
            Value(static_cast<const JsonValue *>(ArrayGet(array, i)), pretty ? level + 2 : level);
        }
        if (pretty) {
            Byte('\n');
            Spaces(level);
        }
        Byte(']');
    }

    void String(const char *text)
    {
        auto *bytes = reinterpret_cast<const unsigned char *>(text);
        Byte('"');
        for (;;) {
            const unsigned char *run = bytes;
            while (*bytes && !kEscapes[*bytes]) {
                bytes++;
            }
            Bytes(run, static_cast<size_t>(bytes - run));
            if (!*bytes) {
                break;
            }
            char escape = kEscapes[*bytes];
            if (escape == 'u') {
                char hex[] = {
                    '\\', 'u', '0', '0', kHexDigits[*bytes >> 4], kHexDigits[*bytes & 15]};
                Bytes(hex, sizeof(hex));
            } else {
                char pair[] = {'\\', escape};
                Bytes(pair, sizeof(pair));
            }
            bytes++;
        }
        Byte('"');
    }

private:
    static constexpr size_t kBlock = 4096;
    // How far ahead in an array the records are fetched: each lives in a block of its own,
    // so a large tree is a walk through memory that the cache has not seen.
    static constexpr size_t kAhead = 4;

    struct Member {
        const char *key = nullptr;
        const JsonValue *value = nullptr;
    };

    static void Prefetch(const void *address) { __builtin_prefetch(address); }

    // The block a record points to, once the record itself is likely in the cache.
    static void PrefetchPayload(const JsonValue *value)
    {
        if (value->type == JSON_STRING || IsContainer(value)) {
            Prefetch(value->payload.string);
        }
    }

    // The next member of a pass, fetched into the cache while the one before is written.
    static bool Advance(const HashMap *object, size_t *cursor, Member *member)
    {
        void *value;
        if (!HashMapIterateReentrant(object, &member->key, &value, cursor)) {
            return false;
        }
        member->value = static_cast<const JsonValue *>(value);
        Prefetch(member->key);
        Prefetch(member->value);
        return true;
    }

    void Integer(int64_t integer)
    {
        char scratch[24];
        char *end = scratch + sizeof(scratch);
        uint64_t magnitude = static_cast<uint64_t>(integer);
        if (integer < 0) {
            magnitude = 0 - magnitude;
        }
        char *start = WriteDigits(magnitude, end);
        if (integer < 0) {
            *--start = '-';
        }
        Bytes(start, static_cast<size_t>(end - start));
    }

    void Float(double number)
    {
        if (!std::isfinite(number)) {
            Text("null");
            return;
        }
        if (std::fabs(number) < kFixedLimit) {
            // Six decimals whenever they read back, so that text written so far keeps its
            // bytes; the fewest digits that read back otherwise.
            Reserve(kShortestMax);
            Millionths fixed = ToMillionths(number);
            length_ += fixed.readsBack
                           ? FormatFixed(std::signbit(number), fixed.count, buffer_ + length_)
                           : FormatShortest(number, buffer_ + length_);
            return;
        }
        // Up to 309 digits before the point.
        char text[400];
        int length = fendralix::internal::FormatC(text, sizeof(text), "%f", number);
        if (length > 0) {
            Bytes(text, static_cast<size_t>(length));
        }
    }

    void Spaces(int64_t count)
    {
        static constexpr char kSpaces[] =
            "                                                                ";
        while (count > 0) {
            size_t run = count < 64 ? static_cast<size_t>(count) : 64;
            Bytes(kSpaces, run);
            count -= static_cast<int64_t>(run);
        }
    }

    void Text(std::string_view text) { Bytes(text.data(), text.size()); }

    void Byte(char byte)
    {
        Reserve(1);
        buffer_[length_++] = byte;
    }

    void Bytes(const void *data, size_t size)
    {
        if (size > kBlock - length_) {
            Flush();
            if (size > kBlock) {
                handed_ += size;
                fendralix::internal::StreamWrite(stream_, data, size);
                return;
            }
        }
        memcpy(buffer_ + length_, data, size);
        length_ += size;
    }

    // Makes room for size (at most kBlock) more bytes.
    void Reserve(size_t size)
    {
        if (size > kBlock - length_) {
            Flush();
        }
    }

    void Flush()
    {
        if (length_) {
            fendralix::internal::StreamWrite(stream_, buffer_, length_);
            handed_ += length_;
            length_ = 0;
        }
    }

    Stream *stream_;
    size_t handed_ = 0;
    size_t length_ = 0;
    char buffer_[kBlock];
};

bool KnownType(JsonType type) { return type >= JSON_NULL && type <= JSON_BOOLEAN; }

// Follows the first count - 1 keys of a path from object; null when one is missing or leads
// to something that is not an object.
const HashMap *Descend(const HashMap *object, size_t count, va_list keys, const char **last)
{
    for (size_t i = 0; i + 1 < count && object; i++) {
        auto *inner = static_cast<JsonValue *>(HashMapGet(object, va_arg(keys, const char *)));
        object = JsonValueAsObject(inner);
    }
    *last = object ? va_arg(keys, const char *) : nullptr;
    return object;
}

void Merge(HashMap *into, const HashMap *from)
{
    const char *key;
    void *member;
    size_t cursor = 0;
    while (HashMapIterateReentrant(from, &key, &member, &cursor)) {
        auto *source = static_cast<const JsonValue *>(member);
        auto *target = static_cast<JsonValue *>(HashMapGet(into, key));
        if (target && target->type == JSON_OBJECT && source->type == JSON_OBJECT) {
            Merge(target->payload.object, source->payload.object);
        } else if (JsonValue *copy = JsonValueDuplicate(source)) {
            StoreOrRelease(into, key, copy);
        }
    }
}

}  // namespace

extern "C" {

JsonValue *JsonValueObject(HashMap *map)
{
    if (!map) {
        return nullptr;
    }
    JsonValue *value = NewValue(JSON_OBJECT);
    if (value) {
        value->payload.object = map;
    }
    return value;
}

JsonValue *JsonValueArray(Array *array)
{
    if (!array) {
        return nullptr;
    }
    JsonValue *value = NewValue(JSON_ARRAY);
    if (value) {
        value->payload.array = array;
    }
    return value;
}

JsonValue *JsonValueString(const char *text)
{
    if (!text) {
        return nullptr;
    }
    JsonValue *value = NewValue(JSON_STRING);
    if (!value) {
        return nullptr;
    }
    value->payload.string = StrDuplicate(text);
    if (!value->payload.string) {
        FX_FREE(value);
        return nullptr;
    }
    return value;
}

JsonValue *JsonValueInteger(int64_t integer)
{
    JsonValue *value = NewValue(JSON_INTEGER);
    if (value) {
        value->payload.integer = integer;
    }
    return value;
}

JsonValue *JsonValueFloat(double number)
{
    JsonValue *value = NewValue(JSON_FLOAT);
    if (value) {
        value->payload.number = number;
    }
    return value;
}

JsonValue *JsonValueBoolean(int boolean)
{
    JsonValue *value = NewValue(JSON_BOOLEAN);
    if (value) {
        value->payload.boolean = boolean != 0;
    }
    return value;
}

JsonValue *JsonValueNull(void) { return NewValue(JSON_NULL); }

JsonType JsonValueType(const JsonValue *value) { return value ? value->type : JSON_NULL; }

HashMap *JsonValueAsObject(const JsonValue *value)
{
    return value && value->type == JSON_OBJECT ? value->payload.object : nullptr;
}

Array *JsonValueAsArray(const JsonValue *value)
{
    return value && value->type == JSON_ARRAY ? value->payload.array : nullptr;
}

const char *JsonValueAsString(const JsonValue *value)
{
    return value && value->type == JSON_STRING ? value->payload.string : nullptr;
}

int64_t JsonValueAsInteger(const JsonValue *value)
{
    return value && value->type == JSON_INTEGER ? value->payload.integer : 0;
}

double JsonValueAsFloat(const JsonValue *value)
{
    return value && value->type == JSON_FLOAT ? value->payload.number : 0.0;
}

int JsonValueAsBoolean(const JsonValue *value)
{
    return value && value->type == JSON_BOOLEAN && value->payload.boolean ? 1 : 0;
}

void JsonValueFree(JsonValue *value)
{
    if (value) {
        ReleaseTree(value, true);
    }
}

void JsonFree(HashMap *object)
{
    if (object) {
        JsonValue root{};
        root.type = JSON_OBJECT;
        root.payload.object = object;
        ReleaseTree(&root, false);
    }
}

JsonValue *JsonValueDuplicate(const JsonValue *value)
{
    if (!value) {
        return nullptr;
    }
    switch (value->type) {
    case JSON_OBJECT:
        return WrapObject(CopyObject(value->payload.object));
    case JSON_ARRAY:
        return WrapArray(CopyArray(value->payload.array));
    case JSON_STRING:
        return JsonValueString(value->payload.string);
    default:
        break;
    }
    JsonValue *copy = NewValue(value->type);
    if (copy) {
        copy->payload = value->payload;
    }
    return copy;
}

HashMap *JsonDuplicate(const HashMap *object) { return object ? CopyObject(object) : nullptr; }

ssize_t JsonEncode(const HashMap *object, Stream *stream, int level)
{
    if (!object || !stream) {
        return -1;
    }
    Encoder encoder(stream);
    encoder.Object(object, level);
    return encoder.Count();
}

ssize_t JsonEncodeValue(const JsonValue *value, Stream *stream, int level)
{
    if (!value || !stream || !KnownType(value->type)) {
        return -1;
    }
    Encoder encoder(stream);
    encoder.Value(value, level);
    return encoder.Count();
}

ssize_t JsonEncodeString(const char *text, Stream *stream)
{
    if (!text || !stream) {
        return -1;
    }
    Encoder encoder(stream);
    encoder.String(text);
    return encoder.Count();
}

JsonValue *JsonGet(const HashMap *object, size_t count, ...)
{
    if (!object || count == 0) {
        return nullptr;
    }
    va_list keys;
    va_start(keys, count);
    const char *last;
    const HashMap *holder = Descend(object, count, keys, &last);
    va_end(keys);
    return holder ? static_cast<JsonValue *>(HashMapGet(holder, last)) : nullptr;
}

JsonValue *JsonSet(HashMap *object, JsonValue *value, size_t count, ...)
{
    if (!object || !value || count == 0) {
        errno = EINVAL;
        return nullptr;
    }
    va_list keys;
    va_start(keys, count);
    HashMap *holder = object;
    for (size_t i = 0; i + 1 < count && holder; i++) {
        const char *key = va_arg(keys, const char *);
        auto *inner = static_cast<JsonValue *>(HashMapGet(holder, key));
        if (!key) {
            errno = EINVAL;
            holder = nullptr;
            break;
        }
        if (!inner) {
            inner = WrapObject(HashMapCreate());
            if (!inner || !StoreOrRelease(holder, key, inner)) {
                errno = ENOMEM;
                holder = nullptr;
                break;
            }
        } else if (inner->type != JSON_OBJECT) {
            errno = EINVAL;
            holder = nullptr;
            break;
        }
        holder = inner->payload.object;
    }
    const char *last = holder ? va_arg(keys, const char *) : nullptr;
    va_end(keys);
    if (!holder) {
        return nullptr;
    }
    void *previous;
    if (!last || !fendralix::internal::HashMapStore(holder, last, value, &previous)) {
        errno = last ? ENOMEM : EINVAL;
        return nullptr;
    }
    return static_cast<JsonValue *>(previous);
}

void JsonMerge(HashMap *into, const HashMap *from)
{
    if (into && from) {
        Merge(into, from);
    }
}

}  // extern "C"
