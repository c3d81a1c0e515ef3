// The text-keyed open-addressing hash map.
#include <Fendralix/Array.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Str.h>

#include "internal/HashMap.hpp"
#include "internal/HashMapTesting.hpp"
#include "internal/Str.hpp"

#include <cstdint>
#include <cstring>

namespace {

// Entries live in the slots themselves. A slot is empty (no key), vacated (the marker key:
// its entry was deleted, and probe sequences still run through it) or live.
struct Slot {
    uint64_t hash;
    char *key;
    void *value;
};

char vacatedMarker;
char *const kVacated = &vacatedMarker;

bool IsLive(const Slot &slot) { return slot.key && slot.key != kVacated; }

constexpr size_t kInitialCapacity = 16;
constexpr float kDefaultMaxLoad = 0.75f;

}  // namespace

struct HashMap {
    uint64_t count;     // entries made since the table was last rebuilt; it drives growth
    size_t capacity;    // a power of two
    Slot *slots;
    HashMapHashFunction hash;
    float maxLoad;
    size_t cursor;      // where the next HashMapIterate resumes
    uint64_t live;      // entries holding a key
};

namespace {

// Where a key's probe sequence led: the entry holding it, else the first vacated slot it
// passed and the empty slot that ended it (either may be missing).
struct Probe {
    Slot *match = nullptr;
    Slot *vacated = nullptr;
    Slot *empty = nullptr;
};

Probe Find(const HashMap *map, uint64_t hash, const char *key)
{
    Probe probe;
    size_t mask = map->capacity - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    // Each slot at most once: a table without empty slots ends the walk after a full turn.
    for (size_t visited = 0; visited < map->capacity; visited++, i = (i + 1) & mask) {
        Slot *slot = &map->slots[i];
        if (!slot->key) {
            probe.empty = slot;
            break;
        }
        if (slot->key == kVacated) {
            if (!probe.vacated) {
                probe.vacated = slot;
            }
        } else if (slot->hash == hash && strcmp(slot->key, key) == 0) {
            probe.match = slot;
            break;
        }
    }
    return probe;
}

// Moves the live entries into a new table of capacity slots, dropping vacated ones; the map
// is unchanged when memory is short.
bool Rebuild(HashMap *map, size_t capacity)
{
    if (capacity > SIZE_MAX / sizeof(Slot)) {
        return false;
    }
    auto *slots = static_cast<Slot *>(FX_ALLOC(capacity * sizeof(Slot)));
    if (!slots) {
        return false;
    }
    size_t mask = capacity - 1;
    for (size_t i = 0; i < map->capacity; i++) {
        const Slot &old = map->slots[i];
        if (!IsLive(old)) {
            continue;
        }
        size_t j = static_cast<size_t>(old.hash) & mask;
        while (slots[j].key) {
            j = (j + 1) & mask;
        }
        slots[j] = old;
    }
    FX_FREE(map->slots);
    map->slots = slots;
    map->capacity = capacity;
    return true;
}

// Makes room when one more entry would pass the maximum load. A table whose count is at
// least half vacated entries is rebuilt at its size and its count starts over from the live
// entries, so that a map whose keys come and go stays as large as its live keys need;
// otherwise the table doubles, and the count stays.
void MakeRoom(HashMap *map)
{
    uint64_t vacated = map->count - map->live;
    if (vacated * 2 >= map->count) {
        if (Rebuild(map, map->capacity)) {
            map->count = map->live;
        }
        return;
    }
    if (map->capacity <= SIZE_MAX / 2) {
        Rebuild(map, map->capacity * 2);
    }
}

template <typename Pick>
Array *Collect(HashMap *map, Pick pick)
{
    if (!map) {
        return nullptr;
    }
    Array *array = ArrayCreate();
    if (!array) {
        return nullptr;
    }
    const char *key;
    void *value;
    bool complete = true;
    // The pass runs to its end even after a failure, so that the cursor rewinds.
    while (HashMapIterate(map, &key, &value)) {
        complete = complete && ArrayAdd(array, pick(key, value));
    }
    if (!complete) {
        ArrayFree(array);
        return nullptr;
    }
    return array;
}

}  // namespace

