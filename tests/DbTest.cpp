// The database through every engine: the core's entry points, then one behavioural suite that
// the flat engine and the PostgreSQL engine must answer alike. What only one engine does is
// in DbFlatTest.cpp and DbPostgresTest.cpp.
#include <Fendralix/Array.h>
#include <Fendralix/Db.h>
#include <Fendralix/DbBackend.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Json.h>
#include <Fendralix/Log.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Util.h>
#include <gtest/gtest.h>

#include "support/Chaos.hpp"
#include "support/DbSupport.hpp"
#include "support/LogCapture.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <pthread.h>
#include <random>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using fendralix::test::Canon;
using fendralix::test::Canonical;
using fendralix::test::ChildResult;
using fendralix::test::RunInChild;
using fendralix::test::DbEngine;
using fendralix::test::DbStore;
using fendralix::test::ExpectAllocationFailuresHandled;
using fendralix::test::FileExists;
using fendralix::test::kDbEngines;
using fendralix::test::LogCapture;
using fendralix::test::Names;
using fendralix::test::ParseObject;
using fendralix::test::ReadFile;
using fendralix::test::RunsToEnd;
using fendralix::test::SetInteger;
using fendralix::test::StoreUser;
using fendralix::test::TempDir;
using fendralix::test::ThreadState;

