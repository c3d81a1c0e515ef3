// Base64 of 1 MiB beside OpenSSL's EVP_EncodeBlock and EVP_DecodeBlock. The library's side
// includes allocating (and zero-filling) and releasing its result block each time; OpenSSL
// writes into a buffer made once.
#include <Fendralix/Base64.h>
#include <Fendralix/Memory.h>

#include "support/Peer.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using fendralix::bench::LoopClock;
using fendralix::bench::RecordPeer;
using fendralix::bench::ReportSpeedup;

// Times encoding and decoding as two pairs, OpenSSL first in each. The OpenSSL benchmark records
// its time under a function name, and the library's benchmark reports its speedup against that
// same name, so the strings must match and the registration order must stay. The inputs are built
// on first use and shared: the random bytes feed both encoders, and their OpenSSL encoding feeds
// both decoders.
constexpr size_t kSize = 1 << 20;

const std::vector<unsigned char> &Bytes()
{
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> random(kSize);
        std::mt19937 engine(1);
        for (unsigned char &byte : random) {
            byte = static_cast<unsigned char>(engine());
        }
        return random;
    }();
    return bytes;
}

const std::vector<unsigned char> &Text()
{
    static const std::vector<unsigned char> text = [] {
        // EVP_EncodeBlock writes a NUL after the text, hence the extra byte. It is dropped again
        // below so that size() is the text alone, a multiple of 4 as decoding needs.
        std::vector<unsigned char> encoded(Base64EncodedSize(kSize) + 1);
        EVP_EncodeBlock(encoded.data(), Bytes().data(), static_cast<int>(kSize));
        encoded.pop_back();
        return encoded;
    }();
    return text;
}

void Throughput(benchmark::State &state)
{
    // Counts the binary size in both directions, not the longer text, so encoding and decoding
    // rates can be compared.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void OpenSslEncodeBlock(benchmark::State &state)
{
    std::vector<unsigned char> text(Base64EncodedSize(kSize) + 1);
    LoopClock clock;
    for (auto _ : state) {
        int length = EVP_EncodeBlock(text.data(), Bytes().data(), static_cast<int>(kSize));
        benchmark::DoNotOptimize(length);
        // Makes the compiler treat the buffer's contents as read, so the writes of each pass have
        // to happen.
        benchmark::ClobberMemory();
    }
    RecordPeer(state, clock, "EVP_EncodeBlock");
    Throughput(state);
}
BENCHMARK(OpenSslEncodeBlock);

void FendralixBase64Encode(benchmark::State &state)
{
    LoopClock clock;
    for (auto _ : state) {
        char *text = Base64Encode(Bytes().data(), kSize);
        benchmark::DoNotOptimize(text);
        MemoryFree(text, __FILE__, __LINE__);
    }
    ReportSpeedup(state, clock, "EVP_EncodeBlock");
    Throughput(state);
}
BENCHMARK(FendralixBase64Encode);

void OpenSslDecodeBlock(benchmark::State &state)
{
    // EVP_DecodeBlock writes 3 bytes for every 4 characters and counts padding as zero bytes:
    // 1398104 characters give 1048578 bytes, 2 more than kSize.
    std::vector<unsigned char> bytes(kSize + 3);
    LoopClock clock;
    for (auto _ : state) {
        int size = EVP_DecodeBlock(bytes.data(), Text().data(), static_cast<int>(Text().size()));
        benchmark::DoNotOptimize(size);
        benchmark::ClobberMemory();
    }
    RecordPeer(state, clock, "EVP_DecodeBlock");
    Throughput(state);
}
BENCHMARK(OpenSslDecodeBlock);

void FendralixBase64Decode(benchmark::State &state)
{
    const char *text = reinterpret_cast<const char *>(Text().data());
    LoopClock clock;
    for (auto _ : state) {
        // The length has to be passed, as Text() no longer holds a terminating NUL.
        unsigned char *bytes = Base64Decode(text, Text().size());
        benchmark::DoNotOptimize(bytes);
        MemoryFree(bytes, __FILE__, __LINE__);
    }
    ReportSpeedup(state, clock, "EVP_DecodeBlock");
    Throughput(state);
}
BENCHMARK(FendralixBase64Decode);

}  // namespace
