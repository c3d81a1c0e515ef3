// Size-classed pages for small tracked blocks, the heaps that own them, and stopping the
// world for the registry's walks.
#include "Memory/Heap.hpp"

#include <cerrno>
#include <climits>
#include <cpuid.h>
#include <ctime>
#include <linux/membarrier.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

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

RecursiveLock registryLock;
std::atomic<uint32_t> worldMode{0};
std::atomic<bool> asymmetricEntry{false};
constinit thread_local Heap *threadHeap __attribute__((tls_model("initial-exec"))) = nullptr;
std::atomic<std::atomic<uint64_t> *> segmentMap{nullptr};

namespace {

// The slot size of every class.
constexpr auto kSlotSizes = [] {
    struct Table {
        uint32_t sizes[kClassCount];
    } table{};
    unsigned c = 0;
    for (uint32_t size = 48; size <= 1024; size += 16) {
        table.sizes[c++] = size;
    }
    for (uint32_t base = 1024; base < kSmallSlotMax; base *= 2) {
        for (uint32_t step = 1; step <= 8; step++) {
            table.sizes[c++] = base + step * (base / 8);
        }
    }
    return table;
}();
static_assert(kSlotSizes.sizes[kClassCount - 1] == kSmallSlotMax);

// Every class holds the sizes ClassOf gives it, and no smaller class would.
constexpr bool ClassesAgree()
{
    for (size_t rounded = 0; rounded <= kSmallRoundedMax; rounded += 8) {
        unsigned c = ClassOf(rounded);
        if (c >= kClassCount || kSlotSizes.sizes[c] < rounded + kSlotOverhead ||
            (c > 0 && kSlotSizes.sizes[c - 1] >= rounded + kSlotOverhead) ||
            kSlotSizes.sizes[c] % 16 != 0) {
            return false;
        }
    }
    return true;
}
static_assert(ClassesAgree());

// Pages left empty stay with their heap this long before their memory goes back to the
// system, so that a heap that empties and fills again does not pay for it each time.
constexpr uint64_t kPurgeAfterMillis = 100;

std::atomic<Heap *> allHeaps{nullptr};
std::atomic<Segment *> allSegments{nullptr};
Heap *orphans = nullptr;  // under the lock: heaps of threads that ended
unsigned stopDepth = 0;   // under the lock
bool setUp = false;       // under the lock
bool stampsFromClock = false;
std::atomic<uint64_t> stampCounter{0};
pthread_key_t heapKey;
bool heapKeyMade = false;
thread_local bool threadEnded = false;
Heap sharedHeap;
bool sharedHeapListed = false;

uint64_t CoarseMillis()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void ListHeap(Heap *heap)
{
    Heap *head = allHeaps.load(std::memory_order_relaxed);
    do {
        heap->next = head;
    } while (!allHeaps.compare_exchange_weak(head, heap, std::memory_order_release,
                                             std::memory_order_relaxed));
}

// The heap of a thread that ends goes to the next thread that needs one, pages, remote
// releases and all.
void ThreadEnded(void *heap)
{
    RecursiveLock::Guard guard(registryLock);
    auto *ended = static_cast<Heap *>(heap);
    ended->nextOrphan = orphans;
    orphans = ended;
    threadHeap = nullptr;
    threadEnded = true;
}

void BeforeFork()
{
    registryLock.Lock();
    StopWorld();
}

void AfterForkInParent()
{
    ResumeWorld();
    registryLock.Unlock();
}

// Only the forking thread lives on: the heaps of the others are free for new threads.
void AfterForkInChild()
{
    Heap *own = threadHeap;
    orphans = nullptr;
    for (Heap *heap = allHeaps.load(std::memory_order_acquire); heap; heap = heap->next) {
        if (heap != own && heap != &sharedHeap) {
            heap->busy.store(0, std::memory_order_relaxed);
            heap->nextOrphan = orphans;
            orphans = heap;
        }
    }
    // The child is a process of its own: should the barrier not work for it, its threads
    // mark themselves busy with the atomic exchange (it has one thread now, so switching is
    // safe).
    if (asymmetricEntry.load(std::memory_order_relaxed) &&
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0 &&
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) != 0) {
        asymmetricEntry.store(false, std::memory_order_relaxed);
    }
    ResumeWorld();
    registryLock.Unlock();
}

