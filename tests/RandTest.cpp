/*
 * Checks the bounded draws RandIntN and RandInt, the generator state that belongs to a thread, and
 * RandSecure. The exact-value tests put known state words into the calling thread with
 * RandStateSet and then expect listed values or those of a RandReference built from the same
 * words, so a word skipped or used twice shifts the comparisons after it. The thread tests draw
 * inside their own std::thread, because seeding happens at a thread's first draw and release at
 * its end. The RandSecure tests swap the byte source for a script held in static members, and one
 * last test reads from the kernel.
 */
#include <Fendralix/Memory.h>
#include <Fendralix/Rand.h>
#include <Fendralix/Util.h>
#include <gtest/gtest.h>

#include "internal/MemoryTesting.hpp"
#include "internal/RandTesting.hpp"
#include "support/RandReference.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using fendralix::internal::kRandStateWords;
using fendralix::internal::RandStateSet;
using fendralix::test::RandReference;
using fendralix::test::SeededWords;
using fendralix::test::Untemper;

namespace {

// Makes the calling thread's next tempered words exactly the given ones.
void ScriptWords(const std::vector<uint32_t> &tempered)
{
    uint32_t words[kRandStateWords] = {};
    // A failed fatal assertion leaves just this helper, not the test that called it, so the test
    // would go on with the state it had before.
    ASSERT_LE(tempered.size(), kRandStateWords);
    for (size_t i = 0; i < tempered.size(); i++) {
        words[i] = Untemper(tempered[i]);
    }
    // Position 0 makes words[0] the next word drawn. The other tests pass kRandStateWords instead,
    // which marks the words as used up and forces a regeneration first.
    ASSERT_TRUE(RandStateSet(words, 0));
}

// The fill value 2863311530 lies above 2^31 - 1, so no draw can produce it and an entry RandIntN
// left unwritten shows up in a comparison.
std::vector<uint32_t> Draw(size_t count, uint32_t bound)
{
    std::vector<uint32_t> out(count, 0xAAAAAAAAu);
    RandIntN(out.data(), count, bound);
    return out;
}

TEST(RandIntN, RejectsWordsAboveTheLimit)
{
    constexpr uint32_t kTop = 2147483647u;
    // A word w is accepted when w <= kTop - kTop % bound, and gives w % bound. For bound 10 the
    // limit is 2147483647 - 7 = 2147483640: that word gives 0, 123 gives 3, and the three larger
    // words before them are dropped. For bound kTop the remainder is 0, so kTop itself passes and
    // gives 0.
    struct Case {
        const char *name;
        std::vector<uint32_t> words;
        uint32_t bound;
        std::vector<uint32_t> values;
    } cases[] = {
        {"the largest bound accepts 2^31 - 1 as 0", {kTop, kTop - 1, 5}, kTop, {0, kTop - 1, 5}},
        {"words of 2^31 or more are discarded", {0x80000000u, 0xFFFFFFFFu, 77}, kTop, {77}},
        {"bound 10 discards 2147483641 to 2147483647",
         {2147483641u, 2147483647u, 2147483644u, 2147483640u, 123},
         10,
         {0, 3}},
        {"bound 1 gives zeros", {9, 4000000000u, 17}, 1, {0, 0}},
        {"a bound above 2^31 - 1 is treated as 2^31 - 1",
         {kTop - 1, kTop, 0xFFFFFFFEu, 12},
         0xFFFFFFFFu,
         {kTop - 1, 0, 12}},
        {"bound 2^31 likewise", {kTop, 0x80000000u, 3}, 0x80000000u, {0, 3}},
    };
    for (const Case &c : cases) {
        // Scripting anew for each case keeps words left over from the case before out of this one.
        ScriptWords(c.words);
        EXPECT_EQ(Draw(c.values.size(), c.bound), c.values) << c.name;
    }
}

TEST(RandIntN, FollowsTheGeneratorAcrossRegenerations)
{
    // Seeded as a new thread would be, so the first draw regenerates the whole state.
    for (uint32_t seed : {0x12345678u, 1u, 0xFFFFFFFFu}) {
        uint32_t words[kRandStateWords];
        SeededWords(seed, words);
        ASSERT_TRUE(RandStateSet(words, kRandStateWords));
        // One reference serves the four bounds of a seed, 2800 values in a row without reseeding.
        // Words rejected for one bound therefore have to be skipped by both sides, or the
        // following bounds no longer match.
        RandReference reference(words);
        for (uint32_t bound : {2147483647u, 52u, 1000u, 7u}) {
            std::vector<uint32_t> values = Draw(700, bound);
            for (size_t i = 0; i < values.size(); i++) {
                ASSERT_EQ(values[i], reference.Next(bound))
                    << "seed " << seed << ", bound " << bound << ", value " << i;
            }
        }
    }
}

TEST(RandIntN, BoundZeroAndCountZero)
{
    // Bound 0 writes zeros instead of leaving the buffer alone or dividing by zero.
    EXPECT_EQ(Draw(4, 0), std::vector<uint32_t>(4, 0));
    EXPECT_EQ(Draw(0, 10), std::vector<uint32_t>());
    uint32_t untouched = 0xAAAAAAAAu;
    RandIntN(&untouched, 0, 10);
    EXPECT_EQ(untouched, 0xAAAAAAAAu);
    // No value can be checked here; the call passes by returning without writing through the null
    // pointer.
    RandIntN(nullptr, 10, 10);
    EXPECT_EQ(RandInt(0), 0u);
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(RandInt(1), 0u);
    }
}

