// Small tracked blocks: size-classed pages, owned by the heap of the thread that took them.
// Private to the Memory family.
//
// Memory comes from the system in segments of 4 MiB, aligned to their size and cut into
// pages of 64 KiB; each page holds slots of one size. A thread allocates and releases its own
// blocks without a lock or an atomic read-modify-write: its heap is its own, and a block
// released by another thread goes onto its page's list of remote releases, which the owner
// takes back when it runs short. A global map of the segments tells a pointer into them
// from any other, without reading memory that is not ours.
//
// The registry lock (below) still orders everything a thread does not do alone: heaps are
// made and handed over under it, and whoever walks or empties the registry, or changes the
// hook, holds it and stops the world: every thread in the middle of an operation finishes
// it, and every later one waits for the lock.
#pragma once

#include "Memory/Block.hpp"
#include "internal/RecursiveLock.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace fendralix::internal {

constexpr unsigned kSegmentShift = 22;
constexpr size_t kSegmentSize = size_t{1} << kSegmentShift;
constexpr unsigned kPageShift = 16;
constexpr size_t kPageSize = size_t{1} << kPageShift;
constexpr size_t kPagesPerSegment = kSegmentSize / kPageSize;
// A page's first slot starts 8 bytes in, so that the user areas behind 40-byte records fall
// on 16-byte boundaries; slot sizes are multiples of 16.
constexpr size_t kSlotStart = 8;
constexpr size_t kSlotOverhead = sizeof(MemoryInfo) + kGuardSize;
constexpr size_t kSmallSlotMax = 16384;
// The largest rounded size a slot holds.
constexpr size_t kSmallRoundedMax = kSmallSlotMax - kSlotOverhead;
// Slot sizes: every multiple of 16 from 48 to 1024, then eight steps per doubling.
constexpr unsigned kLinearClasses = (1024 - 48) / 16 + 1;
constexpr unsigned kClassCount = kLinearClasses + 4 * 8;

// The size class of a slot that holds rounded bytes (at most kSmallRoundedMax).
constexpr unsigned ClassOf(size_t rounded)
{
    size_t needed = rounded + kSlotOverhead;
    if (needed <= 1024) [[likely]] {
        return static_cast<unsigned>((needed + 15) / 16 - 3);
    }
    unsigned doubling = static_cast<unsigned>(63 - __builtin_clzll((needed - 1) >> 10));
    size_t base = size_t{1024} << doubling;
    size_t step = size_t{128} << doubling;
    return kLinearClasses + doubling * 8 +
           static_cast<unsigned>((needed - base + step - 1) / step) - 1;
}

struct Heap;

// A released slot: the head guard stays in place (released), the next link follows it.
struct FreeSlot {
    uint64_t headGuard;
    FreeSlot *next;
};

struct Page {
    FreeSlot *free;  // released by the owner, or taken back from remote
    unsigned char *start;  // the first slot
    // Slot size in the low half, the reciprocal that divides by it in the high half; 0 while
    // the page holds no slots. One word, so that a reader sees both of one layout.
    std::atomic<uint64_t> layout;
    std::atomic<uint32_t> carved;  // slots handed out at least once, from the start
    uint32_t capacity;
    uint32_t used;        // slots out, as far as the owner knows
    uint16_t sizeClass;
    bool freshBeyond;     // the slots not carved yet are zero-filled
    bool queued;          // in its heap's queue for its class
    std::atomic<bool> full;       // out of the queue: a remote release must tell the owner
    std::atomic<bool> reclaiming;  // on its heap's reclaim stack
    std::atomic<FreeSlot *> remote;  // released by other threads
    Heap *heap;
    Page *next;  // in the queue, or among the heap's retired pages
    Page *prev;
    Page *nextReclaim;
    uint64_t retiredAt;  // milliseconds
};

struct Segment {
    Heap *heap;
    Segment *next;  // every segment ever made
    uint64_t unused;  // pages not handed out, one bit each (page 0 holds this header)
    Page pages[kPagesPerSegment];
};

