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
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <ctime>
#include <unistd.h>

using fendralix::engine::Decode;
using fendralix::engine::Encode;
using fendralix::engine::HandleHold;
using fendralix::engine::HandleLock;
using fendralix::engine::KeepErrno;
using fendralix::engine::LogError;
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

// ---- Waiting for the server ------------------------------------------------------------
//
// Every call that waits for the server has a deadline (the handle's timeout from the call's
// start), kept by polling the socket of a connection in libpq's non-blocking mode: past it,
// the call fails with ETIMEDOUT, the query is cancelled and the connection dropped.

constexpr uint64_t kDefaultTimeout = 10000;  // milliseconds
// TCP keepalives on every connection, so that an idle connection to a server that vanished
// is found dead within half a minute; a connection string may set other values.
constexpr const char *kKeepalivesIdle = "10";
constexpr const char *kKeepalivesInterval = "5";
constexpr const char *kKeepalivesCount = "3";

uint64_t MonotonicMillis()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

class Deadline {
public:
    explicit Deadline(uint64_t millis) : millis_(millis), at_(MonotonicMillis() + millis) {}

    // Milliseconds left, for poll; 0 once it has passed.
    int Left() const
    {
        uint64_t now = MonotonicMillis();
        return now >= at_ ? 0 : static_cast<int>(std::min<uint64_t>(at_ - now, INT_MAX));
    }
    // Brings it forward to millis from now, when that is sooner.
    void Limit(uint64_t millis) { at_ = std::min(at_, MonotonicMillis() + millis); }
    // The timeout it was made with, for messages.
    uint64_t Millis() const { return millis_; }

private:
    uint64_t millis_;
    uint64_t at_;
};

enum class Waited {
    kReady,     // done, or the next step will not block
    kTimedOut,  // the deadline passed
    kBroken,    // the connection failed
};

Waited WaitFor(int socket, short events, const Deadline &deadline)
{
    if (socket < 0) {
        return Waited::kBroken;
    }
    for (;;) {
        pollfd ready{socket, events, 0};
        int left = deadline.Left();
        int count = poll(&ready, 1, left);
        if (count > 0) {
            return Waited::kReady;
        }
        if (count == 0 && left == 0) {
            return Waited::kTimedOut;
        }
        if (count < 0 && errno != EINTR) {
            return Waited::kBroken;
        }
    }
}

// Reads what the server sent. A connection found broken is ready too: libpq then hands out
// its error at once.
Waited Consume(PGconn *conn)
{
    return PQconsumeInput(conn) || PQstatus(conn) == CONNECTION_BAD ? Waited::kReady
                                                                     : Waited::kBroken;
}

// Sends what libpq holds for the server, reading meanwhile: a server may wait for its
// answers to be read before it reads more.
Waited Flush(PGconn *conn, const Deadline &deadline)
{
    for (;;) {
        int left = PQflush(conn);
        if (left <= 0) {
            return left == 0 ? Waited::kReady : Waited::kBroken;
        }
        Waited waited = WaitFor(PQsocket(conn), POLLIN | POLLOUT, deadline);
        if (waited != Waited::kReady || (waited = Consume(conn)) != Waited::kReady) {
            return waited;
        }
    }
}

// Waits until PQgetResult can answer without blocking.
Waited Await(PGconn *conn, const Deadline &deadline)
{
    for (;;) {
        Waited waited = Flush(conn, deadline);
        if (waited != Waited::kReady || !PQisBusy(conn)) {
            return waited;
        }
        waited = WaitFor(PQsocket(conn), POLLIN, deadline);
        if (waited != Waited::kReady || (waited = Consume(conn)) != Waited::kReady) {
            return waited;
        }
    }
}

// The next result, or null when the deadline passed or the connection failed (waited says
// which).
PGresult *NextResult(PGconn *conn, const Deadline &deadline, Waited &waited)
{
    waited = Await(conn, deadline);
    return waited == Waited::kReady ? PQgetResult(conn) : nullptr;
}

// The server's answer to a cancel request takes a round trip of its own, which a server that
// does not answer never completes: it is sent on a thread of its own, one at a time.
std::atomic<bool> cancelling{false};

void *SendCancel(void *argument)
{
    auto *cancel = static_cast<PGcancel *>(argument);
    char error[256];
    PQcancel(cancel, error, sizeof(error));
    PQfreeCancel(cancel);
    cancelling.store(false);
    return nullptr;
}

