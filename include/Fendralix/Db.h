/* Fendralix: a JSON document database, one locked object at a time, on flat files or in
 * PostgreSQL.
 *
 * A database stores JSON objects (bare HashMaps of JsonValue, Json.h) under names: ordered
 * lists of text components, outermost first, such as a collection and a key. A caller locks
 * an object by name and gets a DbRef; it reads and changes the object's tree through DbJson
 * or replaces it with DbJsonSet, and DbUnlock writes the tree back and releases the
 * reference. Every operation has a variadic form, which takes count and then count
 * components, and an ...Args form, which takes the components as an Array of texts.
 *
 * Names mean the same on every engine: each "." of a component is taken as "-" and each "/"
 * as "_", so (users, a.b) and (users, a-b) are one object, and listings return the
 * components so mapped. Two engines store objects (DbBackend.h tells how to write more):
 *
 * The flat engine keeps a directory tree under a root R (DbOpen):
 *
 * - Every component is mapped by turning each "." into "-" and each "/" into "_"; nothing
 *   else is changed, so no component can name a parent directory or leave R. (users,
 *   alice.smith) under the root data is the file data/users/alice-smith.json; (users, a.b)
 *   and (users, a-b) are the same object. The empty name (no components) stands for R
 *   itself: listing it lists R, exists tells whether R exists, lock and create fail, and
 *   delete removes R when R is an empty directory.
 * - Every component but the last is a directory, made with mode 0750 (less the umask) when
 *   an object is created; object files get 0666 less the umask.
 * - An object file holds one JSON object, written compactly ("{}" for a new object). When
 *   reading, any text the decoder accepts will do, pretty-printed included; text after the
 *   object is ignored and goes at the next write.
 * - A locked object's file carries an exclusive record lock over the whole file (F_WRLCK,
 *   SEEK_SET, start 0, length 0), asked for without waiting. It is an open file description
 *   lock (F_OFD_SETLK): it conflicts with classic fcntl locks other programs take on the
 *   file, a second DbLock of an object already locked in this process fails just as one
 *   held by another process does, and nothing but the reference's own end releases it.
 * - DbList lists the entries of a collection's directory whose names are longer than
 *   ".json" and end in it, suffix cut off, in directory order.
 *
 * The PostgreSQL engine (DbOpenPostgres) keeps every object as one row of the table
 * fendralix_objects (made when missing, in the first schema of the search path): collection
 * is the name's components but the last, each followed by "/" ("users/"; "" for a
 * one-component name), key the last one, body the compact JSON text exactly as encoded, and
 * modified the time of the last unlock. Names and objects travel as parameters of fixed
 * statements only. Any number of processes on any number of machines may share it:
 *
 * - DbLock begins a transaction on a connection of its own and locks the row (SELECT ... FOR
 *   UPDATE NOWAIT): held by anyone anywhere, the lock fails at once. DbCreate inserts the row
 *   in such a transaction, so the new object exists for others from its first DbUnlock, and a
 *   DbRefDiscard of it leaves nothing. DbUnlock writes the row and commits, and returns 1 only
 *   when the commit succeeded: durability is the server's (synchronous_commit). A process
 *   that dies holding objects frees them, since the server ends its transactions; a machine
 *   that vanishes frees them once the server sees its connection is dead (TCP keepalives).
 * - DbDelete of an object someone holds fails (0), even when the caller holds it (DbDeleteRef
 *   deletes a held row), and so does a DbCreate racing another creator of the name; neither
 *   waits longer than a millisecond.
 * - DbList of a collection without objects is null, as for a missing directory.
 * - Each handle keeps up to four idle connections and replaces any that broke. A child
 *   process that uses a handle its parent opened makes connections of its own.
 * - No call waits for the server longer than the handle's timeout (10 s, DbPostgresTimeoutSet):
 *   connections are non-blocking and every wait is polled against the call's deadline. Every
 *   connection carries TCP keepalives (idle 10 s, every 5 s, 3 probes; the connection string
 *   may set others) and a tcp_user_timeout of the handle's timeout.
 * - Texts the database's encoding refuses (bytes that are not UTF-8, in a name or an object)
 *   make the call fail with the server's message.
 *
 * What the database promises (the flat engine):
 *
 * - An object is rewritten atomically: a process killed at any instant of DbUnlock (or a
 *   failing write, fsync or full disk, or a power loss, on a file system that keeps what
 *   fsync reported as written) leaves the object readable as its old or its new content,
 *   never empty, short or mixed.
 * - Durability at unlock: when DbUnlock returns 1 the new content has been synced to the
 *   disk (fdatasync: the modification time may lag behind after a power loss), in the object
 *   file or at least in the sidecar's record of it (see below), and so has every directory
 *   entry it depends on. When it returns 0 nothing was written: a full disk or quota is met
 *   before anything is committed. DbCreate makes the new object's name (and any directories
 *   it made) durable before it returns.
 * - Per-object locks between processes and between handles: while one reference holds an
 *   object, every other DbLock or DbCreate of it fails at once, in this process or another.
 * - Threads: each handle has one recursive mutex. DbLock and DbCreate return holding it and
 *   the reference's DbUnlock releases it, so while one thread holds any reference of a
 *   handle, other threads calling into that handle wait (DbExists and DbList included); the
 *   holding thread may call anything and lock further objects. Unlock a reference on the
 *   thread that locked it.
 *
 * How the rewrite is made safe. The object file keeps its inode, since the record locks of
 * every process live on it, and is rewritten in place; a sidecar beside it, "<file>.new"
 * (alice-smith.json.new), covers the rewrite. The sidecar is made with the object (or at the
 * first rewrite of a file another program made) with the object's permissions, and then
 * kept, empty between rewrites, which costs no data block. DbUnlock encodes the tree into
 * memory and compares it with the file's text as DbLock read it: an unchanged object is only
 * touched (its time updated) and made durable. Otherwise, when the text grows, room for the
 * file's new length is reserved (allocated past its end with fallocate, or else by writing
 * the new bytes past it, which readers ignore), so that a full disk or quota (ENOSPC,
 * EDQUOT) fails the unlock before anything is committed. Then the bytes from the first that
 * differs (to the last that differs, when the length stays) are written to the sidecar
 * behind a header naming the file's inode, the new length, the offset and a digest of the
 * whole new text, and the sidecar is fdatasynced: from here the new content is committed.
 * The bytes are then written over the object file at their offset, the file is cut to the
 * new length and fdatasynced, and the sidecar is emptied again, which needs no sync. A
 * rewrite so costs two flushes. The first through a sidecar whose name is not known to be
 * durable fsyncs the directory before it commits; the sidecar's extended attribute
 * "user.fendralix.named", holding the object file's inode number, records that it is (where
 * a file system keeps no such attributes, the idle sidecar holds the mark "idle <inode> 1"
 * instead, as every idle sidecar did in an earlier layout). Whoever next locks the object
 * (only a record-lock holder ever touches sidecars) and finds a record in it applies it to
 * the text the file holds and completes the rewrite when the result has the recorded digest
 * (and the record names this very file), and removes the sidecar otherwise: a record that a
 * crash tore, or mixed with what it was written over, never has it, and was never committed.
 * A DbUnlock that fails has committed nothing. One whose object file cannot be completed
 * after the commit (an I/O error) returns 1 all the same, since the new content is
 * committed, after logging why: the record stays for the next DbLock, which fails with that
 * error (EIO) for as long as it cannot complete it. "<file>.tmp", where an earlier layout
 * staged its sidecars, was never committed and is removed when found. Neither name ends in
 * ".json", so listings never show them, and DbDelete removes both with the object. DbCreate
 * writes "{}" to a temporary file in the collection directory (".create-<pid>-<n>.tmp"),
 * record-locks and fsyncs it and then link()s it into place, which refuses an existing name:
 * two creators racing never truncate each other's object, and a crash never leaves an empty
 * object file (at worst such a temporary file, which nothing lists or reads).
 *
 * What it does not promise:
 *
 * - No transactions over several objects: each object is written at its own unlock.
 * - A program that reads an object file without taking the record lock can see a rewrite in
 *   progress, and one that finds an interrupted rewrite (a sidecar beside a damaged file)
 *   does not know to complete it; only the next DbLock does.
 * - DbDelete and DbExists take no record lock (another process may delete a locked object;
 *   the holder's unlock then writes to the deleted file). DbDeleteRef removes the object
 *   under its lock.
 * - Nothing is cached: every lock reads and decodes the whole file, and every unlock encodes
 *   the whole tree. DbMaxCacheSet keeps the cache bookkeeping but no object ever enters it.
 * - Two files per object: its sidecar stays beside it (empty, an inode and a directory entry
 *   but no data block), and a collection directory holds two entries for each object.
 * - Other programs that write object files should hold the record lock while they do. One
 *   that rewrites a file whose rewrite a crash interrupted, before the next DbLock of it
 *   has completed that rewrite, may see its own replaced by it.
 *
 * Failed unlocks. A DbUnlock that returns 0 has logged why at LOG_ERR (the object's name or
 * path and the system's or the server's error text) and left the stored object as its old
 * or its new content, never a mixture. The handle's mutex the reference held is released
 * (the reference no longer counts on it). Call DbUnlock again to retry, with the tree as it
 * is then; or give up with DbRefDiscard, which releases the reference without writing.
 * Either may be called from any thread once an unlock has failed.
 *
 * - Flat files: nothing was committed, and the stored object is the old one, readable as
 *   before. The reference keeps its tree, file and record lock, so no one else can take the
 *   object.
 * - PostgreSQL, a write the server refused (its transaction alive): the write is undone to a
 *   savepoint taken right after the row lock, so the reference keeps the row locked and the
 *   stored object is the old one; a retry writes again, DbRefDiscard rolls back.
 * - PostgreSQL, the transaction gone (a connection lost, EIO, or a server that did not answer
 *   in time, ETIMEDOUT; a server restarted, a commit refused): the row lock went with it, and
 *   the object is the old one, or the new one when the commit went through before the
 *   connection broke (a server that stopped answering may still run it when it resumes: the
 *   outcome of an unlock failing with EIO or ETIMEDOUT is unknown until a retry settles it).
 *   A retry connects, locks the row again (EWOULDBLOCK while the old transaction still holds
 *   it) and writes only when the row holds the text read at DbLock or the one the lost commit
 *   carried, that is, when nobody wrote it meanwhile; otherwise it fails with ESTALE and says
 *   so, and DbRefDiscard is left. DbRefDiscard only releases the reference.
 *
 * A DbDeleteRef that returns 0 leaves the reference in the same way (logged as "DbDeleteRef():
 * Unable to delete ..."), the object still stored, and takes the same calls after it: a
 * retry, DbUnlock, DbRefDiscard. Flat files: the object file, its lock and its content are
 * as they were (its sidecar, idle while it is held, may be gone, which the next rewrite
 * mends). PostgreSQL: a refused delete is undone to the savepoint, the row still locked; with
 * the transaction gone, whether the delete was committed is unknown until a retry settles
 * it: the retry locks the row again and deletes it only when nobody wrote it meanwhile
 * (ESTALE otherwise), and returns 1 when the row is gone already.
 *
 * What a failure tells. Every function that fails sets errno, to values both engines agree
 * on, so that a caller can tell a missing object from a held one from a broken store:
 *
 * - ENOENT: no such object (DbLock, DbDelete, and the 0 of DbExists) or collection (DbList;
 *   on PostgreSQL also one without objects).
 * - EWOULDBLOCK (the value of EAGAIN): someone else holds the object (DbLock; on PostgreSQL
 *   also DbDelete, DbCreate racing another creator of the name, and the retry of a
 *   DbUnlock or DbDeleteRef whose transaction the server has not yet ended).
 * - EEXIST: DbCreate of a name that is taken.
 * - EILSEQ: what is stored under the name is not a JSON object (DbLock: malformed text,
 *   another JSON value, an empty file, a directory or other special file in the object's
 *   place), or a text the database's encoding refuses (PostgreSQL).
 * - EBADF: a null handle or reference; EINVAL: a null name or component, a count of 0 for
 *   DbExists and DbList, the empty name for DbLock and DbCreate. Nothing is touched.
 * - ENOMEM: memory ran out.
 * - PostgreSQL: ECONNREFUSED when no connection can be made (the server is down, or refuses
 *   it; EMFILE or ENFILE when this process has no descriptor left for it); ETIMEDOUT when
 *   the server does not answer within the handle's timeout (10 s, see DbPostgresTimeoutSet;
 *   every wait is bounded, connecting included, though a host name is resolved before the
 *   clock starts): the query is cancelled, the connection dropped with the idle ones, and
 *   the next call connects anew; EIO when a connection fails during the call or the server
 *   refuses a statement for a reason of its own (EACCES for a missing privilege, ENOSPC for
 *   its full disk); ESTALE, see Failed unlocks.
 * - Flat files: the system's errno of the failing call, such as EACCES or EROFS for a store
 *   this process may not write, EMFILE or ENFILE when descriptors run out, ENOSPC or EDQUOT
 *   for a full disk or quota, EIO, ENAMETOOLONG.
 *
 * So DbExists's 0 means "no" only with ENOENT, and DbList's null is never a shorter list: a
 * listing that cannot be read whole is null. A successful call may change errno. */
