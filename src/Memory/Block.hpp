// The record in front of every tracked block, and the words that guard it. Private to the
// Memory family.
#pragma once

#include <Fendralix/Memory.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// A small block is one slot of a page: the record, the user area (the requested size rounded
// up to 8) and the trailing guard. Large blocks and the temporary record of a bad-pointer
// report carry a prefix in front of the record as well. The pre-guard is the record's last
// word, directly in front of the user area.
struct MemoryInfo {
    uint64_t headGuard;  // kLiveGuard while the block is live
    const char *file;    // the call site, interned: at most 255 characters
    uint64_t stamp;      // when the block was made or last resized: newer blocks are larger
    uint32_t size;       // the requested size, or kPrefixedSize / kTemporarySize
    int32_t line;
    uint64_t preGuard;
};

namespace fendralix::internal {

constexpr uint64_t kLiveGuard = 0xdeadbeefdeadbeefULL;
constexpr uint64_t kReleasedGuard = ~kLiveGuard;
constexpr uint64_t kBlockGuard = 0xdeadbeefbeefdeadULL;
static_assert(kReleasedGuard == 0x2152411021524110ULL);

constexpr size_t kGuardSize = sizeof(uint64_t);
constexpr size_t kFileMax = 255;

// Sizes that do not fit the record's own field: the size is in the prefix.
constexpr uint32_t kPrefixedSize = UINT32_MAX;
// The temporary record of a bad-pointer report: no block, and the prefix holds the pointer.
constexpr uint32_t kTemporarySize = UINT32_MAX - 1;

// In front of the record of a large block (and of a temporary record).
struct RecordPrefix {
    union {
        uint64_t size;  // a large block's requested size
        void *pointer;  // a temporary record's pointer
    };
    RecordPrefix *next;  // the other large blocks, for walks and release
    RecordPrefix *prev;
};

static_assert(sizeof(MemoryInfo) == 40);
static_assert(offsetof(MemoryInfo, preGuard) + sizeof(uint64_t) == sizeof(MemoryInfo));
// A large block's mapping starts on a page, and its user area behind the prefix and record
// stays 16-byte aligned.
static_assert((sizeof(RecordPrefix) + sizeof(MemoryInfo)) % 16 == 0);

inline RecordPrefix *PrefixOf(MemoryInfo *info) { return reinterpret_cast<RecordPrefix *>(info) - 1; }
inline MemoryInfo *RecordAfter(RecordPrefix *prefix) { return reinterpret_cast<MemoryInfo *>(prefix + 1); }

inline unsigned char *UserArea(MemoryInfo *info) { return reinterpret_cast<unsigned char *>(info + 1); }

inline MemoryInfo *RecordOf(void *user) { return static_cast<MemoryInfo *>(user) - 1; }

// The head guard is read by threads that only ask whether a pointer is live, while its owner
// writes it.
inline uint64_t LoadHeadGuard(const MemoryInfo *info)
{
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(info->headGuard))
        .load(std::memory_order_relaxed);
}

inline void StoreHeadGuard(MemoryInfo *info, uint64_t guard)
{
    std::atomic_ref<uint64_t>(info->headGuard).store(guard, std::memory_order_relaxed);
}

// The requested size rounded up to a whole number of 8-byte words; false when the rounded
// size, a record, a prefix and the guard do not fit a size_t.
inline bool RoundedSize(size_t size, size_t *rounded)
{
    constexpr size_t kOverhead = sizeof(RecordPrefix) + sizeof(MemoryInfo) + kGuardSize + 7;
    if (size > SIZE_MAX - kOverhead) {
        return false;
    }
    *rounded = (size + 7) & ~static_cast<size_t>(7);
    return true;
}

inline void WriteTrailingGuard(MemoryInfo *info, size_t rounded)
{
    memcpy(UserArea(info) + rounded, &kBlockGuard, kGuardSize);
}

inline uint64_t ReadTrailingGuard(MemoryInfo *info, size_t rounded)
{
    uint64_t guard;
    memcpy(&guard, UserArea(info) + rounded, kGuardSize);
    return guard;
}

}  // namespace fendralix::internal