static_assert(sizeof(Segment) <= kPageSize);

struct Heap {
    std::atomic<uint32_t> busy{0};  // set for the length of one operation
    uint64_t lastStamp = 0;
    Page *queues[kClassCount] = {};
    // What this heap's thread made and released, in requested bytes and blocks; the sums
    // over every heap are the registry's totals.
    uint64_t madeBytes = 0;
    uint64_t releasedBytes = 0;
    uint64_t madeBlocks = 0;
    uint64_t releasedBlocks = 0;
    Segment *segment = nullptr;  // where new pages come from
    Page *retired = nullptr;     // empty pages kept for reuse, most recent first
    Page *oldestRetired = nullptr;
    std::atomic<Page *> reclaim{nullptr};  // full pages that remote releases made room in
    Heap *next = nullptr;                  // every heap ever made
    Heap *nextOrphan = nullptr;
};

// The one lock of the registry.
extern RecursiveLock registryLock;

// Nonzero while ordinary operations cannot run alone: the world is stopped, or a hook that
// hears of them is installed.
constexpr uint32_t kWorldStopped = 1;
constexpr uint32_t kWorldHooked = 2;
extern std::atomic<uint32_t> worldMode;
extern std::atomic<bool> asymmetricEntry;

extern constinit thread_local Heap *threadHeap __attribute__((tls_model("initial-exec")));

// The calling thread's heap, made or handed over on first use; null when memory for one is
// exhausted or the thread is past its exit. Caller holds the registry lock.
Heap *AdoptHeap();
// The heap of the threads that have none (being past their exit): used under the lock.
Heap *SharedHeap();

