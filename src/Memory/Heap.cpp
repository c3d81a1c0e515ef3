// Size-classed pages for small tracked blocks, the heaps that own them, the empty pages
// they share and the reclaimer that gives their memory back, and stopping the world for the
// registry's walks.
#include "Memory/Heap.hpp"

#include "internal/MemoryTesting.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cpuid.h>
#include <ctime>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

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
    for (uint32_t base = 1024; base < kDoublingMax; base *= 2) {
        for (uint32_t step = 1; step <= 8; step++) {
            table.sizes[c++] = base + step * (base / 8);
        }
    }
    for (size_t size : kTailSlots) {
        table.sizes[c++] = static_cast<uint32_t>(size);
    }
    return table;
}();
static_assert(kSlotSizes.sizes[kClassCount - 1] == kSmallSlotMax);

// Every class holds the sizes ClassOf gives it, and no smaller class would; every slot size
// is a multiple of 16, and the tail classes fit as many slots to a page as they promise.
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
    return (kPageSize - kSlotStart) / kTailSlots[kTailClasses - 3] == 3 &&
           (kPageSize - kSlotStart) / kTailSlots[kTailClasses - 2] == 2 &&
           (kPageSize - kSlotStart) / kTailSlots[kTailClasses - 1] == 1;
}
static_assert(ClassesAgree());

// Shared empty pages wait this long before their memory goes back to the system, so that a
// heap that empties and fills again does not pay for it each time; a heap that holds empty
// pages is tidied once it has done nothing for as long.
constexpr uint64_t kReclaimDelayMillis = 100;
// Empty pages a heap keeps for itself beyond its last page of each class.
constexpr uint32_t kReservePages = 4;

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
// In the child of a fork, the thread that forked: it starts no reclaimer of its own, since a
// child of a process with threads may not be able to start threads.
thread_local bool forkedHere = false;
Heap sharedHeap;
bool sharedHeapListed = false;
std::atomic<uint64_t> reclaimDelay{kReclaimDelayMillis};

uint64_t CoarseMillis()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Waits for something another thread holds for a moment.
void Backoff(unsigned spins)
{
    if (spins < 64) {
        _mm_pause();
    } else {
        sched_yield();
    }
}

// A lock held for a few instructions, or by the reclaimer while it gives memory back; it
// needs no set-up, and the child of a fork may simply release it.
class SpinLock {
public:
    void Lock()
    {
        for (unsigned spins = 0; !TryLock(); spins++) {
            while (locked_.load(std::memory_order_relaxed)) {
                Backoff(spins++);
            }
        }
    }
    bool TryLock() { return !locked_.exchange(true, std::memory_order_acquire); }
    void Unlock() { locked_.store(false, std::memory_order_release); }

    class Guard {
    public:
        explicit Guard(SpinLock &lock) : lock_(lock) { lock_.Lock(); }
        ~Guard() { lock_.Unlock(); }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

    private:
        SpinLock &lock_;
    };

private:
    std::atomic<bool> locked_{false};
};

void ListHeap(Heap *heap)
{
    Heap *head = allHeaps.load(std::memory_order_relaxed);
    do {
        heap->next = head;
    } while (!allHeaps.compare_exchange_weak(head, heap, std::memory_order_release,
                                             std::memory_order_relaxed));
}

// ---------------------------------------------------------------------------------------
// The reclaimer's wake-ups

constexpr uint32_t kArmed = 1;     // something may be due: come round after the delay
constexpr uint32_t kStopping = 2;  // end the thread
std::atomic<uint32_t> reclaimWord{0};
std::atomic<bool> reclaimerRunning{false};
pthread_t reclaimer;
SpinLock reclaimerControl;  // held while the reclaimer starts or stops

