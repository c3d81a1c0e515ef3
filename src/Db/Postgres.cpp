// The PostgreSQL engine: every object is one row of one table, held by a transaction that
// locks the row from DbLock to DbUnlock, so that processes on any number of machines share
// one store. Built on DbBackend.h and the other public headers alone, and on libpq.
//
// Every statement is prepared once per connection with fixed text; names and objects only
// ever travel as parameters. A reference's statements are sent as one pipeline per step
// (begin, lock and savepoint; write and commit), so a cycle costs two round trips.
#include <Fendralix/Array.h>
#include <Fendralix/Db.h>
#include <Fendralix/DbBackend.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Json.h>
#include <Fendralix/Log.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Str.h>

#include "Db/Engine.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <string_view>
#include <unistd.h>

using fendralix::engine::Decode;
using fendralix::engine::Encode;
using fendralix::engine::HandleHold;
using fendralix::engine::HandleLock;
using fendralix::engine::MapNameByte;
using fendralix::engine::kShownGrowth;
using fendralix::engine::ReleaseHandle;
using fendralix::engine::ShowForLog;
using fendralix::engine::Text;

namespace {

// ---- Statements ------------------------------------------------------------------------

// The one table. collection is the name's components but the last, each followed by "/"
// (mapped components hold no "/", so this is unambiguous: "users/" for (users, alice), ""
// for a one-component name); key is the last component. Both compare bytewise (collation
// "C"), whatever the database's locale, so that no collation update can reorder the index.
// body is the object's compact JSON text, exactly as the encoder wrote it.
constexpr const char *kTableExists = "SELECT to_regclass('fendralix_objects') IS NOT NULL";
// Several processes opening a new store at once take turns making the table.
constexpr const char *kTableLock = "SELECT pg_advisory_xact_lock(7046025616317506665)";
// Large bodies are compressed with lz4 where the server has it: several times faster than
// its default (pglz) at every rewrite of a large object. A server without it keeps pglz.
#define FX_TABLE(body)                                                                   \
    "CREATE TABLE IF NOT EXISTS fendralix_objects ("                                     \
    "collection text COLLATE \"C\" NOT NULL, "                                           \
    "key text COLLATE \"C\" NOT NULL, " body                                             \
    "modified timestamptz NOT NULL DEFAULT statement_timestamp(), "                      \
    "PRIMARY KEY (collection, key))"
constexpr const char *kTableCreate[] = {FX_TABLE("body text COMPRESSION lz4 NOT NULL, "),
                                        FX_TABLE("body text NOT NULL, ")};
#undef FX_TABLE

enum Statement {
    kBegin,
    kBound,
    kCommit,
    kRollback,
    kSavepoint,
    kRollbackToSavepoint,
    kLock,
    kCreate,
    kWrite,
    kTouch,
    kExists,
    kList,
    kDelete,
    kStatementCount
};

struct Prepared {
    const char *name;
    const char *text;
    int parameters;
};

// The savepoint taken right after the row lock lets a refused write be undone while the lock
// stays (see Unlock).
constexpr Prepared kStatements[kStatementCount] = {
    {"fendralix_begin", "BEGIN", 0},
    // No statement waits for someone else's hold: a row lock is asked with NOWAIT, and an
    // insert that would wait for another transaction creating the same name, or a delete
    // that would wait for the row's holder, gives up after a millisecond.
    {"fendralix_bound", "SET LOCAL lock_timeout = '1ms'", 0},
    {"fendralix_commit", "COMMIT", 0},
    {"fendralix_rollback", "ROLLBACK", 0},
    {"fendralix_savepoint", "SAVEPOINT fendralix_held", 0},
    {"fendralix_undo", "ROLLBACK TO SAVEPOINT fendralix_held", 0},
    {"fendralix_lock",
     "SELECT body, (extract(epoch FROM modified) * 1000)::int8 FROM fendralix_objects "
     "WHERE collection = $1 AND key = $2 FOR UPDATE NOWAIT",
     2},
    {"fendralix_create",
     "INSERT INTO fendralix_objects (collection, key, body) VALUES ($1, $2, '{}') "
     "ON CONFLICT DO NOTHING RETURNING (extract(epoch FROM modified) * 1000)::int8",
     2},
    {"fendralix_write",
     "UPDATE fendralix_objects SET body = $3, modified = statement_timestamp() "
     "WHERE collection = $1 AND key = $2",
     3},
    {"fendralix_touch",
     "UPDATE fendralix_objects SET modified = statement_timestamp() "
     "WHERE collection = $1 AND key = $2",
     2},
    {"fendralix_exists", "SELECT 1 FROM fendralix_objects WHERE collection = $1 AND key = $2", 2},
    {"fendralix_list", "SELECT key FROM fendralix_objects WHERE collection = $1", 1},
    {"fendralix_delete", "DELETE FROM fendralix_objects WHERE collection = $1 AND key = $2", 2},
};

constexpr std::string_view kLockNotAvailable = "55P03";
constexpr std::string_view kNewObject = "{}";
constexpr size_t kIdleMax = 4;  // idle connections a handle keeps
constexpr size_t kMaxSteps = 4;

// ---- Messages --------------------------------------------------------------------------

// A message for the log: the text given, on one line, without its trailing newline.
class Reason {
public:
    explicit Reason(const char *text)
    {
        size_t length = 0;
        for (const char *c = text ? text : ""; *c && length + 1 < sizeof(text_); c++) {
            text_[length++] = *c == '\n' || *c == '\r' || *c == '\t' ? ' ' : *c;
        }
        while (length > 0 && text_[length - 1] == ' ') {
            length--;
        }
        text_[length] = '\0';
    }

