/* docsvc: a JSON document service over HTTP, built on the library's server, router and
 * database.
 *
 *     docsvc [-p PORT] [-d STORE] [-t THREADS] [-b BYTES] [-s SECONDS] [-c CERT -k KEY] [-v]
 *
 *     GET    /v1/COLLECTION/NAME   the stored object
 *     PUT    /v1/COLLECTION/NAME   stores the body, a JSON object (201 when it is new)
 *     PATCH  /v1/COLLECTION/NAME   merges the body into the stored object (JsonMerge)
 *     DELETE /v1/COLLECTION/NAME   removes the object
 *     GET    /v1/COLLECTION        the names of the collection's objects, a sorted JSON array
 *     GET    /healthz              {"status":"ok"}
 *
 * HEAD is answered wherever GET is. Every answer is JSON with a Content-Type and a
 * Content-Length; a failure is {"error": "..."} with its status: 400 for a body that is not
 * one well-formed JSON object (or holds text that is not UTF-8), or a name that is too long
 * or not UTF-8; 404 for a missing object or an unknown path; 405 for a method the path does
 * not take (with Allow); 409 while another request holds the object; 411 for a PUT or PATCH
 * without a Content-Length; 413 for a body over the limit; 415 for a Content-Type other
 * than application/json.
 *
 * Names are percent-decoded path segments ("%2F" stays inside its segment). The database
 * maps them to storage without letting them leave it: every "." becomes "-" and every "/"
 * becomes "_", so "../x" is the object "--_x" of its collection, and listings show names so
 * mapped.
 *
 * -p  the TCP port, 8080 by default (0: the system picks one, and the first line printed
 *     tells which)
 * -d  the store: a directory of flat files (./data by default, made when missing) or a
 *     PostgreSQL connection string, told apart as DbIsConnectionString does
 * -t  worker threads, 8 by default; each has a database handle of its own
 * -b  the largest request body taken, in bytes, 1 MiB by default
 * -s  seconds between two lines of statistics in the log, 60 by default
 * -c, -k  a PEM certificate and private key: serve HTTPS
 * -v  log every request, at debug level
 *
 * SIGINT and SIGTERM stop the service: the handler only writes a byte to a pipe that Main
 * waits on; Main stops and joins the server, closes the database and returns 0. */
#define _POSIX_C_SOURCE 200809L

#include <Fendralix/Fendralix.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

enum { EXIT_FAILED = 1, EXIT_USAGE = 2 };
enum { MAX_CONNECTIONS = 1024, NAME_MAX_BYTES = 200, CREATE_ATTEMPTS = 3 };
#define DEFAULT_BODY_LIMIT ((size_t)1 << 20)
/* How long a client may take to send its body, from the end of its head. */
#define BODY_TIMEOUT_MS 30000

/* Counts for the statistics line, reset at every line. */
typedef struct Stats {
    atomic_ullong requests;
    atomic_ullong errors;
    atomic_ullong written;
    int started; /* the scheduler's own: the first run, at start, has nothing to say */
} Stats;

/* Database handles, one for each worker, so that requests for different objects never wait
 * for each other; a request for an object another request holds gets 409. */
typedef struct Pool {
    pthread_mutex_t lock;
    Db **free;
    size_t count;
} Pool;

typedef struct Service {
    HttpRouter *router;
    Pool pool;
    size_t bodyLimit;
    Stats stats;
    const char *storeKind; /* for the start-up line */
} Service;

/* One request, as the route functions see it. */
typedef struct Request {
    Service *service;
    HttpServerContext *context;
    HttpRequestMethod method;
    Db *db;
} Request;

/* ---------------------------------------------------------------------------------------
 * Answers */

/* A growing text in memory, behind a Stream, so that an answer's length is known before its
 * head is sent. */
typedef struct Text {
    char *bytes;
    size_t length;
    size_t capacity;
} Text;

static ssize_t TextWrite(void *cookie, const void *bytes, size_t size)
{
    Text *text = cookie;
    if (text->length + size + 1 > text->capacity) {
        size_t capacity = text->capacity ? text->capacity : 256;
        while (capacity < text->length + size + 1) {
            capacity *= 2;
        }
        char *grown = FX_REALLOC(text->bytes, capacity);
        if (!grown) {
            errno = ENOMEM;
            return -1;
        }
        text->bytes = grown;
        text->capacity = capacity;
    }
    memcpy(text->bytes + text->length, bytes, size);
    text->length += size;
    text->bytes[text->length] = '\0';
    return (ssize_t)size;
}

