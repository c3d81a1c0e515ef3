// MemoryAllocate and MemoryFree of blocks of 16 to 256 bytes, beside glibc calloc and free of
// the same sizes (calloc, since tracked blocks are zero-filled too):
//
//   Pairs       each block released right after it is made;
//   Batch       1,000 blocks live at once, released in the order they were made;
//   Live200k    200,000 blocks live at once, released in the order they were made
//               (InOrder) or in a random order (Shuffled);
//   Threads     Batch on 1 and 8 threads at once; items_per_second is the throughput of all
//               threads together, so its ratio between the two shows the scaling.
//
//   Large       blocks of 20 KiB to 1 MiB, each filled and released before the next: the
//               larger ones have mappings of their own, against glibc's reuse of its heap.
//
// Resident reports, per block of 16 to 256 bytes, what 200,000 live blocks add to the
// resident memory of a fresh process beyond their requested sizes: record, rounding, guard
// and what the backing allocator adds ("ours_overhead" and "peer_overhead", in bytes).
#include <Fendralix/Memory.h>

#include "support/Peer.hpp"
#include "support/Resident.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using fendralix::bench::LoopClock;
using fendralix::bench::RecordPeer;
using fendralix::bench::ReportSpeedup;

constexpr size_t kBatch = 1000;
constexpr size_t kLive = 200000;

// count sizes of 16 to 256 bytes, the same every run.
std::vector<size_t> MakeSizes(size_t count)
{
    std::mt19937 random(5);
    std::vector<size_t> made(count);
    for (size_t &size : made) {
        size = 16 + random() % 241;
    }
    return made;
}

const std::vector<size_t> &Sizes(size_t count)
{
    static const std::vector<size_t> batch = MakeSizes(kBatch);
    static const std::vector<size_t> live = MakeSizes(kLive);
    return count == kBatch ? batch : live;
}

// A permutation of the blocks for release in random order.
const std::vector<size_t> &Shuffled()
{
    static const std::vector<size_t> order = [] {
        std::vector<size_t> made(kLive);
        for (size_t i = 0; i < kLive; i++) {
            made[i] = i;
        }
        std::shuffle(made.begin(), made.end(), std::mt19937(7));
        return made;
    }();
    return order;
}

void *Tracked(size_t size) { return MemoryAllocate(size, __FILE__, __LINE__); }
void ReleaseTracked(void *block) { MemoryFree(block, __FILE__, __LINE__); }
void *System(size_t size) { return calloc(1, size); }
void ReleaseSystem(void *block) { free(block); }

using Allocate = void *(*)(size_t);
using Release = void (*)(void *);

