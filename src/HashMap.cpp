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

using fendralix::internal::HashMapMember;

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
    uint32_t flags;     // kRecordInside, kSlotsInside
    size_t cursor;      // where the next HashMapIterate resumes
    uint64_t live;      // entries holding a key
    // Keys copied in with the record (a map built in place): not blocks of their own.
    char *keys;
    size_t keyBytes;
};

namespace {

// The record lies inside a block of someone else's (a JSON value's), which releases it.
constexpr uint32_t kRecordInside = 1;
// The slots follow the record in its block until the table is first rebuilt.
constexpr uint32_t kSlotsInside = 2;

bool OwnsKey(const HashMap *map, const char *key)
{
    return !(key >= map->keys && key < map->keys + map->keyBytes);
}

void ReleaseKey(const HashMap *map, char *key)
{
    if (OwnsKey(map, key)) {
        FX_FREE(key);
    }
}

void ReleaseSlots(HashMap *map)
{
    if (map->flags & kSlotsInside) {
        map->flags &= ~kSlotsInside;
    } else {
        FX_FREE(map->slots);
    }
}

}  // namespace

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
    ReleaseSlots(map);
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

// The entry of key in a table being built, found the way HashMapGet finds it.
Slot *Existing(const HashMap *map, const HashMapMember &member)
{
    Probe probe = Find(map, member.hash, map->keys + member.key);
    return probe.match;
}

// Places the members in their order, each after the one before: where its home slot is
// free of that order it goes there, else right after the one before, and every slot its
// probe passes on the way is marked vacated unless it holds an entry. A member whose home
// leaves too little room after it for the members still to come has wrapped around the
// end of the table: its probe starts at its home, runs to the end and on from slot 0, and
// all of that is marked. False, with the board in any state, when the members do not fit
// in order or the marks would make the table grow sooner than its entries would.
//
// The board is the table itself (SlotBoard) or, to find a capacity the order fits before
// the table is made, bits standing for its slots (BitBoard).
template <typename Board>
bool LayOut(Board &board, size_t capacity, const HashMapMember *members, size_t count,
            uint64_t *usedSlots, uint64_t *liveEntries)
{
    size_t mask = capacity - 1;
    size_t next = 0;         // the first place the next member may take
    size_t filled = 0;       // every slot below is taken or marked
    size_t tail = capacity;  // every slot from here to the end is taken or marked
    uint64_t used = 0;
    uint64_t live = 0;
    auto mark = [&](size_t from, size_t to) {
        for (size_t j = from; j < to; j++) {
            if (!board.Taken(j)) {
                board.Mark(j);
                used++;
            }
        }
    };
    for (size_t i = 0; i < count; i++) {
        const HashMapMember &member = members[i];
        if (board.Repeat(member)) {
            continue;
        }
        size_t home = static_cast<size_t>(member.hash) & mask;
        bool wrapped = home + (count - i) > capacity;
        size_t at = wrapped || next > home ? next : home;
        if (at >= capacity) {
            return false;
        }
        if (wrapped && home < tail) {
            mark(home, tail);
            tail = home;
        }
        size_t from = wrapped ? 0 : home;
        mark(from > filled ? from : filled, at);
        if (from <= filled) {
            filled = at;
        }
        if (!board.Marked(at)) {
            used++;
        }
        board.Put(at, member);
        live++;
        next = at + 1;
        if (at == filled) {
            filled = next;
        }
    }
    *usedSlots = used;
    *liveEntries = live;
    // The marks must not make the table grow sooner than its entries alone would.
    auto fits = [&](uint64_t entries) {
        return static_cast<float>(entries) <= static_cast<float>(capacity) * kDefaultMaxLoad;
    };
    return fits(used) && (!fits(live + 1) || fits(used + 1));
}

class SlotBoard {
public:
    explicit SlotBoard(HashMap *map) : map_(map) {}
    bool Taken(size_t j) const { return map_->slots[j].key != nullptr; }
    bool Marked(size_t j) const { return map_->slots[j].key == kVacated; }
    void Mark(size_t j) { map_->slots[j].key = kVacated; }
    void Put(size_t j, const HashMapMember &member)
    {
        map_->slots[j] = Slot{member.hash, map_->keys + member.key, member.value};
    }
    // An equal key placed already takes the value: the last one wins.
    bool Repeat(const HashMapMember &member)
    {
        Slot *same = Existing(map_, member);
        if (same) {
            same->value = member.value;
            repeated = true;
        }
        return same != nullptr;
    }

    bool repeated = false;

private:
    HashMap *map_;
};

// Two bits a slot: taken, and taken by a mark. Keys are not compared: a repeated key counts
// as one more member, which only makes the plan the stricter.
class BitBoard {
public:
    explicit BitBoard(uint64_t *bits) : bits_(bits) {}
    bool Taken(size_t j) const { return Bit(2 * j); }
    bool Marked(size_t j) const { return Bit(2 * j + 1); }
    void Mark(size_t j) { Set(2 * j), Set(2 * j + 1); }
    void Put(size_t j, const HashMapMember &) { Set(2 * j); }
    static bool Repeat(const HashMapMember &) { return false; }

private:
    bool Bit(size_t i) const { return (bits_[i / 64] >> (i % 64)) & 1; }
    void Set(size_t i) { bits_[i / 64] |= uint64_t{1} << (i % 64); }

