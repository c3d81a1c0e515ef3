// A fixed-capacity ring of non-null pointers.
#include <Fendralix/Memory.h>
#include <Fendralix/Queue.h>

#include <cstdint>

// Pushes go in at rear and pops come out at front, both stepping round one array modulo the
// capacity. Both indexes hold a mark outside the array while nothing is queued, so every slot is
// usable and front equal to rear means one item. Push refuses null because peek and pop return it
// for an empty ring. Nothing here locks, so threads sharing a queue must take turns.
struct Queue {
    void **items;
    uint64_t capacity;
    uint64_t front;  // slot of the oldest item, or capacity + 1 when empty
    uint64_t rear;   // slot of the newest item, or capacity + 1 when empty
};

namespace {

// Cannot wrap, since QueueCreate rejects any capacity whose size in bytes overflows.
uint64_t EmptyMark(const Queue *queue) { return queue->capacity + 1; }

uint64_t Next(const Queue *queue, uint64_t slot) { return (slot + 1) % queue->capacity; }

}  // namespace

extern "C" {

Queue *QueueCreate(size_t capacity)
{
    size_t bytes;
    if (capacity == 0 || __builtin_mul_overflow(capacity, sizeof(void *), &bytes)) {
        return nullptr;
    }
    auto *queue = static_cast<Queue *>(FX_ALLOC(sizeof(Queue)));
    if (!queue) {
        return nullptr;
    }
    queue->items = static_cast<void **>(FX_ALLOC(bytes));
    if (!queue->items) {
        FX_FREE(queue);
        return nullptr;
    }
    queue->capacity = capacity;
    queue->front = queue->rear = EmptyMark(queue);
    return queue;
}

// Items still queued are not freed.
void QueueFree(Queue *queue)
{
    if (!queue) {
        return;
    }
    FX_FREE(queue->items);
    FX_FREE(queue);
}

int QueueEmpty(const Queue *queue) { return queue && queue->front == EmptyMark(queue); }

int QueueFull(const Queue *queue)
{
    if (!queue || QueueEmpty(queue)) {
        return 0;
    }
    return Next(queue, queue->rear) == queue->front;
}

int QueuePush(Queue *queue, void *item)
{
    if (!queue || !item || QueueFull(queue)) {
        return 0;
    }
    if (QueueEmpty(queue)) {
        queue->front = queue->rear = 0;
    } else {
        queue->rear = Next(queue, queue->rear);
    }
    queue->items[queue->rear] = item;
    return 1;
}

void *QueuePeek(const Queue *queue)
{
    if (!queue || QueueEmpty(queue)) {
        return nullptr;
    }
    return queue->items[queue->front];
}

void *QueuePop(Queue *queue)
{
    void *item = QueuePeek(queue);
    if (!item) {
        return nullptr;
    }
    queue->items[queue->front] = nullptr;
    // The last item must restore the mark. With capacity 4 and one item in slot 2, merely
    // advancing would leave front 3 and rear 2, which QueueFull takes for full.
    if (queue->front == queue->rear) {
        queue->front = queue->rear = EmptyMark(queue);
    } else {
        queue->front = Next(queue, queue->front);
    }
    return item;
}

}  // extern "C"
