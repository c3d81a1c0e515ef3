/* docsvc: a JSON document service over HTTP, built on the library's server, router and
 * database.
 *
 *     docsvc [-p PORT] [-a ADDRESS] [-d STORE] [-t THREADS] [-b BYTES] [-m BYTES]
 *            [-w MILLIS] [-s SECONDS] [-c CERT -k KEY] [-v] [-h]
 *
 *     GET    /v1/COLLECTION/NAME   the stored object
 *     PUT    /v1/COLLECTION/NAME   stores the body, a JSON object (201 when it is new)
 *     PATCH  /v1/COLLECTION/NAME   merges the body into the stored object: JsonMerge for
 *                                  application/json, RFC 7396 for application/merge-patch+json
 *     DELETE /v1/COLLECTION/NAME   removes the object
 *     GET    /v1/COLLECTION        the names of the collection's objects, a sorted JSON array;
 *                                  ?limit=N&after=NAME pages it (Link names the next page)
 *     GET    /healthz              {"status":"ok"} when the store can be written, else 503
 *     GET    /metrics              counts in the Prometheus text format
 *
 * HEAD is answered wherever GET is. Every answer has a Date, and every answer but /metrics
 * and 304 is JSON with a Content-Type and a Content-Length; a failure is {"error": "..."} with
 * its status (the README's table lists them all). Every answer that carries an object has a
 * strong ETag, a digest of the object's text as answered; If-None-Match and If-Match are
 * honoured (304 for GET and HEAD, 412 for the others).
 *
 * A request for an object another request holds (here or in another process sharing the
 * store) tries again with a growing pause of a fraction of a millisecond to 25 ms, for up to
 * -w milliseconds, and then answers 503 with Retry-After.
 *
 * Names are percent-decoded path segments ("%2F" stays inside its segment; a '%' that does
 * not start two hexadecimal digits, and %00, answer 400). The database maps "." to "-" and
 * "/" to "_", so before a name reaches it the service writes each '%', '.' and '/' of it as
 * %25, %2E and %2F, and listings undo it: every distinct name is an object of its own, and
 * "../x" is the file "%2E%2E%2Fx.json" of its collection's directory.
 *
 * -p  the TCP port, 8080 by default (0: the system picks one, and the first line printed
 *     tells which)
 * -a  the address to listen on, an IPv4 or IPv6 literal; every IPv4 interface by default
 *     (127.0.0.1 keeps the service to this machine)
 * -d  the store: a directory of flat files (./data by default, made when missing) or a
 *     PostgreSQL connection string, told apart as DbIsConnectionString does; one that cannot
 *     be written is refused at start-up (exit status 1)
 * -t  worker threads, 8 by default; each has a database handle of its own
 * -b  the largest request body taken, in bytes, 1 MiB by default
 * -m  the largest object stored, in bytes of its text, 16 MiB by default
 * -w  how long a request waits for an object another holds, 2000 ms by default
 * -s  seconds between two lines of statistics in the log, 60 by default
 * -c, -k  a PEM certificate and private key: serve HTTPS
 * -v  log every request, at debug level
 *
 * The log goes to standard error; standard output has the greeting and -h's text. With -v
 * each request logs a line: the client's address, the method, the path (its control bytes
 * escaped), the status, the bytes of the answer's body and the milliseconds it took.
 *
 * Connections are kept between requests (HTTP/1.1 keep-alive), and bodies up to -b are
 * gathered by the server before a worker takes the request.
 *
 * SIGINT and SIGTERM stop the service: the handler only writes a byte to a pipe that Main
 * waits on; Main stops the server, which drains (the requests in flight are served, for up
 * to 10 s), joins it, closes the database and returns 0. */
#define _POSIX_C_SOURCE 200809L

#include <Fendralix/Fendralix.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

enum { EXIT_FAILED = 1, EXIT_USAGE = 2 };
enum { MAX_CONNECTIONS = 1024, NAME_MAX_BYTES = 200, LIST_LIMIT_MAX = 10000 };
#define DEFAULT_BODY_LIMIT ((size_t)1 << 20)
#define DEFAULT_OBJECT_LIMIT ((size_t)16 << 20)
#define DEFAULT_WAIT_MS 2000
/* How long a client may take to send its body, from the end of its head. */
#define BODY_TIMEOUT_MS 30000
/* The pauses between tries for a held object, in microseconds: they double up to the
 * longest, each lengthened by a random part of itself so that waiters do not march in step. */
#define WAIT_FIRST_US 200
#define WAIT_LONGEST_US 25600

/* ---------------------------------------------------------------------------------------
 * Counts: the statistics line (reset at every line) and /metrics (since the start). */

typedef struct Stats {
    atomic_ullong requests;
    atomic_ullong errors;
    atomic_ullong written;
    int started; /* the scheduler's own: the first run, at start, has nothing to say */
} Stats;

/* The statuses the service answers with, for the counts by method and status. */
static const HttpStatus STATUSES[] = {200, 201, 304, 400, 404, 405, 408,
                                      411, 412, 413, 415, 500, 503};
enum { STATUS_COUNT = sizeof(STATUSES) / sizeof(STATUSES[0]), METHOD_COUNT = HTTP_PATCH + 1 };
/* The latency histogram's upper bounds, in microseconds and as Prometheus writes them. */
static const unsigned long long BUCKET_MICROS[] = {500,    1000,   2500,    5000,   10000,
                                                   25000,  50000,  100000,  250000, 500000,
                                                   1000000, 2500000, 5000000, 10000000};
static const char *const BUCKET_LABELS[] = {"0.0005", "0.001", "0.0025", "0.005", "0.01",
                                            "0.025",  "0.05",  "0.1",    "0.25",  "0.5",
                                            "1",      "2.5",   "5",      "10"};
enum { BUCKET_COUNT = sizeof(BUCKET_MICROS) / sizeof(BUCKET_MICROS[0]) };

typedef struct Metrics {
    atomic_ullong requests[METHOD_COUNT][STATUS_COUNT + 1]; /* the last: any other status */
    atomic_ullong buckets[BUCKET_COUNT + 1];                /* not cumulative; the last: +Inf */
    atomic_ullong micros;                                   /* the durations' sum */
    atomic_ullong written;
    atomic_ullong storeErrors;
    atomic_llong waiting; /* requests waiting for an object another holds, now */
} Metrics;

/* Database handles, one for each worker, so that requests for different objects never wait
 * for each other. */
typedef struct Pool {
    pthread_mutex_t lock;
    Db **free;
    size_t count;
} Pool;

/* One cause of store failures: when it was last logged (0: never) and how often it came
 * since. */
typedef struct FailureKind {
    atomic_ullong logged; /* microseconds, NowMicros' clock */
    atomic_ullong count;
} FailureKind;
enum { FAILURE_KINDS = 160 }; /* errno values; 0 takes the others */
#define FAILURE_LOG_EVERY_US 60000000u

typedef struct Service {
    HttpRouter *router;
    Pool pool;
    const char *store; /* the directory or connection string of -d */
    int postgres;
    size_t bodyLimit;
    size_t objectLimit;
    uint64_t waitMicros;
    Stats stats;
    Metrics metrics;
    /* Store failures by errno value, so that an outage logs each cause once a minute at
     * most and not once per request. */
    FailureKind failures[FAILURE_KINDS];
    atomic_ullong probes; /* names the health probes apart */
} Service;

/* One request, as the route functions see it. */
typedef struct Request {
    Service *service;
    HttpServerContext *context;
    HttpRequestMethod method;
    Db *db;
    const char *given[2]; /* the collection and the name as the path gave them */
    size_t bytes;         /* of the answer's body */
} Request;

static uint64_t NowMicros(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}

/* ---------------------------------------------------------------------------------------
 * Texts in memory */

/* A text in memory, so that an answer's length is known before its head is sent. */
typedef struct Text {
    char *bytes;
    size_t length;
} Text;

/* Takes what stream, a StreamMemoryWriter, collected into text and closes it: 1, or 0 when
 * memory ran out on the way. A null stream gives 0. */
static int TextTake(Stream *stream, Text *text)
{
    int failed = !stream || StreamError(stream);
    text->bytes = failed ? NULL : StreamMemoryTake(stream, &text->length);
    StreamClose(stream);
    return text->bytes != NULL;
}

