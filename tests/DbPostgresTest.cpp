// What only the PostgreSQL engine does: its table, the rows others write, its connections
// and what it makes of a server that goes away. The behaviour every engine shares is tested
// in DbTest.cpp.
#include <Fendralix/Array.h>
#include <Fendralix/Db.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Json.h>
#include <Fendralix/Log.h>
#include <gtest/gtest.h>

#include "support/DbSupport.hpp"
#include "support/LogCapture.hpp"
#include "support/Network.hpp"
#include "support/PgCluster.hpp"
#include "support/Process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using fendralix::test::Canonical;
using fendralix::test::ChildResult;
using fendralix::test::Listener;
using fendralix::test::LoadUser;
using fendralix::test::LogCapture;
using fendralix::test::PgCluster;
using fendralix::test::PgSchema;
using fendralix::test::RunInChild;
using fendralix::test::SetInteger;
using fendralix::test::SharedPgCluster;
using fendralix::test::StoreUser;

namespace {

// Runs the PostgreSQL engine against a real server and checks each effect from a second side: by
// plain SQL through Rows, or through another handle acting as a competing client. The fixture
// gives a test a schema of its own on a server shared between tests, plus an open handle. The
// schema's name is also the application_name of the store's sessions, which is how tests count or
// end them in pg_stat_activity. Tests that stop or pause the server must bring it back, and
// TearDown does so when they fail half-way.
class DbPostgres : public testing::Test {
protected:
    // A failed assertion here skips the test body, but TearDown still runs, so it must cope with a
    // cluster that is not ready and with db still null.
    void SetUp() override
    {
        ASSERT_TRUE(cluster.Ready()) << cluster.Error();
        ASSERT_TRUE(schema.Ready()) << cluster.Error();
        db = Open();
        ASSERT_NE(db, nullptr);
    }

    void TearDown() override
    {
        // Resuming comes before the close, so that DbClose does not have to deal with a frozen
        // server.
        cluster.Resume();  // a test that paused the server and failed half-way
        DbClose(db);
        if (cluster.Ready() && !cluster.Running()) {
            cluster.Start();  // a test that stopped the server and failed half-way
        }
    }

    // Each call opens a separate handle with its own connections, so a second one competes with db
    // for row locks as another program would. The caller closes it.
    Db *Open() const { return DbOpenPostgres(Conninfo().c_str(), 0); }
    std::string Conninfo() const { return schema.Conninfo(); }
    std::string Table() const { return schema.Name() + ".fendralix_objects"; }

    // The first column of the rows SQL selects, one per line.
    std::string Rows(const std::string &sql)
    {
        // A failing query is recorded as a test failure and the rows gathered so far are returned.
        // Each row ends in a newline, so a single count of 0 reads "0\n", and a statement that
        // yields no rows gives "".
        std::vector<std::string> rows;
        EXPECT_TRUE(cluster.Sql(sql, &rows)) << cluster.Error();
        std::string out;
        for (const std::string &row : rows) {
            out += row + "\n";
        }
        return out;
    }

    // Ends the sessions of this store that are inside a transaction, as a server restart or
    // a broken network would, and waits for them to be gone.
    void CutHolders()
    {
        // A non-null xact_start picks the sessions holding a locked object and spares the idle
        // ones. The second argument makes the server wait up to 30000 ms for each session to end,
        // so its row locks are released before the test goes on.
        Rows("SELECT pg_terminate_backend(pid, 30000) FROM pg_stat_activity WHERE "
             "application_name = '" + schema.Name() + "' AND xact_start IS NOT NULL");
    }

