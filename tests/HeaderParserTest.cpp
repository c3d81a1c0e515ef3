/*
 * Feeds header text to HeaderParse and checks each result it leaves in a HeaderExpr record. The
 * fixture tests turn a whole parse into text, one line per result, and compare it with an expected
 * file, while the later tests make single calls and look at the record itself. That record is both
 * output and state: its line count and the parameter list of the last declaration pass into the
 * next call. A new record is therefore zeroed before first use, and a declaration's parameters are
 * released either by one more call or by hand. Live block counts show whether that release took
 * place.
 */
#include <Fendralix/Array.h>
#include <Fendralix/HeaderParser.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>
#include <gtest/gtest.h>

#include "internal/MemoryTesting.hpp"
#include "internal/Stream.hpp"
#include "support/FixtureCases.hpp"
#include "support/Chaos.hpp"
#include "support/MemoryStream.hpp"
#include "support/ScriptedIo.hpp"
#include "support/TempDir.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using fendralix::internal::MemoryLiveBlocks;
using fendralix::test::Fixture;
using fendralix::test::FixtureName;
using fendralix::test::FixturesIn;
using fendralix::test::ExpectAllocationFailuresHandled;
using fendralix::test::kShapes;
using fendralix::test::MemoryReader;
using fendralix::test::OpenShaped;
using fendralix::test::ReadFile;
using fendralix::test::ScriptedIo;
using fendralix::test::Shape;

