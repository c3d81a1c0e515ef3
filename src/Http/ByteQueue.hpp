// A queue of bytes in tracked chunks, for what a server connection has read ahead of its
// reader and what it has written ahead of its peer. Defined in src/Http/ByteQueue.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

namespace fendralix::internal {

class ByteQueue {
public:
    ByteQueue() = default;
    ~ByteQueue() { Clear(); }

    ByteQueue(const ByteQueue &) = delete;
    ByteQueue &operator=(const ByteQueue &) = delete;

    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }

    // Adds size bytes at the end, or at the front; all of them, or none and false (ENOMEM).
    bool Append(const void *data, size_t size);
    bool Prepend(const void *data, size_t size);
    // Copies up to size bytes from the front into out and removes them; returns the count.
    size_t Take(void *out, size_t size);
    // Points at most count vectors at the bytes from the front, in order; returns how many.
    int Gather(iovec *vectors, int count) const;
    // Removes size bytes (at most Size()) from the front.
    void Consume(size_t size);
    void Clear();

private:
    struct Chunk;
    Chunk *NewChunk(size_t room);

    Chunk *head_ = nullptr;
    Chunk *tail_ = nullptr;
    size_t size_ = 0;
};

}  // namespace fendralix::internal