/* Appends a line feed, which ends every JSON answer; 0 when memory runs out. */
static int TextEndLine(Text *text)
{
    char *grown = FX_REALLOC(text->bytes, text->length + 2);
    if (!grown) {
        return 0;
    }
    grown[text->length++] = '\n';
    grown[text->length] = '\0';
    text->bytes = grown;
    return 1;
}

/* Encodes object compactly into text; 0 when memory runs out. */
static int Encode(Text *text, const HashMap *object)
{
    text->bytes = JsonEncodeText(object, -1, &text->length);
    return text->bytes != NULL;
}

/* ---------------------------------------------------------------------------------------
 * Answers */

static const char *const METHODS_OF_OBJECT = "GET, HEAD, PUT, PATCH, DELETE";
static const char *const METHODS_OF_READING = "GET, HEAD";
static const char *const JSON_TYPE = "application/json";

/* Sets a response header to a copy of value, which stays the caller's. */
static void Header(Request *request, const char *name, const char *value)
{
    HttpResponseHeaderCopy(request->context, name, value);
}

enum { DATE_SIZE = 64 }; /* room for any field values, where 30 bytes would do */

/* Writes the time now as an HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT", into date
 * (DATE_SIZE bytes), in English whatever the locale. */
static void HttpDate(char *date)
{
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(NULL);
    struct tm utc;
    gmtime_r(&now, &utc);
    snprintf(date, DATE_SIZE, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday % 7],
             utc.tm_mday, months[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
             utc.tm_sec);
}

/* Sends the answer: the status, the Date, and the length bytes of body with their
 * Content-Type and Content-Length (a null type sends no body and neither header). HEAD gets
 * the head alone. Headers set before stay. */
static void Send(Request *request, HttpStatus status, const char *type, const char *body,
                 size_t length)
{
    HttpServerContext *context = request->context;
    char date[DATE_SIZE];
    HttpDate(date);
    HttpResponseStatus(context, status);
    Header(request, "Date", date);
    if (type) {
        char size[24];
        snprintf(size, sizeof(size), "%zu", length);
        Header(request, "Content-Type", type);
        Header(request, "Content-Length", size);
    }
    HttpSendHeaders(context);
    if (type && request->method != HTTP_HEAD) {
        StreamPuts(HttpServerStream(context), body);
        request->bytes = length;
    }
}

/* Sends a constant JSON text. */
#define SEND_TEXT(request, status, text) \
    Send((request), (status), JSON_TYPE, text "\n", sizeof(text "\n") - 1)

/* Sends {"error": message} with status. */
static void Fail(Request *request, HttpStatus status, const char *message)
{
    Text text = {0};
    Stream *stream = StreamMemoryWriter();
    if (stream) {
        StreamPuts(stream, "{\"error\":");
        JsonEncodeString(message, stream);
        StreamPuts(stream, "}\n");
    }
    if (TextTake(stream, &text)) {
        Send(request, status, JSON_TYPE, text.bytes, text.length);
    } else {
        SEND_TEXT(request, 500, "{\"error\":\"out of memory\"}");
    }
    FX_FREE(text.bytes);
}

static void MethodNotAllowed(Request *request, const char *allow)
{
    Header(request, "Allow", allow);
    Fail(request, 405, "method not allowed");
}

/* For the paths that are only read: 1 for GET and HEAD, else 0 after answering 405. */
static int OnlyRead(Request *request)
{
    if (request->method == HTTP_GET || request->method == HTTP_HEAD) {
        return 1;
    }
    MethodNotAllowed(request, METHODS_OF_READING);
    return 0;
}

/* ---------------------------------------------------------------------------------------
 * Store failures: each cause logged once a minute at most */

static void StoreFailed(Request *request, int error)
{
    Service *service = request->service;
    atomic_fetch_add(&service->metrics.storeErrors, 1);
    FailureKind *kind = &service->failures[error > 0 && error < FAILURE_KINDS ? error : 0];
    atomic_fetch_add(&kind->count, 1);
    unsigned long long now = NowMicros();
    unsigned long long logged = atomic_load(&kind->logged);
    if ((logged == 0 || now - logged >= FAILURE_LOG_EVERY_US) &&
        atomic_compare_exchange_strong(&kind->logged, &logged, now)) {
        unsigned long long count = atomic_exchange(&kind->count, 0);
        Log(LOG_ERR, "the store fails: %s (%llu time%s since this line was last logged; it is "
                     "logged once a minute at most)",
            error > 0 ? strerror(error) : "no cause given", count, count == 1 ? "" : "s");
    }
}

/* ---------------------------------------------------------------------------------------
 * Request bodies */

/* Whether text holds only well-formed UTF-8: no overlong forms, no surrogates, nothing
 * above U+10FFFF. */
static int Utf8Valid(const char *text)
{
    const unsigned char *c = (const unsigned char *)text;
    while (*c) {
        if (*c < 0x80) {
            c++;
            continue;
        }
        size_t more;
        unsigned int low = 0x80, high = 0xBF; /* the range of the byte after the first */
        if (*c >= 0xC2 && *c <= 0xDF) {
            more = 1;
        } else if (*c >= 0xE0 && *c <= 0xEF) {
            more = 2;
            low = *c == 0xE0 ? 0xA0 : 0x80;
            high = *c == 0xED ? 0x9F : 0xBF;
        } else if (*c >= 0xF0 && *c <= 0xF4) {
            more = 3;
            low = *c == 0xF0 ? 0x90 : 0x80;
            high = *c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return 0;
        }
        if (c[1] < low || c[1] > high) {
            return 0;
        }
        for (size_t i = 2; i <= more; i++) {
            if (c[i] < 0x80 || c[i] > 0xBF) {
                return 0;
            }
        }
        c += more + 1;
    }
    return 1;
}

static int ObjectIsUtf8(const HashMap *object);

/* Whether every string in value, and every key of the objects in it, is UTF-8. */
static int ValueIsUtf8(const JsonValue *value)
{
    switch (JsonValueType(value)) {
    case JSON_STRING:
        return Utf8Valid(JsonValueAsString(value));
    case JSON_OBJECT:
        return ObjectIsUtf8(JsonValueAsObject(value));
    case JSON_ARRAY: {
        Array *array = JsonValueAsArray(value);
        for (size_t i = 0; i < ArraySize(array); i++) {
            if (!ValueIsUtf8(ArrayGet(array, i))) {
                return 0;
            }
        }
        return 1;
    }
    default:
        return 1;
    }
}

static int ObjectIsUtf8(const HashMap *object)
{
    size_t cursor = 0;
    const char *key;
    void *value;
    while (HashMapIterateReentrant(object, &key, &value, &cursor)) {
        if (!Utf8Valid(key) || !ValueIsUtf8(value)) {
            return 0;
        }
    }
    return 1;
}

/* Whether a Content-Type is the media type wanted, parameters (a charset) allowed. */
static int IsType(const char *type, const char *wanted)
{
    size_t length = strlen(wanted);
    if (!type || strncasecmp(type, wanted, length) != 0) {
        return 0;
    }
    const char *rest = type + length;
    while (*rest == ' ' || *rest == '\t') {
        rest++;
    }
    return *rest == '\0' || *rest == ';';
}

/* Answers a body that HttpRequestBody could not read, by its errno. */
static void BodyFailed(Request *request, int error)
{
    switch (error) {
    case ENODATA: /* chunked bodies included: only a body of announced length is taken */
        Fail(request, 411, "a Content-Length is required");
        break;
    case EINVAL:
        Fail(request, 400, "malformed Content-Length");
        break;
    case EFBIG: /* told from the Content-Length, before any of it is read */
        Fail(request, 413, "the body is over the limit");
        break;
    case ETIMEDOUT:
        Fail(request, 408, "the body did not come in time");
        break;
    case ENOMEM:
        Fail(request, 500, "out of memory");
        break;
    default: /* ECONNABORTED, EIO */
        Fail(request, 400, "the body ended before its Content-Length");
        break;
    }
}

/* How a PATCH body merges. */
typedef enum Merge { MERGE_JSON, MERGE_PATCH } Merge;

/* Reads the request's body as one JSON object: application/json, or for a PATCH (merge not
 * null) application/merge-patch+json too, which *merge then tells. Null, after answering
 * why, when it cannot. */
