/* docstore: a document store on the command line, built on the database.
 *
 *     docstore -d STORE put NAME...   store the JSON object read from standard input
 *                                     (created, or replacing what is stored)
 *     docstore -d STORE get NAME...   print the stored object, pretty-printed
 *     docstore -d STORE list NAME...  print the names of the objects in a collection
 *     docstore -d STORE delete NAME...
 *                                     remove the object
 *     docstore -d STORE merge NAME... merge the JSON object read from standard input into the
 *                                     stored one (members of objects at every depth; any
 *                                     other value replaces the stored one)
 *
 * STORE is a directory of flat files or a PostgreSQL connection string, told apart by one
 * rule: a PostgreSQL connection string begins with "postgresql://" or "postgres://" (a URI),
 * or with a keyword of letters and underscores followed by "=" (key=value pairs, such as
 * "host=db1 dbname=store"); anything else is a directory. Write "./host=x" for a directory
 * whose name would read as a connection string. Both behave the same.
 *
 * NAME is one or more components, outermost first: "users alice" is the object alice of the
 * collection users, stored as DIR/users/alice.json in a directory, or as the row of key alice
 * in collection "users/" of PostgreSQL's table. Messages go to standard error, each failure
 * with the system's text for its cause (the errno the database left); -h prints the usage
 * to standard output. The exit status is 0 on success (and after -h), 1 when the command
 * fails (malformed input, no such object, an object locked by another process, a failing
 * disk) and 2 for a usage error. */
#include <Fendralix/Fendralix.h>

#include <errno.h>
#include <string.h>

enum { EXIT_FAILED = 1, EXIT_USAGE = 2 };

static const char usage[] =
    "usage: docstore [-h] -d DIR|CONNINFO put|get|list|delete|merge NAME...";

static int Usage(void)
{
    Log(LOG_ERR, "%s", usage);
    return EXIT_USAGE;
}

/* Reads one JSON object from standard input, which must hold nothing else but white space.
 * Null, after saying why, otherwise. */
static HashMap *ReadInput(void)
{
    Stream *in = StreamStdin();
    HashMap *object = JsonDecode(in);
    if (!object) {
        Log(LOG_ERR, "standard input does not hold a well-formed JSON object");
        return NULL;
    }
    for (int c; (c = StreamGetc(in)) != -1;) {
        if (!strchr(" \t\r\n", c)) {
            Log(LOG_ERR, "standard input holds more than one JSON object");
            JsonFree(object);
            return NULL;
        }
    }
    return object;
}

/* The name's components joined with "/", for messages; the caller frees it. */
static char *Describe(Array *name)
{
    char *text = StrDuplicate("");
    for (size_t i = 0; text && i < ArraySize(name); i++) {
        char *longer = StrConcat(3, text, i ? "/" : "", (const char *)ArrayGet(name, i));
        FX_FREE(text);
        text = longer;
    }
    return text;
}

/* Says why a lock of an object failed, from the errno the database left. */
static void TellLockFailure(const char *shown, int error)
{
    if (error == ENOENT) {
        Log(LOG_ERR, "%s: no such object (%s)", shown, strerror(error));
    } else if (error == EWOULDBLOCK) {
        Log(LOG_ERR, "%s is locked by another process (%s)", shown, strerror(error));
    } else if (error == EILSEQ) {
        Log(LOG_ERR, "%s does not hold a JSON object (%s)", shown, strerror(error));
    } else {
        Log(LOG_ERR, "%s cannot be locked: %s", shown, strerror(error));
    }
}

/* Locks an existing object; null, after saying why, when it cannot be had. */
static DbRef *LockExisting(Db *db, Array *name, const char *shown)
{
    DbRef *ref = DbLockArgs(db, name);
    if (!ref) {
        TellLockFailure(shown, errno);
    }
    return ref;
}

/* Writes the reference back; on failure (also logged by the library) gives it up. */
static int Store(Db *db, DbRef *ref, const char *shown)
{
    if (DbUnlock(db, ref)) {
        return 0;
    }
    int error = errno;
    DbRefDiscard(db, ref);
    Log(LOG_ERR, "%s was not changed: %s", shown, strerror(error));
    return EXIT_FAILED;
}

static int Put(Db *db, Array *name, const char *shown)
{
    HashMap *object = ReadInput();
    if (!object) {
        return EXIT_FAILED;
    }
    DbRef *ref = DbCreateArgs(db, name);
    if (!ref && errno == EEXIST) {
        ref = LockExisting(db, name, shown);
    } else if (!ref && errno == EWOULDBLOCK) {
        TellLockFailure(shown, errno); /* another process is creating it */
    } else if (!ref) {
        Log(LOG_ERR, "%s cannot be created: %s", shown, strerror(errno));
    }
    int status = EXIT_FAILED;
    if (ref) {
        if (DbJsonSet(ref, object)) {
            status = Store(db, ref, shown);
        } else {
            DbRefDiscard(db, ref);
            Log(LOG_ERR, "out of memory");
        }
    }
    JsonFree(object);
    return status;
}