    uint64_t *bits_;
};

// Inserts the members one by one, as HashMapSet does without growth.
void InsertInTurn(HashMap *map, const HashMapMember *members, size_t count, bool *repeated)
{
    size_t mask = map->capacity - 1;
    map->count = map->live = 0;
    for (size_t i = 0; i < count; i++) {
        const HashMapMember &member = members[i];
        if (Slot *same = Existing(map, member)) {
            same->value = member.value;
            *repeated = true;
            continue;
        }
        size_t j = static_cast<size_t>(member.hash) & mask;
        while (map->slots[j].key) {
            j = (j + 1) & mask;
        }
        map->slots[j] = Slot{member.hash, map->keys + member.key, member.value};
        map->count++;
        map->live++;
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

void HashMapRewind(HashMap *map) { map->cursor = 0; }

size_t HashMapBuiltCapacity(size_t count, bool roomForOneMore)
{
    size_t wanted = roomForOneMore ? count + 1 : count;
    size_t capacity = 2;
    while (static_cast<float>(wanted) > static_cast<float>(capacity) * kDefaultMaxLoad) {
        capacity *= 2;
    }
    return capacity;
}

size_t HashMapPlanCapacity(const HashMapMember *members, size_t count, bool roomForOneMore,
                           bool *ordered)
{
    *ordered = true;
    size_t fit = HashMapBuiltCapacity(count, false);
    size_t room = HashMapBuiltCapacity(count, true);
    size_t preferred = roomForOneMore ? room : fit;
    // The order most likely came from a map built here (as few slots as fit, or one more
    // for an outermost object). An outermost object may also come from a map that
    // HashMapCreate made and insertions grew (16 slots and up); inner ones keep to the
    // fewest slots, since small objects would fit a larger table by chance and cost its
    // memory.
    size_t grown = roomForOneMore && fit < 16 ? 16 : fit;
    size_t candidates[] = {preferred, fit, grown};
    size_t tried = sizeof(candidates) / sizeof(candidates[0]);
    constexpr size_t kOnStack = 4096;
    uint64_t onStack[2 * kOnStack / 64];
    for (size_t i = 0; i < tried; i++) {
        size_t capacity = candidates[i];
        if (i > 0 && (capacity == candidates[0] || capacity == candidates[i - 1])) {
            continue;
        }
        size_t words = (2 * capacity + 63) / 64;
        uint64_t *bits = capacity <= kOnStack
                             ? onStack
                             : static_cast<uint64_t *>(FX_ALLOC(words * sizeof(uint64_t)));
        if (!bits) {
            break;
        }
        memset(bits, 0, words * sizeof(uint64_t));
        BitBoard board(bits);
        uint64_t used;
        uint64_t live;
        bool fits = LayOut(board, capacity, members, count, &used, &live);
        if (bits != onStack) {
            FX_FREE(bits);
        }
        if (fits) {
            return capacity;
        }
    }
    *ordered = false;
    return preferred;
}

size_t HashMapBuiltSize(size_t capacity, size_t keyBytes)
{
    return sizeof(HashMap) + capacity * sizeof(Slot) + keyBytes;
}

HashMap *HashMapBuildIn(void *memory, bool inside, size_t capacity, const HashMapMember *members,
                        size_t count, const char *keyText, size_t keyBytes, bool ordered,
                        void (*discard)(void *value))
{
    auto *map = static_cast<HashMap *>(memory);
    auto *slots = reinterpret_cast<Slot *>(map + 1);
    auto *keys = reinterpret_cast<char *>(slots + capacity);
    memcpy(keys, keyText, keyBytes);
    map->capacity = capacity;
    map->slots = slots;
    map->hash = HashMapDefaultHash;
    map->maxLoad = kDefaultMaxLoad;
    map->flags = kSlotsInside | (inside ? kRecordInside : 0);
    map->cursor = 0;
    map->keys = keys;
    map->keyBytes = keyBytes;
    SlotBoard board(map);
    bool repeated = false;
    if (!ordered || !LayOut(board, capacity, members, count, &map->count, &map->live)) {
        memset(slots, 0, capacity * sizeof(Slot));
        InsertInTurn(map, members, count, &repeated);
    }
    repeated = repeated || board.repeated;
    // The last of equal keys holds the entry: the values of the others go.
    for (size_t i = 0; repeated && i < count; i++) {
        if (Existing(map, members[i])->value != members[i].value) {
            discard(members[i].value);
        }
    }
    return map;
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
    map->flags = 0;
    map->cursor = 0;
    map->live = 0;
    map->keys = nullptr;
    map->keyBytes = 0;
    return map;
}

void HashMapFree(HashMap *map)
{
    if (!map) {
        return;
    }
    for (size_t i = 0; i < map->capacity; i++) {
        if (IsLive(map->slots[i])) {
            ReleaseKey(map, map->slots[i].key);
        }
    }
    ReleaseSlots(map);
    if (!(map->flags & kRecordInside)) {
        FX_FREE(map);
    }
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
    ReleaseKey(map, probe.match->key);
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