bool InvariantClock()
{
    unsigned eax;
    unsigned ebx;
    unsigned ecx;
    unsigned edx;
    if (!__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) || eax < 0x80000007) {
        return false;
    }
    __get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx);
    return (edx >> 8) & 1;
}

// Once, under the lock, before the first heap.
void SetUp()
{
    if (setUp) {
        return;
    }
    setUp = true;
    heapKeyMade = pthread_key_create(&heapKey, ThreadEnded) == 0;
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
    // The time stamp counter orders operations across threads when it runs at one rate on
    // every processor and is read at that rate since boot; else a shared counter does.
    stampsFromClock = InvariantClock();
    void *map = mmap(nullptr, (size_t{1} << (kAddressBits - kSegmentShift)) / 8,
                     PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map != MAP_FAILED) {
        segmentMap.store(static_cast<std::atomic<uint64_t> *>(map), std::memory_order_release);
    }
#ifndef FX_THREAD_SANITIZER
    // With the kernel's help, an operation marks itself busy with plain stores, and only
    // whoever stops the world pays for the barrier. (The thread sanitizer cannot see that
    // barrier, so its builds use the atomic exchange.)
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0) {
        asymmetricEntry.store(true, std::memory_order_relaxed);
    }
#endif
}

// ---------------------------------------------------------------------------------------
// Segments and pages

