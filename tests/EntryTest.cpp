// The process entry: programs with Main from tests/apps/ run as child processes, and the
// start-up and tear-down run in a child with allocation failures injected.
#include <Fendralix/Fendralix.h>
#include <gtest/gtest.h>

#include "internal/MemoryTesting.hpp"
#include "internal/Runtime.hpp"
#include "internal/Stream.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <csignal>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using fendralix::test::ChildResult;
using fendralix::test::FileExists;
using fendralix::test::ProgramRun;
using fendralix::test::ReadFile;
using fendralix::test::RunInChild;
using fendralix::test::RunProgram;
using fendralix::test::TempDir;

namespace {

// Serves both as the path to start and as the expected argument 0, and its last component gives
// the report its name, EntryProbe-leaked.txt.
const std::string kProbe = std::string(FX_TEST_APPS_DIR) + "/EntryProbe";
// Reports print this path ahead of the line number, so the exact comparisons hold only while the
// probe is compiled under this same relative name.
const std::string kProbeSource = "tests/apps/EntryProbe.c";

// Puts the program path in front of args and runs the probe with dir as its working directory,
// which is where a leak report lands. env is the child's whole environment, not an addition to the
// tester's: an empty vector leaves the child with no variables.
ChildResult Probe(const std::vector<std::string> &args, const TempDir &dir,
                  std::vector<std::string> env = {"HOME=/nowhere"})
{
    ProgramRun run;
    run.argv = {kProbe};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = std::move(env);
    run.directory = dir.Path();
    return RunProgram(run);
}

// Picks the lines that start with prefix and returns what follows it, in output order. The prefix
// carries its trailing blank, so the line "arg 4 " yields "4 ", an empty argument.
std::vector<std::string> Lines(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            lines.push_back(line.substr(prefix.size()));
        }
    }
    return lines;
}

// Splits each "env " line at its first '=', so "A=b=c" becomes name "A" with value "b=c", and
// "=nameless" gets an empty name. A name printed twice fails the test here instead of being lost
// in the map.
std::map<std::string, std::string> Environment(const std::string &out)
{
    std::map<std::string, std::string> env;
    for (const std::string &entry : Lines(out, "env ")) {
        size_t equals = entry.find('=');
        EXPECT_TRUE(env.emplace(entry.substr(0, equals), entry.substr(equals + 1)).second)
            << "one entry per name: " << entry;
    }
    return env;
}

// What the probe said about the block it left behind.
struct Leak {
    std::string pointer;
    int line = 0;
};

// Takes address and source line from the first "leaked" line. Without a match the defaults remain,
// so an empty pointer tells that the probe printed no such line.
Leak LeakOf(const ChildResult &child)
{
    std::smatch parts;
    Leak leak;
    if (std::regex_search(child.out, parts, std::regex("leaked (0x[0-9a-f]+) ([0-9]+)\n"))) {
        leak.pointer = parts[1];
        leak.line = std::stoi(parts[2]);
    }
    return leak;
}

// One report, the date line left empty, for the probe's block of size bytes ("ABC...").
std::string ExpectedReport(const std::vector<std::string> &argv, const Leak &leak, size_t size)
{
    std::string report = "---------- Memory Report ----------\nProgram:";
    for (const std::string &arg : argv) {
        report += " '" + arg + "'";
    }
    report += "\nDate: \nTotal Bytes: " + std::to_string(size) + "\n\n";
    report += kProbeSource + ":" + std::to_string(leak.line) + ": " + std::to_string(size) +
              " bytes at " + leak.pointer + "\n";
    // One row per 16 bytes: for size 20 the rows start at 0000 and 0010, and the second holds only
    // QRST.
    for (size_t start = 0; start < size; start += 16) {
        std::string hex;
        std::string chars;
        for (size_t i = start; i < start + 16 && i < size; i++) {
            char byte = static_cast<char>('A' + i % 26);
            char pair[4];
            snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned char>(byte));
            hex += (hex.empty() ? "" : " ") + std::string(pair);
            chars += byte;
        }
        char offset[24];
        snprintf(offset, sizeof(offset), "%04zx", start);
        // 47 is the width of 16 two-digit bytes with 15 blanks between them. A last row of 4 bytes
        // has 11 characters of hex, so 36 blanks follow, and 12 more pad the character column to
        // 16.
        report += std::string(offset) + ": " + hex + std::string(47 - hex.size(), ' ') + " | " +
                  chars + std::string(16 - chars.size(), ' ') + " |\n";
    }
    char closing[24];
    snprintf(closing, sizeof(closing), "%04zx\n\n", size);
    return report + closing;
}

