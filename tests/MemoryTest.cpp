/*
 * Exercises a tracking allocator through its public calls and a few internal test switches: blocks
 * and their records, hook events, guard checks, walks, leak reports, threads, forks and the return
 * of memory to the system. The tests share one registry and one hook per process, so they compare
 * totals with a value read at their start and put the default hook back when done. RecordingHook
 * turns events into a list, and LiveNewestFirst does the same for a walk. Cases that die of a
 * signal, empty the registry or write a report run in a child process.
 */
#include <Fendralix/Memory.h>
#include <gtest/gtest.h>

#include "internal/LiveRecords.hpp"
#include "internal/MemoryTesting.hpp"
#include "support/Chaos.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using fendralix::test::ChildResult;
using fendralix::test::ReadFile;
using fendralix::test::RunInChild;
using fendralix::test::TempDir;

namespace {

// Holds values copied out during the hook call, so they stay readable after the record they came
// from is gone. The pointer is kept for comparison only and may refer to a released block.
struct Event {
    MemoryAction action;
    void *pointer;
    size_t size;
    std::string file;
    int line;
};

// Installs a hook that records every event, and puts the default hook back afterwards.
class RecordingHook {
public:
    // The hook's context is the address of this object, so the object has to stay where it is for
    // as long as the hook is installed.
    RecordingHook() { MemoryHook(Record, this); }
    // Installs the default hook, not whichever hook was there before. Two of these objects must
    // therefore not overlap, since the end of the inner one would cut off the outer one's events.
    ~RecordingHook() { MemoryHook(MemoryDefaultHook, nullptr); }

    std::vector<Event> events;

private:
    static void Record(MemoryAction action, MemoryInfo *info, void *data)
    {
        static_cast<RecordingHook *>(data)->events.push_back(
            {action, MemoryInfoGetPointer(info), MemoryInfoGetSize(info),
             MemoryInfoGetFile(info), MemoryInfoGetLine(info)});
    }
};

// The walk takes a plain function pointer, so the lambda captures nothing and reaches the vector
// through the context. The order of the walk is kept: front() is the block most recently allocated
// or reallocated. Blocks that were live before the test are listed too, which is why callers look
// at the first entries only or run in a child.
std::vector<void *> LiveNewestFirst()
{
    std::vector<void *> blocks;
    MemoryIterate(
        [](MemoryInfo *info, void *context) {
            static_cast<std::vector<void *> *>(context)->push_back(MemoryInfoGetPointer(info));
        },
        &blocks);
    return blocks;
}

// Zero is a valid size: each such block has an address and a record of its own and has to be
// freed, although it adds nothing to the total.
TEST(MemoryAllocate, ZeroBytesGivesDistinctEmptyBlocks)
{
    size_t before = MemoryAllocated();
    void *a = MemoryAllocate(0, "a.cpp", 1);
    void *b = MemoryAllocate(0, "a.cpp", 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(MemoryInfoGetSize(MemoryInfoGet(a)), 0u);
    EXPECT_EQ(MemoryAllocated(), before);
    MemoryFree(a, "a.cpp", 3);
    MemoryFree(b, "a.cpp", 4);
}

TEST(MemoryAllocate, BlocksAreZeroFilledAndAligned)
{
    for (size_t size : {1u, 5u, 8u, 9u, 100u, 4096u}) {
        auto *bytes = static_cast<unsigned char *>(MemoryAllocate(size, "z.cpp", 1));
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 16, 0u) << size;
        for (size_t i = 0; i < size; i++) {
            ASSERT_EQ(bytes[i], 0) << "byte " << i << " of " << size;
        }
        // Dirties the block before it is released, so that a later, larger block placed on the
        // same memory reads as zero only if the allocator clears it again.
        memset(bytes, 0xAB, size);
        FX_FREE(bytes);
    }
}

TEST(MemoryAllocate, RecordsCallSite)
{
    // Longer than a record keeps: of these 400 characters the first 255 are expected back, without
    // an error.
    std::string longName(400, 'f');
    struct Case {
        const char *file;
        std::string expected;
    } cases[] = {
        {"src/Array.cpp", "src/Array.cpp"},
        {"", ""},
        {longName.c_str(), std::string(255, 'f')},
    };
    for (const Case &c : cases) {
        void *p = MemoryAllocate(3, c.file, 77);
        MemoryInfo *info = MemoryInfoGet(p);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(MemoryInfoGetFile(info), c.expected);
        EXPECT_EQ(MemoryInfoGetLine(info), 77);
        EXPECT_EQ(MemoryInfoGetSize(info), 3u);
        EXPECT_EQ(MemoryInfoGetPointer(info), p);
        MemoryFree(p, "x", 1);
    }
}

TEST(MemoryAllocate, MacrosRecordTheCallersSite)
{
    // The allocation must stay on the line directly after this one, because __LINE__ + 1 is the
    // line its record is expected to show.
    int line = __LINE__ + 1;
    void *p = FX_ALLOC(10);
    MemoryInfo *info = MemoryInfoGet(p);
    EXPECT_STREQ(MemoryInfoGetFile(info), "tests/MemoryTest.cpp");
    EXPECT_EQ(MemoryInfoGetLine(info), line);
    FX_FREE(p);
}

TEST(MemoryAllocate, SizesThatOverflowAreRefusedWithoutEvents)
{
    RecordingHook hook;
    // With sizes rounded up to a multiple of 8, SIZE_MAX + 7 wraps to 6 and rounds down to 0.
    // SIZE_MAX - 7 is already such a multiple and wraps only once room for a guard is added.
    // SIZE_MAX / 2 + 1 need not wrap at all, but is more than PTRDIFF_MAX.
    for (size_t size : {SIZE_MAX, SIZE_MAX - 7, SIZE_MAX - 8, SIZE_MAX - 300, SIZE_MAX / 2 + 1}) {
        EXPECT_EQ(MemoryAllocate(size, "big.cpp", 1), nullptr) << size;
    }
    void *p = FX_ALLOC(8);
    // Forgets the events so far, among them the one for the block just made, so that the check
    // below speaks of the refused reallocation alone. That refusal must also leave p registered.
    hook.events.clear();
    EXPECT_EQ(MemoryReallocate(p, SIZE_MAX, "big.cpp", 2), nullptr);
    EXPECT_TRUE(hook.events.empty());
    EXPECT_NE(MemoryInfoGet(p), nullptr);
    FX_FREE(p);
}

TEST(MemoryAllocated, SumsRequestedSizes)
{
    size_t before = MemoryAllocated();
    void *a = FX_ALLOC(5);
    void *b = FX_ALLOC(11);
    // The total counts the bytes asked for, not the rounded sizes: 5 + 11 is 16, where rounding to
    // 8 would give 24. The reallocation then replaces 11 by 100, which makes 105.
    EXPECT_EQ(MemoryAllocated(), before + 16);
    b = FX_REALLOC(b, 100);
    EXPECT_EQ(MemoryAllocated(), before + 105);
    FX_FREE(a);
    FX_FREE(b);
    EXPECT_EQ(MemoryAllocated(), before);
}

// Six calls give five events: releasing null raises none, and reallocating null counts as an
// allocation. A release carries the size the block last had, 40 here, together with the site of
// the releasing call, g.cpp:12, rather than the site that made the block.
TEST(MemoryHook, EventsCarryRecordAndCallSite)
{
    RecordingHook hook;
    void *p = MemoryAllocate(4, "f.cpp", 10);
    void *q = MemoryReallocate(p, 40, "f.cpp", 11);
    MemoryFree(q, "g.cpp", 12);
    MemoryFree(nullptr, "g.cpp", 13);
    void *r = MemoryReallocate(nullptr, 2, "h.cpp", 14);
    MemoryFree(r, "h.cpp", 15);

    ASSERT_EQ(hook.events.size(), 5u);
    struct Expected {
        MemoryAction action;
        size_t size;
        const char *file;
        int line;
    } expected[] = {
        {MEMORY_ALLOCATE, 4, "f.cpp", 10},  {MEMORY_REALLOCATE, 40, "f.cpp", 11},
        {MEMORY_FREE, 40, "g.cpp", 12},     {MEMORY_ALLOCATE, 2, "h.cpp", 14},
        {MEMORY_FREE, 2, "h.cpp", 15},
    };
    for (size_t i = 0; i < hook.events.size(); i++) {
        EXPECT_EQ(hook.events[i].action, expected[i].action) << i;
        EXPECT_EQ(hook.events[i].size, expected[i].size) << i;
        EXPECT_EQ(hook.events[i].file, expected[i].file) << i;
        EXPECT_EQ(hook.events[i].line, expected[i].line) << i;
    }
    EXPECT_EQ(hook.events[0].pointer, p);
    EXPECT_EQ(hook.events[1].pointer, q);
}

// The registry's lock is recursive: a hook may allocate, inspect and release on the thread
// that holds it.
TEST(MemoryHook, HookMayCallTheAllocator)
{
    // The hook's own allocation calls the hook again. At that point depth is 1, so the nested call
    // returns at once; without the counter the recursion would not end. The inner field counts the
    // rounds in which the nested block was made and recognised, so one outer allocation leaves it
    // at 1.
    struct Reentry {
        int depth = 0;
        int inner = 0;
    } reentry;
    MemoryHook(
        [](MemoryAction action, MemoryInfo *info, void *data) {
            auto *state = static_cast<Reentry *>(data);
            if (action != MEMORY_ALLOCATE || state->depth > 0) {
                return;
            }
            state->depth++;
            void *inner = MemoryAllocate(1, "inner.cpp", 1);
            if (inner && MemoryInfoGet(inner) && MemoryInfoGetPointer(info)) {
                state->inner++;
            }
            MemoryFree(inner, "inner.cpp", 2);
            state->depth--;
        },
        &reentry);
    void *outer = FX_ALLOC(8);
    // Has to happen before reentry goes out of scope, because the installed hook's context points
    // at that local. It also keeps the release of the outer block from reaching the hook.
    MemoryHook(MemoryDefaultHook, nullptr);
    EXPECT_EQ(reentry.inner, 1);
    FX_FREE(outer);
}

// After the first release the address belongs to no live record, so the second one is reported as
// a bad pointer. With no record to read, the event has size 0 and the file and line of the
// offending call.
TEST(MemoryHook, DoubleFreeIsABadPointer)
{
    RecordingHook hook;
    void *p = MemoryAllocate(24, "d.cpp", 1);
    MemoryFree(p, "d.cpp", 2);
    MemoryFree(p, "d.cpp", 3);
    ASSERT_EQ(hook.events.size(), 3u);
    EXPECT_EQ(hook.events[2].action, MEMORY_BAD_POINTER);
    EXPECT_EQ(hook.events[2].pointer, p);
    EXPECT_EQ(hook.events[2].size, 0u);
    EXPECT_EQ(hook.events[2].file, "d.cpp");
    EXPECT_EQ(hook.events[2].line, 3);
}

TEST(MemoryHook, NullHookSilencesEverything)
{
    // The bad pointers and the damaged block below would make the default hook end the process
    // with SIGSEGV. It is therefore put back only after the last of these calls.
    MemoryHook(nullptr, nullptr);
    int local = 0;
    MemoryFree(&local, "n.cpp", 1);
    EXPECT_EQ(MemoryReallocate(&local, 8, "n.cpp", 2), nullptr);
    auto *p = static_cast<unsigned char *>(FX_ALLOC(5));
    p[8] = 1;  // the trailing guard
    std::vector<void *> live = LiveNewestFirst();
    EXPECT_EQ(live.front(), p) << "a damaged block is still visited";
    p[8] = 0;
    FX_FREE(p);
    MemoryHook(MemoryDefaultHook, nullptr);
}

TEST(MemoryInfoGet, RecognisesOnlyUserPointersOfLiveBlocks)
{
    RecordingHook hook;
    int onStack = 0;
    void *foreign = malloc(64);
    long page = sysconf(_SC_PAGESIZE);
    // Maps two pages and gives them straight back, which leaves addresses that would fault if
    // touched. The case uses the start of the second page, so bytes just in front of the pointer
    // are unmapped as well: the lookup has to decide from the address without reading around it.
    void *unmapped = mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unmapped, MAP_FAILED);
    munmap(unmapped, static_cast<size_t>(page) * 2);
    auto *live = static_cast<char *>(FX_ALLOC(32));
    void *released = FX_ALLOC(32);
    FX_FREE(released);
    hook.events.clear();

