/*
 * Checks the logger by pointing a LogConfig at an output that can be read back, such as a string,
 * a file, a pseudo terminal or a child process's standard output, and comparing the text exactly
 * or by pattern. The fixture supplies an undated configuration writing to a string, and most line
 * tests go through its LineOf. Tests that free the global configuration, install a memory hook or
 * force allocation failures do so in a child process, which reports through its exit code and
 * output. The two tests built on raceStart initialise that barrier before starting their threads
 * and destroy it after joining them.
 */
#include <Fendralix/Log.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Util.h>
#include <gtest/gtest.h>

#include "internal/MemoryTesting.hpp"
#include "internal/Stream.hpp"
#include "support/Chaos.hpp"
#include "support/CommaLocale.hpp"
#include "support/MemoryStream.hpp"
#include "support/Process.hpp"
#include "support/ScriptedIo.hpp"
#include "support/TempDir.hpp"
#include "support/Terminal.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <pthread.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using fendralix::internal::MemoryLiveBlocks;
using fendralix::test::ChildResult;
using fendralix::test::CommaLocale;
using fendralix::test::ExpectAllocationFailuresHandled;
using fendralix::test::IoStep;
using fendralix::test::MemoryWriter;
using fendralix::test::PseudoTerminal;
using fendralix::test::ReadFile;
using fendralix::test::RunInChild;
using fendralix::test::ScriptedIo;
using fendralix::test::TempDir;

namespace {

// The line prefix of the calling thread without a time stamp, e.g. "[(0) >]".
std::string Prefix(char mark)
{
    // The number is that of whichever thread calls this, so an expected line has to be built on
    // the thread that logs it, or from a number that thread recorded.
    return "[(" + std::to_string(UtilThreadNo()) + ") " + mark + "]";
}

// A configuration writing undated lines to memory.
class LogLines : public testing::Test {
protected:
    void SetUp() override
    {
        config = LogConfigCreate();
        output = MemoryWriter(&captured);
        ASSERT_NE(config, nullptr);
        ASSERT_NE(output, nullptr);
        LogConfigOutputSet(config, output);
        LogConfigTimeStampFormatSet(config, nullptr);
    }

    void TearDown() override
    {
        // The configuration goes first because it still refers to output. Freeing it leaves the
        // stream open, so closing the stream is up to the fixture.
        LogConfigFree(config);
        StreamClose(output);
    }

    // What one message gives, and no more.
    std::string LineOf(int level, const char *message)
    {
        // The string is read straight after LogTo with no flush in between, so the tests also
        // depend on each line reaching the backend before LogTo returns. A filtered message gives
        // "".
        captured.clear();
        LogTo(config, level, "%s", message);
        return captured;
    }