// The report file's text with every date left out; each date must be there.
std::string WithoutDates(const std::string &text)
{
    // This check has to come before the replacement, which produces the same empty date line and
    // would hide a missing date.
    EXPECT_EQ(text.find("\nDate: \n"), std::string::npos) << "a report without a date";
    return std::regex_replace(text, std::regex("\nDate: [^\n]+\n"), "\nDate: \n");
}

// ---------------------------------------------------------------------------------------
// What Main receives and returns

TEST(EntryMain, StatusAndArguments)
{
    TempDir dir;
    ChildResult child = Probe({"-s", "3", "one", "", "two words"}, dir);
    EXPECT_EQ(child.exitCode, 3);
    EXPECT_EQ(child.err, "");
    std::vector<std::string> expected = {"0 " + kProbe, "1 -s", "2 3", "3 one", "4 ", "5 two words"};
    EXPECT_EQ(Lines(child.out, "arg "), expected);
    EXPECT_FALSE(FileExists(dir.Join("EntryProbe-leaked.txt"))) << "nothing leaked";
}

TEST(EntryMain, Environment)
{
    TempDir dir;
    ChildResult child = Probe({}, dir,
                              {"A=b=c", "EMPTY=", "NOEQUALS", "DUP=first", "DUP=second",
                               "PATH=/bin:/usr/bin", "=nameless"});
    EXPECT_EQ(child.exitCode, 0);
    std::map<std::string, std::string> expected = {
        {"A", "b=c"},   {"EMPTY", ""},           {"NOEQUALS", ""},
        {"DUP", "second"}, {"PATH", "/bin:/usr/bin"}, {"", "nameless"},
    };
    EXPECT_EQ(Environment(child.out), expected);
    // The value "first" was replaced: it must have been released, not left to the report.
    EXPECT_FALSE(FileExists(dir.Join("EntryProbe-leaked.txt")));

    child = Probe({}, dir, {});
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_TRUE(Environment(child.out).empty());
}

TEST(EntryMain, AbandonedPassOverTheEnvironmentStillReleasesEveryValue)
{
    // The map's own cursor stays where an abandoned pass stopped, so a tear-down that made just
    // one pass from there would miss the values in front of it. A missed value would show up in a
    // report file.
    TempDir dir;
    std::vector<std::string> env;
    for (int i = 0; i < 40; i++) {
        env.push_back("V" + std::to_string(i) + "=value");
    }
    ChildResult child = Probe({"-i"}, dir, env);
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(Environment(child.out).size(), env.size());
    EXPECT_FALSE(FileExists(dir.Join("EntryProbe-leaked.txt")))
        << ReadFile(dir.Join("EntryProbe-leaked.txt"));
}

// ---------------------------------------------------------------------------------------
// The leak report

TEST(EntryReport, ExactText)
{
    for (size_t size : {20, 16, 0}) {
        SCOPED_TRACE(size);
        // A new directory for each size, because reports are appended and an earlier one would
        // spoil the exact comparison.
        TempDir dir;
        std::vector<std::string> args = {"-l", std::to_string(size), "-s", "4"};
        ChildResult child = Probe(args, dir);
        EXPECT_EQ(child.exitCode, 4);
        EXPECT_EQ(child.err, "");
        Leak leak = LeakOf(child);
        ASSERT_FALSE(leak.pointer.empty()) << child.out;
        // The report lists the program path as the first argument. It is added only now because
        // Probe puts it in front by itself.
        args.insert(args.begin(), kProbe);
        if (size == 0) {
            // Nothing is counted, so no report is written.
            EXPECT_FALSE(FileExists(dir.Join("EntryProbe-leaked.txt")));
            continue;
        }
        EXPECT_EQ(WithoutDates(ReadFile(dir.Join("EntryProbe-leaked.txt"))),
                  ExpectedReport(args, leak, size));
    }
}