    const char *Text() const { return text_; }

private:
    char text_[512];
};

// ---- Connections -----------------------------------------------------------------------

// The handle's own: where to connect, and the idle connections.
struct Store {
    char *conninfo;  // a copy: it may hold a password, and is wiped at close
    pid_t owner;     // the process whose connections these are
    PGconn *idle[kIdleMax];
    size_t idleCount;
};

Store *StoreOf(Db *db) { return static_cast<Store *>(db->backend); }

void Quiet(void *, const char *) {}  // notices ("relation already exists, skipping")

// Releases a connection a parent process made: its socket is the parent's too, so the
// goodbye PQfinish sends goes to /dev/null instead.
void Disown(PGconn *conn)
{
    int socket = PQsocket(conn);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (socket >= 0 && null >= 0) {
        dup2(null, socket);
    }
    if (null >= 0) {
        close(null);
    }
    PQfinish(conn);
}

// One result of a pipeline, released with its holder.
class Result {
public:
    Result() = default;
    ~Result() { PQclear(result_); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;

    void Reset(PGresult *result)
    {
        PQclear(result_);
        result_ = result;
    }
    PGresult *Get() const { return result_; }
    ExecStatusType Status() const
    {
        return result_ ? PQresultStatus(result_) : PGRES_FATAL_ERROR;
    }
    bool Ok() const { return Status() == PGRES_COMMAND_OK || Status() == PGRES_TUPLES_OK; }
    int Rows() const { return result_ ? PQntuples(result_) : 0; }
    std::string_view Value(int row, int column) const
    {
        return {PQgetvalue(result_, row, column),
                static_cast<size_t>(PQgetlength(result_, row, column))};
    }
    // Whether the server itself refused the statement (rather than the connection failing).
    bool Refused() const
    {
        return Status() == PGRES_FATAL_ERROR && result_ &&
               PQresultErrorField(result_, PG_DIAG_SQLSTATE) != nullptr;
    }
    // Whether the statement failed because someone else holds what it needed.
    bool Locked() const
    {
        const char *state = result_ ? PQresultErrorField(result_, PG_DIAG_SQLSTATE) : nullptr;
        return state && state == kLockNotAvailable;
    }
    const char *Error() const
    {
        const char *text = result_ ? PQresultErrorField(result_, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        return text ? text : "no result";
    }

private:
    PGresult *result_ = nullptr;
};

// One statement of a pipeline with its parameters (texts).
struct Step {
    Statement statement;
    const char *values[3] = {nullptr, nullptr, nullptr};
};

// What a pipeline brought back: one result per step, as far as they came.
struct Outcome {
    Result results[kMaxSteps];
    // False when the connection failed on the way: results past the failure are missing,
    // and whether the server ran those statements cannot be told.
    bool delivered = false;
};

// Collects the results of count statements sent as a pipeline, then its sync: each result
// goes to keep(i, result), which takes it over. False when the connection failed on the way.
template <typename Keep>
bool Collect(PGconn *conn, size_t count, Keep keep)
{
    for (size_t i = 0; i < count; i++) {
        // A statement's result, then the null that ends it.
        PGresult *result = PQgetResult(conn);
        if (!result) {
            return false;
        }
        keep(i, result);
        while (PGresult *more = PQgetResult(conn)) {
            PQclear(more);
        }
        if (PQstatus(conn) != CONNECTION_OK) {
            return false;
        }
    }
    for (;;) {
        PGresult *result = PQgetResult(conn);
        if (!result) {
            return false;
        }
        bool synced = PQresultStatus(result) == PGRES_PIPELINE_SYNC;
        PQclear(result);
        if (synced) {
            return PQstatus(conn) == CONNECTION_OK;
        }
    }
}

// Sends the steps as one pipeline, ended by a sync, and collects their results.
void Run(PGconn *conn, const Step *steps, size_t count, Outcome &outcome)
{
    outcome.delivered = false;
    for (size_t i = 0; i < count; i++) {
        const Prepared &statement = kStatements[steps[i].statement];
        if (!PQsendQueryPrepared(conn, statement.name, statement.parameters, steps[i].values,
                                 nullptr, nullptr, 0)) {
            return;
        }
    }
    outcome.delivered = PQpipelineSync(conn) &&
                        Collect(conn, count, [&](size_t i, PGresult *result) {
                            outcome.results[i].Reset(result);
                        });
}

// Runs one plain statement text (the table's set-up) as a pipeline of its own.
bool RunText(PGconn *conn, const char *text, Result &result)
{
    return PQsendQueryParams(conn, text, 0, nullptr, nullptr, nullptr, nullptr, 0) &&
           PQpipelineSync(conn) &&
           Collect(conn, 1, [&](size_t, PGresult *got) { result.Reset(got); }) && result.Ok();
}

// Makes the table when it is missing. An account that may not create tables can use one an
// administrator made, so the table's existence is asked first.
bool EnsureTable(PGconn *conn, const char *caller)
{
    Result exists;
    if (!RunText(conn, kTableExists, exists)) {
        Log(LOG_ERR, "%s(): Unable to look for the table: %s", caller, Reason(exists.Error()).Text());
        return false;
    }
    if (exists.Rows() == 1 && exists.Value(0, 0) == "t") {
        return true;
    }
    Result steps[4];
    bool made = RunText(conn, "BEGIN", steps[0]) && RunText(conn, kTableLock, steps[1]);
    if (made) {
        Result ignored;
        made = RunText(conn, "SAVEPOINT fendralix_table", ignored);
        if (made && !RunText(conn, kTableCreate[0], ignored)) {
            made = RunText(conn, "ROLLBACK TO SAVEPOINT fendralix_table", ignored) &&
                   RunText(conn, kTableCreate[1], steps[2]);
        }
    }
    made = made && RunText(conn, "COMMIT", steps[3]);
    if (!made) {
        const char *error = "no result";
        for (Result &step : steps) {
            if (step.Get() && !step.Ok()) {
                error = step.Error();
                break;
            }
        }
        Log(LOG_ERR, "%s(): Unable to create the table: %s", caller, Reason(error).Text());
        Result rollback;
        RunText(conn, "ROLLBACK", rollback);
    }
    return made;
}

// A new connection, ready: in pipeline mode, with the session set up and every statement
// prepared. Null, after logging why, on failure.
PGconn *Connect(Store *store, const char *caller, bool ensureTable)
{
    // The caller's text may be a connection string or a URI; the client encoding is fixed
    // so that the bytes the encoder writes are the bytes stored.
    const char *keys[] = {"fallback_application_name", "dbname", "client_encoding", nullptr};
    const char *values[] = {"fendralix", store->conninfo, "UTF8", nullptr};
    PGconn *conn = PQconnectdbParams(keys, values, 1);
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        Log(LOG_ERR, "%s(): Unable to connect to PostgreSQL: %s", caller,
            Reason(conn ? PQerrorMessage(conn) : "out of memory").Text());
        PQfinish(conn);
        return nullptr;
    }
    PQsetNoticeProcessor(conn, Quiet, nullptr);
    if (!PQenterPipelineMode(conn)) {
        Log(LOG_ERR, "%s(): Unable to use the connection: %s", caller,
            Reason(PQerrorMessage(conn)).Text());
        PQfinish(conn);
        return nullptr;
    }
    if (ensureTable && !EnsureTable(conn, caller)) {
        PQfinish(conn);
        return nullptr;
    }
    bool sent = true;
    for (const Prepared &statement : kStatements) {
        sent = sent && PQsendPrepare(conn, statement.name, statement.text, statement.parameters,
                                     nullptr);
    }
    // The first refusal is the one to tell; the statements after it are skipped.
    char refused[512] = "";
    bool ready = sent && PQpipelineSync(conn) &&
                 Collect(conn, kStatementCount, [&](size_t, PGresult *got) {
                     Result result;
                     result.Reset(got);
                     if (!result.Ok() && !refused[0]) {
                         snprintf(refused, sizeof(refused), "%s", Reason(result.Error()).Text());
                     }
                 }) &&
                 !refused[0];
    if (!ready) {
        Log(LOG_ERR, "%s(): Unable to prepare the statements: %s", caller,
            refused[0] ? refused : Reason(PQerrorMessage(conn)).Text());
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

// Whether an idle connection is still good: a server that went away since has left its
// goodbye (or an end of file) to read.
bool StillGood(PGconn *conn)
{
    if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) {
        return false;
    }
    pollfd ready{PQsocket(conn), POLLIN, 0};
    if (poll(&ready, 1, 0) > 0) {
        if (!PQconsumeInput(conn)) {
            return false;
        }
        while (PGnotify *notice = PQnotifies(conn)) {
            PQfreemem(notice);
        }
    }
    return PQstatus(conn) == CONNECTION_OK && !PQisBusy(conn);
}

// Forgets the connections a parent process left in the pool.
void AdoptPool(Store *store)
{
    pid_t self = getpid();
    if (store->owner == self) {
        return;
    }
    for (size_t i = 0; i < store->idleCount; i++) {
        Disown(store->idle[i]);
    }
    store->idleCount = 0;
    store->owner = self;
}

// A connection for one operation: an idle one that is still good, else a new one.
PGconn *Checkout(Db *db, const char *caller)
{
    Store *store = StoreOf(db);
    AdoptPool(store);
    while (store->idleCount > 0) {
        PGconn *conn = store->idle[--store->idleCount];
        if (StillGood(conn)) {
            return conn;
        }
        PQfinish(conn);
    }
    return Connect(store, caller, false);
}

// Gives a connection back to the pool, or ends it when it is not fit to be reused.
void Checkin(Db *db, PGconn *conn)
{
    Store *store = StoreOf(db);
    if (!conn) {
        return;
    }
    if (store->owner == getpid() && store->idleCount < kIdleMax &&
        PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE) {
        store->idle[store->idleCount++] = conn;
        return;
    }
    PQfinish(conn);
}

// Ends a transaction that is to write nothing, then gives the connection back.
void RollBack(Db *db, PGconn *conn)
{
    Step step{kRollback};
    Outcome outcome;
    Run(conn, &step, 1, outcome);
    Checkin(db, conn);
}

// ---- Names -----------------------------------------------------------------------------

// A name as stored: the collection and the key, each mapped, and the two for messages.
class StoredName {
public:
    StoredName() = default;
    ~StoredName() { FX_FREE(block_); }
    StoredName(const StoredName &) = delete;
    StoredName &operator=(const StoredName &) = delete;

    // Builds the collection of all of name's components (a listing's) or of all but the last
    // (an object's, with the last as key). False for a null component, when an object's name
    // is empty, or when memory runs out.
    bool Build(const Array *name, bool object)
    {
        size_t count = ArraySize(name);
        if (object && count == 0) {
            errno = EINVAL;
            return false;
        }
        size_t length = 0;
        for (size_t i = 0; i < count; i++) {
            const char *component = static_cast<const char *>(ArrayGet(name, i));
            if (!component) {
                errno = EINVAL;
                return false;
            }
            length += strlen(component) + 1;
        }
        // The collection, its terminator, the key, its terminator; and the whole name as
        // messages show it.
        block_ = static_cast<char *>(FX_ALLOC(length + 2 + length * kShownGrowth + 1));
        if (!block_) {
            return false;
        }
        size_t components = object ? count - 1 : count;
        char *end = block_;
        for (size_t i = 0; i < components; i++) {
            for (const char *c = static_cast<const char *>(ArrayGet(name, i)); *c; c++) {
                *end++ = MapNameByte(*c);
            }
            *end++ = '/';
        }
        *end++ = '\0';
        key_ = end;
        if (object) {
            for (const char *c = static_cast<const char *>(ArrayGet(name, count - 1)); *c; c++) {
                *end++ = MapNameByte(*c);
            }
        }
        *end++ = '\0';
        shown_ = end;
        ShowForLog(key_, ShowForLog(block_, end));
        return true;
    }

    const char *Collection() const { return block_; }
    const char *Key() const { return key_; }
    const char *Shown() const { return shown_; }

    // Hands the block over to a reference.
    char *Release()
    {
        char *block = block_;
        block_ = nullptr;
        return block;
    }

private:
    char *block_ = nullptr;
    const char *key_ = nullptr;
    const char *shown_ = nullptr;
};

// ---- References ------------------------------------------------------------------------

// A reference of this engine: the record the core knows, then the transaction holding the
// row and what a write-back needs.
struct PgRef {
    DbRef base;
    // The connection whose transaction holds the row lock (with the savepoint right after
    // it); null once that transaction has ended without writing (the connection was lost,
    // or the commit refused).
    PGconn *conn;
    char *names;  // the stored name's block: collection, key, shown
    const char *collection;
    const char *key;
    const char *shown;
    // The body as stored when the row was locked, and, after a commit whose outcome could
    // not be learnt, the body it was to store: the one text or the other is stored now.
    char *stored;
    size_t storedSize;
    char *attempted;
    size_t attemptedSize;
};

PgRef *AsPg(DbRef *ref) { return reinterpret_cast<PgRef *>(ref); }

char *Copy(std::string_view text, size_t *size)
{
    auto *copy = static_cast<char *>(FX_ALLOC(text.size() + 1));
    if (copy) {
        memcpy(copy, text.data(), text.size());
        *size = text.size();
    }
    return copy;
}

void FreeReference(PgRef *ref)
{
    JsonFree(ref->base.json);
    StringArrayFree(ref->base.name);
    FX_FREE(ref->names);
    FX_FREE(ref->stored);
    FX_FREE(ref->attempted);
    FX_FREE(ref);
}

// The reference of a row just locked (or inserted) on conn, from its body text and time
// stamp (milliseconds, as text); null when the body holds no object or memory runs out.
PgRef *MakeReference(Db *db, int intent, const Array *name, StoredName &stored,
                     std::string_view body, const char *millis)
{
    auto *ref = static_cast<PgRef *>(FX_ALLOC(sizeof(PgRef)));
    HashMap *tree = Decode(body);
    Array *copies = ArrayCreate();
    bool made = ref && tree && copies;
    for (size_t i = 0; made && i < ArraySize(name); i++) {
        made = StringArrayAppend(copies, static_cast<const char *>(ArrayGet(name, i)));
    }
    if (made) {
        ref->stored = Copy(body, &ref->storedSize);
        made = ref->stored != nullptr;
    }
    if (!made) {
        if (ref) {
            FX_FREE(ref->stored);
        }
        FX_FREE(ref);
        JsonFree(tree);
        StringArrayFree(copies);
        return nullptr;
    }
    DbRefInit(db, &ref->base);
    ref->base.intent = intent;
    ref->base.timestamp = strtoull(millis, nullptr, 10);
    ref->base.json = tree;
    ref->base.name = copies;
    ref->base.stream = nullptr;
    ref->base.descriptor = -1;
    ref->collection = stored.Collection();
    ref->key = stored.Key();
    ref->shown = stored.Shown();
    ref->names = stored.Release();
    return ref;
}

// Locks (or, with create, inserts) the row of name in a new transaction on a connection of
// the pool, and makes its reference.
DbRef *Take(Db *db, int intent, Array *name, bool create)
{
    const char *caller = create ? "DbCreate" : "DbLock";
    if (!db || !name) {
        return nullptr;
    }
    HandleHold hold(db);
    StoredName stored;
    if (!stored.Build(name, true)) {
        return nullptr;
    }
    PGconn *conn = Checkout(db, caller);
    if (!conn) {
        return nullptr;
    }
    Step lock[] = {{kBegin}, {kLock, {stored.Collection(), stored.Key()}}, {kSavepoint}};
    Step insert[] = {{kBegin}, {kBound}, {kCreate, {stored.Collection(), stored.Key()}},
                     {kSavepoint}};
    size_t count = create ? 4 : 3;
    Outcome outcome;
    Run(conn, create ? insert : lock, count, outcome);
    if (!outcome.delivered) {
        Log(LOG_ERR, "%s(): Unable to %s %s: %s", caller, create ? "create" : "lock",
            stored.Shown(), Reason(PQerrorMessage(conn)).Text());
        PQfinish(conn);
        return nullptr;
    }
    const Result &row = outcome.results[count - 2];
    if (!row.Ok() || !outcome.results[count - 1].Ok() || row.Rows() != 1) {
        // Held by someone else, missing, or (create) taken: not failures of the store.
        if (!row.Ok() && !row.Locked()) {
            Log(LOG_ERR, "%s(): Unable to %s %s: %s", caller, create ? "create" : "lock",
                stored.Shown(), Reason(row.Error()).Text());
        }
        RollBack(db, conn);
        errno = row.Ok() ? (create ? EEXIST : ENOENT) : EAGAIN;
        return nullptr;
    }
    PgRef *ref = create ? MakeReference(db, 1, name, stored, kNewObject, PQgetvalue(row.Get(), 0, 0))
                        : MakeReference(db, intent, name, stored, row.Value(0, 0),
                                        PQgetvalue(row.Get(), 0, 1));
    if (!ref) {
        RollBack(db, conn);
        return nullptr;
    }
    ref->conn = conn;
    hold.KeepFor(&ref->base);
    return &ref->base;
}

DbRef *PgLock(Db *db, int intent, Array *name) { return Take(db, intent, name, false); }

DbRef *PgCreate(Db *db, Array *name) { return Take(db, 1, name, true); }

// After the transaction of a reference ended without its write: locks the row again, on a
// connection of the pool, provided nobody has written it since (it holds the text read at
// lock time, or the one the lost commit was to store). False, after logging why, otherwise.
bool Relock(Db *db, PgRef *ref)
{
    PGconn *conn = Checkout(db, "DbUnlock");
    if (!conn) {
        return false;
    }
    Step steps[] = {{kBegin}, {kLock, {ref->collection, ref->key}}, {kSavepoint}};
    Outcome outcome;
    Run(conn, steps, 3, outcome);
    if (!outcome.delivered) {
        Log(LOG_ERR, "DbUnlock(): Unable to lock %s again: %s", ref->shown,
            Reason(PQerrorMessage(conn)).Text());
        PQfinish(conn);
        return false;
    }
    const Result &row = outcome.results[1];
    if (!row.Ok() || !outcome.results[2].Ok() || row.Rows() != 1) {
        Log(LOG_ERR, "DbUnlock(): Unable to lock %s again: %s", ref->shown,
            row.Ok() ? "it was deleted" : Reason(row.Error()).Text());
        RollBack(db, conn);
        return false;
    }
    std::string_view body = row.Value(0, 0);
    bool ours = body == std::string_view(ref->stored, ref->storedSize) ||
                (ref->attempted && body == std::string_view(ref->attempted, ref->attemptedSize));
    char *copy = nullptr;
    size_t size = 0;
    if (!ours || !(copy = Copy(body, &size))) {
        if (!ours) {
            Log(LOG_ERR, "DbUnlock(): Unable to write %s back: another writer changed it since "
                         "the connection was lost", ref->shown);
        }
        RollBack(db, conn);
        return false;
    }
    FX_FREE(ref->stored);
    FX_FREE(ref->attempted);
    ref->stored = copy;
    ref->storedSize = size;
    ref->attempted = nullptr;
    ref->conn = conn;
    return true;
}

// The transaction of a reference ended without its write: its connection goes (back to the
// pool when still good), and text, when given, is what a commit whose outcome is unknown
// was to store.
void Ended(Db *db, PgRef *ref, const Text *text)
{
    if (text) {
        FX_FREE(ref->attempted);
        ref->attempted = Copy(text->View(), &ref->attemptedSize);
    }
    if (PQstatus(ref->conn) == CONNECTION_OK) {
        Checkin(db, ref->conn);
    } else {
        PQfinish(ref->conn);
    }
    ref->conn = nullptr;
}

int PgUnlock(Db *db, DbRef *base)
{
    if (!db || !base) {
        return 0;
    }
    PgRef *ref = AsPg(base);
    pthread_mutex_lock(&db->lock);  // given back, with the reference's, by ReleaseHandle
    char reason[512] = "out of memory";
    auto fail = [&] {
        Log(LOG_ERR, "DbUnlock(): Unable to write %s back: %s", ref->shown, reason);
        ReleaseHandle(db, base);
        return 0;
    };
    Text text;
    if (!Encode(base->json, text) || !text.Append('\0')) {
        return fail();
    }
    if (!ref->conn && !Relock(db, ref)) {
        ReleaseHandle(db, base);
        return 0;
    }
    std::string_view body(text.Data(), text.Size() - 1);
    bool unchanged = body == std::string_view(ref->stored, ref->storedSize);
    Step steps[] = {unchanged ? Step{kTouch, {ref->collection, ref->key}}
                              : Step{kWrite, {ref->collection, ref->key, text.Data()}},
                    {kCommit}};
    Outcome outcome;
    Run(ref->conn, steps, 2, outcome);
    const Result &write = outcome.results[0];
    const Result &commit = outcome.results[1];
    if (write.Ok() && commit.Ok() && strcmp(PQcmdStatus(commit.Get()), "COMMIT") == 0) {
        Checkin(db, ref->conn);  // ended instead when the connection broke right after
        ReleaseHandle(db, base);
        FreeReference(ref);
        return 1;
    }
    if (write.Refused() && PQstatus(ref->conn) == CONNECTION_OK) {
        // Refused: undone to the savepoint taken at lock time, so the row stays locked for a
        // retry.
        snprintf(reason, sizeof(reason), "%s", Reason(write.Error()).Text());
        Step undo{kRollbackToSavepoint};
        Outcome undone;
        Run(ref->conn, &undo, 1, undone);
        if (!undone.delivered || !undone.results[0].Ok()) {
            Ended(db, ref, nullptr);
        }
        return fail();
    }
    if (!commit.Get()) {
        // The connection broke: the server ended the transaction, and may have committed it
        // before it went.
        snprintf(reason, sizeof(reason), "%s", Reason(PQerrorMessage(ref->conn)).Text());
        Ended(db, ref, write.Refused() ? nullptr : &text);
        return fail();
    }
    // The commit was refused: the transaction, and the row lock with it, is gone.
    snprintf(reason, sizeof(reason), "%s",
             commit.Ok() ? "the transaction was rolled back" : Reason(commit.Error()).Text());
    Ended(db, ref, nullptr);
    return fail();
}

void PgDiscard(Db *db, DbRef *base)
{
    if (!db || !base) {
        return;
    }
    PgRef *ref = AsPg(base);
    pthread_mutex_lock(&db->lock);
    if (ref->conn) {
        RollBack(db, ref->conn);
    }
    ReleaseHandle(db, base);
    FreeReference(ref);
}

// ---- Single statements -----------------------------------------------------------------

// Runs the steps about name on a connection of the pool, the one at main saying what was
// found; false, after logging why (unless someone else merely holds the row), when it fails.
bool RunAbout(Db *db, const char *caller, const Step *steps, size_t count, size_t main,
              const StoredName &stored, Outcome &outcome)
{
    PGconn *conn = Checkout(db, caller);
    if (!conn) {
        return false;
    }
    Run(conn, steps, count, outcome);
    const Result &result = outcome.results[main];
    if (!outcome.delivered) {
        Log(LOG_ERR, "%s(): Unable to reach the store for %s: %s", caller, stored.Shown(),
            Reason(PQerrorMessage(conn)).Text());
        PQfinish(conn);
        return false;
    }
    if (PQtransactionStatus(conn) == PQTRANS_IDLE) {
        Checkin(db, conn);
    } else {
        RollBack(db, conn);  // a transaction the failure left open
    }
    if (!result.Ok()) {
        if (!result.Locked()) {
            Log(LOG_ERR, "%s(): Unable to query %s: %s", caller, stored.Shown(),
                Reason(result.Error()).Text());
        }
        return false;
    }
    return true;
}

Array *PgList(Db *db, Array *name)
{
    if (!db || !name) {
        return nullptr;
    }
    HandleLock guard(db);
    StoredName stored;
    Outcome outcome;
    Step step{kList};
    if (!stored.Build(name, false)) {
        return nullptr;
    }
    step.values[0] = stored.Collection();
    if (!RunAbout(db, "DbList", &step, 1, 0, stored, outcome)) {
        return nullptr;
    }
    const Result &rows = outcome.results[0];
    // A collection exists while it holds objects.
    if (rows.Rows() == 0) {
        errno = ENOENT;
        return nullptr;
    }
    Array *list = ArrayCreate();
    for (int i = 0; list && i < rows.Rows(); i++) {
        if (!StringArrayAppend(list, PQgetvalue(rows.Get(), i, 0))) {
            StringArrayFree(list);
            list = nullptr;
        }
    }
    return list;
}

// Runs the statement about the object of name, bounded in a transaction of its own when it
// may have to wait for a holder: false when there is no object (an empty name), or the
// statement fails.
bool RunAboutObject(Db *db, Array *name, const char *caller, Statement statement, bool bounded,
                    Outcome &outcome)
{
    if (!db || !name || ArraySize(name) == 0) {
        return false;
    }
    HandleLock guard(db);
    StoredName stored;
    if (!stored.Build(name, true)) {
        return false;
    }
    Step single{statement, {stored.Collection(), stored.Key()}};
    Step steps[] = {{kBegin}, {kBound}, single, {kCommit}};
    return bounded ? RunAbout(db, caller, steps, 4, 2, stored, outcome) &&
                         outcome.results[3].Ok()
                   : RunAbout(db, caller, &single, 1, 0, stored, outcome);
}

int PgExists(Db *db, Array *name)
{
    Outcome outcome;
    return RunAboutObject(db, name, "DbExists", kExists, false, outcome) &&
           outcome.results[0].Rows() > 0;
}

int PgRemove(Db *db, Array *name)
{
    Outcome outcome;
    return RunAboutObject(db, name, "DbDelete", kDelete, true, outcome) &&
           strcmp(PQcmdTuples(outcome.results[2].Get()), "1") == 0;
}

void FreeStore(Store *store)
{
    if (!store) {
        return;
    }
    AdoptPool(store);
    for (size_t i = 0; i < store->idleCount; i++) {
        PQfinish(store->idle[i]);
    }
    if (store->conninfo) {
        explicit_bzero(store->conninfo, strlen(store->conninfo));
        FX_FREE(store->conninfo);
    }
    FX_FREE(store);
}

void PgClose(Db *db)
{
    FreeStore(StoreOf(db));
    db->backend = nullptr;
}

}  // namespace

extern "C" {

Db *DbOpenPostgres(const char *conninfo, size_t cache)
{
    (void)cache;  // sets no limit; DbMaxCacheSet does
    if (!conninfo) {
        errno = EINVAL;
        return nullptr;
    }
    auto *db = static_cast<Db *>(FX_ALLOC(sizeof(Db)));
    auto *store = static_cast<Store *>(FX_ALLOC(sizeof(Store)));
    if (store) {
        store->conninfo = StrDuplicate(conninfo);
        store->owner = getpid();
    }
    PGconn *first = db && store && store->conninfo ? Connect(store, "DbOpenPostgres", true)
                                                   : nullptr;
    if (!first) {
        FreeStore(store);
        FX_FREE(db);
        return nullptr;
    }
    store->idle[store->idleCount++] = first;
    DbInit(db);
    db->operations = {PgLock, PgCreate, PgList, PgUnlock, PgRemove, PgExists, PgClose};
    db->discard = PgDiscard;
    db->backend = store;
    return db;
}

}  // extern "C"
