// The database core: entry points, the handle's mutex and cache bookkeeping, and the string
// arrays names and listings are made of. Storage is the engines' (Flat.cpp, Postgres.cpp),
// written against DbBackend.h.
#include <Fendralix/Array.h>
#include <Fendralix/Db.h>
#include <Fendralix/DbBackend.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Json.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Str.h>
#include <Fendralix/Util.h>

#include "internal/Mutex.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string_view>

using fendralix::internal::MutexGuard;

namespace {

// The components joined without a separator: the key of a cached reference.
char *CacheKey(const Array *name)
{
    // The name is walked twice: this pass adds up the lengths so that one block suffices, the next
    // copies each component to where the previous one ended.
    size_t length = 0;
    for (size_t i = 0; i < ArraySize(name); i++) {
        length += strlen(static_cast<const char *>(ArrayGet(name, i)));
    }
    auto *key = static_cast<char *>(FX_ALLOC(length + 1));
    if (!key) {
        return nullptr;
    }
    char *end = key;
    for (size_t i = 0; i < ArraySize(name); i++) {
        const char *component = static_cast<const char *>(ArrayGet(name, i));
        size_t size = strlen(component);
        memcpy(end, component, size);
        end += size;
    }
    return key;
}

// Releases cached references from the oldest end while the total is above the limit. Runs
// with the handle's mutex held.
void Evict(Db *db)
{
    DbRef *ref = db->oldest;
    // A total equal to the limit stays. With a limit of 60 and sizes 30, 30 and 40 from the oldest
    // on, the total goes from 100 to 70 to 40 and the third reference is kept.
    while (ref && db->cacheMax < db->cacheTotal) {
        char *key = CacheKey(ref->name);
        if (!key) {
            return;  // its map entry must go with it; try again at the next eviction
        }
        // The key is built from the reference's name, so the map entry has to go before the name
        // is freed.
        HashMapDelete(db->cache, key);
        FX_FREE(key);
        JsonFree(ref->json);
        StringArrayFree(ref->name);
        db->cacheTotal -= ref->size;
        // Read before the reference is freed, as the walk goes on from it. At either end of the
        // list there is no neighbour to relink, so the handle's newest or oldest pointer moves
        // instead.
        DbRef *next = ref->next;
        (next ? next->previous : db->newest) = ref->previous;
        (ref->previous ? ref->previous->next : db->oldest) = next;
        FX_FREE(ref);
        ref = next;
    }
}

// The number of values in a tree, at every depth.
size_t CountValues(const HashMap *object);

// Counts the value itself and whatever it holds: the array [1, {"a": 2}] gives 4, being the array,
// the 1, the object and the 2.
size_t CountValues(const JsonValue *value)
{
    if (HashMap *object = JsonValueAsObject(value)) {
        return 1 + CountValues(object);
    }
    size_t count = 1;
    Array *array = JsonValueAsArray(value);
    for (size_t i = 0; i < ArraySize(array); i++) {
        count += CountValues(static_cast<const JsonValue *>(ArrayGet(array, i)));
    }
    return count;
}

// Counts only what the object holds; the object itself is added by the overload for values. {"a":
// [1, 2]} gives 3 here.
size_t CountValues(const HashMap *object)
{
    size_t count = 0;
    // The position lives in this call's own variable, so counting a nested object does not disturb
    // the iteration around it.
    size_t cursor = 0;
    const char *key = nullptr;
    void *value = nullptr;
    while (HashMapIterateReentrant(object, &key, &value, &cursor)) {
        count += CountValues(static_cast<const JsonValue *>(value));
    }
    return count;
}

// Builds the temporary name of a variadic call and passes it on. The components are not
// copied.
template <typename Result, typename Call>
Result WithName(size_t count, va_list args, Result failure, Call call)
{
    Array *name = ArrayFromVarArgs(count, args);
    if (!name) {
        errno = ENOMEM;
        return failure;
    }
    Result result = call(name);
    // Saved across the release of the array, so that the caller sees the errno the call left
    // behind.
    int error = errno;
    ArrayFree(name);
    errno = error;
    return result;
}

// Whether a call may reach the engine: a handle, a name (or reference) and the engine's
// operation. errno tells what is missing otherwise.
bool Reaches(const Db *db, const void *name, bool operation)
{
    // The order decides which error wins: a null handle gives EBADF even when the name is missing
    // too.
    if (!db) {
        errno = EBADF;
        return false;
    }
    if (!name) {
        errno = EINVAL;
        return false;
    }
    if (!operation) {
        errno = ENOTSUP;
        return false;
    }
    return true;
}

// The variadic forms' check, before their name is built: a count of 0 is refused where
// the empty name means nothing (exists and list).
bool Reaches(const Db *db, bool operation, size_t count = 1)
{
    // The empty string only stands for a name that is present; the check compares the pointer with
    // null and never reads it.
    return Reaches(db, count ? "" : nullptr, operation);
}

}  // namespace