// Asks the server to cancel what conn runs, if no earlier request is still on its way.
void Cancel(PGconn *conn)
{
    bool idle = false;
    if (!cancelling.compare_exchange_strong(idle, true)) {
        return;
    }
    PGcancel *cancel = PQgetCancel(conn);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // The thread takes none of the application's signals.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_t thread;
    bool started = cancel && pthread_create(&thread, &attributes, SendCancel, cancel) == 0;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attributes);
    if (!started) {
        PQfreeCancel(cancel);
        cancelling.store(false);
    }
}

// ---- Connections -----------------------------------------------------------------------

// The handle's own: where to connect, how long a call may wait, and the idle connections.
struct Store {
    char *conninfo;  // a copy: it may hold a password, and is wiped at close
    pid_t owner;     // the process whose connections these are
    uint64_t timeout;  // milliseconds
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

// Ends a connection, keeping errno.
void Finish(PGconn *conn)
{
    KeepErrno kept;
    PQfinish(conn);
}

// Ends every idle connection of the handle.
void DropIdle(Store *store)
{
    while (store->idleCount > 0) {
        Finish(store->idle[--store->idleCount]);
    }
}

// Ends a connection whose last pipeline did not come back. One whose server did not answer
// in time has its query cancelled, and takes the idle connections with it, which are likely
// just as stuck: the next call connects anew.
void Drop(Store *store, PGconn *conn, Waited waited)
{
    if (waited == Waited::kTimedOut) {
        Cancel(conn);
        DropIdle(store);
    }
    Finish(conn);
}

// errno for a pipeline that did not come back.
int LostErrno(Waited waited) { return waited == Waited::kTimedOut ? ETIMEDOUT : EIO; }

// Why a pipeline did not come back, for the log.
class Lost {
public:
    Lost(PGconn *conn, Waited waited, const Deadline &deadline)
    {
        if (waited == Waited::kTimedOut) {
            snprintf(text_, sizeof(text_), "no answer from the server within %llu ms",
                     static_cast<unsigned long long>(deadline.Millis()));
        } else {
            snprintf(text_, sizeof(text_), "%s", Reason(PQerrorMessage(conn)).Text());
        }
    }
    const char *Text() const { return text_; }

private:
    char text_[512];
};

// One result of a pipeline, released with its holder.
class Result {
public:
    Result() = default;
    ~Result()
    {
        KeepErrno kept;
        PQclear(result_);
    }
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
    // errno for the statement's failure: someone else holds what it needed, a text the
    // database's encoding refuses, a missing privilege, the server's disk or memory; EIO
    // for anything else.
    int Errno() const
    {
        const char *state = result_ ? PQresultErrorField(result_, PG_DIAG_SQLSTATE) : nullptr;
        std::string_view code = state ? state : "";
        struct Meaning {
            std::string_view code;
            int error;
        };
        static constexpr Meaning kMeanings[] = {
            {kLockNotAvailable, EWOULDBLOCK}, {"22021", EILSEQ}, {"22P05", EILSEQ},
            {"42501", EACCES},                {"53100", ENOSPC}, {"53200", ENOMEM},
        };
        for (const Meaning &meaning : kMeanings) {
            if (code == meaning.code) {
                return meaning.error;
            }
        }
        return EIO;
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
    // Anything but kReady: results past the failure are missing, and whether the server ran
    // those statements cannot be told.
    Waited waited = Waited::kBroken;

    bool Delivered() const { return waited == Waited::kReady; }
};

// Collects the results of count statements sent as a pipeline, then its sync: each result
// goes to keep(i, result), which takes it over.
template <typename Keep>
Waited Collect(PGconn *conn, size_t count, const Deadline &deadline, Keep keep)
{
    Waited waited = Waited::kReady;
    for (size_t i = 0; i < count; i++) {
        // A statement's result, then the null that ends it.
        PGresult *result = NextResult(conn, deadline, waited);
        if (!result) {
            return waited == Waited::kReady ? Waited::kBroken : waited;
        }
        keep(i, result);
        while (PGresult *more = NextResult(conn, deadline, waited)) {
            PQclear(more);
        }
        if (waited != Waited::kReady) {
            return waited;
        }
        if (PQstatus(conn) != CONNECTION_OK) {
            return Waited::kBroken;
        }
    }
    for (;;) {
        PGresult *result = NextResult(conn, deadline, waited);
        if (!result) {
            return waited == Waited::kReady ? Waited::kBroken : waited;
        }
        bool synced = PQresultStatus(result) == PGRES_PIPELINE_SYNC;
        PQclear(result);
        if (synced) {
            return PQstatus(conn) == CONNECTION_OK ? Waited::kReady : Waited::kBroken;
        }
    }
}

// Sends the steps as one pipeline, ended by a sync, and collects their results.
void Run(PGconn *conn, const Step *steps, size_t count, const Deadline &deadline,
         Outcome &outcome)
{
    outcome.waited = Waited::kBroken;
    for (size_t i = 0; i < count; i++) {
        const Prepared &statement = kStatements[steps[i].statement];
        if (!PQsendQueryPrepared(conn, statement.name, statement.parameters, steps[i].values,
                                 nullptr, nullptr, 0)) {
            return;
        }
    }
    if (PQpipelineSync(conn)) {
        outcome.waited = Collect(conn, count, deadline, [&](size_t i, PGresult *result) {
            outcome.results[i].Reset(result);
        });
    }
}

// Runs one plain statement text (the table's set-up) as a pipeline of its own: kReady when
// the server ran it, kBroken too when it refused it (result tells).
Waited RunText(PGconn *conn, const char *text, const Deadline &deadline, Result &result)
{
    if (!PQsendQueryParams(conn, text, 0, nullptr, nullptr, nullptr, nullptr, 0) ||
        !PQpipelineSync(conn)) {
        return Waited::kBroken;
    }
    Waited waited = Collect(conn, 1, deadline, [&](size_t, PGresult *got) { result.Reset(got); });
    return waited == Waited::kReady && !result.Ok() ? Waited::kBroken : waited;
}

// Makes the table when it is missing. An account that may not create tables can use one an
// administrator made, so the table's existence is asked first. False, after logging why,
// with errno, when it can be neither found nor made.
bool EnsureTable(PGconn *conn, const char *caller, const Deadline &deadline)
{
    auto fail = [&](const char *what, const Result &refused, Waited waited) {
        bool byServer = refused.Get() && !refused.Ok();
        Reason why(byServer ? refused.Error() : Lost(conn, waited, deadline).Text());
        LogError("%s(): Unable to %s the table: %s", caller, what, why.Text());
        errno = byServer ? refused.Errno() : LostErrno(waited);
        return false;
    };
    Result exists;
    if (Waited waited = RunText(conn, kTableExists, deadline, exists); waited != Waited::kReady) {
        return fail("look for", exists, waited);
    }
    if (exists.Rows() == 1 && exists.Value(0, 0) == "t") {
        return true;
    }
    const char *const texts[] = {"BEGIN", kTableLock, "SAVEPOINT fendralix_table"};
    for (const char *text : texts) {
        Result step;
        if (Waited waited = RunText(conn, text, deadline, step); waited != Waited::kReady) {
            return fail("create", step, waited);
        }
    }
    Result made;
    Waited waited = RunText(conn, kTableCreate[0], deadline, made);
    if (waited == Waited::kBroken && made.Refused()) {
        Result undone;
        waited = RunText(conn, "ROLLBACK TO SAVEPOINT fendralix_table", deadline, undone);
        made.Reset(nullptr);
        if (waited == Waited::kReady) {
            waited = RunText(conn, kTableCreate[1], deadline, made);
        }
    }
    if (waited == Waited::kReady) {
        made.Reset(nullptr);
        waited = RunText(conn, "COMMIT", deadline, made);
    }
    return waited == Waited::kReady || fail("create", made, waited);
}

// The connection phase's own bound, when the connection string sets connect_timeout (in
// seconds; libpq takes less than 2 as 2): milliseconds, or 0.
uint64_t ConnectTimeout(PGconn *conn)
{
    PQconninfoOption *options = PQconninfo(conn);
    uint64_t millis = 0;
    for (PQconninfoOption *option = options; option && option->keyword; option++) {
        if (strcmp(option->keyword, "connect_timeout") == 0 && option->val && *option->val) {
            long seconds = strtol(option->val, nullptr, 10);
            millis = seconds > 0 ? static_cast<uint64_t>(std::max(seconds, 2L)) * 1000 : 0;
        }
    }
    PQconninfoFree(options);
    return millis;
}

// errno for a connection that could not be made, read right after libpq failed: this
// process out of descriptors (which libpq's errno still tells), else ECONNREFUSED.
int Refusal() { return errno == EMFILE || errno == ENFILE ? errno : ECONNREFUSED; }

// Connects without blocking past the deadline; null, with errno and the reason in why, on
// failure.
PGconn *Open(Store *store, Deadline deadline, char (&why)[512])
{
    // The caller's text may be a connection string or a URI, and may set the keepalives,
    // which come before it; the client encoding is fixed after it, so that the bytes the
    // encoder writes are the bytes stored.
    char userTimeout[24];
    snprintf(userTimeout, sizeof(userTimeout), "%llu",
             static_cast<unsigned long long>(store->timeout));
    const char *keys[] = {"fallback_application_name", "keepalives", "keepalives_idle",
                          "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                          "dbname", "client_encoding", nullptr};
    const char *values[] = {"fendralix", "1", kKeepalivesIdle, kKeepalivesInterval,
                            kKeepalivesCount, userTimeout, store->conninfo, "UTF8", nullptr};
    PGconn *conn = PQconnectStartParams(keys, values, 1);
    if (!conn || PQstatus(conn) == CONNECTION_BAD) {
        // No memory, or the first attempt failed at once (no server at a local socket, say).
        int error = conn ? Refusal() : ENOMEM;
        snprintf(why, sizeof(why), "%s",
                 Reason(conn ? PQerrorMessage(conn) : "out of memory").Text());
        Finish(conn);
        errno = error;
        return nullptr;
    }
    if (uint64_t limit = ConnectTimeout(conn)) {
        deadline.Limit(limit);
    }
    // As libpq asks: poll as if it had asked to write, then as each step asks.
    PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
    while (polled != PGRES_POLLING_OK) {
        Waited waited = Waited::kBroken;
        if (polled != PGRES_POLLING_FAILED) {
            waited = WaitFor(PQsocket(conn), polled == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                             deadline);
        }
        if (waited != Waited::kReady) {
            int error = waited == Waited::kTimedOut ? ETIMEDOUT : Refusal();
            snprintf(why, sizeof(why), "%s",
                     waited == Waited::kTimedOut ? Lost(conn, waited, deadline).Text()
                                                 : Reason(PQerrorMessage(conn)).Text());
            Finish(conn);
            errno = error;
            return nullptr;
        }
        polled = PQconnectPoll(conn);
    }
    if (PQsetnonblocking(conn, 1) != 0 || !PQenterPipelineMode(conn)) {
        snprintf(why, sizeof(why), "%s", Reason(PQerrorMessage(conn)).Text());
        Finish(conn);
        errno = EIO;
        return nullptr;
    }
    PQsetNoticeProcessor(conn, Quiet, nullptr);
    return conn;
}

// A new connection, ready: non-blocking, in pipeline mode, with every statement prepared.
// Null, after logging why, with errno, on failure: ECONNREFUSED when the server cannot be
// reached or refuses the connection, ETIMEDOUT when it does not answer in time.
PGconn *Connect(Store *store, const char *caller, bool ensureTable, const Deadline &deadline)
{
    char why[512];
    PGconn *conn = Open(store, deadline, why);
    if (!conn) {
        LogError("%s(): Unable to connect to PostgreSQL: %s", caller, why);
        return nullptr;
    }
    if (ensureTable && !EnsureTable(conn, caller, deadline)) {
        Finish(conn);
        return nullptr;
    }
    bool sent = true;
    for (const Prepared &statement : kStatements) {
        sent = sent && PQsendPrepare(conn, statement.name, statement.text, statement.parameters,
                                     nullptr);
    }
    // The first refusal is the one to tell; the statements after it are skipped.
    char refused[512] = "";
    int refusal = 0;
    Waited waited = Waited::kBroken;
    if (sent && PQpipelineSync(conn)) {
        waited = Collect(conn, kStatementCount, deadline, [&](size_t, PGresult *got) {
            Result result;
            result.Reset(got);
            if (!result.Ok() && !refused[0]) {
                snprintf(refused, sizeof(refused), "%s", Reason(result.Error()).Text());
                refusal = result.Errno();
            }
        });
    }
    if (waited != Waited::kReady || refused[0]) {
        LogError("%s(): Unable to prepare the statements: %s", caller,
                 refused[0] ? refused : Lost(conn, waited, deadline).Text());
        Finish(conn);
        errno = refused[0] ? refusal : LostErrno(waited);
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
PGconn *Checkout(Db *db, const char *caller, const Deadline &deadline)
{
    Store *store = StoreOf(db);
    AdoptPool(store);
    while (store->idleCount > 0) {
        PGconn *conn = store->idle[--store->idleCount];
        if (StillGood(conn)) {
            return conn;
        }
        Finish(conn);
    }
    return Connect(store, caller, false, deadline);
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
    Finish(conn);
}

// Ends a transaction that is to write nothing, then gives the connection back (or ends it,
// when the rollback did not come back). Keeps errno.
void RollBack(Db *db, PGconn *conn, const Deadline &deadline)
{
    KeepErrno kept;
    Step step{kRollback};
    Outcome outcome;
    Run(conn, &step, 1, deadline, outcome);
    if (outcome.Delivered()) {
        Checkin(db, conn);
    } else {
        Drop(StoreOf(db), conn, outcome.waited);
    }
}

// After a pipeline about shown that did not come back: logs why as "<caller>(): Unable to
// <what> <shown>: <reason>", gives the connection up and sets errno (ETIMEDOUT or EIO).
void LoseConnection(Db *db, PGconn *conn, Waited waited, const Deadline &deadline,
                    const char *caller, const char *what, const char *shown)
{
    LogError("%s(): Unable to %s %s: %s", caller, what, shown, Lost(conn, waited, deadline).Text());
    Drop(StoreOf(db), conn, waited);
    errno = LostErrno(waited);
}

// ---- Names -----------------------------------------------------------------------------

// A name as stored: the collection and the key, each mapped, and the two for messages.
class StoredName {
public:
    StoredName() = default;
    ~StoredName()
    {
        KeepErrno kept;
        FX_FREE(block_);
    }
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
            errno = ENOMEM;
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
    HashMap *tree = Decode(body);
    int error = errno;  // EILSEQ when the body holds no object, ENOMEM
    auto *ref = static_cast<PgRef *>(FX_ALLOC(sizeof(PgRef)));
    Array *copies = ArrayCreate();
    if (tree) {
        error = ENOMEM;
    }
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
        errno = error;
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
    const char *what = create ? "create" : "lock";
    if (!db || !name) {
        errno = EINVAL;
        return nullptr;
    }
    HandleHold hold(db);
    Deadline deadline(StoreOf(db)->timeout);
    StoredName stored;
    if (!stored.Build(name, true)) {
        return nullptr;
    }
    PGconn *conn = Checkout(db, caller, deadline);
    if (!conn) {
        return nullptr;
    }
    Step lock[] = {{kBegin}, {kLock, {stored.Collection(), stored.Key()}}, {kSavepoint}};
    Step insert[] = {{kBegin}, {kBound}, {kCreate, {stored.Collection(), stored.Key()}},
                     {kSavepoint}};
    size_t count = create ? 4 : 3;
    Outcome outcome;
    Run(conn, create ? insert : lock, count, deadline, outcome);
    if (!outcome.Delivered()) {
        LoseConnection(db, conn, outcome.waited, deadline, caller, what, stored.Shown());
        return nullptr;
    }
    const Result &row = outcome.results[count - 2];
    const Result &savepoint = outcome.results[count - 1];
    if (!row.Ok() || !savepoint.Ok() || row.Rows() != 1) {
        // Held by someone else, missing, or (create) taken: not failures of the store.
        const Result &failed = row.Ok() ? savepoint : row;
        if (!failed.Ok() && !failed.Locked()) {
            LogError("%s(): Unable to %s %s: %s", caller, what, stored.Shown(),
                     Reason(failed.Error()).Text());
        }
        errno = !failed.Ok() ? failed.Errno() : create ? EEXIST : ENOENT;
        RollBack(db, conn, deadline);
        return nullptr;
    }
    PgRef *ref = create ? MakeReference(db, 1, name, stored, kNewObject, PQgetvalue(row.Get(), 0, 0))
                        : MakeReference(db, intent, name, stored, row.Value(0, 0),
                                        PQgetvalue(row.Get(), 0, 1));
    if (!ref) {
        RollBack(db, conn, deadline);
        return nullptr;
    }
    ref->conn = conn;
    hold.KeepFor(&ref->base);
    return &ref->base;
}

DbRef *PgLock(Db *db, int intent, Array *name) { return Take(db, intent, name, false); }

DbRef *PgCreate(Db *db, Array *name) { return Take(db, 1, name, true); }

// What ends the transaction of a held reference: its write (DbUnlock) or the removal of its
// row (DbDeleteRef).
enum class Ending { kWrite, kRemove };

const char *CallerOf(Ending ending)
{
    return ending == Ending::kWrite ? "DbUnlock" : "DbDeleteRef";
}

// Logs why the ending failed.
void LogEnding(Ending ending, const char *shown, const char *reason)
{
    if (ending == Ending::kWrite) {
        LogError("DbUnlock(): Unable to write %s back: %s", shown, reason);
    } else {
        LogError("DbDeleteRef(): Unable to delete %s: %s", shown, reason);
    }
}

// After the transaction of a reference ended without its write or removal: locks the row
// again, on a connection of the pool, provided nobody has written it since (it holds the text
// read at lock time, or the one the lost commit was to store). False, after logging why, with
// errno, otherwise: ESTALE when someone else wrote it, ENOENT when the row is gone (which a
// removal, whose lost commit may have made it so, does not log).
bool Relock(Db *db, PgRef *ref, const Deadline &deadline, Ending ending)
{
    const char *caller = CallerOf(ending);
    PGconn *conn = Checkout(db, caller, deadline);
    if (!conn) {
        return false;
    }
    Step steps[] = {{kBegin}, {kLock, {ref->collection, ref->key}}, {kSavepoint}};
    Outcome outcome;
    Run(conn, steps, 3, deadline, outcome);
    if (!outcome.Delivered()) {
        LoseConnection(db, conn, outcome.waited, deadline, caller, "lock again", ref->shown);
        return false;
    }
    const Result &row = outcome.results[1];
    const Result &savepoint = outcome.results[2];
    if (!row.Ok() || !savepoint.Ok() || row.Rows() != 1) {
        const Result &failed = row.Ok() ? savepoint : row;
        if (!failed.Ok() || ending == Ending::kWrite) {
            LogError("%s(): Unable to lock %s again: %s", caller, ref->shown,
                     failed.Ok() ? "it was deleted" : Reason(failed.Error()).Text());
        }
        errno = failed.Ok() ? ENOENT : failed.Errno();
        RollBack(db, conn, deadline);
        return false;
    }
    std::string_view body = row.Value(0, 0);
    bool ours = body == std::string_view(ref->stored, ref->storedSize) ||
                (ref->attempted && body == std::string_view(ref->attempted, ref->attemptedSize));
    char *copy = nullptr;
    size_t size = 0;
    if (!ours || !(copy = Copy(body, &size))) {
        if (!ours) {
            LogEnding(ending, ref->shown,
                      "another writer changed it since the connection was lost");
        }
        errno = ours ? ENOMEM : ESTALE;
        RollBack(db, conn, deadline);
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
// pool when still good), and body, when given, is what a commit whose outcome is unknown
// was to store.
void Ended(Db *db, PgRef *ref, const std::string_view *body, Waited waited)
{
    KeepErrno kept;
    if (body) {
        FX_FREE(ref->attempted);
        ref->attempted = Copy(*body, &ref->attemptedSize);
    }
    if (waited == Waited::kReady && PQstatus(ref->conn) == CONNECTION_OK) {
        Checkin(db, ref->conn);
    } else {
        Drop(StoreOf(db), ref->conn, waited);
    }
    ref->conn = nullptr;
}

// Ends the transaction of a held reference with its write or the removal of its row, and
// commits: 1, and the reference is released; else 0, after logging why, with errno, and the
// reference kept as Db.h says of failed unlocks.
int End(Db *db, DbRef *base, Ending ending)
{
    PgRef *ref = AsPg(base);
    pthread_mutex_lock(&db->lock);  // given back, with the reference's, by ReleaseHandle
    Deadline deadline(StoreOf(db)->timeout);
    char reason[512] = "out of memory";
    int error = ENOMEM;
    auto fail = [&] {
        LogEnding(ending, ref->shown, reason);
        ReleaseHandle(db, base);
        errno = error;
        return 0;
    };
    auto done = [&] {
        ReleaseHandle(db, base);
        FreeReference(ref);
        return 1;
    };
    bool removing = ending == Ending::kRemove;
    Text text;
    if (!removing && (!Encode(base->json, text) || !text.Append('\0'))) {
        return fail();
    }
    if (!ref->conn && !Relock(db, ref, deadline, ending)) {
        if (removing && errno == ENOENT) {
            return done();  // gone: by the commit that was lost, or by a DbDelete since
        }
        ReleaseHandle(db, base);
        return 0;
    }
    std::string_view body = removing ? std::string_view()
                                     : std::string_view(text.Data(), text.Size() - 1);
    bool unchanged = !removing && body == std::string_view(ref->stored, ref->storedSize);
    Step steps[] = {removing    ? Step{kDelete, {ref->collection, ref->key}}
                    : unchanged ? Step{kTouch, {ref->collection, ref->key}}
                                : Step{kWrite, {ref->collection, ref->key, text.Data()}},
                    {kCommit}};
    Outcome outcome;
    Run(ref->conn, steps, 2, deadline, outcome);
    const Result &write = outcome.results[0];
    const Result &commit = outcome.results[1];
    if (write.Ok() && commit.Ok() && strcmp(PQcmdStatus(commit.Get()), "COMMIT") == 0) {
        Checkin(db, ref->conn);  // ended instead when the connection broke right after
        return done();
    }
    if (write.Refused() && outcome.Delivered() && PQstatus(ref->conn) == CONNECTION_OK) {
        // Refused: undone to the savepoint taken at lock time, so the row stays locked for a
        // retry.
        snprintf(reason, sizeof(reason), "%s", Reason(write.Error()).Text());
        error = write.Errno();
        Step undo{kRollbackToSavepoint};
        Outcome undone;
        Run(ref->conn, &undo, 1, deadline, undone);
        if (!undone.Delivered() || !undone.results[0].Ok()) {
            Ended(db, ref, nullptr, undone.waited);
        }
        return fail();
    }
    if (!commit.Get()) {
        // The connection broke or the server did not answer in time: the transaction ends
        // with the connection, and may have committed before it went.
        snprintf(reason, sizeof(reason), "%s", Lost(ref->conn, outcome.waited, deadline).Text());
        error = LostErrno(outcome.waited);
        Ended(db, ref, write.Refused() || removing ? nullptr : &body, outcome.waited);
        return fail();
    }
    // The commit was refused: the transaction, and the row lock with it, is gone.
    snprintf(reason, sizeof(reason), "%s",
             commit.Ok() ? "the transaction was rolled back" : Reason(commit.Error()).Text());
    error = commit.Ok() ? EIO : commit.Errno();
    Ended(db, ref, nullptr, outcome.waited);
    return fail();
}

int PgUnlock(Db *db, DbRef *base)
{
    if (!db || !base) {
        errno = EBADF;
        return 0;
    }
    return End(db, base, Ending::kWrite);
}

int PgRemoveRef(Db *db, DbRef *base)
{
    if (!db || !base) {
        errno = EBADF;
        return 0;
    }
    return End(db, base, Ending::kRemove);
}

void PgDiscard(Db *db, DbRef *base)
{
    if (!db || !base) {
        return;
    }
    PgRef *ref = AsPg(base);
    pthread_mutex_lock(&db->lock);
    if (ref->conn) {
        RollBack(db, ref->conn, Deadline(StoreOf(db)->timeout));
    }
    ReleaseHandle(db, base);
    FreeReference(ref);
}

// ---- Single statements -----------------------------------------------------------------

// Runs the steps about name on a connection of the pool, the one at main saying what was
// found; false, after logging why (unless someone else merely holds the row), with errno,
// when it fails.
bool RunAbout(Db *db, const char *caller, const Step *steps, size_t count, size_t main,
              const StoredName &stored, Outcome &outcome)
{
    Deadline deadline(StoreOf(db)->timeout);
    PGconn *conn = Checkout(db, caller, deadline);
    if (!conn) {
        return false;
    }
    Run(conn, steps, count, deadline, outcome);
    const Result &result = outcome.results[main];
    if (!outcome.Delivered()) {
        LoseConnection(db, conn, outcome.waited, deadline, caller, "reach the store for",
                       stored.Shown());
        return false;
    }
    if (PQtransactionStatus(conn) == PQTRANS_IDLE) {
        Checkin(db, conn);
    } else {
        RollBack(db, conn, deadline);  // a transaction the failure left open
    }
    if (!result.Ok()) {
        if (!result.Locked()) {
            LogError("%s(): Unable to query %s: %s", caller, stored.Shown(),
                     Reason(result.Error()).Text());
        }
        errno = result.Errno();
        return false;
    }
    return true;
}

Array *PgList(Db *db, Array *name)
{
    if (!db || !name) {
        errno = EINVAL;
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
    if (!list) {
        errno = ENOMEM;
    }
    return list;
}

// Runs the statement about the object of name, bounded in a transaction of its own when it
// may have to wait for a holder: false, with errno, when there is no object (an empty name:
// EINVAL), or the statement fails.
bool RunAboutObject(Db *db, Array *name, const char *caller, Statement statement, bool bounded,
                    Outcome &outcome)
{
    if (!db || !name || ArraySize(name) == 0) {
        errno = EINVAL;
        return false;
    }
    HandleLock guard(db);
    StoredName stored;
    if (!stored.Build(name, true)) {
        return false;
    }
    Step single{statement, {stored.Collection(), stored.Key()}};
    Step steps[] = {{kBegin}, {kBound}, single, {kCommit}};
    if (!bounded) {
        return RunAbout(db, caller, &single, 1, 0, stored, outcome);
    }
    if (!RunAbout(db, caller, steps, 4, 2, stored, outcome)) {
        return false;
    }
    if (!outcome.results[3].Ok()) {
        errno = outcome.results[3].Errno();
        return false;
    }
    return true;
}

int PgExists(Db *db, Array *name)
{
    Outcome outcome;
    if (!RunAboutObject(db, name, "DbExists", kExists, false, outcome)) {
        return 0;
    }
    if (outcome.results[0].Rows() == 0) {
        errno = ENOENT;
        return 0;
    }
    return 1;
}

int PgRemove(Db *db, Array *name)
{
    Outcome outcome;
    if (!RunAboutObject(db, name, "DbDelete", kDelete, true, outcome)) {
        return 0;
    }
    if (strcmp(PQcmdTuples(outcome.results[2].Get()), "1") != 0) {
        errno = ENOENT;
        return 0;
    }
    return 1;
}

void FreeStore(Store *store)
{
    if (!store) {
        return;
    }
    KeepErrno kept;
    AdoptPool(store);
    DropIdle(store);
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

// Whether conninfo is one libpq cannot read, logging why: a text it takes as a connection
// string (a URI, or one with an "="), which it cannot parse. Anything else is a database
// name.
bool Unreadable(const char *conninfo)
{
    std::string_view text(conninfo);
    if (!text.starts_with("postgresql://") && !text.starts_with("postgres://") &&
        text.find('=') == std::string_view::npos) {
        return false;
    }
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo, &error);
    if (!options) {
        LogError("DbOpenPostgres(): Unable to read the connection string: %s",
                 Reason(error ? error : "out of memory").Text());
    }
    PQconninfoFree(options);
    PQfreemem(error);
    return options == nullptr;
}

}  // namespace

extern "C" {

Db *DbOpenPostgres(const char *conninfo, size_t cache)
{
    (void)cache;  // sets no limit; DbMaxCacheSet does
    if (!conninfo || Unreadable(conninfo)) {
        errno = EINVAL;
        return nullptr;
    }
    auto *db = static_cast<Db *>(FX_ALLOC(sizeof(Db)));
    auto *store = static_cast<Store *>(FX_ALLOC(sizeof(Store)));
    if (store) {
        store->conninfo = StrDuplicate(conninfo);
        store->owner = getpid();
        store->timeout = kDefaultTimeout;
    }
    if (!db || !store || !store->conninfo) {
        FreeStore(store);
        FX_FREE(db);
        errno = ENOMEM;
        return nullptr;
    }
    PGconn *first = Connect(store, "DbOpenPostgres", true, Deadline(store->timeout));
    if (!first) {
        FreeStore(store);
        FX_FREE(db);
        return nullptr;
    }
    store->idle[store->idleCount++] = first;
    DbInit(db);
    db->operations = {PgLock, PgCreate, PgList, PgUnlock, PgRemove, PgExists, PgClose};
    db->discard = PgDiscard;
    db->removeRef = PgRemoveRef;
    db->backend = store;
    return db;
}

int DbPostgresTimeoutSet(Db *db, uint64_t millis)
{
    if (!db) {
        errno = EBADF;
        return 0;
    }
    if (db->operations.lock != PgLock || millis == 0) {
        errno = EINVAL;
        return 0;
    }
    HandleLock guard(db);
    StoreOf(db)->timeout = millis;
    return 1;
}

}  // extern "C"
