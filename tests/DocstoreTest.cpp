// The docstore example, run as a user would run it, on a directory and on PostgreSQL.
#include <Fendralix/Db.h>
#include <gtest/gtest.h>

#include "support/DbSupport.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using fendralix::test::ChildResult;
using fendralix::test::DbEngine;
using fendralix::test::DbStore;
using fendralix::test::kDbEngines;
using fendralix::test::FileExists;
using fendralix::test::LoadUser;
using fendralix::test::NoLeakReport;
using fendralix::test::ProgramRun;
using fendralix::test::ReadFile;
using fendralix::test::RunProgram;
using fendralix::test::TempDir;

namespace {

#ifdef FX_DOCSTORE
constexpr const char *kTool = FX_DOCSTORE;
#else
// Null makes the fixture's SetUp and the test without a fixture skip, so the tests still compile
// when the build defines no FX_DOCSTORE.
constexpr const char *kTool = nullptr;
#endif

// Each test runs once for every engine in kDbEngines. Each Run is a process of its own, so what
// one command leaves for the next has to pass through the store.
class Docstore : public testing::TestWithParam<DbEngine> {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp with store still null. GoogleTest then leaves out the test
        // body but still calls TearDown, which therefore must not use store.
        if (!kTool) {
            GTEST_SKIP() << "the examples are not built";
        }
        store = GetParam().make();
        ASSERT_TRUE(store->Ready()) << store->Error();
        // Set for the engine whose objects are files a test can open by path; checks of paths
        // below Location() depend on it.
        flat = std::string(GetParam().name) == "flat";
    }

    void TearDown() override
    {
        EXPECT_TRUE(NoLeakReport(dir.Path(), "docstore"));
    }

    // Runs docstore -d STORE with the arguments, in the temporary directory.
    ChildResult Run(const std::vector<std::string> &arguments, const std::string &input = "")
    {
        ProgramRun run;
        // The store option comes before the command: {"get", "users", "bob"} runs docstore -d
        // STORE get users bob.
        run.argv = {kTool, "-d", store->Location()};
        run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
        run.directory = dir.Path();
        run.input = input;
        return RunProgram(run);
    }

    // The stored object (users, key), as a new holder sees it.
    std::string Stored(const char *key)
    {
        // Reads through the library instead of docstore get, so tests compare the stored text and
        // not the tool's indented output. A missing object gives "(none)".
        Db *db = store->Open();
        std::string text = LoadUser(db, key);
        DbClose(db);
        return text;
    }

    // Declared before store, so it is destroyed after it.
    TempDir dir;
    std::unique_ptr<DbStore> store;
    bool flat = false;
};

// GoogleTest appends this to each test's name, and so needs it to be unique and made of letters,
// digits and underscores.
std::string EngineName(const testing::TestParamInfo<DbEngine> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Engine, Docstore, testing::ValuesIn(kDbEngines), EngineName);

