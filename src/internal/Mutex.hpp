// Scoped pthread mutex ownership, so every early return unlocks.
#pragma once

#include <pthread.h>

namespace fendralix::internal {

class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t &mutex) : mutex_(&mutex) { pthread_mutex_lock(mutex_); }
    ~MutexGuard() { Unlock(); }

    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

    // Releases the mutex before the end of the scope; the destructor then does nothing.
    void Unlock()
    {
        if (mutex_) {
            pthread_mutex_unlock(mutex_);
            mutex_ = nullptr;
        }
    }

private:
    pthread_mutex_t *mutex_;
};

}  // namespace fendralix::internal
