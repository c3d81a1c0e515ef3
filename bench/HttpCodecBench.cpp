// The HTTP codecs: HttpUrlEncode and HttpUrlDecode of 1 MiB beside a plain byte loop doing
// the same table lookups into a buffer made once (the bound: no allocation, no pass to size
// the result), and HttpParseHeaders of a 20-header request block in headers/s beside reading
// the same lines with UtilGetLine (the bound: the lines without the map). The library's side
// includes allocating and releasing its result: the text, or the map with every value.
#include <Fendralix/HashMap.h>
#include <Fendralix/Http.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Util.h>

#include "support/MemoryStream.hpp"
#include "support/Peer.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using fendralix::bench::LoopClock;
using fendralix::bench::RecordPeer;
using fendralix::bench::ReportSpeedup;

constexpr size_t kSize = 1 << 20;

// What a byte-at-a-time encoder or decoder looks up: which bytes stay, and digit values.
struct Tables {
    bool keep[256] = {};
    int8_t hex[256];
    Tables()
    {
        for (int c = 0; c < 256; c++) {
            keep[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || (c != 0 && strchr("!'()*-._", c));
            hex[c] = -1;
        }
        for (int d = 0; d < 16; d++) {
            hex[static_cast<unsigned char>("0123456789abcdef"[d])] = static_cast<int8_t>(d);
            hex[static_cast<unsigned char>("0123456789ABCDEF"[d])] = static_cast<int8_t>(d);
        }
    }
};
const Tables kTables;

size_t PlainEncode(const unsigned char *in, size_t size, char *out)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char *start = out;
    for (size_t i = 0; i < size; i++) {
        unsigned char c = in[i];
        if (kTables.keep[c]) {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '%';
            *out++ = kDigits[c >> 4];
            *out++ = kDigits[c & 15];
        }
    }
    *out = '\0';
    return static_cast<size_t>(out - start);
}

// Decodes well-formed escapes: the bound does none of the library's checks for odd ones.
size_t PlainDecode(const char *in, size_t size, char *out)
{
    char *start = out;
    for (size_t i = 0; i < size; i++) {
        if (in[i] == '%' && i + 2 < size) {
            *out++ = static_cast<char>(kTables.hex[static_cast<unsigned char>(in[i + 1])] << 4 |
                                       kTables.hex[static_cast<unsigned char>(in[i + 2])]);
            i += 2;
        } else {
            *out++ = in[i];
        }
    }
    *out = '\0';
    return static_cast<size_t>(out - start);
}

// 1 MiB of text: printable ASCII (about a third of it escaped) or any byte but zero (most
// of it escaped).
std::string Plain(bool anyByte)
{
    std::string text(kSize, ' ');
    std::mt19937 engine(anyByte ? 2 : 1);
    for (char &c : text) {
        c = static_cast<char>(anyByte ? 1 + engine() % 255 : 32 + engine() % 95);
    }
    return text;
}

// 1 MiB of percent-encoded text, cut at a whole character.
std::string Encoded(bool anyByte)
{
    std::string plain = Plain(anyByte);
    std::vector<char> out(3 * plain.size() + 1);
    size_t length = PlainEncode(reinterpret_cast<const unsigned char *>(plain.data()),
                                plain.size(), out.data());
    std::string text(out.data(), length);
    text.resize(kSize);
    while (text.size() > kSize - 3 && text.find('%', kSize - 3) != std::string::npos) {
        text.pop_back();
    }
    return text;
}

const std::string &Input(bool encoded, bool anyByte)
{
    static const std::string inputs[2][2] = {{Plain(false), Plain(true)},
                                             {Encoded(false), Encoded(true)}};
    return inputs[encoded][anyByte];
}

std::string PeerName(const char *operation, bool anyByte)
{
    return std::string(operation) + (anyByte ? " bytes" : " text");
}