// count blocks live at once, released in the order they were made or in order's.
void RunLive(benchmark::State &state, Allocate allocate, Release release, size_t count,
             const std::vector<size_t> *order)
{
    const std::vector<size_t> &sizes = Sizes(count);
    std::vector<void *> blocks(count);
    for (auto _ : state) {
        for (size_t i = 0; i < count; i++) {
            blocks[i] = allocate(sizes[i]);
            benchmark::DoNotOptimize(blocks[i]);
        }
        if (order) {
            for (size_t i : *order) {
                release(blocks[i]);
            }
        } else {
            for (void *block : blocks) {
                release(block);
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

void RunBatch(benchmark::State &state, Allocate allocate, Release release)
{
    RunLive(state, allocate, release, kBatch, nullptr);
}

void RunLiveInOrder(benchmark::State &state, Allocate allocate, Release release)
{
    RunLive(state, allocate, release, kLive, nullptr);
}

void RunLiveShuffled(benchmark::State &state, Allocate allocate, Release release)
{
    RunLive(state, allocate, release, kLive, &Shuffled());
}

// Pairs: each block is released right after it is made.
void RunPairs(benchmark::State &state, Allocate allocate, Release release)
{
    for (auto _ : state) {
        for (size_t size : Sizes(kBatch)) {
            void *block = allocate(size);
            benchmark::DoNotOptimize(block);
            release(block);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

using Runner = void (*)(benchmark::State &, Allocate, Release);

// The peer's and our time per iteration of the same pattern, with one thread or several:
// with several, the first thread's wall time stands for the run.
std::string PatternOf(const benchmark::State &state, const char *pattern)
{
    return std::string(pattern) + "/" + std::to_string(state.threads());
}

void Calloc(benchmark::State &state, Runner run, const char *pattern)
{
    LoopClock clock;
    run(state, System, ReleaseSystem);
    if (state.thread_index() == 0) {
        RecordPeer(state, clock, PatternOf(state, pattern));
    }
}

void Fendralix(benchmark::State &state, Runner run, const char *pattern)
{
    LoopClock clock;
    run(state, Tracked, ReleaseTracked);
    if (state.thread_index() == 0) {
        ReportSpeedup(state, clock, PatternOf(state, pattern));
    }
}

BENCHMARK_CAPTURE(Calloc, Pairs, RunPairs, "pairs");
BENCHMARK_CAPTURE(Fendralix, MemoryAllocatePairs, RunPairs, "pairs");
BENCHMARK_CAPTURE(Calloc, Batch, RunBatch, "batch");
BENCHMARK_CAPTURE(Fendralix, MemoryAllocateBatch, RunBatch, "batch");
BENCHMARK_CAPTURE(Calloc, Live200kInOrder, RunLiveInOrder, "in order")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Fendralix, MemoryAllocateLive200kInOrder, RunLiveInOrder, "in order")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Calloc, Live200kShuffled, RunLiveShuffled, "shuffled")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Fendralix, MemoryAllocateLive200kShuffled, RunLiveShuffled, "shuffled")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Calloc, Threads, RunBatch, "threads")->Threads(1)->UseRealTime();
BENCHMARK_CAPTURE(Fendralix, MemoryAllocateThreads, RunBatch, "threads")->Threads(1)->UseRealTime();
BENCHMARK_CAPTURE(Calloc, Threads, RunBatch, "threads")->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(Fendralix, MemoryAllocateThreads, RunBatch, "threads")->Threads(8)->UseRealTime();

// Large: a block of the benchmark's size, filled and released, 16 times over.
template <Allocate allocate, Release release>
void RunLarge(benchmark::State &state)
{
    auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < 16; i++) {
            void *block = allocate(size);
            memset(block, i, size);
            benchmark::DoNotOptimize(block);
            release(block);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 16));
}

void CallocLarge(benchmark::State &state)
{
    LoopClock clock;
    RunLarge<System, ReleaseSystem>(state);
    RecordPeer(state, clock, "large/" + std::to_string(state.range(0)));
}

void FendralixLarge(benchmark::State &state)
{
    LoopClock clock;
    RunLarge<Tracked, ReleaseTracked>(state);
    ReportSpeedup(state, clock, "large/" + std::to_string(state.range(0)));
}

BENCHMARK(CallocLarge)->Arg(20 << 10)->Arg(48 << 10)->Arg(256 << 10)->Arg(1 << 20);
BENCHMARK(FendralixLarge)->Arg(20 << 10)->Arg(48 << 10)->Arg(256 << 10)->Arg(1 << 20);

// ---------------------------------------------------------------------------------------
// Resident memory per block

template <Allocate allocate>
size_t ResidentOfLiveBlocks()
{
    const std::vector<size_t> &sizes = Sizes(kLive);
    static std::vector<void *> blocks(kLive);
    size_t before = fendralix::bench::ResidentBytes();
    for (size_t i = 0; i < kLive; i++) {
        blocks[i] = allocate(sizes[i]);
    }
    return fendralix::bench::ResidentBytes() - before;
}

const bool kProbes = fendralix::bench::RegisterProbe("tracked", ResidentOfLiveBlocks<Tracked>) &&
                     fendralix::bench::RegisterProbe("calloc", ResidentOfLiveBlocks<System>);

void Resident(benchmark::State &state)
{
    double requested = 0;
    for (size_t size : Sizes(kLive)) {
        requested += static_cast<double>(size);
    }
    double ours = 0;
    double peer = 0;
    for (auto _ : state) {
        ours = fendralix::bench::ProbeInFreshProcess("tracked");
        peer = fendralix::bench::ProbeInFreshProcess("calloc");
    }
    if (ours < 0 || peer < 0) {
        state.SkipWithError("a probe did not run");
        return;
    }
    state.counters["ours_overhead"] = (ours - requested) / kLive;
    state.counters["peer_overhead"] = (peer - requested) / kLive;
}

BENCHMARK(Resident)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
