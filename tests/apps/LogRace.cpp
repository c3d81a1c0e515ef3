// Many threads make their first Log call at the same moment, in a process where nothing has
// logged or asked for a thread number yet. Prints "same" when every thread got the one global
// configuration.
#include <Fendralix/Fendralix.h>

#include <pthread.h>

namespace {

constexpr int kThreads = 8;

pthread_barrier_t start;

void *Race(void *context)
{
    auto *seen = static_cast<LogConfig **>(context);
    pthread_barrier_wait(&start);
    Log(LOG_INFO, "racing");
    *seen = LogConfigGlobal();
    return nullptr;
}

}  // namespace

extern "C" int Main(Array *, HashMap *)
{
    LogConfig *seen[kThreads] = {};
    pthread_t threads[kThreads];
    pthread_barrier_init(&start, nullptr, kThreads);
    for (int i = 0; i < kThreads; i++) {
        if (pthread_create(&threads[i], nullptr, Race, &seen[i]) != 0) {
            return 2;
        }
    }
    for (pthread_t thread : threads) {
        pthread_join(thread, nullptr);
    }
    pthread_barrier_destroy(&start);
    bool same = globalConfig != nullptr;
    for (LogConfig *config : seen) {
        same = same && config == globalConfig;
    }
    StreamPuts(StreamStdout(), same ? "same\n" : "different\n");
    return 0;
}
