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
#include "support/DbSupport.hpp"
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
using fendralix::test::Canon;
using fendralix::test::Canonical;
using fendralix::test::ChildResult;
using fendralix::test::ExpectAllocationFailuresHandled;
using fendralix::test::FileExists;
using fendralix::test::LogCapture;
using fendralix::test::MemoryReader;
using fendralix::test::MemoryWriter;
using fendralix::test::Names;
using fendralix::test::ParseObject;
using fendralix::test::ReadFile;
using fendralix::test::RunInChild;
using fendralix::test::RunsToEnd;
using fendralix::test::SetInteger;
using fendralix::test::TempDir;
using fendralix::test::WriteFile;

namespace {

// ---- File-system helpers ---------------------------------------------------------------

std::set<std::string> Tree(const std::string &path) { return fendralix::test::FilesBelow(path); }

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

    // Creates (users, key) holding text's object.
    void Store(const char *key, const std::string &text) { fendralix::test::StoreUser(db, key, text); }

    // (users, key) as a new holder sees it (through another handle, when given).
    std::string Load(const char *key, Db *through = nullptr)
    {
        return fendralix::test::LoadUser(through ? through : db, key);
    }

    TempDir dir;
    std::string root;
    Db *db = nullptr;
};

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
        HashMap *tree = ParseObject(kNew);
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
            HashMap *tree = ParseObject(kNew);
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
        HashMap *newer = ParseObject(kNewer);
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
                HashMap *tree = ParseObject(kNew);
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
            HashMap *tree = ParseObject(kNew);
            if (!ref || !DbJsonSet(ref, tree)) {
                return 2;
            }
            DbFaultInject(DbStep::kObjectWrite, DbFault::kFail, ENOSPC);
            if (DbUnlock(child, ref)) {
                return 3;
            }
            HashMap *newer = ParseObject(kNewer);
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

}  // namespace
