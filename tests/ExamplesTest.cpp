// What every small example does with its command line: -h asks for the usage, which is the
// output and no failure; an unknown option is a usage error on standard error.
#include <gtest/gtest.h>

#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <string>

using fendralix::test::ChildResult;
using fendralix::test::NoLeakReport;
using fendralix::test::ProgramRun;
using fendralix::test::RunProgram;
using fendralix::test::TempDir;

namespace {

enum class Messages { kStdout, kStderr };

struct Example {
    const char *name;
    const char *path;  // null when the examples are not built
    Messages messages;
};

#if defined(FX_HELLO) && defined(FX_DOCSTORE) && defined(FX_LISTEXTERNS)
const Example kExamples[] = {{"hello", FX_HELLO, Messages::kStdout},
                             {"docstore", FX_DOCSTORE, Messages::kStderr},
                             {"listexterns", FX_LISTEXTERNS, Messages::kStderr}};
#else
const Example kExamples[] = {{"hello", nullptr, Messages::kStdout}};
#endif

ChildResult RunExample(const Example &example, const TempDir &dir, const std::string &option)
{
    ProgramRun run;
    run.argv = {example.path, option};
    run.directory = dir.Path();
    return RunProgram(run);
}

TEST(Examples, AnswerTheHelpOptionWithTheirUsageOnStandardOutput)
{
    for (const Example &example : kExamples) {
        if (!example.path) {
            GTEST_SKIP() << "the examples are not built";
        }
        SCOPED_TRACE(example.name);
        TempDir dir;
        std::string usage = std::string("usage: ") + example.name + " [-h]";

        ChildResult help = RunExample(example, dir, "-h");
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(help.out.rfind(usage, 0), 0u) << help.out;
        EXPECT_EQ(help.out.find('\n'), help.out.size() - 1) << "one line: " << help.out;
        EXPECT_EQ(help.err, "");

        // hello logs where the default log configuration writes, standard output; the
        // others send their messages to standard error.
        ChildResult wrong = RunExample(example, dir, "-x");
        EXPECT_EQ(wrong.exitCode, 2);
        std::string messages = example.messages == Messages::kStdout ? wrong.out : wrong.err;
        EXPECT_NE(messages.find("Illegal option: x"), std::string::npos) << messages;
        EXPECT_NE(messages.find(usage), std::string::npos) << messages;
        EXPECT_EQ(example.messages == Messages::kStdout ? wrong.err : wrong.out, "");

        EXPECT_TRUE(NoLeakReport(dir.Path(), example.name));
    }
}

}  // namespace
