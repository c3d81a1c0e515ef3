/*
 * Checks directory creation, file times, the clock, sleeping and thread numbers against the real
 * file system, clock and threads. Tests that need files work in a TempDir, and most directory
 * calls go through Mkdir, which pairs the result with the errno it left. Steps that need another
 * working directory or a fresh process run in a child and report through its exit code or output.
 * The umask and the signal handler are changed in this process and put back by the test that sets
 * them. Threads are joined before the final checks of their results.
 */
#include <Fendralix/Util.h>
#include <gtest/gtest.h>

#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

using fendralix::test::ChildResult;
using fendralix::test::RunInChild;
using fendralix::test::TempDir;
using fendralix::test::WriteFile;

namespace {

bool IsDirectory(const std::string &path)
{
    // stat follows symbolic links, so a link to a directory counts as one; a path that cannot be
    // examined gives false.
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::set<std::string> Listing(const std::string &directory)
{
    // A directory that cannot be opened yields the same empty set as one without entries. The set
    // is sorted, so two listings compare equal whatever order readdir returns.
    std::set<std::string> names;
    if (DIR *dir = opendir(directory.c_str())) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        closedir(dir);
    }
    return names;
}

// The result of a call and the errno it left (0 when it succeeded).
std::pair<int, int> Mkdir(const std::string &path, int mode = 0755)
{
    // Cleared first, so that a failure which sets no errno shows up as 0 and not as a leftover
    // from an earlier call.
    errno = 0;
    int result = UtilMkdir(path.c_str(), mode);
    return {result, result == 0 ? 0 : errno};
}

TEST(UtilMkdir, CreatesEveryMissingComponent)
{
    TempDir dir;
    struct Case {
        const char *path;
        const char *made;  // a directory that must exist afterwards
    } cases[] = {
        {"one", "one"},
        {"a/b/c", "a/b/c"},
        {"a/b/d/", "a/b/d"},
        {"x//y", "x/y"},
        {"deep/er/and/deeper/still", "deep/er/and/deeper/still"},
    };
    // The cases share one directory and run in order, so "a/b/d/" also covers a path whose parents
    // "a/b" were made by the case before it.
    for (const Case &c : cases) {
        EXPECT_EQ(Mkdir(dir.Join(c.path)), std::make_pair(0, 0)) << c.path;
        EXPECT_TRUE(IsDirectory(dir.Join(c.made))) << c.path;
    }
}

TEST(UtilMkdir, ExistingDirectoryCreatesNothing)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.Join("there").c_str(), 0700), 0);
    std::set<std::string> before = Listing(dir.Path());
    // A trailing slash and a directory made by someone else must count as existing too.
    for (const std::string &path : {dir.Join("there"), dir.Join("there/"), dir.Path()}) {
        EXPECT_EQ(Mkdir(path), std::make_pair(0, 0)) << path;
    }
    EXPECT_EQ(Listing(dir.Path()), before);
    EXPECT_TRUE(Listing(dir.Join("there")).empty());
}

TEST(UtilMkdir, AppliesTheModeThroughTheUmask)
{
    TempDir dir;
    // The umask belongs to the whole process, so it is put back before any check can leave the
    // test. Here 0777 with the bits of 022 removed gives 0755.
    mode_t previous = umask(022);
    EXPECT_EQ(Mkdir(dir.Join("m/n"), 0777), std::make_pair(0, 0));
    umask(previous);
    // The parent made on the way must carry the same mode as the last component.
    for (const char *path : {"m", "m/n"}) {
        struct stat info;
        ASSERT_EQ(stat(dir.Join(path).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0755u) << path;
    }
}

TEST(UtilMkdir, FilesInTheWayAreNotDirectories)
{
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Join("file"), "x"));
    struct Case {
        const char *path;
    } cases[] = {{"file"}, {"file/"}, {"file/b/c"}, {"file/b"}};
    for (const Case &c : cases) {
        EXPECT_EQ(Mkdir(dir.Join(c.path)), std::make_pair(-1, ENOTDIR)) << c.path;
    }
    EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"file"}) << "nothing was created";

    // A relative path whose first component is a file.
    ChildResult child = RunInChild([&] {
        // chdir would move the whole test process, hence the child. Exit code 10 tells a failed
        // chdir from a wrong result, which gives 1.
        if (chdir(dir.Path().c_str()) != 0) {
            return 10;
        }
        int result = UtilMkdir("file/sub/leaf", 0755);
        return result == -1 && errno == ENOTDIR ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"file"});
}