Segment *NewSegment(Heap *heap)
{
    if (!segmentMap.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    // Twice the size, to cut an aligned segment out of it.
    void *mapped = mmap(nullptr, 2 * kSegmentSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    auto start = reinterpret_cast<uintptr_t>(mapped);
    uintptr_t aligned = (start + kSegmentSize - 1) & ~(kSegmentSize - 1);
    if (aligned > start) {
        munmap(mapped, aligned - start);
    }
    uintptr_t end = start + 2 * kSegmentSize;
    if (end > aligned + kSegmentSize) {
        munmap(reinterpret_cast<void *>(aligned + kSegmentSize), end - aligned - kSegmentSize);
    }
    if ((aligned + kSegmentSize - 1) >> kAddressBits) {
        munmap(reinterpret_cast<void *>(aligned), kSegmentSize);
        return nullptr;
    }
    auto *segment = new (reinterpret_cast<void *>(aligned)) Segment();
#ifdef FX_ADDRESS_SANITIZER
    // The leak checker scans only the system allocator's blocks and the usual roots: without
    // this, system memory that only a live tracked block points at would look leaked.
    // Segments are never unmapped, so the region stays registered for good.
    __lsan_register_root_region(segment, kSegmentSize);
#endif
    segment->heap = heap;
    segment->unused = ~uint64_t{1};
    for (size_t i = 0; i < kPagesPerSegment; i++) {
        Page &page = segment->pages[i];
        page.start = reinterpret_cast<unsigned char *>(aligned + i * kPageSize + kSlotStart);
        page.heap = heap;
        page.freshBeyond = true;
    }
    uintptr_t number = aligned >> kSegmentShift;
    segmentMap.load(std::memory_order_relaxed)[number >> 6].fetch_or(uint64_t{1} << (number & 63),
                                                                     std::memory_order_release);
    Segment *head = allSegments.load(std::memory_order_relaxed);
    do {
        segment->next = head;
    } while (!allSegments.compare_exchange_weak(head, segment, std::memory_order_release,
                                                std::memory_order_relaxed));
    return segment;
}

Segment *SegmentOf(Page *page)
{
    return reinterpret_cast<Segment *>(reinterpret_cast<uintptr_t>(page) & ~(kSegmentSize - 1));
}

size_t IndexOf(Page *page) { return static_cast<size_t>(page - SegmentOf(page)->pages); }

void Queue(Heap *heap, Page *page)
{
    Page *&head = heap->queues[page->sizeClass];
    page->prev = nullptr;
    page->next = head;
    if (head) {
        head->prev = page;
    }
    head = page;
    page->queued = true;
}

void Unqueue(Heap *heap, Page *page)
{
    if (page->prev) {
        page->prev->next = page->next;
    } else {
        heap->queues[page->sizeClass] = page->next;
    }
    if (page->next) {
        page->next->prev = page->prev;
    }
    page->next = page->prev = nullptr;
    page->queued = false;
}

void Format(Page *page, unsigned sizeClass)
{
    uint64_t size = kSlotSizes.sizes[sizeClass];
    uint64_t reciprocal = ((uint64_t{1} << 32) + size - 1) / size;
    page->free = nullptr;
    page->capacity = static_cast<uint32_t>((kPageSize - kSlotStart) / size);
    page->used = 0;
    page->sizeClass = static_cast<uint16_t>(sizeClass);
    page->full.store(false, std::memory_order_relaxed);
    page->remote.store(nullptr, std::memory_order_relaxed);
    page->carved.store(0, std::memory_order_relaxed);
    page->layout.store(size | reciprocal << 32, std::memory_order_relaxed);
}

// Removes a retired page from its heap's list.
void Unretire(Heap *heap, Page *page)
{
    if (page->prev) {
        page->prev->next = page->next;
    } else {
        heap->retired = page->next;
    }
    if (page->next) {
        page->next->prev = page->prev;
    } else {
        heap->oldestRetired = page->prev;
    }
    page->next = page->prev = nullptr;
}

// Gives the memory of pages that have stayed empty long enough back to the system; they
// return to their segments' unused pages, zero-filled again.
void Purge(Heap *heap, uint64_t now)
{
    while (Page *page = heap->oldestRetired) {
        if (now - page->retiredAt < kPurgeAfterMillis) {
            break;
        }
        Unretire(heap, page);
        madvise(page->start - kSlotStart, kPageSize, MADV_DONTNEED);
        page->freshBeyond = true;
        SegmentOf(page)->unused |= uint64_t{1} << IndexOf(page);
    }
}

void Retire(Heap *heap, Page *page)
{
    Unqueue(heap, page);
    page->layout.store(0, std::memory_order_relaxed);
    page->carved.store(0, std::memory_order_relaxed);
    page->free = nullptr;
    page->freshBeyond = false;
    uint64_t now = CoarseMillis();
    page->retiredAt = now;
    page->prev = nullptr;
    page->next = heap->retired;
    if (heap->retired) {
        heap->retired->prev = page;
    } else {
        heap->oldestRetired = page;
    }
    heap->retired = page;
    Purge(heap, now);
}

// A page for a class: a retired one first, whose memory is at hand, else an unused one.
Page *NewPage(Heap *heap, unsigned sizeClass)
{
    Page *page = heap->retired;
    if (page) {
        Unretire(heap, page);
    } else {
        Segment *segment = heap->segment;
        if (!segment || !segment->unused) {
            segment = nullptr;
            // An earlier segment of this heap may have had pages purged back.
            for (Segment *s = allSegments.load(std::memory_order_acquire); s; s = s->next) {
                if (s->heap == heap && s->unused) {
                    segment = s;
                    break;
                }
            }
            if (!segment && !(segment = NewSegment(heap))) {
                return nullptr;
            }
            heap->segment = segment;
        }
        unsigned index = static_cast<unsigned>(__builtin_ctzll(segment->unused));
        segment->unused &= ~(uint64_t{1} << index);
        page = &segment->pages[index];
    }
    Format(page, sizeClass);
    Queue(heap, page);
    return page;
}

// Takes back what other threads released into the page; false when there was nothing.
bool Collect(Page *page)
{
    FreeSlot *list = page->remote.exchange(nullptr, std::memory_order_acquire);
    if (!list) {
        return false;
    }
    uint32_t count = 1;
    FreeSlot *last = list;
    while (last->next) {
        last = last->next;
        count++;
    }
    last->next = page->free;
    page->free = list;
    page->used -= count;
    return true;
}

// Puts the full pages that remote releases made room in back into their queues.
bool Reclaim(Heap *heap)
{
    Page *page = heap->reclaim.exchange(nullptr, std::memory_order_acquire);
    bool any = false;
    while (page) {
        Page *next = page->nextReclaim;
        page->reclaiming.store(false, std::memory_order_seq_cst);
        if (page->layout.load(std::memory_order_relaxed) && Collect(page) && !page->queued) {
            page->full.store(false, std::memory_order_relaxed);
            Queue(heap, page);
            any = true;
        }
        page = next;
    }
    return any;
}

MemoryInfo *Carve(Page *page, bool *fresh)
{
    uint32_t carved = page->carved.load(std::memory_order_relaxed);
    auto size = static_cast<uint32_t>(page->layout.load(std::memory_order_relaxed));
    page->carved.store(carved + 1, std::memory_order_relaxed);
    page->used++;
    *fresh = page->freshBeyond;
    return reinterpret_cast<MemoryInfo *>(page->start + size_t{carved} * size);
}

MemoryInfo *Pop(Page *page, bool *fresh)
{
    FreeSlot *slot = page->free;
    page->free = slot->next;
    page->used++;
    *fresh = false;
    return reinterpret_cast<MemoryInfo *>(slot);
}

// Marks the free slots of a page in bits: those of one list, followed while its links stay
// inside the page's carved slots and meet no slot twice.
void MarkFree(Page *page, FreeSlot *list, uint64_t *bits)
{
    uintptr_t start = reinterpret_cast<uintptr_t>(page->start);
    auto size = static_cast<uint32_t>(page->layout.load(std::memory_order_relaxed));
    size_t carved = page->carved.load(std::memory_order_relaxed);
    for (FreeSlot *slot = list; slot; slot = slot->next) {
        auto address = reinterpret_cast<uintptr_t>(slot);
        if (address < start || (address - start) % size != 0) {
            return;
        }
        size_t index = (address - start) / size;
        if (index >= carved || (bits[index / 64] & (uint64_t{1} << (index % 64)))) {
            return;
        }
        bits[index / 64] |= uint64_t{1} << (index % 64);
    }
}

}  // namespace

Heap *AdoptHeap()
{
    if (threadHeap) {
        return threadHeap;
    }
    if (threadEnded) {
        return nullptr;
    }
    SetUp();
    Heap *heap = orphans;
    if (heap) {
        orphans = heap->nextOrphan;
    } else {
        void *memory = mmap(nullptr, sizeof(Heap), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            return nullptr;
        }
        heap = new (memory) Heap();
        ListHeap(heap);
    }
    // The key's destructor hands the heap on when the thread ends; without it, the heap
    // stays with the thread for good.
    if (heapKeyMade) {
        pthread_setspecific(heapKey, heap);
    }
    threadHeap = heap;
    return heap;
}

Heap *SharedHeap()
{
    if (!sharedHeapListed) {
        SetUp();
        sharedHeapListed = true;
        ListHeap(&sharedHeap);
    }
    return &sharedHeap;
}

void StopWorld()
{
    if (stopDepth++ > 0) {
        return;
    }
    worldMode.fetch_or(kWorldStopped, std::memory_order_seq_cst);
    if (asymmetricEntry.load(std::memory_order_relaxed)) {
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    }
    for (Heap *heap = allHeaps.load(std::memory_order_acquire); heap; heap = heap->next) {
        for (unsigned spins = 0; heap->busy.load(std::memory_order_seq_cst); spins++) {
            if (spins < 64) {
                _mm_pause();
            } else {
                sched_yield();
            }
        }
    }
}

void ResumeWorld()
{
    if (--stopDepth == 0) {
        worldMode.fetch_and(~kWorldStopped, std::memory_order_seq_cst);
    }
}

void SetWorldHooked(bool hooked)
{
    StopWorld();
    if (hooked) {
        worldMode.fetch_or(kWorldHooked, std::memory_order_seq_cst);
    } else {
        worldMode.fetch_and(~kWorldHooked, std::memory_order_seq_cst);
    }
    ResumeWorld();
}

uint64_t NextStamp(Heap *heap)
{
    uint64_t stamp = stampsFromClock ? __rdtsc()
                                     : stampCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (stamp <= heap->lastStamp) {
        stamp = heap->lastStamp + 1;
    }
    heap->lastStamp = stamp;
    return stamp;
}

MemoryInfo *TakeSlowly(Heap *heap, unsigned sizeClass, bool *fresh)
{
    for (;;) {
        Page *page = heap->queues[sizeClass];
        while (page) {
            if (page->free || Collect(page)) {
                return Pop(page, fresh);
            }
            if (page->carved.load(std::memory_order_relaxed) < page->capacity) {
                return Carve(page, fresh);
            }
            // Used up: out of the queue until a release makes room. A remote release that
            // came before the mark is taken back here; one after it puts the page on the
            // reclaim stack.
            Page *next = page->next;
            Unqueue(heap, page);
            page->full.store(true, std::memory_order_seq_cst);
            if (page->remote.load(std::memory_order_seq_cst)) {
                page->full.store(false, std::memory_order_relaxed);
                Queue(heap, page);
                next = page;
            }
            page = next;
        }
        if (!Reclaim(heap) && !NewPage(heap, sizeClass)) {
            return nullptr;
        }
    }
}

void PageChanged(Heap *heap, Page *page)
{
    if (!page->queued) {
        page->full.store(false, std::memory_order_relaxed);
        Queue(heap, page);
    }
    // An empty page is kept while it is the only one of its class.
    if (page->used == 0 && (page->next || page->prev)) {
        Retire(heap, page);
    }
}

void ReleaseRemote(Page *page, FreeSlot *slot)
{
    FreeSlot *head = page->remote.load(std::memory_order_relaxed);
    do {
        slot->next = head;
    } while (!page->remote.compare_exchange_weak(head, slot, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed));
    if (page->full.load(std::memory_order_seq_cst) &&
        !page->reclaiming.exchange(true, std::memory_order_seq_cst)) {
        Heap *heap = page->heap;
        Page *top = heap->reclaim.load(std::memory_order_relaxed);
        do {
            page->nextReclaim = top;
        } while (!heap->reclaim.compare_exchange_weak(top, page, std::memory_order_release,
                                                      std::memory_order_relaxed));
    }
}

void WalkSmall(void (*visit)(MemoryInfo *info, void *context), void *context)
{
    constexpr size_t kMostSlots = (kPageSize - kSlotStart) / 48;
    for (Segment *segment = allSegments.load(std::memory_order_acquire); segment;
         segment = segment->next) {
        for (size_t i = 1; i < kPagesPerSegment; i++) {
            Page *page = &segment->pages[i];
            uint64_t layout = page->layout.load(std::memory_order_relaxed);
            if (!layout) {
                continue;
            }
            uint64_t bits[(kMostSlots + 63) / 64] = {};
            MarkFree(page, page->free, bits);
            MarkFree(page, page->remote.load(std::memory_order_relaxed), bits);
            size_t carved = page->carved.load(std::memory_order_relaxed);
            auto size = static_cast<uint32_t>(layout);
            for (size_t index = 0; index < carved; index++) {
                if (!(bits[index / 64] & (uint64_t{1} << (index % 64)))) {
                    visit(reinterpret_cast<MemoryInfo *>(page->start + index * size), context);
                }
            }
        }
    }
}

void ReleaseAllSmall()
{
    for (Heap *heap = allHeaps.load(std::memory_order_acquire); heap; heap = heap->next) {
        for (Page *&queue : heap->queues) {
            queue = nullptr;
        }
        heap->reclaim.store(nullptr, std::memory_order_relaxed);
        heap->madeBytes = heap->releasedBytes = heap->madeBlocks = heap->releasedBlocks = 0;
    }
    uint64_t now = CoarseMillis();
    for (Segment *segment = allSegments.load(std::memory_order_acquire); segment;
         segment = segment->next) {
        for (size_t i = 1; i < kPagesPerSegment; i++) {
            Page *page = &segment->pages[i];
            page->reclaiming.store(false, std::memory_order_relaxed);
            page->full.store(false, std::memory_order_relaxed);
            page->remote.store(nullptr, std::memory_order_relaxed);
            if (page->layout.load(std::memory_order_relaxed)) {
                // Retire expects a queued page.
                Queue(segment->heap, page);
                Retire(segment->heap, page);
                page->retiredAt = now;
            }
        }
    }
}

void SumHeaps(uint64_t *bytes, uint64_t *blocks)
{
    uint64_t madeBytes = 0;
    uint64_t releasedBytes = 0;
    uint64_t madeBlocks = 0;
    uint64_t releasedBlocks = 0;
    for (Heap *heap = allHeaps.load(std::memory_order_acquire); heap; heap = heap->next) {
        madeBytes += heap->madeBytes;
        releasedBytes += heap->releasedBytes;
        madeBlocks += heap->madeBlocks;
        releasedBlocks += heap->releasedBlocks;
    }
    *bytes = madeBytes - releasedBytes;
    *blocks = madeBlocks - releasedBlocks;
}

}  // namespace fendralix::internal