#ifndef FENDRALIX_DB_H
#define FENDRALIX_DB_H

#include <Fendralix/Api.h>

#include <stddef.h>
#include <stdint.h>

FX_BEGIN_DECLS

typedef struct Array Array;
typedef struct HashMap HashMap;

/* A database handle, made by DbOpen and ended by DbClose. */
typedef struct Db Db;
/* One locked object, made by DbLock or DbCreate and ended by DbUnlock or DbRefDiscard. */
typedef struct DbRef DbRef;

/* Opens the flat-file database under root, which is kept, not copied: the caller keeps the
 * text alive and unchanged until DbClose. Touches no file: root need not exist yet (DbCreate
 * makes it). cache sets no limit (see DbMaxCacheSet). Null for a null root (EINVAL) or when
 * memory is exhausted (ENOMEM). */
FX_API Db *DbOpen(const char *root, size_t cache);
/* Opens the PostgreSQL store that conninfo (a libpq connection string, key=value pairs or a
 * postgresql:// URI) reaches: connects, and makes the table fendralix_objects when it is
 * missing. The text is copied. cache sets no limit (see DbMaxCacheSet). Null, after logging
 * why (the server's message; never conninfo, which may hold a password), with errno, when
 * conninfo is null or malformed (EINVAL), the server cannot be reached (ECONNREFUSED) or does
 * not answer within 10 s or the connect_timeout conninfo sets (ETIMEDOUT), or the table can be
 * neither found nor made (EACCES, EIO). */
