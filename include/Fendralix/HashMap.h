/* Fendralix: a map from text keys to untyped pointer values.
 *
 * An open-addressing table with linear probing: 16 slots at creation, doubled whenever one
 * more entry would take it past its maximum load (0.75 unless changed). The map keeps its
 * own copy of every key and never owns the values: whoever stores a value releases it,
 * usually by iterating and releasing every value before HashMapFree.
 *
 * Two keys are the same key when their hashes and their texts are equal; keys whose hashes
 * collide are distinct entries further along the same probe sequence.
 *
 * Iteration runs in slot order, so the order of entries follows from the hash function, the
 * table size and the history of insertions and deletions. A deleted entry keeps its slot
 * (vacated) until the table is next rebuilt, and a later insertion whose probe passes it
 * reuses it. Growth is decided by the number of entries made, which neither deletion, reuse
 * nor doubling lowers. When growth is due and at least half of those entries have since
 * been deleted, the table is rebuilt at its size without them instead, and the count starts
 * again from the live entries: a map whose keys come and go stays the size its live keys
 * need, while a map without deletions grows exactly by doubling.
 *
 * Every function accepts a null map, and a null key or value where it takes one, and then
 * does nothing and returns null or 0. A map has no lock: even read-only iteration by two
 * threads at once needs HashMapIterateReentrant with separate cursors, and any change must
 * be serialised by the caller. */
#ifndef FENDRALIX_HASHMAP_H
#define FENDRALIX_HASHMAP_H

#include <Fendralix/Api.h>
#include <Fendralix/Array.h>

#include <stddef.h>
#include <stdint.h>

FX_BEGIN_DECLS

typedef struct HashMap HashMap;

/* Hashes a terminated key. It must give the same value for the same text every time. */
typedef uint64_t (*HashMapHashFunction)(const char *key);

/* Returns a new empty map using the default hash (a 64-bit variant of FNV-1a: h starts at
 * 0x811C9DC5 and takes h = (h ^ byte) * 0x01000193 modulo 2^64 for every byte), or null when
 * memory is exhausted. Free it with HashMapFree. */
FX_API HashMap *HashMapCreate(void);
/* Releases the map and its key copies, never the values. Null does nothing. */
FX_API void HashMapFree(HashMap *map);
/* Stores value under a copy of key and returns the value it replaces, or null when the key
 * was new. Replacing keeps the map's existing copy of the key. Null (nothing stored) for a
 * null value, or when memory for a new key is exhausted. */
FX_API void *HashMapSet(HashMap *map, const char *key, void *value);
/* The value stored under key, or null. */
FX_API void *HashMapGet(const HashMap *map, const char *key);
/* Removes key and returns its value (now the caller's to release), or null when absent. */
FX_API void *HashMapDelete(HashMap *map, const char *key);
/* Produces the next entry of a pass over the map with the map's own cursor: stores its key
 * (the map's copy, valid until the entry is deleted or the map freed) and value and returns
 * 1. At the end of the pass it returns 0 and rewinds, ready for the next pass. Only one such
 * pass may run at a time and it must be run to the end: an abandoned pass leaves the cursor
 * where it stopped, and the next pass (HashMapKeys and HashMapValues included) resumes
 * there. Deleting the entry just produced is allowed; adding keys may grow the table, after
 * which the pass sees an unspecified selection of the entries. */
FX_API int HashMapIterate(HashMap *map, const char **key, void **value);
/* HashMapIterate with a cursor of the caller's: start a pass with *cursor = 0. A cursor at
 * or beyond the table's end clears both outputs, rewinds to 0 and returns 0. */
FX_API int HashMapIterateReentrant(const HashMap *map, const char **key, void **value,
                                   size_t *cursor);
/* Releases key and value with MemoryFree, each unless null; touches no map. */
FX_API void HashMapIterateFree(void *key, void *value);
/* Returns a new Array of the keys (the map's own copies: do not free them) in slot order,
 * made by one HashMapIterate pass; null when memory is exhausted. Free it with ArrayFree. */
FX_API Array *HashMapKeys(HashMap *map);
/* Returns a new Array of the values in slot order, as HashMapKeys does for the keys. */
FX_API Array *HashMapValues(HashMap *map);
/* Sets the maximum load, taken when above 0 and at most 1 and otherwise ignored; it decides
 * growth from the next HashMapSet on. */
FX_API void HashMapMaxLoadSet(HashMap *map, float maxLoad);
/* Replaces the hash function (null is ignored). Stored hashes are not recomputed, so set it
 * before the first HashMapSet. */
FX_API void HashMapFunctionSet(HashMap *map, HashMapHashFunction hash);

FX_END_DECLS

#endif