    struct Case {
        const char *name;
        void *pointer;
        bool recognised;
    } cases[] = {
        {"live block", live, true},
        {"string literal", const_cast<char *>("literal"), false},
        {"stack address", &onStack, false},
        {"system allocator block", foreign, false},
        {"unmapped page", static_cast<char *>(unmapped) + page, false},
        {"interior of a live block", live + 8, false},
        {"released block", released, false},
        {"null", nullptr, false},
        {"small integer", reinterpret_cast<void *>(16), false},
        {"top of the address space", reinterpret_cast<void *>(UINTPTR_MAX - 8), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(MemoryInfoGet(c.pointer) != nullptr, c.recognised) << c.name;
    }
    EXPECT_TRUE(hook.events.empty()) << "recognition raises no event";
    free(foreign);
    FX_FREE(live);
}

TEST(MemoryInfoGet, KeepsTrackOfManyBlocksReleasedInAnyOrder)
{
    // Enough blocks to grow the registry's lookup table several times, some large enough to
    // be mapped on their own, released in a scrambled order with recognition checked along
    // the way.
    std::vector<void *> live;
    std::vector<void *> released;
    for (size_t i = 0; i < 30000; i++) {
        // Every 997th block, starting with the first, takes 200,000 bytes, which makes 31 large
        // ones among 30,000. The others range from 0 to 299 bytes, so empty blocks are part of the
        // mix.
        size_t size = i % 997 == 0 ? 200000 : (i * 37) % 300;
        live.push_back(FX_ALLOC(size));
        ASSERT_NE(live.back(), nullptr);
    }
    // A fixed seed gives the same scrambled order in each run, so a failure can be repeated. The
    // seed must not be 0, since this shift-and-xor generator would then return 0 for ever.
    uint64_t state = 88172645463325252u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // A Fisher-Yates shuffle: the last open position i - 1 is swapped with one from 0 to i - 1,
    // and the open part then shrinks by one.
    for (size_t i = live.size(); i > 1; i--) {
        std::swap(live[i - 1], live[next() % i]);
    }
    while (!live.empty()) {
        FX_FREE(live.back());
        released.push_back(live.back());
        live.pop_back();
        // Looks up all remaining blocks only at 25,000, 20,000 and so on. Doing so after each
        // release would make the test quadratic.
        if (live.size() % 5000 == 0) {
            for (void *block : live) {
                ASSERT_NE(MemoryInfoGet(block), nullptr);
            }
        }
    }
    RecordingHook hook;
    for (size_t i = 0; i < released.size(); i += 97) {
        EXPECT_EQ(MemoryInfoGet(released[i]), nullptr);
    }
    EXPECT_TRUE(hook.events.empty());
}

// The set behind recognition works on addresses alone, so synthetic ones can probe it:
// neighbours 16 bytes apart, many regions of address space, and removal.
TEST(MemoryLiveRecords, TellsRegisteredAddressesFromTheirNeighbours)
{
    fendralix::internal::LiveRecords live;
    std::vector<uintptr_t> keys;
    // Twelve regions 4 GiB apart with three keys each, 4,096 bytes apart: region 2, unit 1 gives
    // 0x200001010. Since no two keys are within 16 bytes of each other, key + 16 and key - 16 are
    // certain to be unregistered.
    for (uintptr_t region = 1; region <= 12; region++) {
        for (uintptr_t unit = 0; unit < 3; unit++) {
            keys.push_back((region << 32) + unit * 4096 + 0x10);
        }
    }
    for (uintptr_t key : keys) {
        ASSERT_TRUE(live.Insert(key));
    }
    for (uintptr_t key : keys) {
        EXPECT_TRUE(live.Contains(key));
        EXPECT_FALSE(live.Contains(key + 16));
        EXPECT_FALSE(live.Contains(key - 16));
    }
    for (size_t i = 0; i < keys.size(); i += 2) {
        live.Remove(keys[i]);
    }
    for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(live.Contains(keys[i]), i % 2 == 1) << i;
    }
    // The keys at odd positions are still registered here, so the check that follows shows that
    // Release drops what was never removed one by one.
    live.Release();
    EXPECT_FALSE(live.Contains(keys[1]));
}

TEST(MemoryInfoGet, NullRecordAccessors)
{
    EXPECT_EQ(MemoryInfoGetSize(nullptr), 0u);
    EXPECT_EQ(MemoryInfoGetFile(nullptr), nullptr);
    EXPECT_EQ(MemoryInfoGetLine(nullptr), -1);
    EXPECT_EQ(MemoryInfoGetPointer(nullptr), nullptr);
}

TEST(MemoryReallocate, KeepsContentsAndBecomesNewest)
{
    auto *p = static_cast<char *>(MemoryAllocate(6, "r.cpp", 1));
    // Made after p, so p is no longer the newest block when it is reallocated. Finding q at the
    // front of the walk then shows that a reallocation moves the block there.
    void *other = FX_ALLOC(1);
    memcpy(p, "hello", 6);
    auto *q = static_cast<char *>(MemoryReallocate(p, 5000, "r.cpp", 2));
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "hello");
    EXPECT_EQ(LiveNewestFirst().front(), q);
    MemoryInfo *info = MemoryInfoGet(q);
    EXPECT_STREQ(MemoryInfoGetFile(info), "r.cpp");
    EXPECT_EQ(MemoryInfoGetLine(info), 2);
    q = static_cast<char *>(MemoryReallocate(q, 3, "r.cpp", 3));
    ASSERT_NE(q, nullptr);
    // Cut to three bytes, the block has lost its terminator, so the bytes are compared by count
    // and not as a string.
    EXPECT_EQ(memcmp(q, "hel", 3), 0);
    q = static_cast<char *>(MemoryReallocate(q, 0, "r.cpp", 4));
    ASSERT_NE(q, nullptr) << "a size of 0 keeps a valid block";
    EXPECT_EQ(MemoryInfoGetSize(MemoryInfoGet(q)), 0u);
    FX_FREE(q);
    FX_FREE(other);
}