TEST(EntryReport, TwoRunsAppendTwoReports)
{
    // Both runs share one directory, and each expected report is built from what its own run
    // printed, since the block's address can differ between processes. 3 bytes make one row and 17
    // make two.
    TempDir dir;
    ChildResult first = Probe({"-l", "3"}, dir);
    ChildResult second = Probe({"-l", "17"}, dir);
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(WithoutDates(ReadFile(dir.Join("EntryProbe-leaked.txt"))),
              ExpectedReport({kProbe, "-l", "3"}, LeakOf(first), 3) +
                  ExpectedReport({kProbe, "-l", "17"}, LeakOf(second), 17));
}

TEST(EntryReport, NamedAfterTheProgramInTheWorkingDirectory)
{
    // Started through a path: the file is named after its last component.
    TempDir dir;
    ChildResult child = Probe({"-l", "5"}, dir);
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(WithoutDates(ReadFile(dir.Join("EntryProbe-leaked.txt"))),
              ExpectedReport({kProbe, "-l", "5"}, LeakOf(child), 5));

    // Started by a bare name.
    TempDir other;
    // The link gives the program a name without a slash; the report must follow that name and not
    // the link's target, EntryProbe.
    ASSERT_EQ(symlink(kProbe.c_str(), other.Join("probe").c_str()), 0);
    ProgramRun run;
    run.argv = {"probe", "-l", "2"};  // relative to the working directory
    run.directory = other.Path();
    child = RunProgram(run);
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(WithoutDates(ReadFile(other.Join("probe-leaked.txt"))),
              ExpectedReport({"probe", "-l", "2"}, LeakOf(child), 2));
}

// ---------------------------------------------------------------------------------------
// Tear-down

TEST(EntryTearDown, StandardDescriptorsStayOpen)
{
    // stdio output still pending when Main returns is written by exit, after the entry has
    // released the standard streams.
    TempDir dir;
    ChildResult child = Probe({"-p", "pending without a newline"}, dir);
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.out.substr(0, 6), "arg 0 ");
    const std::string tail = "pending without a newline";
    ASSERT_GE(child.out.size(), tail.size());
    EXPECT_EQ(child.out.substr(child.out.size() - tail.size()), tail);

    // The default hook's line about a block damaged while the report is written still
    // reaches descriptor 2.
    child = Probe({"-l", "5", "-c"}, dir);
    EXPECT_EQ(child.signal, SIGSEGV);
    Leak leak = LeakOf(child);
    ASSERT_FALSE(leak.pointer.empty()) << child.out;
    char line[32];
    snprintf(line, sizeof(line), "0x%x", leak.line);
    EXPECT_EQ(child.err, "Corrupted block: " + leak.pointer + " to 0x5 bytes at " + kProbeSource +
                             ":" + line + "\n");
}

// ---------------------------------------------------------------------------------------
// First use of the log from many threads of a fresh process

TEST(EntryLog, FirstUseFromManyThreads)
{
    TempDir dir;
    ProgramRun run;
    run.argv = {std::string(FX_TEST_APPS_DIR) + "/LogRace"};
    run.directory = dir.Path();
    ChildResult child = RunProgram(run);
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.err, "");
    std::set<int> numbers;
    std::istringstream in(child.out);
    std::string line;
    // regex_match needs the entire line to fit, so text from two threads mixed into one line
    // fails. The capture is the number in parentheses.
    const std::regex racing(R"(\[\d\d-\d\d-\d\d \d\d:\d\d:\d\d \((\d+)\) >\] racing)");
    // The count is tested before getline, so the loop stops after eight lines without swallowing
    // the ninth.
    for (int i = 0; i < 8 && std::getline(in, line); i++) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, racing)) << line;
        numbers.insert(std::stoi(parts[1]));
    }
    // At most eight lines went into the set, so holding all eight numbers means that each appeared
    // exactly once, in whatever order.
    EXPECT_EQ(numbers, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "same");
    EXPECT_FALSE(std::getline(in, line));
    EXPECT_FALSE(FileExists(dir.Join("LogRace-leaked.txt"))) << "one global configuration";
}

// ---------------------------------------------------------------------------------------
// Start-up failures

