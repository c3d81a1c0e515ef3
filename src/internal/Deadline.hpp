// Deadlines on the monotonic clock, which a change of the wall clock cannot move, and waits
// for a descriptor that end at one.
#pragma once

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

namespace fendralix::internal {

// Milliseconds on the monotonic clock.
inline uint64_t MonotonicMillis()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// millis after start, or UINT64_MAX (never, in practice) where the sum would overflow.
inline uint64_t DeadlineAfter(uint64_t start, uint64_t millis)
{
    return millis > UINT64_MAX - start ? UINT64_MAX : start + millis;
}

// Waits until fd is ready for events, or has an error or hang-up for the next call on it to
// find, or the deadline passes; a signal does not end the wait. False at the deadline (errno
// ETIMEDOUT) or when poll fails (errno as it left it). What poll found goes to *found when it
// is not null.
inline bool PollUntil(int fd, short events, uint64_t deadline, short *found = nullptr)
{
    for (;;) {
        uint64_t now = MonotonicMillis();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        uint64_t left = deadline - now;
        pollfd entry = {fd, events, 0};
        int ready = poll(&entry, 1, static_cast<int>(left < INT_MAX ? left : INT_MAX));
        if (ready > 0) {
            if (found) {
                *found = entry.revents;
            }
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace fendralix::internal