namespace fendralix::internal {

uint64_t HashMapDefaultHash(const char *key) { return HashMapHashBytes(key, strlen(key)); }

bool HashMapStoreKey(HashMap *map, const char *key, size_t length, uint64_t hash, void *value,
                     void **previous)
{
    *previous = nullptr;
    // Checked on every call, before the lookup; a table that cannot grow stays in use.
    if (static_cast<float>(map->count + 1) > static_cast<float>(map->capacity) * map->maxLoad) {
        MakeRoom(map);
    }
    if (map->hash != HashMapDefaultHash) {
        hash = map->hash(key);
    }
    Probe probe = Find(map, hash, key);
    if (probe.match) {
        *previous = probe.match->value;
        probe.match->value = value;
        return true;
    }
    Slot *slot = probe.vacated ? probe.vacated : probe.empty;
    if (!slot) {
        return false;  // full, and it could not grow
    }
    char *copy = StrCopy(key, length);
    if (!copy) {
        return false;
    }
    if (slot == probe.empty) {
        map->count++;
    }
    map->live++;
    *slot = Slot{hash, copy, value};
    return true;
}

bool HashMapStore(HashMap *map, const char *key, void *value, void **previous)
{
    size_t length = strlen(key);
    uint64_t hash = map->hash == HashMapDefaultHash ? HashMapHashBytes(key, length) : 0;
    return HashMapStoreKey(map, key, length, hash, value, previous);
}

}  // namespace fendralix::internal

extern "C" {

HashMap *HashMapCreate(void)
{
    auto *map = static_cast<HashMap *>(FX_ALLOC(sizeof(HashMap)));
    if (!map) {
        return nullptr;
    }
    map->slots = static_cast<Slot *>(FX_ALLOC(kInitialCapacity * sizeof(Slot)));
    if (!map->slots) {
        FX_FREE(map);
        return nullptr;
    }
    map->count = 0;
    map->capacity = kInitialCapacity;
    map->hash = fendralix::internal::HashMapDefaultHash;
    map->maxLoad = kDefaultMaxLoad;
    map->cursor = 0;
    map->live = 0;
    return map;
}

void HashMapFree(HashMap *map)
{
    if (!map) {
        return;
    }
    for (size_t i = 0; i < map->capacity; i++) {
        if (IsLive(map->slots[i])) {
            FX_FREE(map->slots[i].key);
        }
    }
    FX_FREE(map->slots);
    FX_FREE(map);
}

void *HashMapSet(HashMap *map, const char *key, void *value)
{
    void *previous = nullptr;
    if (map && key && value) {
        fendralix::internal::HashMapStore(map, key, value, &previous);
    }
    return previous;
}

void *HashMapGet(const HashMap *map, const char *key)
{
    if (!map || !key) {
        return nullptr;
    }
    Probe probe = Find(map, map->hash(key), key);
    return probe.match ? probe.match->value : nullptr;
}

void *HashMapDelete(HashMap *map, const char *key)
{
    if (!map || !key) {
        return nullptr;
    }
    Probe probe = Find(map, map->hash(key), key);
    if (!probe.match) {
        return nullptr;
    }
    void *value = probe.match->value;
    FX_FREE(probe.match->key);
    *probe.match = Slot{0, kVacated, nullptr};
    map->live--;
    return value;
}

int HashMapIterateReentrant(const HashMap *map, const char **key, void **value,
                            size_t *cursor)
{
    if (!map || !key || !value || !cursor) {
        return 0;
    }
    if (*cursor >= map->capacity) {
        *cursor = 0;
        *key = nullptr;
        *value = nullptr;
        return 0;
    }
    while (*cursor < map->capacity) {
        const Slot &slot = map->slots[(*cursor)++];
        if (IsLive(slot)) {
            *key = slot.key;
            *value = slot.value;
            return 1;
        }
    }
    *cursor = 0;
    return 0;
}

int HashMapIterate(HashMap *map, const char **key, void **value)
{
    return map ? HashMapIterateReentrant(map, key, value, &map->cursor) : 0;
}

void HashMapIterateFree(void *key, void *value)
{
    FX_FREE(key);
    FX_FREE(value);
}

Array *HashMapKeys(HashMap *map)
{
    return Collect(map, [](const char *key, void *) { return const_cast<char *>(key); });
}

Array *HashMapValues(HashMap *map)
{
    return Collect(map, [](const char *, void *value) { return value; });
}

void HashMapMaxLoadSet(HashMap *map, float maxLoad)
{
    // Written so that not-a-number fails the test too.
    if (map && maxLoad > 0.0f && maxLoad <= 1.0f) {
        map->maxLoad = maxLoad;
    }
}

void HashMapFunctionSet(HashMap *map, HashMapHashFunction hash)
{
    if (map && hash) {
        map->hash = hash;
    }
}

}  // extern "C"
