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
// A page that empties stays with its heap while it is the only one of its class, or while
// the heap's reserve of a few empty pages has room; any other empty page is shared by all
// heaps, and after a short delay its memory goes back to the system. A background thread, the
// reclaimer, gives that memory back, and also tidies heaps whose threads have gone idle or
// ended: it returns their last pages of each class and the pages that other threads emptied.
//
// The registry lock (below) still orders everything a thread does not do alone: heaps are
// made and handed over under it, and whoever walks or empties the registry, or changes the
// hook, or tidies an idle heap, holds it and stops the world: every thread in the middle of
// an operation finishes it, and every later one waits for the lock.
#pragma once

#include "Memory/Block.hpp"
#include "internal/RecursiveLock.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

// Sanitizer builds: the thread sanitizer cannot see the kernel's barrier, and the leak
// checker must be told about memory we map ourselves.
#if defined(__SANITIZE_THREAD__)
#define FX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FX_THREAD_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define FX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FX_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef FX_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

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
// Slot sizes: every multiple of 16 from 48 to 1024, then eight steps per doubling up to
// 16 KiB, then the largest slots that fit three, two and one to a page.
constexpr unsigned kLinearClasses = (1024 - 48) / 16 + 1;
constexpr size_t kDoublingMax = 16384;
constexpr unsigned kDoublingClasses = 4 * 8;
constexpr size_t kTailSlots[] = {18432, 20480, (kPageSize - kSlotStart) / 3 / 16 * 16,
                                 (kPageSize - kSlotStart) / 2 / 16 * 16,
                                 (kPageSize - kSlotStart) / 16 * 16};
constexpr unsigned kTailClasses = sizeof(kTailSlots) / sizeof(kTailSlots[0]);
constexpr unsigned kClassCount = kLinearClasses + kDoublingClasses + kTailClasses;
constexpr size_t kSmallSlotMax = kTailSlots[kTailClasses - 1];
// The largest rounded size a slot holds; larger blocks have mappings of their own.
constexpr size_t kSmallRoundedMax = kSmallSlotMax - kSlotOverhead;

// The size class of a slot that holds rounded bytes (at most kSmallRoundedMax).
constexpr unsigned ClassOf(size_t rounded)
{
    size_t needed = rounded + kSlotOverhead;
    if (needed <= 1024) [[likely]] {
        return static_cast<unsigned>((needed + 15) / 16 - 3);
    }
    if (needed <= kDoublingMax) [[likely]] {
        unsigned doubling = static_cast<unsigned>(63 - __builtin_clzll((needed - 1) >> 10));
        size_t base = size_t{1024} << doubling;
        size_t step = size_t{128} << doubling;
        return kLinearClasses + doubling * 8 +
               static_cast<unsigned>((needed - base + step - 1) / step) - 1;
    }
    unsigned tail = 0;
    while (kTailSlots[tail] < needed) {
        tail++;
    }
    return kLinearClasses + kDoublingClasses + tail;
}

struct Heap;

// A released slot: the head guard stays in place (released), the next link follows it.
struct FreeSlot {
    uint64_t headGuard;
    FreeSlot *next;
};

// The remote list of a page whose owner has used up every slot and waits for a remote
// release: the releaser that replaces the mark hands the page to its owner's reclaim stack.
constexpr uintptr_t kFullMark = 1;

// Pages change hands between heaps, so neighbouring descriptors may belong to different
// threads: each has cache lines of its own, and what the owner touches on every operation
// lies in the first.
struct alignas(64) Page {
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
    // The owner found its full mark replaced: the page is on its way to the reclaim stack,
    // and must not change hands before it gets there.
    bool awaitingPush;
    // Released by other threads: a FreeSlot list, or kFullMark.
    std::atomic<uintptr_t> remote;
    // The owner. It changes only while the page is empty, between heaps, under the lock of
    // the shared pages; whoever holds a live block of the page reads it.
    Heap *heap;
    Page *next;  // in the queue, the heap's reserve or the shared pages
    Page *prev;
    Page *nextReclaim;
    uint64_t retiredAt;  // milliseconds; when it was shared
};

struct Segment {
    Heap *heap;  // the heap that made it, which takes its unused pages
    Segment *next;  // every segment ever made
    uint64_t unused;  // pages never handed out, one bit each (page 0 holds this header)
    Page pages[kPagesPerSegment];
};

static_assert(sizeof(Segment) <= kPageSize);
static_assert(offsetof(Page, heap) + sizeof(Heap *) <= 64);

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
    Page *reserve = nullptr;     // empty pages kept for reuse, most recent first
    uint32_t reserveCount = 0;
    // Under the registry lock: a heap whose thread has ended (or the shared one) keeps no
    // reserve, and the reclaimer tidies it without stopping the world.
    bool orphaned = false;
    uint64_t seenActivity = 0;  // the reclaimer's: the counters when it last looked
    Heap *next = nullptr;        // every heap ever made
    Heap *nextOrphan = nullptr;
    // Written by other threads, on a line of their own.
    alignas(64) std::atomic<Page *> reclaim{nullptr};  // full pages that remote releases made room in
    // The heap may hold empty pages that only a tidy finds: its last page of a class, or
    // pages that other threads emptied.
    std::atomic<bool> untidy{false};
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

// The reclaimer: started with the registry (and by the first heap), stopped around a fork
// and when the registry ends. Without it, emptied pages go back from the allocation paths.
void StartReclaimer();
void StopReclaimer();

// Large blocks have mappings of their own, whole system pages.
constexpr size_t kSystemPage = 4096;

struct Mapping {
    void *memory = nullptr;
    size_t length = 0;
};

// A fresh, zero-filled mapping; null when the system refuses.
void *MapLarge(size_t length);
// Gives a mapping back (none: nothing).
void UnmapLarge(Mapping mapping);

// The mappings of released large blocks wait a moment for the next large block of about
// their size, since touching fresh pages costs a fault each, far more than clearing used
// ones; the reclaimer gives them back after the delay. Caller holds the registry lock.
//
// A spare of at least length bytes, cut to length, with stale contents; null when none fits.
void *TakeSpareMapping(size_t length);
// Keeps a released block's mapping as a spare; the result is a mapping to give back once the
// lock is released (this one, or an older spare that makes room), or none.
Mapping KeepSpareMapping(Mapping mapping);

// With the world stopped: calls visit for every live small block.
void WalkSmall(void (*visit)(MemoryInfo *info, void *context), void *context);
// With the world stopped: releases every small block.
void ReleaseAllSmall();
// With the world stopped: the totals of every heap.
void SumHeaps(uint64_t *bytes, uint64_t *blocks);

}  // namespace fendralix::internal
