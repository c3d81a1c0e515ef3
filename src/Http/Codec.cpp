// The HTTP vocabulary (method names, reason phrases) and codecs: percent-coding, query
// strings and header blocks.
#include <Fendralix/HashMap.h>
#include <Fendralix/Http.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>

#include "internal/HashMap.hpp"
#include "internal/Http.hpp"
#include "internal/Stream.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

using fendralix::internal::HttpHeaderReader;
using fendralix::internal::HttpMapFree;
using fendralix::internal::LineRead;

namespace {

// ---------------------------------------------------------------------------------------
// The vocabulary

constexpr std::array<const char *, 10> kMethodNames = {
    nullptr, "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
static_assert(kMethodNames.size() == HTTP_PATCH + 1);

struct StatusPhrase {
    HttpStatus status;
    const char *phrase;
};

constexpr StatusPhrase kStatusPhrases[] = {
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

constexpr HttpStatus kFirstStatus = 100;
constexpr HttpStatus kLastStatus = 511;

// The phrases indexed by status less kFirstStatus: one load per lookup.
constexpr auto kPhraseByStatus = [] {
    std::array<const char *, kLastStatus - kFirstStatus + 1> phrases{};
    for (const StatusPhrase &entry : kStatusPhrases) {
        phrases[entry.status - kFirstStatus] = entry.phrase;
    }
    return phrases;
}();

// ---------------------------------------------------------------------------------------
// Percent-coding

constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr bool IsUnreserved(unsigned c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!'()*-._").find(static_cast<char>(c)) != std::string_view::npos;
}

// Per byte, the bytes that encode it in memory order (the byte itself, or '%' and two
// digits) in the low three bytes and their count in the top byte: encoding is one lookup and
// one four-byte store per input byte.
constexpr auto kEncoded = [] {
    std::array<uint32_t, 256> table{};
    for (unsigned c = 0; c < 256; c++) {
        if (IsUnreserved(c)) {
            table[c] = c | 1u << 24;
        } else {
            table[c] = '%' | static_cast<uint32_t>(kHexDigits[c >> 4]) << 8 |
                       static_cast<uint32_t>(kHexDigits[c & 15]) << 16 | 3u << 24;
        }
    }
    return table;
}();

// The value of each hexadecimal digit, either case; -1 for every other byte.
constexpr auto kHexValue = [] {
    std::array<int8_t, 256> table{};
    for (unsigned c = 0; c < 256; c++) {
        table[c] = -1;
    }
    for (int d = 0; d < 10; d++) {
        table['0' + d] = static_cast<int8_t>(d);
    }
    for (int d = 0; d < 6; d++) {
        table['a' + d] = static_cast<int8_t>(10 + d);
        table['A' + d] = static_cast<int8_t>(10 + d);
    }
    return table;
}();

// White space as the C library classifies it in the default locale.
constexpr bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int HexValue(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

char *Allocate(size_t size)
{
    auto *block = static_cast<char *>(FX_ALLOC(size));
    if (!block) {
        errno = ENOMEM;
    }
    return block;
}

void FreeText(char *text) { FX_FREE(text); }

// A text or map of the call's own, released with Free unless handed over.
template <typename T, void (*Free)(T *)>
class Owned {
public:
    explicit Owned(T *object) : object_(object) {}
    ~Owned() { Free(object_); }

    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;

    T *get() const { return object_; }
    T *Release()
    {
        T *object = object_;
        object_ = nullptr;
        return object;
    }

private:
    T *object_;
};

using OwnedText = Owned<char, FreeText>;
using OwnedMap = Owned<HashMap, HttpMapFree>;

// Reads the number after a '%' the way the conversion "%2X" does, from text up to end:
// white space skipped, then at most two characters, a sign included, as hexadecimal digits.
// False when no digit is there.
bool ReadEscape(const char *text, const char *end, unsigned *value)
{
    while (text < end && IsSpace(static_cast<unsigned char>(*text))) {
        text++;
    }
    int width = 2;
    bool negative = false;
    if (text < end && (*text == '+' || *text == '-')) {
        negative = *text == '-';
        text++;
        width--;
    }
    unsigned number = 0;
    int digits = 0;
    for (; digits < width && text < end && HexValue(*text) >= 0; digits++, text++) {
        number = number * 16 + static_cast<unsigned>(HexValue(*text));
    }
    *value = negative ? 0u - number : number;
    return digits > 0;
}

// Copies the bytes from in up to the next '%' or end to *out, eight at a time while eight
// remain, and returns where it stopped. Up to seven bytes beyond the run may be written at
// *out.
const char *CopyRun(const char *in, const char *end, char **out)
{
    constexpr uint64_t kOnes = 0x0101010101010101u;
    while (end - in >= 8) {
        uint64_t word;
        memcpy(&word, in, sizeof(word));
        memcpy(*out, &word, sizeof(word));
        uint64_t marks = word ^ ('%' * kOnes);  // a zero byte where a '%' is
        uint64_t found = (marks - kOnes) & ~marks & (0x80 * kOnes);
        if (found) {
            size_t run = static_cast<size_t>(std::countr_zero(found)) / 8;
            *out += run;
            return in + run;
        }
        in += 8;
        *out += 8;
    }
    while (in < end && *in != '%') {
        *(*out)++ = *in++;
    }
    return in;
}

// Percent-decodes the length bytes of text into a new terminated string; null with errno
// EINVAL for an escape without a digit, ENOMEM when memory is exhausted.
char *Decode(const char *text, size_t length)
{
    // Decoding never lengthens the text, so CopyRun's word stores, which it makes only while
    // eight bytes of input remain, stay within the block too.
    char *decoded = Allocate(length + 1);
    if (!decoded) {
        return nullptr;
    }
    const char *in = text;
    const char *end = text + length;
    char *out = decoded;
    while ((in = CopyRun(in, end, &out)) < end) {
        // *in is a '%'. Two digits are the common case; everything else reads the number as
        // the conversion does.
        int high = end - in >= 3 ? HexValue(in[1]) : -1;
        int low = end - in >= 3 ? HexValue(in[2]) : -1;
        unsigned value = 0;
        if ((high | low) >= 0) {
            value = static_cast<unsigned>(high << 4 | low);
        } else if (!ReadEscape(in + 1, end, &value)) {
            FX_FREE(decoded);
            errno = EINVAL;
            return nullptr;
        }
        if (value == 0) {
            // Only the '%' goes; what follows it is ordinary text.
            in++;
            continue;
        }
        *out++ = static_cast<char>(value & 0xff);
        in += std::min<ptrdiff_t>(3, end - in);
    }
    *out = '\0';
    return decoded;
}

// A new terminated copy of the length bytes of text; null with ENOMEM.
char *Copy(const char *text, size_t length)
{
    char *copy = Allocate(length + 1);
    if (copy) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

// Finishes a store: releases the value it replaced, or on failure the value itself (errno
// ENOMEM).
bool Stored(bool stored, char *value, void *previous)
{
    if (!stored) {
        FX_FREE(value);
        errno = ENOMEM;
        return false;
    }
    FX_FREE(previous);
    return true;
}

// Stores value under name, releasing the value it replaces. On failure value is released
// and errno is ENOMEM.
bool Store(HashMap *map, const char *name, char *value)
{
    void *previous = nullptr;
    bool stored = fendralix::internal::HashMapStore(map, name, value, &previous);
    return Stored(stored, value, previous);
}

// Store for a name of nameLength bytes, none of them zero, hashed as the map would.
bool Store(HashMap *map, const char *name, size_t nameLength, char *value)
{
    void *previous = nullptr;
    uint64_t hash = fendralix::internal::HashMapHashBytes(name, nameLength);
    bool stored =
        fendralix::internal::HashMapStoreKey(map, name, nameLength, hash, value, &previous);
    return Stored(stored, value, previous);
}

// ---------------------------------------------------------------------------------------
// Header lines

constexpr size_t kFirstLineCapacity = 128;

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlankLine(const fendralix::internal::LineBuffer &line)
{
    std::string_view text(line.text, line.length);
    return text == "\r\n" || text == "\n";
}

// Turns the length bytes of one header line into a map entry; the line's text is changed in
// place. False with ENOMEM when memory is exhausted.
bool StoreHeaderLine(HashMap *map, char *line, size_t length)
{
    // The text ends at the first zero byte, which need not be the line's end.
    if (const void *zero = memchr(line, '\0', length)) {
        length = static_cast<size_t>(static_cast<const char *>(zero) - line);
    }
    char *colon = static_cast<char *>(memchr(line, ':', length));
    char *nameEnd = colon ? colon : line + length;
    for (char *c = line; c < nameEnd; c++) {
        *c = FoldCase(*c);
    }
    const char *value = nameEnd;
    const char *valueEnd = nameEnd;
    if (colon) {
        *colon = '\0';
        value = colon + 1;
        valueEnd = line + length;
        while (value < valueEnd && IsSpace(static_cast<unsigned char>(*value))) {
            value++;
        }
        while (valueEnd > value && IsSpace(static_cast<unsigned char>(valueEnd[-1]))) {
            valueEnd--;
        }
    }
    char *copy = Copy(value, static_cast<size_t>(valueEnd - value));
    return copy && Store(map, line, static_cast<size_t>(nameEnd - line), copy);
}

// ---------------------------------------------------------------------------------------
// Strict field lines (RFC 9110 5.6.2 and RFC 9112 5)

// The characters of a token, which a field name is made of.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table = {};
    for (int c = '0'; c <= '9'; c++) {
        table[c] = true;
    }
    for (int c = 'a'; c <= 'z'; c++) {
        table[c] = table[c - 'a' + 'A'] = true;
    }
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

std::string_view TrimOws(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

namespace fendralix::internal {

bool HttpEqualsFolded(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i++) {
        if (FoldCase(text[i]) != lower[i]) {
            return false;
        }
    }
    return true;
}

bool HttpParseLength(std::string_view text, uint64_t *length)
{
    if (text.empty()) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    *length = value;
    return true;
}

bool HttpListHasToken(std::string_view list, std::string_view token)
{
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (HttpEqualsFolded(TrimOws(list.substr(0, comma)), token)) {
            return true;
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

void HttpMapFree(HashMap *map)
{
    if (!map) {
        return;
    }
    size_t cursor = 0;
    const char *key = nullptr;
    void *value = nullptr;
    while (HashMapIterateReentrant(map, &key, &value, &cursor)) {
        FX_FREE(value);
    }
    HashMapFree(map);
}

bool HttpReserveLine(char **line, size_t *capacity, size_t needed)
{
    size_t grown = *capacity ? *capacity : kFirstLineCapacity;
    while (grown < needed) {
        if (grown > SIZE_MAX / 2) {
            errno = ENOMEM;
            return false;
        }
        grown *= 2;
    }
    auto *larger = static_cast<char *>(FX_REALLOC(*line, grown));
    if (!larger) {
        errno = ENOMEM;
        return false;
    }
    *line = larger;
    *capacity = grown;
    return true;
}

HttpHeaderReader::~HttpHeaderReader()
{
    HttpMapFree(map_);
    FX_FREE(line_.text);
}

HttpHeaderReader::Result HttpHeaderReader::Read(Stream *stream)
{
    if (!map_) {
        map_ = HashMapCreate();
        if (!map_) {
            errno = ENOMEM;
            return Result::kNoMemory;
        }
    }
    for (;;) {
        size_t limit = std::min<size_t>(HTTP_HEADER_LINE_MAX, HTTP_HEADER_BLOCK_MAX - blockBytes_);
        switch (StreamReadLine(stream, '\n', limit, &line_, HttpReserveLine)) {
        case LineRead::kLine:
            break;
        case LineRead::kEnd:
            return Result::kEnd;
        case LineRead::kTooLong:
            errno = EMSGSIZE;
            return Result::kTooLarge;
        case LineRead::kFailed:
            // The stream's own buffer could not be allocated: memory, not the peer.
            return errno == ENOMEM ? Result::kNoMemory : Result::kFailed;
        case LineRead::kNoMemory:
            errno = ENOMEM;
            return Result::kNoMemory;
        }
        blockBytes_ += line_.length;
        bool blank = IsBlankLine(line_);
        if (!blank && framing_ && !Check(line_.text, line_.length)) {
            line_.length = 0;
            return Result::kBlankLine;
        }
        if (!blank && !StoreHeaderLine(map_, line_.text, line_.length)) {
            return Result::kNoMemory;
        }
        line_.length = 0;
        if (blank) {
            return Result::kBlankLine;
        }
    }
}

// A field line is a token, a colon, and a value of visible characters, spaces and tabs,
// ended by CR LF or LF: no white space before the colon (a proxy might read the name
// differently), no continuation line, no zero byte or bare carriage return. The fields that
// frame the request are recorded; two Content-Length values that differ make the request
// ambiguous.
bool HttpHeaderReader::Check(char *line, size_t length)
{
    std::string_view text(line, length);
    // The line ending; the last line of a stream that ends has none.
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
    }
    size_t colon = text.find(':');
    bool valid = colon != std::string_view::npos && colon > 0;
    for (size_t i = 0; valid && i < colon; i++) {
        valid = kTokenChars[static_cast<unsigned char>(text[i])];
    }
    for (size_t i = colon + 1; valid && i < text.size(); i++) {
        auto byte = static_cast<unsigned char>(text[i]);
        valid = byte >= ' ' ? byte != 0x7f : byte == '\t';
    }
    if (!valid) {
        framing_->malformed = true;
        return false;
    }
    std::string_view name = text.substr(0, colon);
    std::string_view value = TrimOws(text.substr(colon + 1));
    if (HttpEqualsFolded(name, "host")) {
        framing_->hosts++;
    } else if (HttpEqualsFolded(name, "content-length")) {
        uint64_t declared = 0;
        if (!HttpParseLength(value, &declared) ||
            (framing_->hasLength && declared != framing_->length)) {
            framing_->malformed = true;
            return false;
        }
        framing_->hasLength = true;
        framing_->length = declared;
    } else if (HttpEqualsFolded(name, "transfer-encoding")) {
        framing_->transferEncoding = true;
    } else if (HttpEqualsFolded(name, "connection")) {
        framing_->close |= HttpListHasToken(value, "close");
        framing_->keepAlive |= HttpListHasToken(value, "keep-alive");
    } else if (HttpEqualsFolded(name, "expect")) {
        framing_->expectContinue |= HttpEqualsFolded(value, "100-continue");
    }
    return true;
}

HashMap *HttpHeaderReader::Take()
{
    HashMap *map = map_;
    map_ = nullptr;
    line_.length = 0;
    blockBytes_ = 0;
    return map;
}

}  // namespace fendralix::internal

extern "C" {

const char *HttpRequestMethodToString(HttpRequestMethod method)
{
    return method < kMethodNames.size() ? kMethodNames[method] : nullptr;
}

HttpRequestMethod HttpRequestMethodFromString(const char *text)
{
    if (!text) {
        return 0;
    }
    for (HttpRequestMethod method = HTTP_GET; method < kMethodNames.size(); method++) {
        if (strcmp(text, kMethodNames[method]) == 0) {
            return method;
        }
    }
    return 0;
}

const char *HttpStatusToString(HttpStatus status)
{
    if (status < kFirstStatus || status > kLastStatus) {
        return nullptr;
    }
    return kPhraseByStatus[status - kFirstStatus];
}

char *HttpUrlEncode(const char *text)
{
    if (!text) {
        errno = EINVAL;
        return nullptr;
    }
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    size_t length = strlen(text);
    // Exactly the size needed, so the output never grows.
    size_t escapes = 0;
    for (size_t i = 0; i < length; i++) {
        escapes += kEncoded[in[i]] >> 25;  // 1 for an escape, 0 for a byte kept
    }
    size_t size = length + 2 * escapes;
    // Each byte is written with a four-byte store: room for three bytes beyond the last.
    char *encoded = Allocate(size + 3);
    if (!encoded) {
        return nullptr;
    }
    char *out = encoded;
    for (size_t i = 0; i < length; i++) {
        uint32_t entry = kEncoded[in[i]];
        memcpy(out, &entry, sizeof(entry));
        out += entry >> 24;
    }
    *out = '\0';
    return encoded;
}

char *HttpUrlDecode(const char *text)
{
    if (!text) {
        errno = EINVAL;
        return nullptr;
    }
    return Decode(text, strlen(text));
}

HashMap *HttpParamDecode(const char *query)
{
    if (!query) {
        errno = EINVAL;
        return nullptr;
    }
    OwnedMap map(HashMapCreate());
    if (!map.get()) {
        errno = ENOMEM;
        return nullptr;
    }
    const char *pair = query;
    const char *end = query + strlen(query);
    while (pair < end) {
        // A name runs to the first '=' ('&' included); a value to the next '&'.
        const char *equals = static_cast<const char *>(memchr(pair, '=', end - pair));
        if (!equals) {
            errno = EINVAL;
            return nullptr;
        }
        const char *value = equals + 1;
        const char *ampersand = static_cast<const char *>(memchr(value, '&', end - value));
        const char *valueEnd = ampersand ? ampersand : end;
        OwnedText name(Decode(pair, static_cast<size_t>(equals - pair)));
        if (!name.get()) {
            return nullptr;
        }
        char *decoded = Decode(value, static_cast<size_t>(valueEnd - value));
        if (!decoded || !Store(map.get(), name.get(), decoded)) {
            return nullptr;
        }
        // A '&' ending the query starts no pair.
        pair = ampersand ? ampersand + 1 : end;
    }
    return map.Release();
}

char *HttpParamEncode(HashMap *params)
{
    (void)params;
    return nullptr;
}

HashMap *HttpParseHeaders(Stream *stream)
{
    if (!stream) {
        errno = EBADF;
        return nullptr;
    }
    HttpHeaderReader reader;
    switch (reader.Read(stream)) {
    case HttpHeaderReader::Result::kBlankLine:
    case HttpHeaderReader::Result::kEnd:
        return reader.Take();
    case HttpHeaderReader::Result::kFailed:
        // A failed read ends the block, dropping the line it cut short.
        return reader.Take();
    case HttpHeaderReader::Result::kTooLarge:
    case HttpHeaderReader::Result::kNoMemory:
        break;
    }
    return nullptr;
}

}  // extern "C"
