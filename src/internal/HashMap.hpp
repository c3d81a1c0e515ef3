// Hash-map access for other families. Defined in src/HashMap.cpp.
#pragma once

#include <Fendralix/HashMap.h>

#include <cstddef>
#include <cstdint>

namespace fendralix::internal {

// The default hash of a key of length bytes (none of them zero): what a new map computes for
// the terminated key. The bytes are also copied to copy as they are read, unless it is null.
// Inline, so that a reader can hash a key while it has the bytes at hand.
inline uint64_t HashMapHashBytes(const char *key, size_t length, char *copy = nullptr)
{
    uint64_t h = 0x811C9DC5u;
    for (size_t i = 0; i < length; i++) {
        if (copy) {
            copy[i] = key[i];
        }
        h = (h ^ static_cast<unsigned char>(key[i])) * 0x01000193u;
    }
    return h;
}

// HashMapSet that tells a failure apart from a new key: stores value (not null) under key
// (not null) and returns true, with *previous set to the value it replaced or null; returns
// false, with nothing stored, when memory for a new key or its slot is exhausted.
bool HashMapStore(HashMap *map, const char *key, void *value, void **previous);

// HashMapStore for a key whose length and default hash (HashMapHashBytes) the caller already
// has; a map whose hash function was replaced hashes the key itself.
bool HashMapStoreKey(HashMap *map, const char *key, size_t length, uint64_t hash, void *value,
                     void **previous);

}  // namespace fendralix::internal