    std::string captured;
    LogConfig *config = nullptr;
    Stream *output = nullptr;
};

// ---------------------------------------------------------------------------------------
// Lines

TEST(LogConfigCreate, DefaultsWriteDatedLinesToStandardOutput)
{
    ChildResult child = RunInChild([] {
        LogConfig *config = LogConfigCreate();
        if (!config || LogConfigLevelGet(config) != LOG_INFO) {
            return 1;
        }
        LogTo(config, LOG_INFO, "Starting.");
        // Less severe than the default level, so it must not appear; the pattern below has to
        // match the whole output and fails if it does.
        LogTo(config, LOG_DEBUG, "hidden");
        LogConfigFree(config);
        return 0;
    });
    EXPECT_EQ(child.exitCode, 0);
    // Colour is on by default, but this output is a pipe.
    EXPECT_TRUE(std::regex_match(
        child.out, std::regex(R"(\[\d\d-\d\d-\d\d \d\d:\d\d:\d\d \(\d+\) >\] Starting\.\n)")))
        << child.out;
}

TEST_F(LogLines, LevelCharacters)
{
    // At the default LOG_INFO the LOG_DEBUG entry would be dropped. Negative levels count as more
    // severe than any named one, so they pass the filter and are marked '?'.
    LogConfigLevelSet(config, LOG_DEBUG);
    const std::pair<int, char> marks[] = {
        {LOG_EMERG, '#'}, {LOG_ALERT, '@'}, {LOG_CRIT, 'X'}, {LOG_ERR, 'x'},   {LOG_WARNING, '!'},
        {LOG_NOTICE, '~'}, {LOG_INFO, '>'}, {LOG_DEBUG, '*'}, {-1, '?'}, {-1000, '?'},
    };
    for (auto [level, mark] : marks) {
        EXPECT_EQ(LineOf(level, "message"), Prefix(mark) + " message\n") << level;
    }
}

TEST_F(LogLines, LevelFilters)
{
    struct Case {
        int set;       // passed to LogConfigLevelSet
        int expected;  // the level afterwards
    };
    // Only LOG_ERR, LOG_WARNING, LOG_INFO and LOG_DEBUG can be chosen.
    const Case cases[] = {
        {LOG_DEBUG, LOG_DEBUG}, {LOG_NOTICE, LOG_DEBUG}, {LOG_WARNING, LOG_WARNING},
        {LOG_CRIT, LOG_WARNING}, {LOG_ERR, LOG_ERR},   {LOG_EMERG, LOG_ERR},
        {8, LOG_ERR},           {-1, LOG_ERR},         {LOG_INFO, LOG_INFO},
    };
    EXPECT_EQ(LogConfigLevelGet(config), LOG_INFO);
    // Each case starts from the level the one before left, so the order matters. LOG_NOTICE
    // expects LOG_DEBUG because a level that cannot be chosen leaves the setting alone, and
    // LOG_CRIT keeps LOG_WARNING for the same reason. The last case leaves LOG_INFO for the checks
    // below.
    for (const Case &c : cases) {
        LogConfigLevelSet(config, c.set);
        EXPECT_EQ(LogConfigLevelGet(config), c.expected) << c.set;
    }
    // At LOG_INFO: more severe and equal pass, less severe does not.
    EXPECT_EQ(LineOf(LOG_ERR, "e"), Prefix('x') + " e\n");
    EXPECT_EQ(LineOf(LOG_INFO, "i"), Prefix('>') + " i\n");
    EXPECT_EQ(LineOf(LOG_DEBUG, "d"), "");
    // Larger numbers are less severe: 8 lies beyond LOG_INFO and is dropped, while -1 lies below
    // it and is written.
    EXPECT_EQ(LineOf(8, "beyond"), "");
    EXPECT_EQ(LineOf(-1, "below"), Prefix('?') + " below\n");
}

TEST_F(LogLines, Indentation)
{
    EXPECT_EQ(LineOf(LOG_INFO, "m"), Prefix('>') + " m\n");
    LogConfigIndent(config);
    // Three spaces: the one that always separates the prefix from the message, and two for one
    // step of indentation.
    EXPECT_EQ(LineOf(LOG_INFO, "m"), Prefix('>') + "   m\n");
    LogConfigIndent(config);
    LogConfigUnindent(config);
    EXPECT_EQ(LineOf(LOG_INFO, "m"), Prefix('>') + "   m\n");

    struct Case {
        uint64_t from;
        uint64_t afterUnindent;
    };
    // Unindenting takes two away only when there are two to take. So 3 becomes 1, but 1 stays 1
    // and 0 stays 0 instead of wrapping round to a huge unsigned value.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{2, 0}, Case{3, 1}, Case{100, 98}}) {
        LogConfigIndentSet(config, c.from);
        LogConfigUnindent(config);
        // The extra space is the separator after the prefix: from 100, unindenting leaves 98 and
        // the line has 99 spaces.
        EXPECT_EQ(LineOf(LOG_INFO, "m"), Prefix('>') + std::string(c.afterUnindent + 1, ' ') + "m\n")
            << c.from;
    }
    LogConfigIndentSet(config, 1000);
    EXPECT_EQ(LineOf(LOG_INFO, "m"), Prefix('>') + std::string(1001, ' ') + "m\n");
}

TEST_F(LogLines, MessageFormatting)
{
    captured.clear();
    LogTo(config, LOG_INFO, "%d %s %.2f %c%%", 42, "text", 2.5, 'z');
    EXPECT_EQ(captured, Prefix('>') + " 42 text 2.50 z%\n");

    captured.clear();
    // A long message must arrive whole and on one line, with no cut at some internal buffer size.
    std::string large(10000, 'y');
    LogTo(config, LOG_INFO, "%s", large.c_str());
    EXPECT_EQ(captured, Prefix('>') + " " + large + "\n");

    captured.clear();
    // An empty message still gives a full line: prefix, separator and newline.
    LogTo(config, LOG_INFO, "%s", "");
    EXPECT_EQ(captured, Prefix('>') + " \n");
}