extern "C" {

void DbInit(Db *db)
{
    if (!db) {
        return;
    }
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Recursive because DbClose holds this mutex while it calls DbMaxCacheSet, which takes it
    // again; a plain mutex would deadlock there.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&db->lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    db->cacheTotal = 0;
    db->cacheMax = 0;
    db->cache = nullptr;
    db->newest = nullptr;
    db->oldest = nullptr;
    // While these two are null, DbRefDiscard does nothing and DbDeleteRef fails with ENOTSUP. The
    // operations table is not touched here.
    db->discard = nullptr;
    db->removeRef = nullptr;
}

void DbRefInit(Db *db, DbRef *ref)
{
    if (!db || !ref) {
        return;
    }
    // Only the new reference's side of the link is set. The handle's newest pointer and the former
    // newest's next stay as they were, so the reference is not yet reachable from the list.
    ref->previous = db->newest;
    ref->next = nullptr;
    ref->json = nullptr;
    ref->name = nullptr;
    ref->size = 0;
    ref->timestamp = UtilTsMillis();
    ref->holdsHandle = 0;
}

int StringArrayAppend(Array *array, const char *text)
{
    if (!array || !text) {
        errno = EINVAL;
        return 0;
    }
    char *copy = StrDuplicate(text);
    if (!copy) {
        errno = ENOMEM;
        return 0;
    }
    // The array owns the copy only once it has been added; until then a failure has to free it
    // here.
    if (!ArrayAdd(array, copy)) {
        FX_FREE(copy);
        errno = ENOMEM;
        return 0;
    }
    return 1;
}

// Frees the strings as well as the array, so it must not be given a name built by WithName, whose
// components belong to the caller.
void StringArrayFree(Array *array)
{
    for (size_t i = 0; i < ArraySize(array); i++) {
        FX_FREE(ArrayGet(array, i));
    }
    ArrayFree(array);
}

void DbListFree(Array *list) { StringArrayFree(list); }

void DbMaxCacheSet(Db *db, size_t maximum)
{
    if (!db) {
        return;
    }
    MutexGuard guard(db->lock);
    db->cacheMax = maximum;
    // The map is made at the first limit above 0 and then kept, even when the limit returns to 0;
    // DbClose frees it.
    if (maximum != 0 && !db->cache) {
        db->cache = HashMapCreate();
        db->cacheTotal = 0;
    }
    // A lowered limit takes effect at once rather than at the next insertion.
    Evict(db);
}

void DbClose(Db *db)
{
    if (!db) {
        return;
    }
    {
        MutexGuard guard(db->lock);
        // The engine closes first, while the cache and its references still exist.
        if (db->operations.close) {
            db->operations.close(db);
        }
        // A limit of 0 makes Evict release the cached references, which needs the map, so this
        // comes before the map is freed.
        DbMaxCacheSet(db, 0);
        HashMapFree(db->cache);
        db->cache = nullptr;
    }
    // The inner block has ended by now, so the guard has released the mutex before it is
    // destroyed.
    pthread_mutex_destroy(&db->lock);
    FX_FREE(db);
}

DbRef *DbCreateArgs(Db *db, Array *name)
{
    // The operation argument is evaluated before Reaches is entered, so it has to test the handle
    // itself before reading through it.
    if (!Reaches(db, name, db && db->operations.create)) {
        return nullptr;
    }
    return db->operations.create(db, name);
}

DbRef *DbCreate(Db *db, size_t count, ...)
{
    // Checked before the arguments are read, so a refused call allocates no name.
    if (!Reaches(db, db && db->operations.create)) {
        return nullptr;
    }
    va_list args;
    va_start(args, count);
    DbRef *ref = WithName(count, args, static_cast<DbRef *>(nullptr),
                          [db](Array *name) { return DbCreateArgs(db, name); });
    va_end(args);
    return ref;
}

DbRef *DbLockIntentArgs(Db *db, int intent, Array *name)
{
    if (!Reaches(db, name, db && db->operations.lock)) {
        return nullptr;
    }
    return db->operations.lock(db, intent, name);
}

// Same as DbLockIntentArgs with an intent of 1, which DbLock passes as well.
DbRef *DbLockArgs(Db *db, Array *name) { return DbLockIntentArgs(db, 1, name); }

DbRef *DbLockIntent(Db *db, int intent, size_t count, ...)
{
    if (!Reaches(db, db && db->operations.lock)) {
        return nullptr;
    }
    va_list args;
    va_start(args, count);
    DbRef *ref = WithName(count, args, static_cast<DbRef *>(nullptr), [db, intent](Array *name) {
        return DbLockIntentArgs(db, intent, name);
    });
    va_end(args);
    return ref;
}

DbRef *DbLock(Db *db, size_t count, ...)
{
    if (!Reaches(db, db && db->operations.lock)) {
        return nullptr;
    }
    va_list args;
    va_start(args, count);
    DbRef *ref = WithName(count, args, static_cast<DbRef *>(nullptr),
                          [db](Array *name) { return DbLockIntentArgs(db, 1, name); });
    va_end(args);
    return ref;
}

int DbUnlock(Db *db, DbRef *ref)
{
    // A null reference gives EBADF here, where Reaches would report EINVAL; after this test
    // Reaches can only fail with ENOTSUP.
    if (!db || !ref) {
        errno = EBADF;
        return 0;
    }
    if (!Reaches(db, ref, db->operations.unlock)) {
        return 0;
    }
    return db->operations.unlock(db, ref);
}

void DbRefDiscard(Db *db, DbRef *ref)
{
    if (db && ref && db->discard) {
        db->discard(db, ref);
    }
}

int DbDeleteRef(Db *db, DbRef *ref)
{
    if (!db || !ref) {
        errno = EBADF;
        return 0;
    }
    if (!Reaches(db, ref, db->removeRef)) {
        return 0;
    }
    // Works on a reference already held, through a hook separate from the operation that
    // DbDeleteArgs calls with a name.
    return db->removeRef(db, ref);
}

int DbDeleteArgs(Db *db, Array *name)
{
    if (!Reaches(db, name, db && db->operations.remove)) {
        return 0;
    }
    return db->operations.remove(db, name);
}

int DbDelete(Db *db, size_t count, ...)
{
    if (!Reaches(db, db && db->operations.remove)) {
        return 0;
    }
    va_list args;
    va_start(args, count);
    int removed = WithName(count, args, 0, [db](Array *name) { return DbDeleteArgs(db, name); });
    va_end(args);
    return removed;
}

int DbExistsArgs(Db *db, Array *name)
{
    if (!Reaches(db, name, db && db->operations.exists)) {
        return 0;
    }
    return db->operations.exists(db, name);
}

int DbExists(Db *db, size_t count, ...)
{
    // Passing the count makes a call without components fail with EINVAL instead of asking about
    // the empty name.
    if (!Reaches(db, db && db->operations.exists, count)) {
        return 0;
    }
    va_list args;
    va_start(args, count);
    int exists = WithName(count, args, 0, [db](Array *name) { return DbExistsArgs(db, name); });
    va_end(args);
    return exists;
}

Array *DbListArgs(Db *db, Array *name)
{
    if (!Reaches(db, name, db && db->operations.list)) {
        return nullptr;
    }
    return db->operations.list(db, name);
}

Array *DbList(Db *db, size_t count, ...)
{
    if (!Reaches(db, db && db->operations.list, count)) {
        return nullptr;
    }
    va_list args;
    va_start(args, count);
    Array *list = WithName(count, args, static_cast<Array *>(nullptr),
                           [db](Array *name) { return DbListArgs(db, name); });
    va_end(args);
    return list;
}

// The object still belongs to the reference: a successful DbJsonSet frees it, and pointers
// obtained here earlier are then dangling.
HashMap *DbJson(DbRef *ref) { return ref ? ref->json : nullptr; }

int DbJsonSet(DbRef *ref, HashMap *json)
{
    if (!ref || !json) {
        errno = ref ? EINVAL : EBADF;
        return 0;
    }
    // A copy cut short by memory running out would be written back as the whole object.
    HashMap *copy = JsonDuplicate(json);
    // Comparing the counts exposes a partial copy: if {"a": [1, 2]} lost its last element, 2 would
    // stand against 3.
    if (!copy || CountValues(copy) != CountValues(json)) {
        JsonFree(copy);
        errno = ENOMEM;
        return 0;
    }
    // The old object goes only once the copy is complete, so a failure leaves the reference
    // unchanged, and passing the reference's own object works too.
    JsonFree(ref->json);
    ref->json = copy;
    return 1;
}

int DbIsConnectionString(const char *location)
{
    if (!location) {
        return 0;
    }
    std::string_view text(location);
    if (text.starts_with("postgresql://") || text.starts_with("postgres://")) {
        return 1;
    }
    // A keyword of the key=value form: letters and underscores, then spaces and "=".
    size_t keyword = text.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_");
    // Position 0 means no keyword, as in "/data"; npos means nothing follows the letters, as in
    // "data" or an empty string.
    if (keyword == 0 || keyword == std::string_view::npos) {
        return 0;
    }
    // For "host = x" the keyword ends at 4 and the "=" is found at 5, so it matches. For "my dir"
    // the search stops at the "d" and the answer is 0.
    size_t equals = text.find_first_not_of(' ', keyword);
    return equals != std::string_view::npos && text[equals] == '=';
}

}  // extern "C"
