/*
 * Exercises a database that keeps each JSON object in a file of its own below a root directory:
 * naming, record locks, in-place rewrites through a ".new" sidecar, deletion and creation. Every
 * test starts with a fresh root and an open handle, brings objects into some state through the
 * API, by direct file writes or in a forked child, and then checks results, errno, log and
 * directory tree. The failure tests arm a fault at one named step, let the call run into it, and
 * load the object as the next holder would. Order matters there: a fault is armed after the setup,
 * whose own calls could otherwise use it up. What must hold after a fault at each step of an
 * unlock is kept in one table, which several tests walk through.
 */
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
#include <grp.h>
#include <map>
#include <optional>
#include <pthread.h>
#include <random>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

using fendralix::internal::DbFault;
using fendralix::internal::DbFaultCall;
using fendralix::internal::DbFaultClear;
using fendralix::internal::DbFaultDelivered;
using fendralix::internal::DbFaultInject;
using fendralix::internal::DbStep;
using fendralix::test::Canon;
using fendralix::test::Canonical;
using fendralix::test::ChildResult;
using fendralix::test::ExpectAllocationFailuresHandled;
using fendralix::test::FileExists;
using fendralix::test::IsIdleSidecar;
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

// The mask keeps set-user-ID, set-group-ID and sticky beside the permission bits, so an unexpected
// special bit fails a comparison. A file that cannot be examined gives 0, which no check here
// expects.
mode_t Mode(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Counts units of 512 bytes. A failure gives -1 and not 0, because 0 is a result the tests look
// for: an idle sidecar that takes no data block.
blkcnt_t Blocks(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_blocks : -1;
}

// A file that cannot be examined gives 0, so two missing files would compare equal. A test that
// relies on an inode staying the same should first know that it is not 0, as the sidecar test
// does.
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
        // The root lies one level below the temporary directory, so a file that escaped it would
        // show up beside it, which is what the test of hostile names looks for. Nothing makes the
        // directory beforehand; DbOpen has to.
        root = dir.Join("data");
        db = DbOpen(root.c_str(), 0);
        // A fatal failure here keeps GoogleTest from running the test's body, so the tests may use
        // db without checking it.
        ASSERT_NE(db, nullptr);
    }

    void TearDown() override
    {
        // A fault is armed without naming a handle, so one that a test left behind could hit the
        // close below or a call of the next test.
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
    // Fixes the mask so that the modes checked below do not depend on the environment: a file
    // asked for with 0666 comes out as 0644, and a directory asked for with 0750 keeps all its
    // bits.
    mode_t saved = umask(022);
    DbRef *ref = DbCreate(db, 2, "users", "alice.smith");
    // Restored before the first assertion, since a failing ASSERT returns from the test at once
    // and would leave the mask to the tests after it.
    umask(saved);
    ASSERT_NE(ref, nullptr);
    // The dot of the key has become a hyphen in the file's name, so the only dots left are those
    // of the suffixes.
    EXPECT_EQ(ReadFile(File("users/alice-smith.json")), "{}");
    EXPECT_EQ(Canonical(DbJson(ref)), "{}");
    // SetUp made the root before the mask above was set, so this value stands under any mask that
    // leaves the bits of 0750 alone, such as 022.
    EXPECT_EQ(Mode(root), 0750u);
    EXPECT_EQ(Mode(File("users")), 0750u);
    EXPECT_EQ(Mode(File("users/alice-smith.json")), 0644u) << "as fopen \"w\" makes files";
    const std::set<std::string> made{"users/", "users/alice-smith.json", "users/alice-smith.json.new"};
    EXPECT_EQ(Tree(root), made) << "no temporary file may stay behind, and the sidecar stays";
    EXPECT_EQ(Mode(File("users/alice-smith.json.new")), 0644u);
    EXPECT_TRUE(DbUnlock(db, ref));
    EXPECT_EQ(ReadFile(File("users/alice-smith.json")), "{}");
    EXPECT_EQ(Tree(root), made);
}

TEST_F(DbTest, CreateOfAnExistingObjectFailsAndLeavesItAlone)
{
    Store("alice", R"({"age":41})");
    std::string before = ReadFile(File("users/alice.json"));
    // The inode tells a file left alone from one replaced by another with equal content, which
    // comparing the text would miss.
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

// The mapping from names to files cannot be undone: "a.b" and "a-b" both lead to a-b.json.
// Whichever spelling made the object, either one finds it, a second create is refused, and the
// listing gives the spelling with the hyphen.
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
    // The longest key whose side files still have legal names. With a NAME_MAX of 255, ".json.tmp"
    // takes 9 bytes and leaves 246 for the key; ".json.new" is just as long. One byte more and the
    // object's own name would still fit, at 252, but those of its side files would not.
    std::string longest(NAME_MAX - strlen(".json.tmp"), 'n');
    // The expected files spell out the mapping: a dot becomes a hyphen and a slash an underscore,
    // while backslashes, control bytes and bytes above 127 stay. So "../.." turns into "--_--",
    // one harmless component. An empty component adds nothing to the path: {"", "b"} is b.json,
    // and {"a", ""} is a/.json.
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
            // The strings belong to the case, which outlives the array, so the pointers stay valid
            // however the array keeps them.
            ArrayAdd(name, const_cast<char *>(component.c_str()));
        }
        // The variants taking an array are used because the number of components differs from case
        // to case, which the calls with a fixed argument list could not express.
        DbRef *ref = DbCreateArgs(db, name);
        if (c.file.empty()) {
            // A name that cannot be stored has to be refused by all four calls alike, so that none
            // of them touches a shortened or otherwise different path.
            EXPECT_EQ(ref, nullptr);
            EXPECT_EQ(DbLockArgs(db, name), nullptr);
            EXPECT_EQ(DbExistsArgs(db, name), 0);
            EXPECT_EQ(DbDeleteArgs(db, name), 0);
        } else {
            ASSERT_NE(ref, nullptr);
            // The value 7 is written through the reference and read back from the expected path,
            // which ties the name to exactly that file.
            SetInteger(DbJson(ref), "n", 7);
            EXPECT_TRUE(DbUnlock(db, ref));
            EXPECT_EQ(ReadFile(File(c.file)), R"({"n":7})");
            EXPECT_EQ(DbExistsArgs(db, name), 1);
            DbRef *again = DbLockArgs(db, name);
            EXPECT_EQ(Canonical(DbJson(again)), R"({"n":7})");
            DbRefDiscard(db, again);
            // Deleting each object also matters for the end of the test, which expects no side
            // file anywhere below the temporary directory.
            EXPECT_TRUE(DbDeleteArgs(db, name));
            EXPECT_FALSE(FileExists(File(c.file)));
        }
        ArrayFree(name);
    }
    // Nothing ever left the root: the temporary directory holds the root alone.
    EXPECT_EQ(Tree(dir.Path()).count("data/"), 1u);
    for (const std::string &path : Tree(dir.Path())) {
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix.
        EXPECT_EQ(path.rfind("data/", 0), 0u) << path;
        EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
        // The key "y.json.new" does not disturb this check, since its dots became hyphens in the
        // file's name.
        EXPECT_EQ(path.find(".new"), std::string::npos) << path;
    }
}

TEST_F(DbTest, PrettyPrintedFilesAreAcceptedAndRewrittenCompactly)
{
    ASSERT_EQ(UtilMkdir(File("users").c_str(), 0750), 0);
    // Holds blanks and line breaks between the tokens and text after the closing brace. The lock
    // has to take the first object and ignore what follows it.
    ASSERT_TRUE(WriteFile(File("users/bob.json"), "\n  {\n    \"age\" : 7 ,\n  \"tags\": [ 1 , 2 ]\n}\ntrailing words"));
    DbRef *ref = DbLock(db, 2, "users", "bob");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(Canonical(DbJson(ref)), R"({"age":7,"tags":[1,2]})");
    EXPECT_TRUE(DbUnlock(db, ref));
    std::string stored = ReadFile(File("users/bob.json"));
    // Neither the keys nor the values contain a blank, so one found here could only come from the
    // layout of the text.
    EXPECT_EQ(stored.find_first_of(" \n"), std::string::npos) << stored;
    EXPECT_EQ(Canon(stored), R"({"age":7,"tags":[1,2]})");
}

TEST_F(DbTest, FilesWithoutAnObjectExistButCannotBeLocked)
{
    ASSERT_EQ(UtilMkdir(File("users").c_str(), 0750), 0);
    for (const char *content : {"[1,2]", "", "{\"open\":", "\"text\"", "nonsense"}) {
        SCOPED_TRACE(content);
        ASSERT_TRUE(WriteFile(File("users/odd.json"), content));
        // Cleared so that the value checked next must come from this call and not from an earlier
        // one.
        errno = 0;
        EXPECT_EQ(DbLock(db, 2, "users", "odd"), nullptr);
        EXPECT_EQ(errno, EILSEQ) << strerror(errno);
        // Existence goes by the file alone and does not look at its content, so a file can exist
        // and still not be lockable: EILSEQ tells that case from ENOENT, where there is no file.
        EXPECT_EQ(DbExists(db, 2, "users", "odd"), 1);
        EXPECT_EQ(ReadFile(File("users/odd.json")), content) << "a failed lock changes nothing";
    }
    // Opening or reading a FIFO that has no writer can block for ever, so a lock that took it for
    // an ordinary file would hang the whole run.
    ASSERT_EQ(mkfifo(File("users/pipe.json").c_str(), 0600), 0);
    errno = 0;
    EXPECT_EQ(DbLock(db, 2, "users", "pipe"), nullptr) << "and must not hang";
    EXPECT_EQ(errno, EILSEQ) << strerror(errno);
    ASSERT_EQ(mkdir(File("users/dir.json").c_str(), 0700), 0);
    errno = 0;
    EXPECT_EQ(DbLock(db, 2, "users", "dir"), nullptr);
    EXPECT_EQ(errno, EILSEQ) << strerror(errno);
    EXPECT_EQ(DbLock(db, 2, "users", "missing"), nullptr);
    EXPECT_EQ(errno, ENOENT) << strerror(errno);
    EXPECT_EQ(DbExists(db, 2, "users", "missing"), 0);
    EXPECT_EQ(errno, ENOENT);
    // A file where a collection's directory would be: no such object or collection either.
    ASSERT_TRUE(WriteFile(File("plain"), "{}"));
    // The system reports a path that leads through an ordinary file as ENOTDIR. The library is
    // expected to turn that into ENOENT, so that callers have one value to test for an absent
    // object.
    EXPECT_EQ(DbLock(db, 2, "plain", "x"), nullptr);
    EXPECT_EQ(errno, ENOENT) << strerror(errno);
    EXPECT_EQ(DbList(db, 1, "plain"), nullptr);
    EXPECT_EQ(errno, ENOENT) << strerror(errno);
    EXPECT_EQ(DbExists(db, 2, "plain", "x"), 0);
    EXPECT_EQ(errno, ENOENT) << strerror(errno);
}