/* A Stream writing into text; null when memory is exhausted. */
static Stream *TextStream(Text *text)
{
    Io *io = IoCreate(text, (IoFunctions){NULL, TextWrite, NULL, NULL});
    Stream *stream = io ? StreamIo(io) : NULL;
    if (!stream) {
        IoClose(io);
    }
    return stream;
}

/* Closes a TextStream: 1 when everything written reached the text. */
static int TextFinish(Stream *stream)
{
    int failed = StreamError(stream);
    return StreamClose(stream) == 0 && !failed;
}

static const char *const METHODS_OF_OBJECT = "GET, HEAD, PUT, PATCH, DELETE";
static const char *const METHODS_OF_READING = "GET, HEAD";

/* Sends the answer: the status, the JSON body text (length bytes, a line feed added) with
 * its Content-Type and Content-Length, and Allow when it is given. HEAD gets the head
 * alone. */
static void Send(Request *request, HttpStatus status, const char *body, size_t length,
                 const char *allow)
{
    HttpServerContext *context = request->context;
    if (status >= 400) {
        atomic_fetch_add(&request->service->stats.errors, 1);
    }
    HttpResponseStatus(context, status);
    HttpResponseHeader(context, "Content-Type", "application/json");
    /* A tracked string: the server releases it when the request is over. */
    char *size = StrInt((int64_t)length + 1);
    errno = 0;
    if (size && HttpResponseHeader(context, "Content-Length", size) == NULL && errno == ENOMEM) {
        FX_FREE(size);
    }
    if (allow) {
        HttpResponseHeader(context, "Allow", allow);
    }
    HttpSendHeaders(context);
    if (request->method != HTTP_HEAD) {
        Stream *out = HttpServerStream(context);
        StreamPuts(out, body);
        StreamPutc(out, '\n');
    }
}

/* Sends a constant JSON text. */
#define SEND_TEXT(request, status, text) Send((request), (status), (text), sizeof(text) - 1, NULL)

/* Sends {"error": message} with status. */
static void Fail(Request *request, HttpStatus status, const char *message, const char *allow)
{
    Text text = {0};
    Stream *stream = TextStream(&text);
    int made = stream && StreamPuts(stream, "{\"error\":") == 0 &&
               JsonEncodeString(message, stream) >= 0 && StreamPutc(stream, '}') == '}';
    made = stream && TextFinish(stream) && made;
    if (made) {
        Send(request, status, text.bytes, text.length, allow);
    } else {
        SEND_TEXT(request, 500, "{\"error\":\"out of memory\"}");
    }
    FX_FREE(text.bytes);
}

/* Encodes value (or, when value is null, object) compactly into text; 0 when memory runs
 * out. */
static int Encode(Text *text, const HashMap *object, const JsonValue *value)
{
    Stream *stream = TextStream(text);
    if (!stream) {
        return 0;
    }
    ssize_t written = value ? JsonEncodeValue(value, stream, -1) : JsonEncode(object, stream, -1);
    return TextFinish(stream) && written >= 0;
}

/* Sends a JSON object (or value) with status. */
static void SendJson(Request *request, HttpStatus status, const HashMap *object,
                     const JsonValue *value)
{
    Text text = {0};
    if (Encode(&text, object, value)) {
        Send(request, status, text.bytes, text.length, NULL);
    } else {
        Fail(request, 500, "out of memory", NULL);
    }
    FX_FREE(text.bytes);
}

/* ---------------------------------------------------------------------------------------
 * Request bodies */

/* Reads exactly the body's bytes from the connection and then reports the end of data, so
 * that the decoder can neither wait for bytes the client never announced nor read past the
 * body. */
typedef struct BodyReader {
    Stream *connection;
    size_t remaining;
    int cutShort; /* the connection ended, or its deadline came, before the body did */
} BodyReader;

static ssize_t BodyRead(void *cookie, void *buffer, size_t size)
{
    BodyReader *body = cookie;
    unsigned char *out = buffer;
    size_t count = 0;
    while (count < size && body->remaining > 0) {
        int c = StreamGetc(body->connection);
        if (c < 0 && StreamError(body->connection) && (errno == EAGAIN || errno == EINTR)) {
            StreamClearError(body->connection); /* a TLS record cut in two, or a signal */
            continue;
        }
        if (c < 0 && (StreamEof(body->connection) || StreamError(body->connection))) {
            body->cutShort = 1;
            body->remaining = 0;
            break;
        }
        out[count++] = (unsigned char)c;
        body->remaining--;
    }
    return (ssize_t)count;
}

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