FX_API Db *DbOpenPostgres(const char *conninfo, size_t cache);
/* Sets how long each later call on a PostgreSQL handle may wait for the server, in
 * milliseconds (10000 when the handle is opened), and the tcp_user_timeout of the
 * connections it makes from then on: 1, or 0 with EBADF for a null handle, EINVAL for 0 or
 * a handle of another engine. */
FX_API int DbPostgresTimeoutSet(Db *db, uint64_t millis);
/* The open function of an LMDB engine, which this library does not contain: logs "LMDB
 * support is not enabled. Please compile with --use-lmdb" at LOG_ERR and returns null. */
FX_API Db *DbOpenLMDB(const char *root, size_t cache);
/* 1 when location reads as a PostgreSQL connection string rather than a directory, for a
 * program that takes either in one setting: it begins with "postgresql://" or "postgres://"
 * (a URI), or with a keyword of letters and underscores followed by "=", spaces allowed
 * before it ("host=db1 dbname=app", "dbname = app"). Anything else, null included, is 0: a
 * directory, and "./host=x" names a directory that would otherwise read as a connection
 * string. */
FX_API int DbIsConnectionString(const char *location);
/* Ends the handle; every reference must have been unlocked or discarded. Null does
 * nothing. */
FX_API void DbClose(Db *db);
/* Sets the cache limit; 0 evicts everything cached. Null does nothing. */
FX_API void DbMaxCacheSet(Db *db, size_t maximum);

