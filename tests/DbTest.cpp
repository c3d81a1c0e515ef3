#include <Fendralix/Array.h>
#include <Fendralix/Db.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Json.h>
#include <Fendralix/Log.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Util.h>
#include <gtest/gtest.h>

#include "internal/DbTesting.hpp"
#include "support/Chaos.hpp"
#include "support/LogCapture.hpp"
#include "support/MemoryStream.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <pthread.h>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using fendralix::internal::DbFault;
using fendralix::internal::DbFaultClear;
using fendralix::internal::DbFaultDelivered;
using fendralix::internal::DbFaultInject;
using fendralix::internal::DbStep;
using fendralix::test::ChildResult;
using fendralix::test::ExpectAllocationFailuresHandled;
using fendralix::test::FileExists;
using fendralix::test::LogCapture;
using fendralix::test::MemoryReader;
using fendralix::test::MemoryWriter;
using fendralix::test::ReadFile;
using fendralix::test::RunInChild;
using fendralix::test::TempDir;
using fendralix::test::WriteFile;

namespace {

// ---- JSON helpers ----------------------------------------------------------------------

HashMap *Parse(const std::string &text)
{
    Stream *stream = MemoryReader(text);
    HashMap *tree = JsonDecode(stream);
    StreamClose(stream);
    return tree;
}

std::string Canonical(const HashMap *object);

// A form of a value that does not depend on the order of members.
std::string Canonical(const JsonValue *value)
{
    switch (JsonValueType(value)) {
    case JSON_OBJECT:
        return Canonical(JsonValueAsObject(value));
    case JSON_ARRAY: {
        std::string out = "[";
        Array *array = JsonValueAsArray(value);
        for (size_t i = 0; i < ArraySize(array); i++) {
            out += (i ? "," : "") + Canonical(static_cast<const JsonValue *>(ArrayGet(array, i)));
        }
        return out + "]";
    }
    case JSON_STRING:
        return std::string("\"") + JsonValueAsString(value) + "\"";
    case JSON_INTEGER:
        return std::to_string(JsonValueAsInteger(value));
    case JSON_FLOAT:
        return std::to_string(JsonValueAsFloat(value));
    case JSON_BOOLEAN:
        return JsonValueAsBoolean(value) ? "true" : "false";
    default:
        return "null";
    }
}

std::string Canonical(const HashMap *object)
{
    if (!object) {
        return "(none)";
    }
    std::map<std::string, std::string> members;
    size_t cursor = 0;
    const char *key = nullptr;
    void *value = nullptr;
    while (HashMapIterateReentrant(object, &key, &value, &cursor)) {
        members[key] = Canonical(static_cast<const JsonValue *>(value));
    }
    std::string out = "{";
    for (const auto &[name, text] : members) {
        out += (out.size() > 1 ? "," : "") + ("\"" + name + "\":" + text);
    }
    return out + "}";
}

// The canonical form of a JSON text.
std::string Canon(const std::string &text)
{
    HashMap *tree = Parse(text);
    std::string out = Canonical(tree);
    JsonFree(tree);
    return out;
}

void SetInteger(HashMap *tree, const char *key, int64_t value)
{
    JsonValueFree(static_cast<JsonValue *>(HashMapSet(tree, key, JsonValueInteger(value))));
}

// ---- File-system helpers ---------------------------------------------------------------

// Every file and directory below path, relative to it; directories end in "/".
std::set<std::string> Tree(const std::string &path, const std::string &prefix = "")
{
    std::set<std::string> found;
    DIR *directory = opendir(path.c_str());
    if (!directory) {
        return found;
    }
    while (dirent *entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat info;
        std::string full = path + "/" + name;
        if (lstat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            found.insert(prefix + name + "/");
            for (const std::string &below : Tree(full, prefix + name + "/")) {
                found.insert(below);
            }
        } else {
            found.insert(prefix + name);
        }
    }
    closedir(directory);
    return found;
}

mode_t Mode(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

ino_t Inode(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::set<std::string> Names(Array *list)
{
    std::set<std::string> names;
    for (size_t i = 0; i < ArraySize(list); i++) {
        names.insert(static_cast<const char *>(ArrayGet(list, i)));
    }
    return names;
}

// The state of the calling process's thread tid ('R', 'S', ...), from /proc.
char ThreadState(pid_t tid)
{
    std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// Runs body on a thread of its own and waits for it a generous while: false when it is still
// blocked then (the thread is left behind).
bool RunsToEnd(const std::function<void()> &body)
{
    struct Job {
        std::function<void()> body;
        std::atomic<bool> done{false};
    };
    auto *job = new Job{body};
    pthread_t thread;
    if (pthread_create(
            &thread, nullptr,
            [](void *argument) -> void * {
                auto *running = static_cast<Job *>(argument);
                running->body();
                running->done = true;
                return nullptr;
            },
            job) != 0) {
        delete job;
        return false;
    }
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    if (pthread_timedjoin_np(thread, nullptr, &deadline) != 0) {
        pthread_detach(thread);
        return false;  // job leaks with the stuck thread
    }
    delete job;
    return true;
}

// ---- Fixtures --------------------------------------------------------------------------

class DbTest : public testing::Test {
protected:
    void SetUp() override
    {
        root = dir.Join("data");
        db = DbOpen(root.c_str(), 0);
        ASSERT_NE(db, nullptr);
    }

    void TearDown() override
    {
        DbFaultClear();
        DbClose(db);
    }

    std::string File(const std::string &relative) const { return root + "/" + relative; }

    // Creates (users, key) holding text's object through the library.
    void Store(const char *key, const std::string &text)
    {
        DbRef *ref = DbCreate(db, 2, "users", key);
        ASSERT_NE(ref, nullptr) << key;
        HashMap *tree = Parse(text);
        ASSERT_NE(tree, nullptr) << text;
        EXPECT_TRUE(DbJsonSet(ref, tree));
        JsonFree(tree);
        ASSERT_TRUE(DbUnlock(db, ref));
    }

    // The canonical tree of (users, key) as a new holder sees it, or "(none)" when it cannot
    // be locked. The reference is discarded, so nothing is written.
    std::string Load(const char *key, Db *through = nullptr)
    {
        Db *handle = through ? through : db;
        DbRef *ref = DbLock(handle, 2, "users", key);
        std::string text = Canonical(DbJson(ref));
        DbRefDiscard(handle, ref);
        return text;
    }

    TempDir dir;
    std::string root;
    Db *db = nullptr;
};

// ---- The core --------------------------------------------------------------------------

TEST(DbCore, NullArgumentsFailWithoutTouchingAnything)
{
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
    DbRefDiscard(db, nullptr);
    DbRefDiscard(nullptr, nullptr);
    DbListFree(nullptr);
    DbMaxCacheSet(nullptr, 10);
    DbClose(nullptr);

    // A null component is refused however it arrives.
    EXPECT_EQ(DbCreate(db, 2, "users", static_cast<char *>(nullptr)), nullptr);
    Array *name = ArrayCreate();
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(DbExistsArgs(db, name), 0) << "the empty name: the root, which does not exist";
    ArrayFree(name);

    EXPECT_FALSE(FileExists(root)) << "nothing may have been created";
    DbClose(db);
}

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
    size_t before = MemoryAllocated();
    DbMaxCacheSet(db, 4096);
    EXPECT_GT(MemoryAllocated(), before) << "a limit makes the cache map";
    DbMaxCacheSet(db, 8192);
    DbMaxCacheSet(db, 0);
    DbRef *ref = DbCreate(db, 1, "a");
    ASSERT_NE(ref, nullptr);
    EXPECT_TRUE(DbUnlock(db, ref));
    DbClose(db);  // releases the map: the leak check sees to it
}

TEST(DbCore, OpenLmdbLogsThatItIsAbsent)
{
    LogCapture log;
    ASSERT_TRUE(log.Ready());
    EXPECT_EQ(DbOpenLMDB("/tmp", 100), nullptr);
    EXPECT_NE(log.Lines().find("x] LMDB support is not enabled. Please compile with --use-lmdb\n"),
              std::string::npos)
        << log.Lines();
}

TEST(DbCore, OpenTouchesNoFileAndSurvivesAllocationFailures)
{
    TempDir dir;
    std::string root = dir.Join("not/yet");
    ExpectAllocationFailuresHandled([&] {
        Db *db = DbOpen(root.c_str(), 0);
        DbClose(db);
        return db != nullptr;
    });
    EXPECT_FALSE(FileExists(dir.Join("not")));
}

// ---- Layout ----------------------------------------------------------------------------

TEST_F(DbTest, CreateMakesDirectoriesAndAnEmptyCompactObject)
{
    mode_t saved = umask(022);
    DbRef *ref = DbCreate(db, 2, "users", "alice.smith");
    umask(saved);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ReadFile(File("users/alice-smith.json")), "{}");
    EXPECT_EQ(Canonical(DbJson(ref)), "{}");
    EXPECT_EQ(Mode(root), 0750u);
    EXPECT_EQ(Mode(File("users")), 0750u);
    EXPECT_EQ(Mode(File("users/alice-smith.json")), 0644u) << "as fopen \"w\" makes files";
    EXPECT_EQ(Tree(root), (std::set<std::string>{"users/", "users/alice-smith.json"}))
        << "no temporary file may stay behind";
    EXPECT_TRUE(DbUnlock(db, ref));
    EXPECT_EQ(ReadFile(File("users/alice-smith.json")), "{}");
    EXPECT_EQ(Tree(root), (std::set<std::string>{"users/", "users/alice-smith.json"}));
}

TEST_F(DbTest, CreateOfAnExistingObjectFailsAndLeavesItAlone)
{
    Store("alice", R"({"age":41})");
    std::string before = ReadFile(File("users/alice.json"));
    ino_t inode = Inode(File("users/alice.json"));
    EXPECT_EQ(DbCreate(db, 2, "users", "alice"), nullptr);
    EXPECT_EQ(DbCreate(db, 2, "users", "alice"), nullptr) << "also while nobody holds it";
    DbRef *held = DbLock(db, 2, "users", "alice");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(DbCreate(db, 2, "users", "alice"), nullptr) << "and while it is held";
    DbRefDiscard(db, held);
    EXPECT_EQ(ReadFile(File("users/alice.json")), before);
    EXPECT_EQ(Inode(File("users/alice.json")), inode);
    EXPECT_EQ(DbCreate(db, 0), nullptr) << "the root is no object";
}

TEST_F(DbTest, NamesDifferingByDotAndHyphenAreOneObject)
{
    Store("a.b", R"({"n":1})");
    EXPECT_TRUE(FileExists(File("users/a-b.json")));
    EXPECT_EQ(Load("a-b"), Canon(R"({"n":1})"));
    EXPECT_EQ(DbCreate(db, 2, "users", "a-b"), nullptr);
    Array *list = DbList(db, 1, "users");
    EXPECT_EQ(Names(list), (std::set<std::string>{"a-b"}));
    DbListFree(list);
}

TEST_F(DbTest, HostileNamesStayInsideTheRoot)
{
    std::string longest(NAME_MAX - strlen(".json.tmp"), 'n');
    struct Case {
        std::vector<std::string> name;
        std::string file;  // relative to the root; empty: the name is refused
    } cases[] = {
        {{".."}, "--.json"},
        {{"..", "x"}, "--/x.json"},
        {{"../..", "etc"}, "--_--/etc.json"},
        {{"/etc/passwd"}, "_etc_passwd.json"},
        {{"users", "..", ".."}, "users/--/--.json"},
        {{"."}, "-.json"},
        {{"a", ""}, "a/.json"},
        {{"", "b"}, "b.json"},
        {{"x.json"}, "x-json.json"},
        {{"y.json.new"}, "y-json-new.json"},
        {{"back\\slash"}, "back\\slash.json"},
        {{"\xc3\xa9t\xc3\xa9"}, "\xc3\xa9t\xc3\xa9.json"},
        {{"\x01\x7f\xff"}, "\x01\x7f\xff.json"},
        {{longest}, longest + ".json"},
        {{longest + "n"}, ""},           // its sidecar's name would be too long
        {{std::string(300, 'n')}, ""},   // its own name is too long
        {std::vector<std::string>(20, std::string(250, 'd')), ""},  // so is the path
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file.empty() ? c.name[0].substr(0, 20) : c.file);
        Array *name = ArrayCreate();
        for (const std::string &component : c.name) {
            ArrayAdd(name, const_cast<char *>(component.c_str()));
        }
        DbRef *ref = DbCreateArgs(db, name);
        if (c.file.empty()) {
            EXPECT_EQ(ref, nullptr);
            EXPECT_EQ(DbLockArgs(db, name), nullptr);
            EXPECT_EQ(DbExistsArgs(db, name), 0);
            EXPECT_EQ(DbDeleteArgs(db, name), 0);
        } else {
            ASSERT_NE(ref, nullptr);
            SetInteger(DbJson(ref), "n", 7);
            EXPECT_TRUE(DbUnlock(db, ref));
            EXPECT_EQ(ReadFile(File(c.file)), R"({"n":7})");
            EXPECT_EQ(DbExistsArgs(db, name), 1);
            DbRef *again = DbLockArgs(db, name);
            EXPECT_EQ(Canonical(DbJson(again)), R"({"n":7})");
            DbRefDiscard(db, again);
            EXPECT_TRUE(DbDeleteArgs(db, name));
            EXPECT_FALSE(FileExists(File(c.file)));
        }
        ArrayFree(name);
    }
    // Nothing ever left the root: the temporary directory holds the root alone.
    EXPECT_EQ(Tree(dir.Path()).count("data/"), 1u);
    for (const std::string &path : Tree(dir.Path())) {
        EXPECT_EQ(path.rfind("data/", 0), 0u) << path;
        EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
        EXPECT_EQ(path.find(".new"), std::string::npos) << path;
    }
}

TEST_F(DbTest, PrettyPrintedFilesAreAcceptedAndRewrittenCompactly)
{
    ASSERT_EQ(UtilMkdir(File("users").c_str(), 0750), 0);
    ASSERT_TRUE(WriteFile(File("users/bob.json"), "\n  {\n    \"age\" : 7 ,\n  \"tags\": [ 1 , 2 ]\n}\ntrailing words"));
    DbRef *ref = DbLock(db, 2, "users", "bob");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(Canonical(DbJson(ref)), R"({"age":7,"tags":[1,2]})");
    EXPECT_TRUE(DbUnlock(db, ref));
    std::string stored = ReadFile(File("users/bob.json"));
    EXPECT_EQ(stored.find_first_of(" \n"), std::string::npos) << stored;
    EXPECT_EQ(Canon(stored), R"({"age":7,"tags":[1,2]})");
}

TEST_F(DbTest, FilesWithoutAnObjectExistButCannotBeLocked)
{
    ASSERT_EQ(UtilMkdir(File("users").c_str(), 0750), 0);
    for (const char *content : {"[1,2]", "", "{\"open\":", "\"text\"", "nonsense"}) {
        SCOPED_TRACE(content);
        ASSERT_TRUE(WriteFile(File("users/odd.json"), content));
        EXPECT_EQ(DbLock(db, 2, "users", "odd"), nullptr);
        EXPECT_EQ(DbExists(db, 2, "users", "odd"), 1);
        EXPECT_EQ(ReadFile(File("users/odd.json")), content) << "a failed lock changes nothing";
    }
    ASSERT_EQ(mkfifo(File("users/pipe.json").c_str(), 0600), 0);
    EXPECT_EQ(DbLock(db, 2, "users", "pipe"), nullptr) << "and must not hang";
    ASSERT_EQ(mkdir(File("users/dir.json").c_str(), 0700), 0);
    EXPECT_EQ(DbLock(db, 2, "users", "dir"), nullptr);
    EXPECT_EQ(DbLock(db, 2, "users", "missing"), nullptr);
    EXPECT_EQ(DbExists(db, 2, "users", "missing"), 0);
}

TEST_F(DbTest, UnlockRewritesEvenWithoutAChange)
{
    Store("carol", R"({"x":1})");
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, File("users/carol.json").c_str(), old, 0), 0);
    ASSERT_TRUE(WriteFile(File("users/carol.json"), "{ \"x\" : 1 }"));
    ASSERT_EQ(utimensat(AT_FDCWD, File("users/carol.json").c_str(), old, 0), 0);
    DbRef *ref = DbLockIntent(db, 5, 2, "users", "carol");
    ASSERT_NE(ref, nullptr);
    EXPECT_TRUE(DbUnlock(db, ref));
    EXPECT_EQ(ReadFile(File("users/carol.json")), R"({"x":1})");
    EXPECT_GT(UtilLastModified(File("users/carol.json").c_str()), 1000000u);

    // Also when the text is already what would be written.
    ASSERT_EQ(utimensat(AT_FDCWD, File("users/carol.json").c_str(), old, 0), 0);
    ref = DbLock(db, 2, "users", "carol");
    ASSERT_NE(ref, nullptr);
    EXPECT_TRUE(DbUnlock(db, ref));
    EXPECT_EQ(ReadFile(File("users/carol.json")), R"({"x":1})");
    EXPECT_GT(UtilLastModified(File("users/carol.json").c_str()), 1000000u);
    EXPECT_EQ(Tree(root), (std::set<std::string>{"users/", "users/carol.json"}));
}

