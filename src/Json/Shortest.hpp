// The shortest decimal form of a double: what the encoder writes for a float whose six
// decimals do not read back as the same double.
#pragma once

#include <cstdint>

namespace fendralix::json {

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
