/*
 * Calls ArgParse step by step over short argument lists and compares the result, the parse state
 * and the logged messages with what is expected. A table of cases covers the option syntax, and
 * one loop walks it with a fresh log capture, argument list and state for each row. The tests
 * after it change the state by hand, pass bad input or interleave two states. The state carries
 * the position from one call to the next, so it is initialised before parsing and the calls must
 * run in order.
 */
#include <Fendralix/Args.h>
#include <Fendralix/Array.h>
#include <Fendralix/Util.h>
#include <gtest/gtest.h>

#include "support/LogCapture.hpp"

#include <cstring>
#include <string>
#include <vector>

using fendralix::test::LogCapture;

namespace {

// An argument Array over texts that the test keeps alive, as Main receives them.
class Arguments {
public:
    // The pointers are taken after the strings have reached their final place in texts_: moving a
    // short string can move its characters, which would leave the Array pointing at the old ones.
    explicit Arguments(std::vector<std::string> texts) : texts_(std::move(texts))
    {
        array_ = ArrayCreate();
        for (std::string &text : texts_) {
            ArrayAdd(array_, text.data());
        }
    }
    ~Arguments() { ArrayFree(array_); }
    // A copy would free the same Array twice, and its pointers would lead into the strings of the
    // other object.
    Arguments(const Arguments &) = delete;
    Arguments &operator=(const Arguments &) = delete;