namespace {

// ---- The core --------------------------------------------------------------------------

TEST(DbCore, NullArgumentsFailWithoutTouchingAnything)
{
    // The root is a path under the temporary directory that is not made beforehand, so its absence
    // at the end proves that no refused call created anything on disk.
    TempDir dir;
    std::string root = dir.Join("data");
    Db *db = DbOpen(root.c_str(), 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(DbOpen(nullptr, 0), nullptr);

    EXPECT_EQ(DbCreate(nullptr, 1, "a"), nullptr);
    EXPECT_EQ(DbCreateArgs(nullptr, nullptr), nullptr);
    EXPECT_EQ(DbCreateArgs(db, nullptr), nullptr);
    EXPECT_EQ(DbLock(nullptr, 1, "a"), nullptr);
    EXPECT_EQ(DbLockArgs(db, nullptr), nullptr);
    EXPECT_EQ(DbLockIntent(nullptr, 3, 1, "a"), nullptr);
    EXPECT_EQ(DbLockIntentArgs(db, 3, nullptr), nullptr);
    EXPECT_EQ(DbUnlock(nullptr, nullptr), 0);
    EXPECT_EQ(DbUnlock(db, nullptr), 0);
    EXPECT_EQ(DbDelete(nullptr, 1, "a"), 0);
    EXPECT_EQ(DbDeleteArgs(db, nullptr), 0);
    EXPECT_EQ(DbExists(nullptr, 1, "a"), 0);
    EXPECT_EQ(DbExistsArgs(db, nullptr), 0);
    EXPECT_EQ(DbList(nullptr, 1, "a"), nullptr);
    EXPECT_EQ(DbListArgs(db, nullptr), nullptr);
    EXPECT_EQ(DbJson(nullptr), nullptr);
    EXPECT_EQ(DbJsonSet(nullptr, nullptr), 0);
    EXPECT_EQ(DbDeleteRef(nullptr, nullptr), 0);
    EXPECT_EQ(DbDeleteRef(db, nullptr), 0);
    // These calls return nothing to check: the test only asks that each null handle, reference or
    // list comes back without a crash. Later tests lean on this when they discard, free or close a
    // result that may be null.
    DbRefDiscard(db, nullptr);
    DbRefDiscard(nullptr, nullptr);
    DbListFree(nullptr);
    DbMaxCacheSet(nullptr, 10);
    DbClose(nullptr);

    // A null component is refused however it arrives.
    EXPECT_EQ(DbCreate(db, 2, "users", static_cast<char *>(nullptr)), nullptr);
    // An empty array is a different case from a null one: it is a valid name with no components,
    // so the call gets as far as answering that the root is no object.
    Array *name = ArrayCreate();
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(DbExistsArgs(db, name), 0) << "the empty name: the root, which does not exist";
    ArrayFree(name);

    EXPECT_FALSE(FileExists(root)) << "nothing may have been created";
    DbClose(db);
}

// The caller's buffer is altered after the append. The array must still read "alice" from an
// address other than the buffer's, and the two refused appends must leave its size at 1.
TEST(DbCore, StringArraysOwnCopies)
{
    Array *array = ArrayCreate();
    ASSERT_NE(array, nullptr);
    char text[] = "alice";
    EXPECT_EQ(StringArrayAppend(array, text), 1);
    EXPECT_EQ(StringArrayAppend(array, nullptr), 0);
    EXPECT_EQ(StringArrayAppend(nullptr, "x"), 0);
    text[0] = 'A';
    ASSERT_EQ(ArraySize(array), 1u);
    EXPECT_STREQ(static_cast<const char *>(ArrayGet(array, 0)), "alice");
    EXPECT_NE(ArrayGet(array, 0), text);
    StringArrayFree(array);
    StringArrayFree(nullptr);

    ExpectAllocationFailuresHandled([] {
        Array *strings = ArrayCreate();
        if (!strings) {
            return false;
        }
        // The && stops at the first append that fails, so complete means that both strings are in
        // and the size must be 2. Whatever was appended before a failure still goes with
        // StringArrayFree.
        bool complete = StringArrayAppend(strings, "one") && StringArrayAppend(strings, "two");
        EXPECT_EQ(ArraySize(strings), complete ? 2u : ArraySize(strings));
        StringArrayFree(strings);
        return complete;
    });
}

TEST(DbCore, CacheLimitsCreateAnEmptyCacheAndZeroEvictsIt)
{
    TempDir dir;
    std::string root = dir.Join("data");
    Db *db = DbOpen(root.c_str(), 1 << 20);
    ASSERT_NE(db, nullptr);
    // Read after the open, so that the growth checked below comes from setting the limit and from
    // nothing the open allocated.
    size_t before = MemoryAllocated();
    DbMaxCacheSet(db, 4096);
    EXPECT_GT(MemoryAllocated(), before) << "a limit makes the cache map";
    DbMaxCacheSet(db, 8192);
    // Going back to zero with a limit already in place must leave a handle that still works, which
    // the create and unlock after it show.
    DbMaxCacheSet(db, 0);
    DbRef *ref = DbCreate(db, 1, "a");
    ASSERT_NE(ref, nullptr);
    EXPECT_TRUE(DbUnlock(db, ref));
    DbClose(db);  // releases the map: the leak check sees to it
}

TEST(DbCore, OpenLmdbLogsThatItIsAbsent)
{
    // The capture has to be in place before the call, since the reason for the null result is told
    // only in the log line. The search below starts at "x]", so whatever the log writes before
    // that does not matter.
    LogCapture log;
    ASSERT_TRUE(log.Ready());
    EXPECT_EQ(DbOpenLMDB("/tmp", 100), nullptr);
    EXPECT_NE(log.Lines().find("x] LMDB support is not enabled. Please compile with --use-lmdb\n"),
              std::string::npos)
        << log.Lines();
}

TEST(DbCore, AConnectionStringIsToldFromADirectoryByItsStart)
{
    struct Case {
        const char *location;
        int postgres;
    } cases[] = {
        {"postgresql://db1/app", 1},
        {"postgres:///app?host=/run/pg", 1},
        {"host=db1 dbname=app", 1},
        {"dbname = app", 1},
        {"connect_timeout=5", 1},
        {"Host=x", 1},
        {"_=x", 1},
        {"data", 0},
        {"./host=x", 0},
        {"/srv/host=x", 0},
        {"with space=x", 0},
        {"host2=x", 0},
        {"=x", 0},
        {"host", 0},
        {"host  ", 0},
        {"postgresql:", 0},
        {"postgresql:/x", 0},
        {"POSTGRESQL://x", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case &c : cases) {
        // The null location is one of the cases, and a null pointer cannot be used as trace text,
        // hence the substitute.
        SCOPED_TRACE(c.location ? c.location : "(null)");
        EXPECT_EQ(DbIsConnectionString(c.location), c.postgres);
    }
}

TEST(DbCore, OpenTouchesNoFileAndSurvivesAllocationFailures)
{
    TempDir dir;
    std::string root = dir.Join("not/yet");
    ExpectAllocationFailuresHandled([&] {
        Db *db = DbOpen(root.c_str(), 0);
        // Closed without a branch, because DbClose accepts the null of a failed open. The result
        // tells the helper whether this run got through.
        DbClose(db);
        return db != nullptr;
    });
    // The parent is checked rather than the root: with "not/yet" as the location, an open that
    // made directories would have had to make "not" first.
    EXPECT_FALSE(FileExists(dir.Join("not")));
}

// ---- An engine of the first layout -----------------------------------------------------

// An engine written as the first layout of DbBackend.h has it: one object in memory, its
// table filled in order and nothing set beyond it. It shows that the public header is enough
// to write one, and what the core does around the operations it calls.
struct Memo {
    // Counts the operations that reached the engine. The test compares it before and after a call
    // to tell what the core passed on from what it refused by itself.
    int calls = 0;
    // The intent of the latest successful lock, which lets the test see the value that DbLock
    // hands to the engine.
    int lastIntent = 0;
    // True while a reference is out. MemoLock then answers null instead of handing out a second
    // reference to the same object.
    bool held = false;
    // The stored object as JSON text. Each lock parses it into a tree of its own and MemoUnlock
    // writes that tree back, so a holder's changes reach the store only at unlock.
    std::string text = "{\"n\":1}";
};

// On success this returns with the handle's mutex still locked, and the reference carries that
// lock until MemoUnlock gives it back. Each failure after taking the mutex must therefore release
// it before returning null, or other threads would wait on the handle for good.
DbRef *MemoLock(Db *db, int intent, Array *name)
{
    auto *memo = static_cast<Memo *>(db->backend);
    memo->calls++;
    pthread_mutex_lock(&db->lock);
    // Only the number of components is looked at, not their text: "x" and "y" both lead to the one
    // object, while a name of two components is refused.
    if (memo->held || ArraySize(name) != 1) {
        pthread_mutex_unlock(&db->lock);
        return nullptr;
    }
    auto *ref = static_cast<DbRef *>(MemoryAllocate(sizeof(DbRef), __FILE__, __LINE__));
    // Supplies size, next and timestamp, which are not set here and which the test reads back. The
    // assignments that follow add what belongs to this lock.
    DbRefInit(db, ref);
    ref->intent = intent;
    ref->json = ParseObject(memo->text);
    ref->name = ArrayCreate();
    // The component is copied, so the reference's name does not depend on the caller's array.
    // MemoUnlock frees the copy with StringArrayFree.
    StringArrayAppend(ref->name, static_cast<const char *>(ArrayGet(name, 0)));
    // Set on the one path that returns with the handle's mutex locked.
    ref->holdsHandle = 1;
    memo->held = true;
    memo->lastIntent = intent;
    return ref;
}

// The object is there from the start, so creating it is simply a lock with intent 1, and it fails
// in the same cases as MemoLock.
DbRef *MemoCreate(Db *db, Array *name) { return MemoLock(db, 1, name); }

// The order matters: the text is taken from the tree before the tree is freed, and the mutex is
// released last, so that no thread entering MemoLock finds the object still marked held or its
// text half replaced. The reference is gone afterwards and must not be used again.
int MemoUnlock(Db *db, DbRef *ref)
{
    auto *memo = static_cast<Memo *>(db->backend);
    memo->calls++;
    memo->text = Canonical(ref->json);
    memo->held = false;
    JsonFree(ref->json);
    StringArrayFree(ref->name);
    MemoryFree(ref, __FILE__, __LINE__);
    pthread_mutex_unlock(&db->lock);
    return 1;
}

// Answers the same single name for every collection, in a fresh array whose strings are copies;
// the caller owns it and frees it with DbListFree.
Array *MemoList(Db *db, Array *)
{
    static_cast<Memo *>(db->backend)->calls++;
    Array *list = ArrayCreate();
    StringArrayAppend(list, "only");
    return list;
}

// Stands in the table twice, for delete and for exists. It claims success and changes nothing but
// the call count, so a DbDelete leaves the object in place.
int MemoYes(Db *db, Array *)
{
    static_cast<Memo *>(db->backend)->calls++;
    return 1;
}

// DbInit runs first, as it clears the handle's members; the table and the backend pointer are
// filled in after it. The Memo stays the caller's and must outlive the handle.
Db *MemoOpen(Memo *memo)
{
    auto *db = static_cast<Db *>(MemoryAllocate(sizeof(Db), __FILE__, __LINE__));
    DbInit(db);
    // Filled by position, so the order has to follow the declaration: lock, create, list, unlock,
    // then delete and exists, which share MemoYes, and last a null for close.
    db->operations = {MemoLock, MemoCreate, MemoList, MemoUnlock, MemoYes, MemoYes, nullptr};
    db->backend = memo;
    return db;
}

TEST(DbCore, AnEngineOfTheFirstLayoutWorksThroughEveryEntryPoint)
{
    Memo memo;
    Db *db = MemoOpen(&memo);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->discard, nullptr) << "DbInit clears what the first layout lacks";
    EXPECT_EQ(db->removeRef, nullptr);

    // Seven differs from the 1 that DbLock uses, so finding it in the reference shows that the
    // core passes the intent through unchanged.
    DbRef *ref = DbLockIntent(db, 7, 1, "x");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->intent, 7);
    EXPECT_EQ(ref->size, 0u);
    EXPECT_EQ(ref->next, nullptr);
    // The timestamp is in milliseconds: it may not lie in the future and must be less than 60000,
    // one minute, old.
    EXPECT_LE(ref->timestamp, UtilTsMillis());
    EXPECT_GT(ref->timestamp, UtilTsMillis() - 60000);
    EXPECT_EQ(DbJson(ref), ref->json);
    SetInteger(DbJson(ref), "n", 2);
    EXPECT_EQ(DbUnlock(db, ref), 1);
    EXPECT_EQ(memo.text, R"({"n":2})");

    ref = DbLock(db, 1, "x");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(memo.lastIntent, 1) << "DbLock locks with intent 1";
    DbRefDiscard(db, ref);  // no discard operation: nothing happens
    // Cleared first, so that ENOTSUP can only come from this call.
    errno = 0;
    EXPECT_EQ(DbDeleteRef(db, ref), 0) << "no removeRef operation";
    EXPECT_EQ(errno, ENOTSUP);
    // This works only because neither the discard nor the refused delete touched the reference:
    // the tree, the held mark and the mutex are all still there for MemoUnlock to end.
    EXPECT_EQ(DbUnlock(db, ref), 1) << "the reference is as it was";
    ref = DbCreate(db, 1, "y");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(memo.lastIntent, 1);
    EXPECT_EQ(DbUnlock(db, ref), 1);

    // Each of the three calls that follow must reach the engine exactly once, which makes the
    // count rise by 3.
    int before = memo.calls;
    EXPECT_EQ(DbExists(db, 1, "x"), 1);
    EXPECT_EQ(DbDelete(db, 1, "x"), 1);
    Array *list = DbList(db, 1, "c");
    EXPECT_EQ(Names(list), (std::set<std::string>{"only"}));
    DbListFree(list);
    EXPECT_EQ(memo.calls, before + 3);

    // What the core refuses never reaches the engine.
    before = memo.calls;
    EXPECT_EQ(DbExists(db, 0), 0);
    EXPECT_EQ(DbList(db, 0), nullptr);
    EXPECT_EQ(DbLockArgs(db, nullptr), nullptr);
    EXPECT_EQ(DbUnlock(db, nullptr), 0);
    EXPECT_EQ(memo.calls, before);
    // Taking one operation out of the table shows that the core checks for it at the time of the
    // call and answers 0 itself, without calling another operation in its place.
    db->operations.exists = nullptr;
    EXPECT_EQ(DbExists(db, 1, "x"), 0) << "a missing operation fails the call";
    EXPECT_EQ(memo.calls, before);
    DbClose(db);  // no close operation: the core releases the handle alone
}

// ---- Every engine ----------------------------------------------------------------------

class DbEngines : public testing::TestWithParam<DbEngine> {
protected:
    // A failed assertion here keeps the test body from running, but TearDown still runs. It may
    // then find no store or a null handle and has to cope with both.
    void SetUp() override
    {
        store = GetParam().make();
        ASSERT_TRUE(store->Ready()) << store->Error();
        db = store->Open();
        ASSERT_NE(db, nullptr);
    }