/* Whether the request's Content-Type is application/json, parameters (a charset) allowed. */
static int IsJson(const char *type)
{
    static const char json[] = "application/json";
    if (!type || strncasecmp(type, json, sizeof(json) - 1) != 0) {
        return 0;
    }
    const char *rest = type + sizeof(json) - 1;
    while (*rest == ' ' || *rest == '\t') {
        rest++;
    }
    return *rest == '\0' || *rest == ';';
}

/* Reads a Content-Length: digits only, no sign, no overflow. */
static int ParseLength(const char *text, size_t *length)
{
    size_t value = 0;
    if (!*text) {
        return 0;
    }
    for (const char *c = text; *c; c++) {
        if (*c < '0' || *c > '9' || value > (SIZE_MAX - 9) / 10) {
            return 0;
        }
        value = value * 10 + (size_t)(*c - '0');
    }
    *length = value;
    return 1;
}

/* Reads the request's body as one JSON object. Null, after answering why, when it cannot. */
static HashMap *ReadObject(Request *request)
{
    HashMap *headers = HttpRequestHeaders(request->context);
    if (!IsJson(HashMapGet(headers, "content-type"))) {
        Fail(request, 415, "the body must be application/json", NULL);
        return NULL;
    }
    const char *lengthText = HashMapGet(headers, "content-length");
    if (!lengthText) {
        /* Chunked bodies included: only a body of announced length is taken. */
        Fail(request, 411, "a Content-Length is required", NULL);
        return NULL;
    }
    size_t length;
    if (HashMapGet(headers, "transfer-encoding") || !ParseLength(lengthText, &length)) {
        Fail(request, 400, "malformed Content-Length", NULL);
        return NULL;
    }
    if (length > request->service->bodyLimit) {
        Fail(request, 413, "the body is over the limit", NULL);
        return NULL;
    }

    HttpRequestTimeout(request->context, BODY_TIMEOUT_MS);
    BodyReader body = {HttpServerStream(request->context), length, 0};
    Io *io = IoCreate(&body, (IoFunctions){BodyRead, NULL, NULL, NULL});
    Stream *in = io ? StreamIo(io) : NULL;
    if (!in) {
        IoClose(io);
        Fail(request, 500, "out of memory", NULL);
        return NULL;
    }
    HashMap *object = JsonDecode(in);
    int trailing = 0;
    for (int c; (c = StreamGetc(in)) != -1;) {
        trailing |= !strchr(" \t\r\n", c);
    }
    StreamClose(in);
    const char *wrong = NULL;
    if (body.cutShort) {
        wrong = "the body ended before its Content-Length";
    } else if (!object) {
        wrong = "the body is not a well-formed JSON object";
    } else if (trailing) {
        wrong = "the body holds more than one JSON value";
    } else if (!ObjectIsUtf8(object)) {
        wrong = "the body holds text that is not UTF-8";
    }
    if (wrong) {
        JsonFree(object);
        Fail(request, 400, wrong, NULL);
        return NULL;
    }
    return object;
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

/* ---------------------------------------------------------------------------------------
 * Routes */

/* Whether a captured name may be used; answers 400 when not. */
static int NameUsable(Request *request, const char *name)
{
    if (strlen(name) > NAME_MAX_BYTES) {
        Fail(request, 400, "a name is longer than 200 bytes", NULL);
        return 0;
    }
    if (!Utf8Valid(name)) {
        Fail(request, 400, "a name is not UTF-8", NULL);
        return 0;
    }
    return 1;
}

/* Answers a lock or delete that found nothing to take: the object is missing, or another
 * request holds it. */
static void NotTaken(Request *request, const char *collection, const char *name)
{
    if (DbExists(request->db, 2, collection, name)) {
        Fail(request, 409, "the object is locked by another request", NULL);
    } else {
        Fail(request, 404, "no such object", NULL);
    }
}

static void GetObject(Request *request, const char *collection, const char *name)
{
    DbRef *ref = DbLock(request->db, 2, collection, name);
    if (!ref) {
        NotTaken(request, collection, name);
        return;
    }
    Text text = {0};
    int encoded = Encode(&text, DbJson(ref), NULL);
    DbRefDiscard(request->db, ref); /* only read: nothing to write back */
    if (encoded) {
        Send(request, 200, text.bytes, text.length, NULL);
    } else {
        Fail(request, 500, "out of memory", NULL);
    }
    FX_FREE(text.bytes);
}

/* Writes the reference back and answers with the object as stored. */
static void Store(Request *request, DbRef *ref, HttpStatus status)
{
    Text text = {0};
    if (!Encode(&text, DbJson(ref), NULL)) {
        DbRefDiscard(request->db, ref);
        Fail(request, 500, "out of memory", NULL);
    } else if (!DbUnlock(request->db, ref)) {
        DbRefDiscard(request->db, ref); /* the library has logged why; nothing changed */
        Fail(request, 500, "the object could not be stored", NULL);
    } else {
        atomic_fetch_add(&request->service->stats.written, 1);
        Send(request, status, text.bytes, text.length, NULL);
    }
    FX_FREE(text.bytes);
}

static void PutObject(Request *request, const char *collection, const char *name)
{
    HashMap *object = ReadObject(request);
    if (!object) {
        return;
    }
    DbRef *ref = NULL;
    int created = 0;
    int held = 0;
    /* Lock what exists, or else create it; a creator or a delete in between sends us round
     * again. Locking first spares a replacement the creation's temporary file. */
    for (int attempt = 0; !ref && !held && attempt < CREATE_ATTEMPTS; attempt++) {
        ref = DbLock(request->db, 2, collection, name);
        if (!ref && !(held = DbExists(request->db, 2, collection, name))) {
            ref = DbCreate(request->db, 2, collection, name);
            created = ref != NULL;
            /* Another creator's object not yet committed (PostgreSQL) fails with what the
             * refused call left: the name taken, or a lock not granted. */
            held = !ref && (errno == EEXIST || errno == EAGAIN || errno == EACCES);
        }
    }
    if (!ref) {
        if (held) {
            Fail(request, 409, "the object is locked by another request", NULL);
        } else {
            Fail(request, 500, "the object could not be stored", NULL);
        }
    } else if (!DbJsonSet(ref, object)) {
        DbRefDiscard(request->db, ref);
        Fail(request, 500, "out of memory", NULL);
    } else {
        Store(request, ref, created ? 201 : 200);
    }
    JsonFree(object);
}

static void PatchObject(Request *request, const char *collection, const char *name)
{
    HashMap *change = ReadObject(request);
    if (!change) {
        return;
    }
    DbRef *ref = DbLock(request->db, 2, collection, name);
    if (!ref) {
        NotTaken(request, collection, name);
    } else {
        JsonMerge(DbJson(ref), change);
        Store(request, ref, 200);
    }
    JsonFree(change);
}

static void DeleteObject(Request *request, const char *collection, const char *name)
{
    if (DbDelete(request->db, 2, collection, name)) {
        SEND_TEXT(request, 200, "{\"deleted\":true}");
    } else {
        NotTaken(request, collection, name);
    }
}

static void *ObjectRoute(Array *captures, void *arg)
{
    Request *request = arg;
    const char *collection = ArrayGet(captures, 0);
    const char *name = ArrayGet(captures, 1);
    if (!NameUsable(request, collection) || !NameUsable(request, name)) {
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
        Fail(request, 405, "method not allowed", METHODS_OF_OBJECT);
        break;
    }
    return NULL;
}

static int CompareNames(const void *a, const void *b) { return strcmp(a, b); }

static void *CollectionRoute(Array *captures, void *arg)
{
    Request *request = arg;
    const char *collection = ArrayGet(captures, 0);
    if (request->method != HTTP_GET && request->method != HTTP_HEAD) {
        Fail(request, 405, "method not allowed", METHODS_OF_READING);
        return NULL;
    }
    if (!NameUsable(request, collection)) {
        return NULL;
    }
    Array *elements = ArrayCreate();
    JsonValue *list = elements ? JsonValueArray(elements) : NULL;
    if (!list) {
        ArrayFree(elements);
        Fail(request, 500, "out of memory", NULL);
        return NULL;
    }
    /* No listing means no object: the same answer on every engine. */
    Array *names = DbList(request->db, 1, collection);
    ArraySort(names, CompareNames);
    int complete = 1;
    for (size_t i = 0; complete && i < ArraySize(names); i++) {
        JsonValue *name = JsonValueString(ArrayGet(names, i));
        complete = name && ArrayAdd(elements, name);
        if (!complete) {
            JsonValueFree(name);
        }
    }
    DbListFree(names);
    if (complete) {
        SendJson(request, 200, NULL, list);
    } else {
        Fail(request, 500, "out of memory", NULL);
    }
    JsonValueFree(list);
    return NULL;
}

static void *HealthRoute(Array *captures, void *arg)
{
    (void)captures;
    Request *request = arg;
    if (request->method != HTTP_GET && request->method != HTTP_HEAD) {
        Fail(request, 405, "method not allowed", METHODS_OF_READING);
    } else {
        SEND_TEXT(request, 200, "{\"status\":\"ok\"}");
    }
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

static void Handle(HttpServerContext *context, void *handlerArgs)
{
    Service *service = handlerArgs;
    uint64_t start = UtilTsMillis();
    atomic_fetch_add(&service->stats.requests, 1);
    Request request = {service, context, HttpRequestMethodGet(context), NULL};
    request.db = PoolTake(&service->pool);
    if (!request.db) {
        Fail(&request, 503, "no database handle is free", NULL);
    } else {
        if (!HttpRouterRoute(service->router, HttpRequestPath(context), &request, NULL)) {
            Fail(&request, 404, "no such path", NULL);
        }
        PoolGive(&service->pool, request.db);
    }
    if (LogConfigLevelGet(LogConfigGlobal()) >= LOG_DEBUG) {
        char shown[512];
        ShowPath(shown, sizeof(shown), HttpRequestPath(context));
        Log(LOG_DEBUG, "%s %s %u %llu ms", HttpRequestMethodToString(request.method), shown,
            HttpResponseStatusGet(context), (unsigned long long)(UtilTsMillis() - start));
    }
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
    "usage: docsvc [-p PORT] [-d DIR|CONNINFO] [-t THREADS] [-b BYTES] [-s SECONDS]\n"
    "              [-c CERT -k KEY] [-v] [-h]";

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
    unsigned long long threads;
    unsigned long long bodyLimit;
    unsigned long long statsSeconds;
    const char *store;
    const char *cert;
    const char *key;
} Options;

/* Reads the options; 0 after a usage error, -1 for -h. */
static int ReadOptions(Array *args, Options *options)
{
    ArgParseState state;
    ArgParseStateInit(&state);
    for (int c; (c = ArgParse(&state, args, "p:d:t:b:s:c:k:vh")) != -1;) {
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
        case 's':
            good = ParseNumber(state.optArg, 1, 86400, &options->statsSeconds);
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
    int postgres = DbIsConnectionString(options->store);
    service->storeKind = postgres ? "PostgreSQL" : "flat files";
    if (!postgres && UtilMkdir(options->store, 0750) != 0) {
        Log(LOG_ERR, "cannot make the data directory %s: %s", options->store, strerror(errno));
        return 0;
    }
    if (!PoolOpen(&service->pool, options->store, (size_t)options->threads)) {
        /* The library has said why, and never shows the connection string. */
        Log(LOG_ERR, "cannot open the %s store", service->storeKind);
        return 0;
    }
    service->router = HttpRouterCreate();
    if (!service->router || !HttpRouterAdd(service->router, "/healthz", HealthRoute) ||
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
    char base[64];
    snprintf(base, sizeof(base), "%s://localhost:%u", options->cert ? "https" : "http", port);
    Stream *out = StreamStdout();
    if (strcmp(service->storeKind, "PostgreSQL") == 0) {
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
        .threads = (uint32_t)options->threads,
        .maxConnections = MAX_CONNECTIONS,
        .flags = options->cert ? HTTP_FLAG_TLS : 0,
        .tlsCert = options->cert,
        .tlsKey = options->key,
        .handler = Handle,
        .handlerArgs = service,
    };
    HttpServer *server = HttpServerCreate(&config);
    if (!server) {
        Log(LOG_ERR, "cannot listen on port %llu: %s", options->port, strerror(errno));
        return EXIT_FAILED;
    }
    int status = EXIT_FAILED;
    Cron *cron = CronCreate(1000);
    if (!cron || !CronEvery(cron, options->statsSeconds * 1000 - 1, LogStats, &service->stats)) {
        Log(LOG_ERR, "out of memory");
    } else {
        /* Bound and listening, so the port is known; and no other thread runs yet, which
         * matters, since only the log keeps its lines apart on standard output. */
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
    Options options = {8080, 8, DEFAULT_BODY_LIMIT, 60, "data", NULL, NULL};
    int parsed = ReadOptions(args, &options);
    if (parsed <= 0) {
        StreamPrintf(parsed < 0 ? StreamStdout() : StreamStderr(), "%s\n", usage);
        return parsed < 0 ? 0 : EXIT_USAGE;
    }

    Service service;
    memset(&service, 0, sizeof(service));
    service.bodyLimit = (size_t)options.bodyLimit;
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
