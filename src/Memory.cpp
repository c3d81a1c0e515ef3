// The tracked allocator, its registry, the default hook and the memory diagnostics.
#include <Fendralix/Memory.h>

#include "internal/MemoryTesting.hpp"
#include "internal/RecursiveLock.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

using fendralix::internal::RecursiveLock;
using Guard = RecursiveLock::Guard;

struct MemoryInfo {
    uint64_t headGuard;
    uint64_t allocatedSize;  // rounded user size plus the trailing guard; 0: no block
    uint64_t requestedSize;
    char file[256];
    int32_t line;
    void *pointer;
    MemoryInfo *next;  // older
    MemoryInfo *prev;  // newer
    uint64_t preGuard;
};

// The user area follows the record directly and must keep the system allocator's alignment.
static_assert(sizeof(MemoryInfo) % 16 == 0);
static_assert(offsetof(MemoryInfo, preGuard) + sizeof(uint64_t) == sizeof(MemoryInfo));

namespace {

constexpr uint64_t kLiveGuard = 0xdeadbeefdeadbeefULL;
constexpr uint64_t kReleasedGuard = ~kLiveGuard;
constexpr uint64_t kBlockGuard = 0xdeadbeefbeefdeadULL;
static_assert(kReleasedGuard == 0x2152411021524110ULL);

constexpr size_t kGuardSize = sizeof(uint64_t);
constexpr size_t kFileMax = sizeof(MemoryInfo::file) - 1;

// The addresses of every registered record, kept with the system allocator so that a
// candidate pointer can be checked before any of its memory is read. Open addressing with
// linear probing and backward-shift deletion: constant time, no tombstones. Kept at most a
// quarter full, so that a probe nearly always ends at its first slot; that costs 32 bytes
// or less per live block, beside its 320-byte record.
class LiveSet {
public:
    // Makes room for one more record; false when the table cannot grow.
    bool Reserve()
    {
        if ((count_ + 1) * 4 <= capacity_) {
            return true;
        }
        size_t capacity = capacity_ ? capacity_ * 2 : 1024;
        auto *slots = static_cast<uintptr_t *>(calloc(capacity, sizeof(uintptr_t)));
        if (!slots) {
            return false;
        }
        uintptr_t *old = slots_;
        size_t oldCapacity = capacity_;
        slots_ = slots;
        capacity_ = capacity;
        for (size_t i = 0; i < oldCapacity; i++) {
            if (old[i]) {
                Place(old[i]);
            }
        }
        free(old);
        return true;
    }

    // Only after Reserve, or after a Remove that freed the room.
    void Insert(const MemoryInfo *info)
    {
        Place(reinterpret_cast<uintptr_t>(info));
        count_++;
    }

    static constexpr size_t kAbsent = SIZE_MAX;

    // The slot holding key, or kAbsent.
    size_t Locate(uintptr_t key) const
    {
        if (!count_) {
            return kAbsent;
        }
        for (size_t i = Home(key);; i = (i + 1) & (capacity_ - 1)) {
            if (slots_[i] == key) {
                return i;
            }
            if (!slots_[i]) {
                return kAbsent;
            }
        }
    }

    void Remove(const MemoryInfo *info)
    {
        size_t at = Locate(reinterpret_cast<uintptr_t>(info));
        if (at != kAbsent) {
            RemoveAt(at);
        }
    }

