// Resident memory, measured in a fresh process of the benchmark program for each probe, so
// that no memory freed by earlier benchmarks is there to be reused.
#pragma once

#include <cstddef>

namespace fendralix::bench {

// Does its work, keeps the result alive, and returns the resident bytes the work added.
using Probe = size_t (*)();

// Registers a probe under a name; call it at static initialisation.
bool RegisterProbe(const char *name, Probe probe);

// The resident bytes of this process, from /proc/self/statm.
size_t ResidentBytes();

// Runs the named probe in a fresh process of this program and returns what it reported;
// -1 when that fails.
double ProbeInFreshProcess(const char *name);

// For main: when the arguments ask for a probe, runs it, prints its result and returns true.
bool RunProbeIfAsked(int argc, char **argv);

}  // namespace fendralix::bench