TEST(MemoryReallocate, UnknownPointerIsReportedAndGivesNull)
{
    RecordingHook hook;
    char local[16];
    EXPECT_EQ(MemoryReallocate(local, 32, "u.cpp", 9), nullptr);
    ASSERT_EQ(hook.events.size(), 1u);
    EXPECT_EQ(hook.events[0].action, MEMORY_BAD_POINTER);
    EXPECT_EQ(hook.events[0].pointer, local);
    EXPECT_EQ(hook.events[0].line, 9);
}

TEST(MemoryReallocate, FailureLeavesTheOldBlockUntouched)
{
    auto *p = static_cast<char *>(MemoryAllocate(12, "o.cpp", 1));
    memcpy(p, "keep me", 8);
    size_t before = MemoryAllocated();
    fendralix::internal::MemoryFailAfter(1);
    EXPECT_EQ(MemoryReallocate(p, 1 << 20, "o.cpp", 2), nullptr);
    fendralix::internal::MemoryFailAfter(0);
    MemoryInfo *info = MemoryInfoGet(p);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(MemoryInfoGetSize(info), 12u);
    EXPECT_EQ(MemoryInfoGetLine(info), 1);
    EXPECT_STREQ(p, "keep me");
    EXPECT_EQ(MemoryAllocated(), before);
    FX_FREE(p);
}

TEST(MemoryIterate, GuardDamageIsCaughtPerBlock)
{
    RecordingHook hook;
    auto *p = static_cast<unsigned char *>(MemoryAllocate(5, "g.cpp", 5));
    for (int i = 5; i < 8; i++) {
        p[i] = 0xFF;  // rounding bytes: not guarded
    }
    hook.events.clear();
    // With a null callback the walk still checks the guards of each block, so the events are its
    // only visible result.
    MemoryIterate(nullptr, nullptr);
    EXPECT_TRUE(hook.events.empty());

    p[8] = 0xFF;  // first byte of the trailing guard
    MemoryIterate(nullptr, nullptr);
    ASSERT_EQ(hook.events.size(), 1u);
    EXPECT_EQ(hook.events[0].action, MEMORY_CORRUPTED_BLOCK);
    EXPECT_EQ(hook.events[0].pointer, p);
    // The trailing guard is whole again before the one in front is damaged, so the next event can
    // only come from the front guard.
    p[8] = 0xad;  // restore the guard's low byte

    p[-1] = 0;  // the pre-guard's high byte
    hook.events.clear();
    MemoryIterate(nullptr, nullptr);
    ASSERT_EQ(hook.events.size(), 1u) << "one report per block per pass";
    p[-1] = 0xde;
    hook.events.clear();
    MemoryIterate(nullptr, nullptr);
    EXPECT_TRUE(hook.events.empty());
    FX_FREE(p);
}

TEST(MemoryIterate, VisitsNewestFirst)
{
    void *a = FX_ALLOC(1);
    void *b = FX_ALLOC(2);
    void *c = FX_ALLOC(3);
    std::vector<void *> live = LiveNewestFirst();
    // Blocks made outside this test may be live as well, so the count has only a lower bound.
    // Being older, they come after these three.
    ASSERT_GE(live.size(), 3u);
    EXPECT_EQ(live[0], c);
    EXPECT_EQ(live[1], b);
    EXPECT_EQ(live[2], a);
    FX_FREE(b);
    live = LiveNewestFirst();
    EXPECT_EQ(live[0], c);
    EXPECT_EQ(live[1], a);
    FX_FREE(a);
    FX_FREE(c);
}

