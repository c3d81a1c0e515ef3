// What a process keeps after a burst of allocation, beside cJSON on glibc's malloc, each
// probe in a fresh process of this program (resident bytes from /proc/self):
//
//   Burst         decodes an object holding an array of 5,000,000 small integers, releases it and waits one
//                 second: "ours_per_value" and "cjson_per_value" are the resident bytes a
//                 value costs while the tree lives; "ours_kept" and "cjson_kept" the share of
//                 the tree's resident size still held one second after the release.
//   Turns         eight threads, all alive throughout, take turns: each decodes a tree of
//                 about 100 MB and releases it before the next begins. "ours_peak" and
//                 "cjson_peak" are the process's peak resident growth over one tree's size.
#include <Fendralix/Json.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>

#include "support/MemoryStream.hpp"
#include "support/Resident.hpp"

#ifdef FX_HAVE_CJSON
#include <cjson/cJSON.h>
#endif

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t kBurstValues = 5000000;
// About 100 MB of tree on either side.
constexpr size_t kTurnValues = 1400000;
constexpr int kTurns = 8;

// An object holding one array of count small integers: {"values":[0,1,...,999,0,...]}.
std::string ObjectText(size_t count)
{
    std::string text = "{\"values\":[";
    for (size_t i = 0; i < count; i++) {
        if (i) {
            text += ',';
        }
        text += std::to_string(i % 1000);
    }
    text += "]}";
    return text;
}

void SleepMillis(long millis)
{
    timespec delay{millis / 1000, (millis % 1000) * 1000000};
    nanosleep(&delay, nullptr);
}

// The peak resident size of this process since the last ResetPeak, from /proc/self/status.
size_t PeakResident()
{
    FILE *status = fopen("/proc/self/status", "r");
    if (!status) {
        return 0;
    }
    char line[256];
    size_t kib = 0;
    while (fgets(line, sizeof(line), status)) {
        if (sscanf(line, "VmHWM: %zu kB", &kib) == 1) {
            break;
        }
    }
    fclose(status);
    return kib * 1024;
}

void ResetPeak()
{
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        if (write(fd, "5", 1) != 1) {
            fprintf(stderr, "cannot reset the peak resident size\n");
        }
        close(fd);
    }
}

size_t Grown(size_t before, size_t after) { return after > before ? after - before : 0; }

// One side: prepares its input untimed and unmeasured (our stream keeps a copy of the text),
// decodes it into a tree and releases the tree.
struct Ours {
    explicit Ours(const std::string &text) : stream(fendralix::test::MemoryReader(text)) {}
    ~Ours() { StreamClose(stream); }
    void *Decode() { return JsonDecode(stream); }
    static void Release(void *tree) { JsonFree(static_cast<HashMap *>(tree)); }

    Stream *stream;
};

#ifdef FX_HAVE_CJSON
struct Cjson {
    explicit Cjson(const std::string &text) : text(text) {}
    void *Decode() { return cJSON_Parse(text.c_str()); }
    static void Release(void *tree) { cJSON_Delete(static_cast<cJSON *>(tree)); }

    const std::string &text;
};
#endif

// The resident bytes a live tree of count values adds.
template <typename Side, size_t kCount>
size_t TreeLive()
{
    std::string text = ObjectText(kCount);
    Side side(text);
    size_t before = fendralix::bench::ResidentBytes();
    void *tree = side.Decode();
    size_t live = Grown(before, fendralix::bench::ResidentBytes());
    Side::Release(tree);
    return tree ? live : 0;
}

// The resident bytes still added one second after the burst's tree was released.
template <typename Side>
size_t BurstKept()
{
    std::string text = ObjectText(kBurstValues);
    Side side(text);
    size_t before = fendralix::bench::ResidentBytes();
    Side::Release(side.Decode());
    SleepMillis(1000);
    return Grown(before, fendralix::bench::ResidentBytes());
}

// Threads that decode and release one tree each, in turn, and stay alive until all are done.
// Each side's input is made before the measuring begins.
template <typename Side>
struct TakingTurns {
    explicit TakingTurns(const std::string &text)
    {
        for (Side *&side : sides) {
            side = new Side(text);
        }
    }
    ~TakingTurns()
    {
        for (Side *side : sides) {
            delete side;
        }
    }
    TakingTurns(const TakingTurns &) = delete;
    TakingTurns &operator=(const TakingTurns &) = delete;

