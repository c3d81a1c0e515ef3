// The shortest decimal that reads back as a given double.
//
// A double v = c * 2^q owns the interval of reals that read back as v: halfway to each
// neighbour, the ends included when c is even (ties go to the even neighbour). With
// k = floor(log10 of the interval's width), the interval, scaled by 10^-k, is between 1 and
// 10 wide: it holds at most one multiple of 10 (a decimal of one digit fewer, tried first)
// and always an integer, of which the one nearer v is taken. The scaled ends and v are
// computed with a 128-bit upper approximation of the power of ten and rounded to odd, which
// keeps every comparison below exact for 64-bit doubles (the method of R. Giulietti's
// "The Schubfach way to render doubles").
#include "Json/Shortest.hpp"

#include "internal/Json.hpp"

#include <array>
#include <cstddef>

using fendralix::internal::Uint128;

namespace fendralix::json {
namespace {

// The powers of ten the method needs: 10^e for e in [kPowerMin, kPowerMax].
constexpr int kPowerMin = -292;
constexpr int kPowerMax = 324;

// floor(log2 10^e), for |e| <= 1650.
constexpr int FloorLog2Pow10(int e) { return (e * 1741647) >> 19; }
// floor(log10 2^q) and floor(log10 (3/4 * 2^q)), for |q| <= 1500.
constexpr int FloorLog10Pow2(int q) { return (q * 1262611) >> 22; }
constexpr int FloorLog10ThreeQuartersPow2(int q) { return (q * 1262611 - 524031) >> 22; }

// Unsigned integers of up to 896 bits, enough for 5^324 and for 2^832 / 5^n: only what
// building the table needs, at compile time.
struct Big {
    static constexpr size_t kLimbs = 14;
    uint64_t limb[kLimbs] = {};  // least significant first

    constexpr void Multiply(uint64_t factor)
    {
        uint64_t carry = 0;
        for (uint64_t &word : limb) {
            Uint128 product = static_cast<Uint128>(word) * factor + carry;
            word = static_cast<uint64_t>(product);
            carry = static_cast<uint64_t>(product >> 64);
        }
    }

    constexpr void Divide(uint64_t divisor)
    {
        Uint128 remainder = 0;
        for (size_t i = kLimbs; i-- > 0;) {
            Uint128 part = remainder << 64 | limb[i];
            limb[i] = static_cast<uint64_t>(part / divisor);
            remainder = part % divisor;
        }
    }

    constexpr int Bits() const
    {
        for (size_t i = kLimbs; i-- > 0;) {
            if (limb[i]) {
                return static_cast<int>(64 * i) + 64 - __builtin_clzll(limb[i]);
            }
        }
        return 0;
    }

    // The 64 bits from bit position on.
    constexpr uint64_t Word(int position) const
    {
        auto at = static_cast<size_t>(position / 64);
        int bit = position % 64;
        uint64_t low = at < kLimbs ? limb[at] >> bit : 0;
        uint64_t high = bit && at + 1 < kLimbs ? limb[at + 1] << (64 - bit) : 0;
        return low | high;
    }

    // The 128 bits from bit position on.
    constexpr Uint128 Top(int position) const
    {
        return static_cast<Uint128>(Word(position + 64)) << 64 | Word(position);
    }
};

struct PowerTable {
    std::array<Uint128, kPowerMax - kPowerMin + 1> g{};
    bool exact = true;  // every entry is what its definition says; checked below
};

// g(e) = floor(10^e * 2^(127 - floor(log2 10^e))) + 1, in (2^127, 2^128): 10^e = 5^e * 2^e
// for e >= 0 takes the top 128 bits of 5^e; 10^-n takes them from floor(2^832 / 5^n), made
// by dividing by 5 n times (the floor of a floor is the floor of the whole quotient).
constexpr PowerTable MakePowers()
{
    constexpr int kScale = 832;
    PowerTable table;
    Big five;  // 5^n
    five.limb[0] = 1;
    Big reciprocal;  // floor(2^kScale / 5^n)
    reciprocal.limb[kScale / 64] = uint64_t{1} << (kScale % 64);
    for (int n = 0; n <= kPowerMax; n++) {
        int bits = five.Bits();
        if (FloorLog2Pow10(n) != bits + n - 1 || FloorLog2Pow10(-n) != -(bits + n) + (n == 0)) {
            table.exact = false;
        }
        Uint128 top = bits <= 128 ? five.Top(0) << (128 - bits) : five.Top(bits - 128);
        table.g[static_cast<size_t>(n - kPowerMin)] = top + 1;
        if (n >= 1 && n <= -kPowerMin) {
            Uint128 inverse = reciprocal.Top(kScale - 127 - bits);
            table.g[static_cast<size_t>(-n - kPowerMin)] = inverse + 1;
        }
        five.Multiply(5);
        reciprocal.Divide(5);
    }
    for (Uint128 entry : table.g) {
        if (!(entry >> 127)) {
            table.exact = false;
        }
    }
    return table;
}

constexpr PowerTable kPowers = MakePowers();
static_assert(kPowers.exact, "the shifts of the power table disagree with FloorLog2Pow10");

// floor(g * cp / 2^128), its lowest bit set when the rest is not zero (rounded to odd).
uint64_t RoundToOdd(Uint128 g, uint64_t cp)
{
    Uint128 low = static_cast<Uint128>(static_cast<uint64_t>(g)) * cp;
    Uint128 high = static_cast<Uint128>(static_cast<uint64_t>(g >> 64)) * cp;
    Uint128 sum = high + (low >> 64);
    return static_cast<uint64_t>(sum >> 64) | (static_cast<uint64_t>(sum) > 1);
}

Decimal Trimmed(uint64_t digits, int exponent)
{
    while (digits % 10 == 0) {
        digits /= 10;
        exponent++;
    }
    return {digits, exponent};
}

}  // namespace

Decimal ShortestDecimal(double number)
{
    // number = c * 2^q
    auto [c, q, closer] = BinaryOf(number);
    if (c == 0) {
        return {0, 0};
    }
    bool even = (c & 1) == 0;

    // The interval's ends and v itself, in quarters of 2^q.
    uint64_t below = 4 * c - 2 + closer;
    uint64_t middle = 4 * c;
    uint64_t above = 4 * c + 2;
    int k = closer ? FloorLog10ThreeQuartersPow2(q) : FloorLog10Pow2(q);
    int h = q + FloorLog2Pow10(-k) + 1;  // 1 to 4
    Uint128 g = kPowers.g[static_cast<size_t>(-k - kPowerMin)];
    uint64_t vLow = RoundToOdd(g, below << h);
    uint64_t v = RoundToOdd(g, middle << h);
    uint64_t vHigh = RoundToOdd(g, above << h);
    uint64_t lower = vLow + !even;
    uint64_t upper = vHigh - !even;

    uint64_t s = v / 4;
    if (s >= 10) {
        // One digit fewer: at most one multiple of ten lies in the interval.
        uint64_t tens = s / 10;
        bool down = lower <= 40 * tens;
        bool up = 40 * tens + 40 <= upper;
        if (down != up) {
            return Trimmed(tens + up, k + 1);
        }
    }
    bool down = lower <= 4 * s;
    bool up = 4 * s + 4 <= upper;
    if (down != up) {
        return Trimmed(s + up, k);
    }
    // Both in the interval: the nearer, ties to even.
    uint64_t mid = 4 * s + 2;
    bool roundUp = v > mid || (v == mid && (s & 1));
    return Trimmed(s + roundUp, k);
}

}  // namespace fendralix::json
