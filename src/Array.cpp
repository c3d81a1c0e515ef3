// The growable pointer array and its sort.
#include <Fendralix/Array.h>
#include <Fendralix/Memory.h>

#include "internal/Array.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

struct Array {
    void **entries;
    size_t capacity;  // slots the entries block is counted to hold
    size_t size;
    uint32_t flags;   // kRecordInside, kEntriesInside
};

namespace {

// The record lies inside a block of someone else's (a JSON value's), which releases it.
constexpr uint32_t kRecordInside = 1;
// The entries follow the record in its block until they first need more room.
constexpr uint32_t kEntriesInside = 2;

constexpr size_t kInitialCapacity = 16;
constexpr size_t kGrowth = 16;
constexpr size_t kMaxSlots = SIZE_MAX / sizeof(void *);

// A record with an entries block of room slots (zero-filled); size and capacity are left
// for the caller to set. Null when either allocation fails.
Array *NewArray(size_t room)
{
    if (room > kMaxSlots) {
        return nullptr;
    }
    auto *array = static_cast<Array *>(FX_ALLOC(sizeof(Array)));
    if (!array) {
        return nullptr;
    }
    array->entries = static_cast<void **>(FX_ALLOC(room * sizeof(void *)));
    if (!array->entries) {
        FX_FREE(array);
        return nullptr;
    }
    array->flags = 0;
    return array;
}

// Resizes the entries block to slots; the Array is unchanged when that fails.
bool Resize(Array *array, size_t slots)
{
    if (slots > kMaxSlots) {
        return false;
    }
    void **entries;
    if (array->flags & kEntriesInside) {
        // Entries built in with the record stay there while they fit, and move to a block
        // of their own when they need more room.
        if (slots <= array->capacity) {
            array->capacity = slots;
            return true;
        }
        entries = static_cast<void **>(FX_ALLOC(slots * sizeof(void *)));
        if (!entries) {
            return false;
        }
        memcpy(entries, array->entries, array->size * sizeof(void *));
        array->flags &= ~kEntriesInside;
    } else {
        entries = static_cast<void **>(FX_REALLOC(array->entries, slots * sizeof(void *)));
        if (!entries) {
            return false;
        }
    }
    array->entries = entries;
    array->capacity = slots;
    return true;
}

// The sort: introsort over Bentley-McIlroy three-way partitions. Runs of equal elements
// are gathered around the pivot and never looked at again, the smaller side is sorted by
// recursion and the larger by the loop (so the stack stays O(log n)), and a range that
// keeps partitioning badly falls back to heapsort, which bounds the time at O(n log n)
// even against an adversarial comparison.
class Sorter {
public:
    explicit Sorter(ArrayCompareFunction compare) : compare_(compare) {}

    void Sort(void **a, size_t n)
    {
        if (n < 2 || AlreadyOrdered(a, n)) {
            return;
        }
        unsigned depth = 0;
        for (size_t m = n; m > 1; m >>= 1) {
            depth += 2;
        }
        Introsort(a, n, depth);
    }

private:
    static constexpr size_t kInsertionMax = 12;
    static constexpr size_t kNintherMin = 128;

    bool Less(const void *x, const void *y) const { return compare_(x, y) < 0; }

    // Handles input that is already ascending, or descending, in one linear pass.
    bool AlreadyOrdered(void **a, size_t n) const
    {
        size_t i = 1;
        while (i < n && compare_(a[i - 1], a[i]) <= 0) {
            i++;
        }
        if (i == n) {
            return true;
        }
        if (i > 1) {
            return false;
        }
        while (i < n && compare_(a[i - 1], a[i]) >= 0) {
            i++;
        }
        if (i < n) {
            return false;
        }
        for (size_t low = 0, high = n - 1; low < high; low++, high--) {
            std::swap(a[low], a[high]);
        }
        return true;
    }

    void Introsort(void **a, size_t n, unsigned depth) const
    {
        while (n > kInsertionMax) {
            if (depth == 0) {
                HeapSort(a, n);
                return;
            }
            depth--;
            size_t less;
            size_t greater;
            Partition(a, n, &less, &greater);
            void **right = a + (n - greater);
            if (less < greater) {
                Introsort(a, less, depth);
                a = right;
                n = greater;
            } else {
                Introsort(right, greater, depth);
                n = less;
            }
        }
        InsertionSort(a, n);
    }

