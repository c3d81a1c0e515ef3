// A queue of bytes in tracked chunks.
#include "Http/ByteQueue.hpp"

#include <Fendralix/Memory.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace fendralix::internal {

// A chunk's bytes follow its header in the same block. Chunks are sized to stay within the
// allocator's page classes, so a queue that grows and shrinks reuses slots.
struct ByteQueue::Chunk {
    Chunk *next;
    size_t start;  // the first byte not yet taken
    size_t end;    // one past the last byte stored
    size_t capacity;

    unsigned char *Data() { return reinterpret_cast<unsigned char *>(this + 1); }
};

namespace {
constexpr size_t kChunkBlock = 16 * 1024 - 128;
}  // namespace

ByteQueue::Chunk *ByteQueue::NewChunk(size_t room)
{
    size_t capacity = std::max(room, kChunkBlock - sizeof(Chunk));
    if (capacity > SIZE_MAX - sizeof(Chunk)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = FX_ALLOC(sizeof(Chunk) + capacity);
    if (!block) {
        errno = ENOMEM;
        return nullptr;
    }
    return new (block) Chunk{nullptr, 0, 0, capacity};
}

bool ByteQueue::Append(const void *data, size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    size_t room = tail_ ? tail_->capacity - tail_->end : 0;
    // Whatever does not fit the last chunk goes into one new chunk, made first, so that a
    // failure changes nothing.
    Chunk *extra = nullptr;
    if (size > room && !(extra = NewChunk(size - room))) {
        return false;
    }
    size_t first = std::min(room, size);
    if (first > 0) {
        memcpy(tail_->Data() + tail_->end, bytes, first);
        tail_->end += first;
    }
    if (extra) {
        memcpy(extra->Data(), bytes + first, size - first);
        extra->end = size - first;
        (tail_ ? tail_->next : head_) = extra;
        tail_ = extra;
    }
    size_ += size;
    return true;
}

bool ByteQueue::Prepend(const void *data, size_t size)
{
    if (size == 0) {
        return true;
    }
    if (head_ && head_->start >= size) {
        head_->start -= size;
        memcpy(head_->Data() + head_->start, data, size);
        size_ += size;
        return true;
    }
    Chunk *chunk = NewChunk(size);
    if (!chunk) {
        return false;
    }
    // Stored at the chunk's end, so that a later Prepend can use the room before it.
    chunk->start = chunk->capacity - size;
    chunk->end = chunk->capacity;
    memcpy(chunk->Data() + chunk->start, data, size);
    chunk->next = head_;
    head_ = chunk;
    if (!tail_) {
        tail_ = chunk;
    }
    size_ += size;
    return true;
}

size_t ByteQueue::Take(void *out, size_t size)
{
    auto *to = static_cast<unsigned char *>(out);
    size_t taken = 0;
    while (taken < size && head_) {
        size_t count = std::min(size - taken, head_->end - head_->start);
        memcpy(to + taken, head_->Data() + head_->start, count);
        taken += count;
        Consume(count);
    }
    return taken;
}

int ByteQueue::Gather(iovec *vectors, int count) const
{
    int filled = 0;
    for (Chunk *chunk = head_; chunk && filled < count; chunk = chunk->next) {
        if (chunk->end > chunk->start) {
            vectors[filled].iov_base = chunk->Data() + chunk->start;
            vectors[filled].iov_len = chunk->end - chunk->start;
            filled++;
        }
    }
    return filled;
}

void ByteQueue::Consume(size_t size)
{
    size = std::min(size, size_);
    size_ -= size;
    while (size > 0 || (head_ && head_->start == head_->end)) {
        size_t count = std::min(size, head_->end - head_->start);
        head_->start += count;
        size -= count;
        if (head_->start == head_->end) {
            Chunk *done = head_;
            head_ = done->next;
            if (!head_) {
                tail_ = nullptr;
            }
            FX_FREE(done);
        }
    }
}

void ByteQueue::Clear()
{
    while (head_) {
        Chunk *next = head_->next;
        FX_FREE(head_);
        head_ = next;
    }
    tail_ = nullptr;
    size_ = 0;
}

}  // namespace fendralix::internal