TEST(MemoryFreeAll, EmptiesTheRegistryAndAllocationGoesOn)
{
    // Runs in a child because MemoryFreeAll would also release blocks that the rest of the test
    // process still uses. The exit codes 1 to 3 tell the parent which step went wrong.
    ChildResult child = RunInChild([] {
        for (int i = 0; i < 100; i++) {
            FX_ALLOC(static_cast<size_t>(i));
        }
        MemoryHook(nullptr, nullptr);
        MemoryFreeAll();
        if (MemoryAllocated() != 0 || !LiveNewestFirst().empty()) {
            return 1;
        }
        void *p = FX_ALLOC(7);
        if (!p || MemoryAllocated() != 7 || LiveNewestFirst().size() != 1) {
            return 2;
        }
        FX_FREE(p);
        return MemoryRuntimeDestroy() ? 0 : 3;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

// The default hook's line is read by people and by scripts: check it byte for byte.
TEST(MemoryDefaultHook, WritesOneLineAndRaisesSigsegv)
{
    struct Case {
        const char *name;
        std::function<std::string()> provoke;  // returns the expected line
    } cases[] = {
        {"bad pointer, line 42",
         [] {
             MemoryFree(reinterpret_cast<void *>(0x1234), "src/X.cpp", 42);
             return std::string();
         }},
        {"bad pointer, negative line",
         [] {
             MemoryReallocate(reinterpret_cast<void *>(0xabc0), 4, "a/b.cpp", -1);
             return std::string();
         }},
        {"corrupted block",
         [] {
             auto *p = static_cast<unsigned char *>(MemoryAllocate(5, "src/C.cpp", 300));
             // The 5 bytes are rounded up to 8, so index 10 lies in the trailing guard that starts
             // at index 8. The walk on the next line is what finds the damage.
             p[10] = 7;
             MemoryIterate(nullptr, nullptr);
             return std::string();
         }},
    };
    std::string expected[] = {
        "Bad pointer: 0x1234 to 0x0 bytes at src/X.cpp:0x2a\n",
        "Bad pointer: 0xabc0 to 0x0 bytes at a/b.cpp:0xffffffffffffffff\n",
        "",  // depends on the block's address, built below
    };
    for (size_t i = 0; i < 3; i++) {
        ChildResult child = RunInChild([&] {
            // The process must die of the signal itself, not of a sanitizer's report of it.
            signal(SIGSEGV, SIG_DFL);
            cases[i].provoke();
            return 0;
        });
        EXPECT_EQ(child.signal, SIGSEGV) << cases[i].name;
        if (i < 2) {
            EXPECT_EQ(child.err, expected[i]) << cases[i].name;
        } else {
            const std::string prefix = "Corrupted block: 0x";
            const std::string suffix = " to 0x5 bytes at src/C.cpp:0x12c\n";
            // The lengths subtracted below are unsigned: for an output shorter than prefix and
            // suffix together they would wrap round to a huge count.
            ASSERT_GT(child.err.size(), prefix.size() + suffix.size()) << child.err;
            EXPECT_EQ(child.err.substr(0, prefix.size()), prefix);
            EXPECT_EQ(child.err.substr(child.err.size() - suffix.size()), suffix);
            std::string digits =
                child.err.substr(prefix.size(), child.err.size() - prefix.size() - suffix.size());
            EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << digits;
        }
    }
}

TEST(MemoryDefaultHook, IgnoresOrdinaryEvents)
{
    ChildResult child = RunInChild([] {
        void *p = FX_ALLOC(4);
        p = FX_REALLOC(p, 8);
        FX_FREE(p);
        return 0;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.err, "");
}

// Copies the bytes into a tracked block, since a dump starts from a record, and turns each
// callback into one line of text. A call with hex is a line of data. A call without it is the
// closing one, whose offset is the size of the block. Should that call come with chars after all,
// the added "!" makes the comparison fail.
std::vector<std::string> DumpLines(const void *bytes, size_t size)
{
    void *block = FX_ALLOC(size);
    memcpy(block, bytes, size);
    std::vector<std::string> lines;
    MemoryHexDump(
        MemoryInfoGet(block),
        [](uint64_t offset, const char *hex, const char *chars, void *context) {
            char line[128];
            if (hex) {
                snprintf(line, sizeof(line), "%04zx: %s | %s |", static_cast<size_t>(offset),
                         hex, chars);
            } else {
                snprintf(line, sizeof(line), "%04zx%s", static_cast<size_t>(offset),
                         chars ? "!" : "");
            }
            static_cast<std::vector<std::string> *>(context)->push_back(line);
        },
        &lines);
    FX_FREE(block);
    return lines;
}

TEST(MemoryHexDump, LinesAndPadding)
{
    // Each dump ends with a bare line holding the size in hexadecimal, so 17 bytes end in 0011 and
    // 20 bytes in 0014. A short last row is padded with blanks to the width of a full one, which
    // keeps the bars in line. Bytes from 0x20 to 0x7e are shown as they are and others as a dot.
    // The last case passes its length of 7 because its first byte is a zero.
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"empty block", "", {"0000"}},
        {"exactly 16 bytes",
         "0123456789abcdef",
         {"0000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 | 0123456789abcdef |", "0010"}},
        {"17 bytes",
         "0123456789abcdefg",
         {"0000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 | 0123456789abcdef |",
          "0010: 67                                              | g                |", "0011"}},
        {"A to T",
         "ABCDEFGHIJKLMNOPQRST",
         {"0000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 | ABCDEFGHIJKLMNOP |",
          "0010: 51 52 53 54                                     | QRST             |", "0014"}},
        {"unprintable bytes",
         std::string("\x00\x1f \x7e\x7f\x80\xff", 7),
         {"0000: 00 1f 20 7e 7f 80 ff                            | .. ~...          |", "0007"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DumpLines(c.bytes.data(), c.bytes.size()), c.lines) << c.name;
    }
}

TEST(MemoryHexDump, NullArgumentsDoNothing)
{
    MemoryHexDump(nullptr, [](uint64_t, const char *, const char *, void *) { FAIL(); }, nullptr);
    void *p = FX_ALLOC(4);
    MemoryHexDump(MemoryInfoGet(p), nullptr, nullptr);
    FX_FREE(p);
}

// Runs a program's worth of leaking in a child: only the blocks made there are live.
ChildResult LeakInChild(const std::string &directory, std::vector<std::string> args,
                        const std::function<void()> &leak)
{
    return RunInChild([&] {
        // The report goes into the working directory, so the child moves there first. The code 10
        // keeps a failed chdir apart from the results of the leak itself.
        if (chdir(directory.c_str()) != 0) {
            return 10;
        }
        // The child starts with a copy of the parent's registry. Emptying it first keeps blocks
        // inherited from the test process out of the report.
        MemoryFreeAll();
        leak();
        std::vector<char *> argv;
        for (std::string &arg : args) {
            argv.push_back(arg.data());
        }
        // As for main, argv ends with a null that the count leaves out. With no args at all the
        // count is 0 and this null is the only entry.
        argv.push_back(nullptr);
        GenerateMemoryReport(static_cast<int>(args.size()), argv.data());
        return 0;
    });
}

// Replaces the one part of a report that changes from run to run, so the rest can be compared as a
// whole. Each line is taken with its newline, and a last line without one ends at the end of the
// text. Calling rfind with position 0 only tests whether the line starts with "Date: ".
std::string StripDate(const std::string &report)
{
    std::string out;
    size_t at = 0;
    while (at < report.size()) {
        size_t end = report.find('\n', at);
        end = end == std::string::npos ? report.size() : end + 1;
        std::string line = report.substr(at, end - at);
        out += line.rfind("Date: ", 0) == 0 ? "Date: *\n" : line;
        at = end;
    }
    return out;
}

TEST(GenerateMemoryReport, ReportsLiveBlocksNewestFirst)
{
    TempDir dir;
    ChildResult child = LeakInChild(dir.Path(), {"./tool", "-x", "two words"}, [] {
        // Made first so that it is reported last: the report lists newer blocks before older ones.
        // Both addresses are printed on standard output, as the parent needs them for the expected
        // text.
        void *empty = MemoryAllocate(0, "src/Empty.cpp", 3);
        void *leak = MemoryAllocate(17, "src/Leak.cpp", 12);
        // Copies sixteen letters and the newline, without the terminator. The seventeenth byte
        // forces a second row in the dump, with 0a shown as a dot.
        memcpy(leak, "ABCDEFGHIJKLMNOP\n", 17);
        dprintf(1, "%p\n%p\n", leak, empty);
    });
    ASSERT_EQ(child.exitCode, 0) << child.err;
    size_t newline = child.out.find('\n');
    std::string leak = child.out.substr(0, newline);
    // The output is two addresses, each followed by a newline. For "0x10\n0x20\n" the length is 10
    // and the first newline is at 4, so 10 - 4 - 2 = 4 characters from position 5 give "0x20"
    // without its newline.
    std::string empty = child.out.substr(newline + 1, child.out.size() - newline - 2);
    std::string expected =
        "---------- Memory Report ----------\n"
        "Program: './tool' '-x' 'two words'\n"
        "Date: *\n"
        "Total Bytes: 17\n"
        "\n"
        "src/Leak.cpp:12: 17 bytes at " + leak + "\n"
        "0000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 | ABCDEFGHIJKLMNOP |\n"
        "0010: 0a                                              | .                |\n"
        "0011\n"
        "\n"
        "src/Empty.cpp:3: 0 bytes at " + empty + "\n"
        "0000\n"
        "\n";
    EXPECT_EQ(StripDate(ReadFile(dir.Join("tool-leaked.txt"))), expected);
}

TEST(GenerateMemoryReport, DamagedBlockStopsTheReportAfterTheNewerBlocks)
{
    TempDir dir;
    ChildResult child = LeakInChild(dir.Path(), {"damaged"}, [] {
        signal(SIGSEGV, SIG_DFL);
        auto *older = static_cast<unsigned char *>(MemoryAllocate(4, "src/Old.cpp", 1));
        // The 4 bytes are rounded up to 8, which puts the first guard byte at index 8. The report
        // meets the newer block first and this one second, so the signal comes after one complete
        // entry.
        older[8] = 0;  // its trailing guard
        MemoryAllocate(2, "src/New.cpp", 2);
    });
    EXPECT_EQ(child.signal, SIGSEGV);
    EXPECT_EQ(child.err.rfind("Corrupted block: 0x", 0), 0u) << child.err;
    std::string report = ReadFile(dir.Join("damaged-leaked.txt"));
    EXPECT_NE(report.find("src/New.cpp:2: 2 bytes at "), std::string::npos) << report;
    // The closing line of the 2-byte dump and the blank line after it must already be in the file,
    // although the process died before the report was finished.
    EXPECT_NE(report.find("0002\n\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("src/Old.cpp"), std::string::npos) << report;
}

TEST(GenerateMemoryReport, FileNamesAndAppending)
{
    TempDir dir;
    auto leak = [] { FX_ALLOC(3); };
    // The report is named after the last part of argv[0], with "-leaked.txt" added, so
    // "/usr/bin/tool" gives tool-leaked.txt. With no arguments the name is built from "program".
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *file;
    } cases[] = {
        {"started through a path", {"/usr/bin/tool"}, "tool-leaked.txt"},
        {"bare name", {"server", "--port"}, "server-leaked.txt"},
        {"no arguments", {}, "program-leaked.txt"},
    };
    for (const Case &c : cases) {
        ChildResult child = LeakInChild(dir.Path(), c.args, leak);
        ASSERT_EQ(child.exitCode, 0) << c.name;
        EXPECT_TRUE(fendralix::test::FileExists(dir.Join(c.file))) << c.name;
    }
    // The same program name as in the first case leads to the same file, which must now hold two
    // reports, the older one still at position 0.
    ChildResult again = LeakInChild(dir.Path(), {"/usr/bin/tool"}, leak);
    ASSERT_EQ(again.exitCode, 0);
    std::string twice = ReadFile(dir.Join("tool-leaked.txt"));
    size_t first = twice.find("---------- Memory Report ----------");
    EXPECT_EQ(first, 0u);
    EXPECT_NE(twice.find("---------- Memory Report ----------", first + 1), std::string::npos)
        << "a second run appends a second report";
}

TEST(GenerateMemoryReport, NothingLiveWritesNoFile)
{
    TempDir dir;
    ChildResult child = LeakInChild(dir.Path(), {"quiet"}, [] {});
    ASSERT_EQ(child.exitCode, 0);
    EXPECT_FALSE(fendralix::test::FileExists(dir.Join("quiet-leaked.txt")));
}

TEST(GenerateMemoryReport, MakesNoTrackedAllocation)
{
    TempDir dir;
    ChildResult child = RunInChild([&] {
        if (chdir(dir.Path().c_str()) != 0) {
            return 10;
        }
        void *leak = FX_ALLOC(4);
        // argv takes pointers to writable characters, so the name is an array rather than a
        // literal.
        char name[] = "chaos";
        char *argv[] = {name, nullptr};
        bool clean = true;
        fendralix::test::ExpectAllocationFailuresHandled([&] {
            GenerateMemoryReport(1, argv);
            return true;
        });
        // Failures recorded by googletest in the child stay in the child's memory. Turning them
        // into an exit code is how the parent gets to know of them.
        clean = !testing::Test::HasFailure();
        FX_FREE(leak);
        return clean ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
}

TEST(MemoryThreads, ConcurrentAllocationKeepsTheRegistryConsistent)
{
    size_t before = MemoryAllocated();
    constexpr int kThreads = 4;
    pthread_t threads[kThreads];
    for (pthread_t &thread : threads) {
        pthread_create(
            &thread, nullptr,
            [](void *) -> void * {
                // Slot s holds a block of s bytes, filled on one visit and released on the next.
                // As 2,000 rounds are 31 passes over 64 slots plus 16 more, slots 0 to 15 end
                // empty and the other 48 still hold a block, which the last loop releases.
                // Releasing the null slots does nothing. A thread that finds a wrong record
                // returns a non-null pointer, which the join below checks.
                void *held[64] = {};
                for (int round = 0; round < 2000; round++) {
                    int slot = round % 64;
                    if (held[slot]) {
                        MemoryInfo *info = MemoryInfoGet(held[slot]);
                        if (!info || MemoryInfoGetSize(info) != static_cast<size_t>(slot)) {
                            return reinterpret_cast<void *>(1);
                        }
                        held[slot] = FX_REALLOC(held[slot], static_cast<size_t>(slot));
                        FX_FREE(held[slot]);
                        held[slot] = nullptr;
                    } else {
                        held[slot] = FX_ALLOC(static_cast<size_t>(slot));
                    }
                }
                for (void *p : held) {
                    FX_FREE(p);
                }
                return nullptr;
            },
            nullptr);
    }
    for (pthread_t thread : threads) {
        void *result;
        pthread_join(thread, &result);
        EXPECT_EQ(result, nullptr);
    }
    EXPECT_EQ(MemoryAllocated(), before);
}


// Every size the pages serve, and the first ones past them, at both ends of each size class:
// zero-filled, aligned, recognised, with the trailing guard right after the rounded size.
TEST(MemoryAllocate, EverySizeClassIsZeroFilledGuardedAndRecognised)
{
    RecordingHook hook;
    std::vector<size_t> sizes;
    // Takes each size from 0 to 1,100 and then every 61st, 1,161, 1,222 and so on up to 20,000,
    // which keeps the number of blocks moderate.
    for (size_t size = 0; size <= 20000; size += size < 1100 ? 1 : 61) {
        sizes.push_back(size);
    }
    std::vector<unsigned char *> blocks;
    for (size_t size : sizes) {
        auto *bytes = static_cast<unsigned char *>(MemoryAllocate(size, "class.cpp", 1));
        ASSERT_NE(bytes, nullptr) << size;
        ASSERT_EQ(reinterpret_cast<uintptr_t>(bytes) % 16, 0u) << size;
        for (size_t i = 0; i < size; i++) {
            ASSERT_EQ(bytes[i], 0) << "byte " << i << " of " << size;
        }
        memset(bytes, 0x5A, size);
        blocks.push_back(bytes);
    }
    for (size_t i = 0; i < sizes.size(); i++) {
        ASSERT_EQ(MemoryInfoGetSize(MemoryInfoGet(blocks[i])), sizes[i]);
        // An address 16 bytes further on has the same alignment as a real user pointer, so it
        // cannot be turned down for its alignment alone.
        EXPECT_EQ(MemoryInfoGet(blocks[i] + 16), nullptr) << sizes[i];
    }
    hook.events.clear();
    MemoryIterate(nullptr, nullptr);
    EXPECT_TRUE(hook.events.empty());
    // Damage the first guard byte past each rounded size: one report per block.
    for (size_t i = 0; i < sizes.size(); i++) {
        // (size + 7) / 8 * 8 is the rounded size: 5 gives 8, 8 stays 8 and 9 gives 16. Flipping a
        // bit changes the guard byte whatever its value, and flipping it again in the loop below
        // restores it, so the releases raise no further reports.
        blocks[i][(sizes[i] + 7) / 8 * 8] ^= 1;
    }
    MemoryIterate(nullptr, nullptr);
    EXPECT_EQ(hook.events.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); i++) {
        blocks[i][(sizes[i] + 7) / 8 * 8] ^= 1;
        MemoryFree(blocks[i], "class.cpp", 2);
    }
    // The first half of the list comes from the walk, one report per block. The second half comes
    // from the releases, which follow the order of sizes, so entry sizes.size() + i belongs to
    // block i.
    ASSERT_EQ(hook.events.size(), 2 * sizes.size());
    for (size_t i = 0; i < sizes.size(); i++) {
        EXPECT_EQ(hook.events[i].action, MEMORY_CORRUPTED_BLOCK);
        EXPECT_EQ(hook.events[sizes.size() + i].action, MEMORY_FREE);
        EXPECT_EQ(hook.events[sizes.size() + i].size, sizes[i]);
    }
}

TEST(MemoryAllocate, NamesPassedFromBuffersStayAsTheyWere)
{
    // One buffer serves all the names and is wiped before they are read back. The records can only
    // show the right names if they do not point into the caller's memory.
    char buffer[512];
    strcpy(buffer, "first.cpp");
    void *first = MemoryAllocate(1, buffer, 1);
    strcpy(buffer, "second.cpp");
    void *second = MemoryAllocate(1, buffer, 2);
    std::string longName(300, 'n');
    strcpy(buffer, longName.c_str());
    void *cut = MemoryAllocate(1, buffer, 3);
    memset(buffer, 0, sizeof(buffer));
    EXPECT_STREQ(MemoryInfoGetFile(MemoryInfoGet(first)), "first.cpp");
    EXPECT_STREQ(MemoryInfoGetFile(MemoryInfoGet(second)), "second.cpp");
    EXPECT_EQ(MemoryInfoGetFile(MemoryInfoGet(cut)), std::string(255, 'n'));
    void *unnamed = MemoryAllocate(1, nullptr, 4);
    EXPECT_STREQ(MemoryInfoGetFile(MemoryInfoGet(unnamed)), "");
    for (void *block : {first, second, cut, unnamed}) {
        FX_FREE(block);
    }
}

TEST(MemoryReallocate, KeepsContentsAcrossSizeClassesAndIntoLargeBlocks)
{
    struct Case {
        size_t from;
        size_t to;
    } cases[] = {
        {8, 12},        // the same slot
        {100, 40},      // shrinks within its slot
        {16, 900},      // another class
        {900, 16},      // shrinks to a smaller class
        {1000, 30000},  // small to large
        {30000, 70000}, // large to large
        {30000, 8},     // large shrinks
        {0, 5000},
    };
    for (const Case &c : cases) {
        auto *block = static_cast<unsigned char *>(FX_ALLOC(c.from));
        for (size_t i = 0; i < c.from; i++) {
            // The pattern starts with 1 rather than 0, so a new zero-filled block whose contents
            // were not copied cannot pass for the old one.
            block[i] = static_cast<unsigned char>(i * 7 + 1);
        }
        // A block made in between: the resized one comes first in the walk only if resizing makes
        // it the newest.
        void *other = FX_ALLOC(3);
        auto *moved = static_cast<unsigned char *>(FX_REALLOC(block, c.to));
        ASSERT_NE(moved, nullptr) << c.from << " to " << c.to;
        for (size_t i = 0; i < std::min(c.from, c.to); i++) {
            ASSERT_EQ(moved[i], static_cast<unsigned char>(i * 7 + 1)) << c.from << " to " << c.to;
        }
        MemoryInfo *info = MemoryInfoGet(moved);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(MemoryInfoGetSize(info), c.to);
        EXPECT_EQ(LiveNewestFirst().front(), moved) << "the resized block is the newest";
        // A resize may stay in place, and then the old address is still the live block. It must be
        // forgotten only when the block has moved.
        if (moved != block) {
            EXPECT_EQ(MemoryInfoGet(block), nullptr) << c.from << " to " << c.to;
        }
        RecordingHook hook;
        // Fills the block to its new size. After growth this would overwrite a guard left at the
        // old end, and after shrinking the walk would find no valid guard at the new end.
        memset(moved, 0xEE, c.to);
        MemoryIterate(nullptr, nullptr);
        EXPECT_TRUE(hook.events.empty()) << "the guard follows the new size";
        FX_FREE(moved);
        FX_FREE(other);
    }
}

// Blocks made on one thread and released on another, by threads that end and hand their
// heaps on: the totals, recognition and the walk stay exact throughout.
TEST(MemoryThreads, BlocksReleasedByOtherThreadsAndHeapsOfEndedThreads)
{
    size_t before = MemoryAllocated();
    constexpr int kRounds = 6;
    constexpr size_t kBlocks = 3000;
    std::vector<void *> made(kBlocks);
    for (int round = 0; round < kRounds; round++) {
        // A thread makes the blocks and ends; this one releases every other one of them.
        pthread_t thread;
        pthread_create(
            &thread, nullptr,
            [](void *context) -> void * {
                auto &blocks = *static_cast<std::vector<void *> *>(context);
                for (size_t i = 0; i < blocks.size(); i++) {
                    blocks[i] = FX_ALLOC(16 + i % 200);
                }
                return nullptr;
            },
            &made);
        pthread_join(thread, nullptr);
        size_t expected = before;
        for (size_t i = 0; i < kBlocks; i++) {
            ASSERT_NE(MemoryInfoGet(made[i]), nullptr);
            expected += 16 + i % 200;
        }
        // The thread that made the blocks has ended, but its allocations still count. Each round
        // therefore expects the sum of all 3,000 sizes, which run from 16 to 215, and takes off
        // those this thread releases.
        EXPECT_EQ(MemoryAllocated(), expected);
        for (size_t i = 0; i < kBlocks; i += 2) {
            FX_FREE(made[i]);
            expected -= 16 + i % 200;
        }
        EXPECT_EQ(MemoryAllocated(), expected);
        // Nothing has been allocated since the releases, so a released address cannot have been
        // given to a new block and be recognised for that reason.
        for (size_t i = 0; i < kBlocks; i++) {
            EXPECT_EQ(MemoryInfoGet(made[i]) != nullptr, i % 2 == 1) << i;
        }
        // Another thread, likely with the ended one's heap, releases the rest and makes and
        // releases more.
        pthread_create(
            &thread, nullptr,
            [](void *context) -> void * {
                // Releases the odd entries first, the only ones still live. After that the vector
                // is free to hold three more batches, each made and released by this thread.
                auto &blocks = *static_cast<std::vector<void *> *>(context);
                for (size_t i = 1; i < blocks.size(); i += 2) {
                    FX_FREE(blocks[i]);
                }
                for (int again = 0; again < 3; again++) {
                    for (size_t i = 0; i < blocks.size(); i++) {
                        blocks[i] = FX_ALLOC(i % 300);
                    }
                    for (void *block : blocks) {
                        FX_FREE(block);
                    }
                }
                return nullptr;
            },
            &made);
        pthread_join(thread, nullptr);
        EXPECT_EQ(MemoryAllocated(), before);
    }
}

// The order of the walk follows what happened before what, across threads too.
TEST(MemoryIterate, NewestFirstAcrossThreads)
{
    // Joining each thread before going on puts the four operations in a fixed order: first is
    // made, then second, then third, and then first is reallocated. The walk must therefore give
    // first, third, second.
    void *first = FX_ALLOC(1);
    void *second = nullptr;
    pthread_t thread;
    pthread_create(
        &thread, nullptr,
        [](void *context) -> void * {
            *static_cast<void **>(context) = FX_ALLOC(2);
            return nullptr;
        },
        &second);
    pthread_join(thread, nullptr);
    void *third = FX_ALLOC(3);
    pthread_create(
        &thread, nullptr,
        [](void *context) -> void * {
            auto **block = static_cast<void **>(context);
            *block = FX_REALLOC(*block, 4);
            return nullptr;
        },
        &first);
    pthread_join(thread, nullptr);
    std::vector<void *> live = LiveNewestFirst();
    ASSERT_GE(live.size(), 3u);
    EXPECT_EQ(live[0], first) << "reallocated last, on another thread";
    EXPECT_EQ(live[1], third);
    EXPECT_EQ(live[2], second);
    for (void *block : {first, second, third}) {
        FX_FREE(block);
    }
}

// Threads that each run step over and over, then finish once, until the scope ends.
class Churn {
public:
    Churn(int count, void (*step)(void *), void *context = nullptr,
          void (*finish)() = nullptr)
        : step_(step), finish_(finish), context_(context), threads_(static_cast<size_t>(count))
    {
        // The threads start in the body, when the stop flag and the function pointers are
        // initialised, because Run reads them straight away.
        for (pthread_t &thread : threads_) {
            pthread_create(&thread, nullptr, Run, this);
        }
    }
    ~Churn() { Stop(); }
    // The running threads hold the address of this object, so it must be neither copied nor
    // replaced.
    Churn(const Churn &) = delete;
    Churn &operator=(const Churn &) = delete;

    // Each thread completes the step it is in, runs finish if there is one, and is then joined.
    // Clearing the list makes a second call harmless, so a test may stop the threads early and
    // leave the destructor with nothing to join.
    void Stop()
    {
        stop_ = true;
        for (pthread_t thread : threads_) {
            pthread_join(thread, nullptr);
        }
        threads_.clear();
    }

private:
    static void *Run(void *self)
    {
        auto *churn = static_cast<Churn *>(self);
        while (!churn->stop_.load()) {
            churn->step_(churn->context_);
        }
        if (churn->finish_) {
            churn->finish_();
        }
        return nullptr;
    }

    void (*step_)(void *);
    void (*finish_)();
    void *context_;
    std::atomic<bool> stop_{false};
    std::vector<pthread_t> threads_;
};

void AllocateAndRelease(void *) { FX_FREE(FX_ALLOC(48)); }

// Each thread holds blocks whose sizes add up to a multiple of 1,000.
thread_local void *held[32];
thread_local unsigned heldRound;

void ReplaceAHeldBlock(void *)
{
    // The counter may wrap without upsetting the order of the slots, because the range of unsigned
    // is a multiple of 32. On a thread's first pass the slots are null and the release does
    // nothing.
    unsigned slot = heldRound++ % 32;
    FX_FREE(held[slot]);
    held[slot] = FX_ALLOC(1000);
}

// Has to run on the thread that owns the blocks, since each thread sees only its own slots. Churn
// calls it there as the finish step, after the last replacement.
void ReleaseHeldBlocks()
{
    for (void *&block : held) {
        FX_FREE(block);
        block = nullptr;
    }
}

// Totals and walks stop every other thread for their length: taken while threads allocate
// and release at full speed, they always describe a registry that could have existed.
TEST(MemoryThreads, WalksAndTotalsWhileOthersAllocate)
{
    size_t before = MemoryAllocated();
    Churn churn(4, ReplaceAHeldBlock, nullptr, ReleaseHeldBlocks);
    for (int i = 0; i < 200; i++) {
        size_t total = MemoryAllocated();
        // Each release or allocation by the threads moves the total by exactly 1,000, so a
        // consistent snapshot lies a multiple of 1,000 above before, at most 4 * 32 * 1,000 bytes.
        // The base is subtracted because blocks from elsewhere need not add up to a round number.
        ASSERT_EQ((total - before) % 1000, 0u) << total;
        size_t walked = 0;
        MemoryIterate([](MemoryInfo *info, void *context) {
            *static_cast<size_t *>(context) += MemoryInfoGetSize(info);
        },
                      &walked);
        ASSERT_EQ((walked - before) % 1000, 0u) << walked;
    }
    // Joins the threads after each has released what it held, so the total must be back where it
    // began.
    churn.Stop();
    EXPECT_EQ(MemoryAllocated(), before);
}

// Allocating and releasing leave errno alone even when they wait for the registry's lock
// (a walk stops the world meanwhile): callers release what a failed call made before they
// look at its errno.
TEST(MemoryThreads, AllocationsThatWaitForTheLockLeaveErrnoAlone)
{
    std::atomic<bool> stop{false};
    std::atomic<int> changed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            while (!stop) {
                // Set anew in each round to a value that allocating has no reason to produce, so a
                // change made in between shows. errno belongs to each thread, so the four do not
                // disturb one another.
                errno = EMSGSIZE;
                void *block = FX_ALLOC(64);
                FX_FREE(block);
                changed += errno != EMSGSIZE;
            }
        });
    }
    // The walks are there for the contention they cause: while one runs, the other threads have to
    // wait in the middle of allocating or releasing.
    for (int i = 0; i < 2000; i++) {
        size_t walked = 0;
        MemoryIterate([](MemoryInfo *, void *context) { ++*static_cast<size_t *>(context); },
                      &walked);
    }
    stop = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(changed.load(), 0);
}

// A hook installed while other threads allocate hears every operation that follows.
TEST(MemoryThreads, AHookInstalledWhileOthersAllocateHearsWhatFollows)
{
    // Static because the callbacks are plain function pointers: they can use these without
    // capturing anything.
    static std::atomic<long> balance{0};
    static std::atomic<bool> hooked{false};
    static std::atomic<long> heard{0};
    constexpr int kThreads = 4;
    Churn churn(kThreads, [](void *) {
        // A pair begun after the hook was in place is heard of whole.
        bool after = hooked.load();
        FX_FREE(FX_ALLOC(24));
        if (after) {
            heard++;
        }
    });
    MemoryHook(
        [](MemoryAction action, MemoryInfo *, void *) {
            // Adds one for an allocation and takes one off for a release, so a pair heard in full
            // leaves the balance as it was. If many single halves went unheard, it would drift far
            // from 0.
            balance += action == MEMORY_ALLOCATE ? 1 : action == MEMORY_FREE ? -1 : 0;
        },
        nullptr);
    hooked = true;
    // Waits for 20,000 pairs that began after the hook was in place, which gives a lost event
    // plenty of chances to show.
    while (heard.load() < 20000) {
    }
    MemoryHook(MemoryDefaultHook, nullptr);
    // The hook is taken out while the threads still run, which tests that switch as well. The
    // balance is read only after they are joined, when nothing can change it any more.
    churn.Stop();
    // Pairs cut by the switches in either direction leave at most one event per thread
    // unmatched.
    EXPECT_LE(std::labs(balance.load()), kThreads);
}

TEST(MemoryThreads, AForkWhileOthersAllocateLeavesAWorkingChild)
{
    Churn churn(3, AllocateAndRelease);
    // Forks repeatedly so that the moment of the fork falls at different points of the other
    // threads' allocations.
    for (int i = 0; i < 20; i++) {
        ChildResult child = RunInChild([] {
            // What the child may do after a fork of a process with threads (no thread of its
            // own, nothing from the system allocator): its tracked memory works, walks
            // included.
            size_t before = MemoryAllocated();
            void *block = FX_ALLOC(10);
            FX_FREE(FX_ALLOC(100));
            static void *newest;
            newest = nullptr;
            MemoryIterate(
                [](MemoryInfo *info, void *) {
                    // The walk goes from newest to oldest, so the first pointer seen is the newest
                    // block. The pair of calls before it left nothing live, so this has to be the
                    // 10-byte block.
                    if (!newest) {
                        newest = MemoryInfoGetPointer(info);
                    }
                },
                nullptr);
            bool ok = MemoryAllocated() == before + 10 && newest == block;
            FX_FREE(block);
            return ok && MemoryAllocated() == before ? 0 : 1;
        });
        ASSERT_EQ(child.exitCode, 0) << child.err;
    }
}

// ---------------------------------------------------------------------------------------
// Giving memory back

// Shortens the reclaim delay for the length of a scope.
class ReclaimDelay {
public:
    // The setter returns the delay that was in force, which the destructor puts back, so nested
    // scopes undo one another in order.
    explicit ReclaimDelay(uint64_t millis)
        : old_(fendralix::internal::MemorySetReclaimDelay(millis))
    {
    }
    ~ReclaimDelay() { fendralix::internal::MemorySetReclaimDelay(old_); }
    ReclaimDelay(const ReclaimDelay &) = delete;
    ReclaimDelay &operator=(const ReclaimDelay &) = delete;

private:
    uint64_t old_;
};

// Whether condition comes to hold within a generous bound: giving back is timed behaviour.
bool Eventually(const std::function<bool()> &condition, int timeoutMillis = 30000)
{
    // Checks the condition before the clock, so one that already holds returns at once, and then
    // polls every 2 ms. The steady clock keeps a change of the system time from cutting the wait
    // short or drawing it out.
    auto start = std::chrono::steady_clock::now();
    while (!condition()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeoutMillis)) {
            return false;
        }
        usleep(2000);
    }
    return true;
}

