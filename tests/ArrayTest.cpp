/*
 * Exercises the Array functions mostly on small integers cast to pointers, taking snapshots as
 * vectors to compare contents before and after a call. Memory hooks and forced allocation failures
 * show when the entries block is resized and that a failed call leaves the elements as they were.
 * The sort is run over generated patterns, an adversary and a random comparison, with its
 * comparisons and stack use measured. Comparison functions receive no context, so counters, frame
 * limits and the current adversary live in shared variables that each test must set before it
 * sorts.
 */
#include <Fendralix/Array.h>
#include <Fendralix/Memory.h>
#include <gtest/gtest.h>

#include "internal/MemoryTesting.hpp"
#include "support/Chaos.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using fendralix::test::ExpectAllocationFailuresHandled;

namespace {

// Releases the Array and leaves the elements to the test: they are mostly made-up pointers or
// addresses of locals, which must not be freed.
struct ArrayDeleter {
    void operator()(Array *array) const { ArrayFree(array); }
};
using ArrayPtr = std::unique_ptr<Array, ArrayDeleter>;

// Small integers stored as pointers; 0 is never used, since an Array refuses null.
void *P(uintptr_t value) { return reinterpret_cast<void *>(value); }
// Turns an element back into its number by reading the pointer's own value; the pointer is not
// followed.
uintptr_t V(const void *element) { return reinterpret_cast<uintptr_t>(element); }

// Compares instead of subtracting, since the difference of two unsigned pointer-sized values can
// wrap or lose its sign when narrowed to int.
int CompareValues(const void *a, const void *b)
{
    return V(a) < V(b) ? -1 : (V(a) > V(b) ? 1 : 0);
}

int CompareTexts(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

ArrayPtr Make(const std::vector<void *> &elements)
{
    ArrayPtr array(ArrayCreate());
    for (void *element : elements) {
        // EXPECT is used because a failing ASSERT returns without a value, which a function with a
        // result cannot do.
        EXPECT_TRUE(ArrayAdd(array.get(), element));
    }
    return array;
}

// Takes a snapshot that later changes to the Array do not touch. A null Array gives an empty one,
// as its size is 0.
std::vector<void *> Elements(const Array *array)
{
    std::vector<void *> elements;
    for (size_t i = 0; i < ArraySize(array); i++) {
        elements.push_back(ArrayGet(array, i));
    }
    return elements;
}

std::vector<void *> Values(std::initializer_list<uintptr_t> values)
{
    std::vector<void *> elements;
    for (uintptr_t value : values) {
        elements.push_back(P(value));
    }
    return elements;
}

// Records the size of every reallocation, to see when the entries block grows or shrinks.
class ReallocationHook {
public:
    // The hook keeps a pointer to this object, so the object must stay where it is until its
    // destructor puts the default hook back.
    ReallocationHook() { MemoryHook(Record, this); }
    ~ReallocationHook() { MemoryHook(MemoryDefaultHook, nullptr); }

    std::vector<size_t> sizes;

private:
    static void Record(MemoryAction action, MemoryInfo *info, void *data)
    {
        if (action == MEMORY_REALLOCATE) {
            // The size reported is the new one: growing from 16 to 32 slots records 32 *
            // sizeof(void *).
            static_cast<ReallocationHook *>(data)->sizes.push_back(MemoryInfoGetSize(info));
        }
    }
};

// Supplies the va_list that ArrayFromVarArgs needs. Variadic arguments are not converted to a
// parameter type, so each one must already be a pointer.
Array *FromArgs(size_t count, ...)
{
    va_list args;
    va_start(args, count);
    Array *array = ArrayFromVarArgs(count, args);
    va_end(args);
    return array;
}

TEST(Array, NewArrayIsEmptyAndRecordsItsCallSite)
{
    ArrayPtr array(ArrayCreate());
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(ArraySize(array.get()), 0u);
    EXPECT_EQ(ArrayGet(array.get(), 0), nullptr);
    // The block is recorded under the library source that allocates it, not under this test, which
    // called ArrayCreate.
    EXPECT_STREQ(MemoryInfoGetFile(MemoryInfoGet(array.get())), "src/Array.cpp");
}

// Each function answers a null Array with its own failure value: 0 for sizes and success flags,
// null for elements and new Arrays.
TEST(Array, NullArrayDoesNothing)
{
    EXPECT_EQ(ArraySize(nullptr), 0u);
    EXPECT_EQ(ArrayGet(nullptr, 0), nullptr);
    EXPECT_EQ(ArrayInsert(nullptr, 0, P(1)), 0);
    EXPECT_EQ(ArrayAdd(nullptr, P(1)), 0);
    EXPECT_EQ(ArraySet(nullptr, 0, P(1)), nullptr);
    EXPECT_EQ(ArraySet(nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(ArrayDelete(nullptr, 0), nullptr);
    EXPECT_EQ(ArrayTrim(nullptr), 0);
    ArraySort(nullptr, CompareValues);
    EXPECT_EQ(ArrayUnique(nullptr, CompareValues), nullptr);
    EXPECT_EQ(ArrayReverse(nullptr), nullptr);
    EXPECT_EQ(ArrayDuplicate(nullptr), nullptr);
    ArrayFree(nullptr);
}

TEST(Array, GrowsBySixteenSlotsAtATime)
{
    ReallocationHook hook;
    ArrayPtr array(ArrayCreate());
    for (uintptr_t i = 1; i <= 16; i++) {
        ASSERT_TRUE(ArrayAdd(array.get(), P(i)));
    }
    EXPECT_TRUE(hook.sizes.empty()) << "16 elements fit the first block";
    ASSERT_TRUE(ArrayAdd(array.get(), P(17)));
    // The 17th element causes a single reallocation, from 16 slots to 32. Growth adds a fixed 16
    // slots and does not double, so the 33rd element asks for 48.
    EXPECT_EQ(hook.sizes, std::vector<size_t>{32 * sizeof(void *)});
    for (uintptr_t i = 18; i <= 33; i++) {
        ASSERT_TRUE(ArrayAdd(array.get(), P(i)));
    }
    EXPECT_EQ(hook.sizes, (std::vector<size_t>{32 * sizeof(void *), 48 * sizeof(void *)}));
    for (uintptr_t i = 0; i < 33; i++) {
        EXPECT_EQ(V(ArrayGet(array.get(), i)), i + 1);
    }
}

TEST(Array, FailedGrowthChangesNothing)
{
    ArrayPtr array(ArrayCreate());
    for (uintptr_t i = 1; i <= 16; i++) {
        ArrayAdd(array.get(), P(i));
    }
    std::vector<void *> before = Elements(array.get());
    // Makes the next allocation fail. All 16 slots are taken, so the insertion has to allocate,
    // and inserting at index 3 would reveal elements shifted before the block had grown.
    fendralix::internal::MemoryFailAfter(1);
    EXPECT_EQ(ArrayInsert(array.get(), 3, P(99)), 0);
    // Zero switches the forced failure off again, so that the same insertion can succeed below.
    fendralix::internal::MemoryFailAfter(0);
    EXPECT_EQ(Elements(array.get()), before);
    EXPECT_TRUE(ArrayInsert(array.get(), 3, P(99)));
    EXPECT_EQ(ArraySize(array.get()), 17u);
}

TEST(Array, InsertPlacesAndRefuses)
{
    // An index equal to the size appends, and anything larger is refused. SIZE_MAX also catches a
    // bounds check that adds 1 to the index and wraps to 0. A null element is refused because
    // ArrayGet returns null for a missing slot.
    struct Case {
        const char *name;
        size_t index;
        void *element;
        int inserted;
        std::vector<void *> after;
    } cases[] = {
        {"at the front", 0, P(9), 1, Values({9, 1, 2, 3})},
        {"in the middle", 1, P(9), 1, Values({1, 9, 2, 3})},
        {"at size appends", 3, P(9), 1, Values({1, 2, 3, 9})},
        {"past size", 4, P(9), 0, Values({1, 2, 3})},
        {"far past size", SIZE_MAX, P(9), 0, Values({1, 2, 3})},
        {"null element", 1, nullptr, 0, Values({1, 2, 3})},
    };
    for (const Case &c : cases) {
        ArrayPtr array = Make(Values({1, 2, 3}));
        EXPECT_EQ(ArrayInsert(array.get(), c.index, c.element), c.inserted) << c.name;
        EXPECT_EQ(Elements(array.get()), c.after) << c.name;
    }
    ArrayPtr array(ArrayCreate());
    EXPECT_EQ(ArrayAdd(array.get(), nullptr), 0);
    EXPECT_EQ(ArraySize(array.get()), 0u);
}

// The return value is the element that was displaced, which the caller gets back. Storing null
// closes the gap, so {1, 2, 3} with null at index 1 becomes {1, 3}. Unlike insertion, an index
// equal to the size does not append.
TEST(Array, SetReplacesOrRemoves)
{
    struct Case {
        const char *name;
        size_t index;
        void *element;
        void *result;
        std::vector<void *> after;
    } cases[] = {
        {"replace", 1, P(9), P(2), Values({1, 9, 3})},
        {"null removes the slot", 1, nullptr, P(2), Values({1, 3})},
        {"null at the last slot", 2, nullptr, P(3), Values({1, 2})},
        {"past the end", 3, P(9), nullptr, Values({1, 2, 3})},
        {"null past the end", 3, nullptr, nullptr, Values({1, 2, 3})},
    };
    for (const Case &c : cases) {
        ArrayPtr array = Make(Values({1, 2, 3}));
        EXPECT_EQ(ArraySet(array.get(), c.index, c.element), c.result) << c.name;
        EXPECT_EQ(Elements(array.get()), c.after) << c.name;
    }
}

TEST(Array, DeleteMovesLaterElementsDown)
{
    struct Case {
        size_t index;
        void *result;
        std::vector<void *> after;
    } cases[] = {
        {0, P(1), Values({2, 3})},
        {1, P(2), Values({1, 3})},
        {2, P(3), Values({1, 2})},
        {3, nullptr, Values({1, 2, 3})},
    };
    for (const Case &c : cases) {
        ArrayPtr array = Make(Values({1, 2, 3}));
        EXPECT_EQ(ArrayDelete(array.get(), c.index), c.result) << c.index;
        EXPECT_EQ(Elements(array.get()), c.after) << c.index;
        // The slot just past the remaining elements must read as null, so a stale copy of the last
        // element cannot be seen after the others move down.
        EXPECT_EQ(ArrayGet(array.get(), c.after.size()), nullptr);
    }
}

TEST(Array, TrimShrinksAndTheNextInsertGrowsAgain)
{
    ReallocationHook hook;
    ArrayPtr empty(ArrayCreate());
    EXPECT_TRUE(ArrayTrim(empty.get()));
    EXPECT_TRUE(ArrayAdd(empty.get(), P(1)));
    // Trimming an empty Array shrinks its block to 0 bytes, and the next addition grows it from 0
    // to 16 slots.
    EXPECT_EQ(hook.sizes, (std::vector<size_t>{0, 16 * sizeof(void *)}));
    EXPECT_EQ(Elements(empty.get()), Values({1}));

    ArrayPtr array = Make(Values({1, 2, 3}));
    hook.sizes.clear();
    // Shrinking can fail as well; the Array then keeps its elements and its old block, and
    // trimming can be tried again.
    fendralix::internal::MemoryFailAfter(1);
    EXPECT_EQ(ArrayTrim(array.get()), 0);
    fendralix::internal::MemoryFailAfter(0);
    EXPECT_EQ(Elements(array.get()), Values({1, 2, 3}));
    EXPECT_TRUE(ArrayTrim(array.get()));
    EXPECT_TRUE(ArrayAdd(array.get(), P(4)));
    // The failed trim leaves no record. The successful one cuts the block to 3 slots, and the
    // addition after it asks for 3 + 16 = 19.
    EXPECT_EQ(hook.sizes, (std::vector<size_t>{3 * sizeof(void *), 19 * sizeof(void *)}));
}

TEST(ArraySort, HandsTheComparisonTheStoredPointers)
{
    ArrayPtr array = Make(Values({3, 1, 2}));
    // The comparison receives the elements themselves, not the addresses of their slots as with
    // qsort. Subtracting is fine here because the values are tiny.
    ArraySort(array.get(), [](const void *a, const void *b) {
        return static_cast<int>(V(a)) - static_cast<int>(V(b));
    });
    EXPECT_EQ(Elements(array.get()), Values({1, 2, 3}));
    ArrayPtr empty(ArrayCreate());
    ArraySort(empty.get(), CompareValues);
    EXPECT_EQ(ArraySize(empty.get()), 0u);
    // Without a comparison the sort returns and leaves the order alone.
    ArraySort(array.get(), nullptr);
    EXPECT_EQ(Elements(array.get()), Values({1, 2, 3}));
}

// Inputs that break naive quicksorts: the pattern decides the value at i of n.
struct Pattern {
    const char *name;
    // Must not return 0: that would become a null element, and ArraySet would remove the slot
    // instead of filling it.
    uintptr_t (*value)(size_t i, size_t n);
};

const Pattern kPatterns[] = {
    {"random", [](size_t i, size_t) -> uintptr_t {
         // The formula is fixed, so a failure can be repeated. Index 0 gives 12345 % 1000003 + 1 =
         // 12346, and the final 1 keeps the value above 0.
         return (i * 2654435761u + 12345) % 1000003 + 1;
     }},
    {"ascending", [](size_t i, size_t) -> uintptr_t { return i + 1; }},
    {"descending", [](size_t i, size_t n) -> uintptr_t { return n - i; }},
    {"all equal", [](size_t, size_t) -> uintptr_t { return 7; }},
    {"few distinct", [](size_t i, size_t) -> uintptr_t { return i % 3 + 1; }},
    {"organ pipe", [](size_t i, size_t n) -> uintptr_t { return i < n / 2 ? i + 1 : n - i; }},
    {"sawtooth", [](size_t i, size_t) -> uintptr_t { return i % 64 + 1; }},
    {"ascending, smallest last", [](size_t i, size_t n) -> uintptr_t {
         // For n = 5 this gives 2, 3, 4, 5, 1: sorted input except for one element that has to
         // travel the whole way.
         return i + 1 == n ? 1 : i + 2;
     }},
    {"descending, largest first twice", [](size_t i, size_t n) -> uintptr_t {
         // For n = 5 this gives 6, 6, 3, 2, 1, so the maximum appears twice at the front.
         return i < 2 ? n + 1 : n - i;
     }},
    {"ascending runs of equals", [](size_t i, size_t) -> uintptr_t { return i / 100 + 1; }},
    {"alternating", [](size_t i, size_t n) -> uintptr_t { return i % 2 ? i + 1 : n + i; }},
};

std::vector<void *> Generate(const Pattern &pattern, size_t n)
{
    std::vector<void *> elements;
    for (size_t i = 0; i < n; i++) {
        elements.push_back(P(pattern.value(i, n)));
    }
    return elements;
}

// Growing a large Array copies it every 16 additions under the sanitizers' allocator, so
// large inputs reuse one Array.
void Refill(Array *array, const std::vector<void *> &elements)
{
    // The sizes must match, because ArraySet ignores an index past the end and the surplus
    // elements would be dropped unnoticed.
    ASSERT_EQ(ArraySize(array), elements.size());
    for (size_t i = 0; i < elements.size(); i++) {
        ArraySet(array, i, elements[i]);
    }
}

// Shared with the comparison function, which has no other way to report. Reset it right before
// each sort to be measured.
size_t comparisons = 0;

int CountedCompare(const void *a, const void *b)
{
    comparisons++;
    return CompareValues(a, b);
}

TEST(ArraySort, SortsEveryPatternInLinearithmicComparisons)
{
    for (size_t n : {0u, 1u, 2u, 3u, 5u, 12u, 13u, 17u, 127u, 128u, 1000u, 50000u}) {
        ArrayPtr array = Make(std::vector<void *>(n, P(1)));
        for (const Pattern &pattern : kPatterns) {
            std::vector<void *> input = Generate(pattern, n);
            Refill(array.get(), input);
            comparisons = 0;
            ArraySort(array.get(), CountedCompare);
            std::vector<void *> expected = input;
            // Equal values are identical pointers here, so the order among equals cannot show and
            // any correct sort gives the same vector.
            std::sort(expected.begin(), expected.end(),
                      [](void *a, void *b) { return V(a) < V(b); });
            ASSERT_EQ(Elements(array.get()), expected) << pattern.name << ", n = " << n;
            // Adding 1 inside the logarithm keeps it defined for n = 0, and the 16 gives tiny
            // inputs some slack. For n = 50000 the bound is about 2.3 million, while comparing
            // every pair would take about 1.25 billion.
            double bound = 3.0 * static_cast<double>(n) * std::log2(static_cast<double>(n) + 1) + 16;
            EXPECT_LE(static_cast<double>(comparisons), bound) << pattern.name << ", n = " << n;
        }
    }
}

// McIlroy's adversary: it decides the order of elements only as the sort asks, always so
// as to make the pivot as bad as possible, which drives any plain quicksort quadratic.
class Adversary {
public:
    // Elements are the numbers 1 to n, used as indexes after subtracting 1. All of them start
    // undecided, marked by the value n, which is larger than any value handed out later.
    explicit Adversary(size_t n) : value_(n, n), gas_(n) {}

    static int Compare(const void *a, const void *b)
    {
        Adversary *self = current;
        self->count++;
        size_t x = V(a) - 1;
        size_t y = V(b) - 1;
        // When both elements are undecided, one must be fixed. It gets the next value counting up
        // from 0, above all fixed ones and below all undecided ones, so earlier answers stay true.
        // On the first call with elements 1 and 2, element 1 gets 0 and the result is -1.
        if (self->value_[x] == self->gas_ && self->value_[y] == self->gas_) {
            self->value_[x == self->candidate_ ? x : y] = self->solid_++;
        }
        // Remembers the element still undecided after this comparison as the likely pivot. If it
        // next meets another undecided element, it is the one fixed, at the low end, so
        // partitioning around it splits off little.
        if (self->value_[x] == self->gas_) {
            self->candidate_ = x;
        } else if (self->value_[y] == self->gas_) {
            self->candidate_ = y;
        }
        return self->value_[x] < self->value_[y] ? -1 : (self->value_[x] > self->value_[y]);
    }

    // Must point to a live adversary before Compare is called, both for the sort and for the order
    // check after it.
    static inline Adversary *current = nullptr;
    size_t count = 0;

private:
    std::vector<size_t> value_;
    size_t gas_;
    // The next value to hand out. It only rises, and a value once given to an element is not
    // changed.
    size_t solid_ = 0;
    size_t candidate_ = 0;
};

TEST(ArraySort, StaysLinearithmicAgainstAnAdversary)
{
    constexpr size_t n = 20000;
    std::vector<void *> input;
    for (size_t i = 0; i < n; i++) {
        input.push_back(P(i + 1));
    }
    ArrayPtr array = Make(input);
    Adversary adversary(n);
    Adversary::current = &adversary;
    ArraySort(array.get(), Adversary::Compare);
    // Read before the loop below, whose own calls to Compare add to the count. The bound is about
    // 1.14 million comparisons for 20000 elements, against about 200 million for all pairs.
    EXPECT_LE(static_cast<double>(adversary.count), 4.0 * n * std::log2(static_cast<double>(n)));
    for (size_t i = 1; i < n; i++) {
        // Asking the adversary again works because it keeps to the values fixed during the sort.
        ASSERT_LE(Adversary::Compare(ArrayGet(array.get(), i - 1), ArrayGet(array.get(), i)), 0)
            << i;
    }
}

// Starts at the largest address, and its partner at 0, so the first comparison sets both. They are
// reset for each pattern to keep one sort's depth out of the next.
uintptr_t lowestFrame = UINTPTR_MAX;
uintptr_t highestFrame = 0;

int FrameTrackingCompare(const void *a, const void *b)
{
    // The address of this function's own frame moves with the depth of the sort calling it. The
    // gap between the extremes is the stack used between the shallowest and deepest comparison,
    // whatever the test's own frames take.
    auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    lowestFrame = std::min(lowestFrame, frame);
    highestFrame = std::max(highestFrame, frame);
    return CompareValues(a, b);
}

TEST(ArraySort, KeepsTheStackShallow)
{
    constexpr size_t n = 1 << 16;
    ArrayPtr array = Make(std::vector<void *>(n, P(1)));
    for (const Pattern &pattern : kPatterns) {
        Refill(array.get(), Generate(pattern, n));
        lowestFrame = UINTPTR_MAX;
        highestFrame = 0;
        ArraySort(array.get(), FrameTrackingCompare);
        // Sixteen levels of a few hundred bytes each; a sort recursing once per element
        // would need megabytes.
        EXPECT_LT(highestFrame - lowestFrame, 64u * 1024u) << pattern.name;
        // Checking neighbours is enough to prove the order, and it avoids building and sorting a
        // second copy of 65536 elements for each pattern.
        for (size_t i = 1; i < n; i++) {
            ASSERT_LE(V(ArrayGet(array.get(), i - 1)), V(ArrayGet(array.get(), i)))
                << pattern.name;
        }
    }
}

TEST(ArraySort, SurvivesAnInconsistentComparison)
{
    // A fixed seed gives the same sequence of answers on each run, so a failure can be reproduced.
    std::mt19937 random(42);
    ArrayPtr array(ArrayCreate());
    for (uintptr_t i = 1; i <= 5000; i++) {
        ArrayAdd(array.get(), P(i));
    }
    static std::mt19937 *noise = &random;
    ArraySort(array.get(), [](const void *, const void *) {
        // Gives -1, 0 or 1 whatever the elements are. The remainder is converted to int before
        // subtracting, since unsigned 0 - 1 would wrap.
        return static_cast<int>((*noise)() % 3) - 1;
    });
    std::vector<void *> elements = Elements(array.get());
    // The order left by such a sort means nothing, so the pointers are sorted again. A lost
    // element or a duplicate then shows as a value differing from its position.
    std::sort(elements.begin(), elements.end());
    for (uintptr_t i = 1; i <= 5000; i++) {
        ASSERT_EQ(V(elements[i - 1]), i) << "every element is still there exactly once";
    }
}

TEST(ArrayUnique, KeepsOneOfEachGroupAndLeavesTheSourceAlone)
{
    const char *a1 = "a";
    std::string a2 = "a";  // equal text at another address
    const char *b1 = "b";
    std::string b2 = "b";
    const char *c = "c";
    ArrayPtr source = Make({const_cast<char *>(b1), const_cast<char *>(a1), b2.data(),
                            const_cast<char *>(c), a2.data()});
    std::vector<void *> before = Elements(source.get());
    ArrayPtr unique(ArrayUnique(source.get(), CompareTexts));
    ASSERT_NE(unique, nullptr);
    ASSERT_EQ(ArraySize(unique.get()), 3u);
    EXPECT_STREQ(static_cast<char *>(ArrayGet(unique.get(), 0)), "a");
    EXPECT_STREQ(static_cast<char *>(ArrayGet(unique.get(), 1)), "b");
    EXPECT_STREQ(static_cast<char *>(ArrayGet(unique.get(), 2)), "c");
    void *keptA = ArrayGet(unique.get(), 0);
    // Either of the two equal texts may be the one kept, so callers cannot count on getting the
    // first.
    EXPECT_TRUE(keptA == a1 || keptA == a2.data());
    // The source still reads b, a, b, c, a: the sorting that finds the duplicates must happen on a
    // copy.
    EXPECT_EQ(Elements(source.get()), before);
}

TEST(ArrayUnique, ResultIsSortedAndTrimmed)
{
    std::vector<void *> input;
    for (uintptr_t i = 0; i < 1000; i++) {
        // Spreads the values 1 to 37 over the input, so each occurs 27 times and the value 1 once
        // more.
        input.push_back(P(i % 37 + 1));
    }
    ArrayPtr source = Make(input);
    ArrayPtr unique(ArrayUnique(source.get(), CompareValues));
    std::vector<void *> expected;
    for (uintptr_t i = 1; i <= 37; i++) {
        expected.push_back(P(i));
    }
    EXPECT_EQ(Elements(unique.get()), expected);
    // Installed after the result exists, so the resizing done while building it is not recorded.
    ReallocationHook hook;
    ArrayAdd(unique.get(), P(99));
    // The block held exactly the 37 results, so one more element needs 37 + 16 = 53 slots. Spare
    // room left in it would have made this list empty.
    EXPECT_EQ(hook.sizes, std::vector<size_t>{(37 + 16) * sizeof(void *)})
        << "a trimmed result grows on the first addition";

    ArrayPtr empty(ArrayCreate());
    ArrayPtr none(ArrayUnique(empty.get(), CompareValues));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(ArraySize(none.get()), 0u);
    EXPECT_EQ(ArrayUnique(source.get(), nullptr), nullptr);
}

TEST(ArrayUnique, OneElementIsCopiedWithoutComparing)
{
    ArrayPtr one = Make(Values({5}));
    // A single element has nothing to be compared with, so a call to this function is reported as
    // a failure. It returns 0 just to satisfy the signature.
    ArrayPtr unique(ArrayUnique(one.get(), [](const void *, const void *) -> int {
        ADD_FAILURE() << "compared";
        return 0;
    }));
    EXPECT_EQ(Elements(unique.get()), Values({5}));
    EXPECT_NE(unique.get(), one.get());
}

TEST(ArrayReverse, MakesAReversedCopy)
{
    ArrayPtr source = Make(Values({1, 2, 3}));
    ArrayPtr reversed(ArrayReverse(source.get()));
    EXPECT_EQ(Elements(reversed.get()), Values({3, 2, 1}));
    EXPECT_EQ(Elements(source.get()), Values({1, 2, 3}));
    // The copy must be an ordinary growable Array: the new element goes to its end, not to the
    // front.
    EXPECT_TRUE(ArrayAdd(reversed.get(), P(4)));
    EXPECT_EQ(Elements(reversed.get()), Values({3, 2, 1, 4}));

    ArrayPtr empty(ArrayCreate());
    ArrayPtr reversedEmpty(ArrayReverse(empty.get()));
    ASSERT_NE(reversedEmpty, nullptr);
    // Even an empty source must give a separate Array, since both are freed by their owners here.
    EXPECT_NE(reversedEmpty.get(), empty.get());
    EXPECT_EQ(ArraySize(reversedEmpty.get()), 0u);
}

TEST(ArrayDuplicate, SharesElementsNotStorage)
{
    ArrayPtr source = Make(Values({1, 2, 3}));
    ArrayPtr copy(ArrayDuplicate(source.get()));
    EXPECT_EQ(Elements(copy.get()), Values({1, 2, 3}));
    // One replaced slot and one addition on the copy would show in the source if the two shared an
    // entries block.
    ArraySet(copy.get(), 0, P(9));
    ArrayAdd(copy.get(), P(4));
    EXPECT_EQ(Elements(source.get()), Values({1, 2, 3}));
    EXPECT_EQ(Elements(copy.get()), Values({9, 2, 3, 4}));

    ArrayPtr empty(ArrayCreate());
    ArrayPtr emptyCopy(ArrayDuplicate(empty.get()));
    ASSERT_NE(emptyCopy, nullptr);
    EXPECT_TRUE(ArrayAdd(emptyCopy.get(), P(1)));
}

TEST(ArrayFromVarArgs, TakesCountPointersInOrder)
{
    char x = 'x';
    char y = 'y';
    char z = 'z';
    ArrayPtr array(FromArgs(3, &x, &y, &z));
    EXPECT_EQ(Elements(array.get()), (std::vector<void *>{&x, &y, &z}));
    // A count of 0 is valid and gives an empty Array that can still grow, not null.
    ArrayPtr empty(FromArgs(0));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(ArraySize(empty.get()), 0u);
    EXPECT_TRUE(ArrayAdd(empty.get(), &x));
    EXPECT_EQ(Elements(empty.get()), (std::vector<void *>{&x}));
}

TEST(ArrayChaos, BuildersReportExhaustionAndLeakNothing)
{
    // The callback returns true when all its steps succeeded and false when one reported
    // exhaustion. The owning pointers release whatever was built on each way out, so an early
    // return leaks nothing.
    ExpectAllocationFailuresHandled([] {
        ArrayPtr array(ArrayCreate());
        if (!array) {
            return false;
        }
        // Counts down to 1 and stops at 0, which an unsigned counter can reach without wrapping.
        // The remainder yields just the values 1 to 13, hence the 13 unique elements below.
        for (uintptr_t i = 40; i >= 1; i--) {
            if (!ArrayAdd(array.get(), P(i % 13 + 1))) {
                // When the addition for i fails, 40 - i elements are already stored. If the 17th
                // fails, i is 24 and the size must still be 16.
                EXPECT_EQ(ArraySize(array.get()), 40 - i);
                return false;
            }
        }
        ArrayPtr copy(ArrayDuplicate(array.get()));
        ArrayPtr reversed(ArrayReverse(array.get()));
        ArrayPtr unique(ArrayUnique(array.get(), CompareValues));
        ArrayPtr args(FromArgs(2, P(1), P(2)));
        // All four builders run before the check, so each one is called even when an earlier one
        // has failed.
        if (!copy || !reversed || !unique || !args) {
            return false;
        }
        EXPECT_EQ(ArraySize(unique.get()), 13u);
        EXPECT_EQ(ArrayGet(reversed.get(), 0), ArrayGet(array.get(), 39));
        // A failed trim counts as reported exhaustion, but the copy must still hold its 40
        // elements.
        if (!ArrayTrim(copy.get())) {
            EXPECT_EQ(ArraySize(copy.get()), 40u);
            return false;
        }
        return true;
    });
}

}  // namespace