    // Healing comes first, so that a test that stopped between refusing writes and healing does
    // not leave the store refusing while the handle is closed. The handle may be null here, which
    // DbClose accepts.
    void TearDown() override
    {
        if (store) {
            store->Heal();
        }
        DbClose(db);
    }

    // Creates (users, key) holding text's object.
    void Store(const char *key, const std::string &text) { fendralix::test::StoreUser(db, key, text); }

    // (users, key) as a new holder sees it (through another handle, when given).
    std::string Load(const char *key, Db *through = nullptr)
    {
        // The result is the object's canonical JSON text, or "(none)" when there is no such
        // object, which lets a caller compare both outcomes as plain strings.
        return fendralix::test::LoadUser(through ? through : db, key);
    }

    // The store outlives the handle: TearDown closes db, and only when the fixture is destroyed
    // afterwards does the store go.
    std::unique_ptr<DbStore> store;
    Db *db = nullptr;
};

// Puts the engine's name into each test's name, so a failure shows which engine it belongs to.
std::string EngineName(const testing::TestParamInfo<DbEngine> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Engine, DbEngines, testing::ValuesIn(kDbEngines), EngineName);

TEST_P(DbEngines, CreateLockAndUnlockKeepWhatWasWritten)
{
    DbRef *ref = DbCreate(db, 2, "users", "alice");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(Canonical(DbJson(ref)), "{}");
    EXPECT_EQ(ref->intent, 1);
    EXPECT_EQ(DbCreate(db, 2, "users", "alice"), nullptr) << "while its creator holds it";
    HashMap *tree = ParseObject(R"({"age":41,"tags":["a",{"b":null}],"pi":3.25})");
    EXPECT_TRUE(DbJsonSet(ref, tree));
    // The tree can be freed before the unlock because DbJsonSet has copied it into the reference.
    JsonFree(tree);
    EXPECT_EQ(DbUnlock(db, ref), 1);

    // Taken after the unlock that stored the object, so the stored time should not be later than
    // this. The check allows 1000 ms for clocks that differ a little, and up to ten minutes
    // (600000 ms) in the other direction.
    uint64_t before = UtilTsMillis();
    ref = DbLockIntent(db, 9, 2, "users", "alice");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->intent, 9);
    EXPECT_EQ(Canonical(DbJson(ref)), Canon(R"({"age":41,"tags":["a",{"b":null}],"pi":3.25})"));
    EXPECT_LE(ref->timestamp, before + 1000) << "the stored copy's time, in milliseconds";
    EXPECT_GT(ref->timestamp, before - 600000);
    SetInteger(DbJson(ref), "age", 42);
    EXPECT_EQ(DbUnlock(db, ref), 1);
    EXPECT_EQ(Load("alice"), Canon(R"({"age":42,"tags":["a",{"b":null}],"pi":3.25})"));

    // An unlock without a change keeps the object as it is.
    ref = DbLock(db, 2, "users", "alice");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(DbUnlock(db, ref), 1);
    EXPECT_EQ(Load("alice"), Canon(R"({"age":42,"tags":["a",{"b":null}],"pi":3.25})"));

    EXPECT_EQ(DbCreate(db, 2, "users", "alice"), nullptr) << "an existing name";
    EXPECT_EQ(DbLock(db, 2, "users", "nobody"), nullptr);
    EXPECT_EQ(DbLock(db, 1, "users"), nullptr) << "a collection is no object";
    EXPECT_EQ(DbCreate(db, 0), nullptr) << "the empty name is no object";
    EXPECT_EQ(DbLock(db, 0), nullptr);
    EXPECT_EQ(DbCreate(db, 2, "users", static_cast<char *>(nullptr)), nullptr);
}

// A held object is refused at once instead of being waited for, whichever handle asks. The other
// thread has to go through the second handle: the first one is occupied by this thread's
// reference, and a call through it from elsewhere would wait rather than fail.
TEST_P(DbEngines, ASecondHolderFailsAtOnce)
{
    Store("alice", R"({"n":1})");
    DbRef *first = DbLock(db, 2, "users", "alice");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(DbLock(db, 2, "users", "alice"), nullptr) << "same thread, same handle";
    EXPECT_EQ(DbCreate(db, 2, "users", "alice"), nullptr);
    Db *other = store->Open();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(DbLock(other, 2, "users", "alice"), nullptr) << "another handle";
    DbRef *second = nullptr;
    EXPECT_TRUE(RunsToEnd([&] { second = DbLock(other, 2, "users", "alice"); }));
    EXPECT_EQ(second, nullptr) << "another thread";
    EXPECT_EQ(DbExists(other, 2, "users", "alice"), 1);
    EXPECT_EQ(DbUnlock(db, first), 1);
    DbRef *again = DbLock(other, 2, "users", "alice");
    EXPECT_NE(again, nullptr);
    // The check before this does not end the test, so the reference may be null here; DbRefDiscard
    // takes that as well.
    DbRefDiscard(other, again);
    DbClose(other);
}

// The change to 2 lives only in the reference's tree. After the discard both handles must read the
// stored 1, and being able to lock the object at all shows that it was let go.
TEST_P(DbEngines, DiscardWritesNothingAndFreesTheObject)
{
    Store("dave", R"({"x":1})");
    DbRef *ref = DbLock(db, 2, "users", "dave");
    ASSERT_NE(ref, nullptr);
    SetInteger(DbJson(ref), "x", 2);
    DbRefDiscard(db, ref);
    EXPECT_EQ(Load("dave"), R"({"x":1})");
    Db *other = store->Open();
    EXPECT_EQ(Load("dave", other), R"({"x":1})") << "free for another handle too";
    DbClose(other);
}

// Names are compared in their stored form, where a dot becomes a hyphen and a slash an underscore:
// "a.b" is kept as "a-b" and "c/d" as "c_d". Either spelling finds, blocks or deletes the same
// object, and a listing gives only the stored one.
TEST_P(DbEngines, NamesDifferingByDotAndHyphenAreOneObject)
{
    Store("a.b", R"({"n":1})");
    EXPECT_EQ(Load("a-b"), R"({"n":1})");
    EXPECT_EQ(DbCreate(db, 2, "users", "a-b"), nullptr);
    EXPECT_EQ(DbExists(db, 2, "users", "a-b"), 1);
    DbRef *slash = DbCreate(db, 2, "users", "c/d");
    ASSERT_NE(slash, nullptr);
    EXPECT_TRUE(DbUnlock(db, slash));
    EXPECT_EQ(DbExists(db, 2, "users", "c_d"), 1);
    Array *list = DbList(db, 1, "users");
    EXPECT_EQ(Names(list), (std::set<std::string>{"a-b", "c_d"})) << "listed as stored";
    DbListFree(list);
    EXPECT_EQ(DbDelete(db, 2, "users", "a.b"), 1);
    EXPECT_EQ(DbExists(db, 2, "users", "a-b"), 0);
}