// The thread sanitizer keeps shadow memory for what the process touched, which does not shrink
// when our memory goes back: there, only our own pages (through mincore) tell.
#if defined(__SANITIZE_THREAD__)
constexpr bool kProcessResidentIsOurs = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The checks are nested because a preprocessor without __has_feature could not parse a use of it,
// even behind a defined() in the same condition.
constexpr bool kProcessResidentIsOurs = false;
#else
constexpr bool kProcessResidentIsOurs = true;
#endif
#else
constexpr bool kProcessResidentIsOurs = true;
#endif

// The first two fields of statm are the total and the resident size, both counted in system pages,
// hence the multiplication.
size_t ResidentBytes()
{
    std::string statm = ReadFile("/proc/self/statm");
    unsigned long size = 0;
    unsigned long resident = 0;
    sscanf(statm.c_str(), "%lu %lu", &size, &resident);
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The allocator's pages that blocks lie in, and how many of them hold resident memory.
class Pages {
public:
    // Masking with size - 1 finds the start of a page and needs the page size to be a power of
    // two: with 0x10000, the address 0x12345678 gives 0x12340000. Sorting first lets unique drop
    // the repeats from blocks that share a page. Only addresses are used, so the blocks may be
    // released afterwards.
    explicit Pages(const std::vector<void *> &blocks)
    {
        uintptr_t size = fendralix::internal::MemoryPageBytes();
        for (void *block : blocks) {
            starts_.push_back(reinterpret_cast<uintptr_t>(block) & ~(size - 1));
        }
        std::sort(starts_.begin(), starts_.end());
        starts_.erase(std::unique(starts_.begin(), starts_.end()), starts_.end());
    }

    size_t Count() const { return starts_.size(); }

    size_t Resident() const
    {
        size_t size = fendralix::internal::MemoryPageBytes();
        size_t systemPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> vector(size / systemPage);
        size_t resident = 0;
        for (uintptr_t start : starts_) {
            // mincore fills in one byte per system page, whose lowest bit says whether that page
            // is resident. A single resident system page makes the whole allocator page count. The
            // call fails for a range that is no longer mapped, which therefore counts as not
            // resident.
            if (mincore(reinterpret_cast<void *>(start), size, vector.data()) != 0) {
                continue;
            }
            resident += std::any_of(vector.begin(), vector.end(),
                                    [](unsigned char in) { return in & 1; });
        }
        return resident;
    }

private:
    std::vector<uintptr_t> starts_;
};

// A thread of its own that runs what it is given, one task at a time, and waits in between:
// a worker that goes idle after each task, until it is ended.
class Worker {
public:
    Worker() : thread_([this] { Loop(); }) {}
    ~Worker() { End(); }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Runs task on the worker and returns when it is done.
    void Run(std::function<void()> task)
    {
        // The wait gives up the mutex, so that Loop can take the task. Loop empties task_ when the
        // task is done, and that is the signal to return. An empty function would count as done at
        // once. Calls must come from one thread at a time and before End, since nothing clears
        // task_ once the thread has gone.
        std::unique_lock<std::mutex> lock(mutex_);
        task_ = std::move(task);
        changed_.notify_all();
        changed_.wait(lock, [this] { return !task_; });
    }

    // Ends the thread; its heap is handed on.
    void End()
    {
        // After the first join the thread is no longer joinable, so the destructor may follow an
        // explicit End.
        if (thread_.joinable()) {
            {
                // The inner block gives up the mutex before the join. Loop needs it to wake up and
                // see ending_, so joining while holding it would deadlock.
                std::lock_guard<std::mutex> lock(mutex_);
                ending_ = true;
                changed_.notify_all();
            }
            thread_.join();
        }
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return task_ || ending_; });
            // Reached without a task only when ending_ is set. A task that is still waiting is run
            // first.
            if (!task_) {
                return;
            }
            // The task runs with the mutex held, so Run cannot return before it is finished, and
            // what it wrote is visible to the caller. It must not call Run or End on its own
            // worker, which would block for ever.
            task_();
            task_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> task_;
    bool ending_ = false;
    // Declared last so that the mutex, the condition variable and the flag exist before the thread
    // starts to use them in Loop.
    std::thread thread_;
};

