#include <Fendralix/Cron.h>
#include <Fendralix/Util.h>
#include <gtest/gtest.h>

#include "internal/CronTesting.hpp"
#include "support/Chaos.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using fendralix::internal::CronHooks;
using fendralix::internal::CronSetHooks;
using fendralix::test::ExpectAllocationFailuresHandled;

namespace {

struct CronDeleter {
    void operator()(Cron *cron) const { CronFree(cron); }
};
using CronPtr = std::unique_ptr<Cron, CronDeleter>;

// Waits on real time are bounded generously: a bound is a hang guard, not the behaviour.
constexpr auto kPatience = std::chrono::seconds(30);

// Counts the runs of a job and lets a test wait for a number of them.
class Runs {
public:
    static void Count(void *runs) { static_cast<Runs *>(runs)->Add(); }

    void Add()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        times_.push_back(UtilTsMillis());
        changed_.notify_all();
    }

    // True once at least count runs happened; false when patience ran out.
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, kPatience, [&] { return times_.size() >= count; });
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return times_.size();
    }

    std::vector<uint64_t> Times()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint64_t> times_;
};

// Scheduler threads through the thread hook: live counts those started and not yet ended,
// exactly, once CronStart or CronStop has returned.
class ThreadCounter {
public:
    CronHooks Hooks() { return CronHooks{nullptr, nullptr, Create, this}; }
    int Live() const { return live_.load(); }
    int Created() const { return created_.load(); }

private:
    struct Start {
        void *(*body)(void *);
        void *argument;
        ThreadCounter *counter;
    };

    static void *Run(void *start)
    {
        Start copy = *static_cast<Start *>(start);
        delete static_cast<Start *>(start);
        void *result = copy.body(copy.argument);
        copy.counter->live_--;
        return result;
    }

    static int Create(pthread_t *thread, void *(*body)(void *), void *argument, void *context)
    {
        auto *counter = static_cast<ThreadCounter *>(context);
        counter->live_++;
        int error = pthread_create(thread, nullptr, Run, new Start{body, argument, counter});
        if (error != 0) {
            counter->live_--;
        } else {
            counter->created_++;
        }
        return error;
    }

    std::atomic<int> live_{0};
    std::atomic<int> created_{0};
};

// A clock that moves only when the scheduler sleeps or a job says so, so that pass times
// are exact. Armed for a number of passes, it holds the scheduler at the start of the next
// one until released; after that the clock stands at the start of the last pass, where
// nothing that ran is due again, and sleeps take no time, so a stop ends the thread without
// another job running.
class FakeClock {
public:
    explicit FakeClock(uint64_t start) : now_(start) {}

    CronHooks Hooks() { return CronHooks{Now, Sleep, nullptr, this}; }

    void Arm(size_t passes, uint64_t now)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        passes_ = passes;
        started_ = 0;
        released_ = false;
        now_ = now;
        startOfNow_ = true;
    }

    // Waits until the armed passes are done and the scheduler is held.
    bool WaitHeld()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, kPatience, [&] { return started_ > passes_; });
    }

    void Release()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // For jobs: a pass that takes time.
    void Advance(uint64_t millis)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!released_) {
            now_ += millis;
        }
    }

    // For jobs: records a run of job at the current time.
    void Record(const std::string &job)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!released_) {
            runs_.push_back({job, now_});
        }
    }

    struct Run {
        std::string job;
        uint64_t at;
        bool operator==(const Run &) const = default;
    };
    std::vector<Run> runs_;
    std::vector<uint64_t> sleeps_;
    std::vector<uint64_t> passStarts_;