TEST_P(DbEngines, HostileNamesAreOnlyNames)
{
    Store("alice", R"({"kept":true})");
    struct Case {
        // The components from the outermost collection to the object. The expected listing differs
        // from the last of them only where the stored form does: "/etc/passwd" shows as
        // "_etc_passwd" and ".." as "--".
        std::vector<std::string> name;
        std::string listed;  // the last component as a listing of the rest shows it
    } cases[] = {
        {{"users", "x'; DROP TABLE fendralix_objects; --"}, "x'; DROP TABLE fendralix_objects; --"},
        {{"users", "o'brien"}, "o'brien"},
        {{"users", "\"quoted\""}, "\"quoted\""},
        {{"users", "back\\slash"}, "back\\slash"},
        {{"users", "$1"}, "$1"},
        {{"users", "%"}, "%"},
        {{"users", "_"}, "_"},
        {{"users", "alice' OR '1'='1"}, "alice' OR '1'='1"},
        {{"..", "x"}, "x"},
        {{"../..", "etc"}, "etc"},
        {{"/etc/passwd"}, "_etc_passwd"},
        {{"users", ".."}, "--"},
        {{"tab\there", "new\nline"}, "new\nline"},
        {{"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac"}, "\xe2\x82\xac"},
        {{"a", "b", "c", "d", "e", "f"}, "f"},
        {{"long", std::string(200, 'n')}, std::string(200, 'n')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.back().substr(0, 30));
        Array *name = ArrayCreate();
        for (const std::string &component : c.name) {
            // The array only borrows these pointers from the table of cases, which outlives it. It
            // must be released with ArrayFree, since StringArrayFree would try to free the strings
            // too.
            ArrayAdd(name, const_cast<char *>(component.c_str()));
        }
        DbRef *ref = DbCreateArgs(db, name);
        ASSERT_NE(ref, nullptr);
        SetInteger(DbJson(ref), "n", 7);
        EXPECT_TRUE(DbUnlock(db, ref));
        EXPECT_EQ(DbExistsArgs(db, name), 1);
        DbRef *again = DbLockArgs(db, name);
        EXPECT_EQ(Canonical(DbJson(again)), R"({"n":7})");
        DbRefDiscard(db, again);
        // The collection is the name without its last component. For a name of one component, such
        // as "/etc/passwd", the loop adds nothing and the list asked for is that of the root.
        Array *collection = ArrayCreate();
        for (size_t i = 0; i + 1 < c.name.size(); i++) {
            ArrayAdd(collection, const_cast<char *>(c.name[i].c_str()));
        }
        Array *list = DbListArgs(db, collection);
        // Counts the one entry instead of comparing the whole list, because "users" also holds
        // alice during the loop.
        EXPECT_EQ(Names(list).count(c.listed), 1u);
        DbListFree(list);
        ArrayFree(collection);
        // Deleted within each round, so that the cases do not see each other and the final listing
        // can demand that alice alone is left.
        EXPECT_TRUE(DbDeleteArgs(db, name));
        EXPECT_EQ(DbExistsArgs(db, name), 0);
        ArrayFree(name);
    }
    // Nothing but those names was touched.
    EXPECT_EQ(Load("alice"), R"({"kept":true})");
    Array *list = DbList(db, 1, "users");
    EXPECT_EQ(Names(list), (std::set<std::string>{"alice"}));
    DbListFree(list);
}

TEST_P(DbEngines, JsonSetTakesADeepCopy)
{
    Store("erin", R"({"old":true})");
    DbRef *ref = DbLock(db, 2, "users", "erin");
    ASSERT_NE(ref, nullptr);
    HashMap *mine = ParseObject(R"({"a":{"b":[1,"two"]}})");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(DbJsonSet(ref, mine), 1);
    // A null tree is refused and must leave the copy that was just set in place, as the comparison
    // a few lines below shows.
    EXPECT_EQ(DbJsonSet(ref, nullptr), 0);
    EXPECT_NE(DbJson(ref), mine);
    // Overwrites the nested object in the source and then frees the source. If the reference
    // shared any part of it, the text read from the reference would change or point to freed
    // memory.
    SetInteger(mine, "a", 5);
    JsonFree(mine);
    EXPECT_EQ(Canonical(DbJson(ref)), R"({"a":{"b":[1,"two"]}})");
    EXPECT_TRUE(DbUnlock(db, ref));
    EXPECT_EQ(Load("erin"), R"({"a":{"b":[1,"two"]}})");

    // Memory running out part-way never leaves a partial tree to be written back.
    HashMap *big = ParseObject(R"({"a":{"b":[1,2,{"c":"d"}],"e":"f"},"g":[[],{}],"h":null})");
    ASSERT_NE(big, nullptr);
    ExpectAllocationFailuresHandled([&] {
        DbRef *held = DbLock(db, 2, "users", "erin");
        if (!held) {
            return false;
        }
        // The text before the attempt is the only other result allowed: a run that fails must show
        // exactly this, a run that succeeds the whole new tree, and nothing in between.
        std::string before = Canonical(DbJson(held));
        bool set = DbJsonSet(held, big);
        EXPECT_EQ(Canonical(DbJson(held)), set ? Canonical(big) : before);
        // Discarded in successful runs as well, so that each run starts from the same stored
        // object.
        DbRefDiscard(db, held);
        return set;
    });
    JsonFree(big);
}

TEST_P(DbEngines, ListingNamesTheObjectsDirectlyInACollection)
{
    Store("alice", "{}");
    Store("bob", "{}");
    // Makes a collection inside "users". Neither "admins" nor "carol" may show up in the listing
    // of "users", which names objects directly in it and nothing deeper.
    DbRef *nested = DbCreate(db, 3, "users", "admins", "carol");
    ASSERT_NE(nested, nullptr);
    ASSERT_TRUE(DbUnlock(db, nested));
    DbRef *top = DbCreate(db, 1, "top");
    ASSERT_NE(top, nullptr);
    ASSERT_TRUE(DbUnlock(db, top));

    Array *list = DbList(db, 1, "users");
    EXPECT_EQ(Names(list), (std::set<std::string>{"alice", "bob"}));
    DbListFree(list);
    list = DbList(db, 2, "users", "admins");
    EXPECT_EQ(Names(list), (std::set<std::string>{"carol"}));
    DbListFree(list);
    Array *empty = ArrayCreate();
    list = DbListArgs(db, empty);
    EXPECT_EQ(Names(list).count("top"), 1u) << "the empty name lists one-component names";
    EXPECT_EQ(Names(list).count("alice"), 0u);
    DbListFree(list);
    ArrayFree(empty);
    EXPECT_EQ(DbList(db, 1, "nobody"), nullptr);
    EXPECT_EQ(DbList(db, 0), nullptr);

    ExpectAllocationFailuresHandled([&] {
        // A list is either complete or null. A shorter list returned after a failed allocation
        // would look like a smaller collection to its caller, so each list that comes back must
        // hold both names.
        Array *names = DbList(db, 1, "users");
        bool complete = names != nullptr;
        if (complete) {
            EXPECT_EQ(Names(names), (std::set<std::string>{"alice", "bob"}));
        }
        DbListFree(names);
        return complete;
    });
}

TEST_P(DbEngines, DeleteRemovesOnlyTheObject)
{
    Store("alice", R"({"n":1})");
    Store("bob", R"({"n":2})");
    EXPECT_EQ(DbDelete(db, 2, "users", "alice"), 1);
    // The second delete finds nothing and reports 0, so a return of 1 means that this very call
    // removed the object.
    EXPECT_EQ(DbDelete(db, 2, "users", "alice"), 0);
    EXPECT_EQ(DbExists(db, 2, "users", "alice"), 0);
    EXPECT_EQ(DbLock(db, 2, "users", "alice"), nullptr);
    EXPECT_EQ(DbExists(db, 0), 0);
    EXPECT_EQ(DbDelete(db, 1, "users"), 0) << "a collection is no object";
    EXPECT_EQ(Load("bob"), R"({"n":2})");
    DbRef *again = DbCreate(db, 2, "users", "alice");
    ASSERT_NE(again, nullptr) << "the name is free again";
    // An object created under a deleted name starts empty; the earlier value of n must not come
    // back.
    EXPECT_EQ(Canonical(DbJson(again)), "{}");
    EXPECT_TRUE(DbUnlock(db, again));
}

