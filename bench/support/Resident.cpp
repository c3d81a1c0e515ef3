/*
 * Measures memory by running the current executable again with --probe=<name>. The parent spawns
 * it with standard output on a pipe and parses the number that arrives; the child looks the name
 * up in its own registry, runs the probe and prints the result. Registration must therefore happen
 * in both processes, before RunProbeIfAsked is called.
 */
#include "support/Resident.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace fendralix::bench {
namespace {

constexpr const char *kOption = "--probe=";

std::map<std::string, Probe> &Probes()
{
    // Built on first use, so static initialisers in other translation units can register in
    // whatever order they run.
    static std::map<std::string, Probe> probes;
    return probes;
}

}  // namespace

bool RegisterProbe(const char *name, Probe probe)
{
    Probes()[name] = probe;
    return true;
}

size_t ResidentBytes()
{
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm) {
        return 0;
    }
    unsigned long size = 0;
    unsigned long resident = 0;
    if (fscanf(statm, "%lu %lu", &size, &resident) != 2) {
        resident = 0;
    }
    fclose(statm);
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

double ProbeInFreshProcess(const char *name)
{
    int pipes[2];
    if (pipe(pipes) != 0) {
        return -1;
    }
    std::string option = std::string(kOption) + name;
    char self[] = "/proc/self/exe";
    char *argv[] = {self, option.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipes[0]);
    pid_t pid;
    int failed = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed before the loop, or read would never see
    // end of input.
    close(pipes[1]);
    if (failed) {
        close(pipes[0]);
        return -1;
    }
    std::string output;
    char buffer[256];
    for (ssize_t n; (n = read(pipes[0], buffer, sizeof(buffer))) > 0;) {
        output.append(buffer, static_cast<size_t>(n));
    }
    close(pipes[0]);
    int status;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.empty()) {
        return -1;
    }
    return strtod(output.c_str(), nullptr);
}

bool RunProbeIfAsked(int argc, char **argv)
{
    if (argc != 2 || strncmp(argv[1], kOption, strlen(kOption)) != 0) {
        return false;
    }
    auto found = Probes().find(argv[1] + strlen(kOption));
    if (found == Probes().end()) {
        // The non-zero status makes the waiting ProbeInFreshProcess return -1.
        exit(2);
    }
    printf("%zu\n", found->second());
    return true;
}

}  // namespace fendralix::bench