    PgCluster &cluster = SharedPgCluster();
    // Declared after cluster because members are initialised in order of declaration and this one
    // is built from it.
    PgSchema schema{cluster};
    Db *db = nullptr;
};

TEST_F(DbPostgres, ObjectsAreRowsOfCompactText)
{
    // The last name becomes the key and the ones before it the collection, each followed by a
    // slash: "users", "admins" gives "users/admins/". The dot in "alice.smith" is stored as a
    // dash.
    DbRef *ref = DbCreate(db, 3, "users", "admins", "alice.smith");
    ASSERT_NE(ref, nullptr);
    HashMap *tree = fendralix::test::ParseObject(R"({ "age" : 41 , "tags" : [ "a" ] })");
    EXPECT_TRUE(DbJsonSet(ref, tree));
    // The tree is freed before the unlock that writes the row, so the stored body cannot depend on
    // it.
    JsonFree(tree);
    // The count is taken while the reference is still held, and shows that other sessions do not
    // see the new row before the unlock.
    EXPECT_EQ(Rows("SELECT count(*) FROM " + Table()), "0\n") << "created at the first unlock";
    EXPECT_TRUE(DbUnlock(db, ref));
    EXPECT_EQ(Rows("SELECT collection || '|' || key FROM " + Table()), "users/admins/|alice-smith\n");
    std::string body = Rows("SELECT body FROM " + Table());
    // Either order of the members is accepted; what matters is that the spaces of the source text
    // are gone.
    EXPECT_TRUE(body == "{\"age\":41,\"tags\":[\"a\"]}\n" || body == "{\"tags\":[\"a\"],\"age\":41}\n")
        << body;
    EXPECT_EQ(Rows("SELECT count(*) FROM " + Table() + " WHERE modified > now() - interval '1 hour'"),
              "1\n");
    // The catalogue is asked for the column's setting because the body stored above is far too
    // short to be compressed itself.
    EXPECT_EQ(Rows("SELECT attcompression FROM pg_attribute WHERE attrelid = '" + Table() +
                   "'::regclass AND attname = 'body'"),
              "l\n")
        << "large bodies are compressed with lz4";
}

TEST_F(DbPostgres, RowsOthersWroteAreReadAsTheFlatEngineReadsFiles)
{
    // In an E'' literal the server turns \n into a newline, so 'pretty' has white space before its
    // object and stray text after it. Of the others, 'array' is valid JSON but no object, 'empty'
    // has no text at all and 'broken' stops in the middle of a member.
    Rows("INSERT INTO " + Table() + " (collection, key, body) VALUES "
         "('users/', 'pretty', E'\\n {\\n  \"a\" : 1 }\\ntrailing'), "
         "('users/', 'array', '[1,2]'), ('users/', 'empty', ''), ('users/', 'broken', '{\"a\":')");
    DbRef *ref = DbLock(db, 2, "users", "pretty");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(Canonical(DbJson(ref)), R"({"a":1})");
    EXPECT_TRUE(DbUnlock(db, ref));
    EXPECT_EQ(Rows("SELECT body FROM " + Table() + " WHERE key = 'pretty'"), "{\"a\":1}\n")
        << "an unchanged object is written back compactly too";
    // A body that is not an object makes the lock fail, yet the row still counts as existing:
    // DbExists does not depend on what the body holds.
    for (const char *key : {"array", "empty", "broken"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(DbLock(db, 2, "users", key), nullptr);
        EXPECT_EQ(DbExists(db, 2, "users", key), 1);
    }
    // The querying session is itself in a transaction while it runs, so pg_backend_pid() is used
    // to leave it out of the count.
    EXPECT_EQ(Rows("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                   schema.Name() + "' AND xact_start IS NOT NULL AND pid <> pg_backend_pid()"),
              "0\n")
        << "a failed lock leaves no transaction open";
}

TEST_F(DbPostgres, TextTheServerRefusesFailsCleanly)
{
    LogCapture log;
    // Not UTF-8: the server refuses the name, and then the object.
    EXPECT_EQ(DbCreate(db, 2, "users", "\xff\xfe"), nullptr);
    // The expected text stops after the collection because the key that follows is made of the
    // invalid bytes.
    EXPECT_NE(log.Lines().find("DbCreate(): Unable to create users/"), std::string::npos) << log.Lines();
    StoreUser(db, "alice", R"({"n":1})");
    DbRef *ref = DbLock(db, 2, "users", "alice");
    ASSERT_NE(ref, nullptr);
    // HashMapSet hands back the value it displaced, which is the caller's to free; HashMapDelete
    // further down does the same with the value it removes.
    JsonValueFree(static_cast<JsonValue *>(HashMapSet(DbJson(ref), "bad", JsonValueString("\xff"))));
    // Cleared so that the search below can match nothing but what the unlock logs.
    log.Clear();
    EXPECT_EQ(DbUnlock(db, ref), 0);
    EXPECT_NE(log.Lines().find("DbUnlock(): Unable to write users/alice back: invalid byte sequence"),
              std::string::npos)
        << log.Lines();
    // The refused write was undone, and the reference still holds the row.
    Db *other = Open();
    // A null result shows the row is still locked through ref, although its unlock has failed.
    EXPECT_EQ(DbLock(other, 2, "users", "alice"), nullptr);
    // A failed DbUnlock leaves the reference valid, so the object can be mended in memory and the
    // same reference unlocked again.
    JsonValueFree(static_cast<JsonValue *>(HashMapDelete(DbJson(ref), "bad")));
    SetInteger(DbJson(ref), "n", 2);
    EXPECT_EQ(DbUnlock(db, ref), 1);
    EXPECT_EQ(LoadUser(other, "alice"), R"({"n":2})");
    DbClose(other);
}

TEST_F(DbPostgres, OpenFailsClearlyAndNeverTellsThePassword)
{
    EXPECT_EQ(DbOpenPostgres(nullptr, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    LogCapture log;
    std::string missing = "host=" + schema.Name() + "-nowhere port=1 user=x password=s3cret-word";
    // The first two strings are well formed but lead to no server, one through a host name that
    // does not resolve and one through a missing socket directory; both are reported as
    // ECONNREFUSED. The last two cannot be parsed and give EINVAL. The password stands in all
    // four, so either kind of message would reveal it if it quoted the string.
    struct Case {
        std::string conninfo;
        int error;
    } cases[] = {
        {missing, ECONNREFUSED},
        {"postgresql://x:s3cret-word@/db?host=/nonexistent", ECONNREFUSED},
        {"this is = not a connection string password=s3cret-word", EINVAL},
        {"postgresql://x:s3cret-word@/db?nonsense=1", EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // Reset so that the errno of the previous case cannot satisfy this one.
        errno = 0;
        EXPECT_EQ(DbOpenPostgres(c.conninfo.c_str(), 0), nullptr);
        EXPECT_EQ(errno, c.error) << strerror(errno);
    }
    for (const char *line : {"x] DbOpenPostgres(): Unable to connect to PostgreSQL: ",
                             "x] DbOpenPostgres(): Unable to read the connection string: "}) {
        EXPECT_NE(log.Lines().find(line), std::string::npos) << log.Lines();
    }
    // The capture spans all four attempts, so one search covers every message they logged.
    EXPECT_EQ(log.Lines().find("s3cret"), std::string::npos) << log.Lines();
}

TEST_F(DbPostgres, AnAccountThatMayNotCreateTablesUsesTheOneThatIsThere)
{
    std::string role = schema.Name() + "_user";
    // The role may enter the schema and read and write the table SetUp's open made, but gets no
    // right to create anything there.
    Rows("CREATE ROLE " + role + " LOGIN; GRANT USAGE ON SCHEMA " + schema.Name() + " TO " + role +
         "; GRANT SELECT, INSERT, UPDATE, DELETE ON " + Table() + " TO " + role);
    std::string conninfo = Conninfo() + " user=" + role;
    // Opening succeeds because the table is already there, so the missing CREATE right does not
    // matter.
    Db *limited = DbOpenPostgres(conninfo.c_str(), 0);
    ASSERT_NE(limited, nullptr);
    StoreUser(limited, "alice", R"({"n":1})");
    EXPECT_EQ(LoadUser(db, "alice"), R"({"n":1})");
    DbClose(limited);

    // Without a table it can neither find nor make, the open fails and says why.
    PgSchema bare(cluster);
    // USAGE is granted so that the refusal comes from creating the table and not from entering the
    // schema.
    Rows("GRANT USAGE ON SCHEMA " + bare.Name() + " TO " + role);
    LogCapture log;
    std::string bareConninfo = bare.Conninfo("user=" + role);
    EXPECT_EQ(DbOpenPostgres(bareConninfo.c_str(), 0), nullptr);
    EXPECT_NE(log.Lines().find("DbOpenPostgres(): Unable to create the table: permission denied"),
              std::string::npos)
        << log.Lines();
    // Roles belong to the whole server and would outlive the schema. DROP OWNED has to come first,
    // since PostgreSQL refuses to drop a role that still holds privileges.
    Rows("DROP OWNED BY " + role + "; DROP ROLE " + role);
}

TEST_F(DbPostgres, ManyProcessesOpeningANewStoreMakeOneTable)
{
    // A second schema is needed because SetUp has already made the table in the fixture's own.
    PgSchema fresh(cluster);
    std::string conninfo = fresh.Conninfo();
    std::vector<pid_t> children;
    for (int i = 0; i < 8; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            // Each child opens its own handle after the fork, so the eight opens compete to create
            // the same table.
            Db *opened = DbOpenPostgres(conninfo.c_str(), 0);
            DbRef *ref = opened ? DbCreate(opened, 2, "users", std::to_string(i).c_str()) : nullptr;
            // _exit ends the child without running destructors or the rest of the test program,
            // which belong to the parent. Status 0 means that the open, the create and the unlock
            // all worked.
            _exit(ref && DbUnlock(opened, ref) ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // One row for each of the keys "0" to "7" shows that every child wrote to the same table.
    EXPECT_EQ(Rows("SELECT count(*) FROM " + fresh.Name() + ".fendralix_objects"), "8\n");
}

TEST_F(DbPostgres, AnObjectBeingCreatedIsNobodyElses)
{
    // A child creates (users, zed) and holds it; until its unlock the object does not exist
    // for anyone else, and nobody else can create it.
    int tell[2];
    // The child reports over tell whether it holds the object, then blocks on wait until the
    // parent has made its checks.
    int wait[2];
    ASSERT_EQ(pipe(tell), 0);
    ASSERT_EQ(pipe(wait), 0);
    std::string conninfo = Conninfo();
    pid_t pid = fork();
    if (pid == 0) {
        close(tell[0]);
        // The child must close its own copy of the write end, or its read below would never see
        // the end of the pipe.
        close(wait[1]);
        Db *child = DbOpenPostgres(conninfo.c_str(), 0);
        DbRef *ref = DbCreate(child, 2, "users", "zed");
        char held = ref ? '1' : '0';
        (void)!write(tell[1], &held, 1);
        char byte;
        // Nothing is ever written to this pipe: read blocks until the parent closes its end, then
        // returns 0 and the child goes on to unlock.
        while (read(wait[0], &byte, 1) > 0) {
        }
        _exit(DbUnlock(child, ref) ? 0 : 1);
    }
    // With the parent's copy closed, a child that dies early makes the read below return 0 instead
    // of blocking for good.
    close(tell[1]);
    close(wait[0]);
    char held = 0;
    ASSERT_EQ(read(tell[0], &held, 1), 1);
    ASSERT_EQ(held, '1');
    // The three calls agree while the child holds the object: it cannot be created again, cannot
    // be locked, and does not exist yet.
    EXPECT_EQ(DbCreate(db, 2, "users", "zed"), nullptr);
    EXPECT_EQ(DbLock(db, 2, "users", "zed"), nullptr);
    EXPECT_EQ(DbExists(db, 2, "users", "zed"), 0);
    // Closing the write end is the signal that lets the child commit.
    close(wait[1]);
    close(tell[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // An object created and unlocked without content is stored as an empty object.
    EXPECT_EQ(LoadUser(db, "zed"), "{}");

    // A held object cannot be deleted under its holder.
    DbRef *ref = DbLock(db, 2, "users", "zed");
    ASSERT_NE(ref, nullptr);
    Db *other = Open();
    EXPECT_EQ(DbDelete(other, 2, "users", "zed"), 0);
    // Discarding gives up the row lock without deleting the object, so the same delete that
    // returned 0 a moment ago now returns 1.
    DbRefDiscard(db, ref);
    EXPECT_EQ(DbDelete(other, 2, "users", "zed"), 1);
    DbClose(other);
}

TEST_F(DbPostgres, AServerThatGoesAwayFailsCallsAndAComebackHealsThem)
{
    StoreUser(db, "alice", R"({"n":1})");
    DbRef *held = DbLock(db, 2, "users", "alice");
    ASSERT_NE(held, nullptr);
    // This change lives in the held reference alone until an unlock succeeds, and has to survive
    // the failed attempts below.
    SetInteger(DbJson(held), "n", 2);
    ASSERT_TRUE(cluster.Stop()) << cluster.Error();
    {
        LogCapture log;
        EXPECT_EQ(DbUnlock(db, held), 0);
        EXPECT_EQ(DbLock(db, 2, "users", "alice"), nullptr);
        EXPECT_EQ(DbCreate(db, 2, "users", "bob"), nullptr);
        // A 0 here means the server could not be asked, the same value as for an object that is
        // absent; the log line is what tells the two apart.
        EXPECT_EQ(DbExists(db, 2, "users", "alice"), 0);
        EXPECT_EQ(DbList(db, 1, "users"), nullptr);
        EXPECT_EQ(DbDelete(db, 2, "users", "alice"), 0);
        // Each call logs under its own name. Most of the texts stop at "Unable to", so the check
        // does not depend on which step failed first.
        for (const char *line :
             {"x] DbUnlock(): Unable to write users/alice back: ", "x] DbLock(): Unable to ",
              "x] DbCreate(): Unable to ", "x] DbExists(): Unable to ", "x] DbList(): Unable to ",
              "x] DbDelete(): Unable to "}) {
            EXPECT_NE(log.Lines().find(line), std::string::npos) << line << "\n" << log.Lines();
        }
        EXPECT_EQ(DbUnlock(db, held), 0) << "a retry while the server is away";
    }
    ASSERT_TRUE(cluster.Start()) << cluster.Error();
    // The handle's dead connections are replaced, and the retry locks the row again: the
    // object is as it was, so the write goes through.
    EXPECT_EQ(DbExists(db, 2, "users", "alice"), 1);
    EXPECT_EQ(DbUnlock(db, held), 1);
    EXPECT_EQ(LoadUser(db, "alice"), R"({"n":2})");
}

TEST_F(DbPostgres, AServerThatStopsAnsweringTimesCallsOutAndIsUsedAgainWhenItResumes)
{
    // Short, so that the test is quick; generous beside what a round trip takes.
    constexpr uint64_t kTimeout = 1000;
    StoreUser(db, "alice", R"({"n":1})");
    StoreUser(db, "bob", R"({"n":1})");
    Db *other = Open();
    ASSERT_NE(other, nullptr);
    // The timeout belongs to a handle, so both need it. Zero is refused with EINVAL and a null
    // handle with EBADF.
    for (Db *handle : {db, other}) {
        ASSERT_EQ(DbPostgresTimeoutSet(handle, kTimeout), 1);
    }
    EXPECT_EQ(DbPostgresTimeoutSet(db, 0), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(DbPostgresTimeoutSet(nullptr, kTimeout), 0);
    EXPECT_EQ(errno, EBADF);
    DbRef *held = DbLock(db, 2, "users", "alice");
    ASSERT_NE(held, nullptr);
    SetInteger(DbJson(held), "n", 2);
    // Unlike a stop, a pause leaves the connections open but unanswered, so a call gets no error
    // from the socket and has to give up by its own clock.
    ASSERT_TRUE(cluster.Pause()) << cluster.Error();
    // A held object's write, then calls about an unheld one: on the idle connection the
    // handle kept, then on new connections, which the frozen server never accepts.
    struct Case {
        const char *what;
        std::function<bool()> fails;
    } cases[] = {
        {"unlock of a held object", [&] { return DbUnlock(db, held) == 0; }},
        {"lock", [&] { return DbLock(other, 2, "users", "bob") == nullptr; }},
        {"list", [&] { return DbList(other, 1, "users") == nullptr; }},
        {"exists", [&] { return DbExists(other, 2, "users", "bob") == 0; }},
        {"create", [&] { return DbCreate(other, 2, "users", "carol") == nullptr; }},
        {"delete", [&] { return DbDelete(other, 2, "users", "bob") == 0; }},
        {"open, bounded by connect_timeout", [&] {
             return DbOpenPostgres(schema.Conninfo("connect_timeout=2").c_str(), 0) == nullptr;
         }},
    };
    {
        LogCapture log;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            errno = 0;
            auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(c.fails());
            EXPECT_EQ(errno, ETIMEDOUT) << strerror(errno);
            auto took = std::chrono::steady_clock::now() - start;
            // The lower bound, 900 ms, shows that the call really waited instead of failing at
            // once, with a tenth allowed for timer inaccuracy. The open waits for its 2 seconds
            // and passes it too.
            EXPECT_GE(took, std::chrono::milliseconds(kTimeout) * 9 / 10);
            EXPECT_LT(took, std::chrono::seconds(30)) << "bounded";
        }
        EXPECT_NE(log.Lines().find("no answer from the server within 1000 ms"), std::string::npos)
            << log.Lines();
    }
    ASSERT_TRUE(cluster.Resume());
    // The retry connects anew, and locks the row once the server has ended the transaction
    // of the connection given up; the write may have been committed by the resumed server,
    // which the retry finds and settles.
    int unlocked = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !unlocked && std::chrono::steady_clock::now() < deadline;) {
        LogCapture log;
        errno = 0;
        unlocked = DbUnlock(db, held);
        if (!unlocked) {
            // EWOULDBLOCK means the abandoned transaction still has the row locked, so trying
            // again makes sense. Any other error ends the test at once instead of using up the 60
            // seconds.
            ASSERT_EQ(errno, EWOULDBLOCK) << strerror(errno) << "\n" << log.Lines();
        }
    }
    ASSERT_EQ(unlocked, 1);
    EXPECT_EQ(LoadUser(other, "alice"), R"({"n":2})");
    EXPECT_EQ(LoadUser(other, "bob"), R"({"n":1})") << "unchanged, and can be had";
    // The create that timed out must leave no object behind, which is also why the list below has
    // two entries, alice and bob.
    EXPECT_EQ(DbExists(other, 2, "users", "carol"), 0);
    Array *list = DbList(other, 1, "users");
    EXPECT_EQ(ArraySize(list), 2u);
    DbListFree(list);
    DbClose(other);
}

// Needs no PostgreSQL server, hence no fixture: a bare listener is enough to look at the socket
// options and at the connection timeout.
TEST(DbPostgresConnections, CarryKeepalivesAndAUserTimeoutAndGiveUpOnASilentServer)
{
    // A server that takes the connection and never says a word.
    Listener silent;
    ASSERT_NE(silent.Port(), 0);
    std::string conninfo = "host=127.0.0.1 port=" + std::to_string(silent.Port()) +
                           " connect_timeout=2 user=nobody dbname=nothing";
    Db *opened = nullptr;
    int error = 0;
    // The open blocks until its connect_timeout, so it runs in a thread while this one inspects
    // the live socket. errno is kept per thread and has to be copied before the thread ends.
    std::thread client([&] {
        LogCapture log;
        opened = DbOpenPostgres(conninfo.c_str(), 0);
        error = errno;
    });
    int server = silent.Accept();
    ASSERT_GE(server, 0);
    // The client's end, in this very process: the socket connected to the listener.
    std::map<std::string, int> options;
    for (const std::string &entry : fendralix::test::FilesBelow("/proc/self/fd")) {
        int fd = atoi(entry.c_str());
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        // Descriptors that are not connected sockets fail getpeername. Of the rest, the client's
        // end is the one whose peer has the listener's port; the accepted end is left out.
        if (fd == server || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != silent.Port()) {
            continue;
        }
        struct Option {
            const char *name;
            int level;
            int option;
        } asked[] = {{"keepalive", SOL_SOCKET, SO_KEEPALIVE}, {"idle", IPPROTO_TCP, TCP_KEEPIDLE},
                     {"interval", IPPROTO_TCP, TCP_KEEPINTVL}, {"count", IPPROTO_TCP, TCP_KEEPCNT},
                     {"user timeout", IPPROTO_TCP, TCP_USER_TIMEOUT}};
        for (const Option &option : asked) {
            // If getsockopt fails, the -1 stays and the comparison below fails with it.
            int value = -1;
            socklen_t size = sizeof(value);
            getsockopt(fd, option.level, option.option, &value, &size);
            options[option.name] = value;
        }
    }
    // Joining first makes it safe to read opened and error, and keeps the server's end open until
    // the client has given up, so that it sees silence and not a closed connection.
    client.join();
    close(server);
    // Idle and interval are in seconds, the user timeout in milliseconds. Comparing whole maps
    // also fails when no client socket was found, as options is then empty.
    EXPECT_EQ(options, (std::map<std::string, int>{{"keepalive", 1}, {"idle", 10}, {"interval", 5},
                                                   {"count", 3}, {"user timeout", 10000}}));
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(error, ETIMEDOUT) << strerror(error);
    DbClose(opened);
}

TEST_F(DbPostgres, ARetryAfterALostConnectionNeverUndoesAnotherWriter)
{
    StoreUser(db, "alice", R"({"n":1})");
    DbRef *held = DbLock(db, 2, "users", "alice");
    ASSERT_NE(held, nullptr);
    SetInteger(DbJson(held), "n", 2);
    // Ending the session releases the row lock, while held still carries the changed object in
    // memory.
    CutHolders();
    {
        LogCapture log;
        EXPECT_EQ(DbUnlock(db, held), 0);
        EXPECT_NE(log.Lines().find("DbUnlock(): Unable to write users/alice back: "),
                  std::string::npos)
            << log.Lines();
    }
    // The row is free now, and someone else writes it.
    Db *other = Open();
    DbRef *theirs = DbLock(other, 2, "users", "alice");
    ASSERT_NE(theirs, nullptr);
    SetInteger(DbJson(theirs), "n", 10);
    EXPECT_EQ(DbUnlock(other, theirs), 1);
    {
        LogCapture log;
        // The row no longer is what held had locked: it went from 1 to 10 in between. Writing 2
        // now would wipe out that change, so the retry is refused.
        EXPECT_EQ(DbUnlock(db, held), 0);
        EXPECT_NE(log.Lines().find("another writer changed it since the connection was lost"),
                  std::string::npos)
            << log.Lines();
    }
    // A refused unlock does not free the reference, so it must be discarded.
    DbRefDiscard(db, held);
    EXPECT_EQ(LoadUser(db, "alice"), R"({"n":10})");
    DbClose(other);
}

// A DbDeleteRef whose transaction went with its connection may or may not have deleted the
// row: its retry locks the row again and deletes it only when nobody wrote it meanwhile, and
// is done when the row is gone already.
TEST_F(DbPostgres, ARetriedDeleteRefNeverTakesAnotherWritersChange)
{
    Db *other = Open();
    ASSERT_NE(other, nullptr);
    struct Case {
        const char *what;
        std::function<void()> meanwhile;
        int deleted;  // what the retry returns
        // LoadUser's result at the end of the case; "(none)" stands for an object that is not
        // there.
        std::string left;
    } cases[] = {
        {"nobody wrote it", [] {}, 1, "(none)"},
        {"another wrote it",
         [&] {
             DbRef *theirs = DbLock(other, 2, "users", "alice");
             ASSERT_NE(theirs, nullptr);
             SetInteger(DbJson(theirs), "n", 10);
             EXPECT_EQ(DbUnlock(other, theirs), 1);
         },
         0, R"({"n":10})"},
        {"another deleted it", [&] { EXPECT_EQ(DbDelete(other, 2, "users", "alice"), 1); }, 1,
         "(none)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a freshly stored object, so the outcome of one does not carry
        // over into the next.
        StoreUser(db, "alice", R"({"n":1})");
        DbRef *held = DbLock(db, 2, "users", "alice");
        ASSERT_NE(held, nullptr);
        CutHolders();
        {
            LogCapture log;
            errno = 0;
            // The first attempt finds its connection gone and fails with EIO, but keeps the
            // reference so that the delete can be retried.
            EXPECT_EQ(DbDeleteRef(db, held), 0);
            EXPECT_EQ(errno, EIO) << strerror(errno);
            EXPECT_NE(log.Lines().find("x] DbDeleteRef(): Unable to delete users/alice: "),
                      std::string::npos)
                << log.Lines();
        }
        c.meanwhile();
        {
            LogCapture log;
            errno = 0;
            EXPECT_EQ(DbDeleteRef(db, held), c.deleted);
            // A refused retry leaves the reference to be discarded, whereas a successful one has
            // used it up and it must not be touched again.
            if (!c.deleted) {
                EXPECT_EQ(errno, ESTALE) << strerror(errno);
                EXPECT_NE(log.Lines().find("another writer changed it since the connection "
                                           "was lost"),
                          std::string::npos)
                    << log.Lines();
                DbRefDiscard(db, held);
            } else {
                EXPECT_EQ(log.Lines(), "") << "nothing failed";
            }
        }
        EXPECT_EQ(LoadUser(other, "alice"), c.left);
        // Clears the row that the refused case leaves behind; in the other two it is gone already.
        DbDelete(db, 2, "users", "alice");
    }
    DbClose(other);
}

TEST_F(DbPostgres, EachHeldObjectHasASessionAndFewStayIdle)
{
    // More than the four connections a handle keeps idle, so that unlocking them all forces three
    // to be closed.
    constexpr int kHeld = 7;
    std::vector<DbRef *> refs;
    for (int i = 0; i < kHeld; i++) {
        DbRef *ref = DbCreate(db, 2, "users", std::to_string(i).c_str());
        ASSERT_NE(ref, nullptr) << i;
        refs.push_back(ref);
    }
    std::string sessions = "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                           schema.Name() + "'";
    EXPECT_EQ(Rows(sessions + " AND xact_start IS NOT NULL"), std::to_string(kHeld) + "\n")
        << "one transaction for each held object";
    for (DbRef *ref : refs) {
        EXPECT_EQ(DbUnlock(db, ref), 1);
    }
    // The server ends the sessions of closed connections a moment later.
    std::string left = Rows(sessions);
    // Polls until the count falls from seven to four, for at most 60 seconds, and keeps the last
    // count for the check below.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         left != "4\n" && std::chrono::steady_clock::now() < deadline; left = Rows(sessions)) {
        sched_yield();
    }
    EXPECT_EQ(left, "4\n") << "the handle keeps four idle connections";
    Array *list = DbList(db, 1, "users");
    EXPECT_EQ(ArraySize(list), static_cast<size_t>(kHeld));
    DbListFree(list);
}

TEST_F(DbPostgres, AForkedChildNeverSharesItsParentsConnections)
{
    StoreUser(db, "alice", R"({"n":1})");  // the handle now keeps an idle connection
    // The child works through the handle it inherited, db, and not through one of its own. Exit
    // code 2 means the lock failed and 3 the unlock.
    ChildResult child = RunInChild([&] {
        DbRef *ref = DbLock(db, 2, "users", "alice");
        if (!ref) {
            return 2;
        }
        SetInteger(DbJson(ref), "n", 2);
        return DbUnlock(db, ref) ? 0 : 3;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    // Had the child spoken on the parent's socket, the parent's session would be broken or
    // out of step now.
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(LoadUser(db, "alice"), R"({"n":2})");
    }
    EXPECT_EQ(DbExists(db, 2, "users", "alice"), 1);
}

}  // namespace