    // Empties a slot that Locate returned.
    void RemoveAt(size_t i)
    {
        size_t mask = capacity_ - 1;
        // Pull later members of the cluster back so that no probe sequence is broken.
        for (size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask) {
            size_t home = Home(slots_[j]);
            bool movable = (j > i) ? (home <= i || home > j) : (home <= i && home > j);
            if (movable) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = 0;
        count_--;
    }

    void Clear()
    {
        if (slots_) {
            memset(slots_, 0, capacity_ * sizeof(uintptr_t));
        }
        count_ = 0;
    }

    void Release()
    {
        free(slots_);
        slots_ = nullptr;
        capacity_ = count_ = 0;
    }

private:
    // Records made one after another lie close together, and so do their slots: each 64 KiB
    // of address space keeps its order within a window of the table, and the windows are
    // scattered by a multiplicative hash, so a large registry is not walked at random.
    size_t Home(uintptr_t key) const
    {
        uint64_t unit = key >> 4;  // records are 16-byte aligned
        uint64_t region = unit >> 12;
        return static_cast<size_t>(unit ^ ((region * 0x9E3779B97F4A7C15ULL) >> 24)) &
               (capacity_ - 1);
    }

    void Place(uintptr_t key)
    {
        size_t i = Home(key);
        while (slots_[i]) {
            i = (i + 1) & (capacity_ - 1);
        }
        slots_[i] = key;
    }

    uintptr_t *slots_ = nullptr;
    size_t capacity_ = 0;
    size_t count_ = 0;
};

struct Registry {
    RecursiveLock lock;
    MemoryInfo *head = nullptr;
    uintptr_t lowest = 0;  // 0: unset
    uintptr_t highest = 0;
    MemoryHookFunction hook = MemoryDefaultHook;
    void *hookData = nullptr;
    LiveSet live;
    size_t liveBytes = 0;
    size_t liveBlocks = 0;
};

Registry registry;

// Test seam: countdown to the allocation that fails.
std::atomic<uint64_t> failCountdown{0};
std::atomic<bool> failDelivered{false};

bool InjectedFailure()
{
    if (failCountdown.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    if (failCountdown.fetch_sub(1) == 1) {
        failDelivered = true;
        return true;
    }
    return false;
}

// The whole system block for a request: record, rounded user area, trailing guard. False when
// that does not fit in a size_t.
bool BlockSize(size_t size, size_t *rounded, size_t *total)
{
    if (size > SIZE_MAX - 7) {
        return false;
    }
    *rounded = (size + 7) & ~static_cast<size_t>(7);
    if (*rounded > SIZE_MAX - sizeof(MemoryInfo) - kGuardSize) {
        return false;
    }
    *total = sizeof(MemoryInfo) + *rounded + kGuardSize;
    return true;
}

unsigned char *UserArea(MemoryInfo *info) { return reinterpret_cast<unsigned char *>(info + 1); }

void WriteTrailingGuard(MemoryInfo *info)
{
    memcpy(UserArea(info) + info->allocatedSize - kGuardSize, &kBlockGuard, kGuardSize);
}

uint64_t ReadTrailingGuard(MemoryInfo *info)
{
    uint64_t guard;
    memcpy(&guard, UserArea(info) + info->allocatedSize - kGuardSize, kGuardSize);
    return guard;
}

void SetSite(MemoryInfo *info, const char *file, int line)
{
    if (!file) {
        file = "";
    }
    size_t length = strnlen(file, kFileMax);
    memcpy(info->file, file, length);
    info->file[length] = '\0';
    info->line = line;
}

// Caller holds the lock.
void Link(MemoryInfo *info)
{
    info->prev = nullptr;
    info->next = registry.head;
    if (registry.head) {
        registry.head->prev = info;
    }
    registry.head = info;
    info->headGuard = kLiveGuard;
    auto address = reinterpret_cast<uintptr_t>(info);
    if (!registry.lowest || registry.lowest > address) {
        registry.lowest = address;
    }
    if (!registry.highest || registry.highest < address) {
        registry.highest = address;
    }
    registry.live.Insert(info);
    registry.liveBytes += info->requestedSize;
    registry.liveBlocks++;
}

// Caller holds the lock. liveSlot is where the live set holds the record, when known.
void Unlink(MemoryInfo *info, size_t liveSlot = LiveSet::kAbsent)
{
    if (info->next) {
        info->next->prev = info->prev;
    }
    if (info->prev) {
        info->prev->next = info->next;
    }
    if (registry.head == info) {
        registry.head = info->next;
    }
    info->headGuard = kReleasedGuard;
    if (liveSlot != LiveSet::kAbsent) {
        registry.live.RemoveAt(liveSlot);
    } else {
        registry.live.Remove(info);
    }
    registry.liveBytes -= info->requestedSize;
    registry.liveBlocks--;
}

// The record of a live block whose user area starts at pointer, and where the live set
// holds it. Caller holds the lock. The range test and the live set come first, so nothing
// outside the registry is ever read.
MemoryInfo *Find(void *pointer, size_t *liveSlot = nullptr)
{
    auto address = reinterpret_cast<uintptr_t>(pointer);
    if (address < sizeof(MemoryInfo)) {
        return nullptr;
    }
    uintptr_t candidate = address - sizeof(MemoryInfo);
    if (!registry.lowest || candidate < registry.lowest || candidate > registry.highest) {
        return nullptr;
    }
    size_t slot = registry.live.Locate(candidate);
    if (slot == LiveSet::kAbsent) {
        return nullptr;
    }
    auto *info = reinterpret_cast<MemoryInfo *>(candidate);
    if (info->headGuard != kLiveGuard) {
        return nullptr;
    }
    if (liveSlot) {
        *liveSlot = slot;
    }
    return info;
}

// Whether ordinary events (allocate, reallocate, free) have a listener. The default hook
// ignores them, so with it installed they are not raised at all: the release path then
// also skips recording the releasing call site on a record that is about to go.
// Caller holds the lock.
bool HearsOrdinaryEvents() { return registry.hook && registry.hook != MemoryDefaultHook; }

// Called without the lock: the hook hears of a pointer through a temporary record.
void ReportBadPointer(MemoryHookFunction hook, void *data, void *pointer, const char *file,
                      int line)
{
    if (!hook) {
        return;
    }
    auto *temporary = static_cast<MemoryInfo *>(calloc(1, sizeof(MemoryInfo)));
    if (!temporary) {
        return;
    }
    temporary->allocatedSize = 0;
    SetSite(temporary, file, line);
    temporary->pointer = pointer;
    hook(MEMORY_BAD_POINTER, temporary, data);
    free(temporary);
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
    Guard guard(registry.lock);
    return registry.liveBlocks;
}

}  // namespace fendralix::internal

extern "C" {

int MemoryRuntimeInit(void)
{
    // The lock needs no set-up of its own: it is ready from program start, so this cannot
    // fail. Only the range of record addresses starts over.
    registry.lock.Reset();
    registry.lowest = 0;
    registry.highest = 0;
    return 1;
}

int MemoryRuntimeDestroy(void)
{
    MemoryFreeAll();
    Guard guard(registry.lock);
    registry.live.Release();
    return 1;
}

void *MemoryAllocate(size_t size, const char *file, int line)
{
    size_t rounded;
    size_t total;
    if (!BlockSize(size, &rounded, &total) || InjectedFailure()) {
        return nullptr;
    }
    auto *info = static_cast<MemoryInfo *>(malloc(total));
    if (!info) {
        return nullptr;
    }
    memset(UserArea(info), 0, rounded + kGuardSize);
    info->allocatedSize = rounded + kGuardSize;
    info->requestedSize = size;
    SetSite(info, file, line);
    info->pointer = UserArea(info);
    info->preGuard = kBlockGuard;
    WriteTrailingGuard(info);

    Guard guard(registry.lock);
    if (!registry.live.Reserve()) {
        guard.Unlock();
        free(info);
        return nullptr;
    }
    Link(info);
    if (HearsOrdinaryEvents()) {
        registry.hook(MEMORY_ALLOCATE, info, registry.hookData);
    }
    return info->pointer;
}

void *MemoryReallocate(void *pointer, size_t size, const char *file, int line)
{
    if (!pointer) {
        return MemoryAllocate(size, file, line);
    }
    Guard guard(registry.lock);
    MemoryInfo *info = Find(pointer);
    if (!info) {
        MemoryHookFunction hook = registry.hook;
        void *data = registry.hookData;
        guard.Unlock();
        ReportBadPointer(hook, data, pointer, file, line);
        return nullptr;
    }
    size_t rounded;
    size_t total;
    if (!BlockSize(size, &rounded, &total) || InjectedFailure()) {
        return nullptr;
    }
    Unlink(info);
    auto *moved = static_cast<MemoryInfo *>(realloc(info, total));
    if (!moved) {
        // The old block is untouched; the room it left in the live set takes it back.
        Link(info);
        return nullptr;
    }
    moved->requestedSize = size;
    moved->allocatedSize = rounded + kGuardSize;
    SetSite(moved, file, line);
    moved->pointer = UserArea(moved);
    Link(moved);
    moved->preGuard = kBlockGuard;
    WriteTrailingGuard(moved);
    if (HearsOrdinaryEvents()) {
        registry.hook(MEMORY_REALLOCATE, moved, registry.hookData);
    }
    return moved->pointer;
}

void MemoryFree(void *pointer, const char *file, int line)
{
    if (!pointer) {
        return;
    }
    Guard guard(registry.lock);
    size_t liveSlot;
    MemoryInfo *info = Find(pointer, &liveSlot);
    if (!info) {
        MemoryHookFunction hook = registry.hook;
        void *data = registry.hookData;
        guard.Unlock();
        ReportBadPointer(hook, data, pointer, file, line);
        return;
    }
    if (HearsOrdinaryEvents()) {
        SetSite(info, file, line);
        registry.hook(MEMORY_FREE, info, registry.hookData);
        // The hook may have changed the live set (it can allocate), moving the record.
        liveSlot = LiveSet::kAbsent;
    }
    Unlink(info, liveSlot);
    guard.Unlock();
    free(info);
}

void MemoryFreeAll(void)
{
    Guard guard(registry.lock);
    MemoryInfo *info = registry.head;
    while (info) {
        MemoryInfo *next = info->next;
        info->headGuard = kReleasedGuard;
        free(info);
        info = next;
    }
    registry.head = nullptr;
    registry.live.Clear();
    registry.liveBytes = 0;
    registry.liveBlocks = 0;
}

MemoryInfo *MemoryInfoGet(void *pointer)
{
    Guard guard(registry.lock);
    return Find(pointer);
}

size_t MemoryInfoGetSize(MemoryInfo *info)
{
    return info && info->allocatedSize ? info->requestedSize : 0;
}

const char *MemoryInfoGetFile(MemoryInfo *info) { return info ? info->file : nullptr; }

int MemoryInfoGetLine(MemoryInfo *info) { return info ? info->line : -1; }

void *MemoryInfoGetPointer(MemoryInfo *info) { return info ? info->pointer : nullptr; }

size_t MemoryAllocated(void)
{
    Guard guard(registry.lock);
    return registry.liveBytes;
}

void MemoryIterate(MemoryVisitor visitor, void *context)
{
    Guard guard(registry.lock);
    MemoryInfo *info = registry.head;
    while (info) {
        bool damaged = info->preGuard != kBlockGuard || info->headGuard != kLiveGuard ||
                       ReadTrailingGuard(info) != kBlockGuard;
        if (damaged && registry.hook) {
            registry.hook(MEMORY_CORRUPTED_BLOCK, info, registry.hookData);
        }
        if (visitor) {
            visitor(info, context);
        }
        info = info->next;
    }
}

void MemoryHook(MemoryHookFunction hook, void *data)
{
    Guard guard(registry.lock);
    registry.hook = hook;
    registry.hookData = data;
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
    Guard guard(registry.lock);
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
