// The test programs' main: starts the tracked allocator and fails every test that leaves
// tracked blocks behind.
#include <Fendralix/Fendralix.h>
#include <gtest/gtest.h>

#include "internal/MemoryTesting.hpp"

#include <cstdio>

namespace {

class LeakListener : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo &) override
    {
        bytes_ = MemoryAllocated();
        blocks_ = fendralix::internal::MemoryLiveBlocks();
    }

    void OnTestEnd(const testing::TestInfo &) override
    {
        size_t bytes = MemoryAllocated();
        size_t blocks = fendralix::internal::MemoryLiveBlocks();
        EXPECT_EQ(bytes, bytes_) << "tracked bytes left behind by this test";
        EXPECT_EQ(blocks, blocks_) << "tracked blocks left behind by this test";
        if (blocks > blocks_) {
            // The newest blocks come first: those are the ones this test made.
            size_t shown = blocks - blocks_;
            MemoryIterate(
                [](MemoryInfo *info, void *context) {
                    auto *left = static_cast<size_t *>(context);
                    if (*left) {
                        fprintf(stderr, "  left behind: %zu bytes from %s:%d\n",
                                MemoryInfoGetSize(info), MemoryInfoGetFile(info),
                                MemoryInfoGetLine(info));
                        --*left;
                    }
                },
                &shown);
        }
    }

private:
    size_t bytes_ = 0;
    size_t blocks_ = 0;
};

// Process-wide state that the library creates once on first use and keeps for the life of
// the process (or of the thread) is created here, before the first test looks.
void CreateLazySingletons()
{
    RandInt(1);  // the main thread's generator
    StreamStdin();
    StreamStdout();
    StreamStderr();
    LogConfigGlobal();  // after the standard streams: it writes to StreamStdout()
}

}  // namespace

// Under the sanitizers, a refused huge allocation must come back as null, as it does from
// the system allocator, so that the library's own failure path is what gets tested.
extern "C" const char *__asan_default_options();
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char *__tsan_default_options();
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

int main(int argc, char **argv)
{
    if (!MemoryRuntimeInit()) {
        fprintf(stderr, "cannot initialise the tracked allocator\n");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    CreateLazySingletons();
    testing::TestEventListeners &listeners = testing::UnitTest::GetInstance()->listeners();
    // The leak check goes before the printer so that its failures belong to the test.
    testing::TestEventListener *printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new LeakListener);
    if (printer) {
        listeners.Append(printer);
    }
    return RUN_ALL_TESTS();
}
