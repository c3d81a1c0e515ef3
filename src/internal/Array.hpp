// Array building for other families. Defined in src/Array.cpp.
#pragma once

#include <Fendralix/Array.h>

#include <cstddef>

namespace fendralix::internal {

// Returns a new Array holding the count elements (none of them null) in order: the Array
// that ArrayCreate and count ArrayAdd calls would make, room included, but built in two
// allocations. Null when memory is exhausted.
Array *ArrayFromElements(void *const *elements, size_t count);

}  // namespace fendralix::internal
