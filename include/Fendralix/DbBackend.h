/* Fendralix: what a database storage engine is written against. Applications include Db.h;
 * this header is for those who add an engine beside the flat files (DbOpen) and PostgreSQL
 * (DbOpenPostgres), both of which are built on it and on the other public headers alone.
 *
 * An engine is an open function and a table of operations. The open function allocates a
 * Db, prepares it with DbInit, fills operations (and discard, and backend with its own data)
 * and returns it; from then on every entry point of Db.h checks its arguments and calls the
 * matching operation, and DbClose calls close (when there is one), empties the cache and
 * releases the handle. The records' fields come first in the order below; fields an engine
 * of an older layout does not know follow them, and DbInit and DbRefInit set them.
 *
 * The contract the operations keep:
 *
 * - A name is an Array of components, outermost first, none of them null (the engine
 *   refuses a null one). Names mean the same on every engine: each "." of a component is
 *   taken as "-" and each "/" as "_", so (users, a.b) and (users, a-b) are one object and a
 *   listing returns the components so mapped. Anything else in a component is data: never
 *   part of a path outside the store, of SQL text, or of a command.
 * - lock (handle, intent, name) returns a new reference made ready with DbRefInit and then
 *   filled: json the object's tree, name copies of the components (StringArrayAppend),
 *   intent as given, timestamp the stored copy's modification time. It fails at once (null)
 *   when anyone else, in this process or another, holds the object: it never waits for a
 *   holder. create (handle, name) does the same for a new object whose tree is an empty
 *   object, and fails when the name is taken.
 * - Every operation takes the handle's lock (a recursive mutex) for its own duration. lock
 *   and create return still holding one count of it for the reference, and set
 *   holdsHandle; unlock gives that count back whether it succeeds or fails (clearing
 *   holdsHandle), so no thread stays blocked behind a reference that could not be written.
 * - unlock (handle, reference) writes the tree back and, on success, releases everything the
 *   reference owns and the reference itself: 1. On failure it returns 0, logs why at LOG_ERR
 *   and keeps the reference, which still keeps the object from everyone else where the
 *   engine can (the caller retries with DbUnlock or gives up with DbRefDiscard). The stored
 *   object is then its old or its new content, never a mixture.
 * - discard (handle, reference) releases a reference without writing, gives back the count
 *   of the handle's lock it still holds, and frees the object for others. May be null, and
 *   DbRefDiscard then does nothing.
 * - removeRef (handle, reference) removes the object the reference holds before it lets go
 *   of it, so that nobody can lock or write the object in between, and then releases the
 *   reference as a successful unlock does: 1. It gives back the handle's lock as unlock
 *   does, and fails as unlock does: 0, logged at LOG_ERR, the reference kept (and the
 *   object with it, where the engine can) for a retry, a DbUnlock or a DbRefDiscard, the
 *   object still stored. An object someone removed meanwhile without its lock (DbDelete)
 *   is gone as asked: 1. May be null, and DbDeleteRef then fails with ENOTSUP, the
 *   reference untouched.
 * - list (handle, name) returns a new Array of owned strings (DbListFree releases it) naming
 *   the objects directly in the collection, or null; remove and exists are booleans.
 * - close (handle) releases the engine's own resources; may be null. It does not free the
 *   handle, which the core does.
 *
 * An engine that needs more per reference than DbRef holds allocates a larger block that
 * begins with a DbRef and casts; the core never allocates, copies or sizes a reference. The
 * cache fields belong to the core: an engine leaves them alone, and DbRefInit prepares the
 * list links. */
#ifndef FENDRALIX_DBBACKEND_H
#define FENDRALIX_DBBACKEND_H

#include <Fendralix/Api.h>
#include <Fendralix/Db.h>

#include <pthread.h>
#include <stdint.h>

FX_BEGIN_DECLS

typedef struct Stream Stream;

/* What an engine does; the core checks each slot before calling it. */
typedef struct DbOperations {
    DbRef *(*lock)(Db *db, int intent, Array *name);
    DbRef *(*create)(Db *db, Array *name);
    Array *(*list)(Db *db, Array *name);
    int (*unlock)(Db *db, DbRef *ref);
    int (*remove)(Db *db, Array *name); /* DbDelete */
    int (*exists)(Db *db, Array *name);
    void (*close)(Db *db); /* may be null */
} DbOperations;

struct Db {
    pthread_mutex_t lock; /* recursive; see the contract above */
    uint64_t cacheTotal;  /* the sum of the sizes of the cached references */
    uint64_t cacheMax;    /* 0: no limit in force */
    HashMap *cache;       /* cache key -> reference; null until a limit is first set */
    DbRef *newest;        /* the ends of the cache list */
    DbRef *oldest;
    DbOperations operations;
    void *backend; /* the engine's own */
    /* Beyond the first layout: */
    void (*discard)(Db *db, DbRef *ref);   /* may be null */
    int (*removeRef)(Db *db, DbRef *ref); /* DbDeleteRef; may be null */
};

struct DbRef {
    HashMap *json;      /* the object's tree, owned */
    uint64_t timestamp; /* milliseconds: the stored copy's modification time */
    uint64_t size;      /* counted against the cache total */
    Array *name;        /* owned copies of the components */
    DbRef *previous;    /* towards the oldest end of the cache list */
    DbRef *next;        /* towards the newest end */
    int intent;         /* as given to DbLockIntent; 1 for DbLock and DbCreate */
    Stream *stream;     /* the engine's, when it reads through a Stream; may stay null */
    int descriptor;     /* the engine's, when a file carries the lock */
    /* Beyond the first layout: */
    int holdsHandle; /* 1 while the reference holds a count of the handle's lock */
};

/* Prepares a handle an engine allocated: the recursive mutex, no cache limit, an empty cache,
 * no discard and no removeRef. Call it before filling the operations. Null does nothing. */
FX_API void DbInit(Db *db);
/* Prepares a reference an engine allocated, to be linked at the newest end of the cache
 * list: no tree, no name, size 0, the time stamp now, holdsHandle 0; intent, stream and
 * descriptor are left to the engine. Either null does nothing. */
FX_API void DbRefInit(Db *db, DbRef *ref);

FX_END_DECLS

#endif
