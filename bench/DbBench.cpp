// The database beside SQLite, with durability on everywhere, in one scratch directory: lock an
// object, change one member, unlock it (which syncs, or commits) against an UPDATE of one
// row holding the same JSON text, json_set of the same member, in a transaction of its own
// with synchronous=FULL in the default (DELETE) journal mode; on the flat engine and on
// PostgreSQL (a server of its own, durable). Then 1 to 8 processes each cycling an object of
// its own, on either engine, the time DbList takes over a collection of 10,000 objects, and
// what 10,000 objects take on the disk.
#include <Fendralix/Array.h>
#include <Fendralix/Db.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Json.h>
#include <Fendralix/Stream.h>

#include "support/Compare.hpp"
#include "support/PgCluster.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifdef FX_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

// A scratch directory in the working directory (the build tree, where run-bench runs, so
// that fsync meets a real disk), removed with its contents when the program ends.
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        path_ = "fendralix-db-bench-XXXXXX";
        if (!mkdtemp(path_.data())) {
            path_.clear();
        }
    }
    ~ScratchDirectory()
    {
        if (!path_.empty()) {
            Remove(path_);
        }
    }

    const std::string &Path() const { return path_; }

private:
    static void Remove(const std::string &path)
    {
        if (DIR *dir = opendir(path.c_str())) {
            while (dirent *entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name == "." || name == "..") {
                    continue;
                }
                std::string full = path + "/" + name;
                struct stat info;
                if (lstat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                    Remove(full);
                } else {
                    unlink(full.c_str());
                }
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    }

    std::string path_;
};

ScratchDirectory &Scratch()
{
    static ScratchDirectory scratch;
    return scratch;
}

// A document of about size bytes: a counter and members of 80-byte texts.
std::string Document(size_t size)
{
    std::string text = "{\"counter\":0";
    for (size_t i = 0; text.size() + 100 < size; i++) {
        text += ",\"member" + std::to_string(i) + "\":\"" + std::string(80, 'a' + i % 26) + "\"";
    }
    return text + "}";
}

HashMap *Parse(std::string text)
{
    Stream *in = StreamFile(fmemopen(text.data(), text.size(), "r"));
    HashMap *tree = JsonDecode(in);
    StreamClose(in);
    return tree;
}

#ifdef FX_HAVE_SQLITE
// One database file with one row, opened as durable as SQLite goes by default.
class SqliteDocument {
public:
    SqliteDocument(const std::string &path, const std::string &text)
    {
        unlink(path.c_str());
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK ||
            sqlite3_exec(db_,
                         "PRAGMA synchronous=FULL;"
                         "CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT NOT NULL);",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            return;
        }
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO docs VALUES(1, ?)", -1, &insert, nullptr);
        sqlite3_bind_text(insert, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
        bool inserted = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_finalize(insert);
        ready_ = inserted &&
                 sqlite3_prepare_v2(db_, "BEGIN IMMEDIATE", -1, &begin_, nullptr) == SQLITE_OK &&
                 sqlite3_prepare_v2(db_,
                                    "UPDATE docs SET body = json_set(body, '$.counter', ?) "
                                    "WHERE id = 1",
                                    -1, &update_, nullptr) == SQLITE_OK &&
                 sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr) == SQLITE_OK;
    }
    ~SqliteDocument()
    {
        sqlite3_finalize(begin_);
        sqlite3_finalize(update_);
        sqlite3_finalize(commit_);
        sqlite3_close(db_);
    }

    bool Ready() const { return ready_; }

    bool Update(int64_t counter)
    {
        sqlite3_bind_int64(update_, 1, counter);
        bool done = Step(begin_) && Step(update_) && Step(commit_);
        return done && sqlite3_changes(db_) == 1;
    }

private:
    static bool Step(sqlite3_stmt *statement)
    {
        int result = sqlite3_step(statement);
        sqlite3_reset(statement);
        return result == SQLITE_DONE;
    }

    sqlite3 *db_ = nullptr;
    sqlite3_stmt *begin_ = nullptr;
    sqlite3_stmt *update_ = nullptr;
    sqlite3_stmt *commit_ = nullptr;
    bool ready_ = false;
};
#endif

constexpr int kCyclesPerRun = 10;

// Stores (bench, key) holding text, made now or by an earlier run; false when it cannot.
bool StoreDocument(Db *db, const char *key, const std::string &text)
{
    HashMap *tree = Parse(text);
    DbRef *made = DbCreate(db, 2, "bench", key);
    if (!made) {
        made = DbLock(db, 2, "bench", key);  // made by an earlier run of this benchmark
    }
    bool stored = tree && made && DbJsonSet(made, tree) && DbUnlock(db, made);
    if (!stored && made) {
        DbRefDiscard(db, made);
    }
    JsonFree(tree);
    return stored;
}