TEST(RandInt, IsOneDrawOfRandIntN)
{
    uint32_t words[kRandStateWords];
    SeededWords(99, words);
    ASSERT_TRUE(RandStateSet(words, kRandStateWords));
    RandReference reference(words);
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(RandInt(1000), reference.Next(1000)) << i;
    }
}

TEST(RandThreads, ANewThreadSeedsFromTimeProcessAndHandle)
{
    std::vector<uint32_t> values;
    uint64_t before = 0;
    uint64_t after = 0;
    // The handle has to be read inside the new thread, since pthread_self names the thread that
    // calls it. It is cut to 32 bits like the other parts of the seed.
    uint32_t self = 0;
    std::thread thread([&] {
        self = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pthread_self()));
        // The two clock readings enclose the first draw, which seeds the thread, so the
        // millisecond used for the seed lies between before and after, both included.
        before = UtilTsMillis();
        values = Draw(50, 2147483647u);
        after = UtilTsMillis();
    });
    thread.join();
    bool matched = false;
    for (uint64_t millis = before; millis <= after && !matched; millis++) {
        uint32_t seed = static_cast<uint32_t>(millis) ^ static_cast<uint32_t>(getpid()) ^ self;
        uint32_t words[kRandStateWords];
        SeededWords(seed, words);
        RandReference reference(words);
        // A candidate counts only if it reproduces the 50 draws in full, which makes an accidental
        // match practically impossible. After the first difference the && stops drawing from the
        // reference; that does no harm, as the next millisecond builds a new one.
        matched = true;
        for (uint32_t value : values) {
            matched = matched && value == reference.Next(2147483647u);
        }
    }
    EXPECT_TRUE(matched) << "no seed from " << before << " to " << after << " ms gives the draws";
}

TEST(RandThreads, ThreadsDoNotDisturbEachOther)
{
    uint32_t words[kRandStateWords];
    SeededWords(4242, words);
    // Hands the turn back and forth: quiet draws five values and sets 1, busy then seeds the same
    // words, draws 10000 values and sets 2, and quiet draws five more. With shared state, quiet's
    // second five would come from far along busy's sequence.
    std::atomic<int> phase{0};
    std::vector<uint32_t> first;
    std::vector<uint32_t> second;
    std::thread quiet([&] {
        RandStateSet(words, kRandStateWords);
        first = Draw(5, 100);
        phase = 1;
        while (phase.load() != 2) {
            std::this_thread::yield();
        }
        second = Draw(5, 100);
    });
    std::thread busy([&] {
        while (phase.load() != 1) {
            std::this_thread::yield();
        }
        RandStateSet(words, kRandStateWords);
        Draw(10000, 100);
        phase = 2;
    });
    quiet.join();
    busy.join();
    // Runs on from first into second without a restart, so it also shows that quiet's sequence was
    // not set back by busy seeding.
    RandReference reference(words);
    for (uint32_t value : first) {
        EXPECT_EQ(value, reference.Next(100));
    }
    for (uint32_t value : second) {
        EXPECT_EQ(value, reference.Next(100));
    }
}