namespace {

const char *KindName(HeaderExprType type)
{
    switch (type) {
    case HP_COMMENT: return "COMMENT";
    case HP_PREPROCESSOR_DIRECTIVE: return "DIRECTIVE";
    case HP_TYPEDEF: return "TYPEDEF";
    case HP_DECLARATION: return "DECLARATION";
    case HP_GLOBAL: return "GLOBAL";
    case HP_WORD: return "WORD";
    case HP_SYNTAX_ERROR: return "SYNTAX_ERROR";
    case HP_PARSE_ERROR: return "PARSE_ERROR";
    case HP_EOF: return "EOF";
    }
    // Reached only by a value outside the cases above, which then shows up as a mismatch in the
    // compared text.
    return "?";
}

// A text in double quotes with C escapes, so that every byte shows.
std::string Quote(const char *text)
{
    std::string quoted = "\"";
    // Bytes are read as unsigned so that those from 128 up fail the printable test below and
    // format as two hex digits; a negative char would widen to eight.
    for (const unsigned char *at = reinterpret_cast<const unsigned char *>(text); *at; at++) {
        switch (*at) {
        case '\n': quoted += "\\n"; break;
        case '\t': quoted += "\\t"; break;
        case '\r': quoted += "\\r"; break;
        case '\\': quoted += "\\\\"; break;
        case '"': quoted += "\\\""; break;
        default:
            if (*at >= 32 && *at < 127) {
                quoted += static_cast<char>(*at);
            } else {
                // Backslash, x, two digits and the terminator fill the five bytes: byte 0xC3
                // becomes \xc3.
                char escape[5];
                snprintf(escape, sizeof escape, "\\x%02x", *at);
                quoted += escape;
            }
        }
    }
    return quoted + "\"";
}

// These kinds end a parse, and they are also the ones whose data is read as error, so Render and
// ParseAll both rely on this test.
bool Final(const HeaderExpr &expr)
{
    return expr.type == HP_EOF || expr.type == HP_SYNTAX_ERROR || expr.type == HP_PARSE_ERROR;
}

// One result as a line of the fixtures' expected files: the kind, the line, then the text,
// the type, name and parameters, or the message.
std::string Render(const HeaderExpr &expr)
{
    std::string line = KindName(expr.type);
    if (Final(expr)) {
        // The line comes from the error data, not from expr.line; the two can differ, as with a
        // null stream, where lineNo is -1 and expr.line stays as it was.
        return line + " " + std::to_string(expr.data.error.lineNo) + " " +
               Quote(expr.data.error.msg);
    }
    line += " " + std::to_string(expr.line) + " ";
    // Which part of data holds values depends on the kind. Only a declaration has args; for a
    // global that storage is overwritten by the name, so it must not be read there.
    if (expr.type != HP_DECLARATION && expr.type != HP_GLOBAL) {
        return line + Quote(expr.data.text);
    }
    line += Quote(expr.data.declaration.returnType) + " " + Quote(expr.data.declaration.name);
    if (expr.type == HP_DECLARATION) {
        for (size_t i = 0; i < ArraySize(expr.data.declaration.args); i++) {
            line += " " + Quote(static_cast<const char *>(ArrayGet(expr.data.declaration.args, i)));
        }
    }
    return line;
}

// Every result up to the end or an error, one line each.
std::string ParseAll(Stream *stream)
{
    HeaderExpr expr;
    // HeaderParse looks at what the previous call left, so stray bytes here could pass for a
    // parameter list to release or a line number to count from.
    memset(&expr, 0, sizeof expr);
    std::string results;
    // The bound turns a parser that stops making progress into a failure instead of a hang.
    for (int calls = 0; calls < 100000; calls++) {
        HeaderParse(stream, &expr);
        results += Render(expr) + "\n";
        if (Final(expr)) {
            return results;
        }
    }
    ADD_FAILURE() << "no end after 100000 results";
    return results;
}

class HeaderCase : public testing::TestWithParam<Fixture> {};

TEST_P(HeaderCase, GivesTheExpectedResults)
{
    const Fixture &fixture = GetParam();
    std::string input = ReadFile(fixture.dir + "/input");
    std::string expected = ReadFile(fixture.dir + "/expected");
    // Even empty input yields one final line, so an empty expected text can't be a real
    // expectation.
    ASSERT_FALSE(expected.empty()) << fixture.dir;
    // The same input goes through a stream of each shape, and the results must not depend on which
    // one it is.
    for (const Shape &shape : kShapes) {
        SCOPED_TRACE(shape.name);
        Stream *stream = OpenShaped(input, shape);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(ParseAll(stream), expected);
        StreamClose(stream);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HeaderCase, testing::ValuesIn(FixturesIn("header-cases")),
                         FixtureName);

// An empty fixture list would instantiate no HeaderCase tests, and the run would pass without
// having parsed a single fixture.
TEST(HeaderCases, AreThere) { EXPECT_FALSE(FixturesIn("header-cases").empty()); }

// ---------------------------------------------------------------------------------------
// Cases better told in code

class Record : public testing::Test {
protected:
    Record() { memset(&expr, 0, sizeof expr); }

    // Closes the stream only. Parameters still held by expr are not freed here, so a test must not
    // end on a declaration without releasing them.
    ~Record() override
    {
        if (stream) {
            StreamClose(stream);
        }
    }

    // Replaces the stream but leaves expr alone, so the line count and any held parameters carry
    // over to the new input.
    void Open(const std::string &input)
    {
        if (stream) {
            StreamClose(stream);
        }
        stream = MemoryReader(input);
        ASSERT_NE(stream, nullptr);
        // The read buffer is made now, so that block counts show the parser's own.
        const unsigned char *data;
        size_t size;
        fendralix::internal::StreamPeek(stream, &data, &size);
    }

    void Parse(const std::string &input)
    {
        Open(input);
        HeaderParse(stream, &expr);
    }

    void Next() { HeaderParse(stream, &expr); }

    HeaderExpr expr;
    Stream *stream = nullptr;
};

TEST_F(Record, NullRecordDoesNothingAndNullStreamIsAParseErrorAtLineMinusOne)
{
    HeaderParse(nullptr, nullptr);
    Stream *other = MemoryReader("extern int f(int a);");
    // With no record to fill, the call must not consume input either: the whole text is still
    // there to read.
    HeaderParse(other, nullptr);
    EXPECT_EQ(fendralix::test::Rest(other), "extern int f(int a);");
    StreamClose(other);

    expr.line = 7;
    HeaderParse(nullptr, &expr);
    EXPECT_EQ(expr.type, HP_PARSE_ERROR);
    EXPECT_EQ(expr.data.error.lineNo, -1);
    EXPECT_STREQ(expr.data.error.msg, "NULL pointer to stream.");
    EXPECT_EQ(expr.line, 7);
}

TEST_F(Record, NullStreamAfterADeclarationStillReleasesItsParameters)
{
    Open("extern int f(int a, int b);");
    size_t blocks = MemoryLiveBlocks();
    Next();
    ASSERT_EQ(expr.type, HP_DECLARATION);
    EXPECT_GT(MemoryLiveBlocks(), blocks);
    // The error is written over the declaration, so the parameters have to be released first, even
    // though there is nothing to parse.
    HeaderParse(nullptr, &expr);
    EXPECT_EQ(expr.type, HP_PARSE_ERROR);
    EXPECT_EQ(MemoryLiveBlocks(), blocks);
}

TEST_F(Record, ParametersLiveUntilTheNextCall)
{
    Open("extern int f(int a, int b);\nextern int g(void);\nextern int t[2];\nx");
    size_t blocks = MemoryLiveBlocks();
    Next();
    ASSERT_EQ(expr.type, HP_DECLARATION);
    // Valid only until the next HeaderParse on this record, which frees the array and its texts.
    Array *args = expr.data.declaration.args;
    ASSERT_EQ(ArraySize(args), 2u);
    // The array's record and entries and one block per parameter.
    EXPECT_EQ(MemoryLiveBlocks(), blocks + 4);
    Next();
    ASSERT_EQ(expr.type, HP_DECLARATION);
    // The first list's four blocks are gone and three new ones are held: record, entries and one
    // text, since (void) counts as a single parameter.
    EXPECT_EQ(MemoryLiveBlocks(), blocks + 3);
    Next();
    ASSERT_EQ(expr.type, HP_GLOBAL);  // its name runs over where args was kept
    EXPECT_EQ(MemoryLiveBlocks(), blocks);
    Next();
    EXPECT_EQ(expr.type, HP_WORD);
    Next();
    EXPECT_EQ(expr.type, HP_EOF);
    EXPECT_EQ(MemoryLiveBlocks(), blocks);
}

TEST_F(Record, CallerThatStopsAtADeclarationReleasesItsParameters)
{
    Open("extern int f(int a, int b);");
    size_t blocks = MemoryLiveBlocks();
    Next();
    ASSERT_EQ(expr.type, HP_DECLARATION);
    Array *args = expr.data.declaration.args;
    // The texts go first, because they can be reached only through the array.
    for (size_t i = 0; i < ArraySize(args); i++) {
        FX_FREE(ArrayGet(args, i));
    }
    ArrayFree(args);
    // The kind is still HP_DECLARATION, so without the null the next call would release the same
    // list again.
    expr.data.declaration.args = nullptr;
    EXPECT_EQ(MemoryLiveBlocks(), blocks);
    Next();  // the record can go on
    EXPECT_EQ(expr.type, HP_EOF);
}

TEST_F(Record, LinesCarryOverBetweenCallsAndStreams)
{
    expr.line = 10;
    Parse("\n\n/* a */");
    EXPECT_EQ(expr.type, HP_COMMENT);
    // Ten to start with plus the two newlines before the comment.
    EXPECT_EQ(expr.line, 12);
    EXPECT_EQ(expr.stream, stream);
    Parse("\nword");
    EXPECT_EQ(expr.type, HP_WORD);
    // The new stream does not restart the count: 12 plus one newline. A caller that wants lines
    // from the start of each stream has to reset expr.line.
    EXPECT_EQ(expr.line, 13);
    EXPECT_EQ(expr.stream, stream);
    Next();
    EXPECT_EQ(expr.type, HP_EOF);
    EXPECT_EQ(expr.data.error.lineNo, 13);
}

TEST_F(Record, WhatFollowsAnItemStaysInTheStream)
{
    struct Case {
        const char *input;
        const char *rest;
    };
    // Where each item stops differs: a word leaves its newline unread, #define takes its own, and
    // #include and #else leave whatever follows on their line.
    for (const Case &c : {Case{"#include <a.h> /* x */\n", " /* x */\n"},
                          Case{"#else junk\n", " junk\n"}, Case{"word\n\nnext", "\n\nnext"},
                          Case{"#define X 1\nnext", "next"},
                          Case{"extern int f(void);next", "next"},
                          Case{"extern int t[3];next", "next"},
                          Case{"extern long long x;", ";"},
                          Case{"/* a */*/", "*/"}}) {
        // Each call releases the parameters of the case before it, and the last case is a comment,
        // so nothing is held at the end.
        Parse(c.input);
        EXPECT_EQ(fendralix::test::Rest(stream), c.rest) << c.input;
    }
}

TEST(HeaderParse, FailedReadIsTheEndOfTheStream)
{
    struct Case {
        const char *before;  // delivered before the read fails
        HeaderExprType type;
        const char *msg;
    };
    // A failed read is reported just as a plain end of input: HP_EOF between items, a syntax error
    // inside one that is still open.
    for (const Case &c : {Case{"", HP_EOF, "End of stream reached."},
                          Case{"  \n", HP_EOF, "End of stream reached."},
                          Case{"/* open", HP_SYNTAX_ERROR, "Unterminated comment."},
                          Case{"typedef int", HP_SYNTAX_ERROR, "Unterminated typedef."},
                          Case{"extern int f(int", HP_SYNTAX_ERROR,
                               "End of file reached before ')'."}}) {
        ScriptedIo script;
        // With nothing to deliver, the failure is the very first read.
        if (*c.before) {
            script.ReadData(c.before);
        }
        script.ReadFails(EIO, 3);
        Stream *stream = StreamIo(script.Open());
        ASSERT_NE(stream, nullptr);
        HeaderExpr expr;
        memset(&expr, 0, sizeof expr);
        HeaderParse(stream, &expr);
        EXPECT_EQ(expr.type, c.type) << c.before;
        EXPECT_STREQ(expr.data.error.msg, c.msg) << c.before;
        StreamClose(stream);
    }
}

TEST(HeaderParse, LongParametersGrowWithoutLimit)
{
    std::string parameter = "const char *" + std::string(1 << 20, 'p');
    // Each parameter is 12 + 1048576 = 1048588 bytes, and the pointer holds two of them plus 10
    // more, 2097186 in all. Its inner parentheses must not end the parameter list early.
    std::string pointer = "void (*" + parameter + ")(" + parameter + ")";
    Stream *stream = MemoryReader("extern int f(" + parameter + ", " + pointer + ");");
    ASSERT_NE(stream, nullptr);
    HeaderExpr expr;
    memset(&expr, 0, sizeof expr);
    HeaderParse(stream, &expr);
    ASSERT_EQ(expr.type, HP_DECLARATION);
    ASSERT_EQ(ArraySize(expr.data.declaration.args), 2u);
    EXPECT_EQ(static_cast<const char *>(ArrayGet(expr.data.declaration.args, 0)), parameter);
    EXPECT_EQ(static_cast<const char *>(ArrayGet(expr.data.declaration.args, 1)), pointer);
    // Besides confirming the end, this call releases the two long texts.
    HeaderParse(stream, &expr);
    EXPECT_EQ(expr.type, HP_EOF);
    StreamClose(stream);
}

TEST(HeaderParse, ReportsMemoryRunningOutInParametersAndLeaksNothing)
{
    // Enough parameters to grow the array, and long enough to grow their texts.
    std::string input = "extern void f(";
    for (int i = 0; i < 20; i++) {
        input += (i ? ", " : "") + std::string("const struct Something *argument") +
                 std::to_string(i);
    }
    input += ");\nextern int g(int a);\n";
    // Returns true only when all three results arrived, false once a failed allocation has been
    // reported. Stream and record are made afresh inside, so no run sees the state of another.
    ExpectAllocationFailuresHandled([&] {
        Stream *stream = MemoryReader(input);
        if (!stream) {
            return false;
        }
        HeaderExpr expr;
        memset(&expr, 0, sizeof expr);
        bool whole = true;
        // The expected results are a list of 20 parameters, a list of one, then the end, whose
        // call also releases the second list.
        for (int item = 0; item < 3 && whole; item++) {
            HeaderParse(stream, &expr);
            // HP_EOF alone can't tell a real end from a stream that failed, so the stream's error
            // state decides.
            if (expr.type == HP_EOF && StreamError(stream)) {
                whole = false;  // the stream's own buffer could not be made
            } else if (expr.type == HP_PARSE_ERROR) {
                EXPECT_STREQ(expr.data.error.msg,
                             "Memory limit exceeded while parsing parameters.");
                // No further call follows, so whatever was gathered of the list must already have
                // been released by the parser.
                whole = false;
            } else if (item < 2) {
                EXPECT_EQ(expr.type, HP_DECLARATION);
                EXPECT_EQ(ArraySize(expr.data.declaration.args), item == 0 ? 20u : 1u);
            } else {
                EXPECT_EQ(expr.type, HP_EOF);
            }
        }
        StreamClose(stream);
        return whole;
    });
}

}  // namespace