constexpr size_t kBurstBlocks = 8192;
constexpr size_t kBurstBlockSize = 4000;  // 32 MB in all

// Makes a burst of blocks, each filled with fill.
std::vector<void *> MakeBurst(unsigned char fill)
{
    std::vector<void *> blocks(kBurstBlocks);
    for (void *&block : blocks) {
        block = FX_ALLOC(kBurstBlockSize);
        // Writing is what makes the pages resident, because fresh memory from the system takes up
        // no room until touched. It also leaves bytes behind that would show in a later block if
        // they were not cleared.
        memset(block, fill, kBurstBlockSize);
    }
    return blocks;
}

void ReleaseAll(const std::vector<void *> &blocks)
{
    for (void *block : blocks) {
        FX_FREE(block);
    }
}

// A burst on a worker, released however the case says, comes back to the system within a
// bounded time, with no call from the application: all of it but the worker's reserve, or all
// of it when the worker has ended.
TEST(MemoryReclaim, ABurstGoesBackAndAnIdleHeapKeepsItsReserve)
{
    ReclaimDelay delay(20);
    enum class End { kWorkerReleasesAndIdles, kWorkerReleasesAndEnds, kOtherThreadReleases };
    struct Case {
        const char *name;
        End end;
    } cases[] = {
        {"the worker releases its blocks and waits", End::kWorkerReleasesAndIdles},
        {"the worker releases its blocks and ends", End::kWorkerReleasesAndEnds},
        {"another thread releases them while the worker waits", End::kOtherThreadReleases},
    };
    size_t reserve = fendralix::internal::MemoryReservePages();
    for (const Case &c : cases) {
        size_t before = ResidentBytes();
        Worker worker;
        std::vector<void *> blocks;
        worker.Run([&] { blocks = MakeBurst(0xAB); });
        Pages pages(blocks);
        size_t burst = kBurstBlocks * kBurstBlockSize;
        // Confirms the starting point: without it, pages that were never resident would look as if
        // they had been given back.
        ASSERT_EQ(pages.Resident(), pages.Count()) << c.name;
        if (c.end == End::kOtherThreadReleases) {
            // The second worker lives only in this block, so it has ended before the pages are
            // looked at, while the one that made the blocks goes on waiting.
            Worker other;
            other.Run([&] { ReleaseAll(blocks); });
        } else {
            worker.Run([&] { ReleaseAll(blocks); });
        }
        if (c.end == End::kWorkerReleasesAndEnds) {
            worker.End();
        }
        size_t kept = c.end == End::kWorkerReleasesAndEnds ? 0 : reserve;
        EXPECT_TRUE(Eventually([&] { return pages.Resident() <= kept; }))
            << c.name << ": " << pages.Resident() << " of " << pages.Count() << " pages";
        // The wait above accepts anything up to the limit. This asks for the exact number, so a
        // heap that kept less than its reserve fails as well.
        EXPECT_EQ(pages.Resident(), kept) << c.name;
        if (kProcessResidentIsOurs) {
            // The second measure covers the process as a whole and allows a tenth of the burst,
            // about 3.3 million bytes, for whatever else stays resident.
            EXPECT_TRUE(Eventually([&] { return ResidentBytes() <= before + burst / 10; }))
                << c.name << ": " << (ResidentBytes() - before) / 1024 << " KiB kept";
        }
    }
}