int ReportingMain(Array *args, HashMap *env)
{
    auto *b = static_cast<const char *>(HashMapGet(env, "B"));
    auto *a = static_cast<const char *>(HashMapGet(env, "A"));
    // dprintf writes straight to the descriptor, with no stdio buffer to flush. A dash stands for
    // a name that is missing from the map.
    dprintf(1, "main %zu %s %s\n", ArraySize(args), a ? a : "-", b ? b : "-");
    return 7;
}

// In a child: gives up the test program's runtime, so that RuntimeRun starts one of its own
// as in a fresh process, and moves to dir, where a leak report would land.
bool AsAFreshProcess(const TempDir &dir)
{
    // The streams and the log configuration are released while the memory runtime still exists;
    // the runtime itself goes last.
    fendralix::internal::StreamReleaseStandard();
    LogConfigFree(globalConfig);
    MemoryRuntimeDestroy();
    // On false the callers return 99, which neither ReportingMain (7) nor a fatal start-up (1)
    // gives.
    return chdir(dir.Path().c_str()) == 0;
}

TEST(EntryChaos, EveryAllocationFailureIsOneFatalMessage)
{
    const std::set<std::string> messages = {
        "Fatal: Unable to allocate heap memory for program arguments.\n",
        "Fatal: Unable to allocate heap memory for program environment.\n",
        "Fatal: Unable to allocate heap memory for program argument.\n",
        "Fatal: Unable to allocate heap memory for program environment variable.\n",
    };
    std::set<std::string> seen;
    TempDir dir;
    // Each round makes the k-th allocation fail in a new child, so no state carries over. The loop
    // ends at the first k that start-up and tear-down no longer reach.
    for (uint64_t k = 1;; k++) {
        SCOPED_TRACE(k);
        ChildResult child = RunInChild([&] {
            if (!AsAFreshProcess(dir)) {
                return 99;
            }
            char program[] = "program";
            char first[] = "first";
            char *argv[] = {program, first, nullptr};
            // A is given twice so that the failures also hit the replacing of a value, and BARE
            // has no '='.
            char a1[] = "A=1", b[] = "B=two", a2[] = "A=3", bare[] = "BARE";
            char *env[] = {a1, b, a2, bare, nullptr};
            // Armed only after the old runtime is gone, so that counting begins with the
            // allocations of RuntimeRun.
            fendralix::internal::MemoryFailAfter(k);
            int status = fendralix::internal::RuntimeRun(2, argv, env, ReportingMain);
            if (fendralix::internal::MemoryFailureDelivered()) {
                dprintf(1, "injected\n");
            }
            return status;
        });
        EXPECT_EQ(child.signal, 0);
        EXPECT_FALSE(FileExists(dir.Join("program-leaked.txt")))
            << ReadFile(dir.Join("program-leaked.txt"));
        bool injected = child.out.find("injected\n") != std::string::npos;
        bool ran = child.out.find("main ") == 0;
        if (ran) {
            // A value that cannot be copied leaves its name as it was, without a message.
            EXPECT_EQ(child.exitCode, 7);
            EXPECT_EQ(child.err, "");
        } else {
            EXPECT_EQ(child.exitCode, 1);
            EXPECT_EQ(messages.count(child.err), 1u) << child.err;
            seen.insert(child.err);
        }
        // Nothing failed, so this is the undisturbed result: two arguments, the later value 3 for
        // A, and B's value.
        if (!injected) {
            EXPECT_EQ(child.out, "main 2 3 two\n");
            break;
        }
        // Stops at the first bad round instead of repeating it for each k, and bounds the loop if
        // an injection is delivered every time.
        if (testing::Test::HasFailure() || k > 1000) {
            ADD_FAILURE() << "stopped";
            break;
        }
    }
    EXPECT_EQ(seen, messages);
}

TEST(EntryChaos, NullEnvironmentIsEmpty)
{
    TempDir dir;
    ChildResult child = RunInChild([&] {
        if (!AsAFreshProcess(dir)) {
            return 99;
        }
        // With no arguments and null for both tables, Main must still be called, see 0 arguments
        // and find neither name.
        return fendralix::internal::RuntimeRun(0, nullptr, nullptr, ReportingMain);
    });
    EXPECT_EQ(child.exitCode, 7);
    EXPECT_EQ(child.out, "main 0 - -\n");
}

}  // namespace