    Side *sides[kTurns];
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    int started = 0;
    int turn = 0;
    bool done = false;

    static void *Run(void *context)
    {
        auto *turns = static_cast<TakingTurns *>(context);
        pthread_mutex_lock(&turns->mutex);
        int mine = turns->started++;
        while (turns->turn != mine) {
            pthread_cond_wait(&turns->changed, &turns->mutex);
        }
        pthread_mutex_unlock(&turns->mutex);
        Side::Release(turns->sides[mine]->Decode());
        pthread_mutex_lock(&turns->mutex);
        turns->turn++;
        pthread_cond_broadcast(&turns->changed);
        while (!turns->done) {
            pthread_cond_wait(&turns->changed, &turns->mutex);
        }
        pthread_mutex_unlock(&turns->mutex);
        return nullptr;
    }
};

// The peak resident growth while the threads take their turns.
template <typename Side>
size_t TurnsPeak()
{
    std::string text = ObjectText(kTurnValues);
    TakingTurns<Side> turns(text);
    pthread_t threads[kTurns];
    size_t before = fendralix::bench::ResidentBytes();
    ResetPeak();
    for (pthread_t &thread : threads) {
        pthread_create(&thread, nullptr, TakingTurns<Side>::Run, &turns);
    }
    pthread_mutex_lock(&turns.mutex);
    while (turns.turn < kTurns) {
        pthread_cond_wait(&turns.changed, &turns.mutex);
    }
    turns.done = true;
    pthread_cond_broadcast(&turns.changed);
    pthread_mutex_unlock(&turns.mutex);
    for (pthread_t thread : threads) {
        pthread_join(thread, nullptr);
    }
    return Grown(before, PeakResident());
}

const bool kProbes = fendralix::bench::RegisterProbe("burst-live-ours", TreeLive<Ours, kBurstValues>) &&
                     fendralix::bench::RegisterProbe("burst-kept-ours", BurstKept<Ours>) &&
                     fendralix::bench::RegisterProbe("turn-tree-ours", TreeLive<Ours, kTurnValues>) &&
                     fendralix::bench::RegisterProbe("turns-peak-ours", TurnsPeak<Ours>)
#ifdef FX_HAVE_CJSON
                     && fendralix::bench::RegisterProbe("burst-live-cjson", TreeLive<Cjson, kBurstValues>) &&
                     fendralix::bench::RegisterProbe("burst-kept-cjson", BurstKept<Cjson>) &&
                     fendralix::bench::RegisterProbe("turn-tree-cjson", TreeLive<Cjson, kTurnValues>) &&
                     fendralix::bench::RegisterProbe("turns-peak-cjson", TurnsPeak<Cjson>)
#endif
    ;

constexpr const char *kSides[] = {
    "ours",
#ifdef FX_HAVE_CJSON
    "cjson",
#endif
};

// Runs two probes for each side, in fresh processes, and reports their figures as counters.
void RunProbes(benchmark::State &state, const char *first, const char *second,
               void (*report)(benchmark::State &state, const std::string &side, double first,
                              double second))
{
    for (auto _ : state) {
        for (const char *side : kSides) {
            double a = fendralix::bench::ProbeInFreshProcess((std::string(first) + side).c_str());
            double b = fendralix::bench::ProbeInFreshProcess((std::string(second) + side).c_str());
            if (a <= 0 || b < 0) {
                state.SkipWithError("a probe did not run");
                return;
            }
            report(state, side, a, b);
        }
    }
}

void Burst(benchmark::State &state)
{
    RunProbes(state, "burst-live-", "burst-kept-",
              [](benchmark::State &state, const std::string &side, double live, double kept) {
                  state.counters[side + "_per_value"] = live / kBurstValues;
                  state.counters[side + "_kept"] = kept / live;
              });
}

void Turns(benchmark::State &state)
{
    RunProbes(state, "turn-tree-", "turns-peak-",
              [](benchmark::State &state, const std::string &side, double tree, double peak) {
                  state.counters[side + "_tree_MB"] = tree / 1e6;
                  state.counters[side + "_peak"] = peak / tree;
              });
}

BENCHMARK(Burst)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Turns)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