TEST_F(LogLines, TimeStamps)
{
    const std::string fits(63, 'a');
    struct Case {
        const char *name;
        std::string format;
        std::string stamp;  // what stands between "[" and "("
    };
    // The limit applies to the expanded stamp, not to the format: the row of %Y is shorter than 64
    // characters itself but grows to four digits for each. A stamp that is too long is left out
    // whole, not cut.
    const Case cases[] = {
        {"a space follows", "stamp", "stamp "},
        {"one ending in a space gets no second", "stamp ", "stamp "},
        {"nor one ending in a tab", "stamp\t", "stamp\t"},
        {"an empty stamp is left out", "", ""},
        {"63 characters fit", fits, fits + " "},
        {"64 do not", fits + "a", ""},
        {"a long expansion does not either", "%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y", ""},
    };
    for (const Case &c : cases) {
        LogConfigTimeStampFormatSet(config, c.format.c_str());
        // substr(1) drops the "[" from the prefix so that the stamp can stand after it. On thread
        // 0, "stamp" gives "[stamp (0) >] m".
        EXPECT_EQ(LineOf(LOG_INFO, "m"), "[" + c.stamp + Prefix('>').substr(1) + " m\n")
            << c.name;
    }

    // Conversions take the local time.
    LogConfigTimeStampFormatSet(config, "%Y-%m-%d %H:%M:%S");
    std::string line = LineOf(LOG_INFO, "m");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, std::regex(R"(\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) \(.*\n)")))
        << line;
    // Read after the line was written, so the difference cannot be negative unless the clock is
    // set back. The upper bound of 60 seconds leaves room for a slow machine.
    time_t now = time(nullptr);
    struct tm local;
    ASSERT_NE(localtime_r(&now, &local), nullptr);
    tm logged = {};
    // struct tm counts years from 1900 and months from 0, so 2000 becomes 100 and January becomes
    // 0.
    logged.tm_year = std::stoi(parts[1]) - 1900;
    logged.tm_mon = std::stoi(parts[2]) - 1;
    logged.tm_mday = std::stoi(parts[3]);
    logged.tm_hour = std::stoi(parts[4]);
    logged.tm_min = std::stoi(parts[5]);
    logged.tm_sec = std::stoi(parts[6]);
    // The line does not say whether summer time applies. Copying the current flag stops mktime
    // from reading the time an hour off, or guessing in the hour that repeats when clocks go back.
    logged.tm_isdst = local.tm_isdst;
    double apart = difftime(now, mktime(&logged));
    EXPECT_GE(apart, 0);
    EXPECT_LE(apart, 60);
}

TEST_F(LogLines, LocaleDoesNotChangeTheLine)
{
    CommaLocale locale;
    if (!locale.Active()) {
        GTEST_SKIP() << "no locale with a decimal comma can be built here";
    }
    LogConfigTimeStampFormatSet(config, "%a %b");
    captured.clear();
    // Ordinary printf formatting under such a locale would give "1,5 0,25", and %a and %b could
    // give translated names. The line must keep the decimal point and the English names.
    LogTo(config, LOG_INFO, "%.1f %g", 1.5, 0.25);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(captured, parts, std::regex(R"(\[(\w+) (\w+) \(.*\] (.*)\n)")))
        << captured;
    const std::set<std::string> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const std::set<std::string> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    EXPECT_EQ(days.count(parts[1]), 1u) << parts[1];
    EXPECT_EQ(months.count(parts[2]), 1u) << parts[2];
    EXPECT_EQ(parts[3], "1.5 0.25");
}

TEST_F(LogLines, ColourNeedsATerminal)
{
    // The flag is on by default; neither memory nor a regular file is a terminal.
    EXPECT_EQ(LineOf(LOG_ERR, "m"), Prefix('x') + " m\n");

    TempDir dir;
    Stream *file = StreamOpen(dir.Join("log").c_str(), "w");
    ASSERT_NE(file, nullptr);
    LogConfigOutputSet(config, file);
    LogTo(config, LOG_ERR, "m");
    // The configuration must stop referring to the file before the file is closed. It returns to
    // the fixture's stream, and the contents are read only after closing, when nothing is left in
    // a buffer.
    LogConfigOutputSet(config, output);
    EXPECT_EQ(StreamClose(file), 0);
    EXPECT_EQ(ReadFile(dir.Join("log")), Prefix('x') + " m\n");
}

