// A recursive lock for the allocator's registry, which every allocation and release takes:
// uncontended, it costs one compare-and-swap to take and one exchange to give back, about
// half of what a recursive pthread mutex costs there. Waiters sleep on a futex.
#pragma once

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fendralix::internal {

class RecursiveLock {
public:
    constexpr RecursiveLock() = default;
    RecursiveLock(const RecursiveLock &) = delete;
    RecursiveLock &operator=(const RecursiveLock &) = delete;

    void Lock()
    {
        uintptr_t self = Self();
        // Only this thread ever stores its own identity here, so seeing it means we hold it.
        if (owner_.load(std::memory_order_relaxed) == self) {
            depth_++;
            return;
        }
        int expected = kFree;
        if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            Wait(expected);
        }
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }

    void Unlock()
    {
        if (--depth_ > 0) {
            return;
        }
        owner_.store(0, std::memory_order_relaxed);
        if (state_.exchange(kFree, std::memory_order_release) == kContended) {
            Futex(FUTEX_WAKE_PRIVATE, 1);
        }
    }

    // Whether the calling thread holds the lock.
    bool HeldHere() const { return owner_.load(std::memory_order_relaxed) == Self(); }

    class Guard {
    public:
        explicit Guard(RecursiveLock &lock) : lock_(&lock) { lock_->Lock(); }
        ~Guard() { Unlock(); }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

        // Gives the lock back before the end of the scope.
        void Unlock()
        {
            if (lock_) {
                lock_->Unlock();
                lock_ = nullptr;
            }
        }

    private:
        RecursiveLock *lock_;
    };

private:
    static constexpr int kFree = 0;
    static constexpr int kHeld = 1;       // held, nobody waiting
    static constexpr int kContended = 2;  // held, and someone may be asleep on it

    // The thread's control block address: unique among live threads, read without a call.
    static uintptr_t Self()
    {
#if defined(__x86_64__)
        uintptr_t self;
        asm("mov %%fs:0, %0" : "=r"(self));
        return self;
#else
        return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#endif
    }

    // A futex call that leaves errno alone: a wait the lock's word changed under fails with
    // EAGAIN, and the lock is taken between a caller's failure and its look at errno (the
    // tracked allocator's release of what a failed call made, say).
    void Futex(int op, int value)
    {
        int saved = errno;
        syscall(SYS_futex, &state_, op, value, nullptr, nullptr, 0);
        errno = saved;
    }

    void Wait(int seen)
    {
        if (seen != kContended) {
            seen = state_.exchange(kContended, std::memory_order_acquire);
        }
        while (seen != kFree) {
            Futex(FUTEX_WAIT_PRIVATE, kContended);
            seen = state_.exchange(kContended, std::memory_order_acquire);
        }
    }

    std::atomic<int> state_{kFree};
    std::atomic<uintptr_t> owner_{0};
    unsigned depth_ = 0;  // only the holder touches it
};

}  // namespace fendralix::internal