    size_t Median(void **a, size_t i, size_t j, size_t k) const
    {
        if (Less(a[i], a[j])) {
            return Less(a[j], a[k]) ? j : (Less(a[i], a[k]) ? k : i);
        }
        return Less(a[k], a[j]) ? j : (Less(a[k], a[i]) ? k : i);
    }

    // Splits a[0, n) into [less than pivot | equal | greater than pivot] and reports the
    // sizes of the outer two; the equal run in the middle is in its final place.
    void Partition(void **a, size_t n, size_t *lessCount, size_t *greaterCount) const
    {
        size_t mid = n / 2;
        size_t pivotAt;
        if (n >= kNintherMin) {
            size_t s = n / 8;
            pivotAt = Median(a, Median(a, 0, s, 2 * s), Median(a, mid - s, mid, mid + s),
                             Median(a, n - 1 - 2 * s, n - 1 - s, n - 1));
        } else {
            pivotAt = Median(a, 0, mid, n - 1);
        }
        std::swap(a[0], a[pivotAt]);
        void *pivot = a[0];

        // Invariant: [0, pa) equal, [pa, pb) less, (pc, pd] greater, (pd, n) equal.
        size_t pa = 1;
        size_t pb = 1;
        size_t pc = n - 1;
        size_t pd = n - 1;
        for (;;) {
            int order;
            while (pb <= pc && (order = compare_(a[pb], pivot)) <= 0) {
                if (order == 0) {
                    std::swap(a[pa++], a[pb]);
                }
                pb++;
            }
            while (pb <= pc && (order = compare_(a[pc], pivot)) >= 0) {
                if (order == 0) {
                    std::swap(a[pc], a[pd--]);
                }
                pc--;
            }
            if (pb > pc) {
                break;
            }
            std::swap(a[pb++], a[pc--]);
        }
        size_t less = pb - pa;
        size_t greater = pd - pc;
        SwapBlocks(a, a + pb - std::min(pa, less), std::min(pa, less));
        SwapBlocks(a + pb, a + n - std::min(greater, n - 1 - pd), std::min(greater, n - 1 - pd));
        *lessCount = less;
        *greaterCount = greater;
    }

    static void SwapBlocks(void **x, void **y, size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            std::swap(x[i], y[i]);
        }
    }

    void InsertionSort(void **a, size_t n) const
    {
        for (size_t i = 1; i < n; i++) {
            void *item = a[i];
            size_t j = i;
            for (; j > 0 && Less(item, a[j - 1]); j--) {
                a[j] = a[j - 1];
            }
            a[j] = item;
        }
    }

    void SiftDown(void **a, size_t root, size_t n) const
    {
        void *item = a[root];
        for (;;) {
            size_t child = 2 * root + 1;
            if (child >= n) {
                break;
            }
            if (child + 1 < n && Less(a[child], a[child + 1])) {
                child++;
            }
            if (!Less(item, a[child])) {
                break;
            }
            a[root] = a[child];
            root = child;
        }
        a[root] = item;
    }

    void HeapSort(void **a, size_t n) const
    {
        for (size_t i = n / 2; i-- > 0;) {
            SiftDown(a, i, n);
        }
        for (size_t end = n - 1; end > 0; end--) {
            std::swap(a[0], a[end]);
            SiftDown(a, 0, end);
        }
    }

    ArrayCompareFunction compare_;
};

}  // namespace

namespace fendralix::internal {

Array *ArrayFromElements(void *const *elements, size_t count)
{
    // The room ArrayAdd would have grown to: the first 16 slots, then steps of 16.
    size_t room = count <= kInitialCapacity ? kInitialCapacity
                                            : count + (kGrowth - count % kGrowth) % kGrowth;
    if (room < count) {
        return nullptr;
    }
    Array *array = NewArray(room);
    if (!array) {
        return nullptr;
    }
    array->capacity = room;
    array->size = count;
    if (count) {
        memcpy(array->entries, elements, count * sizeof(void *));
    }
    return array;
}

std::span<void *> ArrayElements(Array *array)
{
    return array ? std::span<void *>(array->entries, array->size) : std::span<void *>();
}

void ArrayTruncate(Array *array, size_t size)
{
    if (array && size < array->size) {
        array->size = size;
    }
}

void *ArrayPop(Array *array) { return array->size ? array->entries[--array->size] : nullptr; }

size_t ArrayBuiltSize(size_t count) { return sizeof(Array) + count * sizeof(void *); }

Array *ArrayBuildIn(void *memory, void *const *elements, size_t count)
{
    auto *array = static_cast<Array *>(memory);
    array->entries = reinterpret_cast<void **>(array + 1);
    array->capacity = count;
    array->size = count;
    array->flags = kRecordInside | kEntriesInside;
    if (count) {
        memcpy(array->entries, elements, count * sizeof(void *));
    }
    return array;
}

}  // namespace fendralix::internal

