// The tracked allocator's interface: records, events, the registry's walks, the default
// hook and the memory diagnostics. Small blocks live in the pages of src/Memory/Heap.cpp;
// large ones have mappings of their own, registered under the registry lock, so that their
// memory goes back to the system as soon as they are released.
#include <Fendralix/Memory.h>

#include "Memory/Block.hpp"
#include "Memory/Heap.hpp"
#include "Memory/Names.hpp"
#include "internal/LiveRecords.hpp"
#include "internal/MemoryTesting.hpp"
#include "internal/RecursiveLock.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <unistd.h>

using fendralix::internal::AloneScope;
using fendralix::internal::Heap;
using fendralix::internal::kBlockGuard;
using fendralix::internal::kGuardSize;
using fendralix::internal::kLiveGuard;
using fendralix::internal::kPrefixedSize;
using fendralix::internal::kReleasedGuard;
using fendralix::internal::kSmallRoundedMax;
using fendralix::internal::kTemporarySize;
using fendralix::internal::LiveRecords;
using fendralix::internal::Mapping;
using fendralix::internal::RecordPrefix;
using fendralix::internal::registryLock;
using fendralix::internal::UserArea;
using Guard = fendralix::internal::RecursiveLock::Guard;

namespace {

// Everything here is under the registry lock, except where said.
struct Registry {
    MemoryHookFunction hook = MemoryDefaultHook;
    void *hookData = nullptr;
    // Large blocks: in a list for walks, and by record address for recognition.
    RecordPrefix *large = nullptr;
    LiveRecords live;
    size_t largeBytes = 0;
    size_t largeBlocks = 0;
    // The range of large records ever registered since MemoryRuntimeInit; read without the
    // lock to turn most foreign pointers away at once. 0: unset.
    std::atomic<uintptr_t> lowest{0};
    std::atomic<uintptr_t> highest{0};
};

Registry registry;

// Test seam: countdown to the allocation that fails.
std::atomic<uint64_t> failCountdown{0};
std::atomic<bool> failDelivered{false};

[[gnu::noinline]] bool CountDownToFailure()
{
    if (failCountdown.fetch_sub(1) == 1) {
        failDelivered = true;
        return true;
    }
    return false;
}

bool InjectedFailure()
{
    return failCountdown.load(std::memory_order_relaxed) != 0 && CountDownToFailure();
}

size_t RoundedOf(size_t size) { return (size + 7) & ~static_cast<size_t>(7); }

// The heap to work on under the lock.
Heap *LockedHeap()
{
    if (Heap *heap = fendralix::internal::AdoptHeap()) {
        return heap;
    }
    return fendralix::internal::SharedHeap();
}

// Fills in a new record, all but the size.
[[gnu::always_inline]] inline void SetUpRecord(MemoryInfo *info, Heap *heap, const char *name,
                                               int line)
{
    fendralix::internal::StoreHeadGuard(info, kLiveGuard);
    info->file = name;
    info->stamp = fendralix::internal::NextStamp(heap);
    info->line = line;
    info->preGuard = kBlockGuard;
}

// A new small block of size bytes (rounded: its rounded size); null when memory is exhausted.
[[gnu::always_inline]] inline MemoryInfo *MakeSmall(Heap *heap, size_t size, size_t rounded,
                                                    const char *name, int line, bool zero)
{
    bool fresh;
    MemoryInfo *info =
        fendralix::internal::TakeSlot(heap, fendralix::internal::ClassOf(rounded), &fresh);
    if (!info) [[unlikely]] {
        return nullptr;
    }
    SetUpRecord(info, heap, name, line);
    info->size = static_cast<uint32_t>(size);
    if (zero && !fresh) {
        memset(UserArea(info), 0, rounded);
    }
    fendralix::internal::WriteTrailingGuard(info, rounded);
    heap->madeBytes += size;
    heap->madeBlocks++;
    return info;
}

void ReleaseSmall(Heap *heap, MemoryInfo *info)
{
    heap->releasedBytes += info->size;
    heap->releasedBlocks++;
    fendralix::internal::ReleaseSlot(heap, info);
}

// Resizes a small block to a small size: in its own slot while it fits (and does not
// shrink to less than half of it), else in a new slot. Null when memory is exhausted.
MemoryInfo *ResizeSmall(Heap *heap, MemoryInfo *info, size_t size, size_t rounded,
                        const char *name, int line)
{
    size_t slot = fendralix::internal::SlotSizeOf(info);
    size_t needed = rounded + fendralix::internal::kSlotOverhead;
    size_t old = info->size;
    if (needed <= slot && (needed * 2 > slot || slot <= 64)) {
        SetUpRecord(info, heap, name, line);
        info->size = static_cast<uint32_t>(size);
        fendralix::internal::WriteTrailingGuard(info, rounded);
        heap->madeBytes += size;
        heap->releasedBytes += old;
        return info;
    }
    MemoryInfo *moved = MakeSmall(heap, size, rounded, name, line, false);
    if (!moved) {
        return nullptr;
    }
    // The old contents, up to and with the old trailing guard, as far as they fit.
    memcpy(UserArea(moved), UserArea(info), std::min(RoundedOf(old) + kGuardSize, rounded));
    fendralix::internal::WriteTrailingGuard(moved, rounded);
    heap->madeBlocks--;
    heap->releasedBytes += old;
    fendralix::internal::ReleaseSlot(heap, info);
    return moved;
}

// ---------------------------------------------------------------------------------------
// Large blocks, under the lock

void NoteLargeRecord(MemoryInfo *info)
{
    auto address = reinterpret_cast<uintptr_t>(info);
    uintptr_t lowest = registry.lowest.load(std::memory_order_relaxed);
    if (!lowest || lowest > address) {
        registry.lowest.store(address, std::memory_order_relaxed);
    }
    if (registry.highest.load(std::memory_order_relaxed) < address) {
        registry.highest.store(address, std::memory_order_relaxed);
    }
}

size_t LargeTotal(size_t rounded)
{
    return sizeof(RecordPrefix) + sizeof(MemoryInfo) + rounded + kGuardSize;
}

void LinkLarge(RecordPrefix *prefix)
{
    prefix->prev = nullptr;
    prefix->next = registry.large;
    if (registry.large) {
        registry.large->prev = prefix;
    }
    registry.large = prefix;
}

void UnlinkLarge(RecordPrefix *prefix)
{
    if (prefix->next) {
        prefix->next->prev = prefix->prev;
    }
    if (prefix->prev) {
        prefix->prev->next = prefix->next;
    } else {
        registry.large = prefix->next;
    }
}

size_t MappingLength(size_t rounded)
{
    constexpr size_t kPage = fendralix::internal::kSystemPage;
    return (LargeTotal(rounded) + kPage - 1) & ~(kPage - 1);
}

MemoryInfo *MakeLarge(Heap *heap, size_t size, size_t rounded, const char *name, int line,
                      bool zero)
{
    size_t length = MappingLength(rounded);
    bool fresh = false;
    void *memory = fendralix::internal::TakeSpareMapping(length);
    if (!memory) {
        memory = fendralix::internal::MapLarge(length);
        if (!memory) {
            return nullptr;
        }
        fresh = true;
    }
    auto *prefix = static_cast<RecordPrefix *>(memory);
    MemoryInfo *info = fendralix::internal::RecordAfter(prefix);
    if (!registry.live.Insert(reinterpret_cast<uintptr_t>(info))) {
        fendralix::internal::UnmapLarge({memory, length});
        return nullptr;
    }
    prefix->size = size;
    SetUpRecord(info, heap, name, line);
    info->size = kPrefixedSize;
    if (zero && !fresh) {
        memset(UserArea(info), 0, rounded);
    }
    fendralix::internal::WriteTrailingGuard(info, rounded);
    LinkLarge(prefix);
    NoteLargeRecord(info);
    registry.largeBytes += size;
    registry.largeBlocks++;
    return info;
}

// Takes a large block out of the registry; its mapping is for the caller to keep as a spare
// or give back.
Mapping ReleaseLarge(MemoryInfo *info)
{
    RecordPrefix *prefix = fendralix::internal::PrefixOf(info);
    UnlinkLarge(prefix);
    fendralix::internal::StoreHeadGuard(info, kReleasedGuard);
    registry.live.Remove(reinterpret_cast<uintptr_t>(info));
    registry.largeBytes -= prefix->size;
    registry.largeBlocks--;
    return {prefix, MappingLength(RoundedOf(prefix->size))};
}

// Resizes a large block's mapping where the kernel puts it; it stays large.
MemoryInfo *ResizeLarge(Heap *heap, MemoryInfo *info, size_t size, size_t rounded,
                        const char *name, int line)
{
    // Wherever the block moves, registering it again must not fail after the move.
    if (!registry.live.ReserveSpare()) {
        return nullptr;
    }
    RecordPrefix *prefix = fendralix::internal::PrefixOf(info);
    RecordPrefix *next = prefix->next;
    RecordPrefix *prev = prefix->prev;
    size_t old = prefix->size;
    size_t oldLength = MappingLength(RoundedOf(old));
    size_t length = MappingLength(rounded);
    auto *moved = prefix;
    if (length != oldLength) {
        void *remapped = mremap(prefix, oldLength, length, MREMAP_MAYMOVE);
        if (remapped == MAP_FAILED) {
            return nullptr;  // the old mapping is untouched
        }
        moved = static_cast<RecordPrefix *>(remapped);
#ifdef FX_ADDRESS_SANITIZER
        // The leak checker follows the mapping.
        __lsan_unregister_root_region(prefix, oldLength);
        __lsan_register_root_region(moved, length);
#endif
    }
    if (moved != prefix) {
        registry.live.Remove(reinterpret_cast<uintptr_t>(info));
        if (prev) {
            prev->next = moved;
        } else {
            registry.large = moved;
        }
        if (next) {
            next->prev = moved;
        }
        info = fendralix::internal::RecordAfter(moved);
        registry.live.Insert(reinterpret_cast<uintptr_t>(info));
        NoteLargeRecord(info);
    }
    moved->size = size;
    SetUpRecord(info, heap, name, line);
    fendralix::internal::WriteTrailingGuard(info, rounded);
    registry.largeBytes += size - old;
    return info;
}

// The record of a live large block whose user area starts at pointer. The range test and the
// set of live records come first, so nothing outside the registry is ever read.
MemoryInfo *FindLarge(void *pointer)
{
    auto address = reinterpret_cast<uintptr_t>(pointer);
    if (address < sizeof(MemoryInfo)) {
        return nullptr;
    }
    uintptr_t candidate = address - sizeof(MemoryInfo);
    uintptr_t lowest = registry.lowest.load(std::memory_order_relaxed);
    if (!lowest || candidate < lowest ||
        candidate > registry.highest.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    if (!registry.live.Contains(candidate)) {
        return nullptr;
    }
    auto *info = reinterpret_cast<MemoryInfo *>(candidate);
    return fendralix::internal::LoadHeadGuard(info) == kLiveGuard ? info : nullptr;
}

bool IsLarge(MemoryInfo *info) { return info->size == kPrefixedSize; }

// Under the lock.
MemoryInfo *Find(void *pointer)
{
    MemoryInfo *info = fendralix::internal::FindSmall(pointer);
    return info ? info : FindLarge(pointer);
}

// Whether ordinary events (allocate, reallocate, free) have a listener. The default hook
// ignores them, so with it installed they are not raised at all: the release path then
// also skips recording the releasing call site on a record that is about to go.
// Caller holds the lock.
bool HearsOrdinaryEvents() { return registry.hook && registry.hook != MemoryDefaultHook; }

// The temporary record of a bad-pointer report, on the stack.
struct TemporaryRecord {
    RecordPrefix prefix;
    MemoryInfo info;
    char file[fendralix::internal::kFileMax + 1];
};

// Called without the lock: the hook hears of a pointer through a temporary record.
void ReportBadPointer(MemoryHookFunction hook, void *data, void *pointer, const char *file,
                      int line)
{
    if (!hook) {
        return;
    }
    TemporaryRecord temporary{};
    temporary.prefix.pointer = pointer;
    size_t length = file ? strnlen(file, fendralix::internal::kFileMax) : 0;
    if (length) {
        memcpy(temporary.file, file, length);
    }
    temporary.info.file = temporary.file;
    temporary.info.line = line;
    temporary.info.size = kTemporarySize;
    hook(MEMORY_BAD_POINTER, &temporary.info, data);
}

// The record of pointer, looked up under guard. An unknown pointer gives null after the hook
// has been told, without the lock (guard is then released).
MemoryInfo *FindOrReport(Guard &guard, void *pointer, const char *file, int line)
{
    MemoryInfo *info = Find(pointer);
    if (!info) {
        MemoryHookFunction hook = registry.hook;
        void *data = registry.hookData;
        guard.Unlock();
        ReportBadPointer(hook, data, pointer, file, line);
    }
    return info;
}

// Holds the lock with the world stopped, for the length of a scope.
class StoppedWorld {
public:
    StoppedWorld() : guard_(registryLock) { fendralix::internal::StopWorld(); }
    ~StoppedWorld() { fendralix::internal::ResumeWorld(); }
    StoppedWorld(const StoppedWorld &) = delete;
    StoppedWorld &operator=(const StoppedWorld &) = delete;

private:
    Guard guard_;
};

// With the world stopped.
void Totals(size_t *bytes, size_t *blocks)
{
    uint64_t smallBytes;
    uint64_t smallBlocks;
    fendralix::internal::SumHeaps(&smallBytes, &smallBlocks);
    *bytes = static_cast<size_t>(smallBytes) + registry.largeBytes;
    *blocks = static_cast<size_t>(smallBlocks) + registry.largeBlocks;
}

// Whether a record's guards hold. The trailing guard of a small block is looked for only
// inside its slot, whatever its size field says.
bool GuardsHold(MemoryInfo *info)
{
    if (info->preGuard != kBlockGuard || fendralix::internal::LoadHeadGuard(info) != kLiveGuard) {
        return false;
    }
    size_t size = MemoryInfoGetSize(info);
    if (!IsLarge(info) &&
        RoundedOf(size) + fendralix::internal::kSlotOverhead > fendralix::internal::SlotSizeOf(info)) {
        return false;
    }
    return fendralix::internal::ReadTrailingGuard(info, RoundedOf(size)) == kBlockGuard;
}

// ---------------------------------------------------------------------------------------
// Walks, newest first. The live records are gathered with the world stopped and put in
// order of their stamps, in memory of the walk's own.

struct Entry {
    uint64_t stamp;
    MemoryInfo *info;

    bool operator<(const Entry &other) const
    {
        return stamp != other.stamp ? stamp > other.stamp : info > other.info;
    }
};

void ForEachLive(void (*visit)(MemoryInfo *info, void *context), void *context)
{
    fendralix::internal::WalkSmall(visit, context);
    for (RecordPrefix *prefix = registry.large; prefix; prefix = prefix->next) {
        visit(fendralix::internal::RecordAfter(prefix), context);
    }
}

struct Gathered {
    Entry *entries;
    size_t count;
    size_t capacity;
};

// Without memory for every entry at once: the walk runs again for each batch of the newest
// records older than the last batch, kept in a small heap on the stack.
struct Batch {
    static constexpr size_t kSize = 256;
    Entry entries[kSize];
    size_t count = 0;
    bool bounded = false;
    Entry bound{};  // only records after it in walk order (older) are taken
};

void VisitEntry(MemoryVisitor visitor, void *context, MemoryInfo *info)
{
    if (registry.hook && !GuardsHold(info)) {
        registry.hook(MEMORY_CORRUPTED_BLOCK, info, registry.hookData);
    }
    if (visitor) {
        visitor(info, context);
    }
}

// Writes all of text to descriptor 2 without buffering or allocation.
void WriteError(const char *text, size_t length)
{
    while (length) {
        ssize_t written = write(2, text, length);
        if (written < 0) {
            return;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
}

void WriteError(const char *text) { WriteError(text, strlen(text)); }

void WriteErrorHex(uint64_t value)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    char scratch[64];
    size_t at = sizeof(scratch);
    do {
        scratch[--at] = kDigits[value & 0xf];
        value >>= 4;
    } while (value);
    WriteError(scratch + at, sizeof(scratch) - at);
}

void IterateInBatches(MemoryVisitor visitor, void *context)
{
    Batch batch;
    for (;;) {
        batch.count = 0;
        ForEachLive(
            [](MemoryInfo *info, void *data) {
                auto *batch = static_cast<Batch *>(data);
                Entry entry{info->stamp, info};
                if (batch->bounded && !(batch->bound < entry)) {
                    return;
                }
                // A heap whose top is the oldest of the newest kSize seen so far.
                if (batch->count < Batch::kSize) {
                    batch->entries[batch->count++] = entry;
                    std::push_heap(batch->entries, batch->entries + batch->count);
                } else if (entry < batch->entries[0]) {
                    std::pop_heap(batch->entries, batch->entries + batch->count);
                    batch->entries[batch->count - 1] = entry;
                    std::push_heap(batch->entries, batch->entries + batch->count);
                }
            },
            &batch);
        if (batch.count == 0) {
            return;
        }
        std::sort_heap(batch.entries, batch.entries + batch.count);
        for (size_t i = 0; i < batch.count; i++) {
            VisitEntry(visitor, context, batch.entries[i].info);
        }
        batch.bound = batch.entries[batch.count - 1];
        batch.bounded = true;
    }
}

}  // namespace

namespace fendralix::internal {

void MemoryFailAfter(uint64_t k)
{
    failDelivered = false;
    failCountdown = k;
}

bool MemoryFailureDelivered() { return failDelivered; }

size_t MemoryLiveBlocks()
{
    StoppedWorld stopped;
    size_t bytes;
    size_t blocks;
    Totals(&bytes, &blocks);
    return blocks;
}

}  // namespace fendralix::internal

extern "C" {

int MemoryRuntimeInit(void)
{
    // The lock needs no set-up of its own: it is ready from program start, so this cannot
    // fail. The range of large record addresses starts over, and the reclaimer starts (the
    // allocator works without it when it cannot).
    {
        Guard guard(registryLock);
        registry.lowest.store(0, std::memory_order_relaxed);
        registry.highest.store(0, std::memory_order_relaxed);
    }
    fendralix::internal::StartReclaimer();
    return 1;
}

int MemoryRuntimeDestroy(void)
{
    fendralix::internal::StopReclaimer();
    MemoryFreeAll();
    Guard guard(registryLock);
    registry.live.Release();
    return 1;
}

namespace {

[[gnu::noinline]] void *AllocateLocked(size_t size, size_t rounded, const char *file, int line)
{
    Guard guard(registryLock);
    Heap *heap = LockedHeap();
    const char *name = fendralix::internal::InternName(file);
    if (!name) {
        return nullptr;
    }
    MemoryInfo *info = rounded <= kSmallRoundedMax
                           ? MakeSmall(heap, size, rounded, name, line, true)
                           : MakeLarge(heap, size, rounded, name, line, true);
    if (!info) {
        return nullptr;
    }
    if (HearsOrdinaryEvents()) {
        registry.hook(MEMORY_ALLOCATE, info, registry.hookData);
    }
    return UserArea(info);
}

[[gnu::noinline]] void *ReallocateLocked(void *pointer, size_t size, const char *file, int line)
{
    Guard guard(registryLock);
    MemoryInfo *info = FindOrReport(guard, pointer, file, line);
    if (!info) {
        return nullptr;
    }
    size_t rounded;
    if (!fendralix::internal::RoundedSize(size, &rounded) || InjectedFailure()) {
        return nullptr;
    }
    const char *name = fendralix::internal::InternName(file);
    if (!name) {
        return nullptr;
    }
    Heap *heap = LockedHeap();
    MemoryInfo *moved;
    if (IsLarge(info)) {
        moved = ResizeLarge(heap, info, size, rounded, name, line);
    } else if (rounded <= kSmallRoundedMax) {
        moved = ResizeSmall(heap, info, size, rounded, name, line);
    } else {
        moved = MakeLarge(heap, size, rounded, name, line, false);
        if (moved) {
            memcpy(UserArea(moved), UserArea(info), RoundedOf(info->size) + kGuardSize);
            fendralix::internal::WriteTrailingGuard(moved, rounded);
            ReleaseSmall(heap, info);
        }
    }
    if (!moved) {
        return nullptr;
    }
    if (HearsOrdinaryEvents()) {
        registry.hook(MEMORY_REALLOCATE, moved, registry.hookData);
    }
    return UserArea(moved);
}

[[gnu::noinline]] void FreeLocked(void *pointer, const char *file, int line)
{
    Guard guard(registryLock);
    MemoryInfo *info = FindOrReport(guard, pointer, file, line);
    if (!info) {
        return;
    }
    if (HearsOrdinaryEvents()) {
        const char *name = fendralix::internal::InternName(file);
        info->file = name ? name : "";
        info->line = line;
        registry.hook(MEMORY_FREE, info, registry.hookData);
    }
    if (IsLarge(info)) {
        Mapping mapping = fendralix::internal::KeepSpareMapping(ReleaseLarge(info));
        guard.Unlock();
        fendralix::internal::UnmapLarge(mapping);
    } else {
        ReleaseSmall(LockedHeap(), info);
    }
}

}  // namespace

void *MemoryAllocate(size_t size, const char *file, int line)
{
    size_t rounded;
    if (!fendralix::internal::RoundedSize(size, &rounded) || InjectedFailure()) {
        return nullptr;
    }
    if (rounded <= kSmallRoundedMax) [[likely]] {
        AloneScope alone;
        if (Heap *heap = alone.heap()) [[likely]] {
            const char *name = fendralix::internal::InternName(file);
            MemoryInfo *info = name ? MakeSmall(heap, size, rounded, name, line, true) : nullptr;
            return info ? UserArea(info) : nullptr;
        }
    }
    return AllocateLocked(size, rounded, file, line);
}

void *MemoryReallocate(void *pointer, size_t size, const char *file, int line)
{
    if (!pointer) {
        return MemoryAllocate(size, file, line);
    }
    size_t rounded;
    if (fendralix::internal::RoundedSize(size, &rounded) && rounded <= kSmallRoundedMax) {
        AloneScope alone;
        if (Heap *heap = alone.heap()) {
            if (MemoryInfo *info = fendralix::internal::FindSmall(pointer)) {
                if (InjectedFailure()) {
                    return nullptr;
                }
                const char *name = fendralix::internal::InternName(file);
                MemoryInfo *moved =
                    name ? ResizeSmall(heap, info, size, rounded, name, line) : nullptr;
                return moved ? UserArea(moved) : nullptr;
            }
        }
    }
    return ReallocateLocked(pointer, size, file, line);
}

void MemoryFree(void *pointer, const char *file, int line)
{
    if (!pointer) {
        return;
    }
    {
        AloneScope alone;
        if (Heap *heap = alone.heap()) [[likely]] {
            if (MemoryInfo *info = fendralix::internal::FindSmall(pointer)) [[likely]] {
                ReleaseSmall(heap, info);
                return;
            }
        }
    }
    FreeLocked(pointer, file, line);
}

void MemoryFreeAll(void)
{
    StoppedWorld stopped;
    fendralix::internal::ReleaseAllSmall();
    RecordPrefix *prefix = registry.large;
    while (prefix) {
        RecordPrefix *next = prefix->next;
        fendralix::internal::StoreHeadGuard(fendralix::internal::RecordAfter(prefix),
                                            kReleasedGuard);
        fendralix::internal::UnmapLarge({prefix, MappingLength(RoundedOf(prefix->size))});
        prefix = next;
    }
    registry.large = nullptr;
    registry.live.Release();
    registry.largeBytes = 0;
    registry.largeBlocks = 0;
}

MemoryInfo *MemoryInfoGet(void *pointer)
{
    {
        AloneScope alone;
        if (alone.heap()) {
            if (MemoryInfo *info = fendralix::internal::FindSmall(pointer)) {
                return info;
            }
            // Not a small block, and outside every large record ever made: not ours.
            auto address = reinterpret_cast<uintptr_t>(pointer);
            uintptr_t lowest = registry.lowest.load(std::memory_order_relaxed);
            if (!lowest || address < lowest + sizeof(MemoryInfo) ||
                address > registry.highest.load(std::memory_order_relaxed) + sizeof(MemoryInfo)) {
                return nullptr;
            }
        }
    }
    Guard guard(registryLock);
    return Find(pointer);
}

size_t MemoryInfoGetSize(MemoryInfo *info)
{
    if (!info || info->size == kTemporarySize) {
        return 0;
    }
    return info->size == kPrefixedSize ? fendralix::internal::PrefixOf(info)->size : info->size;
}

const char *MemoryInfoGetFile(MemoryInfo *info)
{
    if (!info) {
        return nullptr;
    }
    // A record damaged by an overrun must still be reported: its name is one of ours or
    // nothing.
    if (info->size != kTemporarySize && !fendralix::internal::IsInternedName(info->file)) {
        return "";
    }
    return info->file;
}

int MemoryInfoGetLine(MemoryInfo *info) { return info ? info->line : -1; }

void *MemoryInfoGetPointer(MemoryInfo *info)
{
    if (!info) {
        return nullptr;
    }
    return info->size == kTemporarySize ? fendralix::internal::PrefixOf(info)->pointer
                                        : UserArea(info);
}

size_t MemoryAllocated(void)
{
    StoppedWorld stopped;
    size_t bytes;
    size_t blocks;
    Totals(&bytes, &blocks);
    return bytes;
}

void MemoryIterate(MemoryVisitor visitor, void *context)
{
    StoppedWorld stopped;
    size_t count = 0;
    ForEachLive([](MemoryInfo *, void *data) { ++*static_cast<size_t *>(data); }, &count);
    if (count == 0) {
        return;
    }
    size_t bytes = count * sizeof(Entry);
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        IterateInBatches(visitor, context);
        return;
    }
    Gathered gathered{static_cast<Entry *>(memory), 0, count};
    ForEachLive(
        [](MemoryInfo *info, void *data) {
            auto *into = static_cast<Gathered *>(data);
            if (into->count < into->capacity) {
                into->entries[into->count++] = {info->stamp, info};
            }
        },
        &gathered);
    std::sort(gathered.entries, gathered.entries + gathered.count);
    for (size_t i = 0; i < gathered.count; i++) {
        VisitEntry(visitor, context, gathered.entries[i].info);
    }
    munmap(memory, bytes);
}

void MemoryHook(MemoryHookFunction hook, void *data)
{
    StoppedWorld stopped;
    registry.hook = hook;
    registry.hookData = data;
    fendralix::internal::SetWorldHooked(hook && hook != MemoryDefaultHook);
}

void MemoryDefaultHook(MemoryAction action, MemoryInfo *info, void *data)
{
    (void) data;
    if (action == MEMORY_BAD_POINTER) {
        WriteError("Bad pointer: 0x");
    } else if (action == MEMORY_CORRUPTED_BLOCK) {
        WriteError("Corrupted block: 0x");
    } else {
        return;
    }
    WriteErrorHex(reinterpret_cast<uintptr_t>(MemoryInfoGetPointer(info)));
    WriteError(" to 0x");
    WriteErrorHex(MemoryInfoGetSize(info));
    WriteError(" bytes at ");
    const char *file = MemoryInfoGetFile(info);
    WriteError(file ? file : "");
    WriteError(":0x");
    WriteErrorHex(static_cast<uint64_t>(static_cast<int64_t>(MemoryInfoGetLine(info))));
    WriteError("\n");
    raise(SIGSEGV);
}

void MemoryHexDump(MemoryInfo *info, MemoryLinePrinter printer, void *context)
{
    if (!info || !printer) {
        return;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    constexpr size_t kHexWidth = 16 * 3 - 1;
    char hex[kHexWidth + 1];
    char chars[16 + 1];
    size_t size = MemoryInfoGetSize(info);
    auto *bytes = static_cast<const unsigned char *>(MemoryInfoGetPointer(info));

    for (size_t start = 0; start < size; start += 16) {
        size_t count = size - start < 16 ? size - start : 16;
        size_t h = 0;
        for (size_t i = 0; i < count; i++) {
            unsigned char byte = bytes[start + i];
            if (i) {
                hex[h++] = ' ';
            }
            hex[h++] = kDigits[byte >> 4];
            hex[h++] = kDigits[byte & 0xf];
            // Printable in the POSIX locale, whatever locale the application chose.
            chars[i] = (byte >= 0x20 && byte <= 0x7e) ? static_cast<char>(byte) : '.';
        }
        memset(hex + h, ' ', kHexWidth - h);
        hex[kHexWidth] = '\0';
        memset(chars + count, ' ', 16 - count);
        chars[16] = '\0';
        printer(start, hex, chars, context);
    }
    printer(size, nullptr, nullptr, context);
}

}  // extern "C"

namespace {

void ReportLine(uint64_t offset, const char *hex, const char *chars, void *context)
{
    auto *file = static_cast<FILE *>(context);
    if (hex && chars) {
        fprintf(file, "%04zx: %s | %s |\n", static_cast<size_t>(offset), hex, chars);
    } else {
        fprintf(file, "%04zx\n", static_cast<size_t>(offset));
    }
}

void ReportBlock(MemoryInfo *info, void *context)
{
    auto *file = static_cast<FILE *>(context);
    fprintf(file, "%s:%d: %zu bytes at %p\n", MemoryInfoGetFile(info), MemoryInfoGetLine(info),
            MemoryInfoGetSize(info), MemoryInfoGetPointer(info));
    MemoryHexDump(info, ReportLine, file);
    fputc('\n', file);
    // A damaged older block ends the process from the hook: what was written must be in the
    // file by then.
    fflush(file);
}

}  // namespace

extern "C" void GenerateMemoryReport(int argc, char **argv)
{
    // Hold the registry for the whole report so that its total and its blocks agree.
    StoppedWorld stopped;
    size_t total = MemoryAllocated();
    if (!total) {
        return;
    }
    const char *program = (argc > 0 && argv && argv[0]) ? argv[0] : "program";
    char name[128];
    snprintf(name, sizeof(name), "%s-leaked.txt", program);
    const char *slash = strrchr(name, '/');
    FILE *report = fopen(slash ? slash + 1 : name, "a");
    if (!report) {
        return;
    }
    char date[1024];
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local) || !strftime(date, sizeof(date), "%c", &local)) {
        date[0] = '\0';
    }
    fputs("---------- Memory Report ----------\n", report);
    fputs("Program:", report);
    for (int i = 0; i < argc && argv; i++) {
        fprintf(report, " '%s'", argv[i] ? argv[i] : "");
    }
    fprintf(report, "\nDate: %s\n", date);
    fprintf(report, "Total Bytes: %zu\n", total);
    fputc('\n', report);
    fflush(report);
    MemoryIterate(ReportBlock, report);
    fclose(report);
}
