// Start-up and tear-down around the application's Main.
#include <Fendralix/Array.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Log.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Str.h>

#include "internal/Runtime.hpp"
#include "internal/Stream.hpp"

#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {

using fendralix::internal::MainFunction;

// What the thread running Main is handed.
struct Handover {
    Array *arguments;
    HashMap *environment;
    int result;
    MainFunction main;
};

// One unbuffered write of a constant message, allocating nothing: the allocator may be what
// failed.
template <size_t N>
void Fatal(const char (&message)[N])
{
    ssize_t written = write(2, message, N - 1);
    (void)written;  // nowhere left to report a failed report
}

void *RunMain(void *context)
{
    auto *handover = static_cast<Handover *>(context);
    handover->result = handover->main(handover->arguments, handover->environment);
    return nullptr;
}

bool CopyArguments(Array *arguments, int argc, char **argv)
{
    for (int i = 0; i < argc; i++) {
        char *copy = StrDuplicate(argv[i]);
        if (!copy || !ArrayAdd(arguments, copy)) {
            FX_FREE(copy);
            return false;
        }
    }
    return true;
}

// Stores one "NAME=value" entry (no "=": an empty value). A name seen before takes the new
// value and the old one is released. A value that cannot be copied or stored leaves the name
// as it was. False only when the entry itself cannot be copied.
bool CopyVariable(HashMap *environment, const char *entry)
{
    char *whole = StrDuplicate(entry);
    if (!whole) {
        return false;
    }
    char *equals = strchr(whole, '=');
    const char *value = "";
    if (equals) {
        *equals = '\0';
        value = equals + 1;
    }
    if (char *copy = StrDuplicate(value)) {
        void *replaced = HashMapSet(environment, whole, copy);
        if (replaced) {
            FX_FREE(replaced);
        } else if (HashMapGet(environment, whole) != copy) {
            FX_FREE(copy);  // the map could not make room for the name
        }
    }
    FX_FREE(whole);
    return true;
}

void ReleaseArguments(Array *arguments)
{
    for (size_t i = 0; i < ArraySize(arguments); i++) {
        FX_FREE(ArrayGet(arguments, i));
    }
    ArrayFree(arguments);
}

void ReleaseEnvironment(HashMap *environment)
{
    // A cursor of our own: Main may have left the map's own pass half-way.
    size_t cursor = 0;
    const char *key;
    void *value;
    while (HashMapIterateReentrant(environment, &key, &value, &cursor)) {
        FX_FREE(value);
    }
    HashMapFree(environment);
}

// Copies the arguments and the environment and runs Main, or writes one fatal message.
void Run(Handover *handover, int argc, char **argv, char **environment)
{
    handover->arguments = ArrayCreate();
    if (!handover->arguments) {
        Fatal("Fatal: Unable to allocate heap memory for program arguments.\n");
        return;
    }
    handover->environment = HashMapCreate();
    if (!handover->environment) {
        Fatal("Fatal: Unable to allocate heap memory for program environment.\n");
        return;
    }
    if (!CopyArguments(handover->arguments, argc, argv)) {
        Fatal("Fatal: Unable to allocate heap memory for program argument.\n");
        return;
    }
    for (char **entry = environment; entry && *entry; entry++) {
        if (!CopyVariable(handover->environment, *entry)) {
            Fatal("Fatal: Unable to allocate heap memory for program environment variable.\n");
            return;
        }
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, RunMain, handover) != 0) {
        Fatal("Fatal: Unable to create main thread.\n");
        return;
    }
    if (pthread_join(thread, nullptr) != 0) {
        Fatal("Fatal: Unable to join main thread.\n");
        handover->result = 1;
    }
}

}  // namespace

namespace fendralix::internal {

int RuntimeRun(int argc, char **argv, char **environment, MainFunction main)
{
    if (!MemoryRuntimeInit()) {
        // Nothing exists yet to tear down, and the allocator must not be touched.
        Fatal("Fatal: Unable to initialize Memory runtime.\n");
        return 1;
    }
    Handover handover = {nullptr, nullptr, 1, main};
    Run(&handover, argc, argv, environment);
    ReleaseArguments(handover.arguments);
    ReleaseEnvironment(handover.environment);
    // Only if there is one: making it now just to free it would tell a memory hook of it.
    LogConfigFree(globalConfig);
    // Flushed and released, but descriptors 0 to 2 stay open: stdio output the application
    // left pending is written by exit after main returns, and the memory hook's report line
    // during the leak report still reaches descriptor 2.
    StreamReleaseStandard();
    GenerateMemoryReport(argc, argv);
    MemoryRuntimeDestroy();
    return handover.result;
}

}  // namespace fendralix::internal
