// Scratch: inline storage that spills into tracked memory. Header only.
#pragma once

#include <Fendralix/Memory.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace fendralix::internal {

// A growable block for a parser's or a router's own use: it starts inside its owner (a
// record, a stack frame) and moves to tracked memory, doubling, when it must grow. Every
// failure to grow is a result, never thrown.
template <typename T, size_t kInline>
class Scratch {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Scratch() = default;
    ~Scratch()
    {
        if (data_ != inline_) {
            FX_FREE(data_);
        }
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    T *Data() { return data_; }
    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    T &Back() { return data_[size_ - 1]; }
    // Shrinks to size (no more than the current size).
    void Truncate(size_t size) { size_ = size; }

    // Adds count items, left for the caller to fill, and returns the first; null when there
    // is no room for them.
    T *Extend(size_t count)
    {
        if (count > capacity_ - size_ && !Grow(count)) {
            return nullptr;
        }
        T *room = data_ + size_;
        size_ += count;
        return room;
    }

    bool Append(const T *items, size_t count)
    {
        T *room = Extend(count);
        if (!room) {
            return false;
        }
        memcpy(room, items, count * sizeof(T));
        return true;
    }

    bool Push(const T &item)
    {
        if (size_ == capacity_ && !Grow(1)) {
            return false;
        }
        data_[size_++] = item;
        return true;
    }

    void Pop() { size_--; }

private:
    bool Grow(size_t extra)
    {
        size_t needed = size_ + extra;
        if (needed < size_ || needed > SIZE_MAX / 2 / sizeof(T)) {
            return false;
        }
        size_t capacity = capacity_ * 2 > needed ? capacity_ * 2 : needed;
        T *data;
        if (data_ == inline_) {
            data = static_cast<T *>(FX_ALLOC(capacity * sizeof(T)));
            if (data) {
                memcpy(data, inline_, size_ * sizeof(T));
            }
        } else {
            data = static_cast<T *>(FX_REALLOC(data_, capacity * sizeof(T)));
        }
        if (!data) {
            return false;
        }
        data_ = data;
        capacity_ = capacity;
        return true;
    }

    T inline_[kInline];
    T *data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = kInline;
};

}  // namespace fendralix::internal
