// The job scheduler: one thread per Cron running due jobs once per tick.
#include <Fendralix/Array.h>
#include <Fendralix/Cron.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Util.h>

#include "internal/Array.hpp"
#include "internal/CronTesting.hpp"
#include "internal/Mutex.hpp"

#include <atomic>
#include <new>
#include <pthread.h>
#include <span>

using fendralix::internal::CronHooks;
using fendralix::internal::MutexGuard;

namespace {

struct Job {
    uint64_t interval;  // 0: one-shot
    uint64_t lastRun;   // start of the pass in which the job last ran; 0 until then
    CronJobFunction function;
    void *argument;
};

}  // namespace

struct Cron {
    uint64_t tick;
    Array *jobs;            // Job records in the order they were added; guarded by lock
    pthread_mutex_t lock;   // held by every pass, jobs included
    pthread_t thread;       // the scheduler thread while it runs
    std::atomic<bool> stopped;
    // Serialises start, stop and free, so two controllers never both start a thread or
    // both join one. The scheduler thread never takes it.
    pthread_mutex_t control;
    CronHooks hooks;
};

namespace {

// The stop request is looked at between sleeps of at most this long.
constexpr uint64_t kSleepStep = 100;

uint64_t RealNow(void *) { return UtilTsMillis(); }

void RealSleep(uint64_t millis, void *) { UtilSleepMillis(millis); }

int RealCreateThread(pthread_t *thread, void *(*body)(void *), void *argument, void *)
{
    return pthread_create(thread, nullptr, body, argument);
}

constexpr CronHooks kRealHooks = {RealNow, RealSleep, RealCreateThread, nullptr};

uint64_t Now(Cron *cron) { return cron->hooks.now(cron->hooks.context); }

void Sleep(Cron *cron, uint64_t millis) { cron->hooks.sleep(millis, cron->hooks.context); }

bool Stopped(const Cron *cron) { return cron->stopped.load(std::memory_order_acquire); }

// Runs every due job once and drops the one-shot jobs that ran. Every job present is
// examined in order; the jobs kept close up behind the ones dropped.
void RunPass(Cron *cron, uint64_t now)
{
    std::span<void *> slots = fendralix::internal::ArrayElements(cron->jobs);
    size_t kept = 0;
    for (void *slot : slots) {
        auto *job = static_cast<Job *>(slot);
        bool ran = false;
        if (now - job->lastRun > job->interval) {
            job->function(job->argument);
            job->lastRun = now;
            ran = true;
        }
        if (ran && job->interval == 0) {
            FX_FREE(job);
        } else {
            slots[kept++] = job;
        }
    }
    fendralix::internal::ArrayTruncate(cron->jobs, kept);
}

// Sleeps out the rest of a tick in steps of at most kSleepStep, leaving as soon as a stop is
// requested.
void SleepRest(Cron *cron, uint64_t rest)
{
    while (rest >= kSleepStep) {
        if (Stopped(cron)) {
            return;
        }
        Sleep(cron, kSleepStep);
        rest -= kSleepStep;
    }
    if (rest != 0 && !Stopped(cron)) {
        Sleep(cron, rest);
    }
}

void *Schedule(void *argument)
{
    auto *cron = static_cast<Cron *>(argument);
    while (!Stopped(cron)) {
        MutexGuard guard(cron->lock);
        uint64_t now = Now(cron);
        RunPass(cron, now);
        uint64_t end = Now(cron);
        guard.Unlock();
        // Unsigned: a clock stepped back makes the pass look long, and the next starts at once.
        uint64_t took = end - now;
        if (took < cron->tick) {
            SleepRest(cron, cron->tick - took);
        }
    }
    return nullptr;
}

int AddJob(Cron *cron, uint64_t interval, CronJobFunction function, void *argument)
{
    if (!cron || !function) {
        return 0;
    }
    auto *job = static_cast<Job *>(FX_ALLOC(sizeof(Job)));
    if (!job) {
        return 0;
    }
    *job = Job{interval, 0, function, argument};
    MutexGuard guard(cron->lock);
    if (!ArrayAdd(cron->jobs, job)) {
        guard.Unlock();
        FX_FREE(job);
        return 0;
    }
    return 1;
}

// Asks the thread to stop and waits for it; the caller holds control.
void StopLocked(Cron *cron)
{
    if (Stopped(cron)) {
        return;
    }
    cron->stopped.store(true, std::memory_order_release);
    pthread_join(cron->thread, nullptr);
}

}  // namespace

namespace fendralix::internal {

void CronSetHooks(Cron *cron, const CronHooks *hooks)
{
    cron->hooks = kRealHooks;
    if (hooks) {
        cron->hooks.context = hooks->context;
        if (hooks->now) {
            cron->hooks.now = hooks->now;
        }
        if (hooks->sleep) {
            cron->hooks.sleep = hooks->sleep;
        }
        if (hooks->createThread) {
            cron->hooks.createThread = hooks->createThread;
        }
    }
}

}  // namespace fendralix::internal

extern "C" {

Cron *CronCreate(uint64_t tick)
{
    void *block = FX_ALLOC(sizeof(Cron));
    if (!block) {
        return nullptr;
    }
    auto *cron = new (block) Cron;
    cron->tick = tick;
    cron->stopped.store(true, std::memory_order_relaxed);
    cron->hooks = kRealHooks;
    cron->jobs = ArrayCreate();
    if (!cron->jobs) {
        cron->~Cron();
        FX_FREE(block);
        return nullptr;
    }
    pthread_mutex_init(&cron->lock, nullptr);
    pthread_mutex_init(&cron->control, nullptr);
    return cron;
}

int CronOnce(Cron *cron, CronJobFunction function, void *argument)
{
    return AddJob(cron, 0, function, argument);
}

int CronEvery(Cron *cron, uint64_t interval, CronJobFunction function, void *argument)
{
    return AddJob(cron, interval, function, argument);
}

int CronStart(Cron *cron)
{
    if (!cron) {
        return 0;
    }
    MutexGuard guard(cron->control);
    if (!Stopped(cron)) {
        return 1;
    }
    // Cleared before the thread exists, so that it does not end before its first pass.
    cron->stopped.store(false, std::memory_order_release);
    if (cron->hooks.createThread(&cron->thread, Schedule, cron, cron->hooks.context) != 0) {
        cron->stopped.store(true, std::memory_order_release);
        return 0;
    }
    return 1;
}

void CronStop(Cron *cron)
{
    if (!cron) {
        return;
    }
    MutexGuard guard(cron->control);
    StopLocked(cron);
}

void CronFree(Cron *cron)
{
    if (!cron) {
        return;
    }
    {
        MutexGuard guard(cron->control);
        StopLocked(cron);
    }
    for (size_t index = 0; index < ArraySize(cron->jobs); index++) {
        FX_FREE(ArrayGet(cron->jobs, index));
    }
    ArrayFree(cron->jobs);
    pthread_mutex_destroy(&cron->lock);
    pthread_mutex_destroy(&cron->control);
    cron->~Cron();
    FX_FREE(cron);
}

}  // extern "C"