/* Creates the object and returns it locked with an empty tree; null when it exists (EEXIST;
 * or a file of its name is in the way), when a name component would make a path or a file
 * name longer than the system takes (ENAMETOOLONG), or on any other failure (errno as above). */
FX_API DbRef *DbCreate(Db *db, size_t count, ...);
FX_API DbRef *DbCreateArgs(Db *db, Array *name);
/* Locks the object and returns it with its stored tree, intent 1; null when it does not
 * exist (ENOENT), is locked by any reference in this process or another (EWOULDBLOCK), does
 * not hold a JSON object (EILSEQ), or on any other failure (errno as above). The flat engine
 * finishes an interrupted rewrite first (see above). */
FX_API DbRef *DbLock(Db *db, size_t count, ...);
FX_API DbRef *DbLockArgs(Db *db, Array *name);
/* DbLock recording intent in the reference; the intent changes nothing else. */
FX_API DbRef *DbLockIntent(Db *db, int intent, size_t count, ...);
FX_API DbRef *DbLockIntentArgs(Db *db, int intent, Array *name);
/* Writes the reference's tree back, durably, and releases the reference (which must not be
 * used again) and the handle's mutex it held: 1. Every unlock updates the file's
 * modification time, whether or not the tree changed. 0 for a null handle or reference
 * (EBADF), and when the write fails, with errno as above (see Failed unlocks: the reference
 * is kept for a retry or DbRefDiscard). */