TEST_F(DbTest, DiscardWritesNothingAndReleasesTheObject)
{
    Store("dave", R"({"x":1})");
    ASSERT_TRUE(WriteFile(File("users/dave.json"), "{ \"x\" : 1 }"));
    DbRef *ref = DbLock(db, 2, "users", "dave");
    ASSERT_NE(ref, nullptr);
    SetInteger(DbJson(ref), "x", 2);
    DbRefDiscard(db, ref);
    EXPECT_EQ(ReadFile(File("users/dave.json")), "{ \"x\" : 1 }");
    DbRef *again = DbLock(db, 2, "users", "dave");
    EXPECT_NE(again, nullptr) << "the record lock went with the reference";
    DbRefDiscard(db, again);
}

TEST_F(DbTest, JsonSetTakesADeepCopy)
{
    Store("erin", R"({"old":true})");
    DbRef *ref = DbLock(db, 2, "users", "erin");
    ASSERT_NE(ref, nullptr);
    HashMap *mine = Parse(R"({"a":{"b":[1,"two"]}})");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(DbJsonSet(ref, mine), 1);
    EXPECT_EQ(DbJsonSet(ref, nullptr), 0);
    EXPECT_NE(DbJson(ref), mine);
    SetInteger(mine, "a", 5);
    JsonFree(mine);
    EXPECT_EQ(Canonical(DbJson(ref)), R"({"a":{"b":[1,"two"]}})");
    EXPECT_TRUE(DbUnlock(db, ref));
    EXPECT_EQ(Load("erin"), R"({"a":{"b":[1,"two"]}})");

    // Memory running out part-way never leaves a partial tree to be written back.
    HashMap *big = Parse(R"({"a":{"b":[1,2,{"c":"d"}],"e":"f"},"g":[[],{}],"h":null})");
    ASSERT_NE(big, nullptr);
    ExpectAllocationFailuresHandled([&] {
        DbRef *held = DbLock(db, 2, "users", "erin");
        if (!held) {
            return false;
        }
        std::string before = Canonical(DbJson(held));
        bool set = DbJsonSet(held, big);
        EXPECT_EQ(Canonical(DbJson(held)), set ? Canonical(big) : before);
        DbRefDiscard(db, held);
        return set;
    });
    JsonFree(big);
}

