// Test seam of the scheduler: its clock, its sleep and its thread start. Internal: never
// exported from the shared library.
#pragma once

#include <Fendralix/Cron.h>

#include <cstdint>
#include <pthread.h>

namespace fendralix::internal {

struct CronHooks {
    uint64_t (*now)(void *context);                // in place of UtilTsMillis
    void (*sleep)(uint64_t millis, void *context);  // in place of UtilSleepMillis
    // In place of pthread_create with default attributes; returns 0 or an error number.
    int (*createThread)(pthread_t *thread, void *(*body)(void *), void *argument,
                        void *context);
    void *context;
};

// Makes cron use hooks (copied; a null member keeps the real function), or the real clock,
// sleep and threads again for null hooks. Only while cron is stopped.
void CronSetHooks(Cron *cron, const CronHooks *hooks);

}  // namespace fendralix::internal
