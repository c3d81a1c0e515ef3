// The shortest decimal form of a double: what the encoder writes for a float whose six
// decimals do not read back as the same double. Both forms start from the double's bits.
#pragma once

#include <cstdint>
#include <cstring>

namespace fendralix::json {

// The magnitude of a finite double as its bits hold it: mantissa * 2^shift. closer: at the
// bottom of a binade (a power of two above the smallest normal), where the neighbour below
// is half as far as the one above.
struct Binary {
    uint64_t mantissa;
    int shift;
    bool closer;
};

inline Binary BinaryOf(double number)
{
    uint64_t bits;
    memcpy(&bits, &number, sizeof(bits));
    uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    int biased = static_cast<int>((bits >> 52) & 0x7FF);
    return {biased ? fraction | uint64_t{1} << 52 : fraction, biased ? biased - 1075 : -1074,
            fraction == 0 && biased > 1};
}

// digits * 10^exponent, digits without trailing zeros (0 only for zero).
struct Decimal {
    uint64_t digits;
    int exponent;
};

// Of the decimals that read back as the magnitude of number (finite), one with the fewest
// significant digits, and of those the nearest to it: the reading being correctly rounded,
// ties to even.
Decimal ShortestDecimal(double number);

}  // namespace fendralix::json
