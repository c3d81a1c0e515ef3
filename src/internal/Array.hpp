// Array building for other families. Defined in src/Array.cpp.
#pragma once

#include <Fendralix/Array.h>

#include <cstddef>
#include <span>

namespace fendralix::internal {

// Returns a new Array holding the count elements (none of them null) in order: the Array
// that ArrayCreate and count ArrayAdd calls would make, room included, but built in two
// allocations. Null when memory is exhausted.
Array *ArrayFromElements(void *const *elements, size_t count);

// The element slots of array in order, for a loop that would otherwise call ArrayGet for
// each. They stay valid until the Array grows or is trimmed. Empty for null.
std::span<void *> ArrayElements(Array *array);

// Drops the elements from index size on, as ArrayDelete at the end would, leaving the room
// as it is. A size at or past the end changes nothing.
void ArrayTruncate(Array *array, size_t size);

// Removes the last element and returns it; null when there is none.
void *ArrayPop(Array *array);

// The bytes an Array built in place takes for count elements, record and entries.
size_t ArrayBuiltSize(size_t count);
// Builds an Array of the count elements (none of them null) in memory (ArrayBuiltSize bytes,
// 8-byte aligned) that lies in a block its user releases: ArrayFree leaves the record and
// the entries there alone. Adding past count elements moves the entries to a block of
// their own.
Array *ArrayBuildIn(void *memory, void *const *elements, size_t count);

}  // namespace fendralix::internal
