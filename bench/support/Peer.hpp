// Measuring the library beside the peer a user would pick instead, in the same run.
//
// Register the peer's benchmark first. Each side times its own loop; the library's side then
// reports the counter "speedup": the peer's time per iteration divided by its own, so above
// 1 the library is faster and below 1 the peer is.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

namespace fendralix::bench {

// Wall time per iteration of the benchmark loop it was created just before.
class LoopClock {
public:
    double NanosPerIteration(const benchmark::State &state) const
    {
        std::chrono::duration<double, std::nano> spent =
            std::chrono::steady_clock::now() - start_;
        return state.iterations() ? spent.count() / static_cast<double>(state.iterations()) : 0;
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

inline std::map<std::string, double> &PeerTimes()
{
    static std::map<std::string, double> times;
    return times;
}

// Call after the peer's loop.
inline void RecordPeer(const benchmark::State &state, const LoopClock &clock,
                       const std::string &peer)
{
    PeerTimes()[peer] = clock.NanosPerIteration(state);
}

// Call after the library's loop.
inline void ReportSpeedup(benchmark::State &state, const LoopClock &clock,
                          const std::string &peer)
{
    auto found = PeerTimes().find(peer);
    double ours = clock.NanosPerIteration(state);
    if (found != PeerTimes().end() && ours > 0) {
        state.counters["speedup"] = found->second / ours;
    }
}

}  // namespace fendralix::bench
