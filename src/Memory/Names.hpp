// The names of call sites, interned: a record keeps one pointer to its file name, however
// short-lived the text it was given. Private to the Memory family.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace fendralix::internal {

// A name given from memory that never changes (a string literal of the program or of this
// library), with its interned text.
struct NameSource {
    const char *source;
    const char *text;
};

constexpr size_t kNameCacheSize = 1024;
extern std::atomic<const NameSource *> nameCache[kNameCacheSize];

const char *InternNameSlowly(const char *file);

inline size_t NameCacheSlot(const char *file)
{
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(file) * 0x9E3779B97F4A7C15ULL) >>
                               54) &
           (kNameCacheSize - 1);
}

// The interned copy of file (null is taken as ""): its first 255 characters. Null when
// memory for a new name is exhausted. A literal seen before is found by its address alone;
// any other text is looked up by its characters.
inline const char *InternName(const char *file)
{
    const NameSource *known = nameCache[NameCacheSlot(file)].load(std::memory_order_acquire);
    if (known && known->source == file) [[likely]] {
        return known->text;
    }
    return InternNameSlowly(file);
}

// Whether text is a name interned here.
bool IsInternedName(const char *text);

}  // namespace fendralix::internal