// One cycle: lock (bench, key), set its counter, unlock.
bool Cycle(Db *db, const char *key, int64_t counter)
{
    DbRef *ref = DbLock(db, 2, "bench", key);
    if (!ref) {
        return false;
    }
    JsonValueFree(static_cast<JsonValue *>(
        HashMapSet(DbJson(ref), "counter", JsonValueInteger(counter))));
    return DbUnlock(db, ref);
}

// Lock, change one member, unlock on db (which this closes), against SQLite's UPDATE of the
// same text.
void CycleBesideSqlite(benchmark::State &state, Db *db)
{
    size_t size = static_cast<size_t>(state.range(0));
    std::string text = Document(size);
    if (!db || !StoreDocument(db, "doc", text)) {
        state.SkipWithError("cannot store the document");
        DbClose(db);
        return;
    }
    int64_t counter = 0;
    bool failed = false;
    fendralix::bench::Side ours{nullptr, [&] {
                                    for (int i = 0; i < kCyclesPerRun; i++) {
                                        failed |= !Cycle(db, "doc", ++counter);
                                    }
                                }};
#ifdef FX_HAVE_SQLITE
    SqliteDocument peer(Scratch().Path() + "/peer-" + std::to_string(size) + ".sqlite", text);
    if (!peer.Ready()) {
        state.SkipWithError("cannot set SQLite up");
        DbClose(db);
        return;
    }
    fendralix::bench::Side sqlite{nullptr, [&] {
                                      for (int i = 0; i < kCyclesPerRun; i++) {
                                          failed |= !peer.Update(++counter);
                                      }
                                  }};
    fendralix::bench::CompareWithPeer(state, ours, sqlite, kCyclesPerRun);
    state.counters["ours/s"] = 1 / state.counters["ours"];
    state.counters["peer/s"] = 1 / state.counters["peer"];
#else
    for (auto _ : state) {
        ours.run();
    }
    state.SetItemsProcessed(state.iterations() * kCyclesPerRun);
#endif
    if (failed) {
        state.SkipWithError("a cycle failed");
    }
    state.counters["bytes"] = static_cast<double>(text.size());
    DbClose(db);
}

// A PostgreSQL server made for this run, as durable as a production one: fsync, full-page
// writes and synchronous commits on, its data directory on the disk of the temporary
// directory.
fendralix::test::PgCluster &Cluster()
{
    static fendralix::test::PgCluster cluster(fendralix::test::PgClusterOptions{true});
    return cluster;
}

// The flat engine's cycle.
void LockChangeUnlock(benchmark::State &state)
{
    if (Scratch().Path().empty()) {
        state.SkipWithError("cannot make the scratch directory");
        return;
    }
    std::string root = Scratch().Path() + "/db-" + std::to_string(state.range(0));
    CycleBesideSqlite(state, DbOpen(root.c_str(), 0));
}
BENCHMARK(LockChangeUnlock)->Arg(1 << 10)->Arg(100 << 10)->UseManualTime()->MinTime(2)
    ->Unit(benchmark::kMicrosecond);

// The PostgreSQL engine's cycle, over a Unix socket.
void PostgresLockChangeUnlock(benchmark::State &state)
{
    if (!Cluster().Ready()) {
        state.SkipWithError(Cluster().Error().c_str());
        return;
    }
    CycleBesideSqlite(state, DbOpenPostgres(Cluster().Conninfo().c_str(), 0));
}
BENCHMARK(PostgresLockChangeUnlock)->Arg(1 << 10)->Arg(100 << 10)->UseManualTime()->MinTime(2)
    ->Unit(benchmark::kMicrosecond);

