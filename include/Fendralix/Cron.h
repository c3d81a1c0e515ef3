/* Fendralix: one-shot and periodic jobs on a scheduler thread of their own.
 *
 * A Cron works on a fixed tick: its thread wakes once per tick, runs every job that is due,
 * in the order the jobs were added, and sleeps for the rest of the tick. A pass that takes a
 * tick or longer is followed by the next one at once; a tick of 0 runs passes back to back.
 *
 * A one-shot job runs in the first pass after it was added and is then discarded. A
 * periodic job runs in the first pass after it was added too, and afterwards in every pass
 * that starts more than its interval after the start of the pass in which it last ran, so
 * its period is a whole number of ticks (interval 250 on a tick of 100 runs every 300 ms).
 * An interval of 0 makes a one-shot job. Times come from UtilTsMillis.
 *
 * Jobs run one after another on the scheduler thread with the job list locked: a long job
 * delays the jobs after it and the next pass. That lock is not recursive, so a job must not
 * add jobs to its own Cron, and it must not stop or free its own Cron, which would wait for
 * the very thread it runs on. Everything else may be called from any thread, also while the
 * scheduler runs; a stop is noticed within about 100 ms plus the time of a running job.
 *
 * Every function accepts a null Cron and then does nothing (and returns 0). */
#ifndef FENDRALIX_CRON_H
#define FENDRALIX_CRON_H

#include <Fendralix/Api.h>

#include <stdint.h>

FX_BEGIN_DECLS

typedef struct Cron Cron;

/* The work of one job; argument is the one given when the job was added. */
typedef void (*CronJobFunction)(void *argument);

/* Returns a new stopped scheduler with no jobs and passes of tick milliseconds, or null when
 * memory is exhausted. End it with CronFree. */
FX_API Cron *CronCreate(uint64_t tick);
/* Adds a job that runs once, in the next pass. The argument is not owned. Returns 1, or 0
 * (nothing added) for a null function or when memory is exhausted. */
FX_API int CronOnce(Cron *cron, CronJobFunction function, void *argument);
/* Adds a job that runs in the next pass and then whenever more than interval milliseconds
 * have passed since the pass in which it last ran; an interval of 0 is CronOnce. The argument
 * is not owned. Returns 1, or 0 (nothing added) for a null function or when memory is
 * exhausted. */
FX_API int CronEvery(Cron *cron, uint64_t interval, CronJobFunction function, void *argument);
/* Starts the scheduler thread unless it runs already. Returns 1 when the scheduler runs, 0
 * when its thread cannot be created (it then stays stopped) and for null. Jobs and the times
 * they last ran are kept from an earlier start. */
FX_API int CronStart(Cron *cron);
/* Stops the scheduler and waits for its thread, which first finishes the pass or the
 * 100 ms step of sleep it is in. A stopped Cron returns at once. */
FX_API void CronStop(Cron *cron);
/* Stops the scheduler as CronStop does and releases it with every job; jobs that never ran
 * are discarded, and their arguments are left alone. Null does nothing. */
FX_API void CronFree(Cron *cron);

FX_END_DECLS

#endif
