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

}  // namespace fendralix::internal