TEST_P(DbEngines, EveryFailureTellsItsCauseInErrno)
{
    Store("alice", R"({"n":1})");
    // Stored past the database's own calls, as no reference could write these: text that breaks
    // off, and an array, which is valid JSON but not an object.
    store->StoreRaw("broken", R"({"open":)");
    store->StoreRaw("array", "[1,2]");
    DbRef *held = DbLock(db, 2, "users", "alice");
    ASSERT_NE(held, nullptr);
    Db *other = store->Open();
    ASSERT_NE(other, nullptr);
    // Each call fails; a reference that came back all the same is given up.
    auto locks = [](DbRef *ref, Db *through) {
        DbRefDiscard(through, ref);
        return ref == nullptr;
    };
    Array *empty = ArrayCreate();
    // Each fails function returns true when its call failed as it should. The object "broken"
    // appears twice on purpose: locking it has to read the content and gives EILSEQ, while
    // creating over it gives EEXIST, because the name being taken is enough.
    struct Case {
        const char *what;
        std::function<bool()> fails;
        int error;
    } cases[] = {
        {"lock of a missing object",
         [&] { return locks(DbLock(other, 2, "users", "nobody"), other); }, ENOENT},
        {"in a missing collection", [&] { return locks(DbLock(other, 2, "nobody", "x"), other); },
         ENOENT},
        {"lock of a held object", [&] { return locks(DbLock(other, 2, "users", "alice"), other); },
         EWOULDBLOCK},
        {"by its own handle", [&] { return locks(DbLock(db, 2, "users", "alice"), db); },
         EWOULDBLOCK},
        {"lock of a malformed object",
         [&] { return locks(DbLock(other, 2, "users", "broken"), other); }, EILSEQ},
        {"of an array", [&] { return locks(DbLock(other, 2, "users", "array"), other); }, EILSEQ},
        {"create of an existing name",
         [&] { return locks(DbCreate(other, 2, "users", "broken"), other); }, EEXIST},
        {"of a held one", [&] { return locks(DbCreate(other, 2, "users", "alice"), other); },
         EEXIST},
        {"delete of a missing object", [&] { return DbDelete(other, 2, "users", "nobody") == 0; },
         ENOENT},
        {"exists of a missing object", [&] { return DbExists(other, 2, "users", "nobody") == 0; },
         ENOENT},
        {"list of a missing collection", [&] { return DbList(other, 1, "nobody") == nullptr; },
         ENOENT},
        {"lock of the empty name", [&] { return locks(DbLockArgs(other, empty), other); }, EINVAL},
        {"create of the empty name", [&] { return locks(DbCreateArgs(other, empty), other); },
         EINVAL},
        {"a null component",
         [&] { return locks(DbLock(other, 2, "users", static_cast<char *>(nullptr)), other); },
         EINVAL},
        {"exists of no name", [&] { return DbExists(other, 0) == 0; }, EINVAL},
        {"list of no name", [&] { return DbList(other, 0) == nullptr; }, EINVAL},
        {"no handle", [&] { return DbLock(nullptr, 2, "users", "alice") == nullptr; }, EBADF},
        {"no reference", [&] { return DbUnlock(other, nullptr) == 0; }, EBADF},
        {"no reference to delete", [&] { return DbDeleteRef(other, nullptr) == 0; }, EBADF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Reset for each case; otherwise a call that forgot to set errno could pass with the value
        // left by the case before it.
        errno = 0;
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(errno, c.error) << strerror(errno);
    }
    ArrayFree(empty);
    // Nothing changed, and every object can be had again.
    EXPECT_EQ(DbUnlock(db, held), 1);
    EXPECT_EQ(Load("alice", other), R"({"n":1})");
    EXPECT_EQ(DbExists(other, 2, "users", "broken"), 1);
    Array *list = DbList(other, 1, "users");
    EXPECT_EQ(Names(list), (std::set<std::string>{"alice", "array", "broken"}));
    DbListFree(list);
    DbClose(other);
}

TEST_P(DbEngines, RunningOutOfDescriptorsFailsWithEmfileAndChangesNothing)
{
    Store("alice", R"({"n":1})");
    Store("bob", R"({"n":1})");
    // In a child process of its own, which may open not one descriptor more once it holds
    // alice: what needs a file or a connection of its own fails, the held object does not.
    ChildResult child = RunInChild([&] {
        // The child's log goes to standard error, so that standard output carries nothing but the
        // report the parent compares word for word.
        LogConfigOutputSet(LogConfigGlobal(), StreamStderr());
        Db *handle = store->Open();
        DbRef *held = DbLock(handle, 2, "users", "alice");
        if (!held) {
            // The exit code tells which preparation failed: 2 for the lock, 3 for using up the
            // descriptors. The parent expects 0 before it trusts the report.
            return 2;
        }
        // Changed before the descriptors run out, so the unlock further down has something to
        // write, and the parent can later see the 2 in the store.
        SetInteger(DbJson(held), "n", 2);
        struct rlimit saved;
        if (!fendralix::test::NoDescriptorLeft(saved)) {
            return 3;
        }
        std::string report;
        // Notes "ok" or the text of errno, so it must be called straight after the call it reports
        // on. A failure with the wrong cause then shows up in the comparison just as a missing
        // failure does.
        auto tell = [&](const char *what, bool ok) {
            report += std::string(what) + ": " + (ok ? "ok" : strerror(errno)) + "\n";
        };
        errno = 0;
        DbRef *bob = DbLock(handle, 2, "users", "bob");
        tell("lock bob", bob != nullptr);
        DbRefDiscard(handle, bob);
        errno = 0;
        Array *list = DbList(handle, 1, "users");
        tell("list", list != nullptr);
        DbListFree(list);
        errno = 0;
        // The held object must still be written with no descriptor to spare: what its unlock needs
        // was acquired along with the lock.
        tell("unlock alice", DbUnlock(handle, held) == 1);
        fendralix::test::RestoreDescriptors(saved);
        // The same lock that failed before has to succeed now, which shows that the failure left
        // neither the handle nor the object in a stuck state.
        bob = DbLock(handle, 2, "users", "bob");
        tell("lock bob again", bob != nullptr);
        DbRefDiscard(handle, bob);
        DbClose(handle);
        (void)!write(STDOUT_FILENO, report.data(), report.size());
        return 0;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    const std::string emfile = strerror(EMFILE);
    EXPECT_EQ(child.out, "lock bob: " + emfile + "\nlist: " + emfile +
                             "\nunlock alice: ok\nlock bob again: ok\n")
        << child.err;
    store->Settle();
    EXPECT_EQ(Load("alice"), R"({"n":2})");
    EXPECT_EQ(Load("bob"), R"({"n":1})");
}

// A writer appends numbers to an object, creating it when it is missing, while a deleter
// locks it, reads what it holds and deletes it: every number the writer was told it stored
// is in a listing the deleter read before its delete, or in the object left at the end.
TEST_P(DbEngines, ADeleteDecidedUnderTheLockNeverTakesAnotherWritersChangeWithIt)
{
    constexpr int kWrites = 150;
    std::atomic<bool> writing{true};
    // Filled by the writer's thread alone and read here only after the join, so it needs no lock.
    // The same holds in reverse for seen and deletes, which the writer does not touch.
    std::vector<int64_t> written;
    // A multiset, because a number met twice must count 2 and fail the check for exactly 1; a
    // plain set would hide the repetition.
    std::multiset<int64_t> seen;  // what the deleter read and then deleted
    int deletes = 0;
    auto numbers = [](DbRef *ref, std::multiset<int64_t> &into) {
        Array *array = JsonValueAsArray(static_cast<JsonValue *>(HashMapGet(DbJson(ref), "w")));
        for (size_t i = 0; i < ArraySize(array); i++) {
            into.insert(JsonValueAsInteger(static_cast<const JsonValue *>(ArrayGet(array, i))));
        }
    };
    std::thread writer([&] {
        Db *handle = store->Open();
        // The counter moves on only after a successful unlock, so a round that found the object
        // held or lost a race tries the same number again and no number is skipped.
        for (int64_t k = 0; k < kWrites;) {
            DbRef *ref = DbLock(handle, 2, "users", "log");
            // The cause is read directly after the lock. A missing object is normal here, since
            // the deleter may just have removed it, and the writer then makes a new one.
            // EWOULDBLOCK and EEXIST mean that the other side was quicker and lead to another try;
            // other causes end the test's writer.
            if (!ref && errno == ENOENT) {
                ref = DbCreate(handle, 2, "users", "log");
            }
            if (!ref) {
                if (errno != EWOULDBLOCK && errno != EEXIST) {
                    ADD_FAILURE() << "writer: " << strerror(errno);
                    break;
                }
                sched_yield();
                continue;
            }
            auto *array = static_cast<JsonValue *>(HashMapGet(DbJson(ref), "w"));
            if (!array) {
                array = JsonValueArray(ArrayCreate());
                // From here on the array belongs to the object's tree, and the number added next
                // goes into the tree itself, so the unlock stores it without a further set.
                HashMapSet(DbJson(ref), "w", array);
            }
            ArrayAdd(JsonValueAsArray(array), JsonValueInteger(k));
            if (DbUnlock(handle, ref) != 1) {
                ADD_FAILURE() << "writer's unlock: " << strerror(errno);
                DbRefDiscard(handle, ref);
                break;
            }
            written.push_back(k++);
        }
        DbClose(handle);
        // Reached on every way out of the loop, the breaks included. Without it the deleter's loop
        // would go on forever after a failed writer.
        writing = false;
    });
    Db *deleter = store->Open();
    while (writing) {
        DbRef *ref = DbLock(deleter, 2, "users", "log");
        if (!ref) {
            EXPECT_TRUE(errno == EWOULDBLOCK || errno == ENOENT) << strerror(errno);
            sched_yield();
            continue;
        }
        // Collected apart and added to seen only once the delete has succeeded. After a failed
        // delete the object still holds these numbers, and the next lock would count them a second
        // time.
        std::multiset<int64_t> held;
        numbers(ref, held);
        if (DbDeleteRef(deleter, ref) != 1) {
            ADD_FAILURE() << "deleter: " << strerror(errno);
            DbRefDiscard(deleter, ref);
            continue;
        }
        seen.insert(held.begin(), held.end());
        deletes++;
    }
    writer.join();
    // What was written after the last delete is still in the store. If the deletes took 0 to 120,
    // for example, 121 to 149 must be found here.
    DbRef *last = DbLock(deleter, 2, "users", "log");
    if (last) {
        numbers(last, seen);
        DbRefDiscard(deleter, last);
    }
    DbClose(deleter);
    ASSERT_EQ(written.size(), static_cast<size_t>(kWrites));
    for (int64_t k : written) {
        EXPECT_EQ(seen.count(k), 1u) << k << ": lost, or deleted after it was read";
    }
    // The loop above finds lost and repeated numbers; equal sizes also rule out numbers that the
    // writer was never told were stored.
    EXPECT_EQ(seen.size(), written.size());
    // How often the deleter got its turn depends on the scheduler, so the number is recorded and
    // not checked.
    RecordProperty("deletes", deletes);
}

// A reference whose unlock, or whose DbDeleteRef, failed still holds the object, which is
// as it was: it may be tried again, ended the other way or discarded.
TEST_P(DbEngines, AFailedUnlockOrDeleteKeepsTheObjectForARetryTheOtherEndOrADiscard)
{
    for (bool deleting : {false, true}) {
        for (const char *then : {"retried", "ended the other way", "discarded"}) {
            SCOPED_TRACE(std::string(deleting ? "delete " : "unlock ") + then);
            Store("alice", R"({"n":1})");
            DbRef *ref = DbLock(db, 2, "users", "alice");
            ASSERT_NE(ref, nullptr);
            // The tree now says 2 while the store says 1. The two values tell later whether a
            // discard wrote something and whether the failed attempt left a trace.
            SetInteger(DbJson(ref), "n", 2);
            auto unlock = [&] { return DbUnlock(db, ref); };
            auto remove = [&] { return DbDeleteRef(db, ref); };
            deleting ? store->RefuseDeletes() : store->RefuseWrites();
            {
                LogCapture log;
                errno = 0;
                EXPECT_EQ(deleting ? remove() : unlock(), 0) << "the reference is gone";
                // A refused delete gives EIO for every engine, whereas the cause of a refused
                // write depends on how the store refuses it, so the store is asked.
                EXPECT_EQ(errno, deleting ? EIO : store->RefusedErrno()) << strerror(errno);
                EXPECT_NE(log.Lines().find(deleting ? "x] DbDeleteRef(): Unable to delete "
                                                    : "x] DbUnlock(): Unable to write "),
                          std::string::npos)
                    << log.Lines();
            }
            store->Heal();
            // Nobody else can have the object, and the handle is free for other threads.
            Db *other = store->Open();
            EXPECT_EQ(DbLock(other, 2, "users", "alice"), nullptr);
            EXPECT_EQ(errno, EWOULDBLOCK) << strerror(errno);
            EXPECT_TRUE(RunsToEnd([&] { EXPECT_EQ(DbExists(db, 2, "users", "alice"), 1); }));
            std::string left = R"({"n":1})";
            // Besides the discard there are four combinations. A delete that is retried and an
            // unlock that is ended the other way both come to remove(), as the two sides of the
            // comparison are equal; a retried unlock and a delete ended the other way come to
            // unlock(), here with a third value so that the new write can be told from the refused
            // one.
            if (std::string(then) == "discarded") {
                DbRefDiscard(db, ref);
            } else if ((std::string(then) == "retried") == deleting) {
                EXPECT_EQ(remove(), 1);
                left = "(none)";
            } else {
                SetInteger(DbJson(ref), "n", 3);
                EXPECT_EQ(unlock(), 1);
                left = R"({"n":3})";
            }
            EXPECT_EQ(Load("alice", other), left);
            // If ending the reference had left the handle's lock taken even once too often, this
            // other thread would wait instead of coming to its end.
            EXPECT_TRUE(RunsToEnd([&] { DbExists(db, 2, "users", "alice"); })) << "balanced";
            DbClose(other);
            // Clears the name, so that the next round can create alice again. Where the reference
            // already deleted it, this finds nothing, and the result is ignored.
            DbDelete(db, 2, "users", "alice");
        }
    }
}

TEST_P(DbEngines, ANameCannotForgeALogLine)
{
    // The name carries a line break followed by text shaped like the start of a log line, and a
    // terminal escape sequence. Written out raw, it would look like an entry of its own.
    const char *key = "mallory\n[00-00-00 00:00:00 (0) x] forged\x1b[2J";
    StoreUser(db, key, R"({"n":1})");
    DbRef *ref = DbLock(db, 2, "users", key);
    ASSERT_NE(ref, nullptr);
    SetInteger(DbJson(ref), "n", 2);
    // A refused write is the way to make DbUnlock log the object's name, which is what the
    // searches below examine.
    store->RefuseWrites();
    LogCapture log;
    EXPECT_EQ(DbUnlock(db, ref), 0);
    store->Heal();
    DbRefDiscard(db, ref);
    const std::string &lines = log.Lines();
    // Both control characters must appear as visible text, the line break as \x0a and the escape
    // as \x1b, with the rest of the name unchanged around them.
    EXPECT_NE(lines.find("mallory\\x0a[00-00-00 00:00:00 (0) x] forged\\x1b[2J"), std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("\n[00-00-00"), std::string::npos) << "a line of its own";
    EXPECT_EQ(lines.find('\x1b'), std::string::npos);
}

TEST_P(DbEngines, LockAndCreateSurviveEveryAllocationFailure)
{
    Store("alice", R"({"n":0})");
    LogCapture log;
    // Logging once here makes the output's buffer outside the runs, so that its allocation is not
    // among those that are made to fail.
    Log(LOG_DEBUG, "The output's buffer is made before the first run.");
    // Counts the unlocks that reported success. The final object must hold exactly this number, so
    // an unlock that wrote but reported failure would be noticed, as would one that reported
    // success without writing.
    int64_t stored = 0;
    ExpectAllocationFailuresHandled([&] {
        DbRef *ref = DbLock(db, 2, "users", "alice");
        if (!ref) {
            EXPECT_EQ(errno, ENOMEM) << strerror(errno);
            return false;
        }
        JsonValue *value = JsonValueInteger(stored + 1);
        if (!value) {
            DbRefDiscard(db, ref);
            return false;
        }
        // HashMapSet hands back the value it replaced, which then belongs to the caller and has to
        // be freed here; the new value now belongs to the tree.
        JsonValueFree(static_cast<JsonValue *>(HashMapSet(DbJson(ref), "n", value)));
        if (!DbUnlock(db, ref)) {
            EXPECT_EQ(errno, ENOMEM) << strerror(errno);
            // The failed unlock left the reference alive and the object held, so it has to be
            // discarded or the next run could not lock alice.
            DbRefDiscard(db, ref);
            return false;
        }
        stored++;
        return true;
    });
    EXPECT_EQ(Load("alice"), "{\"n\":" + std::to_string(stored) + "}");

    // Part of the next name to create. It moves on whenever an object came into being, since
    // creating an existing name would fail with EEXIST instead of ENOMEM; a run that made nothing
    // uses the same name again.
    int made = 0;
    ExpectAllocationFailuresHandled([&] {
        std::string key = "new" + std::to_string(made);
        DbRef *ref = DbCreate(db, 2, "users", key.c_str());
        if (!ref) {
            EXPECT_EQ(errno, ENOMEM) << strerror(errno);
            // Either nothing was made, or the object is whole.
            if (DbExists(db, 2, "users", key.c_str())) {
                // A create may fail for want of memory after the object was stored. That is
                // accepted as long as the object can be locked and read as an empty one.
                EXPECT_EQ(Load(key.c_str()), "{}");
                made++;
            }
            return false;
        }
        made++;
        bool unlocked = DbUnlock(db, ref);
        if (!unlocked) {
            DbRefDiscard(db, ref);
        }
        return unlocked;
    });
}

TEST_P(DbEngines, DeleteRefSurvivesEveryAllocationFailure)
{
    Store("alice", R"({"n":1})");
    LogCapture log;
    Log(LOG_DEBUG, "The output's buffer is made before the first run.");
    ExpectAllocationFailuresHandled([&] {
        DbRef *ref = DbLock(db, 2, "users", "alice");
        if (!ref) {
            EXPECT_EQ(errno, ENOMEM) << strerror(errno);
            return false;
        }
        if (!DbDeleteRef(db, ref)) {
            EXPECT_EQ(errno, ENOMEM) << strerror(errno);
            DbRefDiscard(db, ref);
            // Read only after the discard, because Load takes the lock itself and would be refused
            // while the reference was held.
            EXPECT_EQ(Load("alice"), R"({"n":1})") << "still stored";
            return false;
        }
        EXPECT_EQ(DbExists(db, 2, "users", "alice"), 0);
        // Deleted with a failure spent on the way: stored again for the runs to come, which
        // the spent failure leaves alone.
        if (fendralix::internal::MemoryFailureDelivered()) {
            Store("alice", R"({"n":1})");
        }
        return true;
    });
}

// ---- Threads ---------------------------------------------------------------------------

TEST_P(DbEngines, OtherThreadsWaitWhileOneHoldsReferences)
{
    Store("a", R"({"n":1})");
    Store("b", R"({"n":2})");
    Store("c", R"({"n":3})");

    DbRef *a = DbLock(db, 2, "users", "a");
    ASSERT_NE(a, nullptr);
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, 2);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> calling{false};
    std::atomic<bool> through{false};
    // Both of these are plain variables, written by the other thread and read here only after the
    // join.
    int existed = -1;
    std::string seen;
    std::thread other([&] {
        // Set before the barrier, so that this thread has the number when it starts to ask for the
        // other thread's state.
        tid = gettid();
        pthread_barrier_wait(&barrier);
        calling = true;
        existed = DbExists(db, 2, "users", "a");
        DbRef *b = DbLock(db, 2, "users", "b");
        through = true;
        seen = Canonical(DbJson(b));
        DbUnlock(db, b);
    });
    // Past the barrier the other thread may still be shown as asleep from waiting there, which is
    // why the loop also asks for calling, set just before the database call. It ends on through as
    // well, so an engine that lets the thread in fails the check below instead of looping forever.
    pthread_barrier_wait(&barrier);
    // Wait until the other thread is asleep inside the call.
    while (!through && !(calling && ThreadState(tid) == 'S')) {
        sched_yield();
    }
    EXPECT_FALSE(through) << "the other thread got in while a reference was held";

    // The holding thread may go on locking further objects and calling anything.
    DbRef *c = DbLock(db, 2, "users", "c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(DbExists(db, 2, "users", "b"), 1);
    Array *list = DbList(db, 1, "users");
    EXPECT_EQ(Names(list), (std::set<std::string>{"a", "b", "c"}));
    DbListFree(list);
    SetInteger(DbJson(c), "n", 30);
    // Gives back one of two references. The handle stays with this thread until the last one ends,
    // so the other thread must still be waiting afterwards.
    EXPECT_TRUE(DbUnlock(db, c));
    EXPECT_FALSE(through) << "a reference is still held";
    EXPECT_TRUE(DbUnlock(db, a));
    other.join();
    pthread_barrier_destroy(&barrier);
    EXPECT_TRUE(through);
    EXPECT_EQ(existed, 1);
    EXPECT_EQ(seen, R"({"n":2})");
    EXPECT_EQ(Load("c"), R"({"n":30})");
}

// ---- Processes -------------------------------------------------------------------------

// A child process that opens the database, locks (users, alice) and tells over a pipe
// whether it could; then it waits for the pipe to close, or dies at once.
class LockingChild {
public:
    // Two pipes join the processes: over tell_ the child sends one byte with its result, and on
    // wait_ it waits for the parent to close the other end. With die set it kills itself after
    // reporting, so the byte has been sent by the time the lock is lost.
    LockingChild(const DbStore &store, bool die)
    {
        if (pipe(tell_) != 0 || pipe(wait_) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(tell_[0]);
            // The child must close its own copy of this write end. As long as any copy is open,
            // its read further down does not see the end of the pipe, and the child would not
            // leave when the parent closes its end.
            close(wait_[1]);
            // Opened after the fork, so the child works through a handle of its own and not
            // through a copy of the parent's.
            Db *db = store.Open();
            char held = DbLock(db, 2, "users", "alice") ? '1' : '0';
            if (write(tell_[1], &held, 1) != 1) {
                _exit(2);
            }
            if (die) {
                // SIGKILL cannot be caught, so no code of the child gets to release the object.
                raise(SIGKILL);
            }
            char byte;
            while (read(wait_[0], &byte, 1) > 0) {
            }
            // _exit ends the process without running destructors or exit handlers, which here
            // would act on copies of the parent's objects.
            _exit(0);  // still holding it: the exit releases the lock
        }
        // With the parent's copy closed, a child that ends without reporting makes the read in
        // Holds return 0 rather than wait.
        close(tell_[1]);
        close(wait_[0]);
    }

    ~LockingChild() { Finish(); }

    // Whether the child holds the object.
    bool Holds()
    {
        // The child sends its byte once, so this is to be called once; a second read would wait
        // until the child ends. A missing byte counts as not held.
        char held = 0;
        return read(tell_[0], &held, 1) == 1 && held == '1';
    }

    // Lets the child go and waits for its end; returns its wait status.
    int Finish()
    {
        // Covers a child that was never started and one already waited for, so the destructor can
        // call this after a test has done so itself.
        if (pid_ <= 0) {
            return -1;
        }
        // Has to come before waitpid: closing this end is what lets a waiting child leave its read
        // loop, and the other way round both processes would wait for each other.
        close(wait_[1]);
        close(tell_[0]);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    int tell_[2] = {-1, -1};
    int wait_[2] = {-1, -1};
    // Positive only while there is a child to wait for; Finish sets it back to -1.
    pid_t pid_ = -1;
};

TEST_P(DbEngines, AnObjectHeldByAnotherProcessCannotBeLocked)
{
    Store("alice", R"({"n":1})");
    LockingChild child(*store, false);
    ASSERT_TRUE(child.Holds());
    EXPECT_EQ(DbLock(db, 2, "users", "alice"), nullptr);
    EXPECT_EQ(DbCreate(db, 2, "users", "alice"), nullptr);
    EXPECT_EQ(DbExists(db, 2, "users", "alice"), 1) << "exists looks at no lock";
    int status = child.Finish();
    // A normal end with status 0 shows that the child kept the object until it was let go, rather
    // than failing or dying early.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    store->Settle();
    EXPECT_EQ(Load("alice"), R"({"n":1})");
}

TEST_P(DbEngines, AnObjectHeldByAProcessThatDiedCanBeLockedAgain)
{
    Store("alice", R"({"n":1})");
    LockingChild child(*store, true);
    ASSERT_TRUE(child.Holds());
    int status = child.Finish();
    // Makes sure that the child really died from the signal while holding the object; after an
    // orderly exit the lock below would prove less.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    store->Settle();
    EXPECT_EQ(Load("alice"), R"({"n":1})");
}

// The removal of a held object happens before anyone else can have it: a writer that comes
// after the holder looked at the object finds it held, and then gone, and what it writes
// then is a new object that stays. (Released first and deleted after, as DbDelete would,
// the object would have taken that writer's change with it.)
TEST_P(DbEngines, DeleteRefRemovesTheHeldObjectBeforeAnyoneElseCanHaveIt)
{
    Store("alice", R"({"n":1})");
    Db *other = store->Open();
    ASSERT_NE(other, nullptr);
    DbRef *ref = DbLock(db, 2, "users", "alice");
    ASSERT_NE(ref, nullptr);
    ASSERT_EQ(Canonical(DbJson(ref)), R"({"n":1})") << "the holder decides on what it read";
    // Meanwhile a writer on another handle, another thread and another process.
    errno = 0;
    EXPECT_EQ(DbLock(other, 2, "users", "alice"), nullptr);
    EXPECT_EQ(errno, EWOULDBLOCK) << strerror(errno);
    EXPECT_TRUE(RunsToEnd([&] {
        EXPECT_EQ(DbLock(other, 2, "users", "alice"), nullptr);
        EXPECT_EQ(errno, EWOULDBLOCK) << strerror(errno);
    }));
    {
        LockingChild child(*store, false);
        // The third process reports that it could not lock alice. Leaving the block waits for its
        // end, so it is gone before the object is deleted.
        EXPECT_FALSE(child.Holds());
    }
    EXPECT_EQ(DbDeleteRef(db, ref), 1);
    EXPECT_EQ(DbExists(other, 2, "users", "alice"), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(DbLock(other, 2, "users", "alice"), nullptr);
    EXPECT_EQ(errno, ENOENT) << strerror(errno);
    // The writer's own object now, which nothing takes away.
    DbRef *theirs = DbCreate(other, 2, "users", "alice");
    ASSERT_NE(theirs, nullptr) << "the name is free";
    // Starts empty instead of with the old n, which shows that this is a new object and not the
    // deleted one come back.
    EXPECT_EQ(Canonical(DbJson(theirs)), "{}");
    SetInteger(DbJson(theirs), "n", 2);
    EXPECT_EQ(DbUnlock(other, theirs), 1);
    EXPECT_EQ(Load("alice"), R"({"n":2})");
    EXPECT_TRUE(RunsToEnd([&] { DbExists(db, 2, "users", "alice"); })) << "the handle is free";

    // A created object goes whole, a sidecar included; so does one whose unlock failed.
    DbRef *made = DbCreate(db, 2, "users", "bob");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(DbDeleteRef(db, made), 1);
    DbRef *failed = DbLock(db, 2, "users", "alice");
    ASSERT_NE(failed, nullptr);
    SetInteger(DbJson(failed), "n", 3);
    // The failed unlock leaves the reference with a changed tree. Deleting through that reference
    // afterwards must remove the object and must not store the 3 on the way.
    store->RefuseWrites();
    {
        LogCapture log;
        EXPECT_EQ(DbUnlock(db, failed), 0);
    }
    store->Heal();
    EXPECT_EQ(DbDeleteRef(db, failed), 1);
    EXPECT_EQ(DbExists(other, 2, "users", "alice"), 0);
    EXPECT_EQ(DbExists(other, 2, "users", "bob"), 0);
    Array *list = DbList(other, 1, "users");
    EXPECT_EQ(Names(list), (std::set<std::string>{}));
    DbListFree(list);
    for (const std::string &file : store->Files()) {
        // The collection's directory may remain, but not a file in it. A store that reports no
        // files at all passes without a comparison.
        EXPECT_EQ(file, "users/") << "nothing of the objects is left";
    }
    DbClose(other);
}

// ---- Killed while rewriting ------------------------------------------------------------

// The object written for counter value c: its number and padding whose size changes, so
// that files grow and shrink.
std::string Expected(int64_t c)
{
    // Values six apart share their padding: the rewrites that only change the number have
    // a length that stays, the others one that changes.
    int64_t block = c / 6;
    // For c from 0 to 5 the padding is empty, for 6 to 11 it is 7919 letters "b". It grows to
    // 142542 at c = 108 and falls back to 461 at c = 114, where 19 * 7919 = 150461 passes the
    // limit. An object takes every third value, so going from 6 to 9 keeps the padding and going
    // from 9 to 12 changes it.
    size_t length = static_cast<size_t>((block * 7919) % 150000);
    char letter = static_cast<char>('a' + block % 26);
    return "{\"n\":" + std::to_string(c) + ",\"pad\":\"" + std::string(length, letter) + "\"}";
}


TEST_P(DbEngines, ProcessesKilledWhileRewritingLeaveOnlyValuesWritten)
{
    constexpr int kObjects = 3;
    constexpr int kRounds = 100;
    const char *keys[kObjects] = {"o0", "o1", "o2"};
    // For each object the counter value it is known to hold: the last one whose unlock was
    // reported, or one found in the store after a kill.
    std::vector<int64_t> last(kObjects, -1);
    for (int i = 0; i < kObjects; i++) {
        Store(keys[i], Expected(i));
        last[static_cast<size_t>(i)] = i;
    }
    std::mt19937 generator(12345);
    int64_t next = kObjects;  // the counter the next child starts at
    int interrupted = 0;  // kills after the in-flight rewrite was committed
    int records = 0;      // kills that left a sidecar holding a record, whole or not
    for (int round = 0; round < kRounds; round++) {
        int reports[2];
        ASSERT_EQ(pipe(reports), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(reports[0]);
            Db *child = store->Open();
            for (int64_t c = next;; c++) {
                DbRef *ref = DbLock(child, 2, "users", keys[c % kObjects]);
                HashMap *tree = ParseObject(Expected(c));
                if (!ref || !tree || !DbJsonSet(ref, tree)) {
                    _exit(2);
                }
                JsonFree(tree);
                // A value is reported only after its unlock returned, so each number the parent
                // reads stands for a finished write. Pipe writes this small are not split, so the
                // parent does not see half a number.
                if (!DbUnlock(child, ref) || write(reports[1], &c, sizeof(c)) != sizeof(c)) {
                    _exit(3);
                }
            }
        }
        // With the parent's write end closed, the reads below come to an end once the child is
        // dead, instead of waiting for more.
        close(reports[1]);
        // Time one rewrite cycle from two reports, then kill at a random instant of a later
        // cycle (busy-waiting: the kill's timing is the point, not a synchronisation).
        int64_t reported = next - 1;
        auto cycleStart = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration cycle{};
        // The first report also includes the child's start and the opening of the database. Only
        // the span between the first and the second is a plain rewrite cycle, and that is what
        // cycle holds after the loop.
        for (int report = 0; report < 2; report++) {
            if (read(reports[0], &reported, sizeof(reported)) != sizeof(reported)) {
                break;
            }
            auto now = std::chrono::steady_clock::now();
            cycle = now - cycleStart;
            cycleStart = now;
        }
        // Adds between 0 and 999 thousandths of a cycle to the time of the second report: a draw
        // of 250 with a cycle of 4 ms means a kill 1 ms later. The draws repeat from run to run,
        // the timing does not.
        auto killAt = cycleStart + cycle * static_cast<int>(generator() % 1000) / 1000;
        while (std::chrono::steady_clock::now() < killAt) {
        }
        kill(pid, SIGKILL);
        int64_t value = 0;
        // Reads what the child reported between the second report and its death. The last number
        // is the highest value whose unlock is known to have returned.
        while (read(reports[0], &value, sizeof(value)) == sizeof(value)) {
            reported = value;
        }
        close(reports[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // A child that met an error would have left with status 2 or 3 before the kill, and this
        // catches it.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
        // Every unlock that returned is there; the one in flight is there or not.
        for (int64_t c = next; c <= reported; c++) {
            last[static_cast<size_t>(c % kObjects)] = c;
        }
        // With next = 3 and reported = 7, the objects o0, o1 and o2 are known to hold 6, 7 and 5.
        // The value in flight is 8, which belongs to o2, so o2 may show 5 or 8 while the other two
        // have no choice.
        int64_t inFlight = reported + 1;
        store->Settle();
        // Counted before the objects are loaded, since locking them is what deals with a record
        // left by the killed process.
        for (const std::string &file : store->Files()) {
            records += file.ends_with(".json.new") &&
                       !fendralix::test::IsIdleSidecar(store->Location() + "/" + file);
        }
        for (int i = 0; i < kObjects; i++) {
            SCOPED_TRACE("round " + std::to_string(round) + ", object " + keys[i]);
            std::string seen = Load(keys[i]);
            int64_t kept = last[static_cast<size_t>(i)];
            if (inFlight % kObjects == i && seen == Canon(Expected(inFlight))) {
                // The interrupted write did get through, so later rounds must expect this value
                // from the object and not the one before it.
                last[static_cast<size_t>(i)] = inFlight;
                interrupted++;
            } else {
                // The first 40 characters hold the number and the start of the padding, which
                // makes for a short message; the full comparison after it may print up to 150000
                // letters.
                EXPECT_EQ(seen.substr(0, 40), Canon(Expected(kept)).substr(0, 40));
                EXPECT_EQ(seen, Canon(Expected(kept)));
            }
        }
        // The value in flight is passed over whether it was stored or not, so no value is written
        // in two rounds and one found in the store points to a single write.
        next = inFlight + 1;
        // The next holders left nothing to complete.
        for (const std::string &file : store->Files()) {
            EXPECT_TRUE(!file.ends_with(".new") ||
                        fendralix::test::IsIdleSidecar(store->Location() + "/" + file))
                << file;
        }
    }
    // Not assertions on timing: a note of where the kills landed.
    RecordProperty("killedAfterCommit", interrupted);
    RecordProperty("recordsLeft", records);
}

}  // namespace