void Throughput(benchmark::State &state, size_t size)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void PlainEncodeLoop(benchmark::State &state)
{
    bool anyByte = state.range(0);
    const std::string &text = Input(false, anyByte);
    std::vector<char> out(3 * text.size() + 1);
    LoopClock clock;
    for (auto _ : state) {
        size_t length = PlainEncode(reinterpret_cast<const unsigned char *>(text.data()),
                                    text.size(), out.data());
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    RecordPeer(state, clock, PeerName("encode", anyByte));
    Throughput(state, text.size());
}
BENCHMARK(PlainEncodeLoop)->ArgName("anyByte")->Arg(0)->Arg(1);

void FendralixHttpUrlEncode(benchmark::State &state)
{
    bool anyByte = state.range(0);
    const std::string &text = Input(false, anyByte);
    LoopClock clock;
    for (auto _ : state) {
        char *encoded = HttpUrlEncode(text.c_str());
        benchmark::DoNotOptimize(encoded);
        MemoryFree(encoded, __FILE__, __LINE__);
    }
    ReportSpeedup(state, clock, PeerName("encode", anyByte));
    Throughput(state, text.size());
}
BENCHMARK(FendralixHttpUrlEncode)->ArgName("anyByte")->Arg(0)->Arg(1);

void PlainDecodeLoop(benchmark::State &state)
{
    bool anyByte = state.range(0);
    const std::string &text = Input(true, anyByte);
    std::vector<char> out(text.size() + 1);
    LoopClock clock;
    for (auto _ : state) {
        size_t length = PlainDecode(text.data(), text.size(), out.data());
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    RecordPeer(state, clock, PeerName("decode", anyByte));
    Throughput(state, text.size());
}
BENCHMARK(PlainDecodeLoop)->ArgName("anyByte")->Arg(0)->Arg(1);

void FendralixHttpUrlDecode(benchmark::State &state)
{
    bool anyByte = state.range(0);
    const std::string &text = Input(true, anyByte);
    LoopClock clock;
    for (auto _ : state) {
        char *decoded = HttpUrlDecode(text.c_str());
        benchmark::DoNotOptimize(decoded);
        MemoryFree(decoded, __FILE__, __LINE__);
    }
    ReportSpeedup(state, clock, PeerName("decode", anyByte));
    Throughput(state, text.size());
}
BENCHMARK(FendralixHttpUrlDecode)->ArgName("anyByte")->Arg(0)->Arg(1);

// ---------------------------------------------------------------------------------------
// A header block

constexpr int kHeaders = 20;

const std::string &Block()
{
    static const std::string block =
        "Host: api.example.org:8443\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
        "Accept-Language: en-GB,en;q=0.7,de;q=0.3\r\n"
        "Accept-Encoding: gzip, deflate, br, zstd\r\n"
        "Referer: https://www.example.org/catalogue/items?page=3&sort=price\r\n"
        "Content-Type: application/json; charset=utf-8\r\n"
        "Content-Length: 348\r\n"
        "Origin: https://www.example.org\r\n"
        "Connection: keep-alive\r\n"
        "Cookie: session=8f2c1e0b9a7d4c3e; theme=dark; consent=analytics,ads\r\n"
        "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI0MiJ9.c2lnbmF0dXJl\r\n"
        "Cache-Control: no-cache\r\n"
        "Pragma: no-cache\r\n"
        "If-None-Match: \"5d8c72a5edda8d6a\"\r\n"
        "X-Request-Id: 7b3e9f0a-2c4d-4e8f-9a1b-3c5d7e9f1a2b\r\n"
        "X-Forwarded-For: 203.0.113.195, 70.41.3.18, 150.172.238.178\r\n"
        "Sec-Fetch-Dest: empty\r\n"
        "Sec-Fetch-Mode: cors\r\n"
        "Sec-Fetch-Site: same-origin\r\n"
        "\r\n";
    return block;
}

void HeaderThroughput(benchmark::State &state)
{
    state.counters["headers"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kHeaders, benchmark::Counter::kIsRate);
}

void UtilGetLineOfTheBlock(benchmark::State &state)
{
    Stream *stream = fendralix::test::MemoryReader(Block());
    char *line = nullptr;
    size_t capacity = 0;
    LoopClock clock;
    for (auto _ : state) {
        StreamSeek(stream, 0, SEEK_SET);
        int lines = 0;
        while (UtilGetLine(&line, &capacity, stream) > 2) {
            lines++;
        }
        benchmark::DoNotOptimize(lines);
    }
    RecordPeer(state, clock, "UtilGetLine");
    MemoryFree(line, __FILE__, __LINE__);
    StreamClose(stream);
    HeaderThroughput(state);
}
BENCHMARK(UtilGetLineOfTheBlock);

void FendralixHttpParseHeaders(benchmark::State &state)
{
    Stream *stream = fendralix::test::MemoryReader(Block());
    LoopClock clock;
    for (auto _ : state) {
        StreamSeek(stream, 0, SEEK_SET);
        HashMap *headers = HttpParseHeaders(stream);
        const char *key = nullptr;
        void *value = nullptr;
        while (HashMapIterate(headers, &key, &value)) {
            MemoryFree(value, __FILE__, __LINE__);
        }
        HashMapFree(headers);
    }
    ReportSpeedup(state, clock, "UtilGetLine");
    StreamClose(stream);
    HeaderThroughput(state);
}
BENCHMARK(FendralixHttpParseHeaders);

}  // namespace
