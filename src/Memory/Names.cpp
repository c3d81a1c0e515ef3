// The intern table of call-site names. Names live for the rest of the process in memory of
// their own (never the tracked allocator's), so a record can point at one for good.
#include "Memory/Names.hpp"

#include "internal/Mutex.hpp"

#include <cstring>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>

namespace fendralix::internal {

std::atomic<const NameSource *> nameCache[kNameCacheSize];

namespace {

constexpr size_t kNameMax = 255;

// The bump-allocated chunks names live in, each twice the size of the one before.
constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kMostChunks = 40;

struct Chunk {
    char *start;
    size_t size;
};

// Everything below is under the lock. Readers of the cache read only published entries.
pthread_mutex_t namesLock = PTHREAD_MUTEX_INITIALIZER;
Chunk chunks[kMostChunks];
std::atomic<size_t> chunkCount{0};
size_t chunkUsed = 0;

// An open-addressing table of pointers, at most half full, in memory of its own. Hash gives
// an entry's hash.
template <typename T, uint64_t (*Hash)(const T *)>
class Table {
public:
    // The entry of this hash that match accepts, or null.
    template <typename Match>
    T *Find(uint64_t hash, Match match) const
    {
        if (!capacity_) {
            return nullptr;
        }
        for (size_t i = hash & (capacity_ - 1); slots_[i]; i = (i + 1) & (capacity_ - 1)) {
            if (match(slots_[i])) {
                return slots_[i];
            }
        }
        return nullptr;
    }

    // Makes room for one more entry; false when memory is short.
    bool Reserve()
    {
        if ((count_ + 1) * 2 <= capacity_) {
            return true;
        }
        size_t capacity = capacity_ ? capacity_ * 2 : 256;
        void *memory = mmap(nullptr, capacity * sizeof(T *), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            return false;
        }
        T **old = slots_;
        size_t oldCapacity = capacity_;
        slots_ = static_cast<T **>(memory);
        capacity_ = capacity;
        for (size_t i = 0; i < oldCapacity; i++) {
            if (old[i]) {
                Place(old[i]);
            }
        }
        if (old) {
            munmap(old, oldCapacity * sizeof(T *));
        }
        return true;
    }

    // Only after Reserve.
    void Insert(T *entry)
    {
        Place(entry);
        count_++;
    }

private:
    void Place(T *entry)
    {
        size_t i = Hash(entry) & (capacity_ - 1);
        while (slots_[i]) {
            i = (i + 1) & (capacity_ - 1);
        }
        slots_[i] = entry;
    }

    T **slots_ = nullptr;
    size_t capacity_ = 0;
    size_t count_ = 0;
};

uint64_t HashText(const char *text, size_t length)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < length; i++) {
        h = (h ^ static_cast<unsigned char>(text[i])) * 0x100000001b3ULL;
    }
    return h;
}

uint64_t HashOfText(const char *text) { return HashText(text, strlen(text)); }

uint64_t HashOfAddress(const char *address)
{
    return (reinterpret_cast<uintptr_t>(address) * 0x9E3779B97F4A7C15ULL) >> 20;
}

uint64_t HashOfSource(const NameSource *known) { return HashOfAddress(known->source); }

// Texts by their characters, and the names that never change by their addresses.
Table<const char, HashOfText> texts;
Table<NameSource, HashOfSource> sources;

// Read-only memory of the objects that can never be unloaded: the program and this library.
struct Range {
    uintptr_t start;
    uintptr_t end;
};
constexpr size_t kMostRanges = 16;
Range ranges[kMostRanges];
size_t rangeCount = 0;
bool rangesFound = false;

void *Carve(size_t size)
{
    size = (size + 7) & ~size_t{7};
    size_t count = chunkCount.load(std::memory_order_relaxed);
    if (count == 0 || chunkUsed + size > chunks[count - 1].size) {
        if (count == kMostChunks) {
            return nullptr;
        }
        size_t chunkSize = count ? chunks[count - 1].size * 2 : kFirstChunk;
        while (chunkSize < size) {
            chunkSize *= 2;
        }
        void *memory = mmap(nullptr, chunkSize, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            return nullptr;
        }
        chunks[count] = {static_cast<char *>(memory), chunkSize};
        chunkCount.store(count + 1, std::memory_order_release);
        chunkUsed = 0;
        count++;
    }
    void *carved = chunks[count - 1].start + chunkUsed;
    chunkUsed += size;
    return carved;
}

// The interned text equal to the first length characters of name, made if new.
const char *InternText(const char *name, size_t length)
{
    uint64_t hash = HashText(name, length);
    if (const char *known = texts.Find(hash, [&](const char *text) {
            return strncmp(text, name, length) == 0 && text[length] == '\0';
        })) {
        return known;
    }
    if (!texts.Reserve()) {
        return nullptr;
    }
    auto *text = static_cast<char *>(Carve(length + 1));
    if (!text) {
        return nullptr;
    }
    memcpy(text, name, length);
    text[length] = '\0';
    texts.Insert(text);
    return text;
}

const NameSource *FindSource(const char *file)
{
    return sources.Find(HashOfAddress(file),
                        [&](const NameSource *known) { return known->source == file; });
}

const NameSource *AddSource(const char *file, const char *text)
{
    if (!sources.Reserve()) {
        return nullptr;
    }
    auto *known = static_cast<NameSource *>(Carve(sizeof(NameSource)));
    if (!known) {
        return nullptr;
    }
    *known = {file, text};
    sources.Insert(known);
    return known;
}

int AddRanges(dl_phdr_info *info, size_t, void *self)
{
    bool program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
    bool library = false;
    auto address = reinterpret_cast<uintptr_t>(self);
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &header = info->dlpi_phdr[i];
        uintptr_t start = info->dlpi_addr + header.p_vaddr;
        if (header.p_type == PT_LOAD && address >= start && address < start + header.p_memsz) {
            library = true;
        }
    }
    if (!program && !library) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum && rangeCount < kMostRanges; i++) {
        const ElfW(Phdr) &header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && !(header.p_flags & PF_W)) {
            uintptr_t start = info->dlpi_addr + header.p_vaddr;
            ranges[rangeCount++] = {start, start + header.p_memsz};
        }
    }
    return 0;
}

bool NeverChanges(const char *file)
{
    if (!rangesFound) {
        rangesFound = true;
        dl_iterate_phdr(AddRanges, reinterpret_cast<void *>(&AddRanges));
    }
    auto address = reinterpret_cast<uintptr_t>(file);
    for (size_t i = 0; i < rangeCount; i++) {
        if (address >= ranges[i].start && address < ranges[i].end) {
            return true;
        }
    }
    return false;
}

}  // namespace

const char *InternNameSlowly(const char *file)
{
    const char *name = file ? file : "";
    MutexGuard guard(namesLock);
    if (const NameSource *known = FindSource(file)) {
        nameCache[NameCacheSlot(file)].store(known, std::memory_order_release);
        return known->text;
    }
    const char *text = InternText(name, strnlen(name, kNameMax));
    if (!text || !NeverChanges(name)) {
        return text;
    }
    if (const NameSource *known = AddSource(file, text)) {
        nameCache[NameCacheSlot(file)].store(known, std::memory_order_release);
    }
    return text;
}

bool IsInternedName(const char *text)
{
    auto address = reinterpret_cast<uintptr_t>(text);
    size_t count = chunkCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; i++) {
        auto start = reinterpret_cast<uintptr_t>(chunks[i].start);
        if (address >= start && address < start + chunks[i].size) {
            return true;
        }
    }
    return false;
}

}  // namespace fendralix::internal