    Array *array() const { return array_; }
    // Gives the very pointer stored in the Array, so a test can compare addresses and not just
    // text.
    char *At(size_t index) { return texts_[index].data(); }

private:
    std::vector<std::string> texts_;
    Array *array_;
};

struct Step {
    int result;
    // The closing -1 leaves this at the last option examined, or at 0 when there was none.
    int optOpt;
    const char *optArg = nullptr;  // checked when set
};

struct ParseCase {
    const char *name;
    const char *options;
    std::vector<std::string> args;
    std::vector<Step> steps;  // every result up to and including the first -1
    // Index of the first operand: 3 for {"p", "-a", "-bvalue", "file"}. It equals the number of
    // arguments when no operand is left.
    int finalInd;
    // Held without the line prefix and the newline, which the test adds. Empty means that nothing
    // may be logged.
    std::vector<std::string> logged;  // the messages, in order
};

// A colon at the start of the options keeps the parser quiet and turns the result for a missing
// argument from '?' into ':'. The result for an unknown option stays '?' either way.
const ParseCase kParseCases[] = {
    {"argument in the same word", "ab:", {"p", "-a", "-bvalue", "file"},
     {{'a', 'a'}, {'b', 'b', "value"}, {-1, 'b'}}, 3, {}},
    {"argument in the next word", "ab:", {"p", "-b", "value"}, {{'b', 'b', "value"}, {-1, 'b'}},
     3, {}},
    {"group ending in an option with an argument", "ab:", {"p", "-ab", "x"},
     {{'a', 'a'}, {'b', 'b', "x"}, {-1, 'b'}}, 3, {}},
    {"group of plain options", "abc", {"p", "-cab", "rest"},
     {{'c', 'c'}, {'a', 'a'}, {'b', 'b'}, {-1, 'b'}}, 2, {}},
    {"digits are options", "1", {"p", "-1"}, {{'1', '1'}, {-1, '1'}}, 2, {}},
    {"option argument may look like an option", "o:", {"p", "-o", "-a"},
     {{'o', 'o', "-a"}, {-1, 'o'}}, 3, {}},
    {"option argument may be empty", "o:", {"p", "-o", ""}, {{'o', 'o', ""}, {-1, 'o'}}, 3, {}},
    {"missing argument", "ab:", {"p", "-b"}, {{'?', 'b'}, {-1, 'b'}}, 2,
     {"Option requires an argument: b"}},
    {"missing argument, quiet", ":ab:", {"p", "-b"}, {{':', 'b'}, {-1, 'b'}}, 2, {}},
    {"missing argument after a group", "ab:", {"p", "-ab"}, {{'a', 'a'}, {'?', 'b'}, {-1, 'b'}},
     2, {"Option requires an argument: b"}},
    {"unknown option", "ab", {"p", "-x"}, {{'?', 'x'}, {-1, 'x'}}, 2, {"Illegal option: x"}},
    {"unknown option, quiet", ":ab", {"p", "-x", "-a"}, {{'?', 'x'}, {'a', 'a'}, {-1, 'a'}}, 3,
     {}},
    {"parsing goes on after an unknown option in a group", "ab", {"p", "-xa"},
     {{'?', 'x'}, {'a', 'a'}, {-1, 'a'}}, 2, {"Illegal option: x"}},
    {"colon is never an option", "a:", {"p", "-b:"}, {{'?', 'b'}, {'?', ':'}, {-1, ':'}}, 2,
     {"Illegal option: b", "Illegal option: :"}},
    {"the leading colon is no option either", ":a", {"p", "-a:"},
     {{'a', 'a'}, {'?', ':'}, {-1, ':'}}, 2, {}},
    {"double dash ends the options", "a", {"p", "--", "-a"}, {{-1, 0}}, 2, {}},
    {"double dash after options", "a", {"p", "-a", "--", "-a"}, {{'a', 'a'}, {-1, 'a'}}, 3, {}},
    {"a lone dash is an operand", "a", {"p", "-", "-a"}, {{-1, 0}}, 1, {}},
    {"dash and a non-alphanumeric", "a", {"p", "-.a"}, {{-1, 0}}, 1, {}},
    {"no reordering", "a", {"p", "file", "-a"}, {{-1, 0}}, 1, {}},
    {"program name only", "a", {"p"}, {{-1, 0}}, 1, {}},
};

TEST(ArgParse, Cases)
{
    // The thread number is looked up at run time, so the expected lines hold whatever number this
    // thread has.
    const std::string prefix = "[(" + std::to_string(UtilThreadNo()) + ") x] ";
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ASSERT_TRUE(log.Ready());
        Arguments args(c.args);
        ArgParseState state;
        ArgParseStateInit(&state);
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &step = c.steps[i];
            // A wrong result ends the test at once, because the later calls continue from the
            // state this one left.
            ASSERT_EQ(ArgParse(&state, args.array(), c.options), step.result) << "call " << i;
            EXPECT_EQ(state.optOpt, step.optOpt) << "call " << i;
            // Steps without an expected argument are not checked, since optArg may still hold the
            // one of an earlier option.
            if (step.optArg) {
                ASSERT_NE(state.optArg, nullptr) << "call " << i;
                EXPECT_STREQ(state.optArg, step.optArg) << "call " << i;
            }
        }
        EXPECT_EQ(state.optInd, c.finalInd);
        std::string expected;
        for (const std::string &message : c.logged) {
            expected += prefix + message + "\n";
        }
        EXPECT_EQ(log.Lines(), expected);
    }
}

TEST(ArgParse, InitialState)
{
    ArgParseState state;
    // Filling the state with a nonzero pattern first exposes a field that the initialiser forgets;
    // zeroed memory could hide it.
    memset(&state, 0x5a, sizeof(state));
    ArgParseStateInit(&state);
    EXPECT_EQ(state.optInd, 1);
    EXPECT_EQ(state.optErr, 1);
    EXPECT_EQ(state.optOpt, 0);
    EXPECT_EQ(state.optArg, nullptr);
    EXPECT_EQ(state.optPos, 1);
    ArgParseStateInit(nullptr);
}

TEST(ArgParse, OptionArgumentPointsIntoTheArgument)
{
    Arguments args({"p", "-bvalue", "-b", "next"});
    ArgParseState state;
    ArgParseStateInit(&state);
    ASSERT_EQ(ArgParse(&state, args.array(), "b:"), 'b');
    // The argument begins after the two characters of "-b", inside the caller's own text, so it
    // lives only as long as that text.
    EXPECT_EQ(state.optArg, args.At(1) + 2);
    ASSERT_EQ(ArgParse(&state, args.array(), "b:"), 'b');
    EXPECT_EQ(state.optArg, args.At(3));
}

