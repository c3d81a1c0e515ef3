/*
 * Gives the database tests throwaway stores on two engines, one a directory tree and one a
 * PostgreSQL schema, behind one interface. A test takes an entry of kDbEngines, makes its store,
 * checks Ready and then opens handles on it. Refusals are switched on and off through the store:
 * the flat one by injected faults, the other by triggers inside its schema on the shared cluster.
 * The free functions put JSON trees into a form that compares as text, and drive descriptor limits
 * and threads that may block.
 */
#include "support/DbSupport.hpp"

#include <Fendralix/Json.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Util.h>
#include <gtest/gtest.h>

#include "internal/DbTesting.hpp"
#include "support/MemoryStream.hpp"
#include "support/PgCluster.hpp"
#include "support/TempDir.hpp"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <vector>
#include <cerrno>
#include <ctime>
#include <map>
#include <pthread.h>
#include <unistd.h>

namespace fendralix::test {
namespace {

// Recurses together with the object overload, so nested members are ordered too:
// {"b":[1,true],"a":null} becomes {"a":null,"b":[1,true]}. The text is for comparing, as strings
// are copied in without escaping.
std::string Canonical(const JsonValue *value)
{
    switch (JsonValueType(value)) {
    case JSON_OBJECT:
        // The qualifier is needed: inside the unnamed namespace, this function hides the overload
        // for objects.
        return test::Canonical(JsonValueAsObject(value));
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
        // Six decimals are written, so the float 1.0 gives "1.000000" and stays distinct from the
        // integer 1.
        return std::to_string(JsonValueAsFloat(value));
    case JSON_BOOLEAN:
        return JsonValueAsBoolean(value) ? "true" : "false";
    default:
        return "null";
    }
}

// Member order matters here: dir_ is declared before root_, because root_ is built from its path.
class FlatStore : public DbStore {
public:
    FlatStore() : root_(dir_.Join("data")) {}

    bool Ready() const override { return !dir_.Path().empty(); }
    std::string Error() const override { return "no temporary directory"; }
    Db *Open() const override { return DbOpen(root_.c_str(), 0); }
    std::string Location() const override { return root_; }
    // A full disk while the sidecar is written: before the commit, so the old content stays.
    void RefuseWrites() override
    {
        internal::DbFaultInject(internal::DbStep::kSidecarWrite, internal::DbFault::kFail, ENOSPC);
    }
    void Heal() override { internal::DbFaultClear(); }
    int RefusedErrno() const override { return ENOSPC; }
    void RefuseDeletes() override
    {
        internal::DbFaultInject(internal::DbStep::kRemoveObject, internal::DbFault::kFail, EIO);
    }
    // Writes the file directly, without a Db handle: key "ann" lands in users/ann.json below the
    // root.
    void StoreRaw(const std::string &key, const std::string &text) override
    {
        ASSERT_EQ(UtilMkdir((root_ + "/users").c_str(), 0750), 0);
        ASSERT_TRUE(WriteFile(root_ + "/users/" + key + ".json", text));
    }
    // No server stands between the processes and the files, so there are no sessions to wait for.
    void Settle() override {}
    std::set<std::string> Files() const override { return FilesBelow(root_); }

private:
    TempDir dir_;
    std::string root_;
};

// A text as an SQL literal: quoted, its quotes doubled.
std::string Literal(const std::string &text)
{
    // For example, it's becomes 'it''s'.
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? "''" : std::string(1, c);
    }
    return out + "'";
}

class PostgresStore : public DbStore {
public:
    PostgresStore() : schema_(SharedPgCluster()) {}