TEST(RandThreads, StateIsTrackedAndReleasedWithTheThread)
{
    size_t blocks = fendralix::internal::MemoryLiveBlocks();
    std::string file;
    size_t size = 0;
    std::pair<std::string *, size_t *> found(&file, &size);
    std::thread thread([&] {
        // The draw makes this thread's state, which has to be the latest tracked block when the
        // walk starts.
        RandInt(10);
        MemoryIterate(
            [](MemoryInfo *info, void *context) {
                auto *found = static_cast<std::pair<std::string *, size_t *> *>(context);
                // MemoryIterate visits further blocks after the newest one; the test on an empty
                // name keeps the first visit's data. The callback captures nothing, so that it
                // converts to a plain function pointer, and gets its targets through context.
                if (found->first->empty()) {
                    *found->first = MemoryInfoGetFile(info);
                    *found->second = MemoryInfoGetSize(info);
                }
            },
            &found);
    });
    thread.join();
    EXPECT_EQ(file, "src/Rand.cpp") << "the newest block is the thread's generator";
    EXPECT_GE(size, kRandStateWords * sizeof(uint32_t));
    EXPECT_EQ(fendralix::internal::MemoryLiveBlocks(), blocks);
}

TEST(RandThreads, DrawingWorksWhenTheStateCannotBeAllocated)
{
    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
    bool delivered = false;
    size_t blocksInside = 0;
    size_t blocksBefore = fendralix::internal::MemoryLiveBlocks();
    std::thread thread([&] {
        // Makes the next tracked allocation fail, which is the one for the thread's state. It is
        // armed again before b, because a later draw tries once more to make the state.
        fendralix::internal::MemoryFailAfter(1);
        a = Draw(200, 52);
        delivered = fendralix::internal::MemoryFailureDelivered();
        fendralix::internal::MemoryFailAfter(1);
        b = Draw(200, 52);
        // Disarmed before the last draw, so that RandInt can make a state and the count after join
        // also covers its release.
        fendralix::internal::MemoryFailAfter(0);
        blocksInside = fendralix::internal::MemoryLiveBlocks();
        RandInt(52);  // now the state can be made
    });
    thread.join();
    EXPECT_TRUE(delivered);
    EXPECT_EQ(blocksInside, blocksBefore) << "no state was kept";
    EXPECT_EQ(fendralix::internal::MemoryLiveBlocks(), blocksBefore);
    for (uint32_t value : a) {
        ASSERT_LT(value, 52u);
    }
    for (uint32_t value : b) {
        ASSERT_LT(value, 52u);
    }
    // Two runs of 200 values below 52 do not agree by chance, so equal runs would mean the same
    // temporary seed twice.
    EXPECT_NE(a, b) << "temporary generators do not repeat each other";
}

TEST(RandIntN, EveryValueOfASmallBoundTurnsUp)
{
    std::vector<uint32_t> values = Draw(10000, 10);
    std::vector<int> seen(10, 0);
    for (uint32_t value : values) {
        // Has to come before the count, since a value of 10 or more would index past the end of
        // seen.
        ASSERT_LT(value, 10u);
        seen[value]++;
    }
    for (int count : seen) {
        // With 10000 draws each of the ten values is expected 1000 times with a standard deviation
        // of 30, as sqrt(10000 * 0.1 * 0.9) = 30. The bounds lie more than six deviations away, so
        // a randomly seeded run does not fail by bad luck.
        EXPECT_GT(count, 800);
        EXPECT_LT(count, 1200);
    }
}

// ---------------------------------------------------------------------------------------
// RandSecure

// A scripted stand-in for getrandom: each call takes the next step, a count of bytes to hand
// out (each byte its position in the whole draw, so that order and completeness show) or a
// failure with an errno; past the script every call hands out all it is asked for.
struct SecureScript {
    struct Step {
        ssize_t count;  // -1: fail with error
        int error;
    };
    // Static, because Source is handed over as a plain function and has no object to keep its
    // script in.
    static std::deque<Step> steps;
    // Counts the bytes given out over the calls since it was reset and is cut to 8 bits when
    // stored: byte 256 is 0 again. A failing step leaves it alone, so a retry continues the
    // sequence.
    static size_t handed;
    static std::vector<size_t> asked;

