/* listexterns: the extern functions of C headers, with their types and parameters.
 *
 *     listexterns [-h] [-n] [-g] HEADER...
 *
 * prints one line per function, "const char *HttpStatusToString(int status)", in the order
 * of the headers and of the declarations in them. -n prints the names alone, -g adds the
 * extern variables ("int table[16]"), -h prints the usage to standard output. The headers
 * are read with HeaderParse, which takes what follows "extern" apart and cuts everything
 * else into items it passes over. Messages go to standard error; the exit status is 0 when
 * every header was read to its end (or after -h), 1 when one could not be opened or read
 * ("file:line: message"), and 2 for a usage error. */
#include <Fendralix/Fendralix.h>

#include <errno.h>
#include <string.h>

enum { EXIT_FAILED = 1, EXIT_USAGE = 2 };

static const char usage[] = "usage: listexterns [-h] [-n] [-g] HEADER...";

typedef struct Options {
    int namesOnly;
    int globals;
} Options;

/* The length of text without the white space at its end. */
static size_t Trimmed(const char *text)
{
    size_t length = strlen(text);
    while (length > 0 && strchr(" \t\r\n\v\f", text[length - 1])) {
        length--;
    }
    return length;
}

/* Writes the type and the name, with a space between them unless the type ends in "*". */
static void PrintTypedName(Stream *out, const HeaderDeclaration *declaration)
{
    const char *type = declaration->returnType;
    size_t length = strlen(type);
    const char *gap = length > 0 && type[length - 1] == '*' ? "" : " ";
    StreamPrintf(out, "%s%s%s", type, gap, declaration->name);
}

static void PrintFunction(Stream *out, const HeaderDeclaration *declaration)
{
    PrintTypedName(out, declaration);
    StreamPutc(out, '(');
    size_t count = ArraySize(declaration->args);
    if (count == 0) {
        StreamPuts(out, "void");
    }
    for (size_t i = 0; i < count; i++) {
        const char *parameter = ArrayGet(declaration->args, i);
        StreamPrintf(out, "%s%.*s", i ? ", " : "", (int)Trimmed(parameter), parameter);
    }
    StreamPuts(out, ")\n");
}

/* Lists one header; 0 when it was read to its end. */
static int List(const char *path, const Options *options, Stream *out)
{
    Stream *in = StreamOpen(path, "r");
    if (!in) {
        Log(LOG_ERR, "%s: %s", path, strerror(errno));
        return EXIT_FAILED;
    }
    HeaderExpr expr;
    memset(&expr, 0, sizeof expr);
    int status = 0;
    for (;;) {
        HeaderParse(in, &expr);
        if (expr.type == HP_EOF) {
            if (StreamError(in)) {
                Log(LOG_ERR, "%s:%d: cannot be read", path, expr.data.error.lineNo);
                status = EXIT_FAILED;
            }
            break;
        }
        if (expr.type == HP_SYNTAX_ERROR || expr.type == HP_PARSE_ERROR) {
            Log(LOG_ERR, "%s:%d: %s", path, expr.data.error.lineNo, expr.data.error.msg);
            status = EXIT_FAILED;
            break;
        }
        if (expr.type != HP_DECLARATION && !(expr.type == HP_GLOBAL && options->globals)) {
            continue;
        }
        if (options->namesOnly) {
            /* An array's name carries its suffix: print the identifier alone. */
            const char *name = expr.data.declaration.name;
            StreamPrintf(out, "%.*s\n", (int)strcspn(name, "["), name);
        } else if (expr.type == HP_DECLARATION) {
            PrintFunction(out, &expr.data.declaration);
        } else {
            PrintTypedName(out, &expr.data.declaration);
            StreamPutc(out, '\n');
        }
    }
    /* Every result but a declaration has released the parameters of the one before. */
    StreamClose(in);
    return status;
}

int Main(Array *args, HashMap *env)
{
    (void)env;
    LogConfig *log = LogConfigGlobal();
    LogConfigOutputSet(log, StreamStderr());
    LogConfigTimeStampFormatSet(log, NULL);

    Options options = {0, 0};
    ArgParseState state;
    ArgParseStateInit(&state);
    for (int c; (c = ArgParse(&state, args, "hng")) != -1;) {
        if (c == 'h') {
            StreamPrintf(StreamStdout(), "%s\n", usage);
            return 0;
        } else if (c == 'n') {
            options.namesOnly = 1;
        } else if (c == 'g') {
            options.globals = 1;
        } else {
            Log(LOG_ERR, "%s", usage);
            return EXIT_USAGE;
        }
    }
    if ((size_t)state.optInd >= ArraySize(args)) {
        Log(LOG_ERR, "%s", usage);
        return EXIT_USAGE;
    }
    Stream *out = StreamStdout();
    int status = 0;
    for (size_t i = (size_t)state.optInd; i < ArraySize(args); i++) {
        if (List(ArrayGet(args, i), &options, out) != 0) {
            status = EXIT_FAILED;
        }
    }
    if (StreamFlush(out) != 0) {
        status = EXIT_FAILED;
    }
    return status;
}
