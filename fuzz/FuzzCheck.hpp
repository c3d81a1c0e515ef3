// What every fuzz target shares: the tracked allocator started once, a check that aborts
// (which the fuzzer reports as a crash), and a run of one input that must leave no tracked
// block behind.
#pragma once

#include <Fendralix/Memory.h>

#include "internal/MemoryTesting.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fendralix::fuzz {

inline void Check(bool condition, const char *target, const char *what)
{
    if (!condition) {
        fprintf(stderr, "%s: %s\n", target, what);
        abort();
    }
}

// For LLVMFuzzerInitialize.
inline int StartAllocator(const char *target)
{
    Check(MemoryRuntimeInit(), target, "cannot start the tracked allocator");
    return 0;
}

// Runs one input through run and checks that it released every tracked block it made.
template <typename Run>
void RunWithoutLeaks(const char *target, Run &&run)
{
    size_t bytes = MemoryAllocated();
    size_t blocks = internal::MemoryLiveBlocks();
    run();
    Check(MemoryAllocated() == bytes && internal::MemoryLiveBlocks() == blocks, target,
          "tracked blocks were left behind");
}

// input repeated until it is longer than limit (input must not be empty), so that a target
// whose inputs stay short can still pass a length limit.
inline std::string RepeatedPast(const std::string &input, size_t limit)
{
    std::string repeated;
    while (repeated.size() <= limit) {
        repeated += input;
    }
    return repeated;
}

}  // namespace fendralix::fuzz