TEST(LogColour, OnATerminalThePrefixIsColoured)
{
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.Open());
    Stream *stream = StreamFd(terminal.slave);
    LogConfig *config = LogConfigCreate();
    ASSERT_NE(stream, nullptr);
    ASSERT_NE(config, nullptr);
    LogConfigOutputSet(config, stream);
    LogConfigTimeStampFormatSet(config, nullptr);
    LogConfigLevelSet(config, LOG_DEBUG);
    // Prefix cannot be used here, because the colour code and the stamp go around and inside the
    // bracket. This is the part common to all the expected lines.
    const std::string thread = "(" + std::to_string(UtilThreadNo()) + ") ";
    struct Case {
        int level;
        std::string colour;
        char mark;
    };
    const Case cases[] = {
        {LOG_EMERG, "\033[1;31m", '#'}, {LOG_ALERT, "\033[1;31m", '@'},
        {LOG_CRIT, "\033[1;31m", 'X'},  {LOG_ERR, "\033[1;31m", 'x'},
        {LOG_WARNING, "\033[1;33m", '!'}, {LOG_NOTICE, "\033[1;35m", '~'},
        {LOG_INFO, "\033[1;32m", '>'},  {LOG_DEBUG, "\033[1;34m", '*'},
        {-1, "", '?'},  // no colour of its own, but still the reset
    };
    for (const Case &c : cases) {
        LogTo(config, c.level, "text");
        // Each comparison holds a single line, so WrittenSoFar has to give only what arrived since
        // the previous call.
        EXPECT_EQ(terminal.WrittenSoFar(),
                  c.colour + "[" + thread + c.mark + "]\033[0m text\n")
            << c.level;
    }
    // The colour covers the whole bracket, stamp included, and the reset comes before the
    // separator. The indentation and the message stay uncoloured: one separator and two spaces of
    // indentation make three.
    LogConfigTimeStampFormatSet(config, "T");
    LogConfigIndentSet(config, 2);
    LogTo(config, LOG_INFO, "text");
    EXPECT_EQ(terminal.WrittenSoFar(), "\033[1;32m[T " + thread + ">]\033[0m   text\n");

    // With the flag cleared, the reset must disappear along with the colour code.
    LogConfigFlagClear(config, LOG_FLAG_COLOR);
    LogTo(config, LOG_INFO, "plain");
    EXPECT_EQ(terminal.WrittenSoFar(), "[T " + thread + ">]   plain\n");
    LogConfigFlagSet(config, LOG_FLAG_COLOR);
    LogTo(config, LOG_INFO, "again");
    EXPECT_EQ(terminal.WrittenSoFar(), "\033[1;32m[T " + thread + ">]\033[0m   again\n");

    LogConfigFree(config);
    EXPECT_EQ(StreamClose(stream), 0);
    // The descriptor was handed to the stream, which is now closed; -1 keeps terminal from using
    // the old number again.
    terminal.slave = -1;
}