private:
    static uint64_t Now(void *context)
    {
        auto *clock = static_cast<FakeClock *>(context);
        std::unique_lock<std::mutex> hold(clock->mutex_);
        // The scheduler reads the clock at the start and at the end of each pass.
        bool start = clock->startOfNow_;
        clock->startOfNow_ = !start;
        if (start && !clock->released_) {
            if (++clock->started_ > clock->passes_) {
                clock->changed_.notify_all();
                clock->changed_.wait(hold, [&] { return clock->released_; });
                return clock->lastStart_;
            }
            clock->passStarts_.push_back(clock->now_);
            clock->lastStart_ = clock->now_;
        }
        return clock->released_ ? clock->lastStart_ : clock->now_;
    }

    static void Sleep(uint64_t millis, void *context)
    {
        auto *clock = static_cast<FakeClock *>(context);
        std::lock_guard<std::mutex> hold(clock->mutex_);
        if (!clock->released_) {
            clock->sleeps_.push_back(millis);
            clock->now_ += millis;
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t now_;
    uint64_t lastStart_ = 0;
    size_t passes_ = 0;
    size_t started_ = 0;
    bool released_ = false;
    bool startOfNow_ = true;
};

// A job on a fake clock: records its name and may take time.
struct FakeJob {
    FakeClock *clock;
    std::string name;
    uint64_t takes = 0;

    static void Run(void *job)
    {
        auto *self = static_cast<FakeJob *>(job);
        self->clock->Record(self->name);
        self->clock->Advance(self->takes);
    }
};

// A scheduler on a fake clock starting at 1000, run for a number of passes.
class FakeCron : public testing::Test {
protected:
    void Make(uint64_t tick)
    {
        cron.reset(CronCreate(tick));
        ASSERT_NE(cron, nullptr);
        CronHooks hooks = clock.Hooks();
        CronSetHooks(cron.get(), &hooks);
    }

    FakeJob *Job(const std::string &name, uint64_t takes = 0)
    {
        jobs.push_back(std::make_unique<FakeJob>(FakeJob{&clock, name, takes}));
        return jobs.back().get();
    }

    // Runs passes passes from time now, then stops the scheduler.
    void RunPasses(size_t passes, uint64_t now = 1000)
    {
        clock.Arm(passes, now);
        ASSERT_EQ(CronStart(cron.get()), 1);
        bool held = clock.WaitHeld();
        clock.Release();
        CronStop(cron.get());
        ASSERT_TRUE(held) << "the scheduler did not finish " << passes << " passes";
    }

    std::vector<uint64_t> RunTimes(const std::string &name)
    {
        std::vector<uint64_t> times;
        for (const FakeClock::Run &run : clock.runs_) {
            if (run.job == name) {
                times.push_back(run.at);
            }
        }
        return times;
    }

    FakeClock clock{1000};
    std::vector<std::unique_ptr<FakeJob>> jobs;
    CronPtr cron;
};

struct TickCase {
    uint64_t tick;
    uint64_t passTakes;
    std::vector<uint64_t> sleeps;  // of one pass
};

class CronTick : public FakeCron, public testing::WithParamInterface<TickCase> {};

TEST_P(CronTick, SleepsTheRestOfTheTickInStepsOfAHundred)
{
    const TickCase &c = GetParam();
    Make(c.tick);
    ASSERT_EQ(CronOnce(cron.get(), FakeJob::Run, Job("slow", c.passTakes)), 1);
    RunPasses(1);
    EXPECT_EQ(clock.sleeps_, c.sleeps);
}

INSTANTIATE_TEST_SUITE_P(
    Cron, CronTick,
    testing::Values(TickCase{250, 30, {100, 100, 20}}, TickCase{300, 0, {100, 100, 100}},
                    TickCase{100, 0, {100}}, TickCase{99, 0, {99}}, TickCase{1000, 999, {1}},
                    TickCase{1000, 900, {100}}, TickCase{100, 100, {}}, TickCase{100, 250, {}},
                    TickCase{0, 0, {}}, TickCase{0, 5, {}}));

TEST_F(FakeCron, TickOfZeroRunsPassesBackToBack)
{
    Make(0);
    ASSERT_EQ(CronEvery(cron.get(), 1, FakeJob::Run, Job("tick")), 1);
    RunPasses(5);
    EXPECT_TRUE(clock.sleeps_.empty());
    EXPECT_EQ(clock.passStarts_, std::vector<uint64_t>(5, 1000));
    EXPECT_EQ(RunTimes("tick"), std::vector<uint64_t>{1000});  // the clock never moved
}

struct PeriodCase {
    uint64_t tick;
    uint64_t interval;
    uint64_t period;  // between runs: the first pass starting more than interval later
};

class CronPeriod : public FakeCron, public testing::WithParamInterface<PeriodCase> {};

TEST_P(CronPeriod, RunsInTheFirstPassAndThenInWholeTicks)
{
    const PeriodCase &c = GetParam();
    Make(c.tick);
    ASSERT_EQ(CronEvery(cron.get(), c.interval, FakeJob::Run, Job("every")), 1);
    RunPasses(12);
    std::vector<uint64_t> expected;
    for (uint64_t at = 1000; at < 1000 + 12 * c.tick; at += c.period) {
        expected.push_back(at);
    }
    EXPECT_EQ(RunTimes("every"), expected);
}

INSTANTIATE_TEST_SUITE_P(Cron, CronPeriod,
                         testing::Values(PeriodCase{100, 250, 300}, PeriodCase{100, 200, 300},
                                         PeriodCase{100, 300, 400}, PeriodCase{100, 100, 200},
                                         PeriodCase{100, 99, 100}, PeriodCase{100, 1, 100},
                                         PeriodCase{250, 500, 750}, PeriodCase{30, 60, 90}));

TEST_F(FakeCron, LastRunIsTheStartOfThePassNotTheEndOfTheJob)
{
    Make(100);
    ASSERT_EQ(CronEvery(cron.get(), 250, FakeJob::Run, Job("slow", 150)), 1);
    RunPasses(7);
    // 1000 runs and ends at 1150; 1150, 1250 are not more than 250 after 1000; 1350 is.
    EXPECT_EQ(RunTimes("slow"), (std::vector<uint64_t>{1000, 1350, 1700}));
    EXPECT_EQ(clock.passStarts_,
              (std::vector<uint64_t>{1000, 1150, 1250, 1350, 1500, 1600, 1700}));
}

TEST_F(FakeCron, RemovingOneShotJobsSkipsNoJobAndKeepsTheOrder)
{
    Make(100);
    ASSERT_EQ(CronOnce(cron.get(), FakeJob::Run, Job("a")), 1);
    ASSERT_EQ(CronOnce(cron.get(), FakeJob::Run, Job("b")), 1);
    ASSERT_EQ(CronEvery(cron.get(), 1, FakeJob::Run, Job("c")), 1);
    ASSERT_EQ(CronEvery(cron.get(), 0, FakeJob::Run, Job("d")), 1);  // one-shot too
    ASSERT_EQ(CronOnce(cron.get(), FakeJob::Run, Job("e")), 1);
    ASSERT_EQ(CronEvery(cron.get(), 150, FakeJob::Run, Job("f")), 1);
    RunPasses(3);
    using Run = FakeClock::Run;
    EXPECT_EQ(clock.runs_, (std::vector<Run>{{"a", 1000},
                                             {"b", 1000},
                                             {"c", 1000},
                                             {"d", 1000},
                                             {"e", 1000},
                                             {"f", 1000},
                                             {"c", 1100},
                                             {"c", 1200},
                                             {"f", 1200}}));
}

TEST_F(FakeCron, RestartKeepsTheJobsAndWhenTheyLastRan)
{
    Make(100);
    ASSERT_EQ(CronEvery(cron.get(), 250, FakeJob::Run, Job("every")), 1);
    ASSERT_EQ(CronOnce(cron.get(), FakeJob::Run, Job("once")), 1);
    RunPasses(1);
    RunPasses(3, 1200);
    EXPECT_EQ(RunTimes("every"), (std::vector<uint64_t>{1000, 1300}));
    EXPECT_EQ(RunTimes("once"), std::vector<uint64_t>{1000});
}

// Real time from here on: counts of runs over a window, with generous bounds.

TEST(Cron, OneShotJobOnARunningSchedulerRunsOnceWithinAboutATick)
{
    CronPtr cron(CronCreate(1000));
    ASSERT_NE(cron, nullptr);
    Runs passes, once;
    ASSERT_EQ(CronEvery(cron.get(), 1, Runs::Count, &passes), 1);
    ASSERT_EQ(CronStart(cron.get()), 1);
    ASSERT_TRUE(passes.WaitFor(1));
    uint64_t added = UtilTsMillis();
    ASSERT_EQ(CronOnce(cron.get(), Runs::Count, &once), 1);
    ASSERT_TRUE(once.WaitFor(1));
    EXPECT_LT(once.Times()[0] - added, uint64_t{5000});
    // Two more passes, and it has not run again.
    size_t seen = passes.Count();
    ASSERT_TRUE(passes.WaitFor(seen + 2));
    EXPECT_EQ(once.Count(), 1u);
}

TEST(Cron, PeriodicJobRunsAboutEveryThreeTicks)
{
    CronPtr cron(CronCreate(100));
    ASSERT_NE(cron, nullptr);
    Runs every;
    ASSERT_EQ(CronEvery(cron.get(), 250, Runs::Count, &every), 1);
    ASSERT_EQ(CronStart(cron.get()), 1);
    ASSERT_TRUE(every.WaitFor(5));
    CronStop(cron.get());
    std::vector<uint64_t> times = every.Times();
    for (size_t i = 1; i < times.size(); i++) {
        uint64_t gap = times[i] - times[i - 1];
        EXPECT_GT(gap, 150u) << "run " << i;  // never near the tick, whatever the load
        EXPECT_LT(gap, 5000u) << "run " << i;
    }
    // Pass starts more than 250 ms apart: on average about three ticks, whatever the load.
    uint64_t average = (times.back() - times.front()) / (times.size() - 1);
    EXPECT_GE(average, 240u);
}

// Notes how many passes a periodic job behind it had seen when it ran.
struct PassSeen {
    Runs *passes = nullptr;
    std::atomic<size_t> seen{SIZE_MAX};
    static void Run(void *job)
    {
        auto *self = static_cast<PassSeen *>(job);
        self->seen = self->passes->Count();
    }
};

TEST(Cron, TwoOneShotJobsAddedBackToBackRunInTheSamePass)
{
    CronPtr cron(CronCreate(20));
    ASSERT_NE(cron, nullptr);
    Runs passes;
    PassSeen first, second;
    first.passes = second.passes = &passes;
    ASSERT_EQ(CronOnce(cron.get(), PassSeen::Run, &first), 1);
    ASSERT_EQ(CronOnce(cron.get(), PassSeen::Run, &second), 1);
    ASSERT_EQ(CronEvery(cron.get(), 1, Runs::Count, &passes), 1);
    ASSERT_EQ(CronStart(cron.get()), 1);
    ASSERT_TRUE(passes.WaitFor(2));
    CronStop(cron.get());
    // Both ran before the job added after them had run at all: in the first pass.
    EXPECT_EQ(first.seen.load(), 0u);
    EXPECT_EQ(second.seen.load(), 0u);
}

TEST(Cron, StopIsNoticedWithinASleepStep)
{
    CronPtr cron(CronCreate(3600000));  // an hour
    ASSERT_NE(cron, nullptr);
    Runs runs;
    ASSERT_EQ(CronOnce(cron.get(), Runs::Count, &runs), 1);
    ASSERT_EQ(CronStart(cron.get()), 1);
    ASSERT_TRUE(runs.WaitFor(1));
    auto before = std::chrono::steady_clock::now();
    CronStop(cron.get());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST(Cron, StartingTwiceMakesOneThreadAndStoppingTwiceReturns)
{
    CronPtr cron(CronCreate(50));
    ASSERT_NE(cron, nullptr);
    ThreadCounter threads;
    CronHooks hooks = threads.Hooks();
    CronSetHooks(cron.get(), &hooks);
    CronStop(cron.get());  // never started
    ASSERT_EQ(CronStart(cron.get()), 1);
    ASSERT_EQ(CronStart(cron.get()), 1);
    EXPECT_EQ(threads.Created(), 1);
    EXPECT_EQ(threads.Live(), 1);
    CronStop(cron.get());
    EXPECT_EQ(threads.Live(), 0);
    CronStop(cron.get());
    ASSERT_EQ(CronStart(cron.get()), 1);  // and again, a new thread
    EXPECT_EQ(threads.Created(), 2);
    EXPECT_EQ(threads.Live(), 1);
    CronStop(cron.get());
    EXPECT_EQ(threads.Live(), 0);
}

int FailToCreateThread(pthread_t *, void *(*)(void *), void *, void *) { return EAGAIN; }

TEST(Cron, ThreadThatCannotBeCreatedLeavesTheSchedulerStopped)
{
    CronPtr cron(CronCreate(10));
    ASSERT_NE(cron, nullptr);
    Runs runs;
    ASSERT_EQ(CronOnce(cron.get(), Runs::Count, &runs), 1);
    CronHooks failing{nullptr, nullptr, FailToCreateThread, nullptr};
    CronSetHooks(cron.get(), &failing);
    EXPECT_EQ(CronStart(cron.get()), 0);
    CronStop(cron.get());  // waits for no thread
    EXPECT_EQ(CronStart(cron.get()), 0);
    // Stopped, so a working start afterwards really starts.
    CronSetHooks(cron.get(), nullptr);
    ASSERT_EQ(CronStart(cron.get()), 1);
    EXPECT_TRUE(runs.WaitFor(1));
    CronStop(cron.get());
    CronSetHooks(cron.get(), &failing);  // and a free of the stopped scheduler joins nothing
}

TEST(Cron, FreeStopsARunningSchedulerAndLeavesTheArgumentsAlone)
{
    Cron *cron = CronCreate(20);
    ASSERT_NE(cron, nullptr);
    ThreadCounter threads;
    CronHooks hooks = threads.Hooks();
    CronSetHooks(cron, &hooks);
    Runs every;
    ASSERT_EQ(CronEvery(cron, 1, Runs::Count, &every), 1);
    ASSERT_EQ(CronStart(cron), 1);
    ASSERT_TRUE(every.WaitFor(2));
    CronFree(cron);
    EXPECT_EQ(threads.Live(), 0);
    size_t runs = every.Count();
    every.Add();  // the argument is whole and still the test's
    EXPECT_EQ(every.Count(), runs + 1);
}

TEST(Cron, FreeDiscardsJobsThatNeverRan)
{
    Runs runs;
    Cron *cron = CronCreate(10);
    ASSERT_NE(cron, nullptr);
    ASSERT_EQ(CronOnce(cron, Runs::Count, &runs), 1);
    ASSERT_EQ(CronEvery(cron, 10, Runs::Count, &runs), 1);
    CronFree(cron);
    EXPECT_EQ(runs.Count(), 0u);
}

TEST(Cron, StartStopAndFreeFromOtherThreads)
{
    Cron *cron = CronCreate(10);
    ASSERT_NE(cron, nullptr);
    Runs runs;
    ASSERT_EQ(CronEvery(cron, 1, Runs::Count, &runs), 1);
    std::thread([&] { EXPECT_EQ(CronStart(cron), 1); }).join();
    ASSERT_TRUE(runs.WaitFor(2));
    std::thread([&] { CronStop(cron); }).join();
    std::thread([&] { EXPECT_EQ(CronStart(cron), 1); }).join();
    size_t seen = runs.Count();
    ASSERT_TRUE(runs.WaitFor(seen + 2));
    std::thread([&] { CronFree(cron); }).join();
}

TEST(Cron, StartsAndStopsRacingFromSeveralThreadsLeaveOneOrNoThread)
{
    CronPtr cron(CronCreate(1));
    ASSERT_NE(cron, nullptr);
    ThreadCounter threads;
    CronHooks hooks = threads.Hooks();
    CronSetHooks(cron.get(), &hooks);
    std::vector<std::thread> controllers;
    for (int t = 0; t < 4; t++) {
        controllers.emplace_back([&, t] {
            for (int i = 0; i < 50; i++) {
                if ((i + t) % 2) {
                    EXPECT_EQ(CronStart(cron.get()), 1);
                    EXPECT_LE(threads.Live(), 1);
                } else {
                    CronStop(cron.get());
                }
            }
        });
    }
    for (std::thread &controller : controllers) {
        controller.join();
    }
    EXPECT_LE(threads.Live(), 1);
    CronStop(cron.get());
    EXPECT_EQ(threads.Live(), 0);
}

struct Tally {
    std::atomic<int> runs{0};
    static void Run(void *tally) { static_cast<Tally *>(tally)->runs++; }
};

TEST(Cron, JobsAddedFromSeveralThreadsWhileRunningEachRunOnce)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    CronPtr cron(CronCreate(1));
    ASSERT_NE(cron, nullptr);
    ASSERT_EQ(CronStart(cron.get()), 1);
    std::vector<Tally> tallies(kThreads * kPerThread);
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; t++) {
        adders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++) {
                EXPECT_EQ(CronOnce(cron.get(), Tally::Run, &tallies[t * kPerThread + i]), 1);
            }
        });
    }
    for (std::thread &adder : adders) {
        adder.join();
    }
    // A job added last runs after every other one, in a pass of its own or the same.
    Runs last;
    ASSERT_EQ(CronOnce(cron.get(), Runs::Count, &last), 1);
    ASSERT_TRUE(last.WaitFor(1));
    CronStop(cron.get());
    for (size_t i = 0; i < tallies.size(); i++) {
        EXPECT_EQ(tallies[i].runs.load(), 1) << "job " << i;
    }
}

void Nothing(void *) {}

TEST(Cron, NullCronOrFunctionDoesNothing)
{
    EXPECT_EQ(CronOnce(nullptr, Nothing, nullptr), 0);
    EXPECT_EQ(CronEvery(nullptr, 5, Nothing, nullptr), 0);
    EXPECT_EQ(CronStart(nullptr), 0);
    CronStop(nullptr);
    CronFree(nullptr);
    CronPtr cron(CronCreate(10));
    ASSERT_NE(cron, nullptr);
    EXPECT_EQ(CronOnce(cron.get(), nullptr, nullptr), 0);
    EXPECT_EQ(CronEvery(cron.get(), 5, nullptr, nullptr), 0);
}

TEST(Cron, SurvivesAllocationFailures)
{
    ExpectAllocationFailuresHandled([] {
        CronPtr cron(CronCreate(10));
        if (!cron) {
            return false;
        }
        // Past the job array's first 16 slots, so that growing it fails too.
        for (int i = 0; i < 20; i++) {
            if (!(i % 2 ? CronOnce(cron.get(), Nothing, nullptr)
                        : CronEvery(cron.get(), 5, Nothing, nullptr))) {
                return false;
            }
        }
        return true;
    });
}

}  // namespace