    bool Ready() const override { return schema_.Ready(); }
    std::string Error() const override { return SharedPgCluster().Error(); }
    Db *Open() const override { return DbOpenPostgres(Location().c_str(), 0); }
    std::string Location() const override { return schema_.Conninfo(); }
    // Triggers that refuse every update or delete while their switch is on, as a server
    // refuses a statement it cannot run (a full disk, a constraint).
    void RefuseWrites() override { Refuse("UPDATE"); }
    void RefuseDeletes() override { Refuse("DELETE"); }
    // Empties the switch table but leaves the triggers installed; with no row matching their
    // operation they let statements through.
    void Heal() override { SharedPgCluster().Sql("DELETE FROM " + schema_.Name() + ".refusing"); }
    // What the trigger raises has a code of its own, which tells no errno.
    int RefusedErrno() const override { return EIO; }
    void StoreRaw(const std::string &key, const std::string &text) override
    {
        Db *made = Open();  // makes the table if no handle has yet
        DbClose(made);
        // The collection is stored with its trailing slash. RefuseWrites and RefuseDeletes do not
        // stop this statement, since their triggers fire on UPDATE and DELETE, not on INSERT.
        ASSERT_TRUE(SharedPgCluster().Sql(
            "INSERT INTO " + schema_.Name() + ".fendralix_objects (collection, key, body) "
            "VALUES ('users/', " + Literal(key) + ", " + Literal(text) + ")"))
            << SharedPgCluster().Error();
    }
    // Until no session of this store is inside a transaction: the tests call it while they
    // hold nothing themselves.
    void Settle() override
    {
        // Polls until the count is 0, a query fails or 60 seconds have passed, and does not report
        // which. Sessions are recognised by application_name, which has to equal the schema name;
        // xact_start is null outside a transaction.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<std::string> rows;
        while (std::chrono::steady_clock::now() < deadline &&
               SharedPgCluster().Sql("SELECT count(*) FROM pg_stat_activity WHERE "
                                     "application_name = '" + schema_.Name() +
                                     "' AND xact_start IS NOT NULL", &rows) &&
               rows.size() == 1 && rows[0] != "0") {
            sched_yield();
        }
    }
    std::set<std::string> Files() const override { return {}; }

private:
    // Turns on the switch of the trigger that refuses the statements of kind (UPDATE, DELETE).
    void Refuse(const std::string &kind)
    {
        // kind must be in upper case, because the trigger function compares it with TG_OP. The
        // object table has to exist before a trigger can be put on it, hence the handle opened and
        // closed first. The statements can be repeated, so both kinds may be refused at once. NEW
        // is null on DELETE, so COALESCE returns OLD there; a null result from a BEFORE row
        // trigger would silently skip the row.
        std::string table = schema_.Name() + ".fendralix_objects";
        Db *made = Open();  // makes the table if no handle has yet
        DbClose(made);
        SharedPgCluster().Sql(
            "CREATE TABLE IF NOT EXISTS " + schema_.Name() + ".refusing (kind text);"
            "INSERT INTO " + schema_.Name() + ".refusing VALUES ('" + kind + "');"
            "CREATE OR REPLACE FUNCTION " + schema_.Name() + ".refuse() RETURNS trigger "
            "LANGUAGE plpgsql AS $$ BEGIN IF EXISTS (SELECT 1 FROM " + schema_.Name() +
            ".refusing WHERE kind = TG_OP) THEN RAISE EXCEPTION 'writes are refused'; END IF; "
            "RETURN COALESCE(NEW, OLD); END $$;"
            "CREATE OR REPLACE TRIGGER refuse_" + kind + " BEFORE " + kind + " ON " + table +
            " FOR EACH ROW EXECUTE FUNCTION " + schema_.Name() + ".refuse()");
    }

    PgSchema schema_;
};

}  // namespace

bool IsIdleSidecar(const std::string &path)
{
    std::string content = ReadFile(path);
    // An empty read alone would not tell an empty sidecar from an absent one, so existence is
    // checked as well. rfind with position 0 tests for a prefix.
    return FileExists(path) && (content.empty() || content.rfind("idle ", 0) == 0);
}

// A directory that cannot be opened yields an empty set. prefix carries the path so far through
// the recursion: a file b.json in directory a gives "a/" and "a/b.json".
std::set<std::string> FilesBelow(const std::string &path, const std::string &prefix)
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
        // lstat does not follow symbolic links, so a link to a directory is listed as a file and
        // cannot lead the recursion in circles.
        if (lstat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            found.insert(prefix + name + "/");
            for (const std::string &below : FilesBelow(full, prefix + name + "/")) {
                found.insert(below);
            }
        } else {
            found.insert(prefix + name);
        }
    }
    closedir(directory);
    return found;
}

// The caller owns the tree and releases it with JsonFree.
HashMap *ParseObject(const std::string &text)
{
    Stream *stream = MemoryReader(text);
    HashMap *tree = JsonDecode(stream);
    StreamClose(stream);
    return tree;
}

