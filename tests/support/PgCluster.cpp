/*
 * Runs a private PostgreSQL server and hands out schemas in it. The PgCluster constructor finds
 * the binaries, makes a directory, starts the watchdog, runs initdb, writes the configuration and
 * starts the server; the first failure fills error_ and leaves ready_ false. The server tools go
 * through RunTool, which uses Spawn and Wait and drops root where needed, while SQL goes through a
 * fresh libpq connection for each call. PgSchema builds on Sql and on the cluster's connection
 * string, so its cluster must outlive it.
 */
#include "support/PgCluster.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fendralix::test {
namespace {

// initdb creates the superuser under this name and Conninfo connects with it, so both must use the
// same one. Authentication is "trust", so the account running the test does not matter.
constexpr const char *kUser = "fendralix";
constexpr int kPort = 5432;  // names the socket file; no TCP port is opened

// Who the server runs as: the caller, or "nobody" for root.
struct Identity {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

Identity ServerIdentity()
{
    Identity identity;
    if (geteuid() != 0) {
        return identity;
    }
    // Without such an account drop stays false and the tools run as root, which initdb refuses;
    // the failure then shows in error_.
    if (passwd *nobody = getpwnam("nobody")) {
        identity = {true, nobody->pw_uid, nobody->pw_gid};
    }
    return identity;
}

// Starts argv with descriptor 0 from in (or /dev/null) and 1 and 2 to out, as identity.
pid_t Spawn(const std::vector<std::string> &argv, const Identity &identity, int in, int out)
{
    // These pointers refer to the strings in argv, and the list is built before the fork so that
    // the child does not have to allocate memory. execv needs the null at the end.
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive execv while the
        // originals close.
        dup2(in >= 0 ? in : null, 0);
        dup2(out >= 0 ? out : null, 1);
        dup2(out >= 0 ? out : null, 2);
        // The order is required: after setuid the process no longer has the right to change its
        // groups. Supplementary groups go too, or the child would keep root's.
        if (identity.drop &&
            (setgroups(0, nullptr) != 0 || setgid(identity.gid) != 0 || setuid(identity.uid) != 0)) {
            _exit(126);
        }
        execv(args[0], args.data());
        // _exit skips the exit handlers and the stdio buffers inherited from the parent, which
        // would otherwise run or be written twice.
        _exit(127);
    }
    close(null);
    return pid;
}

// Returns the raw wait status, not the exit code; a signal that interrupts the wait only restarts
// it.
int Wait(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Whether every directory on the way to path lets other accounts through.
bool OthersCanReach(const std::string &path)
{
    // The search starts at 1 to skip the root slash. For "/root/tmp" it checks "/root" and then,
    // with end at npos, the whole path; a "/root" with mode 0700 already gives false.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        struct stat info;
        std::string prefix = path.substr(0, end);
        if (stat(prefix.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH)) {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
    }
}

// A file that cannot be opened gives an empty string, which ProcessState and Pause take as a
// process or server that is gone.
std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

std::string PgBinDirectory()
{
    if (FILE *pipe = popen("pg_config --bindir 2>/dev/null", "r")) {
        char line[4096] = "";
        bool read = fgets(line, sizeof(line), pipe) != nullptr;
        pclose(pipe);
        std::string bin(line);
        while (!bin.empty() && (bin.back() == '\n' || bin.back() == '\r')) {
            bin.pop_back();
        }
        if (read && access((bin + "/initdb").c_str(), X_OK) == 0) {
            return bin;
        }
    }
    // The client's pg_config may come without the server: take the newest one installed.
    std::string best;
    int bestVersion = -1;
    if (DIR *versions = opendir("/usr/lib/postgresql")) {
        while (dirent *entry = readdir(versions)) {
            // Versions are compared as numbers, so 16 beats 9, which a comparison of the names
            // would get wrong. Entries that are not versions count as 0 and fail the initdb check
            // below.
            int version = atoi(entry->d_name);
            std::string bin = std::string("/usr/lib/postgresql/") + entry->d_name + "/bin";
            if (version > bestVersion && access((bin + "/initdb").c_str(), X_OK) == 0) {
                best = bin;
                bestVersion = version;
            }
        }
        closedir(versions);
    }
    return best;
}

PgCluster::PgCluster(const PgClusterOptions &options)
{
    bin_ = PgBinDirectory();
    if (bin_.empty()) {
        error_ = "no PostgreSQL server binaries (initdb) found: install postgresql";
        return;
    }
    Identity identity = ServerIdentity();
    const char *base = getenv("TMPDIR");
    std::string parent = base && *base ? base : "/tmp";
    if (identity.drop && !OthersCanReach(parent)) {
        parent = "/tmp";  // the server's account could not get through to a private one
    }
    std::string pattern = parent + "/fendralix-pg-XXXXXX";
    // mkdtemp replaces the X's in pattern itself and creates the directory with mode 0700, which
    // is why it must be handed over to the server's account afterwards.
    if (!mkdtemp(pattern.data())) {
        error_ = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    directory_ = pattern;
    if (identity.drop && chown(directory_.c_str(), identity.uid, identity.gid) != 0) {
        error_ = std::string("chown: ") + strerror(errno);
        return;
    }

    // The watchdog: when the last holder of the pipe's write end is gone, whether this
    // object went or the process died, it stops the server and removes the directory.
    int pipes[2];
    if (pipe2(pipes, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        return;
    }
    std::string script = "cat >/dev/null; \"$0\" stop -D \"$1\" -m immediate -w >/dev/null 2>&1; "
                         "rm -rf \"$2\"";
    // The shell gets the paths as $0, $1 and $2, so they need no quoting inside the script. It
    // starts before initdb, so a failure from here on is cleaned up too. An immediate stop is
    // enough because the data is deleted next.
    watchdogPid_ = Spawn({"/bin/sh", "-c", script, bin_ + "/pg_ctl", directory_ + "/data", directory_},
                         identity, pipes[0], -1);
    close(pipes[0]);
    // Close-on-exec keeps this end out of programs started later; a copy living on in one of them
    // would keep cat from seeing end of file.
    watchdog_ = pipes[1];

    if (!RunTool({bin_ + "/initdb", "-D", directory_ + "/data", "-U", kUser, "-A", "trust",
                  "-E", "UTF8", "--locale=C", "--no-sync"})) {
        return;
    }
    {
        // The last setting of a name wins in postgresql.conf, so appending overrides what initdb
        // wrote. The inner scope closes the file before the server reads it.
        std::ofstream conf(directory_ + "/data/postgresql.conf", std::ios::app);
        conf << "\nlisten_addresses = ''\n"
             << "unix_socket_directories = '" << directory_ << "'\n"
             << "port = " << kPort << "\n"
             << "max_connections = 200\n"
             << "shared_buffers = 32MB\n";
        if (!options.durable) {
            conf << "fsync = off\nfull_page_writes = off\n";
        }
        if (!conf) {
            error_ = "cannot write postgresql.conf";
            return;
        }
    }
    ready_ = Start();
}

PgCluster::~PgCluster()
{
    // Stopped processes cannot act on a shutdown request, so they must be continued before Stop.
    Resume();
    if (running_) {
        Stop();
    }
    if (watchdog_ >= 0) {
        // Closing the last write end lets cat finish; the wait then holds until the script has
        // removed the directory and also reaps the child. Without a watchdog nothing was put in
        // the directory yet, so rmdir suffices.
        close(watchdog_);
        Wait(watchdogPid_);
    } else if (!directory_.empty()) {
        rmdir(directory_.c_str());
    }
}

std::string PgCluster::Conninfo(const std::string &extra) const
{
    // A host that starts with a slash is taken by libpq as the directory of the Unix socket.
    std::string conninfo = "host=" + directory_ + " port=" + std::to_string(kPort) +
                           " dbname=postgres user=" + kUser;
    return extra.empty() ? conninfo : conninfo + " " + extra;
}

bool PgCluster::RunTool(const std::vector<std::string> &argv)
{
    std::string log = directory_ + "/tool.log";
    // Truncating keeps only the latest tool's output for error_. When the log cannot be opened,
    // Spawn sends the output to /dev/null.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Identity identity = ServerIdentity();
    if (out >= 0 && identity.drop) {
        (void)!fchown(out, identity.uid, identity.gid);
    }
    int status = Wait(Spawn(argv, identity, -1, out));
    if (out >= 0) {
        close(out);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return true;
    }
    // The status shown is the raw one, so an exit code of 1 appears as 256.
    error_ = argv[0] + " failed (status " + std::to_string(status) + "): " + Slurp(log);
    return false;
}

bool PgCluster::Stop()
{
    bool stopped = RunTool({bin_ + "/pg_ctl", "stop", "-D", directory_ + "/data", "-m", "fast", "-w"});
    // A failed stop leaves running_ as it was, so the destructor tries again.
    running_ = running_ && !stopped;
    return stopped;
}

bool PgCluster::Start()
{
    // Starts on the existing data directory, so what was stored before a Stop is still there.
    // pg_ctl waits up to 120 seconds for the server to come up.
    running_ = RunTool({bin_ + "/pg_ctl", "start", "-D", directory_ + "/data", "-l",
                        directory_ + "/server.log", "-w", "-t", "120"});
    return running_;
}

namespace {

// The state letter and parent of a process, from /proc; '?' when it is gone.
char ProcessState(pid_t pid, pid_t *parent = nullptr)
{
    std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the reliable anchor. In "812 (postgres) S 800" the state is two characters after it and
    // the parent's number four.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) {
        return '?';
    }
    if (parent) {
        *parent = static_cast<pid_t>(atoi(stat.c_str() + close + 4));
    }
    return stat[close + 2];
}

}  // namespace

bool PgCluster::Pause()
{
    if (!running_ || Paused()) {
        return false;
    }
    // The postmaster first, so that it forks nobody new; then every process it started.
    pid_t postmaster = atoi(Slurp(directory_ + "/data/postmaster.pid").c_str());
    // The first line of postmaster.pid is the process number. A missing file reads as 0, which
    // must not reach kill, since 0 there means the caller's own process group.
    if (postmaster <= 0 || kill(postmaster, SIGSTOP) != 0) {
        error_ = "no postmaster to stop";
        return false;
    }
    paused_.push_back(postmaster);
    if (DIR *processes = opendir("/proc")) {
        while (dirent *entry = readdir(processes)) {
            pid_t pid = atoi(entry->d_name);
            pid_t parent = 0;
            // Entries of /proc that are not processes turn into 0 and are skipped, and a child
            // that ends before the signal is not recorded.
            if (pid > 0 && ProcessState(pid, &parent) != '?' && parent == postmaster &&
                kill(pid, SIGSTOP) == 0) {
                paused_.push_back(pid);
            }
        }
        closedir(processes);
    }
    // kill returns before the stop has taken effect, so each process is watched until its state is
    // T or it has gone.
    for (pid_t pid : paused_) {
        for (int tries = 0; tries < 100000; tries++) {
            char state = ProcessState(pid);
            if (state == 'T' || state == '?') {
                break;
            }
            sched_yield();
        }
    }
    return true;
}

bool PgCluster::Resume()
{
    bool resumed = true;
    for (pid_t pid : paused_) {
        // kill stands on the left of && so that each process is continued even after an earlier
        // one failed.
        resumed = kill(pid, SIGCONT) == 0 && resumed;
    }
    paused_.clear();
    return resumed;
}

bool PgCluster::Sql(const std::string &sql, std::vector<std::string> *rows)
{
    PGconn *conn = PQconnectdb(Conninfo().c_str());
    // Notices, such as those from DROP ... CASCADE, would otherwise be printed to stderr by libpq.
    PQsetNoticeProcessor(conn, [](void *, const char *) {}, nullptr);
    PGresult *result = PQstatus(conn) == CONNECTION_OK ? PQexec(conn, sql.c_str()) : nullptr;
    ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) {
        // The message belongs to the connection and has to be copied before PQfinish. On failure
        // rows keeps its old content.
        error_ = PQerrorMessage(conn);
    }
    if (ok && rows) {
        rows->clear();
        for (int i = 0; i < PQntuples(result); i++) {
            // A null becomes the text "(null)", so it cannot be told from a column holding that
            // same text.
            rows->push_back(PQgetisnull(result, i, 0) ? "(null)" : PQgetvalue(result, i, 0));
        }
    }
    PQclear(result);
    PQfinish(conn);
    return ok;
}

PgCluster &SharedPgCluster()
{
    // Built on the first call and not retried: if the start failed, later calls return the same
    // cluster, so callers check Ready.
    static PgCluster cluster;
    return cluster;
}

PgSchema::PgSchema(PgCluster &cluster) : cluster_(cluster)
{
    static int made = 0;
    // The process number keeps test programs sharing a cluster apart, the counter the schemas
    // within one program. Lower-case letters, digits and underscores need no quoting in SQL or in
    // a connection string.
    name_ = "test_" + std::to_string(getpid()) + "_" + std::to_string(++made);
    ready_ = cluster_.Ready() && cluster_.Sql("CREATE SCHEMA " + name_);
}

PgSchema::~PgSchema()
{
    // The Sql calls connect without this schema's application name, so the first one does not end
    // its own session. It waits up to 30000 ms for each session to go.
    if (ready_) {
        // Sessions a failed test left holding rows would make the drop wait for them.
        cluster_.Sql("SELECT pg_terminate_backend(pid, 30000) FROM pg_stat_activity "
                     "WHERE application_name = '" + name_ + "'");
        cluster_.Sql("DROP SCHEMA " + name_ + " CASCADE");
    }
}

std::string PgSchema::Conninfo(const std::string &extra) const
{
    // The options value contains a space and therefore needs the single quotes. The application
    // name must equal the schema's name, because the destructor finds the sessions by it.
    return cluster_.Conninfo("options='-c search_path=" + name_ + "' application_name=" + name_ +
                             (extra.empty() ? "" : " " + extra));
}

}  // namespace fendralix::test
