// HashMapSet then HashMapGet of 1,000,000 distinct keys of 8 to 24 bytes, beside
// std::unordered_map<std::string, void *> inserting and finding the same keys.
#include <Fendralix/HashMap.h>

#include "support/Compare.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Fills a new map with every key and then looks each one up, on both sides with the same keys in
// the same shuffled order. The keys are made once and kept for later calls. Each side creates its
// map in its first function and destroys it in the third, so its second starts from an empty map.
// Both add their correct lookups to one counter, which is checked at the end.
constexpr size_t kKeys = 1000000;

const std::vector<std::string> &Keys()
{
    static const std::vector<std::string> keys = [] {
        static constexpr char kAlphabet[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
        std::mt19937_64 random(11);
        std::vector<std::string> made;
        made.reserve(kKeys);
        for (size_t i = 0; i < kKeys; i++) {
            // A unique prefix from the index, then random filler up to 8 to 24 bytes.
            std::string key = std::to_string(i) + ":";
            // Gives 8 to 24. The longest prefix, "999999:", has 7 bytes, so each key gets at least
            // one filler character. The alphabet has no colon, so the first colon ends the index
            // and keys cannot collide.
            size_t length = 8 + random() % 17;
            while (key.size() < length) {
                // The alphabet has exactly 64 characters, so the index reaches all of them but not
                // the terminating NUL.
                key += kAlphabet[random() % 64];
            }
            made.push_back(key);
        }
        std::shuffle(made.begin(), made.end(), random);
        return made;
    }();
    return keys;
}

// The pointer is only a number to compare. Adding 1 keeps the value for index 0 from being null.
void *ValueOf(size_t i) { return reinterpret_cast<void *>(i + 1); }

void HashMapVsUnorderedMap(benchmark::State &state)
{
    const std::vector<std::string> &keys = Keys();
    HashMap *map = nullptr;
    std::unordered_map<std::string, void *> *peerMap = nullptr;
    size_t found = 0;
    fendralix::bench::Side ours{
        [&] { map = HashMapCreate(); },
        [&] {
            for (size_t i = 0; i < kKeys; i++) {
                HashMapSet(map, keys[i].c_str(), ValueOf(i));
            }
            for (size_t i = 0; i < kKeys; i++) {
                found += HashMapGet(map, keys[i].c_str()) == ValueOf(i);
            }
        },
        [&] { HashMapFree(map); }};
    fendralix::bench::Side peer{
        [&] { peerMap = new std::unordered_map<std::string, void *>(); },
        [&] {
            for (size_t i = 0; i < kKeys; i++) {
                peerMap->emplace(keys[i], ValueOf(i));
            }
            for (size_t i = 0; i < kKeys; i++) {
                auto at = peerMap->find(keys[i]);
                found += at != peerMap->end() && at->second == ValueOf(i);
            }
        },
        [&] { delete peerMap; }};
    // One insertion and one lookup per key make 2,000,000 operations a run.
    fendralix::bench::CompareWithPeer(state, ours, peer, 2.0 * kKeys);
    // Each side adds kKeys per iteration, so 3 iterations must end at 6,000,000.
    if (found != 2 * kKeys * static_cast<size_t>(state.iterations())) {
        state.SkipWithError("a key was not found");
    }
}

BENCHMARK(HashMapVsUnorderedMap)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