// Pages that changed hands or went back to the system serve blocks that start zero-filled,
// hold what is written to them and are recognised, whichever heap takes them.
TEST(MemoryReclaim, BlocksMadeFromReclaimedPagesAreZeroedAndUsable)
{
    // A delay of 3,600,000 ms is an hour, so in the first case the pages are still resident when
    // they are used again. In the second the test waits until they have gone back.
    struct Case {
        const char *name;
        uint64_t delay;
        bool waitUntilGivenBack;
    } cases[] = {
        {"pages still resident, shared by the worker", 3600 * 1000, false},
        {"pages whose memory went back to the system", 20, true},
    };
    for (const Case &c : cases) {
        ReclaimDelay delay(c.delay);
        Worker worker;
        std::vector<void *> blocks;
        worker.Run([&] { blocks = MakeBurst(0xAB); });
        Pages pages(blocks);
        worker.Run([&] { ReleaseAll(blocks); });
        if (c.waitUntilGivenBack) {
            ASSERT_TRUE(Eventually([&] {
                return pages.Resident() <= fendralix::internal::MemoryReservePages();
            })) << c.name << ": " << pages.Resident() << " of " << pages.Count() << " pages";
        }
        // Both the worker and this thread take pages again.
        std::vector<void *> again;
        // The worker and this thread both add to again, but never at the same time, since Run
        // returns only when the task is done.
        worker.Run([&] {
            for (size_t i = 0; i < kBurstBlocks / 2; i++) {
                again.push_back(FX_ALLOC(kBurstBlockSize));
            }
        });
        for (size_t i = 0; i < kBurstBlocks / 2; i++) {
            // Sizes from 3,937 to 4,000 put the end of the block, and so its guard, at varying
            // places in pages used before.
            again.push_back(FX_ALLOC(kBurstBlockSize - i % 64));
        }
        for (size_t i = 0; i < again.size(); i++) {
            auto *bytes = static_cast<unsigned char *>(again[i]);
            ASSERT_NE(bytes, nullptr) << c.name;
            size_t size = MemoryInfoGetSize(MemoryInfoGet(bytes));
            ASSERT_TRUE(std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; }))
                << c.name << ": block " << i;
            // Fills the block with the low byte of its index, so block 300 holds 44. Neighbours
            // get different values, so a block that overlaps another is found when the contents
            // are read back below.
            memset(bytes, static_cast<int>(i), size);
        }
        RecordingHook hook;
        MemoryIterate(nullptr, nullptr);
        EXPECT_TRUE(hook.events.empty()) << c.name << ": every guard holds";
        for (size_t i = 0; i < again.size(); i++) {
            auto *bytes = static_cast<unsigned char *>(again[i]);
            size_t size = MemoryInfoGetSize(MemoryInfoGet(bytes));
            ASSERT_TRUE(std::all_of(bytes, bytes + size,
                                    [i](unsigned char b) { return b == static_cast<unsigned char>(i); }))
                << c.name << ": block " << i;
            FX_FREE(bytes);
        }
    }
}

