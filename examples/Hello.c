/* The shape of a Fendralix application: the library owns main, sets up the runtime, and
 * calls Main with copies of the arguments and the environment.
 *
 *     hello [-h] [-v] [-n NAME] [WORD...]
 *
 * -v logs at debug level, -n chooses whom to greet, -h prints the usage. Prints the remaining
 * words and $HOME, and exits with 0, or 2 after an unknown option. */
#include <Fendralix/Fendralix.h>

static const char usage[] = "usage: hello [-h] [-v] [-n NAME] [WORD...]";

int Main(Array *args, HashMap *env)
{
    const char *name = "world";
    ArgParseState options;
    ArgParseStateInit(&options);
    for (int c; (c = ArgParse(&options, args, "hvn:")) != -1;) {
        switch (c) {
        case 'h':
            /* Asked for: the usage is the output, and nothing failed. */
            StreamPrintf(StreamStdout(), "%s\n", usage);
            return 0;
        case 'v':
            LogConfigLevelSet(LogConfigGlobal(), LOG_DEBUG);
            break;
        case 'n':
            name = options.optArg; /* points into args: no copy to free */
            break;
        default:
            /* ArgParse has already logged what was wrong. */
            Log(LOG_INFO, "%s", usage);
            return 2;
        }
    }
    Log(LOG_DEBUG, "%s %s, %zu arguments", (const char *)ArrayGet(args, 0),
        FendralixGetVersionStr(), ArraySize(args));

    /* Texts the library returns are the caller's to release. */
    char *greeting = StrConcat(3, "Hello, ", name, "!");
    if (!greeting) {
        Log(LOG_ERR, "out of memory");
        return 1;
    }
    Stream *out = StreamStdout();
    StreamPrintf(out, "%s\n", greeting);
    FX_FREE(greeting);
    for (size_t i = (size_t)options.optInd; i < ArraySize(args); i++) {
        StreamPrintf(out, "word %zu: %s\n", i - (size_t)options.optInd + 1,
                     (const char *)ArrayGet(args, i));
    }
    const char *home = HashMapGet(env, "HOME");
    StreamPrintf(out, "HOME is %s\n", home ? home : "not set");

    /* A block still allocated when Main returns would be listed in hello-leaked.txt. */
    Log(LOG_INFO, "greeted %s", name);
    return 0;
}
