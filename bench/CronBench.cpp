// The cost of one scheduler pass over 1,000 due jobs that do nothing, beside the loop an
// application would write instead: a std::vector of std::function jobs under a std::mutex,
// checked with the same due rule. The scheduler runs on its own thread with a tick of 0 and
// a clock that moves a second per pass, so every job is due in every pass; a pass is timed
// from the clock reading at its start to the reading at the start of the next.
#include <Fendralix/Cron.h>

#include "internal/CronTesting.hpp"
#include "support/Compare.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace {

constexpr int kJobs = 1000;
constexpr uint64_t kPasses = 2000;

// A job that does nothing, which the compiler may not leave out.
void Nothing(void *) { asm volatile(""); }

// Counts passes by the clock readings at their starts and notes when the last one began.
class PassClock {
public:
    fendralix::internal::CronHooks Hooks() { return {Now, Sleep, nullptr, this}; }

    // Waits for passes passes and returns the time they took.
    double SecondsFor(uint64_t passes)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        done_.wait(hold, [&] { return starts_ > passes; });
        return std::chrono::duration<double>(last_ - first_).count();
    }

private:
    static uint64_t Now(void *context)
    {
        auto *clock = static_cast<PassClock *>(context);
        uint64_t reading = clock->readings_++;
        if (reading % 2) {
            return reading / 2 * 1000;  // the end of a pass
        }
        auto now = std::chrono::steady_clock::now();
        uint64_t start = ++clock->starts_;
        if (start == 1) {
            clock->first_ = now;
        } else if (start == kPasses + 1) {
            std::lock_guard<std::mutex> hold(clock->mutex_);
            clock->last_ = now;
            clock->done_.notify_all();
        }
        return reading / 2 * 1000;
    }

    static void Sleep(uint64_t, void *) {}

    std::mutex mutex_;
    std::condition_variable done_;
    uint64_t readings_ = 0;  // the scheduler thread's alone
    std::atomic<uint64_t> starts_{0};
    std::chrono::steady_clock::time_point first_;
    std::chrono::steady_clock::time_point last_;
};

double OursSeconds()
{
    Cron *cron = CronCreate(0);
    for (int i = 0; i < kJobs; i++) {
        CronEvery(cron, 1, Nothing, nullptr);
    }
    PassClock clock;
    fendralix::internal::CronHooks hooks = clock.Hooks();
    fendralix::internal::CronSetHooks(cron, &hooks);
    CronStart(cron);
    double seconds = clock.SecondsFor(kPasses);
    CronFree(cron);
    return seconds;
}

struct PeerJob {
    uint64_t interval;
    uint64_t lastRun;
    std::function<void()> function;
};

double PeerSeconds()
{
    std::mutex lock;
    std::vector<PeerJob> jobs;
    for (int i = 0; i < kJobs; i++) {
        jobs.push_back({1, 0, [] { Nothing(nullptr); }});
    }
    auto start = std::chrono::steady_clock::now();
    for (uint64_t pass = 1; pass <= kPasses; pass++) {
        std::lock_guard<std::mutex> hold(lock);
        uint64_t now = pass * 1000;
        for (PeerJob &job : jobs) {
            if (now - job.lastRun > job.interval) {
                job.function();
                job.lastRun = now;
            }
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void CronPassVsVectorLoop(benchmark::State &state)
{
    double ours = 0;
    double peer = 0;
    for (auto _ : state) {
        double a = OursSeconds();
        double b = PeerSeconds();
        ours += a;
        peer += b;
        state.SetIterationTime(a);
    }
    double passes = static_cast<double>(state.iterations() * kPasses);
    state.counters["ns/pass"] = ours / passes * 1e9;
    state.counters["ns/job"] = ours / passes / kJobs * 1e9;
    state.counters["peer ns/pass"] = peer / passes * 1e9;
    state.counters["speedup"] = peer / ours;
}

}  // namespace

BENCHMARK(CronPassVsVectorLoop)->UseManualTime()->Unit(benchmark::kMicrosecond);
