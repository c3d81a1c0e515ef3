/* Shows what Main received and leaves behind what it is told to, for the entry's tests.
 *
 *   -s STATUS  return STATUS (default 0)
 *   -l SIZE    leave a block of SIZE bytes ("ABC...") allocated; prints "leaked <ptr> <line>"
 *   -c         damage the trailing guard of that block
 *   -p TEXT    print TEXT through stdio, without flushing
 *   -i         leave a HashMapIterate pass over the environment unfinished
 *
 * Then prints "arg <i> <text>" for every argument and "env <name>=<value>" for every
 * environment entry to StreamStdout(). Written in C11, through the library's C headers. */
#include <Fendralix/Fendralix.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

int Main(Array *args, HashMap *env)
{
    int status = 0;
    long leak = -1;
    int corrupt = 0;
    ArgParseState state;
    ArgParseStateInit(&state);
    for (int c; (c = ArgParse(&state, args, "s:l:cp:i")) != -1;) {
        switch (c) {
        case 's':
            status = atoi(state.optArg);
            break;
        case 'l':
            leak = atol(state.optArg);
            break;
        case 'c':
            corrupt = 1;
            break;
        case 'p':
            printf("%s", state.optArg);
            break;
        case 'i': {
            const char *key;
            void *value;
            HashMapIterate(env, &key, &value);
            break;
        }
        default:
            return 100;
        }
    }

    Stream *out = StreamStdout();
    if (leak >= 0) {
        size_t size = (size_t)leak;
        int line = __LINE__ + 1;
        unsigned char *block = FX_ALLOC(size);
        for (size_t i = 0; i < size; i++) {
            block[i] = (unsigned char)('A' + i % 26);
        }
        StreamPrintf(out, "leaked %p %d\n", (void *)block, line);
        if (corrupt) {
            /* The process is to die of the default hook's signal, not a sanitizer's report. */
            signal(SIGSEGV, SIG_DFL);
            block[(size + 7) / 8 * 8] ^= 0xff;
        }
    }
    for (size_t i = 0; i < ArraySize(args); i++) {
        StreamPrintf(out, "arg %zu %s\n", i, (const char *)ArrayGet(args, i));
    }
    size_t cursor = 0;
    const char *name;
    void *value;
    while (HashMapIterateReentrant(env, &name, &value, &cursor)) {
        StreamPrintf(out, "env %s=%s\n", name, (const char *)value);
    }
    return status;
}
