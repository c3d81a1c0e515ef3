// An independent model of the library's random draws, built on the standard MT19937, so
// that tests can predict every value a thread's generator gives.
#pragma once

#include <cstdint>
#include <random>
#include <sstream>

namespace fendralix::test {

// The state vector a new thread starts from: words[i] = seed * 6069^i.
inline void SeededWords(uint32_t seed, uint32_t (&words)[624])
{
    words[0] = seed;
    for (int i = 1; i < 624; i++) {
        words[i] = words[i - 1] * 6069u;
    }
}

// The word that MT19937's tempering turns into tempered.
inline uint32_t Untemper(uint32_t y)
{
    y ^= y >> 18;
    y ^= (y << 15) & 0xefc60000u;
    uint32_t x = y;
    for (int i = 0; i < 5; i++) {
        x = y ^ ((x << 7) & 0x9d2c5680u);
    }
    y = x;
    x = y;
    for (int i = 0; i < 3; i++) {
        x = y ^ (x >> 11);
    }
    return x;
}

class RandReference {
public:
    // Starts from words with every word still to be regenerated, as a new thread does.
    explicit RandReference(const uint32_t (&words)[624])
    {
        std::stringstream state;
        for (uint32_t word : words) {
            state << word << ' ';
        }
        state << 624;
        state >> engine_;
    }

    // The next value below bound, drawn the library's way.
    uint32_t Next(uint32_t bound)
    {
        if (bound == 0) {
            return 0;
        }
        if (bound > 2147483647u) {
            bound = 2147483647u;
        }
        uint32_t limit = 2147483647u - 2147483647u % bound;
        uint32_t y;
        do {
            y = static_cast<uint32_t>(engine_());
        } while (y > limit);
        return y % bound;
    }

private:
    std::mt19937 engine_;
};

}  // namespace fendralix::test
