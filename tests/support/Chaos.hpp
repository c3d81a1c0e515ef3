// Allocation failure as a tested path: reruns a scenario with the k-th tracked allocation
// failing, k = 1, 2, ..., until a run meets no injected failure.
#pragma once

#include <Fendralix/Memory.h>
#include <gtest/gtest.h>

#include "internal/MemoryTesting.hpp"

#include <cstdint>

namespace fendralix::test {

// The scenario checks the documented failure result of every call it makes and returns true
// only when it ran to the end. Each run must leave no tracked memory behind; the first run
// without an injected failure must complete.
template <typename Scenario>
void ExpectAllocationFailuresHandled(Scenario &&scenario, uint64_t maxRuns = 200000)
{
    for (uint64_t k = 1; k <= maxRuns; k++) {
        size_t bytes = MemoryAllocated();
        size_t blocks = internal::MemoryLiveBlocks();
        internal::MemoryFailAfter(k);
        bool completed = scenario();
        bool injected = internal::MemoryFailureDelivered();
        internal::MemoryFailAfter(0);
        EXPECT_EQ(MemoryAllocated(), bytes) << "with allocation " << k << " failing";
        EXPECT_EQ(internal::MemoryLiveBlocks(), blocks) << "with allocation " << k << " failing";
        if (!injected) {
            EXPECT_TRUE(completed) << "the scenario failed without an injected failure";
            return;
        }
        if (testing::Test::HasFailure()) {
            ADD_FAILURE() << "stopped at allocation " << k;
            return;
        }
    }
    ADD_FAILURE() << "the scenario still met injected failures after " << maxRuns << " runs";
}

}  // namespace fendralix::test