void WakeReclaimer(int count)
{
    // Called from releases, between a caller's failure and its look at errno.
    int saved = errno;
    syscall(SYS_futex, &reclaimWord, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
    errno = saved;
}

// Tells the reclaimer that something may become due. An atomic read-modify-write every time,
// so that whatever the caller did before is seen by the round that the bit brings.
void Arm()
{
    if (!(reclaimWord.fetch_or(kArmed, std::memory_order_seq_cst) & kArmed)) {
        WakeReclaimer(1);
    }
}

void MarkUntidy(Heap *heap)
{
    if (!heap->untidy.load(std::memory_order_relaxed)) {
        heap->untidy.store(true, std::memory_order_relaxed);
        Arm();
    }
}

// ---------------------------------------------------------------------------------------
// Empty pages shared by every heap: the resident ones, newest first, and those whose memory
// went back to the system. Taken by any heap that needs a page, under their lock.

struct SharedPages {
    SpinLock lock;
    Page *newest = nullptr;  // linked to older pages through next
    Page *oldest = nullptr;
    Page *purged = nullptr;  // memory given back
    // Read without the lock, to skip it when there is nothing.
    std::atomic<size_t> resident{0};
    std::atomic<size_t> given{0};
};

SharedPages shared;

// The resident shared pages are a list with two ends: pages come in at the new end (or, when
// due at once, at the old end), the purge takes them from the old end and heaps from the new
// one. Toward the old end is next, toward the new end prev. Under the lock.
struct ListEnd {
    Page *SharedPages::*end;
    Page *SharedPages::*otherEnd;
    Page *Page::*outward;  // from a page toward this end
    Page *Page::*inward;
};
constexpr ListEnd kNewEnd{&SharedPages::newest, &SharedPages::oldest, &Page::prev, &Page::next};
constexpr ListEnd kOldEnd{&SharedPages::oldest, &SharedPages::newest, &Page::next, &Page::prev};

void LinkAt(const ListEnd &at, Page *page)
{
    Page *&end = shared.*at.end;
    page->*at.outward = nullptr;
    page->*at.inward = end;
    if (end) {
        end->*at.outward = page;
    } else {
        shared.*at.otherEnd = page;
    }
    end = page;
}

Page *UnlinkAt(const ListEnd &at)
{
    Page *&end = shared.*at.end;
    Page *page = end;
    if (page) {
        end = page->*at.inward;
        if (end) {
            end->*at.outward = nullptr;
        } else {
            shared.*at.otherEnd = nullptr;
        }
    }
    return page;
}

// Held by whoever gives shared memory back, from taking the due pages off the list until
// they are on the purged one: a fork must not copy pages that are on neither.
SpinLock purgeLock;

// How an empty page is shared: kRecent pages wait out the delay before their memory goes
// back; kDue ones (from a heap that has been idle that long) go back at the next purge.
enum class ShareMode { kRecent, kDue };

// Gives the memory of a chain of pages back, in runs of neighbouring pages.
void GiveBack(Page *chain)
{
    uintptr_t low = 0;
    uintptr_t high = 0;
    for (Page *page = chain; page; page = page->next) {
        uintptr_t base = reinterpret_cast<uintptr_t>(page->start) - kSlotStart;
        if (base == high) {
            high += kPageSize;
        } else if (base + kPageSize == low) {
            low = base;
        } else {
            if (high) {
                madvise(reinterpret_cast<void *>(low), high - low, MADV_DONTNEED);
            }
            low = base;
            high = base + kPageSize;
        }
        page->freshBeyond = true;
    }
    if (high) {
        madvise(reinterpret_cast<void *>(low), high - low, MADV_DONTNEED);
    }
}

// Gives back the memory of the shared pages whose delay has passed at now. Waits for another
// purge to end when wait is set, else leaves the work to it. The result is when the oldest
// page left becomes due, or 0 when none is left.
uint64_t PurgeDue(uint64_t now, bool wait)
{
    if (wait) {
        purgeLock.Lock();
    } else if (!purgeLock.TryLock()) {
        return 0;
    }
    uint64_t delay = reclaimDelay.load(std::memory_order_relaxed);
    Page *chain = nullptr;
    Page *last = nullptr;
    size_t count = 0;
    uint64_t next = 0;
    {
        SpinLock::Guard guard(shared.lock);
        while (Page *page = shared.oldest) {
            if (page->retiredAt + delay > now) {
                next = page->retiredAt + delay;
                break;
            }
            UnlinkAt(kOldEnd);
            page->next = chain;
            chain = page;
            last = last ? last : page;
            count++;
        }
        shared.resident.store(shared.resident.load(std::memory_order_relaxed) - count,
                              std::memory_order_relaxed);
    }
    if (chain) {
        // Nobody else reaches these pages now: they are in no list, and hold no slots.
        GiveBack(chain);
        SpinLock::Guard guard(shared.lock);
        last->next = shared.purged;
        shared.purged = chain;
        shared.given.store(shared.given.load(std::memory_order_relaxed) + count,
                           std::memory_order_relaxed);
    }
    purgeLock.Unlock();
    return next;
}

// Puts an empty page, holding no slots and in no list, among the shared ones.
void Share(Page *page, ShareMode mode)
{
    uint64_t now = mode == ShareMode::kDue ? 0 : CoarseMillis();
    page->retiredAt = now;
    {
        SpinLock::Guard guard(shared.lock);
        // Due at once: at the old end, where the purge begins.
        LinkAt(mode == ShareMode::kDue ? kOldEnd : kNewEnd, page);
        shared.resident.store(shared.resident.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
    }
    if (mode == ShareMode::kRecent) {
        Arm();
        if (!reclaimerRunning.load(std::memory_order_relaxed)) {
            PurgeDue(now, false);
        }
    }
}

// A shared page for heap, resident ones first; null when there is none.
Page *TakeShared(Heap *heap)
{
    if (!shared.resident.load(std::memory_order_relaxed) &&
        !shared.given.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    SpinLock::Guard guard(shared.lock);
    Page *page = UnlinkAt(kNewEnd);
    if (page) {
        shared.resident.store(shared.resident.load(std::memory_order_relaxed) - 1,
                              std::memory_order_relaxed);
    } else if ((page = shared.purged)) {
        shared.purged = page->next;
        shared.given.store(shared.given.load(std::memory_order_relaxed) - 1,
                           std::memory_order_relaxed);
    }
    if (page) {
        page->heap = heap;
    }
    return page;
}

// ---------------------------------------------------------------------------------------
// Large blocks' mappings, and the spares among them. The spares are under the registry lock.

// Spares up to this many, of this size at most and this much in all.
constexpr size_t kSpareCount = 16;
constexpr size_t kSpareLargest = size_t{16} << 20;
constexpr size_t kSpareTotal = size_t{64} << 20;

struct Spare {
    Mapping mapping;
    uint64_t releasedAt;
};

Spare spares[kSpareCount];
size_t spareCount = 0;
size_t spareBytes = 0;

Mapping RemoveSpare(size_t index)
{
    Mapping mapping = spares[index].mapping;
    spareBytes -= mapping.length;
    spares[index] = spares[--spareCount];
    return mapping;
}

// Takes the spares released before now - delay out, into due (room for every spare); the
// result is how many, and *next when the oldest one left becomes due (0: none left).
size_t TakeDueSpares(uint64_t now, uint64_t delay, Mapping *due, uint64_t *next)
{
    size_t count = 0;
    *next = 0;
    for (size_t i = 0; i < spareCount;) {
        if (spares[i].releasedAt + delay <= now) {
            due[count++] = RemoveSpare(i);
        } else {
            uint64_t at = spares[i].releasedAt + delay;
            *next = *next ? std::min(*next, at) : at;
            i++;
        }
    }
    return count;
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

void Format(Page *page, Heap *heap, unsigned sizeClass)
{
    uint64_t size = kSlotSizes.sizes[sizeClass];
    uint64_t reciprocal = ((uint64_t{1} << 32) + size - 1) / size;
    page->heap = heap;
    page->free = nullptr;
    page->capacity = static_cast<uint32_t>((kPageSize - kSlotStart) / size);
    page->used = 0;
    page->sizeClass = static_cast<uint16_t>(sizeClass);
    page->awaitingPush = false;
    page->remote.store(0, std::memory_order_relaxed);
    page->carved.store(0, std::memory_order_relaxed);
    page->layout.store(size | reciprocal << 32, std::memory_order_relaxed);
}

// Takes an empty page out of its queue and keeps it in the heap's reserve, or shares it.
void Retire(Heap *heap, Page *page, ShareMode mode)
{
    Unqueue(heap, page);
    page->layout.store(0, std::memory_order_relaxed);
    page->carved.store(0, std::memory_order_relaxed);
    page->free = nullptr;
    page->freshBeyond = false;
    if (!heap->orphaned && heap->reserveCount < kReservePages) {
        page->next = heap->reserve;
        heap->reserve = page;
        heap->reserveCount++;
        return;
    }
    Share(page, mode);
}

// A page for a class: from the reserve, whose memory is at hand, else a shared one, else one
// that was never used.
Page *NewPage(Heap *heap, unsigned sizeClass)
{
    Page *page = heap->reserve;
    if (page) {
        heap->reserve = page->next;
        heap->reserveCount--;
    } else if (!(page = TakeShared(heap))) {
        Segment *segment = heap->segment;
        if (!segment || !segment->unused) {
            if (!(segment = NewSegment(heap))) {
                return nullptr;
            }
            heap->segment = segment;
        }
        unsigned index = static_cast<unsigned>(__builtin_ctzll(segment->unused));
        segment->unused &= ~(uint64_t{1} << index);
        page = &segment->pages[index];
    }
    Format(page, heap, sizeClass);
    Queue(heap, page);
    return page;
}

// Takes back what other threads released into a page that is not marked full; false when
// there was nothing.
bool Collect(Page *page)
{
    auto *list = reinterpret_cast<FreeSlot *>(page->remote.exchange(0, std::memory_order_acquire));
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

// Puts the full pages that remote releases made room in back into their queues, and retires
// those that hold nothing any more; false when there were none.
bool Reclaim(Heap *heap, ShareMode mode)
{
    Page *page = heap->reclaim.exchange(nullptr, std::memory_order_acquire);
    bool any = page != nullptr;
    while (page) {
        Page *next = page->nextReclaim;
        page->awaitingPush = false;
        Collect(page);
        if (!page->queued) {
            Queue(heap, page);
        }
        if (page->used == 0 && (page->next || page->prev)) {
            Retire(heap, page, mode);
        }
        page = next;
    }
    return any;
}

// Gives up the empty pages of a heap whose owner does nothing meanwhile: every empty page,
// the last of a class too, and the reserve when the heap has no thread.
void Tidy(Heap *heap, ShareMode mode)
{
    heap->untidy.store(false, std::memory_order_relaxed);
    Reclaim(heap, mode);
    for (Page *head : heap->queues) {
        for (Page *page = head; page;) {
            Page *next = page->next;
            Collect(page);
            if (page->used == 0 && !page->awaitingPush) {
                Retire(heap, page, mode);
            }
            page = next;
        }
    }
    if (heap->orphaned) {
        while (Page *page = heap->reserve) {
            heap->reserve = page->next;
            heap->reserveCount--;
            Share(page, mode);
        }
    }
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

// ---------------------------------------------------------------------------------------
// Threads that end, and forks

// The heap of a thread that ends goes to the next thread that needs one, pages, remote
// releases and all; should none come within the delay, the reclaimer shares its empty pages.
void ThreadEnded(void *heap)
{
    RecursiveLock::Guard guard(registryLock);
    auto *ended = static_cast<Heap *>(heap);
    ended->orphaned = true;
    MarkUntidy(ended);
    ended->nextOrphan = orphans;
    orphans = ended;
    threadHeap = nullptr;
    threadEnded = true;
}

// Caller holds reclaimerControl.
void StopReclaimerHeld()
{
    if (!reclaimerRunning.load(std::memory_order_relaxed)) {
        return;
    }
    reclaimWord.fetch_or(kStopping, std::memory_order_seq_cst);
    WakeReclaimer(INT_MAX);
    pthread_join(reclaimer, nullptr);
    reclaimWord.fetch_and(~kStopping, std::memory_order_seq_cst);
    reclaimerRunning.store(false, std::memory_order_relaxed);
}

bool reclaimerBeforeFork = false;

// The reclaimer ends before a fork and starts again afterwards in the parent: the child then
// comes from a process with one thread fewer, and has no pages on their way back.
void BeforeFork()
{
    reclaimerControl.Lock();
    reclaimerBeforeFork = reclaimerRunning.load(std::memory_order_relaxed);
    // (A fork from a hook, with the registry held here, cannot wait for the reclaimer.)
    if (!registryLock.HeldHere()) {
        StopReclaimerHeld();
    }
    purgeLock.Lock();
    registryLock.Lock();
    StopWorld();
    shared.lock.Lock();
}

void StartReclaimerHeld();  // with the reclaimer, below

void AfterForkInParent()
{
    shared.lock.Unlock();
    ResumeWorld();
    registryLock.Unlock();
    purgeLock.Unlock();
    // Before another fork can look.
    if (reclaimerBeforeFork) {
        StartReclaimerHeld();
    }
    reclaimerControl.Unlock();
}

// Only the forking thread lives on: the heaps of the others are free for new threads, and
// are tidied once a reclaimer runs here.
void AfterForkInChild()
{
    shared.lock.Unlock();
    Heap *own = threadHeap;
    orphans = nullptr;
    for (Heap *heap = allHeaps.load(std::memory_order_acquire); heap; heap = heap->next) {
        if (heap != own && heap != &sharedHeap) {
            heap->busy.store(0, std::memory_order_relaxed);
            heap->orphaned = true;
            heap->untidy.store(true, std::memory_order_relaxed);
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
    reclaimerRunning.store(false, std::memory_order_relaxed);
    forkedHere = true;
    ResumeWorld();
    registryLock.Unlock();
    purgeLock.Unlock();
    reclaimerControl.Unlock();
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
// The reclaimer

uint64_t Activity(const Heap *heap)
{
    return heap->madeBlocks + heap->releasedBlocks + heap->madeBytes + heap->releasedBytes;
}

// One round at now: tidies the heaps that hold empty pages and have done nothing since the
// last round, and gives back the shared memory that is due. The result is when the next
// round is wanted, or 0 when nothing is left to watch.
uint64_t Round(uint64_t now)
{
    bool watching = false;
    Mapping due[kSpareCount];
    size_t dueCount;
    uint64_t nextSpare;
    {
        RecursiveLock::Guard guard(registryLock);
        dueCount = TakeDueSpares(now, reclaimDelay.load(std::memory_order_relaxed), due, &nextSpare);
        bool anyLive = false;
        for (Heap *heap = allHeaps.load(std::memory_order_acquire); heap; heap = heap->next) {
            if (heap->untidy.load(std::memory_order_relaxed)) {
                // A heap without a thread is only used under the lock.
                if (heap->orphaned) {
                    Tidy(heap, ShareMode::kRecent);
                } else {
                    anyLive = true;
                }
            }
        }
        if (anyLive) {
            StopWorld();
            for (Heap *heap = allHeaps.load(std::memory_order_acquire); heap; heap = heap->next) {
                if (heap->orphaned || !heap->untidy.load(std::memory_order_relaxed)) {
                    continue;
                }
                uint64_t activity = Activity(heap);
                if (activity == heap->seenActivity) {
                    Tidy(heap, ShareMode::kDue);
                } else {
                    // Busy: only the pages that other threads emptied, and a look next round.
                    heap->seenActivity = activity;
                    Reclaim(heap, ShareMode::kRecent);
                    watching = true;
                }
            }
            ResumeWorld();
        }
    }
    for (size_t i = 0; i < dueCount; i++) {
        UnmapLarge(due[i]);
    }
    uint64_t next = PurgeDue(now, true);
    for (uint64_t at : {nextSpare, watching ? now + reclaimDelay.load(std::memory_order_relaxed)
                                            : uint64_t{0}}) {
        if (at) {
            next = next ? std::min(next, at) : at;
        }
    }
    return next;
}

void WaitForWord(uint32_t seen, uint64_t millis)
{
    timespec timeout{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1000000};
    syscall(SYS_futex, &reclaimWord, FUTEX_WAIT_PRIVATE, seen,
            millis == UINT64_MAX ? nullptr : &timeout, nullptr, 0);
}

void *ReclaimerMain(void *)
{
    uint64_t due = 0;  // when the next round is wanted; 0: once armed
    uint64_t dueDelay = 0;  // the delay that due was reckoned with
    for (;;) {
        uint32_t word = reclaimWord.load(std::memory_order_acquire);
        if (word & kStopping) {
            return nullptr;
        }
        uint64_t now = CoarseMillis();
        uint64_t delay = reclaimDelay.load(std::memory_order_relaxed);
        if (due && delay != dueDelay) {
            due = 0;  // reckon again with the new delay
        }
        if (!due) {
            if (!(word & kArmed)) {
                WaitForWord(word, UINT64_MAX);
                continue;
            }
            // Let a burst settle before the first look.
            due = now + delay;
            dueDelay = delay;
        }
        if (now < due) {
            WaitForWord(word, due - now);
            continue;
        }
        reclaimWord.fetch_and(~kArmed, std::memory_order_acq_rel);
        due = Round(now);
        dueDelay = delay;
    }
}

// Caller holds reclaimerControl.
void StartReclaimerHeld()
{
    if (reclaimerRunning.load(std::memory_order_relaxed)) {
        return;
    }
    {
        RecursiveLock::Guard guard(registryLock);
        SetUp();
    }
    // Signals meant for the application never land on the reclaimer.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    if (pthread_create(&reclaimer, nullptr, ReclaimerMain, nullptr) == 0) {
        pthread_setname_np(reclaimer, "fx-reclaimer");
        reclaimerRunning.store(true, std::memory_order_relaxed);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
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
    heap->orphaned = false;
    // The key's destructor hands the heap on when the thread ends; without it, the heap
    // stays with the thread for good.
    if (heapKeyMade) {
        pthread_setspecific(heapKey, heap);
    }
    threadHeap = heap;
    if (!forkedHere) {
        StartReclaimer();
    }
    return heap;
}

Heap *SharedHeap()
{
    if (!sharedHeapListed) {
        SetUp();
        sharedHeapListed = true;
        sharedHeap.orphaned = true;
        ListHeap(&sharedHeap);
    }
    return &sharedHeap;
}

void StartReclaimer()
{
    // A start or stop under way (a fork's among them) sees to the reclaimer itself.
    if (reclaimerRunning.load(std::memory_order_relaxed) || !reclaimerControl.TryLock()) {
        return;
    }
    StartReclaimerHeld();
    reclaimerControl.Unlock();
}

void StopReclaimer()
{
    reclaimerControl.Lock();
    StopReclaimerHeld();
    reclaimerControl.Unlock();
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
            Backoff(spins);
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
            // Used up: out of the queue until a release makes room. The mark tells a remote
            // releaser to hand the page back; a release that came before it is taken back
            // here. A page already on its way back needs no mark.
            Page *next = page->next;
            Unqueue(heap, page);
            uintptr_t empty = 0;
            if (!page->awaitingPush &&
                !page->remote.compare_exchange_strong(empty, kFullMark, std::memory_order_relaxed,
                                                      std::memory_order_relaxed)) {
                Queue(heap, page);
                next = page;
            }
            page = next;
        }
        if (!Reclaim(heap, ShareMode::kRecent) && !NewPage(heap, sizeClass)) {
            return nullptr;
        }
    }
}

void PageChanged(Heap *heap, Page *page)
{
    if (!page->queued) {
        // Take the full mark back; a remote releaser that replaced it first is handing the
        // page to the reclaim stack, and the page stays until it gets there.
        uintptr_t mark = kFullMark;
        if (!page->awaitingPush &&
            !page->remote.compare_exchange_strong(mark, 0, std::memory_order_relaxed,
                                                  std::memory_order_relaxed)) {
            page->awaitingPush = true;
        }
        Queue(heap, page);
    }
    if (page->used == 0) {
        // An empty page is kept while it is the only one of its class.
        if (!page->awaitingPush && (page->next || page->prev)) {
            Retire(heap, page, ShareMode::kRecent);
        } else {
            MarkUntidy(heap);
        }
    }
}

void ReleaseRemote(Page *page, FreeSlot *slot)
{
    // The page cannot change hands while this block is live, so its owner is read first.
    Heap *owner = page->heap;
    uintptr_t head = page->remote.load(std::memory_order_relaxed);
    do {
        slot->next = head == kFullMark ? nullptr : reinterpret_cast<FreeSlot *>(head);
    } while (!page->remote.compare_exchange_weak(head, reinterpret_cast<uintptr_t>(slot),
                                                 std::memory_order_release,
                                                 std::memory_order_relaxed));
    if (head == kFullMark) {
        // The owner waits for room in this page: it cannot retire it before it is here.
        Page *top = owner->reclaim.load(std::memory_order_relaxed);
        do {
            page->nextReclaim = top;
        } while (!owner->reclaim.compare_exchange_weak(top, page, std::memory_order_release,
                                                       std::memory_order_relaxed));
    }
    MarkUntidy(owner);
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
            uintptr_t remote = page->remote.load(std::memory_order_relaxed);
            MarkFree(page, remote == kFullMark ? nullptr : reinterpret_cast<FreeSlot *>(remote),
                     bits);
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
    for (Segment *segment = allSegments.load(std::memory_order_acquire); segment;
         segment = segment->next) {
        for (size_t i = 1; i < kPagesPerSegment; i++) {
            Page *page = &segment->pages[i];
            if (page->layout.load(std::memory_order_relaxed)) {
                page->remote.store(0, std::memory_order_relaxed);
                page->awaitingPush = false;
                // Retire expects a queued page.
                Queue(page->heap, page);
                Retire(page->heap, page, ShareMode::kRecent);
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

void *MapLarge(size_t length)
{
    void *memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
#ifdef FX_ADDRESS_SANITIZER
    // The leak checker would otherwise take system memory that only a large block points at
    // for leaked.
    __lsan_register_root_region(memory, length);
#endif
    return memory;
}

void UnmapLarge(Mapping mapping)
{
    if (!mapping.memory) {
        return;
    }
#ifdef FX_ADDRESS_SANITIZER
    __lsan_unregister_root_region(mapping.memory, mapping.length);
#endif
    munmap(mapping.memory, mapping.length);
}

void *TakeSpareMapping(size_t length)
{
    size_t best = kSpareCount;
    for (size_t i = 0; i < spareCount; i++) {
        size_t spare = spares[i].mapping.length;
        if (spare >= length && spare / 2 <= length &&
            (best == kSpareCount || spare < spares[best].mapping.length)) {
            best = i;
        }
    }
    if (best == kSpareCount) {
        return nullptr;
    }
    Mapping mapping = RemoveSpare(best);
    if (mapping.length > length) {
        auto *cut = static_cast<unsigned char *>(mapping.memory);
#ifdef FX_ADDRESS_SANITIZER
        __lsan_unregister_root_region(mapping.memory, mapping.length);
        __lsan_register_root_region(mapping.memory, length);
#endif
        munmap(cut + length, mapping.length - length);
    }
    return mapping.memory;
}

Mapping KeepSpareMapping(Mapping mapping)
{
    // Without a reclaimer, nothing would give a spare back.
    if (mapping.length > kSpareLargest || spareBytes + mapping.length > kSpareTotal ||
        !reclaimerRunning.load(std::memory_order_relaxed)) {
        return mapping;
    }
    // Room for one more: the oldest spare goes.
    Mapping evicted;
    if (spareCount == kSpareCount) {
        size_t oldest = 0;
        for (size_t i = 1; i < spareCount; i++) {
            if (spares[i].releasedAt < spares[oldest].releasedAt) {
                oldest = i;
            }
        }
        evicted = RemoveSpare(oldest);
    }
    spares[spareCount++] = {mapping, CoarseMillis()};
    spareBytes += mapping.length;
    Arm();
    return evicted;
}

uint64_t MemorySetReclaimDelay(uint64_t millis)
{
    uint64_t old = reclaimDelay.exchange(millis, std::memory_order_relaxed);
    Arm();
    WakeReclaimer(1);  // to reckon its sleep again
    return old;
}

size_t MemoryReservePages() { return kReservePages; }

size_t MemoryPageBytes() { return kPageSize; }

}  // namespace fendralix::internal