TEST(ArgParse, PlainOptionLeavesTheLastArgument)
{
    Arguments args({"p", "-ofile", "-a"});
    ArgParseState state;
    ArgParseStateInit(&state);
    ASSERT_EQ(ArgParse(&state, args.array(), "ao:"), 'o');
    ASSERT_EQ(ArgParse(&state, args.array(), "ao:"), 'a');
    EXPECT_STREQ(state.optArg, "file");
}

TEST(ArgParse, ClearedOptErrSilences)
{
    LogCapture log;
    ASSERT_TRUE(log.Ready());
    Arguments args({"p", "-x", "-b"});
    ArgParseState state;
    ArgParseStateInit(&state);
    // Clearing optErr silences the messages without a leading colon in the options, so the missing
    // argument of "-b" still gives '?' and not ':'.
    state.optErr = 0;
    EXPECT_EQ(ArgParse(&state, args.array(), "b:"), '?');
    EXPECT_EQ(ArgParse(&state, args.array(), "b:"), '?');
    EXPECT_EQ(state.optOpt, 'b');
    EXPECT_EQ(ArgParse(&state, args.array(), "b:"), -1);
    EXPECT_EQ(log.Lines(), "");
}

// A caller may move optInd by hand in the middle of a group; the position within the
// argument must then not run past the end of a shorter one.
TEST(ArgParse, PositionOutsideTheArgumentStartsItAgain)
{
    Arguments args({"p", "-abc", "-d"});
    ArgParseState state;
    ArgParseStateInit(&state);
    ASSERT_EQ(ArgParse(&state, args.array(), "abcd"), 'a');
    ASSERT_EQ(ArgParse(&state, args.array(), "abcd"), 'b');
    state.optInd = 2;  // optPos is 3, past "-d"
    EXPECT_EQ(ArgParse(&state, args.array(), "abcd"), 'd');
    EXPECT_EQ(ArgParse(&state, args.array(), "abcd"), -1);
    EXPECT_EQ(state.optInd, 3);

    // Position 0 is the dash itself, and the others lie outside "-abc". Each restarts at the first
    // letter after the dash.
    for (int position : {0, -5, 1 << 30}) {
        ArgParseStateInit(&state);
        state.optPos = position;
        EXPECT_EQ(ArgParse(&state, args.array(), "abcd"), 'a') << position;
    }
}

TEST(ArgParse, BadInputEndsParsing)
{
    Arguments args({"p", "-a"});
    ArgParseState state;
    ArgParseStateInit(&state);
    EXPECT_EQ(ArgParse(nullptr, args.array(), "a"), -1);
    EXPECT_EQ(ArgParse(&state, nullptr, "a"), -1);
    EXPECT_EQ(ArgParse(&state, args.array(), nullptr), -1);
    EXPECT_EQ(state.optInd, 1);
    EXPECT_EQ(state.optOpt, 0);
    // Covers indexes below zero, just past the two arguments and far beyond them. Parsing ends
    // without moving optInd, so the caller finds its own value there.
    for (int index : {-1, -1000, 2, 1 << 30}) {
        state.optInd = index;
        EXPECT_EQ(ArgParse(&state, args.array(), "a"), -1) << index;
        EXPECT_EQ(state.optInd, index);
    }
}

// The place inside a group is kept in the state alone: the second parser finishes "-ab" while the
// first is still waiting at its 'b'.
TEST(ArgParse, IndependentStatesOverOneArray)
{
    Arguments args({"p", "-ab", "-c"});
    ArgParseState first;
    ArgParseState second;
    ArgParseStateInit(&first);
    ArgParseStateInit(&second);
    EXPECT_EQ(ArgParse(&first, args.array(), "abc"), 'a');
    EXPECT_EQ(ArgParse(&second, args.array(), "abc"), 'a');
    EXPECT_EQ(ArgParse(&second, args.array(), "abc"), 'b');
    EXPECT_EQ(ArgParse(&first, args.array(), "abc"), 'b');
    EXPECT_EQ(ArgParse(&first, args.array(), "abc"), 'c');
    EXPECT_EQ(ArgParse(&second, args.array(), "abc"), 'c');
}

}  // namespace