TEST_F(DbTest, ListingShowsObjectFilesOnly)
{
    Store("alice", "{}");
    Store("bob", "{}");
    ASSERT_TRUE(WriteFile(File("users/notes.txt"), "x"));
    ASSERT_TRUE(WriteFile(File("users/.json"), "{}"));
    ASSERT_TRUE(WriteFile(File("users/alice.json.new"), "junk"));
    ASSERT_TRUE(WriteFile(File("users/alice.json.tmp"), "junk"));
    ASSERT_TRUE(WriteFile(File("users/.create-1-1.tmp"), "{}"));
    ASSERT_EQ(mkdir(File("users/sub").c_str(), 0750), 0);
    ASSERT_EQ(mkdir(File("users/folder.json").c_str(), 0750), 0);
    Array *list = DbList(db, 1, "users");
    EXPECT_EQ(Names(list), (std::set<std::string>{"alice", "bob", "folder"}));
    DbListFree(list);

    EXPECT_EQ(DbList(db, 1, "nobody"), nullptr);
    EXPECT_EQ(DbList(db, 0), nullptr);
    Array *empty = ArrayCreate();
    ASSERT_TRUE(WriteFile(File("top.json"), "{}"));
    Array *top = DbListArgs(db, empty);
    EXPECT_EQ(Names(top), (std::set<std::string>{"top"})) << "the empty name lists the root";
    DbListFree(top);
    ArrayFree(empty);

    ExpectAllocationFailuresHandled([&] {
        Array *names = DbList(db, 1, "users");
        bool complete = names != nullptr;
        if (complete) {
            EXPECT_EQ(Names(names), (std::set<std::string>{"alice", "bob", "folder"}));
        }
        DbListFree(names);
        return complete;
    });
}

