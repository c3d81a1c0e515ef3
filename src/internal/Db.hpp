// The database handle, the locked-object record and the table a storage engine fills.
// Internal: the one engine lives inside the library (src/Db/Flat.cpp), so these layouts stay
// free to change and no application can break the handle's locking rules from outside.
#pragma once

#include <Fendralix/Db.h>

#include <cstdint>
#include <pthread.h>

namespace fendralix::internal {

// What an engine does; the core checks every slot before it calls one. lock and create
// return a reference made with DbRefInit and keep the handle's mutex held for it; unlock
// writes the reference back and releases it and that hold. Every operation takes the mutex
// for its own duration as well.
struct DbOperations {
    DbRef *(*lock)(Db *db, int intent, Array *name);
    DbRef *(*create)(Db *db, Array *name);
    Array *(*list)(Db *db, Array *name);
    int (*unlock)(Db *db, DbRef *ref);
    int (*remove)(Db *db, Array *name);
    int (*exists)(Db *db, Array *name);
    void (*close)(Db *db);  // may be null
    void (*discard)(Db *db, DbRef *ref);
};

}  // namespace fendralix::internal

struct Db {
    pthread_mutex_t lock;  // recursive
    uint64_t cacheTotal;   // sum of the sizes of the cached references
    uint64_t cacheMax;     // 0: no limit in force
    HashMap *cache;        // cache key -> reference; null until a limit is first set
    DbRef *newest;         // ends of the cache list
    DbRef *oldest;
    fendralix::internal::DbOperations operations;
    void *backend;         // the engine's own (the flat engine: the root path, borrowed)
};

struct DbRef {
    HashMap *json;       // owned
    uint64_t timestamp;  // milliseconds: the stored copy's modification time
    uint64_t size;       // counted against the cache total
    Array *name;         // owned copies of the components
    DbRef *previous;     // towards the oldest end of the cache list
    DbRef *next;         // towards the newest end
    int intent;
    int descriptor;      // the open object file, which carries the record lock
    // Whether this reference still holds a count of the handle's mutex: from a successful
    // lock or create until its unlock succeeds or fails.
    bool holdsHandle;
    // The flat engine's: the object file's path (for messages), the directory holding it
    // and the file's name within it (for the sidecars), and the file's content as read at
    // lock time, while it is known to be unchanged (an unlock rewrites only what differs).
    char *path;
    int directory;
    const char *fileName;  // points into path
    char *stored;
    size_t storedSize;
    bool storedKnown;
};

namespace fendralix::internal {

// Prepares a handle made by an engine: the recursive mutex and an empty cache. Returns
// false when the mutex cannot be made. Null does nothing.
bool DbInit(Db *db);
// Prepares a new reference to be linked at the newest end of the cache list: no tree, no
// name, size 0, time stamp now, no file. Either null does nothing.
void DbRefInit(Db *db, DbRef *ref);

}  // namespace fendralix::internal