TEST(LogSyslog, NothingReachesTheStream)
{
    ChildResult child = RunInChild([] {
        std::string captured;
        Stream *output = MemoryWriter(&captured);
        LogConfig *config = LogConfigCreate();
        if (!output || !config) {
            return 1;
        }
        LogConfigOutputSet(config, output);
        // With both flags set the system log takes precedence and the stream gets nothing. The
        // colour flag and the indentation are there to show that neither brings output back.
        LogConfigFlagSet(config, LOG_FLAG_SYSLOG | LOG_FLAG_COLOR);
        LogConfigIndentSet(config, 4);
        LogTo(config, LOG_ERR, "to the system log %d", 1);
        LogTo(config, LOG_DEBUG, "dropped");
        // Clearing the flag must bring the stream back into use. The "back" line also proves that
        // the stream was working, so the absence of the earlier message means something.
        LogConfigFlagClear(config, LOG_FLAG_SYSLOG);
        LogTo(config, LOG_ERR, "back");
        LogConfigFree(config);
        StreamClose(output);
        // Exit code 2 means a message went the wrong way, while 1 means the setup failed.
        return captured.find("back") != std::string::npos &&
                       captured.find("system log") == std::string::npos
                   ? 0
                   : 2;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "");
}

TEST_F(LogLines, FailingOutputIsNotReported)
{
    ScriptedIo script;
    for (int i = 0; i < 4; i++) {
        script.Write(IoStep::Fail(EIO));
    }
    Stream *failing = StreamIo(script.Open());
    ASSERT_NE(failing, nullptr);
    LogConfigOutputSet(config, failing);
    LogTo(config, LOG_INFO, "lost");
    // The lost line leaves its trace in the stream's error flag, which LogTo does not clear.
    EXPECT_TRUE(StreamError(failing));
    // A huge indentation on a stream that takes nothing ends as soon as the buffer is full.
    LogConfigIndentSet(config, UINT64_MAX);
    LogTo(config, LOG_INFO, "lost too");
    // The configuration is pointed back at the fixture's stream before the failing one is closed,
    // so TearDown finds it referring to a live stream.
    LogConfigOutputSet(config, output);
    StreamClearError(failing);
    StreamClose(failing);
    // The message comes after the indentation, so giving up on the indentation means its text is
    // never reached.
    EXPECT_EQ(script.Written().find("lost too"), std::string::npos);
}

TEST_F(LogLines, NullArguments)
{
    LogConfigOutputSet(nullptr, output);
    LogConfigLevelSet(nullptr, LOG_DEBUG);
    LogConfigIndent(nullptr);
    LogConfigUnindent(nullptr);
    LogConfigIndentSet(nullptr, 4);
    LogConfigTimeStampFormatSet(nullptr, "x");
    LogConfigFlagSet(nullptr, LOG_FLAG_SYSLOG);
    LogConfigFlagClear(nullptr, LOG_FLAG_COLOR);
    // -1 cannot be confused with a real setting, since LogConfigLevelSet does not accept it as a
    // level.
    EXPECT_EQ(LogConfigLevelGet(nullptr), -1);
    LogConfigFree(nullptr);
    LogTo(nullptr, LOG_ERR, "nowhere");
    // A null format gives no line at all, not even a prefix, although the configuration is valid.
    LogTo(config, LOG_ERR, nullptr);
    EXPECT_EQ(captured, "");
}

TEST(LogConfigOutputSet, NullSelectsStandardOutput)
{
    const std::string expected = Prefix('>') + " to stdout\n";  // the child's number too
    ChildResult child = RunInChild([] {
        std::string captured;
        Stream *elsewhere = MemoryWriter(&captured);
        LogConfig *config = LogConfigCreate();
        LogConfigTimeStampFormatSet(config, nullptr);
        LogConfigOutputSet(config, elsewhere);
        // Null replaces a stream that was already set, so this tests the return to standard output
        // and not just the initial state. Exit code 1 means the text still went to the former
        // stream.
        LogConfigOutputSet(config, nullptr);
        LogTo(config, LOG_INFO, "to stdout");
        LogConfigFree(config);
        StreamClose(elsewhere);
        return captured.empty() ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.out, expected);
}

TEST(LogConfigFree, LeavesTheOutputOpen)
{
    std::string captured;
    Stream *output = MemoryWriter(&captured);
    LogConfig *config = LogConfigCreate();
    ASSERT_NE(output, nullptr);
    ASSERT_NE(config, nullptr);
    LogConfigOutputSet(config, output);
    LogConfigFree(config);
    // Writing after the free shows that the stream still works. The text is compared only after
    // closing, as it may sit in the stream's buffer until then.
    EXPECT_EQ(StreamPuts(output, "still open"), 0);
    EXPECT_EQ(StreamClose(output), 0);
    EXPECT_EQ(captured, "still open");
}

// ---------------------------------------------------------------------------------------
// The global configuration

TEST(LogGlobal, LogWritesThroughIt)
{
    LogConfig *global = LogConfigGlobal();
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global, globalConfig);
    EXPECT_EQ(LogConfigGlobal(), global);

    std::string captured;
    Stream *output = MemoryWriter(&captured);
    ASSERT_NE(output, nullptr);
    LogConfigOutputSet(global, output);
    LogConfigTimeStampFormatSet(global, nullptr);
    Log(LOG_WARNING, "warned %d", 3);
    Log(LOG_DEBUG, "dropped");
    // This test uses the global configuration of the test process itself, which outlives it.
    // Without the reset, later messages would go to a closed stream that writes into a string
    // already gone.
    LogConfigOutputSet(global, nullptr);
    LogConfigTimeStampFormatSet(global, "%y-%m-%d %H:%M:%S");
    StreamClose(output);
    EXPECT_EQ(captured, Prefix('!') + " warned 3\n");
}

TEST(LogGlobal, FreeingItClearsTheVariableAndLogMakesAFreshOne)
{
    const std::string thread = std::to_string(UtilThreadNo());
    ChildResult child = RunInChild([] {
        LogConfig *global = LogConfigGlobal();
        LogConfigLevelSet(global, LOG_DEBUG);
        LogConfigTimeStampFormatSet(global, nullptr);
        Log(LOG_DEBUG, "old");
        LogConfig *other = LogConfigCreate();
        // Only freeing the global configuration may clear the variable; freeing any other must
        // leave the pointer as it was.
        LogConfigFree(other);  // not the global one: it stays
        if (globalConfig != global) {
            return 1;
        }
        LogConfigFree(global);
        if (globalConfig != nullptr) {
            return 2;
        }
        // Counted once the old configuration is gone. Standard output was already in use for
        // "old", so the fresh configuration should be the only new block, hence blocks + 1 below.
        size_t blocks = MemoryLiveBlocks();
        Log(LOG_DEBUG, "not written: the fresh one has the defaults");
        Log(LOG_INFO, "fresh");
        if (!globalConfig || LogConfigLevelGet(globalConfig) != LOG_INFO ||
            MemoryLiveBlocks() != blocks + 1) {
            return 3;
        }
        return 0;
    });
    EXPECT_EQ(child.exitCode, 0);
    // "old" is undated because its configuration had no stamp format, while "fresh" carries a date
    // because the new configuration starts from the defaults. The thread number is read in the
    // parent and must be the same in the child.
    const std::regex expected("\\[\\(" + thread + "\\) \\*\\] old\n" +
                              R"(\[\d\d-\d\d-\d\d \d\d:\d\d:\d\d \()" + thread + R"(\) >\] fresh)" + "\n");
    EXPECT_TRUE(std::regex_match(child.out, expected)) << child.out;
}

// Shared by two tests that run one after the other. The count given at initialisation must equal
// the number of threads that wait, or they block for good.
pthread_barrier_t raceStart;

// Each thread writes to its own slot in the caller's array, so no lock is needed as long as the
// slots are read after the join.
void *AskForTheGlobal(void *context)
{
    pthread_barrier_wait(&raceStart);
    *static_cast<LogConfig **>(context) = LogConfigGlobal();
    return nullptr;
}

TEST(LogGlobal, MadeOnceUnderConcurrentFirstUse)
{
    ChildResult child = RunInChild([] {
        for (int round = 0; round < 20; round++) {
            // LogConfigGlobal makes a configuration if there is none, and freeing it clears the
            // variable. Every round therefore starts with no global configuration, and sixteen
            // threads race to make it.
            LogConfigFree(LogConfigGlobal());
            size_t blocks = MemoryLiveBlocks();
            constexpr int kThreads = 16;
            LogConfig *seen[kThreads] = {};
            pthread_t threads[kThreads];
            pthread_barrier_init(&raceStart, nullptr, kThreads);
            for (int i = 0; i < kThreads; i++) {
                pthread_create(&threads[i], nullptr, AskForTheGlobal, &seen[i]);
            }
            for (pthread_t thread : threads) {
                pthread_join(thread, nullptr);
            }
            pthread_barrier_destroy(&raceStart);
            for (LogConfig *config : seen) {
                if (!config || config != globalConfig) {
                    return 1;
                }
            }
            // If two threads each made one and the spare was not released, all the pointers could
            // still agree, but more than one block would have been added.
            if (MemoryLiveBlocks() != blocks + 1) {
                return 2;
            }
        }
        return 0;
    });
    EXPECT_EQ(child.exitCode, 0);
}

// ---------------------------------------------------------------------------------------
// Threads

struct Logger {
    LogConfig *config;
    int index;
    // Filled in by LogMany on its own thread, because UtilThreadNo answers for its caller. The
    // test reads it only after the join.
    uint32_t threadNo;
};

constexpr int kMessages = 300;

void *LogMany(void *context)
{
    auto *logger = static_cast<Logger *>(context);
    logger->threadNo = UtilThreadNo();
    // The barrier lets all the threads go at once, so that their writes really compete.
    pthread_barrier_wait(&raceStart);
    for (int i = 0; i < kMessages; i++) {
        LogTo(logger->config, LOG_INFO, "logger %d message %d %s", logger->index, i,
              "with a tail long enough to be cut by another thread's write");
    }
    return nullptr;
}

TEST_F(LogLines, LinesFromManyThreadsNeverInterleave)
{
    // Indentation 3 and the separator make the four spaces before "logger" in the expected lines.
    LogConfigIndentSet(config, 3);
    constexpr int kThreads = 8;
    Logger loggers[kThreads];
    pthread_t threads[kThreads];
    pthread_barrier_init(&raceStart, nullptr, kThreads);
    for (int i = 0; i < kThreads; i++) {
        loggers[i] = {config, i, 0};
        pthread_create(&threads[i], nullptr, LogMany, &loggers[i]);
    }
    for (pthread_t thread : threads) {
        pthread_join(thread, nullptr);
    }
    pthread_barrier_destroy(&raceStart);

    // The order between threads is open, so the lines are compared as multisets: 8 loggers with
    // 300 messages make 2400. A line that is torn, lost or written twice makes the two sets
    // differ.
    std::multiset<std::string> expected;
    std::set<uint32_t> numbers;
    for (const Logger &logger : loggers) {
        numbers.insert(logger.threadNo);
        for (int i = 0; i < kMessages; i++) {
            expected.insert("[(" + std::to_string(logger.threadNo) + ") >]    logger " +
                            std::to_string(logger.index) + " message " + std::to_string(i) +
                            " with a tail long enough to be cut by another thread's write");
        }
    }
    EXPECT_EQ(numbers.size(), static_cast<size_t>(kThreads)) << "thread numbers are distinct";
    std::multiset<std::string> lines;
    std::istringstream in(captured);
    for (std::string line; std::getline(in, line);) {
        lines.insert(line);
    }
    EXPECT_TRUE(lines == expected);
    // getline accepts a last line without its newline, so the ending needs a check of its own.
    EXPECT_EQ(captured.back(), '\n');
}

// ---------------------------------------------------------------------------------------
// Logging from a memory hook

void *LogAndAllocate(void *)
{
    // Each round logs one message and causes at least two memory events, one for the allocation
    // and one for the release. The totals in the test below rest on this.
    for (int i = 0; i < 200; i++) {
        void *block = FX_ALLOC(32);
        Log(LOG_INFO, "thread message %d", i);
        FX_FREE(block);
    }
    return nullptr;
}

// A hook that logs every event, in a process where the first message still has to make the
// global configuration and the standard output stream (whose allocations the hook hears of
// too), while other threads log and allocate.
TEST(LogFromMemoryHook, AHookMayLogEveryEventWhileOtherThreadsLog)
{
    ChildResult child = RunInChild([] {
        alarm(120);  // a deadlock ends the child rather than the whole test run
        LogConfigFree(LogConfigGlobal());
        fendralix::internal::StreamReleaseStandard();
        fendralix::internal::StreamAllowStandardAgain();
        // Installed only after the global configuration and the standard streams are gone, so the
        // messages that follow have to make both while the hook is active.
        MemoryHook([](MemoryAction action, MemoryInfo *, void *) { Log(LOG_INFO, "event %d", action); },
                   nullptr);
        constexpr int kThreads = 4;
        pthread_t threads[kThreads];
        for (pthread_t &thread : threads) {
            pthread_create(&thread, nullptr, LogAndAllocate, nullptr);
        }
        // The main thread does the same work as the four others, which makes the five in the
        // totals below.
        LogAndAllocate(nullptr);
        for (pthread_t thread : threads) {
            pthread_join(thread, nullptr);
        }
        // The hook is replaced only after all the threads are joined, so every block they handled
        // was reported; from here on no event is logged.
        MemoryHook(MemoryDefaultHook, nullptr);
        StreamFlush(StreamStdout());
        return 0;
    });
    EXPECT_EQ(child.signal, 0);
    EXPECT_EQ(child.exitCode, 0);
    // The pattern must match every line in full, so two messages run together or one cut short
    // fail the test.
    const std::regex line(R"(\[[^\]]*\] (event [0-2]|thread message \d+))");
    std::istringstream in(child.out);
    size_t messages = 0;
    size_t events = 0;
    for (std::string text; std::getline(in, text);) {
        ASSERT_TRUE(std::regex_match(text, line)) << text;
        (text.find("] event ") != std::string::npos ? events : messages)++;
    }
    EXPECT_EQ(messages, 5u * 200u);
    // Five threads with 200 rounds of two events give 2000. This is a lower bound because making
    // the configuration and the stream adds events of its own.
    EXPECT_GE(events, 2u * 5u * 200u) << "every block made and released is heard of";
}

// An output whose backend keeps every write in a tracked block of its own, and a hook that
// logs each event through the same configuration: the messages the output's own
// allocations provoke are left out instead of waiting for the lock their thread holds.
TEST(LogFromMemoryHook, AnOutputThatAllocatesDoesNotDeadlockItsOwnHook)
{
    ChildResult child = RunInChild([] {
        alarm(120);
        // Static, so that the write lambda can use it without a capture; a lambda that captures
        // does not convert to a function pointer.
        static std::string written;
        IoFunctions functions{};
        functions.write = [](void *, const void *bytes, size_t size) -> ssize_t {
            void *copy = FX_ALLOC(size);
            memcpy(copy, bytes, size);
            written.append(static_cast<const char *>(copy), size);
            FX_FREE(copy);
            return static_cast<ssize_t>(size);
        };
        Stream *output = StreamIo(IoCreate(nullptr, functions));
        LogConfig *config = LogConfigCreate();
        LogConfigOutputSet(config, output);
        LogConfigTimeStampFormatSet(config, nullptr);
        MemoryHook([](MemoryAction action, MemoryInfo *, void *data) {
                       LogTo(static_cast<LogConfig *>(data), LOG_INFO, "event %d", action);
                   },
                   config);
        // Writing this line makes the backend allocate and release a block, and for both events
        // the hook calls LogTo again from inside the first call. Those two messages must be
        // dropped, leaving only "outer".
        LogTo(config, LOG_INFO, "outer");
        // This allocation happens outside any LogTo, so its event is written as "event 0". The
        // events caused by writing that line are dropped in turn.
        void *block = FX_ALLOC(1);
        // The hook holds a pointer to config, so it has to be replaced before config is freed.
        // Doing it before FX_FREE also keeps the release of block out of the expected two lines.
        MemoryHook(MemoryDefaultHook, nullptr);
        FX_FREE(block);
        LogConfigFree(config);
        StreamClose(output);
        return written == Prefix('>') + " outer\n" + Prefix('>') + " event 0\n" ? 0 : 1;
    });
    EXPECT_EQ(child.signal, 0);
    EXPECT_EQ(child.exitCode, 0);
}

// ---------------------------------------------------------------------------------------
// Allocation failures

TEST(LogChaos, Create)
{
    ExpectAllocationFailuresHandled([] {
        LogConfig *config = LogConfigCreate();
        // When the allocation fails, LogConfigCreate returns null and leaves nothing to free.
        // False reports an attempt that met the failure, true one that got through.
        if (!config) {
            return false;
        }
        EXPECT_EQ(LogConfigLevelGet(config), LOG_INFO);
        LogConfigFree(config);
        return true;
    });
}

TEST(LogChaos, GlobalTriesAgainAfterAFailure)
{
    const std::string expected = Prefix('x') + " written\n";
    ChildResult child = RunInChild([] {
        // With the global configuration gone, the next Log has to allocate a new one, and that is
        // the allocation made to fail.
        LogConfigFree(LogConfigGlobal());
        fendralix::internal::MemoryFailAfter(1);
        Log(LOG_ERR, "lost");
        // Read before LogConfigGlobal is called again, since a successful call sets the variable
        // and hides the earlier failure.
        bool failed = globalConfig == nullptr;
        // Zero turns the forced failures off, so the next request for the global configuration can
        // succeed; the failed attempt must not stop a later one.
        fendralix::internal::MemoryFailAfter(0);
        LogConfigTimeStampFormatSet(LogConfigGlobal(), nullptr);
        Log(LOG_ERR, "written");
        return failed && globalConfig ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.out, expected);
}

}  // namespace
