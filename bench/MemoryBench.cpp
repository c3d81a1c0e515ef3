// MemoryAllocate and MemoryFree of blocks of 16 to 256 bytes on one thread, beside glibc
// calloc and free of the same sizes (calloc, since tracked blocks are zero-filled too).
#include <Fendralix/Memory.h>

#include "support/Peer.hpp"

#include <cstdlib>
#include <random>
#include <vector>

namespace {

using fendralix::bench::LoopClock;
using fendralix::bench::RecordPeer;
using fendralix::bench::ReportSpeedup;

constexpr size_t kBatch = 1000;

const std::vector<size_t> &Sizes()
{
    static const std::vector<size_t> sizes = [] {
        std::mt19937 random(5);
        std::vector<size_t> made(kBatch);
        for (size_t &size : made) {
            size = 16 + random() % 241;
        }
        return made;
    }();
    return sizes;
}

void *Tracked(size_t size) { return MemoryAllocate(size, __FILE__, __LINE__); }
void ReleaseTracked(void *block) { MemoryFree(block, __FILE__, __LINE__); }
void *System(size_t size) { return calloc(1, size); }
void ReleaseSystem(void *block) { free(block); }

using Allocate = void *(*)(size_t);
using Release = void (*)(void *);

// A batch: kBatch blocks live at once, released in the order they were made.
void RunBatch(benchmark::State &state, Allocate allocate, Release release)
{
    std::vector<void *> blocks(kBatch);
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; i++) {
            blocks[i] = allocate(Sizes()[i]);
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (void *block : blocks) {
            release(block);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// Pairs: each block is released right after it is made.
void RunPairs(benchmark::State &state, Allocate allocate, Release release)
{
    for (auto _ : state) {
        for (size_t size : Sizes()) {
            void *block = allocate(size);
            benchmark::DoNotOptimize(block);
            release(block);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

using Runner = void (*)(benchmark::State &, Allocate, Release);

void Calloc(benchmark::State &state, Runner run, const char *pattern)
{
    LoopClock clock;
    run(state, System, ReleaseSystem);
    RecordPeer(state, clock, pattern);
}

void Fendralix(benchmark::State &state, Runner run, const char *pattern)
{
    LoopClock clock;
    run(state, Tracked, ReleaseTracked);
    ReportSpeedup(state, clock, pattern);
}

BENCHMARK_CAPTURE(Calloc, Batch, RunBatch, "batch");
BENCHMARK_CAPTURE(Fendralix, MemoryAllocateBatch, RunBatch, "batch");
BENCHMARK_CAPTURE(Calloc, Pairs, RunPairs, "pairs");
BENCHMARK_CAPTURE(Fendralix, MemoryAllocatePairs, RunPairs, "pairs");

}  // namespace
