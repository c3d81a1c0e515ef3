/* Fendralix: a bounded first-in, first-out ring of pointers.
 *
 * The capacity is fixed when the queue is made. The queue never owns or releases the items
 * it holds, and it has no lock: callers that share one between threads guard it themselves.
 * Null items are refused, so a null result always means there was no item. */
#ifndef FENDRALIX_QUEUE_H
#define FENDRALIX_QUEUE_H

#include <Fendralix/Api.h>

#include <stddef.h>

FX_BEGIN_DECLS

typedef struct Queue Queue;

/* Returns a new empty queue of capacity slots, or null for a capacity of 0, for one whose
 * slot block would not fit in size_t, or when memory is short. End it with QueueFree. */
FX_API Queue *QueueCreate(size_t capacity);
/* Releases the queue, never its items. Null does nothing. */
FX_API void QueueFree(Queue *queue);
/* Adds item as the newest. Returns 1, or 0 (nothing changes) for a null queue, a null item
 * or a full queue. */
FX_API int QueuePush(Queue *queue, void *item);
/* Removes and returns the oldest item; null for an empty or null queue. */
FX_API void *QueuePop(Queue *queue);
/* Returns the oldest item and leaves it in place; null for an empty or null queue. */
FX_API void *QueuePeek(const Queue *queue);
/* 1 when every slot holds an item; 0 otherwise and for null. */
FX_API int QueueFull(const Queue *queue);
/* 1 when no item is held; 0 otherwise and for null. */
FX_API int QueueEmpty(const Queue *queue);

FX_END_DECLS

#endif