// Processes, each cycling an object of its own in one store (range 0: 0 the flat engine,
// 1 PostgreSQL; range 1: how many processes): all cycles a second.
void ProcessesCycling(benchmark::State &state)
{
    constexpr int kCycles = 200;  // per process and run
    bool postgres = state.range(0) == 1;
    int processes = static_cast<int>(state.range(1));
    if (Scratch().Path().empty() || (postgres && !Cluster().Ready())) {
        state.SkipWithError("cannot make the store");
        return;
    }
    std::string root = Scratch().Path() + "/processes";
    std::string conninfo = postgres ? Cluster().Conninfo() : "";
    auto open = [&] {
        return postgres ? DbOpenPostgres(conninfo.c_str(), 0) : DbOpen(root.c_str(), 0);
    };
    std::string text = Document(1 << 10);
    double seconds = 0;
    bool failed = false;
    for (auto _ : state) {
        int ready[2];
        int go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        std::vector<pid_t> children;
        for (int p = 0; p < processes; p++) {
            pid_t pid = fork();
            if (pid == 0) {
                close(ready[0]);
                close(go[1]);
                Db *db = open();
                std::string key = "p" + std::to_string(p);
                bool set = db && StoreDocument(db, key.c_str(), text);
                char byte = set ? '1' : '0';
                (void)!write(ready[1], &byte, 1);
                (void)!read(go[0], &byte, 1);  // the end of file that starts everyone
                for (int c = 0; set && c < kCycles; c++) {
                    set = Cycle(db, key.c_str(), c);
                }
                _exit(set ? 0 : 1);
            }
            children.push_back(pid);
        }
        close(ready[1]);
        close(go[0]);
        for (int p = 0; p < processes; p++) {
            char byte = '0';
            failed |= read(ready[0], &byte, 1) != 1 || byte != '1';
        }
        auto start = std::chrono::steady_clock::now();
        close(go[1]);
        for (pid_t pid : children) {
            int status = 0;
            waitpid(pid, &status, 0);
            failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        close(ready[0]);
        seconds += elapsed;
        state.SetIterationTime(elapsed);
    }
    if (failed) {
        state.SkipWithError("a process failed");
    }
    double cycles = static_cast<double>(state.iterations()) * processes * kCycles;
    state.counters["cycles/s"] = seconds > 0 ? cycles / seconds : 0;
}
BENCHMARK(ProcessesCycling)->ArgsProduct({{0, 1}, {1, 2, 4, 8}})->ArgNames({"postgres", "processes"})
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// DbList over 10,000 objects written beforehand, each with the sidecar the engine keeps
// beside it, so that the directory holds what a store's does.
void ListTenThousand(benchmark::State &state)
{
    constexpr int kObjects = 10000;
    std::string root = Scratch().Path() + "/list";
    std::string collection = root + "/items";
    static bool written = [&] {
        mkdir(root.c_str(), 0750);
        mkdir(collection.c_str(), 0750);
        auto write = [](const std::string &path, const char *text) {
            FILE *file = fopen(path.c_str(), "w");
            return file && fputs(text, file) >= 0 && fclose(file) == 0;
        };
        for (int i = 0; i < kObjects; i++) {
            std::string path = collection + "/item" + std::to_string(i) + ".json";
            if (!write(path, "{}") || !write(path + ".new", "")) {
                return false;
            }
        }
        return true;
    }();
    Db *db = DbOpen(root.c_str(), 0);
    if (!written || !db) {
        state.SkipWithError("cannot write the collection");
        DbClose(db);
        return;
    }
    size_t listed = 0;
    for (auto _ : state) {
        Array *list = DbList(db, 1, "items");
        listed = ArraySize(list);
        DbListFree(list);
    }
    if (listed != kObjects) {
        state.SkipWithError("the listing is incomplete");
    }
    DbClose(db);
}
BENCHMARK(ListTenThousand)->Unit(benchmark::kMillisecond);

// The bytes a directory tree takes on its file system (the blocks of every file and
// directory in it) and the number of files in it.
void DiskUsage(const std::string &path, double &bytes, double &files)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        return;
    }
    bytes += static_cast<double>(info.st_blocks) * 512;
    if (!S_ISDIR(info.st_mode)) {
        files += 1;
        return;
    }
    if (DIR *dir = opendir(path.c_str())) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                DiskUsage(path + "/" + name, bytes, files);
            }
        }
        closedir(dir);
    }
}

// What 10,000 objects of 1 KB take on the disk, each created and then changed once through
// the flat engine, beside the same texts as rows of one SQLite table: once, timing the
// whole of it.
void Footprint(benchmark::State &state)
{
    constexpr int kObjects = 10000;
    std::string root = Scratch().Path() + "/footprint";
    std::string text = Document(1 << 10);
    Db *db = DbOpen(root.c_str(), 0);
    bool failed = !db;
    for (auto _ : state) {
        for (int i = 0; !failed && i < kObjects; i++) {
            std::string key = "item" + std::to_string(i);
            failed = !StoreDocument(db, key.c_str(), text) || !Cycle(db, key.c_str(), 1);
        }
    }
    DbClose(db);
    double bytes = 0;
    double files = 0;
    DiskUsage(root + "/bench", bytes, files);
    state.counters["text MB"] = kObjects * static_cast<double>(text.size()) / 1e6;
    state.counters["MB"] = bytes / 1e6;
    state.counters["files"] = files;
#ifdef FX_HAVE_SQLITE
    std::string path = Scratch().Path() + "/footprint.sqlite";
    sqlite3 *peer = nullptr;
    sqlite3_stmt *insert = nullptr;
    failed |= sqlite3_open(path.c_str(), &peer) != SQLITE_OK ||
              sqlite3_exec(peer, "CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT NOT NULL);"
                                 "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
              sqlite3_prepare_v2(peer, "INSERT INTO docs VALUES(?, ?)", -1, &insert, nullptr) !=
                  SQLITE_OK;
    for (int i = 0; !failed && i < kObjects; i++) {
        sqlite3_bind_int(insert, 1, i);
        sqlite3_bind_text(insert, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
        failed = sqlite3_step(insert) != SQLITE_DONE;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    failed |= sqlite3_exec(peer, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK;
    sqlite3_close(peer);
    double peerBytes = 0;
    double peerFiles = 0;
    DiskUsage(path, peerBytes, peerFiles);
    state.counters["peer MB"] = peerBytes / 1e6;
#endif
    if (failed) {
        state.SkipWithError("cannot store the objects");
    }
}
BENCHMARK(Footprint)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
