// Measuring the library beside a peer inside one benchmark, for work that needs fresh input
// before every run (a sort, a map to fill): each iteration prepares and times both sides in
// turn, so that both see the same machine state.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

namespace fendralix::bench {

// One side of a comparison: prepare runs untimed before every timed run and clean up
// untimed after it, so that neither side runs beside the other's leftovers.
struct Side {
    std::function<void()> prepare;
    std::function<void()> run;
    std::function<void()> cleanUp = nullptr;
};

// Each iteration times ours and the peer once, alternating which goes first. Counters, as
// Peer.hpp reports them: "speedup" is the peer's time divided by ours (above 1 the library
// is faster); "ours" and "peer" are the mean seconds per item. Register with
// ->UseManualTime().
inline void CompareWithPeer(benchmark::State &state, const Side &ours, const Side &peer,
                            double itemsPerRun)
{
    using Clock = std::chrono::steady_clock;
    double oursSeconds = 0;
    double peerSeconds = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        double seconds[2] = {0, 0};
        for (int turn = 0; turn < 2; turn++) {
            bool isOurs = (turn == 0) == oursFirst;
            const Side &side = isOurs ? ours : peer;
            if (side.prepare) {
                side.prepare();
            }
            auto start = Clock::now();
            side.run();
            seconds[isOurs ? 0 : 1] = std::chrono::duration<double>(Clock::now() - start).count();
            if (side.cleanUp) {
                side.cleanUp();
            }
        }
        oursFirst = !oursFirst;
        oursSeconds += seconds[0];
        peerSeconds += seconds[1];
        state.SetIterationTime(seconds[0] + seconds[1]);
    }
    double runs = static_cast<double>(state.iterations()) * itemsPerRun;
    state.counters["ours"] = benchmark::Counter(oursSeconds / runs);
    state.counters["peer"] = benchmark::Counter(peerSeconds / runs);
    state.counters["speedup"] = benchmark::Counter(oursSeconds > 0 ? peerSeconds / oursSeconds : 0);
}

}  // namespace fendralix::bench