static HashMap *ReadObject(Request *request, Merge *merge)
{
    HashMap *headers = HttpRequestHeaders(request->context);
    const char *type = HashMapGet(headers, "content-type");
    if (merge && IsType(type, "application/merge-patch+json")) {
        *merge = MERGE_PATCH;
    } else if (IsType(type, JSON_TYPE)) {
        if (merge) {
            *merge = MERGE_JSON;
        }
    } else {
        Fail(request, 415,
             merge ? "the body must be application/json or application/merge-patch+json"
                   : "the body must be application/json");
        return NULL;
    }
    HttpRequestTimeout(request->context, BODY_TIMEOUT_MS);
    size_t length;
    char *bytes = HttpRequestBody(request->context, request->service->bodyLimit, &length);
    if (!bytes) {
        BodyFailed(request, errno);
        return NULL;
    }
    Stream *in = StreamMemoryReader(bytes, length);
    HashMap *object = JsonDecode(in);
    int trailing = 0;
    for (int c; (c = StreamGetc(in)) != -1;) {
        trailing |= !strchr(" \t\r\n", c);
    }
    StreamClose(in);
    FX_FREE(bytes);
    const char *wrong = NULL;
    if (!object) {
        wrong = "the body is not a well-formed JSON object";
    } else if (trailing) {
        wrong = "the body holds more than one JSON value";
    } else if (!ObjectIsUtf8(object)) {
        wrong = "the body holds text that is not UTF-8";
    }
    if (wrong) {
        JsonFree(object);
        Fail(request, 400, wrong);
        return NULL;
    }
    return object;
}

/* ---------------------------------------------------------------------------------------
 * Merge patches (RFC 7396), applied in place so that the members a patch does not name keep
 * their places */

/* Stores value under key, releasing what it replaces; 0 (value released) when memory runs
 * out. */
static int SetMember(HashMap *object, const char *key, JsonValue *value)
{
    int replacing = HashMapGet(object, key) != NULL;
    JsonValue *replaced = HashMapSet(object, key, value);
    if (!replacing && !replaced && HashMapGet(object, key) != value) {
        JsonValueFree(value);
        return 0;
    }
    JsonValueFree(replaced);
    return 1;
}

/* Patches target: a null member removes the target's, an object is merged into the
 * target's member (made an empty object first when it is none), anything else replaces it.
 * 0 when memory runs out, the tree then partly patched. */
static int MergePatch(HashMap *target, const HashMap *patch)
{
    size_t cursor = 0;
    const char *key;
    void *item;
    while (HashMapIterateReentrant(patch, &key, &item, &cursor)) {
        const JsonValue *value = item;
        if (JsonValueType(value) == JSON_NULL) {
            JsonValueFree(HashMapDelete(target, key));
            continue;
        }
        if (JsonValueType(value) != JSON_OBJECT) {
            JsonValue *copy = JsonValueDuplicate(value);
            if (!copy || !SetMember(target, key, copy)) {
                return 0;
            }
            continue;
        }
        JsonValue *current = HashMapGet(target, key);
        if (JsonValueType(current) != JSON_OBJECT) {
            HashMap *empty = HashMapCreate();
            current = empty ? JsonValueObject(empty) : NULL;
            if (!current) {
                HashMapFree(empty);
                return 0;
            }
            if (!SetMember(target, key, current)) {
                return 0;
            }
        }
        if (!MergePatch(JsonValueAsObject(current), JsonValueAsObject(value))) {
            return 0;
        }
    }
    return 1;
}

/* ---------------------------------------------------------------------------------------
 * The database pool */

static int PoolOpen(Pool *pool, const char *store, size_t count)
{
    pool->free = FX_ALLOC(count * sizeof(Db *));
    if (!pool->free || pthread_mutex_init(&pool->lock, NULL) != 0) {
        FX_FREE(pool->free);
        pool->free = NULL;
        return 0;
    }
    int postgres = DbIsConnectionString(store);
    for (pool->count = 0; pool->count < count; pool->count++) {
        Db *db = postgres ? DbOpenPostgres(store, 0) : DbOpen(store, 0);
        if (!db) {
            return 0;
        }
        pool->free[pool->count] = db;
    }
    return 1;
}

/* Closes every handle; none may be taken. */
static void PoolClose(Pool *pool)
{
    if (!pool->free) {
        return;
    }
    for (size_t i = 0; i < pool->count; i++) {
        DbClose(pool->free[i]);
    }
    FX_FREE(pool->free);
    pthread_mutex_destroy(&pool->lock);
}

/* A handle of its own for one request; there is one for every worker. */
static Db *PoolTake(Pool *pool)
{
    pthread_mutex_lock(&pool->lock);
    Db *db = pool->count ? pool->free[--pool->count] : NULL;
    pthread_mutex_unlock(&pool->lock);
    return db;
}

static void PoolGive(Pool *pool, Db *db)
{
    pthread_mutex_lock(&pool->lock);
    pool->free[pool->count++] = db;
    pthread_mutex_unlock(&pool->lock);
}

/* 0 when the store can be written, else why not (an errno value): the flat root takes a new
 * file, and PostgreSQL a new row (inserted and rolled back, a round trip). */