extern "C" {

Array *ArrayCreate(void)
{
    Array *array = NewArray(kInitialCapacity);
    if (array) {
        array->capacity = kInitialCapacity;
        array->size = 0;
    }
    return array;
}

void ArrayFree(Array *array)
{
    if (!array) {
        return;
    }
    if (!(array->flags & kEntriesInside)) {
        FX_FREE(array->entries);
    }
    if (!(array->flags & kRecordInside)) {
        FX_FREE(array);
    }
}

size_t ArraySize(const Array *array) { return array ? array->size : 0; }

void *ArrayGet(const Array *array, size_t index)
{
    return array && index < array->size ? array->entries[index] : nullptr;
}

int ArrayInsert(Array *array, size_t index, void *element)
{
    if (!array || !element || index > array->size) {
        return 0;
    }
    if (array->size >= array->capacity) {
        if (array->capacity > kMaxSlots - kGrowth || !Resize(array, array->capacity + kGrowth)) {
            return 0;
        }
    }
    memmove(array->entries + index + 1, array->entries + index,
            (array->size - index) * sizeof(void *));
    array->entries[index] = element;
    array->size++;
    return 1;
}

int ArrayAdd(Array *array, void *element)
{
    return array ? ArrayInsert(array, array->size, element) : 0;
}

void *ArraySet(Array *array, size_t index, void *element)
{
    if (!element) {
        return ArrayDelete(array, index);
    }
    if (!array || index >= array->size) {
        return nullptr;
    }
    return std::exchange(array->entries[index], element);
}

void *ArrayDelete(Array *array, size_t index)
{
    if (!array || index >= array->size) {
        return nullptr;
    }
    void *element = array->entries[index];
    memmove(array->entries + index, array->entries + index + 1,
            (array->size - index - 1) * sizeof(void *));
    array->size--;
    return element;
}

int ArrayTrim(Array *array) { return array && Resize(array, array->size) ? 1 : 0; }

void ArraySort(Array *array, ArrayCompareFunction compare)
{
    if (array && compare) {
        Sorter(compare).Sort(array->entries, array->size);
    }
}

Array *ArrayUnique(const Array *array, ArrayCompareFunction compare)
{
    if (!array || !compare) {
        return nullptr;
    }
    Array *unique = ArrayDuplicate(array);
    if (!unique || unique->size == 1) {
        return unique;
    }
    ArraySort(unique, compare);
    // Keep the first of each run of equal elements, comparing with the last one kept.
    size_t kept = unique->size ? 1 : 0;
    for (size_t i = 1; i < unique->size; i++) {
        if (compare(unique->entries[i], unique->entries[kept - 1]) != 0) {
            unique->entries[kept++] = unique->entries[i];
        }
    }
    unique->size = kept;
    // A failed trim only leaves spare room: the result is complete either way.
    ArrayTrim(unique);
    return unique;
}

Array *ArrayReverse(const Array *array)
{
    if (!array) {
        return nullptr;
    }
    if (array->size == 0) {
        return ArrayCreate();
    }
    Array *reversed = NewArray(array->size);
    if (!reversed) {
        return nullptr;
    }
    reversed->size = reversed->capacity = array->size;
    for (size_t k = 0; k < array->size; k++) {
        reversed->entries[k] = array->entries[array->size - 1 - k];
    }
    return reversed;
}

Array *ArrayDuplicate(const Array *array)
{
    if (!array) {
        return nullptr;
    }
    Array *copy = NewArray(array->capacity);
    if (!copy) {
        return nullptr;
    }
    copy->size = copy->capacity = array->size;
    if (array->size) {
        memcpy(copy->entries, array->entries, array->size * sizeof(void *));
    }
    return copy;
}

Array *ArrayFromVarArgs(size_t count, va_list args)
{
    Array *array = NewArray(count);
    if (!array) {
        return nullptr;
    }
    array->size = array->capacity = count;
    for (size_t i = 0; i < count; i++) {
        array->entries[i] = va_arg(args, void *);
    }
    return array;
}

}  // extern "C"