FX_API int DbUnlock(Db *db, DbRef *ref);
/* Releases the reference without writing: the stored object stays as it is, the record
 * lock and (unless an unlock of it failed) the handle's mutex are released. Null does
 * nothing. */
FX_API void DbRefDiscard(Db *db, DbRef *ref);
/* Removes the object the reference holds while still holding it, then releases the
 * reference (which must not be used again) and the handle's mutex it held: 1. Nobody can
 * lock or write the object between the caller's look at its tree and its removal, so a
 * delete decided on what the caller read (a version, a tag) never takes another's write
 * with it. The removal is durable when it returns 1 (flat files: the object file and its
 * sidecar are removed under the record lock and the directory is fsynced; PostgreSQL: the
 * row is deleted in the transaction that locked it, which commits); 1 too when DbDelete
 * removed the object meanwhile. 0 for a null handle or reference (EBADF), an engine
 * without the operation (ENOTSUP: the reference is untouched), and when the removal fails,
 * with errno as above: the object is still stored and the reference is kept as after a
 * failed unlock (see Failed unlocks), for DbDeleteRef again, DbUnlock or DbRefDiscard. */
FX_API int DbDeleteRef(Db *db, DbRef *ref);
/* Removes the object file and any sidecar of it: 1, or 0 when there is no such object
 * (ENOENT) or it cannot be removed (errno as above). Empty directories stay. Takes no record
 * lock: to remove an object only as the caller last saw it, hold it and use DbDeleteRef. */
FX_API int DbDelete(Db *db, size_t count, ...);
FX_API int DbDeleteArgs(Db *db, Array *name);
/* 1 when the object's file or row exists (whether or not it holds an object), else 0: with
 * ENOENT when it does not, with another errno when that cannot be told (a count of 0:
 * EINVAL). */
FX_API int DbExists(Db *db, size_t count, ...);
FX_API int DbExistsArgs(Db *db, Array *name);
/* Returns a new Array of the names of the objects directly in the collection (mapped, as
 * stored, unsorted), or null with errno: ENOENT when its directory does not exist
 * (PostgreSQL: it holds no object), another value when it cannot be read whole (never a
 * shorter list), ENOMEM, EINVAL for a count of 0. Release it with DbListFree. */
FX_API Array *DbList(Db *db, size_t count, ...);
FX_API Array *DbListArgs(Db *db, Array *name);
/* Releases a listing and its names; the same as StringArrayFree. Null does nothing. */
FX_API void DbListFree(Array *list);

/* The reference's live tree, borrowed (never free it); null for null. Changes reach storage
 * at DbUnlock. */
FX_API HashMap *DbJson(DbRef *ref);
/* Replaces the reference's tree with a deep copy of json (JsonDuplicate), which stays the
 * caller's: 1, or 0 for a null argument or when the copy cannot be made (the tree is then
 * unchanged). */
FX_API int DbJsonSet(DbRef *ref, HashMap *json);

/* Appends a copy of text to an Array whose elements are owned strings: 1, or 0 for a null
 * array or text or when memory is exhausted. */
FX_API int StringArrayAppend(Array *array, const char *text);
/* Releases every string of the Array with MemoryFree, then the Array. Null does nothing. */
FX_API void StringArrayFree(Array *array);

FX_END_DECLS

#endif
