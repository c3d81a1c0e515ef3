// A throwaway PostgreSQL cluster for tests and benchmarks: made with initdb in a fresh
// temporary directory and started with pg_ctl, listening only on a Unix socket in that
// directory. When the process runs as root (as CI does), the server runs as "nobody", since
// initdb and pg_ctl refuse root. A watchdog process stops the server and removes the
// directory when this object goes, and also when the process dies without running its
// destructors (a crash, a kill).
#pragma once

#include <string>
#include <vector>

namespace fendralix::test {

struct PgClusterOptions {
    // fsync and full-page writes on, as a production server has them (benchmarks); tests
    // leave them off, since no test cuts the power.
    bool durable = false;
};

class PgCluster {
public:
    explicit PgCluster(const PgClusterOptions &options = {});
    ~PgCluster();
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

    // Whether the server runs; Error tells why not.
    bool Ready() const { return ready_; }
    const std::string &Error() const { return error_; }

    // A libpq connection string for the database "postgres" as the superuser, with extra
    // (more key=value pairs) appended.
    std::string Conninfo(const std::string &extra = "") const;

    // Stops the server (fast shutdown: sessions are ended), and starts it again.
    bool Stop();
    bool Start();
    bool Running() const { return running_; }

    // Freezes every process of the server with SIGSTOP, as a network that drops its packets
    // would make it look (connections stay open, nothing answers), until Resume sends them
    // SIGCONT. Pause returns once all of them are stopped; false when it cannot.
    bool Pause();
    bool Resume();
    bool Paused() const { return !paused_.empty(); }

    // Runs SQL as the superuser; the first column of every row goes to rows. False, with the
    // server's message in Error, when it fails.
    bool Sql(const std::string &sql, std::vector<std::string> *rows = nullptr);

private:
    bool RunTool(const std::vector<std::string> &argv);

    std::string directory_;
    std::string bin_;
    std::string error_;
    int watchdog_ = -1;  // the write end of the watchdog's pipe
    int watchdogPid_ = -1;
    bool ready_ = false;
    bool running_ = false;
    std::vector<int> paused_;  // the processes Pause stopped
};

// The cluster of this process, started at first use and stopped at its exit.
PgCluster &SharedPgCluster();

// A schema of its own in a cluster, so that each test starts from an empty store: its
// connection string sets the search path to it, and names its sessions after it (the
// application name). Dropped with everything in it at the end, its sessions ended first.
class PgSchema {
public:
    explicit PgSchema(PgCluster &cluster);
    ~PgSchema();
    PgSchema(const PgSchema &) = delete;
    PgSchema &operator=(const PgSchema &) = delete;

    bool Ready() const { return ready_; }
    const std::string &Name() const { return name_; }
    // The cluster's connection string with the search path set, and extra appended.
    std::string Conninfo(const std::string &extra = "") const;

private:
    PgCluster &cluster_;
    std::string name_;
    bool ready_ = false;
    bool running_ = false;
};

// The directory of the server binaries (initdb, pg_ctl): pg_config --bindir, or the newest
// /usr/lib/postgresql/<version>/bin; empty when there are none.
std::string PgBinDirectory();

}  // namespace fendralix::test
