// What the database suites share: JSON trees compared by content, threads that may block,
// and the stores of every engine, each made fresh and empty for one test.
#pragma once

#include <Fendralix/Array.h>
#include <Fendralix/Db.h>
#include <Fendralix/HashMap.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>

namespace fendralix::test {

// The object of a JSON text, or null.
HashMap *ParseObject(const std::string &text);
// A form of a tree that does not depend on the order of members; "(none)" for null.
std::string Canonical(const HashMap *object);
// The canonical form of a JSON text.
std::string Canon(const std::string &text);
// Sets key to an integer, releasing what it replaces.
void SetInteger(HashMap *tree, const char *key, int64_t value);
// Creates (users, key) through db holding text's object, and unlocks it; fails the test
// when it cannot.
void StoreUser(Db *db, const char *key, const std::string &text);
// The canonical tree of (users, key) as a new holder through db sees it, or "(none)" when it
// cannot be locked. The reference is discarded, so nothing is written.
std::string LoadUser(Db *db, const char *key);
// The texts of a listing.
std::set<std::string> Names(Array *list);

// Whether the flat object sidecar at path says that nothing is left to complete: it is
// empty, as a rewrite leaves it, or holds the idle mark of a file system without extended
// attributes (or of an earlier layout).
bool IsIdleSidecar(const std::string &path);

// Every file and directory below path, relative to it; directories end in "/".
std::set<std::string> FilesBelow(const std::string &path, const std::string &prefix = "");

// Lets this process open not one descriptor more, until the returned limit is set again
// with RestoreDescriptors; false when it cannot.
bool NoDescriptorLeft(struct rlimit &saved);
void RestoreDescriptors(const struct rlimit &saved);

// Runs body on a thread of its own and waits for it a generous while: false when it is still
// blocked then (the thread is left behind).
bool RunsToEnd(const std::function<void()> &body);
// The state of the calling process's thread tid ('R', 'S', ...), from /proc.
char ThreadState(pid_t tid);

// One store of one engine, empty when made, gone with the object.
class DbStore {
public:
    virtual ~DbStore() = default;
    // Whether the store can be used; Error tells why not.
    virtual bool Ready() const = 0;
    virtual std::string Error() const = 0;
    // A new handle on the store, to be closed by the caller: for another thread, another
    // process, or a second handle of this one.
    virtual Db *Open() const = 0;
    // What DbOpen or DbOpenPostgres is given: the root directory or the connection string.
    virtual std::string Location() const = 0;
    // Makes the next unlocks fail as a refused write does (a full disk, a server refusing
    // the statement) until Heal; the object is kept for a retry. Such an unlock leaves
    // RefusedErrno in errno.
    virtual void RefuseWrites() = 0;
    virtual void Heal() = 0;
    virtual int RefusedErrno() const = 0;
    // Makes the next removals of held objects (DbDeleteRef) fail as a refused removal does
    // (an I/O error, a server refusing the statement), with EIO, until Heal; the object is
    // kept.
    virtual void RefuseDeletes() = 0;
    // Stores text as the object (users, key), as another program writing the store would:
    // whatever it holds, JSON or not.
    virtual void StoreRaw(const std::string &key, const std::string &text) = 0;
    // Waits until the store has noticed that processes holding objects are gone (a server
    // ends their sessions a moment after they die).
    virtual void Settle() = 0;
    // The files of the store, relative to its root, directories ending in "/"; empty for an
    // engine that keeps no files of its own.
    virtual std::set<std::string> Files() const = 0;
};

// The engines under test, by name: "flat" and "postgres".
struct DbEngine {
    const char *name;
    std::unique_ptr<DbStore> (*make)();
};

extern const DbEngine kDbEngines[2];

// Names an engine in test output.
void PrintTo(const DbEngine &engine, std::ostream *out);

std::unique_ptr<DbStore> MakeFlatStore();
std::unique_ptr<DbStore> MakePostgresStore();

}  // namespace fendralix::test