TEST_F(DbTest, DeleteRemovesTheObjectAndItsSidecarsButNoDirectory)
{
    Store("alice", "{}");
    ASSERT_TRUE(WriteFile(File("users/alice.json.new"), "junk"));
    ASSERT_TRUE(WriteFile(File("users/alice.json.tmp"), "junk"));
    EXPECT_EQ(DbDelete(db, 2, "users", "alice"), 1);
    EXPECT_EQ(Tree(root), (std::set<std::string>{"users/"}));
    EXPECT_EQ(DbDelete(db, 2, "users", "alice"), 0);
    EXPECT_EQ(DbExists(db, 2, "users", "alice"), 0);
    EXPECT_EQ(DbExists(db, 1, "users"), 0) << "a collection is no object";

    // The empty name is the root: removed only when empty.
    Array *empty = ArrayCreate();
    EXPECT_EQ(DbExistsArgs(db, empty), 1);
    EXPECT_EQ(DbDeleteArgs(db, empty), 0);
    ASSERT_EQ(rmdir(File("users").c_str()), 0);
    EXPECT_EQ(DbDeleteArgs(db, empty), 1);
    EXPECT_FALSE(FileExists(root));
    EXPECT_EQ(DbExistsArgs(db, empty), 0);
    EXPECT_EQ(DbLockArgs(db, empty), nullptr);
    ArrayFree(empty);
}

TEST_F(DbTest, AnObjectWhoseSidecarCannotBeNamedFailsToUnlockCleanly)
{
    // Placed by another program: too long a name for this library to create.
    std::string key(NAME_MAX - strlen(".json"), 'k');
    ASSERT_EQ(UtilMkdir(File("users").c_str(), 0750), 0);
    ASSERT_TRUE(WriteFile(File("users/" + key + ".json"), R"({"a":1})"));
    DbRef *ref = DbLock(db, 2, "users", key.c_str());
    ASSERT_NE(ref, nullptr);
    SetInteger(DbJson(ref), "a", 2);
    LogCapture log;
    EXPECT_EQ(DbUnlock(db, ref), 0);
    EXPECT_NE(log.Lines().find("DbUnlock(): Unable to write " + File("users/" + key + ".json")),
              std::string::npos)
        << log.Lines();
    EXPECT_NE(log.Lines().find(strerror(ENAMETOOLONG)), std::string::npos);
    DbRefDiscard(db, ref);
    EXPECT_EQ(ReadFile(File("users/" + key + ".json")), R"({"a":1})");
}

// ---- Record locks ----------------------------------------------------------------------

