// The benchmark programs' main: the tracked allocator is started before anything runs.
#include <Fendralix/Memory.h>
#include <benchmark/benchmark.h>

#include "support/Resident.hpp"

#include <cstdio>

int main(int argc, char **argv)
{
    if (!MemoryRuntimeInit()) {
        fprintf(stderr, "cannot initialise the tracked allocator\n");
        return 1;
    }
    if (fendralix::bench::RunProbeIfAsked(argc, argv)) {
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