TEST_P(Docstore, StoresReadsListsMergesAndDeletes)
{
    ChildResult put = Run({"put", "users", "alice.smith"}, R"({"name":"Alice","age":41})");
    EXPECT_EQ(put.exitCode, 0) << put.err;
    if (flat) {
        // The '.' of the name becomes '-' in the file's name. Comparing the length, 25 bytes,
        // shows that no whitespace was added without relying on the order of the members.
        EXPECT_EQ(ReadFile(store->Location() + "/users/alice-smith.json").size(),
                  std::string(R"({"name":"Alice","age":41})").size());
    }
    EXPECT_EQ(Run({"put", "users", "bob"}, "{}\n").exitCode, 0);

    ChildResult get = Run({"get", "users", "alice.smith"});
    EXPECT_EQ(get.exitCode, 0) << get.err;
    // The leading newline and two spaces tie the match to a member on its own line, one level
    // deep.
    EXPECT_NE(get.out.find("\n  \"name\": \"Alice\""), std::string::npos) << get.out;
    EXPECT_EQ(get.out.back(), '\n');

    ChildResult list = Run({"list", "users"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    // A listing gives the mapped name, alice-smith, while get, merge and delete are still called
    // with alice.smith.
    EXPECT_EQ(list.out, "alice-smith\nbob\n");

    // One member is replaced (41 becomes 42), one is added, and name, which the patch does not
    // mention, has to survive.
    ChildResult merge = Run({"merge", "users", "alice.smith"}, R"({"age":42,"city":"Lyon"})");
    EXPECT_EQ(merge.exitCode, 0) << merge.err;
    get = Run({"get", "users", "alice.smith"});
    EXPECT_NE(get.out.find("\"age\": 42"), std::string::npos) << get.out;
    EXPECT_NE(get.out.find("\"city\": \"Lyon\""), std::string::npos) << get.out;
    EXPECT_NE(get.out.find("\"name\": \"Alice\""), std::string::npos) << get.out;

    EXPECT_EQ(Run({"put", "users", "bob"}, R"({"replaced":true})").exitCode, 0);
    // A single member allows an exact comparison, since there is no member order to depend on.
    EXPECT_EQ(Stored("bob"), R"({"replaced":true})");

    EXPECT_EQ(Run({"delete", "users", "alice.smith"}).exitCode, 0);
    EXPECT_EQ(Run({"list", "users"}).out, "bob\n");
}

TEST_P(Docstore, BadInputGetsAClearMessageAndAFailingStatus)
{
    ASSERT_EQ(Run({"put", "users", "bob"}, R"({"kept":1})").exitCode, 0);
    // The closing brace is missing. Both get and put are expected to fail on this text, so put
    // does not silently replace it.
    store->StoreRaw("dave", R"({"name":"Dave")");  // as a careless program might leave it
    // Each failure of the store comes with the system's text for its cause.
    const std::string missing = std::string(" (") + strerror(ENOENT) + ")";
    const std::string notAnObject = std::string(" (") + strerror(EILSEQ) + ")";
    // Status 1 is for bad input or a failure of the store, 2 for a wrong command line. The message
    // need only occur somewhere in standard error.
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        int status;
        std::string message;
    } cases[] = {
        {{"put", "users", "carol"}, R"({"name":)", 1, "does not hold a well-formed JSON object"},
        {{"put", "users", "carol"}, "[1, 2]", 1, "does not hold a well-formed JSON object"},
        {{"put", "users", "bob"}, "{} {}", 1, "more than one JSON object"},
        {{"merge", "users", "bob"}, "nonsense", 1, "does not hold a well-formed JSON object"},
        {{"get", "users", "nobody"}, "", 1, "users/nobody: no such object" + missing},
        {{"merge", "users", "nobody"}, "{}", 1, "users/nobody: no such object" + missing},
        {{"delete", "users", "nobody"}, "", 1, "users/nobody: no such object" + missing},
        {{"list", "groups"}, "", 1, "groups: no such collection" + missing},
        {{"get", "users", "dave"}, "", 1, "users/dave does not hold a JSON object" + notAnObject},
        {{"put", "users", "dave"}, "{}", 1, "users/dave does not hold a JSON object" + notAnObject},
        {{"rename", "users", "bob"}, "", 2, "unknown command \"rename\""},
        {{"get"}, "", 2, "usage: docstore"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.input);
        ChildResult result = Run(c.arguments, c.input);
        EXPECT_EQ(result.exitCode, c.status);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // "{} {}" begins with a valid object, so this holds only if put reads its input to the end
    // before it stores anything.
    EXPECT_EQ(Stored("bob"), R"({"kept":1})");
    EXPECT_EQ(Stored("carol"), "(none)");

    // Built by hand because Run would put -d STORE ahead of the option under test.
    ProgramRun bare;
    bare.argv = {kTool, "-x", "get", "users", "bob"};
    bare.directory = dir.Path();
    ChildResult option = RunProgram(bare);
    EXPECT_EQ(option.exitCode, 2);
    EXPECT_NE(option.err.find("Illegal option: x"), std::string::npos) << option.err;
}

TEST_P(Docstore, ALockedObjectIsReportedAsSuch)
{
    ASSERT_EQ(Run({"put", "users", "bob"}, R"({"kept":1})").exitCode, 0);
    Db *db = store->Open();
    // The 2 counts the names that follow. This process keeps the lock while each docstore child
    // tries to get at the object.
    DbRef *held = DbLock(db, 2, "users", "bob");
    ASSERT_NE(held, nullptr);
    const std::string locked =
        std::string("users/bob is locked by another process (") + strerror(EWOULDBLOCK) + ")";
    for (const char *command : {"get", "put", "merge"}) {
        SCOPED_TRACE(command);
        // "{}" is valid input, so put and merge do not fail over their body instead of the lock.
        ChildResult result = Run({command, "users", "bob"}, "{}");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find(locked), std::string::npos) << result.err;
    }
    // Gives up the lock but leaves db open, so the get below shows that the lock alone was in the
    // way, not the open handle.
    DbRefDiscard(db, held);
    EXPECT_EQ(Run({"get", "users", "bob"}).exitCode, 0);
    DbClose(db);
    EXPECT_EQ(Stored("bob"), R"({"kept":1})");
}

TEST(DocstoreStore, AConnectionStringIsToldFromADirectoryByItsStart)
{
    if (!kTool) {
        GTEST_SKIP() << "the examples are not built";
    }
    TempDir dir;
    struct Case {
        std::string store;
        bool postgres;  // read as a connection string (which reaches no server here)
    } cases[] = {
        {"host=" + dir.Join("nowhere") + " dbname=x", true},
        {"dbname = x host=" + dir.Join("nowhere"), true},
        {"postgresql:///x?host=" + dir.Join("nowhere"), true},
        {"postgres:///x?host=" + dir.Join("nowhere"), true},
        {"./host=x", false},
        {"plain", false},
        {"with space=x", false},
        {"=x", false},
        {"postgresql:", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.store);
        ProgramRun run;
        run.argv = {kTool, "-d", c.store, "put", "users", "bob"};
        run.directory = dir.Path();
        run.input = "{}";
        ChildResult result = RunProgram(run);
        if (c.postgres) {
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_NE(result.err.find(std::string("cannot open the PostgreSQL store: ") +
                                      strerror(ECONNREFUSED)),
                      std::string::npos)
                << result.err;
            // Only the first two strings contain dbname, so they are the ones that would show an
            // echoed connection string.
            EXPECT_EQ(result.err.find("dbname"), std::string::npos) << "the text is never shown";
        } else {
            EXPECT_EQ(result.exitCode, 0) << result.err;
            // The store is a relative path, resolved in the child's working directory, and put has
            // to create it since the test does not.
            EXPECT_TRUE(FileExists(dir.Join(c.store + "/users/bob.json")));
        }
    }
}

}  // namespace
