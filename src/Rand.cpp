// Per-thread MT19937 generators and uniform draws below a bound, and bytes from the kernel's
// generator for secrets.
#include <Fendralix/Memory.h>
#include <Fendralix/Rand.h>
#include <Fendralix/Util.h>

#include "internal/RandTesting.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

using fendralix::internal::kRandStateWords;

namespace {

constexpr uint32_t kN = kRandStateWords;
constexpr uint32_t kM = 397;
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7fffffffu;
constexpr uint32_t kMatrix = 0x9908b0dfu;
constexpr uint32_t kLargestBound = 2147483647u;

struct RandState {
    uint32_t words[kN];
    uint32_t index;  // next word to temper; kN: regenerate first
};

pthread_key_t stateKey;
pthread_once_t stateKeyOnce = PTHREAD_ONCE_INIT;
// Written only under pthread_once, so ThreadState can read it afterwards without a lock.
bool stateKeyCreated = false;
// Counts draws made without a thread state, so that their temporary generators differ.
std::atomic<uint32_t> temporaryDraws{0};

// The key's destructor: pthreads runs it at thread exit on a state that was attached.
void ReleaseState(void *state) { FX_FREE(state); }

void CreateStateKey() { stateKeyCreated = pthread_key_create(&stateKey, ReleaseState) == 0; }

// Mixes in the thread handle so that threads starting in the same millisecond get different seeds.
uint32_t ThreadSeed()
{
    return static_cast<uint32_t>(UtilTsMillis()) ^ static_cast<uint32_t>(getpid()) ^
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pthread_self()));
}

void Seed(RandState *state, uint32_t seed)
{
    state->words[0] = seed;
    for (uint32_t i = 1; i < kN; i++) {
        state->words[i] = state->words[i - 1] * 6069u;
    }
    state->index = kN;
}

// Joins the top bit of word to the low 31 bits of next, shifts right by one, and folds in kMatrix
// when the bit shifted out was 1.
uint32_t Twist(uint32_t word, uint32_t next, uint32_t partner)
{
    uint32_t y = (word & kUpperMask) | (next & kLowerMask);
    return partner ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
}

// Works in place and in ascending order, because later words are built from ones already renewed.
void Regenerate(RandState *state)
{
    uint32_t *w = state->words;
    uint32_t k = 0;
    for (; k < kN - kM; k++) {
        w[k] = Twist(w[k], w[k + 1], w[k + kM]);
    }
    // The partner index now wraps: with MT19937's 624 words, k = 227 takes w[0], renewed by the
    // first loop.
    for (; k < kN - 1; k++) {
        w[k] = Twist(w[k], w[k + 1], w[k + kM - kN]);
    }
    w[kN - 1] = Twist(w[kN - 1], w[0], w[kM - 1]);
    state->index = 0;
}

uint32_t NextWord(RandState *state)
{
    if (state->index >= kN) {
        Regenerate(state);
    }
    // Tempering changes only this copy; the stored word must stay raw for the next Regenerate.
    uint32_t y = state->words[state->index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

// The calling thread's generator, made and seeded at its first use; null when it cannot be
// allocated or attached.
RandState *ThreadState()
{
    pthread_once(&stateKeyOnce, CreateStateKey);
    if (!stateKeyCreated) {
        return nullptr;
    }
    auto *state = static_cast<RandState *>(pthread_getspecific(stateKey));
    if (state) {
        return state;
    }
    state = static_cast<RandState *>(FX_ALLOC(sizeof(RandState)));
    if (!state) {
        return nullptr;
    }
    Seed(state, ThreadSeed());
    // An unattached state would never reach ReleaseState, so it is freed here and the caller falls
    // back to a temporary one.
    if (pthread_setspecific(stateKey, state) != 0) {
        FX_FREE(state);
        return nullptr;
    }
    return state;
}

void Draw(RandState *state, uint32_t *out, size_t count, uint32_t bound)
{
    // Also keeps the remainders below from dividing by zero. No words are consumed.
    if (bound == 0) {
        memset(out, 0, count * sizeof(*out));
        return;
    }
    if (bound > kLargestBound) {
        bound = kLargestBound;
    }
    // Words above limit would favour the low residues; every word of 2^31 or more is
    // among them.
    uint32_t limit = kLargestBound - kLargestBound % bound;
    // For bound 10, limit is 2147483640 and larger words are redrawn. At least about half of all
    // words are rejected, so a call usually advances the generator by more than count.
    for (size_t i = 0; i < count; i++) {
        uint32_t y;
        do {
            y = NextWord(state);
        } while (y > limit);
        out[i] = y % bound;
    }
}

ssize_t SystemRandom(void *buffer, size_t size, unsigned flags)
{
    return getrandom(buffer, size, flags);
}

std::atomic<fendralix::internal::RandSecureSource> secureSource{SystemRandom};

}  // namespace

namespace fendralix::internal {

void RandSecureSourceSet(RandSecureSource source)
{
    secureSource.store(source ? source : SystemRandom);
}

// Replaces the calling thread's generator only. An index of kN or more makes the next draw
// regenerate first; a smaller one resumes at that word.
bool RandStateSet(const uint32_t (&words)[kRandStateWords], uint32_t index)
{
    RandState *state = ThreadState();
    if (!state) {
        return false;
    }
    memcpy(state->words, words, sizeof(state->words));
    state->index = index;
    return true;
}

}  // namespace fendralix::internal

extern "C" {

void RandIntN(uint32_t *out, size_t count, uint32_t bound)
{
    RandState *state = ThreadState();
    if (!out) {
        return;
    }
    if (state) {
        Draw(state, out, count, bound);
        return;
    }
    RandState temporary;
    // The multiplier is odd, so different counter values give different masks, and draws within
    // one millisecond on one thread still get distinct seeds.
    Seed(&temporary, ThreadSeed() ^ (temporaryDraws.fetch_add(1) * 0x9e3779b9u));
    Draw(&temporary, out, count, bound);
}

int RandSecure(void *buffer, size_t size)
{
    if (!buffer && size > 0) {
        errno = EINVAL;
        return 0;
    }
    fendralix::internal::RandSecureSource source = secureSource.load();
    auto *out = static_cast<unsigned char *>(buffer);
    size_t filled = 0;
    // getrandom hands out at most 32 MiB a call and may be cut short by a signal; nothing but
    // the kernel's generator is good enough, so every other failure is the caller's to see.
    while (filled < size) {
        ssize_t n = source(out + filled, size - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 0;
        }
        if (n == 0) {
            errno = EIO;
            return 0;
        }
        filled += static_cast<size_t>(n);
    }
    return 1;
}

uint32_t RandInt(uint32_t bound)
{
    uint32_t value = 0;
    RandIntN(&value, 1, bound);
    return value;
}

}  // extern "C"
