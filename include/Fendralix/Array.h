/* Fendralix: a growable sequence of untyped pointers.
 *
 * An Array stores pointers and never owns what they point to: whoever fills it releases the
 * elements. It starts with room for 16 elements and grows by 16 at a time; removing
 * elements never shrinks it, only ArrayTrim does. ArrayAdd and ArrayInsert refuse null
 * elements, so ArrayGet answers null only past the end.
 *
 * Every function accepts a null Array and then does nothing and returns null or 0. An Array
 * has no lock: callers that share one between threads serialise access themselves. */
#ifndef FENDRALIX_ARRAY_H
#define FENDRALIX_ARRAY_H

#include <Fendralix/Api.h>

#include <stdarg.h>
#include <stddef.h>

FX_BEGIN_DECLS

typedef struct Array Array;

/* Orders two elements (the stored pointers themselves, not their slots): negative when a
 * sorts before b, 0 when they are equal, positive otherwise. */
typedef int (*ArrayCompareFunction)(const void *a, const void *b);

/* Returns a new empty Array, or null when memory is exhausted. Free it with ArrayFree. */
FX_API Array *ArrayCreate(void);
/* Releases the Array, never its elements. Null does nothing. */
FX_API void ArrayFree(Array *array);
/* The number of elements; 0 for null. */
FX_API size_t ArraySize(const Array *array);
/* The element at index, or null when index is past the end. */
FX_API void *ArrayGet(const Array *array, size_t index);
/* Inserts element before index (index == size appends), moving later elements up. Returns 1,
 * or 0 with nothing changed for a null element, an index past the size, or when the Array
 * cannot grow. */
FX_API int ArrayInsert(Array *array, size_t index, void *element);
/* Appends element; the same as ArrayInsert at the end. */
FX_API int ArrayAdd(Array *array, void *element);
/* Replaces the element at index and returns the old one; null (nothing changed) when index
 * is past the end. A null element removes the slot instead, as ArrayDelete does. */
FX_API void *ArraySet(Array *array, size_t index, void *element);
/* Removes the element at index, moving later elements down, and returns it; null when index
 * is past the end. */
FX_API void *ArrayDelete(Array *array, size_t index);
/* Shrinks the storage to the current size. Returns 1, or 0 (nothing changed) when memory is
 * exhausted. */
FX_API int ArrayTrim(Array *array);
/* Sorts the elements in place into ascending order of compare. The sort is not stable:
 * elements that compare equal end in no particular order. It takes O(n log n) comparisons
 * and O(log n) stack whatever the input. A null compare does nothing. */
FX_API void ArraySort(Array *array, ArrayCompareFunction compare);
/* Returns a new, trimmed Array holding the elements sorted by compare with one element of
 * each group of equal ones (which one follows from the unstable sort). The source is
 * unchanged. Null for a null compare or when memory is exhausted. */
FX_API Array *ArrayUnique(const Array *array, ArrayCompareFunction compare);
/* Returns a new Array with the elements in reverse order, or null. */
FX_API Array *ArrayReverse(const Array *array);
/* Returns a new Array sharing the same elements in the same order, or null. */
FX_API Array *ArrayDuplicate(const Array *array);
/* Returns a new Array holding count pointers taken in order from args (which it consumes),
 * or null when memory is exhausted. A count of 0 gives an empty Array. */
FX_API Array *ArrayFromVarArgs(size_t count, va_list args);

FX_END_DECLS

#endif
