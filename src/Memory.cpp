// The tracked allocator, its registry, the default hook and the memory diagnostics.
#include <Fendralix/Memory.h>

#include "internal/LiveRecords.hpp"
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
using fendralix::internal::LiveRecords;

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

struct Registry {
    RecursiveLock lock;
    MemoryInfo *head = nullptr;
    uintptr_t lowest = 0;  // 0: unset
    uintptr_t highest = 0;
    MemoryHookFunction hook = MemoryDefaultHook;
    void *hookData = nullptr;
    LiveRecords live;
    size_t liveBytes = 0;
    size_t liveBlocks = 0;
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

// Zero-fills the user area and the trailing guard, bytes long (a multiple of 8, at least 8).
// Most blocks are small: their bytes are cleared with a few overlapping stores in place of a
// call.
void ClearUserArea(MemoryInfo *info, size_t bytes)
{
    unsigned char *area = UserArea(info);
    static constexpr unsigned char kZeros[16] = {};
    if (bytes > 64) {
        memset(area, 0, bytes);
    } else if (bytes >= 16) {
        memcpy(area, kZeros, 16);
        memcpy(area + bytes - 16, kZeros, 16);
        if (bytes > 32) {
            memcpy(area + 16, kZeros, 16);
            memcpy(area + bytes - 32, kZeros, 16);
        }
    } else {
        memcpy(area, kZeros, 8);
    }
}

[[gnu::always_inline]] inline void SetSite(MemoryInfo *info, const char *file, int line)
{
    if (!file) {
        file = "";
    }
    size_t length = strnlen(file, kFileMax);
    // Names are short: two overlapping moves copy them, never reading past the name.
    char *to = info->file;
    if (length >= 16 && length <= 32) {
        memcpy(to, file, 16);
        memcpy(to + length - 16, file + length - 16, 16);
    } else if (length >= 8 && length < 16) {
        memcpy(to, file, 8);
        memcpy(to + length - 8, file + length - 8, 8);
    } else {
        memcpy(to, file, length);
    }
    to[length] = '\0';
    info->line = line;
}

// Caller holds the lock.
[[gnu::always_inline]] inline void Link(MemoryInfo *info)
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
    registry.liveBytes += info->requestedSize;
    registry.liveBlocks++;
}

// Caller holds the lock.
[[gnu::always_inline]] inline void Unlink(MemoryInfo *info)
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
    registry.live.Remove(reinterpret_cast<uintptr_t>(info));
    registry.liveBytes -= info->requestedSize;
    registry.liveBlocks--;
}

// The record of a live block whose user area starts at pointer. Caller holds the lock. The
// range test and the set of live records come first, so nothing outside the registry is
// ever read.
MemoryInfo *Find(void *pointer)
{
    auto address = reinterpret_cast<uintptr_t>(pointer);
    if (address < sizeof(MemoryInfo)) {
        return nullptr;
    }
    uintptr_t candidate = address - sizeof(MemoryInfo);
    if (!registry.lowest || candidate < registry.lowest || candidate > registry.highest) {
        return nullptr;
    }
    if (!registry.live.Contains(candidate)) {
        return nullptr;
    }
    auto *info = reinterpret_cast<MemoryInfo *>(candidate);
    return info->headGuard == kLiveGuard ? info : nullptr;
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
    ClearUserArea(info, rounded + kGuardSize);
    info->allocatedSize = rounded + kGuardSize;
    info->requestedSize = size;
    SetSite(info, file, line);
    info->pointer = UserArea(info);
    info->preGuard = kBlockGuard;
    WriteTrailingGuard(info);

    Guard guard(registry.lock);
    if (!registry.live.Insert(reinterpret_cast<uintptr_t>(info))) {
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
    MemoryInfo *info = FindOrReport(guard, pointer, file, line);
    if (!info) {
        return nullptr;
    }
    size_t rounded;
    size_t total;
    // Wherever the block moves, registering it again must not fail after the move.
    if (!BlockSize(size, &rounded, &total) || InjectedFailure() ||
        !registry.live.ReserveSpare()) {
        return nullptr;
    }
    Unlink(info);
    auto *moved = static_cast<MemoryInfo *>(realloc(info, total));
    if (!moved) {
        // The old block is untouched, and so is the room it left in the set.
        registry.live.Insert(reinterpret_cast<uintptr_t>(info));
        Link(info);
        return nullptr;
    }
    registry.live.Insert(reinterpret_cast<uintptr_t>(moved));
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
    MemoryInfo *info = FindOrReport(guard, pointer, file, line);
    if (!info) {
        return;
    }
    if (HearsOrdinaryEvents()) {
        SetSite(info, file, line);
        registry.hook(MEMORY_FREE, info, registry.hookData);
    }
    Unlink(info);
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
    registry.live.Release();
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
