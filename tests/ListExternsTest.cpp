// The listexterns example, run over the library's own public headers.
#include <gtest/gtest.h>

#include "support/ExternHeaders.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using fendralix::test::ChildResult;
using fendralix::test::NoLeakReport;
using fendralix::test::ProgramRun;
using fendralix::test::ReadFile;
using fendralix::test::RunProgram;
using fendralix::test::TempDir;
using fendralix::test::WriteFile;

namespace {

#ifdef FX_LISTEXTERNS
constexpr const char *kTool = FX_LISTEXTERNS;
constexpr const char *kExports = FX_EXPORTS_LIST;
#else
// A null path lets the tests compile where the build supplies no program. SetUp checks for it and
// skips, so Run never puts a null into argv.
constexpr const char *kTool = nullptr;
constexpr const char *kExports = nullptr;
#endif

// Splits with getline, which drops each newline and adds no empty entry after the last one:
// "Good\nGood\n" gives two entries and an empty text gives none. The line counts compared below
// rely on this.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Each test gets a temporary directory of its own. It holds the input headers, is the tool's
// working directory and is where TearDown looks for a leak report.
class ListExterns : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip raised in SetUp keeps googletest from running the test body. TearDown still runs,
        // on a directory in which the tool was never started.
        if (!kTool) {
            GTEST_SKIP() << "the examples are not built";
        }
    }

    void TearDown() override
    {
        EXPECT_TRUE(NoLeakReport(dir.Path(), "listexterns"));
    }

    ChildResult Run(const std::vector<std::string> &arguments)
    {
        ProgramRun run;
        run.argv = {kTool};
        run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
        run.directory = dir.Path();
        return RunProgram(run);
    }

    // The public headers as plain extern declarations, written into the directory.
    std::vector<std::string> PublicHeadersAsExtern()
    {
        std::vector<std::string> copies;
        // The qualified name is needed: without it the call would find this member function, which
        // has the same name, and recurse.
        for (const fendralix::test::Header &header : fendralix::test::PublicHeadersAsExtern()) {
            copies.push_back(dir.Join(header.name));
            // ASSERT macros need a function returning void, so a failed write is only recorded and
            // its path stays in the list.
            EXPECT_TRUE(WriteFile(copies.back(), header.text));
        }
        return copies;
    }

    TempDir dir;
};

TEST_F(ListExterns, FindsEveryExportedNameInThePublicHeaders)
{
    std::vector<std::string> headers = PublicHeadersAsExtern();
    ASSERT_FALSE(headers.empty());
    std::vector<std::string> arguments = {"-n", "-g"};
    arguments.insert(arguments.end(), headers.begin(), headers.end());
    ChildResult names = Run(arguments);
    ASSERT_EQ(names.exitCode, 0) << names.err;
    EXPECT_EQ(names.err, "");
    std::vector<std::string> listed = Lines(names.out);
    std::set<std::string> found(listed.begin(), listed.end());
    // The set drops repeats, so a smaller set than list means the tool printed some name more than
    // once.
    EXPECT_EQ(found.size(), listed.size()) << "a name listed twice";

    std::vector<std::string> exported = Lines(ReadFile(kExports));
    // An empty or cut-off list would let the loop below pass without checking anything, hence the
    // lower bound.
    ASSERT_GT(exported.size(), 100u) << kExports;
    for (const std::string &name : exported) {
        if (name != "main") {  // the process entry, which no header declares
            EXPECT_TRUE(found.count(name)) << name << " is exported but was not found";
        }
    }
    // Beyond the exports only what the application supplies.
    for (const std::string &name : listed) {
        // Each direction has one exception, told apart by case: main is exported but undeclared,
        // while Main is declared in a header but defined by the application.
        if (name != "Main") {
            EXPECT_NE(std::find(exported.begin(), exported.end(), name), exported.end())
                << name << " was found but is not exported";
        }
    }
}

TEST_F(ListExterns, PrintsTypesAndParameters)
{
    std::vector<std::string> headers = PublicHeadersAsExtern();
    std::vector<std::string> arguments = {"-g"};
    arguments.insert(arguments.end(), headers.begin(), headers.end());
    ChildResult listing = Run(arguments);
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    std::vector<std::string> lines = Lines(listing.out);
    for (const char *expected :
         {"const char *FendralixGetVersionStr(void)", "void HeaderParse(Stream *stream, HeaderExpr *expr)",
          "int CronEvery(Cron *cron, uint64_t interval, CronJobFunction function, void *argument)",
          "int StreamVprintf(Stream *stream, const char *format, va_list args)",
          "unsigned char *Sha256(const char *text)", "LogConfig *globalConfig",
          "int Main(Array *args, HashMap *env)"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
    // Without -g, no variable.
    ChildResult functions = Run(headers);
    ASSERT_EQ(functions.exitCode, 0) << functions.err;
    // The headers declare a single variable, globalConfig, so leaving out -g must remove exactly
    // one line.
    EXPECT_EQ(Lines(functions.out).size() + 1, lines.size());
}

TEST_F(ListExterns, ReportsWhereAHeaderCannotBeRead)
{
    ASSERT_TRUE(WriteFile(dir.Join("good.h"), "extern int Good(void);\n"));
    ASSERT_TRUE(WriteFile(dir.Join("bad.h"), "/* fine */\nextern int Bad(int a)\nint x;\n"));
    // Naming good.h again after two failing files shows that the tool carries on past a failure:
    // Good is printed twice and the exit code is still 1.
    ChildResult run = Run({"-n", "good.h", "bad.h", "missing.h", "good.h"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "Good\nGood\n");
    EXPECT_NE(run.err.find("bad.h:3: Expected ';'."), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("missing.h: No such file or directory"), std::string::npos)
        << run.err;
}

TEST_F(ListExterns, RefusesABadCommandLine)
{
    // No arguments, an option without a header and an unknown option all give 2, which sets usage
    // errors apart from the 1 for unreadable headers.
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{}, {"-n"}, {"-x", "a.h"}}) {
        ChildResult run = Run(arguments);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find("usage: listexterns"), std::string::npos) << run.err;
    }
}

}  // namespace