TEST_F(DbTest, UnlockRewritesEvenWithoutAChange)
{
    Store("carol", R"({"x":1})");
    // Access and modification time, both 1000 seconds after the epoch. Any rewrite moves the
    // modification time far beyond that, however coarse the file system's clock is.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, File("users/carol.json").c_str(), old, 0), 0);
    ASSERT_TRUE(WriteFile(File("users/carol.json"), "{ \"x\" : 1 }"));
    // Set again because the write just above has renewed the modification time.
    ASSERT_EQ(utimensat(AT_FDCWD, File("users/carol.json").c_str(), old, 0), 0);
    DbRef *ref = DbLockIntent(db, 5, 2, "users", "carol");
    ASSERT_NE(ref, nullptr);
    EXPECT_TRUE(DbUnlock(db, ref));
    EXPECT_EQ(ReadFile(File("users/carol.json")), R"({"x":1})");
    // The time is in milliseconds, so the 1000 seconds set above read as 1000000, and only a later
    // write can exceed them.
    EXPECT_GT(UtilLastModified(File("users/carol.json").c_str()), 1000000u);

    // Also when the text is already what would be written.
    ASSERT_EQ(utimensat(AT_FDCWD, File("users/carol.json").c_str(), old, 0), 0);
    ref = DbLock(db, 2, "users", "carol");
    ASSERT_NE(ref, nullptr);
    EXPECT_TRUE(DbUnlock(db, ref));
    EXPECT_EQ(ReadFile(File("users/carol.json")), R"({"x":1})");
    EXPECT_GT(UtilLastModified(File("users/carol.json").c_str()), 1000000u);
    EXPECT_EQ(Tree(root), (std::set<std::string>{"users/", "users/carol.json", "users/carol.json.new"}));
}

TEST_F(DbTest, DiscardWritesNothingAndReleasesTheObject)
{
    Store("dave", R"({"x":1})");
    // The blanks make a write visible: an unlock would store the compact form, while a discard has
    // to leave these very bytes.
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
    // A bare suffix leaves an empty name, which the listing has to skip, as it does the side files
    // and the temporary file below.
    ASSERT_TRUE(WriteFile(File("users/.json"), "{}"));
    ASSERT_TRUE(WriteFile(File("users/alice.json.new"), "junk"));
    ASSERT_TRUE(WriteFile(File("users/alice.json.tmp"), "junk"));
    ASSERT_TRUE(WriteFile(File("users/.create-1-1.tmp"), "{}"));
    ASSERT_EQ(mkdir(File("users/sub").c_str(), 0750), 0);
    // A directory whose name ends in the suffix is listed as "folder", whereas "sub" is not: the
    // listing goes by the name and does not check what kind of entry it is.
    ASSERT_EQ(mkdir(File("users/folder.json").c_str(), 0750), 0);
    Array *list = DbList(db, 1, "users");
    EXPECT_EQ(Names(list), (std::set<std::string>{"alice", "bob", "folder"}));
    DbListFree(list);

    EXPECT_EQ(DbList(db, 1, "nobody"), nullptr);
    // Without any component the variadic call gives null, while the array variant below takes an
    // empty array as the root. The two are not interchangeable here.
    EXPECT_EQ(DbList(db, 0), nullptr);
    Array *empty = ArrayCreate();
    ASSERT_TRUE(WriteFile(File("top.json"), "{}"));
    Array *top = DbListArgs(db, empty);
    EXPECT_EQ(Names(top), (std::set<std::string>{"top"})) << "the empty name lists the root";
    DbListFree(top);
    ArrayFree(empty);

    // The callback tells whether the call got through. Under a failing allocation the listing may
    // be null, but one that is returned has to be whole: a shortened list would pass for a
    // collection with fewer objects.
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
    // The result is 1 only when there was something to remove; the same call repeated below gives
    // 0.
    EXPECT_EQ(DbDelete(db, 2, "users", "alice"), 1);
    EXPECT_EQ(Tree(root), (std::set<std::string>{"users/"}));
    EXPECT_EQ(DbDelete(db, 2, "users", "alice"), 0);
    EXPECT_EQ(DbExists(db, 2, "users", "alice"), 0);
    // The directory users/ exists, but the name stands for users.json, which does not.
    EXPECT_EQ(DbExists(db, 1, "users"), 0) << "a collection is no object";

    // The empty name is the root: removed only when empty.
    Array *empty = ArrayCreate();
    EXPECT_EQ(DbExistsArgs(db, empty), 1);
    // Refused while users/ is still inside the root; the rmdir below is what lets the second
    // attempt succeed.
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
    // Without a sidecar there is nowhere to put the record of the change, so the unlock has to
    // fail before it touches the object file.
    EXPECT_EQ(DbUnlock(db, ref), 0);
    EXPECT_NE(log.Lines().find("DbUnlock(): Unable to write " + File("users/" + key + ".json")),
              std::string::npos)
        << log.Lines();
    EXPECT_NE(log.Lines().find(strerror(ENAMETOOLONG)), std::string::npos);
    // A failed unlock leaves the reference with the caller, who has to unlock it again or give it
    // up.
    DbRefDiscard(db, ref);
    EXPECT_EQ(ReadFile(File("users/" + key + ".json")), R"({"a":1})");
}

// ---- Record locks ----------------------------------------------------------------------