// Other threads release the blocks of a heap that waits between batches, while the reclaimer
// tidies it over and over: every block stays recognised and keeps what was written to it
// until it is released, new blocks start zero-filled, and the heap's pages come back.
TEST(MemoryReclaim, RemoteReleasesIntoAHeapBeingTidied)
{
    ReclaimDelay delay(1);
    constexpr int kBatches = 30;
    constexpr size_t kPerBatch = 6000;
    constexpr int kReleasers = 3;
    std::atomic<size_t> damaged{0};
    size_t before = MemoryAllocated();
    Worker producer;
    std::vector<void *> everything;
    for (int batch = 0; batch < kBatches; batch++) {
        std::vector<void *> blocks(kPerBatch);
        producer.Run([&] {
            for (size_t i = 0; i < kPerBatch; i++) {
                // Sizes run from 16 to 2,015 and shift by one with each batch, so pages of many
                // kinds are in play.
                size_t size = 16 + (i * 37 + static_cast<size_t>(batch)) % 2000;
                auto *bytes = static_cast<unsigned char *>(FX_ALLOC(size));
                if (!std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; })) {
                    damaged++;
                }
                // The fill is the low byte of the size, 300 giving 0x2c. A releaser can thus work
                // out the expected contents from the record alone.
                memset(bytes, static_cast<int>(size & 0xff), size);
                blocks[i] = bytes;
            }
        });
        // Kept for their addresses only: at the end they tell which pages to watch, long after the
        // blocks themselves are gone.
        everything.insert(everything.end(), blocks.begin(), blocks.end());
        // The producer waits while the releasers work: it is idle, and tidied meanwhile.
        std::vector<std::thread> releasers;
        for (int r = 0; r < kReleasers; r++) {
            releasers.emplace_back([&, r] {
                // Releaser r takes the blocks r, r + 3, r + 6 and so on, so each block is released
                // once, 2,000 by each thread, while the three work side by side in the same pages.
                for (size_t i = static_cast<size_t>(r); i < kPerBatch; i += kReleasers) {
                    auto *bytes = static_cast<unsigned char *>(blocks[i]);
                    MemoryInfo *info = MemoryInfoGet(bytes);
                    size_t size = MemoryInfoGetSize(info);
                    // The size was read before this null check, which works because a null record
                    // gives size 0.
                    if (!info || !std::all_of(bytes, bytes + size, [size](unsigned char b) {
                            return b == static_cast<unsigned char>(size & 0xff);
                        })) {
                        damaged++;
                    }
                    FX_FREE(bytes);
                }
            });
        }
        for (std::thread &releaser : releasers) {
            releaser.join();
        }
        ASSERT_EQ(MemoryAllocated(), before) << "batch " << batch;
    }
    EXPECT_EQ(damaged.load(), 0u);
    Pages pages(everything);
    EXPECT_TRUE(Eventually([&] {
        return pages.Resident() <= fendralix::internal::MemoryReservePages();
    })) << pages.Resident() << " of " << pages.Count() << " pages";
}

// The reclaimer steps aside for a fork and works again in the parent afterwards; a child that
// starts a thread of its own gets a reclaimer that gives its bursts back too.
TEST(MemoryReclaim, AForkKeepsTheParentsReclaimerAndTheChildGetsOne)
{
    ReclaimDelay delay(20);
    ChildResult child = RunInChild([] {
        bool returned = false;
        std::thread worker([&] {
            std::vector<void *> blocks = MakeBurst(0x11);
            Pages pages(blocks);
            ReleaseAll(blocks);
            // The wait takes place on the thread that made the burst, so its heap is idle but not
            // ended. That is why up to a reserve of pages may stay resident.
            returned = Eventually([&] {
                return pages.Resident() <= fendralix::internal::MemoryReservePages();
            });
        });
        worker.join();
        return returned ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    // The parent's works again after the fork.
    Worker worker;
    std::vector<void *> blocks;
    worker.Run([&] { blocks = MakeBurst(0x22); });
    Pages pages(blocks);
    worker.Run([&] { ReleaseAll(blocks); });
    EXPECT_TRUE(Eventually([&] {
        return pages.Resident() <= fendralix::internal::MemoryReservePages();
    })) << pages.Resident() << " of " << pages.Count() << " pages";
}

// A large block has a mapping of its own: released, its memory goes back at once, but for a
// few recent ones kept for the next large blocks, which go back after the delay. A block made
// from a kept mapping starts zero-filled.
TEST(MemoryReclaim, LargeBlocksGoBackWhenReleased)
{
    ReclaimDelay delay(20);
    constexpr size_t kBlocks = 64;
    constexpr size_t kSize = size_t{1} << 20;
    size_t before = ResidentBytes();
    std::vector<void *> blocks(kBlocks);
    for (void *&block : blocks) {
        block = FX_ALLOC(kSize);
        memset(block, 0xCD, kSize);
    }
    ReleaseAll(blocks);
    if (kProcessResidentIsOurs) {
        // The blocks come to 64 MiB, of which about 21 MiB may still be resident right after the
        // release, to leave room for the mappings that are kept.
        EXPECT_LE(ResidentBytes(), before + kBlocks * kSize / 3) << "most of it at once";
    }
    for (int round = 0; round < 3; round++) {
        // Asks for 1 MiB and then for 100 and 200 bytes less, close enough to the earlier sizes
        // for a kept mapping to serve.
        auto *bytes = static_cast<unsigned char *>(FX_ALLOC(kSize - 100 * static_cast<size_t>(round)));
        ASSERT_NE(bytes, nullptr);
        size_t size = MemoryInfoGetSize(MemoryInfoGet(bytes));
        EXPECT_TRUE(std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; }))
            << round;
        // Leaves the mapping dirty, so that the next round finds zeros only if the memory is
        // cleared or fresh.
        memset(bytes, 0xEF, size);
        FX_FREE(bytes);
    }
    if (kProcessResidentIsOurs) {
        EXPECT_TRUE(Eventually([&] { return ResidentBytes() <= before + kBlocks * kSize / 10; }))
            << (ResidentBytes() - before) / 1024 << " KiB kept";
    }
}

}  // namespace