TEST(UtilMkdir, RelativePathsStartFromTheWorkingDirectory)
{
    TempDir dir;
    ChildResult child = RunInChild([&] {
        if (chdir(dir.Path().c_str()) != 0) {
            return 10;
        }
        return UtilMkdir("r/s/t", 0755) == 0 ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_TRUE(IsDirectory(dir.Join("r/s/t")));
}

// A path of exactly length bytes below dir, of components short enough for the system.
std::string PathOfLength(const TempDir &dir, size_t length)
{
    // The directory's own path must be shorter than length, since the subtraction is unsigned.
    // With a 20-byte directory and length 4095, twenty rounds of 201 bytes reach 4040, and the
    // last component takes a slash and 54 letters. A round starts with more than 250 bytes left,
    // so at least 50 remain for that component.
    std::string path = dir.Path();
    while (length - path.size() > 250) {
        path += "/" + std::string(200, 'p');
    }
    path += "/" + std::string(length - path.size() - 1, 'q');
    return path;
}

TEST(UtilMkdir, PathLengthLimits)
{
    TempDir dir;
    EXPECT_EQ(Mkdir(""), std::make_pair(-1, ENAMETOOLONG));
    // Called directly because the helper takes a std::string, which cannot be built from a null
    // pointer.
    errno = 0;
    EXPECT_EQ(UtilMkdir(nullptr, 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // Linux counts the terminating null in its 4096-byte path limit, so 4095 characters is the
    // longest path that mkdir and stat accept.
    std::string longest = PathOfLength(dir, 4095);
    ASSERT_EQ(longest.size(), 4095u);
    // A trailing slash would make the directory's real name shorter than the length under test.
    ASSERT_NE(longest.back(), '/');
    EXPECT_EQ(Mkdir(longest), std::make_pair(0, 0));
    EXPECT_TRUE(IsDirectory(longest));

    std::string tooLong = PathOfLength(dir, 4096);
    EXPECT_EQ(Mkdir(tooLong), std::make_pair(-1, ENAMETOOLONG));
    EXPECT_EQ(Mkdir(tooLong + std::string(5000, 'q')), std::make_pair(-1, ENAMETOOLONG));
}

TEST(UtilMkdir, SystemErrorsAreReported)
{
    TempDir dir;
    // A component longer than the system allows: the length check passes, mkdir refuses.
    std::string component(300, 'n');
    // The overlong component comes first, so the failure must stop the call before anything is
    // made, and the listing stays empty.
    EXPECT_EQ(Mkdir(dir.Join(component + "/leaf")), std::make_pair(-1, ENAMETOOLONG));
    EXPECT_TRUE(Listing(dir.Path()).empty());
    if (geteuid() != 0) {  // permissions do not stop root
        // Mode 0500 lets the owner enter and list the directory but not create entries in it, so
        // making "inner" is what fails.
        ASSERT_EQ(mkdir(dir.Join("locked").c_str(), 0500), 0);
        EXPECT_EQ(Mkdir(dir.Join("locked/inner/leaf")), std::make_pair(-1, EACCES));
    }
}

TEST(UtilMkdir, ConcurrentCreatorsOfOneTreeAllSucceed)
{
    // Every thread creates the same fresh tree at the same moment, so each component is
    // made by one of them while the others are between their check and their mkdir.
    TempDir dir;
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    // Never reset between rounds: the threads wait for 8 arrivals in round 0, 16 in round 1 and so
    // on. No thread can arrive for the next round before all have arrived for this one, so the
    // running total works as a barrier.
    std::atomic<int> arrived{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; round++) {
                arrived.fetch_add(1);
                while (arrived.load() < (round + 1) * kThreads) {
                    std::this_thread::yield();
                }
                // A new top directory for each round keeps every component missing at the start,
                // without any cleaning up between rounds.
                std::string path = dir.Join("r" + std::to_string(round) + "/a/b/c/d");
                if (UtilMkdir(path.c_str(), 0755) != 0) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(IsDirectory(dir.Join("r0/a/b/c/d")));
    EXPECT_TRUE(IsDirectory(dir.Join("r" + std::to_string(kRounds - 1) + "/a/b/c/d")));
}

TEST(UtilLastModified, MillisecondsOfTheFileFollowingLinks)
{
    TempDir dir;
    std::string file = dir.Join("file");
    ASSERT_TRUE(WriteFile(file, "x"));
    // The second entry is the modification time. Its 123456789 nanoseconds are cut to 123
    // milliseconds, giving 1700000000 * 1000 + 123; the access time differs, so reading the wrong
    // one would show.
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(UtilLastModified(file.c_str()), 1700000000123u);

    std::string link = dir.Join("link");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    struct timespec linkTimes[2] = {{1600000000, 0}, {1600000000, 0}};
    // Without AT_SYMLINK_NOFOLLOW this would change the target's time, and the link and its target
    // could not be told apart below.
    ASSERT_EQ(utimensat(AT_FDCWD, link.c_str(), linkTimes, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(UtilLastModified(link.c_str()), 1700000000123u) << "the target's time";

    struct timespec epoch[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), epoch, 0), 0);
    EXPECT_EQ(UtilLastModified(file.c_str()), 0u) << "indistinguishable from a missing file";

    EXPECT_EQ(UtilLastModified(dir.Join("missing").c_str()), 0u);
    ASSERT_EQ(symlink(dir.Join("missing").c_str(), dir.Join("dangling").c_str()), 0);
    EXPECT_EQ(UtilLastModified(dir.Join("dangling").c_str()), 0u);
    EXPECT_EQ(UtilLastModified(""), 0u);
    EXPECT_EQ(UtilLastModified(nullptr), 0u);
}

TEST(UtilLastModified, ComparesWithTheCurrentTime)
{
    TempDir dir;
    uint64_t before = UtilTsMillis();
    ASSERT_TRUE(WriteFile(dir.Join("fresh"), "x"));
    uint64_t modified = UtilLastModified(dir.Join("fresh").c_str());
    uint64_t after = UtilTsMillis();
    // File times come from a coarser clock than gettimeofday: allow one tick.
    EXPECT_GE(modified + 20, before);
    // No allowance is needed on this side, because the coarser clock lags behind the precise one.
    EXPECT_LE(modified, after);
}

TEST(UtilTsMillis, IsTheWallClockInMilliseconds)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Both parts are cut down to whole milliseconds, so a reading taken later cannot be smaller
    // unless the clock is set back.
    uint64_t expected = static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
    uint64_t millis = UtilTsMillis();
    EXPECT_GE(millis, expected);
    EXPECT_LT(millis, expected + 1000);
}

TEST(UtilSleepMillis, SleepsAtLeastTheSpan)
{
    using Clock = std::chrono::steady_clock;
    // The steady clock is used because a change to the wall clock during the sleep would falsify
    // the measured span.
    auto start = Clock::now();
    EXPECT_EQ(UtilSleepMillis(0), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));

    // Over a second, so that both the seconds and the nanoseconds of the span count.
    start = Clock::now();
    // 1100 milliseconds split into 1 second and 100000000 nanoseconds; losing either part would
    // end the sleep too early for the check below.
    EXPECT_EQ(UtilSleepMillis(1100), 0);
    auto slept = Clock::now() - start;
    EXPECT_GE(slept, std::chrono::milliseconds(1100));
    EXPECT_LT(slept, std::chrono::seconds(30));
}

// Kept outside the test because a signal handler must be a plain function, so its lambda can
// capture nothing.
std::atomic<int> interruptions{0};

TEST(UtilSleepMillis, ASignalCutsTheSleepShort)
{
    struct sigaction action = {};
    action.sa_handler = [](int) { interruptions.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the sleep must end
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // Taken here and not inside the lambda, where pthread_self would name the signalling thread
    // instead of the one that sleeps.
    pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        // Repeated until the sleep ends, in case the first arrives before it starts.
        while (!done.load()) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    int result = UtilSleepMillis(60000);
    // Saved at once, since the later calls, join among them, may change errno.
    int error = errno;
    auto slept = std::chrono::steady_clock::now() - start;
    done = true;
    // The signaller must have stopped before the old handler returns: a late SIGUSR1 under the
    // default action would end the process.
    signaller.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EINTR);
    EXPECT_LT(slept, std::chrono::seconds(30)) << "the rest of the sleep is not resumed";
    EXPECT_GE(interruptions.load(), 1);
}

TEST(UtilThreadNo, StableWithinAThreadDistinctAcrossThreads)
{
    uint32_t mine = UtilThreadNo();
    EXPECT_EQ(UtilThreadNo(), mine);
    EXPECT_NE(mine, UINT32_MAX);

    constexpr int kThreads = 16;
    // Sized before the threads start, so each thread writes only its own elements and no lock is
    // needed.
    std::vector<uint32_t> first(kThreads);
    std::vector<uint32_t> second(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            first[t] = UtilThreadNo();
            second[t] = UtilThreadNo();
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    // Starting with this thread's number makes a clash with it count as a duplicate too.
    std::set<uint32_t> seen = {mine};
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(first[t], second[t]);
        EXPECT_TRUE(seen.insert(first[t]).second) << "number " << first[t] << " given twice";
    }

    // A thread asking later receives a higher number than every earlier asker.
    uint32_t later = 0;
    std::thread latecomer([&] { later = UtilThreadNo(); });
    latecomer.join();
    // The set is ordered, so its last element is the highest number given so far; the numbers of
    // finished threads are not handed out again.
    EXPECT_GT(later, *seen.rbegin());
}

TEST(UtilThreadNo, FirstAskerInAProcessReceivesZero)
{
    // A fork would inherit this process's counter, so a program of its own asks.
    fendralix::test::ProgramRun run;
    run.argv = {std::string(FX_TEST_APPS_DIR) + "/ThreadNumbers"};
    ChildResult child = fendralix::test::RunProgram(run);
    // The child's error output goes into the failure message, so a program that could not do its
    // work can say why.
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "0 1 1\n");
}

}  // namespace