static int StoreProblem(Service *service, Db *db)
{
    unsigned long long probe = atomic_fetch_add(&service->probes, 1);
    char name[64];
    if (service->postgres) {
        /* A collection no request can name: an escaped name's '%' is always %25, %2E or %2F. */
        snprintf(name, sizeof(name), "%ld-%llu", (long)getpid(), probe);
        errno = 0;
        DbRef *ref = DbCreate(db, 2, "%probe", name);
        int error = errno ? errno : EIO;
        DbRefDiscard(db, ref);
        return ref ? 0 : error;
    }
    char path[PATH_MAX];
    /* No collection's directory begins with '.': an escaped name holds none. */
    if (snprintf(path, sizeof(path), "%s/.docsvc-probe-%ld-%llu", service->store,
                 (long)getpid(), probe) >= (int)sizeof(path)) {
        return ENAMETOOLONG;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    close(fd);
    unlink(path);
    return 0;
}

/* ---------------------------------------------------------------------------------------
 * Names */

/* Why a request path cannot be taken, or null: each '%' must start two hexadecimal digits
 * (the router's decoding is lenient, and "%4g" or "100%" would name something else than the
 * client meant), and no escape may make a zero byte. */
static const char *PathFault(const char *path)
{
    for (const char *c = strchr(path, '%'); c; c = strchr(c + 1, '%')) {
        if (!isxdigit((unsigned char)c[1]) || !isxdigit((unsigned char)c[2])) {
            return "the path holds a malformed percent escape";
        }
        if (c[1] == '0' && c[2] == '0') {
            return "a name cannot hold a zero byte";
        }
    }
    return NULL;
}

/* Whether c is written as an escape in a stored name. */
static int Escaped(char c) { return c == '%' || c == '.' || c == '/'; }

/* The name as stored, a new text, or null after answering why it cannot be: '%', '.' and
 * '/' written as %25, %2E and %2F, so that the database's mapping of "." and "/" changes
 * nothing and no two names meet. The limit counts the stored bytes, so that every name fits
 * the system's file names with the database's suffixes. */
static char *StoredName(Request *request, const char *name)
{
    size_t length = 0;
    for (const char *c = name; *c; c++) {
        length += Escaped(*c) ? 3 : 1;
    }
    if (length > NAME_MAX_BYTES) {
        Fail(request, 400, "a name is longer than 200 bytes (each \".\", \"/\" and \"%\" counts three)");
        return NULL;
    }
    if (!Utf8Valid(name)) {
        Fail(request, 400, "a name is not UTF-8");
        return NULL;
    }
    char *stored = FX_ALLOC(length + 1);
    if (!stored) {
        Fail(request, 500, "out of memory");
        return NULL;
    }
    char *out = stored;
    for (const char *c = name; *c; c++) {
        if (Escaped(*c)) {
            out += sprintf(out, "%%%02X", (unsigned char)*c);
        } else {
            *out++ = *c;
        }
    }
    *out = '\0';
    return stored;
}

static int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

/* A stored name as it was given, a new text (null when memory runs out). A '%' not followed
 * by two hexadecimal digits, which only a store written otherwise holds, stays as it is. */
static char *GivenName(const char *stored)
{
    char *given = FX_ALLOC(strlen(stored) + 1);
    char *out = given;
    for (const char *c = stored; given && *c; c++) {
        if (*c == '%' && isxdigit((unsigned char)c[1]) && isxdigit((unsigned char)c[2]) &&
            (c[1] != '0' || c[2] != '0')) {
            *out++ = (char)(HexValue(c[1]) * 16 + HexValue(c[2]));
            c += 2;
        } else {
            *out++ = *c;
        }
    }
    if (given) {
        *out = '\0';
    }
    return given;
}

/* ---------------------------------------------------------------------------------------
 * Taking objects: a held object is waited for */

/* What a database call that found no object to take met. */
typedef enum Outcome { TAKEN, MISSING, HELD, FAILED } Outcome;

/* The outcome of a failed call, from its errno. */
static Outcome FailureOf(int error)
{
    if (error == EWOULDBLOCK) {
        return HELD;
    }
    return error == ENOENT ? MISSING : FAILED;
}

typedef struct Wait {
    uint64_t deadline; /* microseconds, NowMicros' clock */
    uint64_t pause;
    int waiting; /* counted in the metrics' gauge */
    Service *service;
} Wait;

static Wait WaitStart(Service *service)
{
    return (Wait){NowMicros() + service->waitMicros, WAIT_FIRST_US, 0, service};
}

/* Pauses before the next try: 1, or 0 when the bound has passed. */
static int WaitMore(Wait *wait)
{
    uint64_t now = NowMicros();
    if (now >= wait->deadline) {
        return 0;
    }
    if (!wait->waiting) {
        wait->waiting = 1;
        atomic_fetch_add(&wait->service->metrics.waiting, 1);
    }
    uint64_t pause = wait->pause + RandInt((uint32_t)wait->pause);
    if (pause > wait->deadline - now) {
        pause = wait->deadline - now;
    }
    struct timespec sleep = {(time_t)(pause / 1000000u), (long)(pause % 1000000u) * 1000};
    nanosleep(&sleep, NULL);
    if (wait->pause < WAIT_LONGEST_US) {
        wait->pause *= 2;
    }
    return 1;
}

static void WaitEnd(Wait *wait)
{
    if (wait->waiting) {
        atomic_fetch_sub(&wait->service->metrics.waiting, 1);
    }
}

/* Answers a request whose object could not be taken; error is the errno of FAILED. */
static void Refuse(Request *request, Outcome outcome, int error)
{
    if (outcome == MISSING) {
        Fail(request, 404, "no such object");
    } else if (outcome == HELD) {
        Header(request, "Retry-After", "1");
        Fail(request, 503, "the object is held by another request");
    } else if (error == ENOMEM) {
        Fail(request, 500, "out of memory");
    } else if (error == EILSEQ) {
        Fail(request, 500, "the stored object is not a JSON object");
    } else {
        StoreFailed(request, error);
        Fail(request, 503, "the store failed");
    }
}

/* Locks the object, waiting while another holds it; null with *outcome and *error (the
 * errno of a failure) when it cannot. With create, a missing object is created, and
 * *created says whether it was. */
static DbRef *Take(Request *request, const char *collection, const char *name, int create,
                   int *created, Outcome *outcome, int *error)
{
    Wait wait = WaitStart(request->service);
    DbRef *ref = NULL;
    *created = 0;
    for (;;) {
        ref = DbLock(request->db, 2, collection, name);
        *error = errno;
        if (!ref && create && FailureOf(*error) == MISSING) {
            ref = DbCreate(request->db, 2, collection, name);
            *error = errno;
            *created = ref != NULL;
            /* Another creator came first: its object is there (flat) or its row is not yet
             * committed (PostgreSQL); either way it is held for now. */
            if (!ref && *error == EEXIST) {
                *error = EWOULDBLOCK;
            }
        }
        *outcome = ref ? TAKEN : FailureOf(*error);
        if (*outcome != HELD || !WaitMore(&wait)) {
            break;
        }
    }
    WaitEnd(&wait);
    return ref;
}

/* ---------------------------------------------------------------------------------------
 * Entity tags and preconditions */

enum { TAG_SIZE = 35 }; /* a quote, 32 hexadecimal digits, a quote, the end */

/* The strong entity tag of an object's text: the first 128 bits of its SHA-256 digest. 0 when
 * memory runs out. */
static int Tag(char *tag, const char *text, size_t length)
{
    unsigned char *digest = Sha256Raw(text, length);
    char *hex = ShaToHex(digest, 1);
    int made = hex != NULL;
    if (made) {
        snprintf(tag, TAG_SIZE, "\"%.32s\"", hex);
    }
    FX_FREE(hex);
    FX_FREE(digest);
    return made;
}

/* Whether a list of entity tags (If-Match, If-None-Match) names tag, or is "*". A weak
 * comparison also takes W/"..." for tag; a strong one never does. An element that is not an
 * entity tag ends the list unmatched. */
static int TagListHas(const char *list, const char *tag, int weak)
{
    const char *c = list;
    while (*c == ' ' || *c == '\t') {
        c++;
    }
    if (*c == '*') {
        return 1;
    }
    size_t length = strlen(tag);
    for (;;) {
        while (*c == ' ' || *c == '\t' || *c == ',') {
            c++;
        }
        if (!*c) {
            return 0;
        }
        int isWeak = strncmp(c, "W/", 2) == 0;
        if (isWeak) {
            c += 2;
        }
        const char *end = *c == '"' ? strchr(c + 1, '"') : NULL;
        if (!end) {
            return 0;
        }
        if ((weak || !isWeak) && (size_t)(end + 1 - c) == length && strncmp(c, tag, length) == 0) {
            return 1;
        }
        c = end + 1;
    }
}

typedef enum Verdict { GO, NOT_MODIFIED, PRECONDITION_FAILED } Verdict;

/* The request's If-Match and If-None-Match against the object's tag (null when there is no
 * object), in the order HTTP evaluates them. */
static Verdict Preconditions(Request *request, const char *tag)
{
    HashMap *headers = HttpRequestHeaders(request->context);
    const char *ifMatch = HashMapGet(headers, "if-match");
    const char *ifNoneMatch = HashMapGet(headers, "if-none-match");
    if (ifMatch && (!tag || !TagListHas(ifMatch, tag, 0))) {
        return PRECONDITION_FAILED;
    }
    if (ifNoneMatch && tag && TagListHas(ifNoneMatch, tag, 1)) {
        return request->method == HTTP_GET || request->method == HTTP_HEAD ? NOT_MODIFIED
                                                                            : PRECONDITION_FAILED;
    }
    return GO;
}

/* Whether the request has a precondition to evaluate. */
static int Conditional(Request *request)
{
    HashMap *headers = HttpRequestHeaders(request->context);
    return HashMapGet(headers, "if-match") || HashMapGet(headers, "if-none-match");
}

/* Answers a precondition that did not hold; 1 when it did not. */
static int Refused(Request *request, Verdict verdict, const char *tag)
{
    if (verdict == NOT_MODIFIED) {
        Header(request, "ETag", tag);
        Send(request, 304, NULL, NULL, 0);
    } else if (verdict == PRECONDITION_FAILED) {
        Fail(request, 412, "the precondition does not hold");
    }
    return verdict != GO;
}

/* The verdict on a held object, encoding its tree only when a precondition needs its tag; 1
 * when the request may go on, else 0 after answering. */
static int MayChange(Request *request, DbRef *ref, int created)
{
    if (!Conditional(request)) {
        return 1;
    }
    char tag[TAG_SIZE] = "";
    Text text = {0};
    int tagged = !created && Encode(&text, DbJson(ref)) && Tag(tag, text.bytes, text.length);
    FX_FREE(text.bytes);
    if (!created && !tagged) {
        Fail(request, 500, "out of memory");
        return 0;
    }
    return !Refused(request, Preconditions(request, created ? NULL : tag), tag);
}

/* ---------------------------------------------------------------------------------------
 * Routes */

/* Gives up a reference without writing; one this request created goes with it (while still
 * held, so that nobody else has taken it meanwhile), so that a failed create leaves nothing
 * behind. */
static void Abandon(Request *request, DbRef *ref, int created)
{
    if (!created || !DbDeleteRef(request->db, ref)) {
        DbRefDiscard(request->db, ref);
    }
}

/* Sends the object's text with its tag. */
static void SendObject(Request *request, HttpStatus status, Text *text)
{
    char tag[TAG_SIZE];
    if (!Tag(tag, text->bytes, text->length) || !TextEndLine(text)) {
        Fail(request, 500, "out of memory");
        return;
    }
    Header(request, "ETag", tag);
    Send(request, status, JSON_TYPE, text->bytes, text->length);
}

static void GetObject(Request *request, const char *collection, const char *name)
{
    Outcome outcome;
    int created, error;
    DbRef *ref = Take(request, collection, name, 0, &created, &outcome, &error);
    if (!ref) {
        Refuse(request, outcome, error);
        return;
    }
    Text text = {0};
    int encoded = Encode(&text, DbJson(ref));
    DbRefDiscard(request->db, ref); /* only read: nothing to write back */
    char tag[TAG_SIZE];
    if (!encoded || !Tag(tag, text.bytes, text.length)) {
        Fail(request, 500, "out of memory");
    } else if (!Refused(request, Preconditions(request, tag), tag)) {
        SendObject(request, 200, &text);
    }
    FX_FREE(text.bytes);
}

/* Location: the new object's path, its names percent-encoded. */
static void SetLocation(Request *request)
{
    char *collection = HttpUrlEncode(request->given[0]);
    char *name = HttpUrlEncode(request->given[1]);
    char *location = collection && name ? StrConcat(4, "/v1/", collection, "/", name) : NULL;
    if (location) {
        Header(request, "Location", location);
    }
    FX_FREE(location);
    FX_FREE(collection);
    FX_FREE(name);
}

/* Whether a write or delete that failed with error may have been made all the same: on
 * PostgreSQL its commit can be lost with its connection (EIO, ETIMEDOUT). */
static int MayHaveBeenMade(const Request *request, int error)
{
    return request->service->postgres && (error == EIO || error == ETIMEDOUT);
}

/* Writes the reference back: 1, or 0 with errno. A write that may have been made is tried
 * once more, which settles it, since the retry writes only over the text it read or the one
 * it sent. */
static int Unlock(Request *request, DbRef *ref)
{
    if (DbUnlock(request->db, ref)) {
        return 1;
    }
    int error = errno;
    if (MayHaveBeenMade(request, error)) {
        return DbUnlock(request->db, ref);
    }
    errno = error;
    return 0;
}

/* Writes the reference back (within the object limit) and answers with the object as a GET
 * will answer it: its stored text is decoded and encoded again, since a decoded tree may
 * order its members otherwise than the tree it was written from. */
static void Store(Request *request, DbRef *ref, int created)
{
    Text stored = {0};
    Text answer = {0};
    if (!Encode(&stored, DbJson(ref))) {
        Abandon(request, ref, created);
        Fail(request, 500, "out of memory");
    } else if (stored.length > request->service->objectLimit) {
        Abandon(request, ref, created);
        char message[96];
        snprintf(message, sizeof(message), "the object would be larger than %zu bytes",
                 request->service->objectLimit);
        Fail(request, 413, message);
    } else if (!Unlock(request, ref)) {
        int error = errno;
        Abandon(request, ref, created);
        StoreFailed(request, error);
        /* Tried again and still not told: the server is out of reach. */
        Fail(request, 503, request->service->postgres && (error == ETIMEDOUT || error == ECONNREFUSED)
                               ? "the store did not confirm the write: it may have been made"
                               : "the object could not be stored");
    } else {
        atomic_fetch_add(&request->service->stats.written, 1);
        atomic_fetch_add(&request->service->metrics.written, 1);
        HashMap *again = JsonDecodeText(stored.bytes, stored.length);
        Text *body = again && Encode(&answer, again) ? &answer : &stored;
        if (created) {
            SetLocation(request);
        }
        SendObject(request, created ? 201 : 200, body);
        JsonFree(again);
    }
    FX_FREE(stored.bytes);
    FX_FREE(answer.bytes);
}

static void PutObject(Request *request, const char *collection, const char *name)
{
    HashMap *object = ReadObject(request, NULL);
    if (!object) {
        return;
    }
    Outcome outcome;
    int created, error;
    DbRef *ref = Take(request, collection, name, 1, &created, &outcome, &error);
    if (!ref && error == EILSEQ && !Conditional(request) && DbDelete(request->db, 2, collection, name)) {
        /* What is stored there is no object: a replacement is the way to mend it. */
        ref = Take(request, collection, name, 1, &created, &outcome, &error);
    }
    if (!ref) {
        Refuse(request, outcome, error);
    } else if (!MayChange(request, ref, created)) {
        Abandon(request, ref, created);
    } else if (!DbJsonSet(ref, object)) {
        Abandon(request, ref, created);
        Fail(request, 500, "out of memory");
    } else {
        Store(request, ref, created);
    }
    JsonFree(object);
}

static void PatchObject(Request *request, const char *collection, const char *name)
{
    Merge merge;
    HashMap *change = ReadObject(request, &merge);
    if (!change) {
        return;
    }
    Outcome outcome;
    int created, error;
    DbRef *ref = Take(request, collection, name, 0, &created, &outcome, &error);
    if (!ref) {
        Refuse(request, outcome, error);
    } else if (!MayChange(request, ref, 0)) {
        DbRefDiscard(request->db, ref);
    } else if (merge == MERGE_PATCH && !MergePatch(DbJson(ref), change)) {
        DbRefDiscard(request->db, ref);
        Fail(request, 500, "out of memory");
    } else {
        if (merge == MERGE_JSON) {
            JsonMerge(DbJson(ref), change);
        }
        Store(request, ref, 0);
    }
    JsonFree(change);
}

/* Deletes an object that cannot be held, waiting while another holds it (PostgreSQL refuses
 * to delete a held row). */
static int Delete(Request *request, const char *collection, const char *name, Outcome *outcome,
                  int *error)
{
    Wait wait = WaitStart(request->service);
    int deleted;
    while (!(deleted = DbDelete(request->db, 2, collection, name)) &&
           (*outcome = FailureOf(*error = errno)) == HELD && WaitMore(&wait)) {
    }
    WaitEnd(&wait);
    return deleted;
}

/* Deletes the held object and releases the reference: 1, or 0 with errno once the reference
 * is given up. A delete that may have been made is tried once more, which settles it, since
 * the retry deletes only the text it read; *unsure tells when even that could not. */
static int DeleteHeld(Request *request, DbRef *ref, int *unsure)
{
    *unsure = 0;
    if (DbDeleteRef(request->db, ref)) {
        return 1;
    }
    int error = errno;
    if (MayHaveBeenMade(request, error)) {
        if (DbDeleteRef(request->db, ref)) {
            return 1;
        }
        error = errno;
        *unsure = error != ESTALE; /* ESTALE: the row is there, another's, and not deleted */
    }
    DbRefDiscard(request->db, ref);
    errno = error;
    return 0;
}

static void DeleteObject(Request *request, const char *collection, const char *name)
{
    /* Held first, so that a DELETE waits for another holder as every request does, and
     * If-Match sees the tag of what it deletes; the object goes while still held, so that no
     * write can land between the check and the delete and go with the object. */
    Outcome outcome;
    int created, error;
    DbRef *ref = Take(request, collection, name, 0, &created, &outcome, &error);
    if (!ref && error == EILSEQ && !Conditional(request)) {
        /* What is stored there is no object, and cannot be held: it goes as it is. */
        if (Delete(request, collection, name, &outcome, &error)) {
            SEND_TEXT(request, 200, "{\"deleted\":true}");
        } else {
            Refuse(request, outcome, error);
        }
        return;
    }
    if (!ref) {
        Refuse(request, outcome, error);
        return;
    }
    if (!MayChange(request, ref, 0)) {
        DbRefDiscard(request->db, ref);
        return;
    }
    int unsure;
    if (DeleteHeld(request, ref, &unsure)) {
        SEND_TEXT(request, 200, "{\"deleted\":true}");
        return;
    }
    error = errno;
    if (unsure) {
        StoreFailed(request, error);
        Fail(request, 503, "the store did not confirm the delete: it may have been made");
    } else if (error == ESTALE && Conditional(request)) {
        /* Written by another since the check, while the connection was lost: not deleted. */
        Fail(request, 412, "the precondition does not hold");
    } else {
        Refuse(request, FailureOf(error), error);
    }
}

static void *ObjectRoute(Array *captures, void *arg)
{
    Request *request = arg;
    request->given[0] = ArrayGet(captures, 0);
    request->given[1] = ArrayGet(captures, 1);
    char *collection = StoredName(request, request->given[0]);
    char *name = collection ? StoredName(request, request->given[1]) : NULL;
    if (!name) {
        FX_FREE(collection);
        return NULL;
    }
    switch (request->method) {
    case HTTP_GET:
    case HTTP_HEAD:
        GetObject(request, collection, name);
        break;
    case HTTP_PUT:
        PutObject(request, collection, name);
        break;
    case HTTP_PATCH:
        PatchObject(request, collection, name);
        break;
    case HTTP_DELETE:
        DeleteObject(request, collection, name);
        break;
    default:
        MethodNotAllowed(request, METHODS_OF_OBJECT);
        break;
    }
    FX_FREE(collection);
    FX_FREE(name);
    return NULL;
}

static int CompareNames(const void *a, const void *b) { return strcmp(a, b); }

/* Reads ?limit: 1 (with *limit, SIZE_MAX when absent), or 0 after answering 400. */
static int ReadLimit(Request *request, const char *text, size_t *limit)
{
    char *end = NULL;
    errno = 0;
    unsigned long long value = text && *text >= '0' && *text <= '9' ? strtoull(text, &end, 10) : 0;
    *limit = SIZE_MAX;
    if (!text) {
        return 1;
    }
    if (!end || *end || errno || value < 1 || value > LIST_LIMIT_MAX) {
        Fail(request, 400, "limit must be a whole number from 1 to 10000");
        return 0;
    }
    *limit = (size_t)value;
    return 1;
}

/* Writes the names from first, at most limit of them, as a JSON array into text; *next is
 * the index of the first name left out. 0 when memory runs out. */
static int EncodeNames(Text *text, Array *names, size_t first, size_t limit, size_t *next)
{
    Stream *stream = StreamMemoryWriter();
    StreamPutc(stream, '[');
    size_t i = first;
    for (; i < ArraySize(names) && i - first < limit; i++) {
        if (i > first) {
            StreamPutc(stream, ',');
        }
        JsonEncodeString(ArrayGet(names, i), stream);
    }
    StreamPuts(stream, "]\n");
    *next = i;
    return TextTake(stream, text);
}

/* Says where the next page starts: Link: </v1/users?limit=2&after=bob>; rel="next". */
static void LinkNext(Request *request, const char *collection, size_t limit, const char *last)
{
    char *path = HttpUrlEncode(collection);
    char *after = HttpUrlEncode(last);
    char count[24];
    snprintf(count, sizeof(count), "%zu", limit);
    char *link = path && after ? StrConcat(7, "</v1/", path, "?limit=", count, "&after=", after,
                                           ">; rel=\"next\"")
                               : NULL;
    if (link) {
        Header(request, "Link", link);
    }
    FX_FREE(link);
    FX_FREE(path);
    FX_FREE(after);
}

static void *CollectionRoute(Array *captures, void *arg)
{
    Request *request = arg;
    if (!OnlyRead(request)) {
        return NULL;
    }
    const char *given = ArrayGet(captures, 0);
    HashMap *params = HttpRequestParams(request->context);
    const char *after = HashMapGet(params, "after");
    size_t limit;
    if (!ReadLimit(request, HashMapGet(params, "limit"), &limit)) {
        return NULL;
    }
    char *collection = StoredName(request, given);
    if (!collection) {
        return NULL;
    }
    Array *stored = DbList(request->db, 1, collection);
    int error = errno;
    FX_FREE(collection);
    Array *names = ArrayCreate();
    int complete = names != NULL;
    for (size_t i = 0; complete && i < ArraySize(stored); i++) {
        char *name = GivenName(ArrayGet(stored, i));
        complete = name && ArrayAdd(names, name);
        if (!complete) {
            FX_FREE(name);
        }
    }
    DbListFree(stored);
    Text text = {0};
    if (!stored && error != ENOENT) {
        /* A missing collection is an empty one; anything else is the store's failure. */
        Refuse(request, FAILED, error);
    } else if (!complete) {
        Fail(request, 500, "out of memory");
    } else {
        ArraySort(names, CompareNames);
        size_t first = 0;
        while (after && first < ArraySize(names) && strcmp(ArrayGet(names, first), after) <= 0) {
            first++;
        }
        size_t next;
        if (!EncodeNames(&text, names, first, limit, &next)) {
            Fail(request, 500, "out of memory");
        } else {
            if (next < ArraySize(names)) {
                LinkNext(request, given, limit, ArrayGet(names, next - 1));
            }
            Send(request, 200, JSON_TYPE, text.bytes, text.length);
        }
    }
    FX_FREE(text.bytes);
    StringArrayFree(names);
    return NULL;
}

static void *HealthRoute(Array *captures, void *arg)
{
    (void)captures;
    Request *request = arg;
    if (!OnlyRead(request)) {
        return NULL;
    }
    int problem = StoreProblem(request->service, request->db);
    if (problem) {
        StoreFailed(request, problem);
        Fail(request, 503, "the store cannot be written");
    } else {
        SEND_TEXT(request, 200, "{\"status\":\"ok\"}");
    }
    return NULL;
}

static size_t StatusSlot(HttpStatus status)
{
    size_t slot = 0;
    while (slot < STATUS_COUNT && STATUSES[slot] != status) {
        slot++;
    }
    return slot;
}

/* The counts since the start, in the Prometheus text format. */
static void WriteMetrics(Stream *out, Metrics *metrics)
{
    StreamPuts(out, "# HELP docsvc_requests_total Requests answered, by method and status.\n"
                    "# TYPE docsvc_requests_total counter\n");
    for (HttpRequestMethod method = HTTP_GET; method < METHOD_COUNT; method++) {
        for (size_t slot = 0; slot <= STATUS_COUNT; slot++) {
            unsigned long long count = atomic_load(&metrics->requests[method][slot]);
            if (count) {
                char status[8] = "other";
                if (slot < STATUS_COUNT) {
                    snprintf(status, sizeof(status), "%u", STATUSES[slot]);
                }
                StreamPrintf(out, "docsvc_requests_total{method=\"%s\",status=\"%s\"} %llu\n",
                             HttpRequestMethodToString(method), status, count);
            }
        }
    }
    StreamPuts(out, "# HELP docsvc_request_duration_seconds Time from a request's head to its "
                    "answer.\n# TYPE docsvc_request_duration_seconds histogram\n");
    unsigned long long total = 0;
    for (size_t i = 0; i <= BUCKET_COUNT; i++) {
        total += atomic_load(&metrics->buckets[i]);
        StreamPrintf(out, "docsvc_request_duration_seconds_bucket{le=\"%s\"} %llu\n",
                     i < BUCKET_COUNT ? BUCKET_LABELS[i] : "+Inf", total);
    }
    unsigned long long micros = atomic_load(&metrics->micros);
    StreamPrintf(out, "docsvc_request_duration_seconds_sum %llu.%06llu\n", micros / 1000000,
                 micros % 1000000);
    StreamPrintf(out, "docsvc_request_duration_seconds_count %llu\n", total);
    StreamPrintf(out, "# HELP docsvc_objects_written_total Objects written to the store.\n"
                      "# TYPE docsvc_objects_written_total counter\n"
                      "docsvc_objects_written_total %llu\n",
                 atomic_load(&metrics->written));
    StreamPrintf(out, "# HELP docsvc_store_errors_total Requests the store failed.\n"
                      "# TYPE docsvc_store_errors_total counter\n"
                      "docsvc_store_errors_total %llu\n",
                 atomic_load(&metrics->storeErrors));
    StreamPrintf(out, "# HELP docsvc_requests_waiting Requests waiting for an object another "
                      "holds.\n# TYPE docsvc_requests_waiting gauge\n"
                      "docsvc_requests_waiting %lld\n",
                 atomic_load(&metrics->waiting));
}

static void *MetricsRoute(Array *captures, void *arg)
{
    (void)captures;
    Request *request = arg;
    if (!OnlyRead(request)) {
        return NULL;
    }
    Text text = {0};
    Stream *stream = StreamMemoryWriter();
    WriteMetrics(stream, &request->service->metrics);
    if (TextTake(stream, &text)) {
        Send(request, 200, "text/plain; version=0.0.4; charset=utf-8", text.bytes, text.length);
    } else {
        Fail(request, 500, "out of memory");
    }
    FX_FREE(text.bytes);
    return NULL;
}

/* Writes text for a log line with every byte outside printable ASCII as \xNN, so that a
 * path cannot forge or colour a line. */
static void ShowPath(char *shown, size_t size, const char *text)
{
    static const char hex[] = "0123456789abcdef";
    size_t at = 0;
    for (const unsigned char *c = (const unsigned char *)text; *c && at + 5 < size; c++) {
        if (*c >= 0x20 && *c < 0x7F && *c != '\\') {
            shown[at++] = (char)*c;
        } else {
            shown[at++] = '\\';
            shown[at++] = 'x';
            shown[at++] = hex[*c >> 4];
            shown[at++] = hex[*c & 15];
        }
    }
    shown[at] = '\0';
}

/* Counts the answered request and, with -v, logs it. */
static void Account(Request *request, uint64_t start)
{
    Service *service = request->service;
    uint64_t micros = NowMicros() - start;
    HttpStatus status = HttpResponseStatusGet(request->context);
    atomic_fetch_add(&service->stats.requests, 1);
    if (status >= 400) {
        atomic_fetch_add(&service->stats.errors, 1);
    }
    Metrics *metrics = &service->metrics;
    if (request->method < METHOD_COUNT) {
        atomic_fetch_add(&metrics->requests[request->method][StatusSlot(status)], 1);
    }
    size_t bucket = 0;
    while (bucket < BUCKET_COUNT && micros > BUCKET_MICROS[bucket]) {
        bucket++;
    }
    atomic_fetch_add(&metrics->buckets[bucket], 1);
    atomic_fetch_add(&metrics->micros, micros);
    if (LogConfigLevelGet(LogConfigGlobal()) >= LOG_DEBUG) {
        char shown[512];
        ShowPath(shown, sizeof(shown), HttpRequestPath(request->context));
        Log(LOG_DEBUG, "%s %s %s %u %zu %llu.%03llu ms", HttpRequestClientAddress(request->context),
            HttpRequestMethodToString(request->method), shown, status, request->bytes,
            (unsigned long long)(micros / 1000), (unsigned long long)(micros % 1000));
    }
}

static void Handle(HttpServerContext *context, void *handlerArgs)
{
    Service *service = handlerArgs;
    uint64_t start = NowMicros();
    Request request = {service, context, HttpRequestMethodGet(context), NULL, {NULL, NULL}, 0};
    const char *fault = PathFault(HttpRequestPath(context));
    if (fault) {
        Fail(&request, 400, fault);
    } else if (!(request.db = PoolTake(&service->pool))) {
        Header(&request, "Retry-After", "1");
        Fail(&request, 503, "no database handle is free");
    } else {
        if (!HttpRouterRoute(service->router, HttpRequestPath(context), &request, NULL)) {
            Fail(&request, 404, "no such path");
        }
        PoolGive(&service->pool, request.db);
    }
    Account(&request, start);
}

/* The Cron job: one line of counts since the line before. */
static void LogStats(void *argument)
{
    Stats *stats = argument;
    if (!stats->started) {
        stats->started = 1;
        return;
    }
    Log(LOG_INFO, "%llu requests, %llu errors, %llu objects written",
        atomic_exchange(&stats->requests, 0), atomic_exchange(&stats->errors, 0),
        atomic_exchange(&stats->written, 0));
}

/* ---------------------------------------------------------------------------------------
 * Signals: the handler writes a byte to a pipe; Main waits for it. */

static int stopPipe[2] = {-1, -1};

static void AskToStop(int signal)
{
    (void)signal;
    int saved = errno;
    char byte = 1;
    ssize_t written = write(stopPipe[1], &byte, 1); /* a full pipe has a byte already */
    (void)written;
    errno = saved;
}

/* Makes the pipe and installs the handler for SIGINT and SIGTERM; 0 when it cannot. */
static int CatchStopSignals(struct sigaction *previous)
{
    if (pipe(stopPipe) != 0) {
        return 0;
    }
    fcntl(stopPipe[1], F_SETFL, O_NONBLOCK);
    fcntl(stopPipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(stopPipe[1], F_SETFD, FD_CLOEXEC);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = AskToStop;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGINT, &action, &previous[0]) == 0 &&
           sigaction(SIGTERM, &action, &previous[1]) == 0;
}

static void WaitForStopSignal(void)
{
    char byte;
    while (read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
}

static void RestoreSignals(const struct sigaction *previous)
{
    sigaction(SIGINT, &previous[0], NULL);
    sigaction(SIGTERM, &previous[1], NULL);
    for (int i = 0; i < 2; i++) {
        if (stopPipe[i] >= 0) {
            close(stopPipe[i]);
            stopPipe[i] = -1;
        }
    }
}

/* ---------------------------------------------------------------------------------------
 * Start-up */

static const char usage[] =
    "usage: docsvc [-p PORT] [-a ADDRESS] [-d DIR|CONNINFO] [-t THREADS] [-b BYTES] [-m BYTES]\n"
    "              [-w MILLIS] [-s SECONDS] [-c CERT -k KEY] [-v] [-h]\n";

static const char help[] =
    "\n"
    "A JSON document service: GET, PUT, PATCH and DELETE /v1/COLLECTION/NAME, GET\n"
    "/v1/COLLECTION (?limit=N&after=NAME pages it), GET /healthz and GET /metrics.\n"
    "\n"
    "  -p PORT      the TCP port (default 8080; 0: the system picks)\n"
    "  -a ADDRESS   the address to listen on, such as 127.0.0.1 or ::1 (default: every\n"
    "               IPv4 interface, 0.0.0.0)\n"
    "  -d STORE     a directory of flat files, made when missing, or a PostgreSQL\n"
    "               connection string such as \"host=db1 dbname=app\" (default ./data)\n"
    "  -t THREADS   worker threads, each with a database handle of its own (default 8)\n"
    "  -b BYTES     the largest request body (default 1048576, 1 MiB)\n"
    "  -m BYTES     the largest object stored, in bytes of its text (default 16777216,\n"
    "               16 MiB)\n"
    "  -w MILLIS    how long a request waits for an object another request holds before\n"
    "               it answers 503 (default 2000)\n"
    "  -s SECONDS   the interval of the statistics line in the log (default 60)\n"
    "  -c CERT      a PEM certificate: serve HTTPS (with -k; default: plain HTTP)\n"
    "  -k KEY       the certificate's PEM private key (with -c; default: none)\n"
    "  -v           log every request (default: off)\n"
    "  -h, --help   print this and exit\n"
    "\n"
    "The log goes to standard error. SIGINT and SIGTERM stop the service.\n";

/* Reads a whole decimal number from minimum to maximum. */
static int ParseNumber(const char *text, unsigned long long minimum, unsigned long long maximum,
                       unsigned long long *number)
{
    char *end;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno || end == text || *end || *text == '-' || *text == '+' || *text == ' ' ||
        value < minimum || value > maximum) {
        return 0;
    }
    *number = value;
    return 1;
}

typedef struct Options {
    unsigned long long port;
    const char *address;
    unsigned long long threads;
    unsigned long long bodyLimit;
    unsigned long long objectLimit;
    unsigned long long waitMillis;
    unsigned long long statsSeconds;
    const char *store;
    const char *cert;
    const char *key;
} Options;

/* Reads the options; 0 after a usage error, -1 for -h and --help. */
static int ReadOptions(Array *args, Options *options)
{
    /* ArgParse takes single letters only; the one long option is looked for first. */
    for (size_t i = 1; i < ArraySize(args) && strcmp(ArrayGet(args, i), "--") != 0; i++) {
        const char *arg = ArrayGet(args, i);
        if (strcmp(arg, "--help") == 0) {
            return -1;
        }
        if (strncmp(arg, "--", 2) == 0) {
            Log(LOG_ERR, "unknown option \"%s\"", arg);
            return 0;
        }
    }
    ArgParseState state;
    ArgParseStateInit(&state);
    for (int c; (c = ArgParse(&state, args, "p:a:d:t:b:m:w:s:c:k:vh")) != -1;) {
        int good = 1;
        switch (c) {
        case 'p':
            good = ParseNumber(state.optArg, 0, 65535, &options->port);
            break;
        case 't':
            good = ParseNumber(state.optArg, 1, 1024, &options->threads);
            break;
        case 'b':
            good = ParseNumber(state.optArg, 1, (unsigned long long)1 << 40, &options->bodyLimit);
            break;
        case 'm':
            good = ParseNumber(state.optArg, 2, (unsigned long long)1 << 40, &options->objectLimit);
            break;
        case 'w':
            good = ParseNumber(state.optArg, 0, 3600000, &options->waitMillis);
            break;
        case 's':
            good = ParseNumber(state.optArg, 1, 86400, &options->statsSeconds);
            break;
        case 'a':
            options->address = state.optArg;
            break;
        case 'd':
            options->store = state.optArg;
            good = *state.optArg != '\0';
            break;
        case 'c':
            options->cert = state.optArg;
            break;
        case 'k':
            options->key = state.optArg;
            break;
        case 'v':
            LogConfigLevelSet(LogConfigGlobal(), LOG_DEBUG);
            break;
        case 'h':
            return -1;
        default:
            return 0; /* ArgParse has said what was wrong */
        }
        if (!good) {
            Log(LOG_ERR, "bad value for -%c: \"%s\"", c, state.optArg);
            return 0;
        }
    }
    if ((size_t)state.optInd < ArraySize(args)) {
        Log(LOG_ERR, "unexpected argument \"%s\"", (const char *)ArrayGet(args, (size_t)state.optInd));
        return 0;
    }
    if (!options->cert != !options->key) {
        Log(LOG_ERR, "-c and -k go together");
        return 0;
    }
    return 1;
}

/* Checks what the service needs before it listens; 0, after saying why, when it cannot
 * run. */
static int Prepare(Service *service, const Options *options)
{
    /* The server reads them for every connection: a wrong path would fail every one. */
    const char *files[] = {options->cert, options->key};
    for (size_t i = 0; options->cert && i < 2; i++) {
        if (access(files[i], R_OK) != 0) {
            Log(LOG_ERR, "cannot read %s: %s", files[i], strerror(errno));
            return 0;
        }
    }
    service->store = options->store;
    service->postgres = DbIsConnectionString(options->store);
    const char *kind = service->postgres ? "PostgreSQL" : "flat-file";
    if (!service->postgres && UtilMkdir(options->store, 0750) != 0) {
        Log(LOG_ERR, "cannot make the data directory %s: %s", options->store, strerror(errno));
        return 0;
    }
    if (!PoolOpen(&service->pool, options->store, (size_t)options->threads)) {
        /* The library has said why, and never shows the connection string. */
        Log(LOG_ERR, "cannot open the %s store", kind);
        return 0;
    }
    int problem = StoreProblem(service, service->pool.free[0]);
    if (problem) {
        if (service->postgres) {
            Log(LOG_ERR, "cannot write to the PostgreSQL store: %s", strerror(problem));
        } else {
            Log(LOG_ERR, "cannot write to the data directory %s: %s", options->store,
                strerror(problem));
        }
        return 0;
    }
    service->router = HttpRouterCreate();
    if (!service->router || !HttpRouterAdd(service->router, "/healthz", HealthRoute) ||
        !HttpRouterAdd(service->router, "/metrics", MetricsRoute) ||
        !HttpRouterAdd(service->router, "/v1/(.+)", CollectionRoute) ||
        !HttpRouterAdd(service->router, "/v1/(.+)/(.+)", ObjectRoute)) {
        Log(LOG_ERR, "out of memory");
        return 0;
    }
    return 1;
}

/* Prints where the service listens, and a few commands to try. */
static void Greet(const Service *service, const Options *options, uint16_t port)
{
    /* A wildcard or loopback address is reached as localhost; any other by itself. */
    const char *host = "localhost";
    const char *address = options->address;
    if (address && strcmp(address, "0.0.0.0") != 0 && strcmp(address, "::") != 0 &&
        strcmp(address, "127.0.0.1") != 0 && strcmp(address, "::1") != 0) {
        host = address;
    }
    int bracket = strchr(host, ':') != NULL;
    char base[96];
    snprintf(base, sizeof(base), "%s://%s%s%s:%u", options->cert ? "https" : "http",
             bracket ? "[" : "", host, bracket ? "]" : "", port);
    Stream *out = StreamStdout();
    if (service->postgres) {
        /* Never the connection string: it may hold a password. */
        StreamPrintf(out, "docsvc listening on %s, objects in PostgreSQL\n", base);
    } else {
        StreamPrintf(out, "docsvc listening on %s, objects in %s/ (flat files)\n", base,
                     options->store);
    }
    const char *json = "-H 'Content-Type: application/json'";
    StreamPrintf(out, "Try:\n");
    StreamPrintf(out, "  curl -i %s/healthz\n", base);
    StreamPrintf(out, "  curl -X PUT %s -d '{\"name\":\"Alice\",\"age\":41}' %s/v1/users/alice\n",
                 json, base);
    StreamPrintf(out, "  curl %s/v1/users/alice\n", base);
    StreamPrintf(out, "  curl -X PATCH %s -d '{\"age\":42}' %s/v1/users/alice\n", json, base);
    StreamPrintf(out, "  curl %s/v1/users\n", base);
    StreamPrintf(out, "  curl -X DELETE %s/v1/users/alice\n", base);
    StreamPrintf(out, "Ctrl-C stops it.\n");
    StreamFlush(out);
}

/* Listens, serves until SIGINT or SIGTERM and stops: 0, or 1 after saying why. */
static int Serve(Service *service, const Options *options)
{
    HttpServerConfig config = {
        .port = (uint16_t)options->port,
        .address = options->address,
        .threads = (uint32_t)options->threads,
        .maxConnections = MAX_CONNECTIONS,
        .flags = HTTP_FLAG_KEEP_ALIVE | (options->cert ? HTTP_FLAG_TLS : 0),
        .tlsCert = options->cert,
        .tlsKey = options->key,
        .handler = Handle,
        .handlerArgs = service,
    };
    HttpServer *server = HttpServerCreate(&config);
    if (!server) {
        Log(LOG_ERR, "cannot listen on %s port %llu: %s",
            options->address ? options->address : "every interface's", options->port,
            errno == EINVAL ? "not an IPv4 or IPv6 address" : strerror(errno));
        return EXIT_FAILED;
    }
    /* Bodies up to the limit are gathered before a worker is given the request. */
    HttpServerSet(server, HTTP_SERVER_BODY_LIMIT, service->bodyLimit);
    int status = EXIT_FAILED;
    Cron *cron = CronCreate(1000);
    if (!cron || !CronEvery(cron, options->statsSeconds * 1000 - 1, LogStats, &service->stats)) {
        Log(LOG_ERR, "out of memory");
    } else {
        /* Bound and listening, so the port is known. */
        Greet(service, options, HttpServerConfigGet(server)->port);
        if (!CronStart(cron) || !HttpServerStart(server)) {
            Log(LOG_ERR, "cannot start: %s", strerror(errno));
        } else {
            WaitForStopSignal();
            Log(LOG_INFO, "stopping");
            HttpServerStop(server);
            HttpServerJoin(server);
            status = 0;
        }
    }
    CronFree(cron);
    HttpServerFree(server);
    return status;
}

int Main(Array *args, HashMap *env)
{
    (void)env;
    /* Standard output is for what the service says it does; the log is diagnostics. */
    LogConfigOutputSet(LogConfigGlobal(), StreamStderr());
    Options options = {8080, NULL, 8, DEFAULT_BODY_LIMIT, DEFAULT_OBJECT_LIMIT, DEFAULT_WAIT_MS, 60,
                       "data", NULL, NULL};
    int parsed = ReadOptions(args, &options);
    if (parsed < 0) {
        StreamPrintf(StreamStdout(), "%s%s", usage, help);
        return 0;
    }
    if (parsed == 0) {
        StreamPrintf(StreamStderr(), "%s", usage);
        return EXIT_USAGE;
    }

    Service service;
    memset(&service, 0, sizeof(service));
    service.bodyLimit = (size_t)options.bodyLimit;
    service.objectLimit = (size_t)options.objectLimit;
    service.waitMicros = options.waitMillis * 1000;
    struct sigaction previous[2];
    memset(previous, 0, sizeof(previous));
    int status = EXIT_FAILED;
    if (!CatchStopSignals(previous)) {
        Log(LOG_ERR, "cannot catch signals: %s", strerror(errno));
    } else if (Prepare(&service, &options)) {
        status = Serve(&service, &options);
    }
    HttpRouterFree(service.router);
    PoolClose(&service.pool);
    RestoreSignals(previous);
    return status;
}
