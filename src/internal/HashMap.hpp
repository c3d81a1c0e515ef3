// Hash-map access for other families. Defined in src/HashMap.cpp.
#pragma once

#include <Fendralix/HashMap.h>

namespace fendralix::internal {

// HashMapSet that tells a failure apart from a new key: stores value (not null) under key
// (not null) and returns true, with *previous set to the value it replaced or null; returns
// false, with nothing stored, when memory for a new key or its slot is exhausted.
bool HashMapStore(HashMap *map, const char *key, void *value, void **previous);

}  // namespace fendralix::internal