    static ssize_t Source(void *buffer, size_t size, unsigned flags)
    {
        EXPECT_EQ(flags, 0u);
        asked.push_back(size);
        Step step = {static_cast<ssize_t>(size), 0};
        if (!steps.empty()) {
            step = steps.front();
            steps.pop_front();
        }
        if (step.count < 0) {
            errno = step.error;
            return -1;
        }
        // Caps a scripted count at the size asked for, so a step can't write past the caller's
        // buffer.
        size_t count = std::min(static_cast<size_t>(step.count), size);
        for (size_t i = 0; i < count; i++) {
            static_cast<unsigned char *>(buffer)[i] = static_cast<unsigned char>(handed++);
        }
        return static_cast<ssize_t>(count);
    }
};
std::deque<SecureScript::Step> SecureScript::steps;
size_t SecureScript::handed = 0;
std::vector<size_t> SecureScript::asked;

class RandSecureScripted : public testing::Test {
protected:
    void SetUp() override
    {
        SecureScript::steps.clear();
        SecureScript::handed = 0;
        SecureScript::asked.clear();
        fendralix::internal::RandSecureSourceSet(SecureScript::Source);
    }
    // Takes the script out again, so the kernel test below is not served from it.
    void TearDown() override { fendralix::internal::RandSecureSourceSet(nullptr); }
};

TEST_F(RandSecureScripted, CompletesShortReturnsAndRetriesInterruptions)
{
    SecureScript::steps = {{7, 0}, {-1, EINTR}, {1, 0}, {-1, EINTR}, {-1, EINTR}};
    std::vector<unsigned char> buffer(300, 0xEE);
    ASSERT_EQ(RandSecure(buffer.data(), buffer.size()), 1);
    for (size_t i = 0; i < buffer.size(); i++) {
        ASSERT_EQ(buffer[i], static_cast<unsigned char>(i)) << "byte " << i;
    }
    // After 7 of 300 bytes, 293 are asked for, and again after the interruption. One more byte
    // leaves 292, asked for three times because of two further interruptions. The last call finds
    // the script empty and fills the rest.
    EXPECT_EQ(SecureScript::asked, (std::vector<size_t>{300, 293, 293, 292, 292, 292}));
}

TEST_F(RandSecureScripted, FailuresComeBackWithTheirErrno)
{
    const struct {
        std::deque<SecureScript::Step> steps;
        int error;
    } cases[] = {
        {{{-1, ENOSYS}}, ENOSYS},
        {{{10, 0}, {-1, EFAULT}}, EFAULT},
        {{{-1, EINTR}, {-1, EAGAIN}}, EAGAIN},
        {{{5, 0}, {0, 0}}, EIO},  // a source that hands out nothing is not waited on forever
    };
    for (const auto &c : cases) {
        SecureScript::steps = c.steps;
        unsigned char buffer[32];
        // Cleared so that the expected code has to come from this call and not from the case
        // before.
        errno = 0;
        EXPECT_EQ(RandSecure(buffer, sizeof(buffer)), 0);
        EXPECT_EQ(errno, c.error);
    }
    SecureScript::asked.clear();
    errno = 0;
    // A null buffer is refused when bytes are wanted and accepted for size 0; neither call reaches
    // the source.
    EXPECT_EQ(RandSecure(nullptr, 1), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(RandSecure(nullptr, 0), 1);
    EXPECT_TRUE(SecureScript::asked.empty()) << "nothing to draw, nothing asked";
}

// The kernel's generator itself: a draw beyond what one getrandom call hands out is filled to
// its end, and draws do not repeat each other.
TEST(RandSecure, FillsLargeBuffersFromTheKernel)
{
    constexpr size_t kOneCall = 33554431;  // the most one getrandom call returns
    std::vector<unsigned char> big(kOneCall + 4096, 0);
    ASSERT_EQ(RandSecure(big.data(), big.size()), 1);
    std::vector<size_t> seen(256, 0);
    for (size_t i = kOneCall; i < big.size(); i++) {
        // Counts the 4096 bytes past one call's share. Filled at random, nearly all 256 values
        // occur, about 16 times each; left unfilled, the tail is zeros and gives a single value.
        seen[big[i]]++;
    }
    size_t values = 0;
    for (size_t count : seen) {
        values += count > 0;
    }
    EXPECT_GT(values, 200u) << "the bytes after the first call's share were filled too";
    unsigned char a[32] = {};
    unsigned char b[32] = {};
    ASSERT_EQ(RandSecure(a, sizeof(a)), 1);
    ASSERT_EQ(RandSecure(b, sizeof(b)), 1);
    EXPECT_NE(std::string(reinterpret_cast<char *>(a), sizeof(a)),
              std::string(reinterpret_cast<char *>(b), sizeof(b)));
}

}  // namespace
