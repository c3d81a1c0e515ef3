// SHA digests of 1 MiB beside calling OpenSSL's one-shot functions directly: the library's
// functions wrap them, and the speedup near 1 shows the wrapper stays thin.
#include <Fendralix/Memory.h>
#include <Fendralix/Sha.h>

#include "support/Peer.hpp"

#include <openssl/sha.h>

#include <cstdint>
#include <vector>

namespace {

using fendralix::bench::LoopClock;
using fendralix::bench::RecordPeer;
using fendralix::bench::ReportSpeedup;

constexpr size_t kSize = 1 << 20;

const std::vector<unsigned char> &Bytes()
{
    // Filled once, on the first call, so both sides hash the same 1,048,576 bytes.
    static const std::vector<unsigned char> bytes(kSize, 0xa5);
    return bytes;
}

using OneShot = unsigned char *(*)(const unsigned char *, size_t, unsigned char *);
using Wrapped = unsigned char *(*)(const void *, size_t);

void OpenSsl(benchmark::State &state, OneShot digest, const char *peer)
{
    // Sized for the longer digest: SHA-256 fills all 32 bytes, SHA-1 only the first 20.
    unsigned char out[SHA256_DIGEST_LENGTH];
    LoopClock clock;
    for (auto _ : state) {
        benchmark::DoNotOptimize(digest(Bytes().data(), kSize, out));
        benchmark::ClobberMemory();
    }
    RecordPeer(state, clock, peer);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void Fendralix(benchmark::State &state, Wrapped digest, const char *peer)
{
    LoopClock clock;
    for (auto _ : state) {
        unsigned char *out = digest(Bytes().data(), kSize);
        benchmark::DoNotOptimize(out);
        // The digest comes back in a buffer the caller must release. Freeing it in the loop keeps
        // memory flat and counts the release as part of the wrapper's cost.
        MemoryFree(out, __FILE__, __LINE__);
    }
    ReportSpeedup(state, clock, peer);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The OpenSSL run of each pair is registered first. Benchmarks run in registration order by
// default, so RecordPeer sees a peer name before ReportSpeedup is called with it.
BENCHMARK_CAPTURE(OpenSsl, SHA256, SHA256, "SHA256");
BENCHMARK_CAPTURE(Fendralix, Sha256Raw, Sha256Raw, "SHA256");
BENCHMARK_CAPTURE(OpenSsl, SHA1, SHA1, "SHA1");
BENCHMARK_CAPTURE(Fendralix, Sha1Raw, Sha1Raw, "SHA1");

}  // namespace