std::string Canonical(const HashMap *object)
{
    if (!object) {
        return "(none)";
    }
    // The sorted map is what removes the dependence on member order.
    std::map<std::string, std::string> members;
    size_t cursor = 0;
    const char *key = nullptr;
    void *value = nullptr;
    while (HashMapIterateReentrant(object, &key, &value, &cursor)) {
        members[key] = Canonical(static_cast<const JsonValue *>(value));
    }
    std::string out = "{";
    for (const auto &[name, text] : members) {
        // A size above 1 means that a member already follows the brace, so a comma is due.
        out += (out.size() > 1 ? "," : "") + ("\"" + name + "\":" + text);
    }
    return out + "}";
}

// Text that yields no object gives "(none)".
std::string Canon(const std::string &text)
{
    HashMap *tree = ParseObject(text);
    std::string out = Canonical(tree);
    JsonFree(tree);
    return out;
}

void SetInteger(HashMap *tree, const char *key, int64_t value)
{
    // HashMapSet hands back the value it displaced, which would leak if it were not freed here.
    JsonValueFree(static_cast<JsonValue *>(HashMapSet(tree, key, JsonValueInteger(value))));
}

void StoreUser(Db *db, const char *key, const std::string &text)
{
    DbRef *ref = DbCreate(db, 2, "users", key);
    ASSERT_NE(ref, nullptr) << key;
    HashMap *tree = ParseObject(text);
    ASSERT_NE(tree, nullptr) << text;
    // EXPECT rather than ASSERT, so that a failure here still frees the tree and unlocks the
    // object. The tree remains this function's to free after the call.
    EXPECT_TRUE(DbJsonSet(ref, tree));
    JsonFree(tree);
    ASSERT_TRUE(DbUnlock(db, ref));
}

std::string LoadUser(Db *db, const char *key)
{
    DbRef *ref = DbLock(db, 2, "users", key);
    // The text is taken before the reference is discarded, as the tree belongs to it. A failed
    // lock ends up as "(none)".
    std::string text = Canonical(DbJson(ref));
    DbRefDiscard(db, ref);
    return text;
}

// Order and duplicates are lost; the list stays the caller's to free.
std::set<std::string> Names(Array *list)
{
    std::set<std::string> names;
    for (size_t i = 0; i < ArraySize(list); i++) {
        names.insert(static_cast<const char *>(ArrayGet(list, i)));
    }
    return names;
}

// The limit is one above the highest number allowed. With 0 to 6 open, dup returns 7 and the limit
// becomes 7, so the next open finds no number. Descriptor 0 must be open, or dup fails. A
// descriptor closed afterwards makes room again.
bool NoDescriptorLeft(struct rlimit &saved)
{
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) {
        return false;
    }
    int next = dup(0);  // the lowest number free, which becomes the limit
    if (next < 0) {
        return false;
    }
    close(next);
    // The hard limit is kept, since an unprivileged process could not raise it again.
    struct rlimit none = {static_cast<rlim_t>(next), saved.rlim_max};
    return setrlimit(RLIMIT_NOFILE, &none) == 0;
}

void RestoreDescriptors(const struct rlimit &saved) { setrlimit(RLIMIT_NOFILE, &saved); }

char ThreadState(pid_t tid)
{
    std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The thread's name stands in parentheses and may itself contain ")", so the last one is
    // sought. In "42 (a) b) S 1" the state is two characters after it. An unreadable or short file
    // gives '?'.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

bool RunsToEnd(const std::function<void()> &body)
{
    struct Job {
        std::function<void()> body;
        std::atomic<bool> done{false};
    };
    // On the heap, because a stuck thread goes on using the job after this function has returned.
    // Whatever body captures by reference must outlive that thread as well.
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
    // pthread_timedjoin_np takes an absolute time on the realtime clock, not a duration.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    if (pthread_timedjoin_np(thread, nullptr, &deadline) != 0) {
        pthread_detach(thread);
        return false;  // job leaks with the stuck thread
    }
    delete job;
    return true;
}

std::unique_ptr<DbStore> MakeFlatStore() { return std::make_unique<FlatStore>(); }
std::unique_ptr<DbStore> MakePostgresStore() { return std::make_unique<PostgresStore>(); }

void PrintTo(const DbEngine &engine, std::ostream *out) { *out << engine.name; }

// Holds functions, not stores, so nothing is set up until a test calls make.
const DbEngine kDbEngines[2] = {{"flat", MakeFlatStore}, {"postgres", MakePostgresStore}};

}  // namespace fendralix::test