// Marks the heap busy for one operation; false, and nothing marked, when the world does not
// let operations run alone.
inline bool EnterAlone(Heap *heap)
{
    if (asymmetricEntry.load(std::memory_order_relaxed)) {
        // Whoever stops the world makes every running thread pass a full barrier first.
        heap->busy.store(1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (worldMode.load(std::memory_order_relaxed) == 0) [[likely]] {
            return true;
        }
    } else {
        heap->busy.exchange(1, std::memory_order_seq_cst);
        if (worldMode.load(std::memory_order_seq_cst) == 0) {
            return true;
        }
    }
    heap->busy.store(0, std::memory_order_release);
    return false;
}

inline void LeaveAlone(Heap *heap) { heap->busy.store(0, std::memory_order_release); }

// One operation of the calling thread on its own heap, unless the world is stopped or hooked.
class AloneScope {
public:
    AloneScope() : heap_(threadHeap)
    {
        if (heap_ && !EnterAlone(heap_)) {
            heap_ = nullptr;
        }
    }
    ~AloneScope()
    {
        if (heap_) {
            LeaveAlone(heap_);
        }
    }
    AloneScope(const AloneScope &) = delete;
    AloneScope &operator=(const AloneScope &) = delete;

    // The heap to work on; null: take the lock instead.
    Heap *heap() const { return heap_; }

private:
    Heap *heap_;
};

// Stopping the world: caller holds the registry lock. Nested stops are counted.
void StopWorld();
void ResumeWorld();

// Sets whether ordinary operations must take the lock to be heard of. Caller holds the lock.
void SetWorldHooked(bool hooked);

// A stamp larger than any this heap gave before, and than any another thread gave before an
// operation that happened before this one.
uint64_t NextStamp(Heap *heap);

// Takes a slot of the class from the heap; null when memory is exhausted. *fresh tells that
// its user area and guard are zero-filled.
MemoryInfo *TakeSlowly(Heap *heap, unsigned sizeClass, bool *fresh);

inline MemoryInfo *TakeSlot(Heap *heap, unsigned sizeClass, bool *fresh)
{
    if (Page *page = heap->queues[sizeClass]) [[likely]] {
        if (FreeSlot *slot = page->free) {
            page->free = slot->next;
            page->used++;
            *fresh = false;
            return reinterpret_cast<MemoryInfo *>(slot);
        }
        uint32_t carved = page->carved.load(std::memory_order_relaxed);
        if (carved < page->capacity) {
            uint32_t size = static_cast<uint32_t>(page->layout.load(std::memory_order_relaxed));
            page->carved.store(carved + 1, std::memory_order_relaxed);
            page->used++;
            *fresh = page->freshBeyond;
            return reinterpret_cast<MemoryInfo *>(page->start + size_t{carved} * size);
        }
    }
    return TakeSlowly(heap, sizeClass, fresh);
}

// The segment map: whether an address lies in one of our segments.
extern std::atomic<std::atomic<uint64_t> *> segmentMap;
constexpr unsigned kAddressBits = 47;

inline Page *PageOf(const void *address)
{
    return &reinterpret_cast<Segment *>(reinterpret_cast<uintptr_t>(address) &
                                        ~(kSegmentSize - 1))
                ->pages[(reinterpret_cast<uintptr_t>(address) >> kPageShift) &
                        (kPagesPerSegment - 1)];
}

// The record of the live small block whose user area starts at user, or null. Reads only
// the segment map, our own pages' descriptors and, for an address that lies where a user
// area starts, the head guard in front of it.
inline MemoryInfo *FindSmall(const void *user)
{
    auto address = reinterpret_cast<uintptr_t>(user);
    std::atomic<uint64_t> *map = segmentMap.load(std::memory_order_acquire);
    if (!map || (address >> kAddressBits) != 0) {
        return nullptr;
    }
    uintptr_t segment = address >> kSegmentShift;
    if (!(map[segment >> 6].load(std::memory_order_relaxed) & (uint64_t{1} << (segment & 63)))) {
        return nullptr;
    }
    size_t offset = address & (kPageSize - 1);
    if (offset < kSlotStart + sizeof(MemoryInfo)) {
        return nullptr;  // page 0 of a segment holds no slots and fails below as well
    }
    Page *page = PageOf(user);
    uint64_t layout = page->layout.load(std::memory_order_relaxed);
    if (!layout) {
        return nullptr;
    }
    offset -= kSlotStart + sizeof(MemoryInfo);
    auto size = static_cast<uint32_t>(layout);
    size_t index = (offset * (layout >> 32)) >> 32;
    if (index * size != offset || index >= page->carved.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    MemoryInfo *info = RecordOf(const_cast<void *>(user));
    return LoadHeadGuard(info) == kLiveGuard ? info : nullptr;
}

// The slot size of a small block's page.
inline size_t SlotSizeOf(MemoryInfo *info)
{
    return static_cast<uint32_t>(PageOf(info)->layout.load(std::memory_order_relaxed));
}

// Returns a page that gained room to its queue, or retires it when it holds nothing.
void PageChanged(Heap *heap, Page *page);
// A release into a page of another heap.
void ReleaseRemote(Page *page, FreeSlot *slot);

// Releases the slot of a live small block (the head guard is written here).
inline void ReleaseSlot(Heap *heap, MemoryInfo *info)
{
    StoreHeadGuard(info, kReleasedGuard);
    Page *page = PageOf(info);
    auto *slot = reinterpret_cast<FreeSlot *>(info);
    if (page->heap != heap) {
        ReleaseRemote(page, slot);
        return;
    }
    slot->next = page->free;
    page->free = slot;
    if (--page->used == 0 || !page->queued) [[unlikely]] {
        PageChanged(heap, page);
    }
}

// With the world stopped: calls visit for every live small block.
void WalkSmall(void (*visit)(MemoryInfo *info, void *context), void *context);
// With the world stopped: releases every small block.
void ReleaseAllSmall();
// With the world stopped: the totals of every heap.
void SumHeaps(uint64_t *bytes, uint64_t *blocks);

}  // namespace fendralix::internal
