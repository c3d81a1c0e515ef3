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

// Puts the map's own cursor back to the first slot, whatever pass was left open.
void HashMapRewind(HashMap *map);

// A member of a map built in place.
struct HashMapMember {
    size_t key;     // where its terminated key starts in the key text given to HashMapBuildIn
    uint64_t hash;  // HashMapHashBytes of the key
    void *value;    // not null
};

// The capacity of a map built in place for count members, at least 2: the smallest that
// leaves room for one more entry before growth (roomForOneMore), else the smallest that holds
// them.
size_t HashMapBuiltCapacity(size_t count, bool roomForOneMore);
// The capacity to build count members in: the one HashMapBuiltCapacity prefers, unless the
// members' order fits only another, as it does when a map of that capacity produced them
// (for an outermost object, also one that HashMapCreate made and insertions grew).
// *ordered tells whether the order fits the capacity returned.
size_t HashMapPlanCapacity(const HashMapMember *members, size_t count, bool roomForOneMore,
                           bool *ordered);
// The bytes a map built in place takes: its record, capacity slots and keyBytes of keys.
size_t HashMapBuiltSize(size_t capacity, size_t keyBytes);

// Builds a map with the default hash in memory (HashMapBuiltSize bytes, zero-filled and
// 8-byte aligned), its slots and a copy of keyText (keyBytes of terminated keys, where the
// members' keys start) in the same block. Unless ordered is false (the order is known not
// to fit), the slots are laid out so that iteration produces the members in their order
// where their hashes allow that, as it does for the members of a map
// of this capacity in the order that map produced them; otherwise they are where inserting
// them one by one puts them. Of members with equal keys the last value is kept, in the place
// of the first; the values it replaces go to discard. With inside set the record lies in a
// block its user releases, and HashMapFree leaves it alone; otherwise memory is the record's
// own block. Keys and slots are released with the block.
HashMap *HashMapBuildIn(void *memory, bool inside, size_t capacity, const HashMapMember *members,
                        size_t count, const char *keyText, size_t keyBytes, bool ordered,
                        void (*discard)(void *value));

}  // namespace fendralix::internal