// Takes a classic (process-owned) write lock on path in a child process; its exit status is
// 0 when the lock was granted, 1 when it was refused.
int ClassicLockInChild(const std::string &path)
{
    // Runs in another process because classic locks belong to the process as a whole and do not
    // conflict with each other inside one. F_SETLK answers at once instead of waiting, and the
    // child's exit gives up a lock it was granted.
    ChildResult result = RunInChild([&] {
        int fd = open(path.c_str(), O_RDWR);
        // All fields start at zero: a start of 0 with a length of 0 covers the whole file, however
        // far it grows.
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
    // A second handle on the same root has to be refused as well, which shows that the lock is
    // tied to the file and not just kept in the handle that took it.
    Db *other = DbOpen(root.c_str(), 0);
    EXPECT_EQ(DbLock(other, 2, "users", "alice"), nullptr) << "another handle";
    DbRef *second = nullptr;
    // Run through RunsToEnd so that a lock that waited instead of failing would be told as a
    // failure.
    EXPECT_TRUE(RunsToEnd([&] { second = DbLock(other, 2, "users", "alice"); }));
    EXPECT_EQ(second, nullptr) << "another thread";

    // Another descriptor of the file opened and closed in this process keeps the lock.
    int fd = open(File("users/alice.json").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Closing any descriptor of a file drops the classic record locks its process holds on it. The
    // child still being refused below shows that the library's lock does not go that way.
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
    // Two pipes order the processes: over ready the child tells that it has tried for the lock,
    // and it keeps the lock until release reaches its end.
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
        // Sent as a character so that the parent can tell a refused lock from a child that died,
        // which would send nothing.
        char granted = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? '1' : '0';
        (void)!write(ready[1], &granted, 1);
        char byte;
        // The child has to close its own copy of the write end. While any copy is open, the read
        // below would never reach the end of the pipe, and the child would outlive the test's
        // signal.
        close(release[1]);
        while (read(release[0], &byte, 1) > 0) {
        }
        // Leaves without running destructors or exit handlers, which belong to the test program
        // the child was copied from.
        _exit(0);
    }
    // With this copy closed, the read below returns 0 if the child dies early, instead of waiting
    // for ever.
    close(ready[1]);
    close(release[0]);
    char granted = 0;
    ASSERT_EQ(read(ready[0], &granted, 1), 1);
    ASSERT_EQ(granted, '1');
    errno = 0;
    EXPECT_EQ(DbLock(db, 2, "users", "alice"), nullptr);
    EXPECT_EQ(errno, EWOULDBLOCK) << strerror(errno);
    // Closing the last write end is the signal to let go. Waiting for the child afterwards makes
    // sure its lock is gone before the object is loaded.
    close(release[1]);
    close(ready[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(Load("alice"), R"({"n":1})");
}

// ---- The sidecar ----------------------------------------------------------------------

TEST_F(DbTest, TheSidecarIsMadeOnceAndRewrittenInPlace)
{
    Store("alice", R"({"n":1})");
    std::string object = File("users/alice.json");
    std::string sidecar = object + ".new";
    // The sidecar's identity is noted once and compared after each rewrite, so a sidecar that was
    // replaced, even by an equal one, is noticed.
    ino_t made = Inode(sidecar);
    ASSERT_NE(made, 0u) << "DbCreate makes it";
    // Three texts of 600 characters that differ at position 300 or at the very end. Comparing old
    // and new text may find an equal beginning or end and leave those parts unwritten, and these
    // differences show whether the bounds are right.
    std::string pad(600, 'a');
    std::string changed = pad;
    changed[300] = 'b';
    std::string ends = pad;
    ends.back() = 'c';
    // Each text replaces the one before it: growing, shrinking, keeping its length, with
    // changes near the start, in the middle or at the end, within and beyond the blocks the
    // texts are compared in.
    const std::string texts[] = {
        R"({"n":1,"pad":")" + pad + R"("})",
        R"({"n":1,"pad":")" + changed + R"("})",
        R"({"n":2,"pad":")" + changed + R"("})",
        R"({"n":2,"pad":")" + ends + R"("})",
        R"({"n":3,"pad":")" + changed + R"("})",
        R"({"n":3,"pad":")" + changed + R"(","z":true})",
        R"({"n":3})",
        R"({"m":4})",
        R"({"n":12345678901234,"pad":")" + pad + pad + R"("})",
        "{}",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.substr(0, 24));
        DbRef *ref = DbLock(db, 2, "users", "alice");
        ASSERT_NE(ref, nullptr);
        HashMap *tree = ParseObject(text);
        EXPECT_TRUE(DbJsonSet(ref, tree));
        // The tree is freed before the unlock writes the text, so DbJsonSet has to leave the
        // reference with a tree of its own.
        JsonFree(tree);
        ASSERT_TRUE(DbUnlock(db, ref));
        // Compared byte for byte, without bringing it to a canonical form first. This works
        // because the texts are spelled in the same compact form the library writes, and it
        // catches a tail left over from a longer text.
        EXPECT_EQ(ReadFile(object), text);
        EXPECT_EQ(Inode(sidecar), made) << "no new sidecar for a rewrite";
        EXPECT_EQ(ReadFile(sidecar), "") << "idle between rewrites";
        // An empty file could still keep blocks reserved past its end; the count of 0 rules that
        // out.
        EXPECT_EQ(Blocks(sidecar), 0) << "which costs no data block";
    }
    Array *list = DbList(db, 1, "users");
    EXPECT_EQ(Names(list), (std::set<std::string>{"alice"}));
    DbListFree(list);
}

TEST_F(DbTest, AnObjectWithoutASidecarGetsOneAtItsFirstRewrite)
{
    // As another program, or an earlier layout of this one, left it.
    ASSERT_EQ(UtilMkdir(File("users").c_str(), 0750), 0);
    std::string object = File("users/bob.json");
    ASSERT_TRUE(WriteFile(object, R"({"n":1})"));
    ASSERT_EQ(chmod(object.c_str(), 0660), 0);
    // This mask would cut a new file down to 0600. The sidecar is expected to have the object's
    // 0660 all the same, so its mode has to come from the object and must not be narrowed by the
    // mask.
    mode_t saved = umask(077);
    DbRef *ref = DbLock(db, 2, "users", "bob");
    ASSERT_NE(ref, nullptr);
    EXPECT_TRUE(DbUnlock(db, ref)) << "unchanged";
    EXPECT_FALSE(FileExists(object + ".new")) << "an unchanged object needs none";
    ref = DbLock(db, 2, "users", "bob");
    ASSERT_NE(ref, nullptr);
    // A real change is needed here, since the unlock before it has just shown that equal content
    // makes no sidecar.
    SetInteger(DbJson(ref), "n", 2);
    EXPECT_TRUE(DbUnlock(db, ref));
    umask(saved);
    EXPECT_EQ(ReadFile(object), R"({"n":2})");
    EXPECT_EQ(ReadFile(object + ".new"), "") << "idle";
    EXPECT_EQ(Mode(object + ".new"), 0660u) << "whoever may write the object may use it";
}

// ---- A store that fails -----------------------------------------------------------------

// What each call of a script in a child process tells: "<what>: ok", or its errno's text.
// The child's log goes to its standard error, and the report, when written, to its output.
class Report {
public:
    Report() { LogConfigOutputSet(LogConfigGlobal(), StreamStderr()); }
    // Runs call, which returns whether it succeeded.
    template <typename Call>
    void Tell(const std::string &what, Call call)
    {
        // Cleared so that a call that fails without setting errno shows up in the report as such,
        // and does not borrow the reason of the call before it.
        errno = 0;
        bool ok = call();
        text_ += what + ": " + (ok ? "ok" : strerror(errno)) + "\n";
    }
    // The calls every store that fails is put to (a reference that comes is given up).
    void Lock(Db *db, const char *key)
    {
        Tell(std::string("lock ") + key, [&] { return Had(db, DbLock(db, 2, "users", key)); });
    }
    void Create(Db *db, const char *key)
    {
        Tell(std::string("create ") + key, [&] { return Had(db, DbCreate(db, 2, "users", key)); });
    }
    void List(Db *db, size_t expected)
    {
        Tell("list users", [&] {
            Array *list = DbList(db, 1, "users");
            // The size is taken before the list is freed. A list with the wrong number of names
            // counts as a failure, just as a null one does.
            bool listed = list && ArraySize(list) == expected;
            DbListFree(list);
            return listed;
        });
    }
    void Exists(Db *db, const char *key)
    {
        Tell(std::string("exists ") + key, [&] { return DbExists(db, 2, "users", key) == 1; });
    }
    // The lines are gathered in memory and written in one go after the calls under test, so
    // reporting does not get in their way. The negation uses the result of write, which a cast to
    // void alone would not do for compilers that insist on it.
    void Write() const { (void)!write(STDOUT_FILENO, text_.data(), text_.size()); }

private:
    static bool Had(Db *db, DbRef *ref)
    {
        // Also reached with null when the call before it failed. Tell reads errno only afterwards,
        // so discarding a null reference has to leave errno alone.
        DbRefDiscard(db, ref);
        return ref != nullptr;
    }

    std::string text_;
};

TEST_F(DbTest, RunningOutOfDescriptorsFailsWithEmfileAndChangesNothing)
{
    Store("alice", R"({"n":1})");
    ASSERT_EQ(UtilMkdir(File("users").c_str(), 0750), 0);
    ASSERT_TRUE(WriteFile(File("users/bare.json"), R"({"n":1})"));  // no sidecar yet
    ChildResult result = RunInChild([&] {
        Db *child = DbOpen(root.c_str(), 0);
        // Locked while descriptors can still be had. The object has no sidecar, so its unlock
        // later needs a descriptor of its own and runs into the limit.
        DbRef *bare = DbLock(child, 2, "users", "bare");
        if (!bare) {
            // Each early return has its own number, so the exit status tells which part of the
            // setup went wrong.
            return 2;
        }
        SetInteger(DbJson(bare), "n", 2);
        struct rlimit saved;
        if (!fendralix::test::NoDescriptorLeft(saved)) {
            return 3;
        }
        Report report;
        report.Lock(child, "alice");
        report.Create(child, "carol");
        // Two names are expected, alice and bare, but reading a directory takes a descriptor, so
        // this fails while the existence check below still works.
        report.List(child, 2);
        report.Exists(child, "alice");
        // The failure must leave the reference and its changed tree usable: the same reference is
        // unlocked again below, once descriptors are back, and its n of 2 has to arrive in the
        // file.
        report.Tell("unlock bare", [&] { return DbUnlock(child, bare) == 1; });
        fendralix::test::RestoreDescriptors(saved);
        report.Tell("unlock bare again", [&] { return DbUnlock(child, bare) == 1; });
        report.Lock(child, "alice");
        DbClose(child);
        report.Write();
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string emfile = strerror(EMFILE);
    EXPECT_EQ(result.out, "lock alice: " + emfile + "\ncreate carol: " + emfile +
                              "\nlist users: " + emfile +
                              "\nexists alice: ok\nunlock bare: " + emfile +
                              "\nunlock bare again: ok\nlock alice: ok\n");
    EXPECT_EQ(Load("alice"), R"({"n":1})");
    EXPECT_EQ(Load("bare"), R"({"n":2})");
    EXPECT_EQ(Tree(root), (std::set<std::string>{"users/", "users/alice.json",
                                                 "users/alice.json.new", "users/bare.json",
                                                 "users/bare.json.new"}));
}

TEST_F(DbTest, AStoreThisProcessMayNotWriteFailsWithItsErrnoAndChangesNothing)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "takes root: to run as another user, and to mount";
    }
    Store("alice", R"({"n":1})");
    // Another user may read the store but not write it.
    constexpr uid_t kNobody = 65534;
    // Opens the way for the other user: searching every directory on the path and reading it, but
    // not writing. With less, the calls would fail for lack of reach and not for lack of write
    // permission.
    for (const std::string &directory : {dir.Path(), root, File("users")}) {
        ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
    }
    // A read-only view of the very same files.
    std::string view = dir.Join("view");
    ASSERT_EQ(mkdir(view.c_str(), 0755), 0);
    bool mounted = mount(root.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) == 0;
    // Linux ignores the read-only flag in the call that makes a bind mount, so it takes a second
    // call that remounts it. The store stays writable under its own path, and only the view
    // refuses writes.
    bool readOnly = mounted && mount(nullptr, view.c_str(), nullptr,
                                     MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    // Taken right away, while errno still belongs to the mount call that failed.
    std::string skipped =
        readOnly ? "" : std::string("cannot mount a read-only view: ") + strerror(errno);
    struct Case {
        const char *what;
        std::string root;
        bool asNobody;
        int error;
    } cases[] = {
        {"another user", root, true, EACCES},
        {"a read-only mount", view, false, EROFS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.asNobody && !readOnly) {
            continue;  // told below
        }
        ChildResult result = RunInChild([&] {
            // The order counts: once the user ID is given up, the process may no longer change its
            // groups, and it would keep those of root.
            if (c.asNobody &&
                (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
                return 2;
            }
            if (access(c.root.c_str(), R_OK | X_OK) != 0) {
                return 4;  // the temporary directory lies where this user cannot reach
            }
            Db *child = DbOpen(c.root.c_str(), 0);
            Report report;
            // Locking already needs write access, since an exclusive record lock can only be taken
            // on a descriptor open for writing. So a store that may only be read fails here and
            // not as late as at the unlock.
            report.Lock(child, "alice");
            report.Create(child, "carol");
            report.Tell("delete alice", [&] { return DbDelete(child, 2, "users", "alice") == 1; });
            report.Exists(child, "alice");
            report.List(child, 1);
            DbClose(child);
            report.Write();
            return 0;
        });
        if (result.exitCode == 4) {
            skipped = "the temporary directory is out of another user's reach";
            continue;
        }
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const std::string error = strerror(c.error);
        EXPECT_EQ(result.out, "lock alice: " + error + "\ncreate carol: " + error +
                                  "\ndelete alice: " + error +
                                  "\nexists alice: ok\nlist users: ok\n");
        // Loaded by the parent through the writable path, so this also shows that the child left
        // no lock and no half-made change.
        EXPECT_EQ(Load("alice"), R"({"n":1})") << "unchanged, and can be had";
        EXPECT_EQ(Tree(root),
                  (std::set<std::string>{"users/", "users/alice.json", "users/alice.json.new"}));
    }
    if (mounted) {
        // Detached at once even if something still uses it, and before the fixture takes the
        // temporary directory down.
        umount2(view.c_str(), MNT_DETACH);
    }
    if (!skipped.empty()) {
        // Skipping comes last, so the case that could run has been checked in full; what is
        // reported as skipped is the one that could not.
        GTEST_SKIP() << skipped;
    }
}

// ---- Failures and crashes during unlock ------------------------------------------------

// How the object to be rewritten came to be: made by DbCreate, which gave it its sidecar;
// written by another program (or an earlier layout of this one), without one; or rewritten
// by an earlier layout, which left its sidecar holding an idle mark over the rest of a
// longer record.
enum Start : unsigned { kWithSidecar = 1, kWithoutSidecar = 2, kWithOldMark = 4 };
// The values are single bits, so that a row of the table below can name several starts at once in
// its reached field.
constexpr Start kStarts[] = {kWithSidecar, kWithoutSidecar, kWithOldMark};

// Ties a step to what has to hold after a fault there. Up to the sidecar's sync a failed call
// fails the unlock and the old content stands; from the object's write on, the unlock reports
// success and the new content stands. The sync is the one row where failing and dying differ:
// after a failure the unlock takes its record back, while a killed process leaves the record whole
// for the next holder.
struct UnlockStep {
    DbStep step;
    const char *name;
    unsigned reached;      // from which starts (Start bits) an unlock of a change gets here
    bool failsUnlock;      // whether a call failing here fails the unlock (else it is committed)
    bool committedOnFail;  // whether the new content stands after a call failed here
    bool committedOnKill;  // whether it stands after the process died here
};

constexpr unsigned kAll = kWithSidecar | kWithoutSidecar | kWithOldMark;

// Making the sidecar and syncing its directory are reached only by the start without one; the
// other two starts already have a sidecar whose name is durable.
constexpr UnlockStep kUnlockSteps[] = {
    {DbStep::kSidecarOpen, "sidecar open", kWithoutSidecar, true, false, false},
    {DbStep::kSidecarNameSync, "directory sync", kWithoutSidecar, true, false, false},
    {DbStep::kSidecarWrite, "sidecar write", kAll, true, false, false},
    // Reached since the record of the change is shorter than what the sidecar holds.
    {DbStep::kSidecarTruncate, "sidecar truncate", kWithOldMark, true, false, false},
    // Killed here, the record is whole for the next holder, though not durable yet.
    {DbStep::kSidecarSync, "sidecar sync", kAll, true, false, true},
    // After the commit: a failure is told in the log, and the next holder completes it.
    {DbStep::kObjectWrite, "object write", kAll, false, true, true},
    {DbStep::kObjectTruncate, "object truncate", kAll, false, true, true},
    {DbStep::kObjectSync, "object sync", kAll, false, true, true},
    // After the sync of the object, nothing depends on the mark.
    {DbStep::kSidecarIdle, "idle mark", kAll, false, true, true},
};

std::string StartName(Start start)
{
    return start == kWithSidecar   ? "with a sidecar"
           : start == kWithOldMark ? "with an old mark"
                                   : "without";
}

// Longer than the 7 bytes of kNew, so the rewrite has to cut the object file as well as write it.
// Without the cut, the rest of this text would stay behind the new object.
const std::string kOld = R"({"n":1,"text":"the old content, longer than the new one"})";
const std::string kNew = R"({"n":2})";
// Longer than both others, so a retry that stores it has to grow the file, where the first attempt
// with kNew would have shrunk it.
const std::string kNewer = R"({"n":3,"text":"the newest content of all, the longest one by far"})";

// Runs body in a child process, which must die of SIGKILL.
void ExpectKilled(const std::function<int()> &body)
{
    ChildResult result = RunInChild(body);
    // A body that returns has not met its fault. Its exit status is in the message: in the bodies
    // here 2 stands for a setup that failed, and 3 for a fault that did not kill.
    EXPECT_EQ(result.signal, SIGKILL) << "exit " << result.exitCode << ": " << result.err;
}

class DbFailures : public DbTest {
protected:
    // (users, alice) holding kOld, as start says.
    void StoreOld(Start start)
    {
        // Storing through the library gives the object its sidecar. For the start without one, the
        // file is written directly further down.
        if (start != kWithoutSidecar) {
            Store("alice", kOld);
        }
        if (start == kWithOldMark) {
            // The mark names the object by its inode, so it can be made only once the object
            // exists.
            std::string mark = "idle " + std::to_string(Inode(File("users/alice.json"))) + " 1\n";
            // The 200 bytes after the mark make the sidecar longer than the record of the short
            // kNew. Writing the record therefore leaves a rest that has to be cut off, which is
            // the step that only this start reaches.
            ASSERT_TRUE(WriteFile(File("users/alice.json.new"), mark + std::string(200, 'x')));
        }
        if (start != kWithoutSidecar) {
            return;
        }
        // The loops delete the object but leave the directory, so this call also has to succeed
        // when users/ is there already.
        ASSERT_EQ(UtilMkdir(File("users").c_str(), 0750), 0);
        ASSERT_TRUE(WriteFile(File("users/alice.json"), kOld));
    }

    // The object holding kOld, locked, its tree changed to kNew.
    DbRef *Prepared(Start start = kWithSidecar)
    {
        // An assertion that fails in there leaves only that function, so callers go by whether the
        // reference they get back is null.
        StoreOld(start);
        DbRef *ref = DbLock(db, 2, "users", "alice");
        HashMap *tree = ParseObject(kNew);
        EXPECT_TRUE(DbJsonSet(ref, tree));
        JsonFree(tree);
        return ref;
    }

    // In a child process with a handle of its own: locks (users, alice), sets its tree to
    // kNew and goes on with then (child, reference), whose result is the child's exit
    // status. The child must die of SIGKILL on the way.
    void KilledWhileWriting(const std::function<int(Db *, DbRef *)> &then)
    {
        ExpectKilled([&] {
            Db *child = DbOpen(root.c_str(), 0);
            DbRef *ref = DbLock(child, 2, "users", "alice");
            HashMap *tree = ParseObject(kNew);
            if (!ref || !DbJsonSet(ref, tree)) {
                // Returning at all fails the test, since the child is expected to be killed on its
                // way through then.
                return 2;
            }
            return then(child, ref);
        });
    }

    // Stores kOld and has a child process commit kNew and die before touching the object
    // file; returns the sidecar it left.
    std::string CommittedSidecar()
    {
        Store("alice", kOld);
        KilledWhileWriting([](Db *child, DbRef *ref) {
            // By this step the record is written and synced while the object file is still
            // untouched, which makes it the earliest point where the change is committed and yet
            // wholly absent from the object.
            DbFaultInject(DbStep::kObjectWrite, DbFault::kKill);
            DbUnlock(child, ref);
            return 3;
        });
        // Read directly from disk. Loading the object would complete the rewrite and leave the
        // sidecar idle, and the record would be lost.
        return ReadFile(File("users/alice.json.new"));
    }

    // A sidecar's record made to name the file of inode: its first field.
    static std::string ForInode(const std::string &record, ino_t inode)
    {
        // Replaces what stands before the first space: "12 7 ..." made for inode 34 becomes "34 7
        // ...". The digest is not computed anew, so such a record counts as whole only because the
        // digest does not cover this field.
        size_t space = record.find(' ');
        return space == std::string::npos ? record : std::to_string(inode) + record.substr(space);
    }

    // What the next holder sees. It leaves nothing to complete: the sidecar, if any, is idle.
    std::string Recovered()
    {
        // The load has to come first: taking the lock is what completes or discards a record and
        // removes files of an earlier layout, and the tree is judged after that.
        std::string seen = Load("alice");
        for (const std::string &file : Tree(root)) {
            if (file == "users/alice.json.new") {
                EXPECT_TRUE(IsIdleSidecar(File(file))) << ReadFile(File(file));
            } else {
                // Any other name fails here, so a leftover temporary or staging file is found
                // without a check of its own in each test.
                EXPECT_TRUE(file == "users/" || file == "users/alice.json") << file;
            }
        }
        return seen;
    }
};

TEST_F(DbFailures, AFailedStepReportsFalseAndLosesNothing)
{
    for (const UnlockStep &step : kUnlockSteps) {
        for (Start start : kStarts) {
            // Skips starts from which the step is not reached; the fault would stay undelivered
            // there and the check for its delivery would fail.
            if (!(step.reached & start)) {
                continue;
            }
            for (int error : {ENOSPC, EIO}) {
                SCOPED_TRACE(std::string(step.name) + ", " + StartName(start) + ", " + strerror(error));
                DbRef *ref = Prepared(start);
                ASSERT_NE(ref, nullptr);
                LogCapture log;
                // Armed only after the object is stored and locked, because the calls in Prepared
                // go through steps of their own that could use the fault up.
                DbFaultInject(step.step, DbFault::kFail, error);
                errno = 0;
                int unlocked = DbUnlock(db, ref);
                // Saved at once, before the assertions and the log checks can change it.
                int failure = errno;
                // Shows that the unlock really got to the step. Without this, a rewrite that
                // skipped the step would pass for one that survived its failure.
                EXPECT_TRUE(DbFaultDelivered());
                if (step.step == DbStep::kObjectTruncate) {
                    EXPECT_NE(log.Lines().find("x] Failed to truncate file on disk.\n"),
                              std::string::npos);
                    EXPECT_NE(log.Lines().find("x] Error on fd "), std::string::npos);
                }
                if (!step.failsUnlock) {
                    EXPECT_EQ(unlocked, 1) << "committed: never reported failed, applied later";
                    // A failed idle mark need not be told: the object is complete and synced by
                    // then, so nothing is left for the next holder to finish.
                    if (step.step != DbStep::kSidecarIdle) {
                        std::string told = "x] DbUnlock(): Unable to complete the rewrite of " +
                                           File("users/alice.json") + ": ";
                        EXPECT_NE(log.Lines().find(told), std::string::npos) << log.Lines();
                        EXPECT_NE(log.Lines().find(strerror(error)), std::string::npos);
                    }
                    EXPECT_EQ(Recovered(), Canon(kNew));
                    // Clears the way for the next round, which creates an object of the same name.
                    ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
                    continue;
                }
                ASSERT_EQ(unlocked, 0) << "the reference is gone";
                EXPECT_EQ(failure, error) << strerror(failure);
                EXPECT_NE(log.Lines().find("x] DbUnlock(): Unable to write " +
                                           File("users/alice.json") + " back: "),
                          std::string::npos)
                    << log.Lines();
                EXPECT_NE(log.Lines().find(strerror(error)), std::string::npos) << log.Lines();
                // The reference keeps the object: nobody else can have it.
                EXPECT_EQ(DbLock(db, 2, "users", "alice"), nullptr);
                // The handle's mutex is free for other threads.
                EXPECT_TRUE(RunsToEnd([&] { DbExists(db, 2, "users", "alice"); }));
                // Must come before the recovery check: while the reference holds the record lock,
                // the load in there would be refused.
                DbRefDiscard(db, ref);
                // For the rows that fail the unlock the table asks for the old content, so the
                // aborted attempt must not leave a record that the next holder would carry out.
                EXPECT_EQ(Recovered(), Canon(step.committedOnFail ? kNew : kOld));
                ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
            }
        }
    }
}

TEST_F(DbFailures, AFailedUnlockCanBeRetried)
{
    for (const UnlockStep &step : kUnlockSteps) {
        for (Start start : kStarts) {
            if (!(step.reached & start) || !step.failsUnlock) {
                continue;
            }
            SCOPED_TRACE(std::string(step.name) + ", " + StartName(start));
            DbRef *ref = Prepared(start);
            ASSERT_NE(ref, nullptr);
            {
                LogCapture log;
                DbFaultInject(step.step, DbFault::kFail, ENOSPC);
                ASSERT_EQ(DbUnlock(db, ref), 0) << "the reference is gone";
            }
            // The caller may change the tree before retrying.
            HashMap *newer = ParseObject(kNewer);
            // Replaces the tree of the failed attempt, so the retry has to build its record from
            // the new one and cannot reuse what it prepared before.
            EXPECT_TRUE(DbJsonSet(ref, newer));
            JsonFree(newer);
            // The fault is not cleared in between, so this relies on an injected fault being spent
            // once it has been delivered.
            EXPECT_EQ(DbUnlock(db, ref), 1);
            // Read straight from the file first. Recovered would complete a record left over by
            // the retry and so hide that the unlock itself had not finished the object.
            EXPECT_EQ(Canon(ReadFile(File("users/alice.json"))), Canon(kNewer));
            EXPECT_EQ(Recovered(), Canon(kNewer));
            // The mutex is balanced: another thread gets through.
            EXPECT_TRUE(RunsToEnd([&] { DbExists(db, 2, "users", "alice"); }));
            ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
        }
    }
}

TEST_F(DbFailures, AGrowingRewriteThatFindsNoRoomCommitsNothing)
{
    // Grows by far more than a block, so that what is reserved and released shows.
    const std::string longer = R"({"n":3,"pad":")" + std::string(100000, 'p') + R"("})";
    std::string object = File("users/alice.json");
    struct Case {
        const char *what;
        DbStep step;
        int error;
        bool fails;
    } cases[] = {
        {"a full disk when reserving", DbStep::kObjectReserve, ENOSPC, true},
        {"a full quota when reserving", DbStep::kObjectReserve, EDQUOT, true},
        {"a full disk for the record, after reserving", DbStep::kSidecarWrite, ENOSPC, true},
        // Where the file system cannot allocate past the end, the new bytes are written there.
        {"a file system that cannot reserve", DbStep::kObjectReserve, EOPNOTSUPP, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Store("alice", kOld);
        struct stat before;
        // Taken after the object is stored and before the attempt, as the measure for whether
        // reserved room has been given back.
        ASSERT_EQ(stat(object.c_str(), &before), 0);
        DbRef *ref = DbLock(db, 2, "users", "alice");
        ASSERT_NE(ref, nullptr);
        HashMap *tree = ParseObject(longer);
        EXPECT_TRUE(DbJsonSet(ref, tree));
        JsonFree(tree);
        LogCapture log;
        DbFaultInject(c.step, DbFault::kFail, c.error);
        errno = 0;
        int unlocked = DbUnlock(db, ref);
        int failure = errno;
        EXPECT_TRUE(DbFaultDelivered());
        // A file system that does not know how to reserve is no error: the unlock goes on without,
        // and the object has to come out the same.
        if (!c.fails) {
            EXPECT_EQ(unlocked, 1);
            EXPECT_EQ(ReadFile(object), longer);
            ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
            continue;
        }
        ASSERT_EQ(unlocked, 0);
        EXPECT_EQ(failure, c.error) << strerror(failure);
        // Nothing was committed: the file is as it was, room and all, and readable.
        struct stat after;
        ASSERT_EQ(stat(object.c_str(), &after), 0);
        EXPECT_EQ(ReadFile(object), kOld);
        // Size and content would not show room reserved past the end, but the block count does.
        // With blocks of 4 KiB the grown file would take 25 of them, or 200 units, against 8 for
        // the old text.
        EXPECT_EQ(after.st_blocks, before.st_blocks) << "what was reserved is released";
        // The first 20 characters of the new text are enough to recognise its record, which must
        // be gone from the sidecar.
        EXPECT_EQ(ReadFile(object + ".new").find(longer.substr(0, 20)), std::string::npos);
        DbFaultClear();
        EXPECT_EQ(DbUnlock(db, ref), 1) << "the retry finds room";
        EXPECT_EQ(Recovered(), Canon(longer));
        ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
    }
}

// A file system of the test's own (a small tmpfs, say), mounted when the test runs as root
// (as CI does), and unmounted at the end of the scope.
class SmallDisk {
public:
    SmallDisk(const std::string &path, const char *type, const char *options) : path_(path)
    {
        if (geteuid() != 0) {
            why_ = std::string("needs root to mount a ") + type;
            return;
        }
        // The mount is tried only when the directory could be made, so errno belongs to whichever
        // of the two failed.
        if (mkdir(path.c_str(), 0755) != 0 ||
            mount("fendralix-test", path.c_str(), type, 0, options) != 0) {
            why_ = std::string("cannot mount a ") + type + ": " + strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk()
    {
        if (mounted_) {
            // Detaching works even with files still open, as when a failed assertion left a test
            // before it closed its handle.
            umount2(path_.c_str(), MNT_DETACH);
        }
    }
    // A copy would unmount the file system in its destructor while the original is still in use.
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    // Empty when mounted, else why not.
    const std::string &WhyNot() const { return why_; }
    // Fills it with a file of its own, until not one byte more fits.
    bool Fill()
    {
        int fd = open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string block(4096, 'f');
        // Near the end a write may take only part of the block. The loop goes on after that and
        // stops when a write takes nothing at all.
        while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
        }
        // Reads errno as the last write left it, before the close below can change it. Ending for
        // any reason other than a full disk does not count as filled.
        bool full = fd >= 0 && errno == ENOSPC;
        if (fd >= 0) {
            close(fd);
        }
        return full;
    }
    // Frees bytes of what Fill took (all of it for SIZE_MAX).
    bool Free(size_t bytes)
    {
        std::string filler = path_ + "/filler";
        struct stat info;
        if (stat(filler.c_str(), &info) != 0) {
            return false;
        }
        size_t size = static_cast<size_t>(info.st_size);
        // Shortening by 102400 turns a filler of 1000000 bytes into one of 897600. Asking for at
        // least the whole size gives 0; without that case SIZE_MAX would make the unsigned
        // subtraction wrap.
        return truncate(filler.c_str(), static_cast<off_t>(bytes >= size ? 0 : size - bytes)) == 0;
    }
    // The bytes still free.
    uint64_t FreeBytes() const
    {
        struct statvfs info;
        // Widened before multiplying, so that the product cannot overflow a narrower type. A
        // failure counts as no room.
        return statvfs(path_.c_str(), &info) == 0 ? uint64_t{info.f_bavail} * info.f_frsize : 0;
    }

private:
    std::string path_;
    std::string why_;
    bool mounted_ = false;
};

TEST_F(DbTest, AFullDiskFailsAnUnlockBeforeItCommitsAnythingAndARetryWritesOnceThereIsRoom)
{
    // Two megabytes hold the grown object and its record easily, so a shortage comes only from the
    // filler.
    SmallDisk disk(dir.Join("small"), "tmpfs", "size=2m,mode=0755");
    if (!disk.WhyNot().empty()) {
        GTEST_SKIP() << disk.WhyNot();
    }
    std::string small = dir.Join("small/data");
    Db *full = DbOpen(small.c_str(), 0);
    ASSERT_NE(full, nullptr);
    const std::string old = R"({"n":1,"pad":")" + std::string(1000, 'o') + R"("})";
    // Grows by 150 KB: the record and the grown file each need that much.
    const std::string grown = R"({"n":2,"pad":")" + std::string(150000, 'g') + R"("})";
    fendralix::test::StoreUser(full, "alice", old);
    std::string object = small + "/users/alice.json";
    // The new text takes about 150000 bytes twice, once in the grown file and once in the record.
    // Freeing 102400 bytes is too little for even one; 204800 is enough for the file but not for
    // both, so that attempt fails after part of the room has been taken.
    struct Case {
        const char *what;
        size_t room;  // bytes freed after filling the disk
        bool retried; // else discarded
    } cases[] = {
        {"no room at all", 0, true},
        {"room for less than what the file grows by", 100 * 1024, false},
        {"room for the grown file, but not for its record too", 200 * 1024, true},
        {"the same, given up", 200 * 1024, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DbRef *ref = DbLock(full, 2, "users", "alice");
        ASSERT_NE(ref, nullptr);
        HashMap *tree = ParseObject(grown);
        ASSERT_TRUE(DbJsonSet(ref, tree));
        JsonFree(tree);
        // Filled only after the lock and the change of the tree, so that the unlock alone meets
        // the full disk.
        ASSERT_TRUE(disk.Fill());
        ASSERT_TRUE(disk.Free(c.room));
        // Measured and not taken from the case, as the file system hands out whole pages; the
        // comparison below is with what was really free.
        uint64_t free = disk.FreeBytes();
        {
            LogCapture log;
            errno = 0;
            EXPECT_EQ(DbUnlock(full, ref), 0);
            EXPECT_EQ(errno, ENOSPC) << strerror(errno);
            EXPECT_NE(log.Lines().find(strerror(ENOSPC)), std::string::npos) << log.Lines();
        }
        // Nothing committed: the object reads as before, whole, and nothing holds the room.
        EXPECT_EQ(ReadFile(object), old);
        EXPECT_EQ(disk.FreeBytes(), free) << "what the attempt took is given back";
        // A second handle stands for another user of the store: the failed unlock must not have
        // let the record lock go.
        Db *other = DbOpen(small.c_str(), 0);
        EXPECT_EQ(DbLock(other, 2, "users", "alice"), nullptr) << "still held by the reference";
        EXPECT_EQ(errno, EWOULDBLOCK);
        if (c.retried) {
            {
                LogCapture log;
                // Failing twice in a row must leave the reference as usable as failing once, since
                // the attempt after this one has to succeed.
                EXPECT_EQ(DbUnlock(full, ref), 0) << "the disk is still full";
            }
            ASSERT_TRUE(disk.Free(SIZE_MAX));
            EXPECT_EQ(DbUnlock(full, ref), 1);
            EXPECT_EQ(ReadFile(object), grown);
            EXPECT_EQ(fendralix::test::LoadUser(other, "alice"), Canon(grown));
            // Back as it was, for the next case.
            ASSERT_TRUE(DbDelete(full, 2, "users", "alice"));
            fendralix::test::StoreUser(full, "alice", old);
        } else {
            // Given up while the disk is still full, so releasing the object must not need any
            // room.
            DbRefDiscard(full, ref);
            ASSERT_TRUE(disk.Free(SIZE_MAX));
            EXPECT_EQ(fendralix::test::LoadUser(other, "alice"), Canon(old)) << "lockable";
        }
        DbClose(other);
    }
    DbClose(full);
}

TEST_F(DbTest, WhereFilesKeepNoExtendedAttributesAnIdleSidecarHoldsAMark)
{
    // ramfs keeps no attributes, and allocates nothing past a file's end.
    SmallDisk disk(dir.Join("plain"), "ramfs", "mode=0755");
    if (!disk.WhyNot().empty()) {
        GTEST_SKIP() << disk.WhyNot();
    }
    std::string plain = dir.Join("plain/data");
    Db *handle = DbOpen(plain.c_str(), 0);
    ASSERT_NE(handle, nullptr);
    fendralix::test::StoreUser(handle, "alice", R"({"n":1})");
    std::string object = plain + "/users/alice.json";
    // Same form as the marks in the other tests: the object's inode, then 1 for a sidecar whose
    // name is known to be durable. Elsewhere an attribute of the empty file carries this
    // knowledge, but here there is none to carry it.
    std::string mark = "idle " + std::to_string(Inode(object)) + " 1\n";
    EXPECT_EQ(ReadFile(object + ".new"), mark);
    // Growing, then shrinking: the mark says the sidecar's name is durable, so no rewrite
    // syncs the directory again.
    for (const std::string &text : {R"({"n":2,"pad":")" + std::string(9000, 'p') + R"("})",
                                    std::string(R"({"n":3})")}) {
        DbRef *ref = DbLock(handle, 2, "users", "alice");
        ASSERT_NE(ref, nullptr);
        HashMap *tree = ParseObject(text);
        EXPECT_TRUE(DbJsonSet(ref, tree));
        JsonFree(tree);
        // Used as a probe and not as a failure: the step should not be reached, and an undelivered
        // fault is the proof.
        DbFaultInject(DbStep::kSidecarNameSync, DbFault::kFail, EIO);
        EXPECT_EQ(DbUnlock(handle, ref), 1);
        EXPECT_FALSE(DbFaultDelivered());
        // A fault that was not delivered stays armed, so it has to be taken back before the next
        // round.
        DbFaultClear();
        EXPECT_EQ(ReadFile(object), text);
        // Equality also shows that the sidecar was cut back to the mark, with nothing left of the
        // record of 9000 bytes that stood there.
        EXPECT_EQ(ReadFile(object + ".new"), mark);
    }
    DbClose(handle);
}

TEST_F(DbFailures, AFailingCloseAfterTheDurableWriteStillUnlocks)
{
    DbRef *ref = Prepared();
    ASSERT_NE(ref, nullptr);
    LogCapture log;
    DbFaultInject(DbStep::kObjectClose, DbFault::kFail, EIO);
    // By the time of the close the object has been written and synced, so the failure can no
    // longer cost anything and is only told in the log.
    EXPECT_EQ(DbUnlock(db, ref), 1);
    EXPECT_NE(log.Lines().find("DbUnlock(): Unable to close " + File("users/alice.json")),
              std::string::npos)
        << log.Lines();
    EXPECT_EQ(Recovered(), Canon(kNew));
}

TEST_F(DbFailures, AProcessKilledAtAnyStepLeavesTheOldOrTheNewContent)
{
    for (const UnlockStep &step : kUnlockSteps) {
        for (Start start : kStarts) {
            if (!(step.reached & start)) {
                continue;
            }
            // Dying half-way leaves a step partly done. A sidecar cut short in the middle must not
            // count as a record, while an object file cut short must be repaired from the record,
            // which by then is whole.
            for (DbFault fault : {DbFault::kKill, DbFault::kHalfThenKill}) {
                SCOPED_TRACE(std::string(step.name) + ", " + StartName(start) +
                             (fault == DbFault::kKill ? ", before" : ", half-way"));
                StoreOld(start);
                KilledWhileWriting([&](Db *child, DbRef *ref) {
                    // Armed inside the child after its lock, so neither the parent nor the child's
                    // own recovery can run into it.
                    DbFaultInject(step.step, fault);
                    DbUnlock(child, ref);
                    return 3;
                });
                // The same answer has to hold for both kinds of kill, so the table has one column
                // for them.
                const std::string &expected = step.committedOnKill ? kNew : kOld;
                EXPECT_EQ(Recovered(), Canon(expected));
                EXPECT_EQ(Canon(ReadFile(File("users/alice.json"))), Canon(expected))
                    << "the next holder completed or kept the file";
                ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
            }
        }
    }
}

TEST_F(DbFailures, ACommittedRewriteThatCouldNotBeCompletedIsCompletedByTheNextHolder)
{
    // The unlock commits kNew and then fails on the object file: it reports success, since
    // the rewrite is committed, and whoever locks the object next completes it, even after
    // an earlier holder was killed while completing it.
    for (DbStep failAt : {DbStep::kObjectWrite, DbStep::kObjectTruncate, DbStep::kObjectSync}) {
        // The empty value stands for no second crash: the next holder completes the rewrite
        // undisturbed.
        for (std::optional<DbStep> killAt :
             std::initializer_list<std::optional<DbStep>>{std::nullopt, DbStep::kRecoverWrite,
                                                          DbStep::kRecoverTruncate,
                                                          DbStep::kRecoverSync}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(failAt)) + "/" +
                         (killAt ? std::to_string(static_cast<int>(*killAt)) : "none"));
            Store("alice", kOld);
            ChildResult writer = RunInChild([&] {
                Db *child = DbOpen(root.c_str(), 0);
                DbRef *ref = DbLock(child, 2, "users", "alice");
                HashMap *tree = ParseObject(kNew);
                if (!ref || !DbJsonSet(ref, tree)) {
                    return 2;
                }
                DbFaultInject(failAt, DbFault::kFail, EIO);
                // Zero means both that the unlock reported success and that the injected failure
                // was met; either one missing gives 3.
                return DbUnlock(child, ref) == 1 && DbFaultDelivered() ? 0 : 3;
            });
            EXPECT_EQ(writer.exitCode, 0) << writer.err;
            // The child does not redirect its log as Report does, so the message is looked for in
            // its standard output.
            EXPECT_NE(writer.out.find("the next DbLock completes it"), std::string::npos)
                << writer.out;
            if (killAt) {
                ExpectKilled([&] {
                    Db *child = DbOpen(root.c_str(), 0);
                    // Armed before the lock, since the completion runs inside DbLock. Dying
                    // half-way leaves the object partly rewritten for a second time, and the
                    // record has to be good for yet another attempt.
                    DbFaultInject(*killAt, DbFault::kHalfThenKill);
                    DbLock(child, 2, "users", "alice");
                    return 3;
                });
            }
            EXPECT_EQ(Recovered(), Canon(kNew));
            EXPECT_EQ(ReadFile(File("users/alice.json")), kNew) << "completed in place";
            ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
        }
    }
}

TEST_F(DbFailures, TheNextHolderJudgesWhatACrashLeftBehind)
{
    // A real record, as a writer that died just after committing it left it, turning kOld
    // into kNew; each case below puts a sidecar made of it beside an object file of its own.
    std::string committed = CommittedSidecar();
    ASSERT_FALSE(committed.empty());
    // The writer died before it touched the object file, so this is still the exact text its
    // record was made against. The cases need it byte for byte, because a record is carried out
    // only over the content it belongs to.
    std::string oldText = ReadFile(File("users/alice.json"));
    ASSERT_EQ(Canon(oldText), Canon(kOld));
    ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
    auto record = [&](ino_t inode) { return ForInode(committed, inode); };
    auto idle = [](ino_t inode, int named) {
        return "idle " + std::to_string(inode) + " " + std::to_string(named) + "\n";
    };
    // Dropping a single byte is the smallest damage by which the text no longer fills the length
    // its header claims.
    auto cut = [](std::string text) { return text.substr(0, text.size() - 1); };
    auto flipDigest = [](std::string text) {
        size_t end = text.find('\n');
        // Changes the last character of the first line, the end of the digest, into one that is
        // sure to differ: a 0 becomes 1 and anything else becomes 0.
        text[end - 1] = text[end - 1] == '0' ? '1' : '0';
        return text;
    };
    using Sidecar = std::function<std::string(ino_t)>;
    // In the cases below only a whole record with the right inode, beside the content it was made
    // against, leads to kNew. The others keep the file as it is, whether or not the sidecar would
    // also parse as something.
    struct Case {
        const char *what;
        std::string file;  // the object file's content
        Sidecar sidecar;   // "users/alice.json.new", given the object's inode; empty: none
        std::string staging;  // "users/alice.json.tmp", of an earlier layout; empty: none
        std::string expected;
    } cases[] = {
        {"a whole record completes the rewrite", oldText, record, "", kNew},
        {"not over a file another program rewrote since", R"({"other":1})", record, "",
         R"({"other":1})"},
        {"a cut record is discarded", oldText, [&](ino_t i) { return cut(record(i)); }, "", kOld},
        {"so is one whose digest does not match", oldText,
         [&](ino_t i) { return flipDigest(record(i)); }, "", kOld},
        {"and one made for another file", oldText, [&](ino_t i) { return record(i + 1); }, "",
         kOld},
        {"and one followed by what a longer record left", oldText,
         [&](ino_t i) { return record(i) + "\"x\"}"; }, "", kOld},
        {"and garbage", oldText, [](ino_t) { return std::string("garbage"); }, "", kOld},
        {"and an empty sidecar", oldText, [](ino_t) { return std::string(); }, "", kOld},
        {"and a header claiming an empty text", oldText,
         [](ino_t) { return std::string("1 0 0 0000000000000000\n"); }, "", kOld},
        {"and one reaching past its length", oldText,
         [](ino_t) { return std::string("1 2 1 0000000000000000\n{}"); }, "", kOld},
        {"an idle mark changes nothing", oldText, [&](ino_t i) { return idle(i, 1); }, "", kOld},
        {"not even with a record's rest after it", oldText,
         [&](ino_t i) { return idle(i, 0) + record(i).substr(idle(i, 0).size()); }, "", kOld},
        {"an idle mark of another file is discarded", oldText,
         [&](ino_t i) { return idle(i + 1, 1); }, "", kOld},
        {"a record beside an uncommitted sidecar of an earlier layout", oldText, record,
         committed, kNew},
        {"which is removed on its own too", oldText, nullptr, committed, kOld},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Store("alice", "{}");
        std::string object = File("users/alice.json");
        ASSERT_TRUE(WriteFile(object, c.file));
        // Removes the sidecar that storing the object made, so a case without one of its own
        // really starts without any.
        ASSERT_EQ(unlink((object + ".new").c_str()), 0);
        if (c.sidecar) {
            // The inode is asked for after the object has its content, so the record names the
            // file that is there when the lock looks.
            ASSERT_TRUE(WriteFile(object + ".new", c.sidecar(Inode(object))));
        }
        if (!c.staging.empty()) {
            ASSERT_TRUE(WriteFile(object + ".tmp", c.staging));
        }
        // Also fails when the staging file is still there, since Recovered accepts no names but
        // the object's, its sidecar's and the directory's.
        EXPECT_EQ(Recovered(), Canon(c.expected));
        ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
    }
}

TEST_F(DbFailures, ACompletionThatFailsKeepsTheSidecarForTheNextHolder)
{
    for (DbStep step : {DbStep::kRecoverWrite, DbStep::kRecoverTruncate, DbStep::kRecoverSync}) {
        SCOPED_TRACE(static_cast<int>(step));
        std::string committed = CommittedSidecar();
        ASSERT_FALSE(committed.empty());
        std::string object = File("users/alice.json");
        DbFaultInject(step, DbFault::kFail, EIO);
        errno = 0;
        EXPECT_EQ(DbLock(db, 2, "users", "alice"), nullptr);
        EXPECT_EQ(errno, EIO) << strerror(errno);
        EXPECT_TRUE(DbFaultDelivered());
        // Byte for byte the same as before: as long as the object is not known to be whole and
        // durable, the record is the one good copy of the new content.
        EXPECT_EQ(ReadFile(object + ".new"), committed);
        // The second attempt meets no fault, as the first has used it up, and completes from the
        // record that was kept.
        EXPECT_EQ(Recovered(), Canon(kNew));
        ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
    }
}

TEST_F(DbFailures, ASidecarWhoseNameMayNotBeDurableHasItsDirectorySynced)
{
    // Whether the next rewrite syncs the directory before it commits, told by a failure
    // injected there: the rewrite fails when it does.
    std::string object = File("users/alice.json");
    std::string sidecar = object + ".new";
    auto idle = [&](int named) {
        return "idle " + std::to_string(Inode(object)) + " " + std::to_string(named) + "\n";
    };
    struct Case {
        const char *what;
        std::function<void()> arrange;  // after kOld is stored
        // Whether the first rewrite has to sync the directory. Skipping it wrongly would commit a
        // record under a name that a crash could still take away.
        bool synced;
    } cases[] = {
        {"made by DbCreate", [] {}, false},
        {"an empty one whose attribute names another file", [&] {
             // One more than the object's inode is a number that does not fit the object, as if
             // the sidecar had been left by another file.
             std::string other = std::to_string(Inode(object) + 1);
             ASSERT_EQ(setxattr(sidecar.c_str(), "user.fendralix.named", other.data(),
                                other.size(), 0),
                       0);
         }, true},
        {"an empty one without its attribute (copied, say)", [&] {
             ASSERT_EQ(removexattr(sidecar.c_str(), "user.fendralix.named"), 0);
         }, true},
        {"an idle mark that knows its name durable", [&] { WriteFile(sidecar, idle(1)); }, false},
        {"one that does not know", [&] { WriteFile(sidecar, idle(0)); }, true},
        {"none", [&] { unlink(sidecar.c_str()); }, true},
        {"one whose object another program replaced since", [&] {
             // Built before the rename, while the name still leads to the old file. Both files
             // exist side by side at that point, so their inodes differ and the mark no longer
             // fits the object afterwards.
             std::string mark = idle(1);
             ASSERT_TRUE(WriteFile(object + ".put", kOld));
             ASSERT_EQ(rename((object + ".put").c_str(), object.c_str()), 0);
             ASSERT_TRUE(WriteFile(sidecar, mark));
         }, true},
        {"one completed by the lock", [&] {
             // The object has to go first, because CommittedSidecar stores it anew and creating an
             // existing object is refused.
             ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
             CommittedSidecar();
         }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Store("alice", kOld);
        c.arrange();
        // The second rewrite must not sync in any of the cases: the first has made the name
        // durable, or found it so, and has to leave that on record.
        for (bool first : {true, false}) {
            DbRef *ref = DbLock(db, 2, "users", "alice");
            ASSERT_NE(ref, nullptr);
            // Two different numbers make each unlock a real change, as an unchanged object might
            // get by without its sidecar and show nothing.
            SetInteger(DbJson(ref), "n", first ? 10 : 11);
            LogCapture log;
            DbFaultInject(DbStep::kSidecarNameSync, DbFault::kFail, EIO);
            bool synced = first && c.synced;
            EXPECT_EQ(DbUnlock(db, ref), synced ? 0 : 1);
            EXPECT_EQ(DbFaultDelivered(), synced) << (first ? "first" : "second") << " rewrite";
            if (synced) {
                // Though the fault is spent by its delivery, clearing it makes sure the retry is
                // judged on its own.
                DbFaultClear();
                EXPECT_EQ(DbUnlock(db, ref), 1) << "the retry syncs it";
            }
        }
        ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
    }
}

TEST_F(DbFailures, ASidecarThisProcessMayNotWriteIsReplaced)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs another user's sidecar, which takes root to make";
    }
    constexpr uid_t kNobody = 65534;
    Store("alice", kOld);
    std::string object = File("users/alice.json");
    // The object belongs to the user, its sidecar (as a run as root left it) to root.
    ASSERT_EQ(chown(object.c_str(), kNobody, kNobody), 0);
    // Only the owner may write the object, so the sidecar made in place of root's is expected to
    // be just as closed.
    ASSERT_EQ(chmod(object.c_str(), 0600), 0);
    for (const std::string &directory : {dir.Path(), root}) {
        // Search permission is all the user needs here, since every path below is known by name
        // and neither directory is listed.
        ASSERT_EQ(chmod(directory.c_str(), 0711), 0);
    }
    // Write permission on the directory, without the sticky bit, lets the user remove a sidecar
    // that belongs to root and put another in its place.
    ASSERT_EQ(chmod(File("users").c_str(), 0777), 0);
    ChildResult result = RunInChild([&] {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            return 2;
        }
        if (access(object.c_str(), W_OK) != 0) {
            return 4;  // the temporary directory lies where this user cannot reach
        }
        Db *child = DbOpen(root.c_str(), 0);
        DbRef *ref = DbLock(child, 2, "users", "alice");
        HashMap *tree = ParseObject(kNew);
        // A failed lock and a failed change of the tree both count as not unlocked, which the
        // child reports as 3.
        int unlocked = ref && DbJsonSet(ref, tree) ? DbUnlock(child, ref) : 0;
        JsonFree(tree);
        DbClose(child);
        return unlocked ? 0 : 3;
    });
    if (result.exitCode == 4) {
        GTEST_SKIP() << "the temporary directory is out of another user's reach";
    }
    EXPECT_EQ(result.exitCode, 0) << result.err;
    struct stat info;
    ASSERT_EQ(stat((object + ".new").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kNobody) << "a sidecar of its own";
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Recovered(), Canon(kNew));
}

TEST_F(DbFailures, ASidecarRemovedUnderItsHolderIsMadeAgain)
{
    // By a program that takes no record lock, while a writer holds the object: the writer's
    // record must go where the next holder finds it, here after the writer died half-way
    // through the object file.
    Store("alice", kOld);
    std::string sidecar = File("users/alice.json.new");
    KilledWhileWriting([&](Db *child, DbRef *ref) {
        // Unlinked after the lock was taken. If the writer had the sidecar open by then, a record
        // written through that descriptor would end up in a file without a name, where no later
        // holder could find it.
        if (unlink(sidecar.c_str()) != 0) {
            return 2;
        }
        // Dying in the middle of the object leaves it neither old nor new, so nothing but the
        // record can bring it back.
        DbFaultInject(DbStep::kObjectWrite, DbFault::kHalfThenKill);
        DbUnlock(child, ref);
        return 3;
    });
    EXPECT_EQ(Recovered(), Canon(kNew));
}

TEST_F(DbFailures, ADeletedObjectsSidecarNeverReachesANewObjectOfItsName)
{
    // A holder whose object is deleted under it writes nothing, and so commits no record
    // that would name the deleted file beside a later object of the same name.
    Store("alice", kOld);
    DbRef *ref = DbLock(db, 2, "users", "alice");
    ASSERT_NE(ref, nullptr);
    std::string object = File("users/alice.json");
    // Taken while the name still leads to the file that is about to be deleted.
    ino_t deleted = Inode(object);
    ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
    SetInteger(DbJson(ref), "n", 5);
    // Reports success although nothing is written: the object was deleted, and with it the place
    // the change would have gone to.
    EXPECT_TRUE(DbUnlock(db, ref));
    EXPECT_FALSE(FileExists(object + ".new"));
    EXPECT_FALSE(FileExists(object));
    // The same, with the record left by a holder that was faster than this check.
    std::string stale = std::to_string(deleted) + " " + std::to_string(kNew.size()) + " 0 " +
                        "0000000000000000\n" + kNew;
    ASSERT_TRUE(WriteFile(object + ".new", stale));
    DbRef *fresh = DbCreate(db, 2, "users", "alice");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(ReadFile(object + ".new"), stale) << "create clears stale sidecars";
    EXPECT_TRUE(DbUnlock(db, fresh));
    EXPECT_EQ(Recovered(), "{}");
}

// ---- Deleting a held object ------------------------------------------------------------

TEST_F(DbFailures, DeleteRefRemovesTheFileAndItsSidecarsAndNothingOfALaterObject)
{
    Store("alice", kOld);
    ASSERT_TRUE(WriteFile(File("users/alice.json.tmp"), "junk"));
    DbRef *ref = DbLock(db, 2, "users", "alice");
    ASSERT_NE(ref, nullptr);
    EXPECT_TRUE(FileExists(File("users/alice.json.new")));
    // Removes three files by way of the reference: the object, its sidecar and the staging file.
    // The reference is used up by the success and must not be discarded afterwards.
    EXPECT_EQ(DbDeleteRef(db, ref), 1);
    EXPECT_EQ(Tree(root), (std::set<std::string>{"users/"}));

    // Deleted meanwhile by DbDelete, which takes no lock, and made again by another: the
    // new object and its sidecar are not the reference's to remove.
    Store("alice", kOld);
    ref = DbLock(db, 2, "users", "alice");
    ASSERT_NE(ref, nullptr);
    Db *other = DbOpen(root.c_str(), 0);
    ASSERT_TRUE(DbDelete(other, 2, "users", "alice"));
    DbRef *theirs = DbCreate(other, 2, "users", "alice");
    ASSERT_NE(theirs, nullptr);
    // The number 9 marks the later object, so the load below can tell it from the one that was
    // held.
    SetInteger(DbJson(theirs), "n", 9);
    ASSERT_TRUE(DbUnlock(other, theirs));
    EXPECT_EQ(DbDeleteRef(db, ref), 1) << "the object it held is gone, as asked";
    EXPECT_EQ(Load("alice"), R"({"n":9})");
    EXPECT_TRUE(FileExists(File("users/alice.json.new")));
    DbClose(other);
}

TEST_F(DbFailures, ADeleteRefThatFailsOrDiesRemovesAllOrKeepsTheObjectWhole)
{
    struct Case {
        const char *what;
        DbStep step;
        // Which arrival at the step is meant. Side files go one after the other through the same
        // step, the staging name first and the sidecar second, so 1 and 2 pick between them.
        unsigned occurrence;
        bool removedOnFail;  // a call failing here still removes the object (it is told)
        bool removedOnKill;  // the object is gone after the process died here
    } cases[] = {
        {"the staging name", DbStep::kRemoveSidecar, 1, false, false},
        {"the sidecar", DbStep::kRemoveSidecar, 2, false, false},
        {"the object file", DbStep::kRemoveObject, 1, false, false},
        {"the directory's sync", DbStep::kRemoveSync, 1, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Store("alice", kOld);
        DbRef *ref = DbLock(db, 2, "users", "alice");
        ASSERT_NE(ref, nullptr);
        LogCapture log;
        // The side files are removed before the object file, so a fault at any of the first three
        // points finds the object still there. Removing the object first could leave a sidecar
        // without one.
        DbFaultInject(c.step, DbFault::kFail, EACCES, c.occurrence);
        errno = 0;
        int removed = DbDeleteRef(db, ref);
        int error = errno;
        EXPECT_TRUE(DbFaultDelivered());
        if (c.removedOnFail) {
            // Once the name is gone the call cannot claim failure, as the caller would take the
            // object for still being there; the doubt about its durability goes to the log.
            EXPECT_EQ(removed, 1) << "removed: never reported failed, removed all the same";
            EXPECT_NE(log.Lines().find("x] DbDeleteRef(): Unable to make the removal of " +
                                       File("users/alice.json") + " durable: "),
                      std::string::npos)
                << log.Lines();
            EXPECT_EQ(Tree(root), (std::set<std::string>{"users/"}));
        } else {
            EXPECT_EQ(removed, 0);
            EXPECT_EQ(error, EACCES) << strerror(error);
            EXPECT_NE(log.Lines().find("x] DbDeleteRef(): Unable to delete " +
                                       File("users/alice.json") + ": "),
                      std::string::npos)
                << log.Lines();
            EXPECT_EQ(DbLock(db, 2, "users", "alice"), nullptr) << "still held";
            // Only a failed removal leaves the reference with the caller, so it is given up in
            // this branch alone.
            DbRefDiscard(db, ref);
            EXPECT_EQ(Recovered(), Canon(kOld));
            ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
        }
        // Killed there instead: the object is whole or gone.
        Store("alice", kOld);
        ExpectKilled([&] {
            Db *child = DbOpen(root.c_str(), 0);
            DbRef *held = DbLock(child, 2, "users", "alice");
            if (!held) {
                return 2;
            }
            // The same step and occurrence as above, now with a kill: the number 0 takes the place
            // of an errno that nobody would get to see.
            DbFaultInject(c.step, DbFault::kKill, 0, c.occurrence);
            DbDeleteRef(child, held);
            return 3;
        });
        if (c.removedOnKill) {
            EXPECT_EQ(Tree(root), (std::set<std::string>{"users/"}));
        } else {
            EXPECT_EQ(Recovered(), Canon(kOld));
            ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
        }
    }
}

// A lock that opened the object file just before its holder deleted it, and asks for the
// record lock just after, holds a file nobody else sees: it opens the name again instead,
// and finds the object gone, or the one made under the name since.
TEST_F(DbFailures, ALockOfAFileDeletedBeforeItsLockOpensTheNameAgain)
{
    // The holder, a thread of its own: it locks the object, and deletes it (and makes it
    // again) when the other lock has opened the file.
    struct Holder {
        Db *db;
        bool makeAgain;
        pthread_barrier_t step;
    };
    for (bool makeAgain : {false, true}) {
        SCOPED_TRACE(makeAgain ? "made again" : "gone");
        Store("alice", kOld);
        Holder holder{db, makeAgain, {}};
        // Made for two parties, so each wait pairs the holding thread with the main one. The three
        // meetings are: the object is held, the other lock has opened its file, and the holder is
        // done.
        pthread_barrier_init(&holder.step, nullptr, 2);
        std::thread holding([&holder] {
            DbRef *held = DbLock(holder.db, 2, "users", "alice");
            EXPECT_NE(held, nullptr);
            pthread_barrier_wait(&holder.step);  // held
            pthread_barrier_wait(&holder.step);  // the other lock has opened the file
            EXPECT_EQ(DbDeleteRef(holder.db, held), 1);
            if (holder.makeAgain) {
                DbRef *made = DbCreate(holder.db, 2, "users", "alice");
                EXPECT_NE(made, nullptr);
                SetInteger(DbJson(made), "n", 7);
                EXPECT_TRUE(DbUnlock(holder.db, made));
            }
            pthread_barrier_wait(&holder.step);  // done
        });
        // First meeting. The fault is armed only after it, so the holder's own DbLock cannot set
        // off the call meant for the other lock.
        pthread_barrier_wait(&holder.step);
        DbFaultCall(
            [](void *argument) {
                auto *h = static_cast<Holder *>(argument);
                // Runs inside the other DbLock, between opening the file and asking for the record
                // lock. The first wait lets the holder go ahead, and the second keeps this lock
                // back until the deletion, and the new object if one is made, are complete.
                pthread_barrier_wait(&h->step);
                pthread_barrier_wait(&h->step);
            },
            &holder);
        DbFaultInject(DbStep::kLockOpened, DbFault::kCall);
        // Needs a handle of its own: this call stands still half-way while the holder works
        // through db, and sharing one handle could make the two wait for each other.
        Db *other = DbOpen(root.c_str(), 0);
        errno = 0;
        DbRef *ref = DbLock(other, 2, "users", "alice");
        // Saved before the join and the clean-up, which may change errno.
        int error = errno;
        EXPECT_TRUE(DbFaultDelivered());
        // The thread uses the barrier and the Holder on this stack frame, so it has to end before
        // either goes away.
        holding.join();
        pthread_barrier_destroy(&holder.step);
        DbFaultClear();
        if (makeAgain) {
            ASSERT_NE(ref, nullptr) << strerror(error);
            EXPECT_EQ(Canonical(DbJson(ref)), R"({"n":7})");
            SetInteger(DbJson(ref), "n", 8);
            EXPECT_TRUE(DbUnlock(other, ref));
            // Had the lock kept the deleted file, the unlock would have written to a file without
            // a name, and this load would still see 7.
            EXPECT_EQ(Load("alice"), R"({"n":8})") << "the write reached the object";
            ASSERT_TRUE(DbDelete(db, 2, "users", "alice"));
        } else {
            EXPECT_EQ(ref, nullptr);
            EXPECT_EQ(error, ENOENT) << strerror(error);
            DbRefDiscard(other, ref);
        }
        DbClose(other);
    }
}

// ---- Failures and crashes during create ------------------------------------------------

TEST_F(DbFailures, CreationIsAllOrNothing)
{
    // The two flags differ for the directory's sync alone: a process killed there has already made
    // the object, whereas a call that fails there has to take it back, as creation then reports
    // failure.
    struct Case {
        DbStep step;
        bool created;          // whether a kill at this step leaves the object made
        bool createsAnyway;    // whether a call failing here still creates it
    } cases[] = {
        {DbStep::kCreateOpen, false, false},    {DbStep::kCreateWrite, false, false},
        {DbStep::kCreateSync, false, false},    {DbStep::kCreateLink, false, false},
        {DbStep::kCreateUnlink, true, true},    {DbStep::kCreateSidecar, true, true},
        {DbStep::kCreateSyncDirectory, true, false},  {DbStep::kSidecarIdle, true, true},
    };
    for (const Case &c : cases) {
        for (DbFault fault : {DbFault::kKill, DbFault::kHalfThenKill, DbFault::kFail}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.step)) + "/" +
                         std::to_string(static_cast<int>(fault)));
            bool created = c.created;
            if (fault == DbFault::kFail) {
                DbFaultInject(c.step, fault, EIO);
                DbRef *ref = DbCreate(db, 2, "users", "zed");
                EXPECT_TRUE(DbFaultDelivered());
                // For a failing call the other column of the table applies, and the checks after
                // the branches go by this value.
                created = c.createsAnyway;
                EXPECT_EQ(ref != nullptr, created);
                if (ref) {
                    SetInteger(DbJson(ref), "n", 1);
                    EXPECT_TRUE(DbUnlock(db, ref));
                    EXPECT_EQ(ReadFile(File("users/zed.json")), R"({"n":1})");
                    // Puts the content back to what a fresh object holds, so that the checks
                    // shared with the killed runs can expect "{}" in either case.
                    ASSERT_TRUE(WriteFile(File("users/zed.json"), "{}"));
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
            // A temporary file that a killed creation left behind must not appear as an object, so
            // the list is either empty or holds zed alone.
            EXPECT_EQ(Names(list), created ? std::set<std::string>{"zed"} : std::set<std::string>{});
            DbListFree(list);
            // The result is ignored, because after a creation that came to nothing there is no
            // object to delete.
            DbDelete(db, 2, "users", "zed");
            DbRef *again = DbCreate(db, 2, "users", "zed");
            EXPECT_NE(again, nullptr) << "a failed creation leaves the name free";
            // Gives up the lock before the object is deleted, so the next round starts without a
            // holder or a file of that name.
            DbUnlock(db, again);
            DbDelete(db, 2, "users", "zed");
        }
    }
}

}  // namespace
