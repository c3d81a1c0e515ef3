/* An application as a user writes it: Main only, the umbrella header, the installed
 * library. */
#include <Fendralix/Fendralix.h>

int Main(Array *args, HashMap *env)
{
    const char *name = "nobody";
    ArgParseState state;
    ArgParseStateInit(&state);
    for (int c; (c = ArgParse(&state, args, "n:")) != -1;) {
        if (c != 'n') {
            return 2;
        }
        /* Points into the parsed arguments rather than at a copy, so it isn't freed here. */
        name = state.optArg;
    }
    LogConfigTimeStampFormatSet(LogConfigGlobal(), NULL);
    Log(LOG_INFO, "installed %s (%d)", FendralixGetVersionStr(), FendralixGetVersion());
    char *joined = StrConcat(2, "name=", name);
    const char *check = HashMapGet(env, "CHECK");
    /* optInd is where option parsing stopped, so the difference counts what is left: 5 arguments
       with optInd 3 print operands=2. */
    StreamPrintf(StreamStdout(), "%s operands=%zu check=%s\n", joined ? joined : "?",
                 ArraySize(args) - (size_t)state.optInd, check ? check : "unset");
    FX_FREE(joined);
    return 5;
}