// Takes a classic (process-owned) write lock on path in a child process; its exit status is
// 0 when the lock was granted, 1 when it was refused.
int ClassicLockInChild(const std::string &path)
{
    ChildResult result = RunInChild([&] {
        int fd = open(path.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        return fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1;
    });
    return result.exitCode;
}

TEST_F(DbTest, ASecondLockInTheSameProcessFails)
{
    Store("alice", R"({"n":1})");
    DbRef *first = DbLock(db, 2, "users", "alice");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(DbLock(db, 2, "users", "alice"), nullptr) << "same thread, same handle";
    Db *other = DbOpen(root.c_str(), 0);
    EXPECT_EQ(DbLock(other, 2, "users", "alice"), nullptr) << "another handle";
    DbRef *second = nullptr;
    EXPECT_TRUE(RunsToEnd([&] { second = DbLock(other, 2, "users", "alice"); }));
    EXPECT_EQ(second, nullptr) << "another thread";

    // Another descriptor of the file opened and closed in this process keeps the lock.
    int fd = open(File("users/alice.json").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(ClassicLockInChild(File("users/alice.json")), 1);

    EXPECT_TRUE(DbUnlock(db, first));
    EXPECT_EQ(ClassicLockInChild(File("users/alice.json")), 0);
    DbRef *again = DbLock(other, 2, "users", "alice");
    EXPECT_NE(again, nullptr);
    DbRefDiscard(other, again);
    DbClose(other);
}

// A child process that opens the database, locks (users, alice) and tells over a pipe
// whether it could; then it waits for the pipe to close, or dies at once.
class LockingChild {
public:
    LockingChild(const std::string &root, bool die)
    {
        if (pipe(tell_) != 0 || pipe(wait_) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(tell_[0]);
            close(wait_[1]);
            Db *db = DbOpen(root.c_str(), 0);
            char held = DbLock(db, 2, "users", "alice") ? '1' : '0';
            if (write(tell_[1], &held, 1) != 1) {
                _exit(2);
            }
            if (die) {
                raise(SIGKILL);
            }
            char byte;
            while (read(wait_[0], &byte, 1) > 0) {
            }
            _exit(0);  // still holding it: the exit releases the lock
        }
        close(tell_[1]);
        close(wait_[0]);
    }

    ~LockingChild() { Finish(); }

    // Whether the child holds the object.
    bool Holds()
    {
        char held = 0;
        return read(tell_[0], &held, 1) == 1 && held == '1';
    }

    // Lets the child go and waits for its end; returns its wait status.
    int Finish()
    {
        if (pid_ <= 0) {
            return -1;
        }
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
    pid_t pid_ = -1;
};

TEST_F(DbTest, AnObjectHeldByAnotherProcessCannotBeLocked)
{
    Store("alice", R"({"n":1})");
    LockingChild child(root, false);
    ASSERT_TRUE(child.Holds());
    EXPECT_EQ(DbLock(db, 2, "users", "alice"), nullptr);
    EXPECT_EQ(DbCreate(db, 2, "users", "alice"), nullptr);
    EXPECT_EQ(DbExists(db, 2, "users", "alice"), 1) << "exists looks at no lock";
    EXPECT_EQ(ClassicLockInChild(File("users/alice.json")), 1)
        << "classic locks of other programs conflict too";
    int status = child.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Load("alice"), R"({"n":1})");
}

TEST_F(DbTest, AnObjectHeldByAProcessThatDiedCanBeLockedAgain)
{
    Store("alice", R"({"n":1})");
    LockingChild child(root, true);
    ASSERT_TRUE(child.Holds());
    int status = child.Finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(Load("alice"), R"({"n":1})");
}

TEST_F(DbTest, AClassicLockOfAnotherProgramKeepsTheObject)
{
    Store("alice", R"({"n":1})");
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(File("users/alice.json").c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        char granted = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? '1' : '0';
        (void)!write(ready[1], &granted, 1);
        char byte;
        close(release[1]);
        while (read(release[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char granted = 0;
    ASSERT_EQ(read(ready[0], &granted, 1), 1);
    ASSERT_EQ(granted, '1');
    EXPECT_EQ(DbLock(db, 2, "users", "alice"), nullptr);
    close(release[1]);
    close(ready[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(Load("alice"), R"({"n":1})");
}

// ---- Threads ---------------------------------------------------------------------------

TEST_F(DbTest, OtherThreadsWaitWhileOneHoldsReferences)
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
    int existed = -1;
    std::string seen;
    std::thread other([&] {
        tid = gettid();
        pthread_barrier_wait(&barrier);
        calling = true;
        existed = DbExists(db, 2, "users", "a");
        DbRef *b = DbLock(db, 2, "users", "b");
        through = true;
        seen = Canonical(DbJson(b));
        DbUnlock(db, b);
    });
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

// ---- Failures and crashes during unlock ------------------------------------------------

struct UnlockStep {
    DbStep step;
    const char *name;
    bool committed;  // whether the new content is committed once this step is reached
};

constexpr UnlockStep kUnlockSteps[] = {
    {DbStep::kStagingOpen, "staging open", false},
    {DbStep::kStagingWrite, "staging write", false},
    {DbStep::kStagingSync, "staging sync", false},
    {DbStep::kStagingClose, "staging close", false},
    {DbStep::kCommit, "commit", false},
    {DbStep::kCommitSync, "commit sync", true},
    {DbStep::kObjectWrite, "object write", true},
    {DbStep::kObjectTruncate, "object truncate", true},
    {DbStep::kObjectSync, "object sync", true},
    {DbStep::kSidecarRemove, "sidecar remove", true},
};

const std::string kOld = R"({"n":1,"text":"the old content, longer than the new one"})";
const std::string kNew = R"({"n":2})";
const std::string kNewer = R"({"n":3,"text":"the newest content of all, the longest one by far"})";

class DbFailures : public DbTest {
protected:
    // The object holding kOld, locked, its tree changed to kNew.
    DbRef *Prepared()
    {
        Store("alice", kOld);
        DbRef *ref = DbLock(db, 2, "users", "alice");
        HashMap *tree = Parse(kNew);
        EXPECT_TRUE(DbJsonSet(ref, tree));
        JsonFree(tree);
        return ref;
    }

    // Stores kOld and has a child process commit kNew and die before touching the object
    // file; returns the sidecar it left.
    std::string CommittedSidecar()
    {
        Store("alice", kOld);
        ChildResult result = RunInChild([&] {
            Db *child = DbOpen(root.c_str(), 0);
            DbRef *ref = DbLock(child, 2, "users", "alice");
            HashMap *tree = Parse(kNew);
            if (!ref || !DbJsonSet(ref, tree)) {
                return 2;
            }
            DbFaultInject(DbStep::kObjectWrite, DbFault::kKill);
            DbUnlock(child, ref);
            return 3;
        });
        EXPECT_EQ(result.signal, SIGKILL);
        return ReadFile(File("users/alice.json.new"));
    }

    // A sidecar's text made to name the file of inode: its first field.
    static std::string ForInode(const std::string &sidecar, ino_t inode)
    {
        size_t space = sidecar.find(' ');
        return space == std::string::npos ? sidecar : std::to_string(inode) + sidecar.substr(space);
    }

    // What the next holder sees (and then leaves: no sidecar stays).
    std::string Recovered()
    {
        std::string seen = Load("alice");
        for (const std::string &file : Tree(root)) {
            EXPECT_TRUE(file == "users/" || file == "users/alice.json") << file;
        }
        return seen;
    }
};

TEST_F(DbFailures, AFailedStepReportsFalseAndLosesNothing)
{
    for (const UnlockStep &step : kUnlockSteps) {
        for (int error : {ENOSPC, EIO}) {
            SCOPED_TRACE(std::string(step.name) + ", " + strerror(error));
            DbRef *ref = Prepared();
            ASSERT_NE(ref, nullptr);
            LogCapture log;
            DbFaultInject(step.step, DbFault::kFail, error);
            ASSERT_EQ(DbUnlock(db, ref), 0) << "the reference is gone";
            EXPECT_TRUE(DbFaultDelivered());
            EXPECT_NE(log.Lines().find("x] DbUnlock(): Unable to write " + File("users/alice.json") +
                                       " back: "),
                      std::string::npos)
                << log.Lines();
            EXPECT_NE(log.Lines().find(strerror(error)), std::string::npos) << log.Lines();
            if (step.step == DbStep::kObjectTruncate) {
                EXPECT_NE(log.Lines().find("x] Failed to truncate file on disk.\n"), std::string::npos);
                EXPECT_NE(log.Lines().find("x] Error on fd "), std::string::npos);
            }
            // The reference keeps the object: nobody else can have it.
            EXPECT_EQ(DbLock(db, 2, "users", "alice"), nullptr);
            // The handle's mutex is free for other threads.
            EXPECT_TRUE(RunsToEnd([&] { DbExists(db, 2, "users", "alice"); }));
            DbRefDiscard(db, ref);
            EXPECT_EQ(Recovered(), Canon(step.committed ? kNew : kOld));
            ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
        }
    }
}

TEST_F(DbFailures, AFailedUnlockCanBeRetried)
{
    for (const UnlockStep &step : kUnlockSteps) {
        SCOPED_TRACE(step.name);
        DbRef *ref = Prepared();
        ASSERT_NE(ref, nullptr);
        {
            LogCapture log;
            DbFaultInject(step.step, DbFault::kFail, ENOSPC);
            ASSERT_EQ(DbUnlock(db, ref), 0) << "the reference is gone";
        }
        // The caller may change the tree before retrying.
        HashMap *newer = Parse(kNewer);
        EXPECT_TRUE(DbJsonSet(ref, newer));
        JsonFree(newer);
        EXPECT_EQ(DbUnlock(db, ref), 1);
        EXPECT_EQ(Canon(ReadFile(File("users/alice.json"))), Canon(kNewer));
        EXPECT_EQ(Recovered(), Canon(kNewer));
        // The mutex is balanced: another thread gets through.
        EXPECT_TRUE(RunsToEnd([&] { DbExists(db, 2, "users", "alice"); }));
        ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
    }
}

TEST_F(DbFailures, AFailingCloseAfterTheDurableWriteStillUnlocks)
{
    DbRef *ref = Prepared();
    ASSERT_NE(ref, nullptr);
    LogCapture log;
    DbFaultInject(DbStep::kObjectClose, DbFault::kFail, EIO);
    EXPECT_EQ(DbUnlock(db, ref), 1);
    EXPECT_NE(log.Lines().find("DbUnlock(): Unable to close " + File("users/alice.json")),
              std::string::npos)
        << log.Lines();
    EXPECT_EQ(Recovered(), Canon(kNew));
}

// Runs body in a child process, which must die of SIGKILL.
void ExpectKilled(const std::function<int()> &body)
{
    ChildResult result = RunInChild(body);
    EXPECT_EQ(result.signal, SIGKILL) << "exit " << result.exitCode << ": " << result.err;
}

TEST_F(DbFailures, AProcessKilledAtAnyStepLeavesTheOldOrTheNewContent)
{
    for (const UnlockStep &step : kUnlockSteps) {
        for (DbFault fault : {DbFault::kKill, DbFault::kHalfThenKill}) {
            SCOPED_TRACE(std::string(step.name) + (fault == DbFault::kKill ? ", before" : ", half-way"));
            Store("alice", kOld);
            ExpectKilled([&] {
                Db *child = DbOpen(root.c_str(), 0);
                DbRef *ref = DbLock(child, 2, "users", "alice");
                HashMap *tree = Parse(kNew);
                if (!ref || !DbJsonSet(ref, tree)) {
                    return 2;
                }
                DbFaultInject(step.step, fault);
                DbUnlock(child, ref);
                return 3;
            });
            EXPECT_EQ(Recovered(), Canon(step.committed ? kNew : kOld));
            EXPECT_EQ(Canon(ReadFile(File("users/alice.json"))), Canon(step.committed ? kNew : kOld))
                << "the next holder completed or kept the file";
            ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
        }
    }
}

TEST_F(DbFailures, ARetryNeverUndoesWhatAnEarlierAttemptCommitted)
{
    // The first attempt commits kNew and dies half-way through the object file; the retry,
    // with kNewer, is killed before (old = kNew) or after (kNewer) its own commit.
    struct Case {
        DbStep killAt;
        const std::string &expected;
    } cases[] = {
        {DbStep::kStagingWrite, kNew},
        {DbStep::kCommit, kNew},
        {DbStep::kCommitSync, kNewer},
        {DbStep::kObjectWrite, kNewer},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.killAt));
        Store("alice", kOld);
        ExpectKilled([&] {
            Db *child = DbOpen(root.c_str(), 0);
            DbRef *ref = DbLock(child, 2, "users", "alice");
            HashMap *tree = Parse(kNew);
            if (!ref || !DbJsonSet(ref, tree)) {
                return 2;
            }
            DbFaultInject(DbStep::kObjectWrite, DbFault::kFail, ENOSPC);
            if (DbUnlock(child, ref)) {
                return 3;
            }
            HashMap *newer = Parse(kNewer);
            DbJsonSet(ref, newer);
            DbFaultInject(c.killAt, DbFault::kHalfThenKill);
            DbUnlock(child, ref);
            return 4;
        });
        EXPECT_EQ(Recovered(), Canon(c.expected));
        ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
    }
}

TEST_F(DbFailures, TheNextHolderJudgesWhatACrashLeftBehind)
{
    // A real sidecar, as a writer that died just after committing it left it, turning kOld
    // into kNew; each case below puts it beside an object file of its own.
    std::string committed = CommittedSidecar();
    ASSERT_FALSE(committed.empty());
    std::string oldText = ReadFile(File("users/alice.json"));
    ASSERT_EQ(Canon(oldText), Canon(kOld));
    ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
    auto cut = [](std::string text) { return text.substr(0, text.size() - 1); };
    auto flipDigest = [](std::string text) {
        size_t end = text.find('\n');
        text[end - 1] = text[end - 1] == '0' ? '1' : '0';
        return text;
    };
    struct Case {
        const char *what;
        std::string file;       // the object file's content
        std::string committed;  // "users/alice.json.new", its inode field set; empty: none
        bool otherInode;        // the sidecar names some other file
        std::string staging;    // "users/alice.json.tmp"; empty: none
        std::string expected;
    } cases[] = {
        {"a whole sidecar completes the rewrite", oldText, committed, false, "", kNew},
        {"not over a file another program rewrote since", R"({"other":1})", committed, false, "",
         R"({"other":1})"},
        {"a cut sidecar is discarded", oldText, cut(committed), false, "", kOld},
        {"so is one whose digest does not match", oldText, flipDigest(committed), false, "", kOld},
        {"and one made for another file", oldText, committed, true, "", kOld},
        {"and garbage", oldText, "garbage", false, "", kOld},
        {"and a header claiming an empty text", oldText, "1 0 0 0000000000000000\n", false, "",
         kOld},
        {"and one reaching past its length", oldText, "1 2 1 0000000000000000\n{}", false, "",
         kOld},
        {"an uncommitted sidecar is removed", oldText, "", false, committed, kOld},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Store("alice", "{}");
        std::string object = File("users/alice.json");
        ASSERT_TRUE(WriteFile(object, c.file));
        if (!c.committed.empty()) {
            ASSERT_TRUE(WriteFile(object + ".new", ForInode(c.committed, Inode(object) + c.otherInode)));
        }
        if (!c.staging.empty()) {
            ASSERT_TRUE(WriteFile(object + ".tmp", c.staging));
        }
        EXPECT_EQ(Recovered(), Canon(c.expected));
        ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
    }
}

TEST_F(DbFailures, ACompletionThatFailsKeepsTheSidecarForTheNextHolder)
{
    for (DbStep step : {DbStep::kRecoverWrite, DbStep::kRecoverTruncate, DbStep::kRecoverSync}) {
        SCOPED_TRACE(static_cast<int>(step));
        ASSERT_FALSE(CommittedSidecar().empty());
        std::string object = File("users/alice.json");
        DbFaultInject(step, DbFault::kFail, EIO);
        EXPECT_EQ(DbLock(db, 2, "users", "alice"), nullptr);
        EXPECT_TRUE(DbFaultDelivered());
        EXPECT_TRUE(FileExists(object + ".new"));
        EXPECT_EQ(Recovered(), Canon(kNew));
        ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
    }
}

TEST_F(DbFailures, ADeletedObjectsSidecarNeverReachesANewObjectOfItsName)
{
    // A holder whose object is deleted under it writes to the deleted file; a sidecar it
    // commits meanwhile belongs to that file, not to a later object of the same name.
    Store("alice", kOld);
    DbRef *ref = DbLock(db, 2, "users", "alice");
    ASSERT_NE(ref, nullptr);
    std::string object = File("users/alice.json");
    ino_t deleted = Inode(object);
    ASSERT_EQ(unlink(object.c_str()), 0);  // as another process's DbDelete would
    EXPECT_TRUE(DbUnlock(db, ref));
    EXPECT_FALSE(FileExists(object + ".new"));
    // The same, with the sidecar left by a holder that was faster than this check.
    ASSERT_TRUE(WriteFile(object + ".new", std::to_string(deleted) + " " +
                                               std::to_string(kNew.size()) + "\n" + kNew));
    DbRef *fresh = DbCreate(db, 2, "users", "alice");
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(FileExists(object + ".new")) << "create clears stale sidecars";
    EXPECT_TRUE(DbUnlock(db, fresh));
    EXPECT_EQ(Recovered(), "{}");
}

// ---- Failures and crashes during create ------------------------------------------------

TEST_F(DbFailures, CreationIsAllOrNothing)
{
    struct Case {
        DbStep step;
        bool created;  // whether a kill at this step leaves the object made
    } cases[] = {
        {DbStep::kCreateOpen, false},        {DbStep::kCreateWrite, false},
        {DbStep::kCreateSync, false},        {DbStep::kCreateLink, false},
        {DbStep::kCreateUnlink, true},       {DbStep::kCreateSyncDirectory, true},
    };
    for (const Case &c : cases) {
        for (DbFault fault : {DbFault::kKill, DbFault::kHalfThenKill, DbFault::kFail}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.step)) + "/" +
                         std::to_string(static_cast<int>(fault)));
            bool created = c.created;
            if (fault == DbFault::kFail) {
                DbFaultInject(c.step, fault, EIO);
                DbRef *ref = DbCreate(db, 2, "users", "zed");
                created = c.step == DbStep::kCreateUnlink;
                EXPECT_EQ(ref != nullptr, created);
                if (ref) {
                    EXPECT_TRUE(DbUnlock(db, ref));
                }
            } else {
                ExpectKilled([&] {
                    Db *child = DbOpen(root.c_str(), 0);
                    DbFaultInject(c.step, fault);
                    DbCreate(child, 2, "users", "zed");
                    return 3;
                });
            }
            EXPECT_EQ(DbExists(db, 2, "users", "zed"), created ? 1 : 0);
            if (created) {
                EXPECT_EQ(ReadFile(File("users/zed.json")), "{}") << "never an empty object";
                EXPECT_EQ(Load("zed"), "{}");
            }
            Array *list = DbList(db, 1, "users");
            EXPECT_EQ(Names(list), created ? std::set<std::string>{"zed"} : std::set<std::string>{});
            DbListFree(list);
            DbDelete(db, 2, "users", "zed");
            DbRef *again = DbCreate(db, 2, "users", "zed");
            EXPECT_NE(again, nullptr) << "a failed creation leaves the name free";
            DbUnlock(db, again);
            DbDelete(db, 2, "users", "zed");
        }
    }
}

TEST_F(DbFailures, LockAndCreateSurviveEveryAllocationFailure)
{
    Store("alice", R"({"n":0})");
    LogCapture log;
    Log(LOG_DEBUG, "The output's buffer is made before the first run.");
    int64_t stored = 0;
    ExpectAllocationFailuresHandled([&] {
        DbRef *ref = DbLock(db, 2, "users", "alice");
        if (!ref) {
            return false;
        }
        JsonValue *value = JsonValueInteger(stored + 1);
        if (!value) {
            DbRefDiscard(db, ref);
            return false;
        }
        JsonValueFree(static_cast<JsonValue *>(HashMapSet(DbJson(ref), "n", value)));
        if (!DbUnlock(db, ref)) {
            DbRefDiscard(db, ref);
            return false;
        }
        stored++;
        return true;
    });
    EXPECT_EQ(Load("alice"), "{\"n\":" + std::to_string(stored) + "}");

    int made = 0;
    ExpectAllocationFailuresHandled([&] {
        std::string key = "new" + std::to_string(made);
        DbRef *ref = DbCreate(db, 2, "users", key.c_str());
        if (!ref) {
            // Either nothing was made, or the object is whole.
            if (DbExists(db, 2, "users", key.c_str())) {
                EXPECT_EQ(ReadFile(File("users/" + key + ".json")), "{}");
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

// ---- Killed while rewriting ------------------------------------------------------------

// The object written for counter value c: its number and padding whose size changes, so
// that files grow and shrink.
std::string Expected(int64_t c)
{
    // Values six apart share their padding: the rewrites that only change the number have
    // a length that stays, the others one that changes.
    int64_t block = c / 6;
    size_t length = static_cast<size_t>((block * 7919) % 150000);
    char letter = static_cast<char>('a' + block % 26);
    return "{\"n\":" + std::to_string(c) + ",\"pad\":\"" + std::string(length, letter) + "\"}";
}

TEST_F(DbFailures, ProcessesKilledWhileRewritingLeaveOnlyValuesWritten)
{
    constexpr int kObjects = 3;
    constexpr int kRounds = 100;
    const char *keys[kObjects] = {"o0", "o1", "o2"};
    std::vector<int64_t> last(kObjects, -1);
    for (int i = 0; i < kObjects; i++) {
        Store(keys[i], Expected(i));
        last[static_cast<size_t>(i)] = i;
    }
    std::mt19937 generator(12345);
    int64_t next = kObjects;  // the counter the next child starts at
    int interrupted = 0;  // kills after the in-flight rewrite was committed
    int committed = 0;    // kills that left a committed sidecar
    int staged = 0;       // kills that left an uncommitted one
    for (int round = 0; round < kRounds; round++) {
        int reports[2];
        ASSERT_EQ(pipe(reports), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(reports[0]);
            Db *child = DbOpen(root.c_str(), 0);
            for (int64_t c = next;; c++) {
                DbRef *ref = DbLock(child, 2, "users", keys[c % kObjects]);
                HashMap *tree = Parse(Expected(c));
                if (!ref || !tree || !DbJsonSet(ref, tree)) {
                    _exit(2);
                }
                JsonFree(tree);
                if (!DbUnlock(child, ref) || write(reports[1], &c, sizeof(c)) != sizeof(c)) {
                    _exit(3);
                }
            }
        }
        close(reports[1]);
        // Time one rewrite cycle from two reports, then kill at a random instant of a later
        // cycle (busy-waiting: the kill's timing is the point, not a synchronisation).
        int64_t reported = next - 1;
        auto cycleStart = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration cycle{};
        for (int report = 0; report < 2; report++) {
            if (read(reports[0], &reported, sizeof(reported)) != sizeof(reported)) {
                break;
            }
            auto now = std::chrono::steady_clock::now();
            cycle = now - cycleStart;
            cycleStart = now;
        }
        auto killAt = cycleStart + cycle * static_cast<int>(generator() % 1000) / 1000;
        while (std::chrono::steady_clock::now() < killAt) {
        }
        kill(pid, SIGKILL);
        int64_t value = 0;
        while (read(reports[0], &value, sizeof(value)) == sizeof(value)) {
            reported = value;
        }
        close(reports[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
        // Every unlock that returned is there; the one in flight is there or not.
        for (int64_t c = next; c <= reported; c++) {
            last[static_cast<size_t>(c % kObjects)] = c;
        }
        int64_t inFlight = reported + 1;
        for (const std::string &file : Tree(root)) {
            committed += file.ends_with(".json.new");
            staged += file.ends_with(".json.tmp");
        }
        for (int i = 0; i < kObjects; i++) {
            SCOPED_TRACE("round " + std::to_string(round) + ", object " + keys[i]);
            std::string seen = Load(keys[i]);
            int64_t kept = last[static_cast<size_t>(i)];
            if (inFlight % kObjects == i && seen == Canon(Expected(inFlight))) {
                last[static_cast<size_t>(i)] = inFlight;
                interrupted++;
            } else {
                EXPECT_EQ(seen.substr(0, 40), Canon(Expected(kept)).substr(0, 40));
                EXPECT_EQ(seen, Canon(Expected(kept)));
            }
        }
        next = inFlight + 1;
        for (const std::string &file : Tree(root)) {
            EXPECT_TRUE(file.find(".new") == std::string::npos) << file;
        }
    }
    // Not assertions on timing: a note of where the kills landed.
    RecordProperty("killedAfterCommit", interrupted);
    RecordProperty("committedSidecarsLeft", committed);
    RecordProperty("uncommittedSidecarsLeft", staged);
}

}  // namespace
