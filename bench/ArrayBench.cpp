// ArraySort beside glibc qsort, both ordering 1,000,000 pointers to records by a key.
#include <Fendralix/Array.h>

#include "support/Compare.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Sorts the same million pointers with both sorts, from random, ascending and descending starting
// orders. The records stay where they are and only the pointers to them move. Sort builds one
// input order and hands over two sides: the first function of each puts its container back into
// that order, since the second leaves it sorted. Once the comparison is done, the array is checked
// for order.
constexpr size_t kCount = 1000000;

struct Record {
    uint64_t key;
};

// Compares instead of subtracting, because a 64-bit difference does not fit the int result: keys
// 4294967296 and 0 would differ by 0 after truncation.
int CompareRecords(const void *a, const void *b)
{
    uint64_t x = static_cast<const Record *>(a)->key;
    uint64_t y = static_cast<const Record *>(b)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// The same comparison as qsort needs it: it is handed the addresses of the slots.
int CompareSlots(const void *a, const void *b)
{
    return CompareRecords(*static_cast<void *const *>(a), *static_cast<void *const *>(b));
}

enum class Order { kRandom, kSorted, kReversed };

void Sort(benchmark::State &state, Order order)
{
    std::vector<Record> records(kCount);
    std::mt19937_64 random(7);
    for (size_t i = 0; i < kCount; i++) {
        records[i].key = order == Order::kRandom ? random() : i;
    }
    std::vector<void *> input(kCount);
    for (size_t i = 0; i < kCount; i++) {
        // Reversed, slot 0 points at records[999999] and the last slot at records[0], so the keys
        // descend from 999999 to 0.
        input[i] = &records[order == Order::kReversed ? kCount - 1 - i : i];
    }

    Array *array = ArrayCreate();
    std::vector<void *> slots(kCount);
    fendralix::bench::Side ours{
        [&] {
            while (ArraySize(array)) {
                ArrayDelete(array, ArraySize(array) - 1);
            }
            for (void *element : input) {
                ArrayAdd(array, element);
            }
        },
        [&] { ArraySort(array, CompareRecords); }};
    // std::copy overwrites existing elements and does not grow the vector, so slots has its full
    // size beforehand.
    fendralix::bench::Side peer{[&] { std::copy(input.begin(), input.end(), slots.begin()); },
                                [&] { qsort(slots.data(), kCount, sizeof(void *), CompareSlots); }};
    fendralix::bench::CompareWithPeer(state, ours, peer, 1);
    // Starts at 1 so that i - 1 cannot wrap; equal neighbours pass.
    for (size_t i = 1; i < kCount; i++) {
        if (CompareRecords(ArrayGet(array, i - 1), ArrayGet(array, i)) > 0) {
            state.SkipWithError("ArraySort left the array unsorted");
            break;
        }
    }
    ArrayFree(array);
}

void ArraySortVsQsortRandom(benchmark::State &state) { Sort(state, Order::kRandom); }
void ArraySortVsQsortSorted(benchmark::State &state) { Sort(state, Order::kSorted); }
void ArraySortVsQsortReversed(benchmark::State &state) { Sort(state, Order::kReversed); }

BENCHMARK(ArraySortVsQsortRandom)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ArraySortVsQsortSorted)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ArraySortVsQsortReversed)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