/* Flushes standard output: 0, or EXIT_FAILED after saying why. */
static int Flushed(Stream *out)
{
    if (StreamFlush(out) == 0) {
        return 0;
    }
    Log(LOG_ERR, "cannot write the output: %s", strerror(errno));
    return EXIT_FAILED;
}

static int Get(Db *db, Array *name, const char *shown)
{
    DbRef *ref = LockExisting(db, name, shown);
    if (!ref) {
        return EXIT_FAILED;
    }
    Stream *out = StreamStdout();
    JsonEncode(DbJson(ref), out, 0);
    StreamPutc(out, '\n');
    DbRefDiscard(db, ref); /* only read: nothing to write back */
    return Flushed(out);
}

/* Opens the store a -d value names; null, after saying why, when it cannot be opened. */
static Db *OpenStore(const char *store)
{
    if (!DbIsConnectionString(store)) {
        Db *db = DbOpen(store, 0); /* touches nothing yet: fails only without memory */
        if (!db) {
            Log(LOG_ERR, "out of memory");
        }
        return db;
    }
    Db *db = DbOpenPostgres(store, 0); /* the library has logged why, without the text */
    if (!db) {
        Log(LOG_ERR, "cannot open the PostgreSQL store: %s", strerror(errno));
    }
    return db;
}

static int CompareTexts(const void *a, const void *b) { return strcmp(a, b); }

static int List(Db *db, Array *name, const char *shown)
{
    Array *names = DbListArgs(db, name);
    if (!names && errno == ENOENT) {
        Log(LOG_ERR, "%s: no such collection (%s)", shown, strerror(errno));
        return EXIT_FAILED;
    }
    if (!names) {
        Log(LOG_ERR, "%s cannot be listed: %s", shown, strerror(errno));
        return EXIT_FAILED;
    }
    ArraySort(names, CompareTexts);
    Stream *out = StreamStdout();
    for (size_t i = 0; i < ArraySize(names); i++) {
        StreamPrintf(out, "%s\n", (const char *)ArrayGet(names, i));
    }
    DbListFree(names);
    return Flushed(out);
}

static int Delete(Db *db, Array *name, const char *shown)
{
    if (!DbDeleteArgs(db, name)) {
        if (errno == ENOENT) {
            Log(LOG_ERR, "%s: no such object (%s)", shown, strerror(errno));
        } else {
            Log(LOG_ERR, "%s cannot be deleted: %s", shown, strerror(errno));
        }
        return EXIT_FAILED;
    }
    return 0;
}

static int Merge(Db *db, Array *name, const char *shown)
{
    HashMap *object = ReadInput();
    if (!object) {
        return EXIT_FAILED;
    }
    DbRef *ref = LockExisting(db, name, shown);
    int status = EXIT_FAILED;
    if (ref) {
        JsonMerge(DbJson(ref), object);
        status = Store(db, ref, shown);
    }
    JsonFree(object);
    return status;
}

int Main(Array *args, HashMap *env)
{
    (void)env;
    /* Messages are for a person at a terminal: to standard error, without time stamps. */
    LogConfig *log = LogConfigGlobal();
    LogConfigOutputSet(log, StreamStderr());
    LogConfigTimeStampFormatSet(log, NULL);

    const char *root = NULL;
    ArgParseState options;
    ArgParseStateInit(&options);
    for (int c; (c = ArgParse(&options, args, "hd:")) != -1;) {
        if (c == 'h') {
            /* Asked for: the usage goes to standard output, and nothing failed. */
            StreamPrintf(StreamStdout(), "%s\n", usage);
            return 0;
        }
        if (c != 'd') {
            return Usage();
        }
        root = options.optArg;
    }
    size_t first = (size_t)options.optInd;
    if (!root || ArraySize(args) < first + 2) {
        return Usage();
    }
    static const struct {
        const char *name;
        int (*run)(Db *db, Array *name, const char *shown);
    } commands[] = {{"put", Put}, {"get", Get}, {"list", List}, {"delete", Delete}, {"merge", Merge}};
    const char *command = ArrayGet(args, first);
    int (*run)(Db *, Array *, const char *) = NULL;
    for (size_t i = 0; i < sizeof(commands) / sizeof(commands[0]); i++) {
        if (strcmp(command, commands[i].name) == 0) {
            run = commands[i].run;
        }
    }
    if (!run) {
        Log(LOG_ERR, "unknown command \"%s\"", command);
        return Usage();
    }

    /* The name's components borrow the argument texts: the Array owns nothing. */
    Array *name = ArrayCreate();
    for (size_t i = first + 1; name && i < ArraySize(args); i++) {
        if (!ArrayAdd(name, ArrayGet(args, i))) {
            ArrayFree(name);
            name = NULL;
        }
    }
    char *shown = name ? Describe(name) : NULL;
    if (!shown) {
        Log(LOG_ERR, "out of memory");
    }
    Db *db = shown ? OpenStore(root) : NULL;
    int status = EXIT_FAILED;
    if (db) {
        status = run(db, name, shown);
    }
    DbClose(db);
    FX_FREE(shown);
    ArrayFree(name);
    return status;
}
