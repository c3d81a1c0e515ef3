/*
 * Checks the buffered Stream and the line readers on top of it, mostly over a scripted backend
 * that notes the sizes read, the bytes offered and the seeks. Written bytes wait in a block of
 * 4096 until another byte needs room, a newline goes to a terminal, or the stream is flushed,
 * closed or copied into. Reads take pushed-back bytes first, then buffered ones, then call the
 * backend. Errors set a flag that stays until cleared but does not stop later calls, while the end
 * flag does stop backend reads. The Chaos tests repeat work with allocations failing and check who
 * owns what afterwards.
 */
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

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

using fendralix::internal::MemoryLiveBlocks;
using fendralix::test::ChildResult;
using fendralix::test::CommaLocale;
using fendralix::test::ExpectAllocationFailuresHandled;
using fendralix::test::IoStep;
using fendralix::test::MemoryReader;
using fendralix::test::MemoryReaderIo;
using fendralix::test::MemoryWriter;
using fendralix::test::RunInChild;
using fendralix::test::ScriptedIo;
using fendralix::test::TempDir;
using fendralix::test::WriteFile;

namespace {

// The block size of the stream's buffers. The expected numbers of backend calls below are worked
// out from it, so they change if the buffers do.
constexpr size_t kBlock = 4096;

// A stream over a scripted backend. Steps may be added to the script at any time.
class Scripted {
public:
    // The stream is null if it could not be made, so the tests assert on it before use.
    Scripted() : stream(StreamIo(script.Open())) {}
    ~Scripted()
    {
        if (stream) {
            StreamClose(stream);
        }
    }
    Scripted(const Scripted &) = delete;
    Scripted &operator=(const Scripted &) = delete;

    // Clears stream after closing, so that the destructor doesn't close it a second time. A test
    // calls this when it wants the result of StreamClose.
    int Close()
    {
        int result = StreamClose(stream);
        stream = nullptr;
        return result;
    }

    // Declared before stream, because the constructor opens the script to make the stream. It is
    // also destroyed later than the destructor's body runs, so the closing stream can still write
    // into it.
    ScriptedIo script;
    Stream *stream;
};

// Gives repeatable bytes in which blocks can be told apart: 31 * 4096 is a multiple of 256, but i
// / 7 grows by 585 or 586, so the byte one block further on differs by 73 or 74. Swapped or
// repeated blocks thus fail a comparison. The first byte is zero.
std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) {
        bytes[i] = static_cast<char>(i * 31 + i / 7);
    }
    return bytes;
}

// Stops at the first -1, which means the end, a failed read, or a pushed-back 0xFF, since
// StreamGetc gives pushed-back bytes as signed values.
std::string ReadAll(Stream *stream)
{
    std::string bytes;
    for (int c = StreamGetc(stream); c != -1; c = StreamGetc(stream)) {
        bytes += static_cast<char>(c);
    }
    return bytes;
}

// F_GETFD fails on a closed descriptor and changes nothing on an open one. Numbers are reused, so
// the answer holds only until something else is opened.
bool DescriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// ---------------------------------------------------------------------------------------
// Output buffering

TEST(StreamWrite, FullBufferReachesTheBackendWithTheNextByte)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    std::string bytes = Pattern(kBlock + 1);
    for (size_t i = 0; i < kBlock; i++) {
        ASSERT_EQ(StreamPutc(s.stream, static_cast<unsigned char>(bytes[i])),
                  static_cast<unsigned char>(bytes[i]));
    }
    EXPECT_TRUE(s.script.writes.empty()) << "4096 bytes fit the buffer";
    // Byte 4097 finds the buffer full, sends the 4096 bytes out as one block and is then stored as
    // the first byte of the emptied buffer. The flush below sends it alone.
    EXPECT_EQ(StreamPutc(s.stream, static_cast<unsigned char>(bytes[kBlock])),
              static_cast<unsigned char>(bytes[kBlock]));
    ASSERT_EQ(s.script.writes.size(), 1u);
    EXPECT_EQ(s.script.writes[0], bytes.substr(0, kBlock));
    EXPECT_EQ(StreamFlush(s.stream), 0);
    ASSERT_EQ(s.script.writes.size(), 2u);
    EXPECT_EQ(s.script.writes[1], bytes.substr(kBlock));
    EXPECT_EQ(StreamFlush(s.stream), 0);
    EXPECT_EQ(s.script.writes.size(), 2u) << "nothing waits, nothing is written";
}

TEST(StreamWrite, PutcReturnsItsArgument)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    EXPECT_EQ(StreamPutc(s.stream, 0x141), 0x141);  // the low 8 bits are stored
    // Comes back as 255 and not as -1, which would look like a failure.
    EXPECT_EQ(StreamPutc(s.stream, 0xFF), 0xFF);
    EXPECT_EQ(StreamFlush(s.stream), 0);
    EXPECT_EQ(s.script.Written(), "A\xff");
}

TEST(StreamWrite, PutsBlocksLikeSingleBytes)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    std::string text(2 * kBlock + 1, 'w');
    EXPECT_EQ(StreamPuts(s.stream, text.c_str()), 0);
    // Of 8193 bytes two blocks have gone out and one byte waits. The 4095 bytes written next bring
    // the buffer to exactly 4096, which still fits.
    ASSERT_EQ(s.script.writes.size(), 2u);
    EXPECT_EQ(s.script.writes[0].size(), kBlock);
    EXPECT_EQ(s.script.writes[1].size(), kBlock);
    EXPECT_EQ(StreamPuts(s.stream, std::string(kBlock - 1, 'x').c_str()), 0);
    EXPECT_EQ(s.script.writes.size(), 2u) << "exactly one full block waits";
    EXPECT_EQ(StreamFlush(s.stream), 0);
    EXPECT_EQ(s.script.Written(), text + std::string(kBlock - 1, 'x'));
}

TEST(StreamWrite, BytesAboveAsciiAreWritten)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    EXPECT_EQ(StreamPuts(s.stream, "\xff\x80\xe9z"), 0);
    // The length is 2 + 1 + 1. A char of 0xff is negative where char is signed, and must be taken
    // neither for -1 nor for the end of the text.
    EXPECT_EQ(StreamPrintf(s.stream, "%s|%c", "\xff\xfe", 0xff), 4);
    EXPECT_EQ(StreamFlush(s.stream), 0);
    EXPECT_EQ(s.script.Written(), "\xff\x80\xe9z\xff\xfe|\xff");
}

TEST(StreamWrite, ShortWritesAreCompleted)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    // The buffer of 4096 is offered first and 100 bytes are taken, then 3996 are offered and 1000
    // taken, and the unscripted third call takes the remaining 2996. In the script, writes holds
    // what was offered and Written() what was accepted.
    s.script.Write(IoStep::Take(100)).Write(IoStep::Take(1000));
    std::string bytes = Pattern(5000);
    for (char byte : bytes) {
        ASSERT_NE(StreamPutc(s.stream, static_cast<unsigned char>(byte)), -1);
    }
    // The full block went out in three calls, each offered what was still waiting.
    ASSERT_EQ(s.script.writes.size(), 3u);
    EXPECT_EQ(s.script.writes[1].size(), kBlock - 100);
    EXPECT_EQ(s.script.writes[2].size(), kBlock - 1100);
    EXPECT_EQ(s.script.Written(), bytes.substr(0, kBlock));
    EXPECT_EQ(StreamFlush(s.stream), 0);
    EXPECT_EQ(s.script.Written(), bytes);
    EXPECT_FALSE(StreamError(s.stream));
}

TEST(StreamWrite, FailedWriteKeepsWhatItDidNotTake)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    // Ten bytes go out before the failure. They must leave the buffer at once, or the next flush
    // would send them twice.
    s.script.Write(IoStep::Take(10)).Write(IoStep::Fail(EAGAIN));
    EXPECT_EQ(StreamPuts(s.stream, "0123456789abcdefghij"), 0);
    errno = 0;
    EXPECT_EQ(StreamFlush(s.stream), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(StreamError(s.stream));
    EXPECT_EQ(s.script.Written(), "0123456789");
    // Clearing the error drops no waiting output, so the flush after it sends exactly the ten
    // bytes left.
    StreamClearError(s.stream);
    EXPECT_FALSE(StreamError(s.stream));
    EXPECT_EQ(StreamFlush(s.stream), 0);
    EXPECT_EQ(s.script.writes.back(), "abcdefghij");
    EXPECT_EQ(s.script.Written(), "0123456789abcdefghij");
}

TEST(StreamWrite, FullBufferThatCannotBeWrittenRefusesTheByte)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    std::string block(kBlock, 'b');
    // Fills the buffer to the last byte without a backend call, so the next byte can't be stored
    // before a write succeeds.
    EXPECT_EQ(StreamPuts(s.stream, block.c_str()), 0);
    s.script.Write(IoStep::Fail(EIO));
    errno = 0;
    EXPECT_EQ(StreamPutc(s.stream, 'z'), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(StreamError(s.stream));
    EXPECT_EQ(StreamFlush(s.stream), 0) << "the error flag does not stop writing";
    EXPECT_EQ(s.script.Written(), block) << "the refused byte was not stored";
    EXPECT_EQ(StreamPuts(s.stream, "\xff"), 0);
    s.script.Write(IoStep::Fail(EIO));
    // One byte is waiting, so 4095 of these fit and the last one needs the scripted write, which
    // fails. StreamPuts answers -1 although most of the text was stored.
    EXPECT_EQ(StreamPuts(s.stream, std::string(kBlock, 'c').c_str()), -1);
}

TEST(StreamWrite, WriteStoringNothingFails)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    // A write that takes 0 bytes without an error would repeat forever if it were retried, so it
    // counts as a failure. The byte stays and goes out with the next flush.
    s.script.Write(IoStep::Take(0));
    EXPECT_EQ(StreamPutc(s.stream, 'q'), 'q');
    EXPECT_EQ(StreamFlush(s.stream), -1);
    EXPECT_TRUE(StreamError(s.stream));
    EXPECT_EQ(StreamFlush(s.stream), 0);
    EXPECT_EQ(s.script.Written(), "q");
}

TEST(StreamWrite, NullArguments)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    // A missing stream gives EBADF and a missing text EINVAL. The lambdas capture nothing, so they
    // fit the function pointer, and the stream comes in as a parameter for the calls that need a
    // real one.
    struct Case {
        const char *name;
        int (*call)(Stream *);
        int error;
    } cases[] = {
        {"StreamPutc null stream", [](Stream *) { return StreamPutc(nullptr, 'a'); }, EBADF},
        {"StreamPuts null stream", [](Stream *) { return StreamPuts(nullptr, "a"); }, EBADF},
        {"StreamPuts null text", [](Stream *t) { return StreamPuts(t, nullptr); }, EINVAL},
        {"StreamFlush null", [](Stream *) { return StreamFlush(nullptr); }, EBADF},
        {"StreamClose null", [](Stream *) { return StreamClose(nullptr); }, EBADF},
        {"StreamGetc null", [](Stream *) { return StreamGetc(nullptr); }, EBADF},
        {"StreamUngetc null", [](Stream *) { return StreamUngetc(nullptr, 'a'); }, EBADF},
        {"StreamSeek null", [](Stream *) { return int(StreamSeek(nullptr, 0, SEEK_SET)); }, EBADF},
        {"StreamCopy null in", [](Stream *t) { return int(StreamCopy(nullptr, t)); }, EBADF},
        {"StreamCopy null out", [](Stream *t) { return int(StreamCopy(t, nullptr)); }, EBADF},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(s.stream), -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
    // The arguments are checked before any backend call, so the real stream's script has seen
    // nothing.
    EXPECT_TRUE(s.script.writes.empty());
    EXPECT_TRUE(s.script.readSizes.empty());
    EXPECT_FALSE(StreamEof(nullptr));
    EXPECT_FALSE(StreamError(nullptr));
    StreamClearError(nullptr);
    EXPECT_EQ(StreamFileno(nullptr), -1);
}

TEST(StreamWrite, BuffersAreMadeWhenFirstNeeded)
{
    // Counted before the stream exists, so that the differences below are blocks of this stream
    // alone: two for the stream itself, then one per buffer as it is needed.
    size_t before = MemoryLiveBlocks();
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    EXPECT_EQ(MemoryLiveBlocks(), before + 2) << "the stream and its Io";
    EXPECT_EQ(StreamPutc(s.stream, 'a'), 'a');
    EXPECT_EQ(MemoryLiveBlocks(), before + 3) << "a stream only written has no read buffer";
    EXPECT_EQ(StreamUngetc(s.stream, 'b'), 'b');
    EXPECT_EQ(MemoryLiveBlocks(), before + 4);
    EXPECT_EQ(StreamGetc(s.stream), 'b');
    EXPECT_EQ(MemoryLiveBlocks(), before + 4) << "a pushed-back byte needs no read buffer";
    // The script holds no data, so this is the end at once; the read buffer is made all the same,
    // since it has to exist before the backend is asked.
    EXPECT_EQ(StreamGetc(s.stream), -1);
    EXPECT_EQ(MemoryLiveBlocks(), before + 5);
}

// ---------------------------------------------------------------------------------------
// Formatted output

TEST(StreamPrintf, ReturnsTheFormattedLength)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    std::string longText(10000, 'L');
    // 10000 letters, the colon and five digits make 10006. The text is longer than two blocks, so
    // it is partly written before the flush.
    EXPECT_EQ(StreamPrintf(s.stream, "%s:%05d", longText.c_str(), 42), 10006);
    EXPECT_EQ(StreamFlush(s.stream), 0);
    EXPECT_EQ(s.script.Written(), longText + ":00042");

    // A null stream only measures.
    EXPECT_EQ(StreamPrintf(nullptr, "%s", "hello"), 5);
    const char *noFormat = nullptr;
    EXPECT_EQ(StreamPrintf(s.stream, noFormat, 1), -1);

    // The text ends at its first zero byte.
    EXPECT_EQ(StreamPrintf(s.stream, "ab%cd", 0), 4);
    EXPECT_EQ(StreamFlush(s.stream), 0);
    EXPECT_EQ(s.script.writes.back(), "ab");
}

TEST(StreamPrintf, FailedWriteGivesMinusOne)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    EXPECT_EQ(StreamPuts(s.stream, std::string(kBlock, 'f').c_str()), 0);
    s.script.Write(IoStep::Fail(EPIPE));
    errno = 0;
    // The buffer is full, so even one digit needs the scripted write. The result is -1 and not the
    // formatted length 1.
    EXPECT_EQ(StreamPrintf(s.stream, "%d", 7), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(StreamPrintf, IgnoresTheProcessLocale)
{
    CommaLocale locale;
    if (!locale.Active()) {
        GTEST_SKIP() << "no locale with a decimal comma can be built here";
    }
    std::string captured;
    Stream *stream = MemoryWriter(&captured);
    ASSERT_NE(stream, nullptr);
    // "0.500" has 5 characters, the bar 1 and "1.5e+00" 7, together 13. With the locale's comma
    // the length would be the same, so the text is compared as well.
    EXPECT_EQ(StreamPrintf(stream, "%.3f|%.1e", 0.5, 1.5), 13);
    // Closing flushes, and captured is complete only after that.
    EXPECT_EQ(StreamClose(stream), 0);
    EXPECT_EQ(captured, "0.500|1.5e+00");
}

// ---------------------------------------------------------------------------------------
// Terminals and descriptors

class Terminal : public testing::Test {
protected:
    // The stream gets the slave end, which counts as a terminal, and the test reads at the master
    // end what has really been written.
    void SetUp() override { ASSERT_TRUE(terminal_.Open()); }

    // Gives what arrived since the previous call, so an empty result means the bytes written in
    // between are still buffered.
    std::string WrittenSoFar() { return terminal_.WrittenSoFar(); }

    fendralix::test::PseudoTerminal terminal_;
    // References into terminal_, so they show the descriptors that SetUp opens later, and a value
    // stored through them reaches terminal_ itself.
    int &master_ = terminal_.master;
    int &slave_ = terminal_.slave;
};

TEST_F(Terminal, OutputIsLineBuffered)
{
    Stream *stream = StreamFd(slave_);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(StreamFileno(stream), slave_);
    // The newline sends "a\n" out, and the b behind it stays until the next newline brings "bc\n".
    EXPECT_EQ(StreamPuts(stream, "a\nb"), 0);
    EXPECT_EQ(WrittenSoFar(), "a\n");
    EXPECT_EQ(StreamPutc(stream, 'c'), 'c');
    EXPECT_EQ(WrittenSoFar(), "");
    EXPECT_EQ(StreamPutc(stream, '\n'), '\n');
    EXPECT_EQ(WrittenSoFar(), "bc\n");
    EXPECT_EQ(StreamPrintf(stream, "x\ny\nz"), 5);
    EXPECT_EQ(WrittenSoFar(), "x\ny\n");
    EXPECT_EQ(StreamFlush(stream), 0);
    EXPECT_EQ(WrittenSoFar(), "z");
    EXPECT_EQ(StreamPuts(stream, "end"), 0);
    EXPECT_EQ(StreamClose(stream), 0);  // writes "end" and closes the descriptor
    EXPECT_FALSE(DescriptorOpen(slave_));
    // The stream has closed the slave. Storing -1 keeps terminal_ from treating the old number as
    // its own, which by then may belong to something else.
    slave_ = -1;
    char buffer[8];
    pollfd ready = {master_, POLLIN, 0};
    // Waits up to ten seconds for the bytes to arrive at the master, so that the plain read below
    // can't block for good.
    ASSERT_EQ(poll(&ready, 1, 10000), 1);
    EXPECT_EQ(read(master_, buffer, sizeof(buffer)), 3);
    EXPECT_EQ(std::string(buffer, 3), "end");
}

TEST(StreamFd, PipeIsNotLineBuffered)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Makes reading the empty pipe fail with EAGAIN. On a blocking pipe the check that nothing was
    // written yet would hang.
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    Stream *stream = StreamFd(fds[1]);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(StreamFileno(stream), fds[1]);
    EXPECT_EQ(StreamPuts(stream, "a\nb\n"), 0);
    char buffer[8];
    errno = 0;
    EXPECT_EQ(read(fds[0], buffer, sizeof(buffer)), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(StreamFlush(stream), 0);
    EXPECT_EQ(read(fds[0], buffer, sizeof(buffer)), 4);
    EXPECT_EQ(StreamClose(stream), 0);
    EXPECT_FALSE(DescriptorOpen(fds[1]));
    // Just the reading end is left to close, since StreamClose closed the writing end.
    close(fds[0]);
}

TEST(StreamFd, ConstructorsRecordTheDescriptor)
{
    TempDir dir;
    std::string path = dir.Join("f");
    ASSERT_TRUE(WriteFile(path, "xyz"));

    Stream *io = StreamIo(MemoryReaderIo("abc"));
    ASSERT_NE(io, nullptr);
    // A stream over an Io from memory has no descriptor, and -1 says so.
    EXPECT_EQ(StreamFileno(io), -1);
    EXPECT_EQ(StreamClose(io), 0);

    FILE *file = fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    Stream *overFile = StreamFile(file);
    ASSERT_NE(overFile, nullptr);
    EXPECT_EQ(StreamFileno(overFile), fileno(file));
    EXPECT_EQ(ReadAll(overFile), "xyz");
    // Closes the FILE too, so the test does not call fclose.
    EXPECT_EQ(StreamClose(overFile), 0);

    errno = 0;
    EXPECT_EQ(StreamIo(nullptr), nullptr);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(StreamFd(-1), nullptr);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(StreamFile(nullptr), nullptr);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(StreamOpen(nullptr, "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // The code of the failed open comes through unchanged, unlike EINVAL for a null path, which is
    // found before opening.
    EXPECT_EQ(StreamOpen(dir.Join("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// ---------------------------------------------------------------------------------------
// Input, push-back and flags

TEST(StreamRead, ReadsInBlocks)
{
    std::string bytes = Pattern(10000);
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    s.script.ReadData(bytes);
    EXPECT_EQ(ReadAll(s.stream), bytes);
    // The calls give 4096, 4096, 1808 and then 0 bytes. Each asks for a full block, also when less
    // is left.
    EXPECT_EQ(s.script.readSizes, (std::vector<size_t>{kBlock, kBlock, kBlock, kBlock}));
}

TEST(StreamRead, EndOfDataIsSticky)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    // The literal is split because "\xffb" would be read as one longer hex escape. The data behind
    // the scripted end must stay untouched, as the end flag stops further backend calls.
    s.script.ReadData("\xff" "b").Read(IoStep::End()).ReadData("never read");
    EXPECT_EQ(StreamGetc(s.stream), 0xFF);  // buffered bytes are unsigned
    EXPECT_EQ(StreamGetc(s.stream), 'b');
    EXPECT_FALSE(StreamEof(s.stream));
    EXPECT_EQ(StreamGetc(s.stream), -1);
    EXPECT_TRUE(StreamEof(s.stream));
    EXPECT_FALSE(StreamError(s.stream));
    EXPECT_EQ(StreamGetc(s.stream), -1);
    // Two calls: the one that brought both bytes and the one that found the end.
    EXPECT_EQ(s.script.readSizes.size(), 2u) << "no backend call after end of data";
    // Pushed-back bytes still come back.
    EXPECT_EQ(StreamUngetc(s.stream, 'z'), 'z');
    EXPECT_EQ(StreamGetc(s.stream), 'z');
    EXPECT_EQ(StreamGetc(s.stream), -1);
    EXPECT_TRUE(StreamEof(s.stream));
    EXPECT_EQ(s.script.readSizes.size(), 2u);
}

TEST(StreamRead, PushBackOrderAndSign)
{
    // Pushed-back bytes come back last in, first out, cut to 8 bits and as signed values: 0xE9 is
    // 233 - 256 = -23, 0x80 is -128, and 0x141 becomes 0x41, 'A'. Bytes read from the backend come
    // as 0 to 255.
    struct Case {
        std::vector<int> pushed;
        std::vector<int> read;
    } cases[] = {
        {{'x'}, {'x'}},
        {{'a', 'b'}, {'b', 'a'}},
        {{0xE9}, {-23}},
        {{-1}, {-1}},
        {{0x141, 0x80}, {-128, 'A'}},
    };
    for (const Case &c : cases) {
        Scripted s;
        ASSERT_NE(s.stream, nullptr);
        for (int byte : c.pushed) {
            EXPECT_EQ(StreamUngetc(s.stream, byte), byte);
        }
        for (int expected : c.read) {
            EXPECT_EQ(StreamGetc(s.stream), expected) << "pushed " << c.pushed[0];
        }
        // Since a byte can be -1, a caller has to ask StreamEof or StreamError to know what a -1
        // means.
        EXPECT_FALSE(StreamEof(s.stream)) << "a pushed-back -1 is no end of data";
        EXPECT_TRUE(s.script.readSizes.empty()) << "push-back never calls the backend";
    }
}

TEST(StreamRead, PushedBackBytesComeBeforeBufferedOnes)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    s.script.ReadData("abc");
    EXPECT_EQ(StreamGetc(s.stream), 'a');
    EXPECT_EQ(StreamUngetc(s.stream, 'Y'), 'Y');
    EXPECT_EQ(StreamUngetc(s.stream, 'Z'), 'Z');
    EXPECT_EQ(ReadAll(s.stream), "ZYbc");
    // One call brought "abc" and the second found the end; the pushed-back bytes caused none.
    EXPECT_EQ(s.script.readSizes.size(), 2u);
}

TEST(StreamPeek, ShowsBytesWithoutTakingThem)
{
    using fendralix::internal::StreamConsume;
    using fendralix::internal::StreamFill;
    using fendralix::internal::StreamPeek;
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    // The unconsumed bytes stay in the stream, so the order below matters: six bytes, the failure,
    // one more byte, and then the end of the script.
    s.script.ReadData("abcdef").ReadFails(EIO).ReadData("g");
    const unsigned char *data = nullptr;
    size_t size = 0;
    ASSERT_EQ(StreamPeek(s.stream, &data, &size), StreamFill::kBytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), size), "abcdef");
    // Takes two of the six bytes, and StreamGetc goes on with the third. Peeking alone moves
    // nothing.
    StreamConsume(s.stream, 2);
    EXPECT_EQ(StreamGetc(s.stream), 'c');
    // Pushed-back bytes come one at a time, as their unsigned values.
    StreamUngetc(s.stream, 0xE9);
    // Pushed last, so it is shown first. Pushed-back bytes lie apart from the buffer, which is why
    // they can't be shown together with "def".
    StreamUngetc(s.stream, 'X');
    ASSERT_EQ(StreamPeek(s.stream, &data, &size), StreamFill::kBytes);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(data[0], 'X');
    StreamConsume(s.stream, 1);
    ASSERT_EQ(StreamPeek(s.stream, &data, &size), StreamFill::kBytes);
    EXPECT_EQ(size, 1u);
    // Shown as 0xE9, where StreamGetc would give -23. Code that peeks thus does not confuse a byte
    // with the end.
    EXPECT_EQ(data[0], 0xE9);
    StreamConsume(s.stream, 1);
    ASSERT_EQ(StreamPeek(s.stream, &data, &size), StreamFill::kBytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), size), "def");
    StreamConsume(s.stream, size);
    EXPECT_EQ(StreamPeek(s.stream, &data, &size), StreamFill::kFailed);
    EXPECT_TRUE(StreamError(s.stream));
    // The failure before left its flag set; peeking still calls the backend and brings the next
    // byte.
    ASSERT_EQ(StreamPeek(s.stream, &data, &size), StreamFill::kBytes) << "an old error costs nothing";
    EXPECT_EQ(data[0], 'g');
    StreamConsume(s.stream, 1);
    EXPECT_EQ(StreamPeek(s.stream, &data, &size), StreamFill::kEnd);
    EXPECT_TRUE(StreamEof(s.stream));
}

TEST(StreamWrite, BulkWritesMatchBytewiseOnes)
{
    // The size is 12305, so three blocks go out and 17 bytes wait.
    std::string bytes = Pattern(3 * kBlock + 17);
    std::string bulk;
    std::string bytewise;
    Stream *a = MemoryWriter(&bulk);
    Stream *b = MemoryWriter(&bytewise);
    ASSERT_TRUE(a && b);
    // The first 100 bytes put the large write off the block boundary, so it has to fill the buffer
    // up before whole blocks can follow.
    EXPECT_EQ(StreamWrite(a, bytes.data(), 100), 100);
    EXPECT_EQ(StreamWrite(a, bytes.data() + 100, bytes.size() - 100),
              static_cast<ssize_t>(bytes.size() - 100));
    for (char byte : bytes) {
        StreamPutc(b, static_cast<unsigned char>(byte));
    }
    // Compared before closing: both should hold 12288 bytes, since bulk writing must not send the
    // waiting 17 early.
    EXPECT_EQ(bulk.size(), bytewise.size()) << "the same blocks reached the backend";
    EXPECT_EQ(StreamClose(a), 0);
    EXPECT_EQ(StreamClose(b), 0);
    EXPECT_EQ(bulk, bytes);
    EXPECT_EQ(bytewise, bytes);
}

TEST(StreamRead, PushBackHasNoFixedLimit)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    std::string bytes = Pattern(3 * kBlock + 5);
    for (char byte : bytes) {
        ASSERT_NE(StreamUngetc(s.stream, static_cast<unsigned char>(byte)), -1);
    }
    std::string back;
    // Counts instead of stopping at -1, because the pattern contains 0xFF and StreamGetc returns
    // that as -1 when it was pushed back. The cast to char restores the byte.
    for (size_t i = 0; i < bytes.size(); i++) {
        back += static_cast<char>(StreamGetc(s.stream));
    }
    EXPECT_EQ(back, std::string(bytes.rbegin(), bytes.rend()));
    EXPECT_TRUE(s.script.readSizes.empty());
}

TEST(StreamRead, FailedReadSetsErrorAndTheNextReadTriesAgain)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    // The first call meets the failure and the second reads on. Unlike the end of data, an error
    // does not keep the stream from asking the backend again.
    s.script.ReadFails(EAGAIN).ReadData("ok");
    errno = 0;
    EXPECT_EQ(StreamGetc(s.stream), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(StreamError(s.stream));
    EXPECT_FALSE(StreamEof(s.stream));
    EXPECT_EQ(StreamGetc(s.stream), 'o');
    EXPECT_TRUE(StreamError(s.stream)) << "the flag stays until cleared";
    StreamClearError(s.stream);
    EXPECT_FALSE(StreamError(s.stream));
    // Comes from the buffer, so clearing the flag has thrown away no byte.
    EXPECT_EQ(StreamGetc(s.stream), 'k');
}

// ---------------------------------------------------------------------------------------
// StreamGets

TEST(StreamGets, SplitsAtTheBufferSizeAndAfterNewlines)
{
    Stream *stream = MemoryReader("abcdefgh\n");
    ASSERT_NE(stream, nullptr);
    char buffer[16];
    for (const char *expected : {"abcd", "efgh", "\n"}) {
        // Size 5 leaves four bytes beside the terminator. The newline of the nine-byte line
        // therefore comes back as a piece of its own.
        EXPECT_EQ(StreamGets(stream, buffer, 5), buffer);
        EXPECT_STREQ(buffer, expected);
    }
    EXPECT_FALSE(StreamEof(stream));
    // At the end of data the result is the buffer with an empty text and not null, as fgets would
    // give. A caller has to ask StreamEof to stop.
    EXPECT_EQ(StreamGets(stream, buffer, 5), buffer);
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(StreamEof(stream));
    EXPECT_EQ(StreamClose(stream), 0);
}

TEST(StreamGets, LinesAcrossReadsOfAnySize)
{
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{0}}) {
        Stream *stream = MemoryReader("one\ntwo\n\nthree", chunk);
        ASSERT_NE(stream, nullptr);
        char buffer[64];
        std::vector<std::string> lines;
        // The last line has no newline, so reading it runs into the end and sets the flag in the
        // same call. Input ending in a newline would bring one more, empty text.
        while (!StreamEof(stream)) {
            ASSERT_EQ(StreamGets(stream, buffer, sizeof(buffer)), buffer);
            lines.emplace_back(buffer);
        }
        EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "\n", "three"}))
            << "chunk " << chunk;
        EXPECT_EQ(StreamClose(stream), 0);
    }
}

TEST(StreamGets, BadSizes)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    s.script.ReadData("data");
    char buffer[4] = {'x', 'x', 'x', 'x'};
    // A size of 1 has room for the terminator alone, so nothing is read and no byte is lost.
    EXPECT_EQ(StreamGets(s.stream, buffer, 1), buffer);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_TRUE(s.script.readSizes.empty()) << "size 1 only terminates";
    for (int size : {0, -1}) {
        errno = 0;
        // There is no room even for a terminator, so the buffer is left as it is and the result is
        // null.
        EXPECT_EQ(StreamGets(s.stream, buffer, size), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(StreamGets(s.stream, nullptr, 4), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(StreamGets(nullptr, buffer, 4), nullptr);
    EXPECT_EQ(errno, EBADF);
}

TEST(StreamGets, EarlierErrorLosesNoByte)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    s.script.ReadFails(EAGAIN).ReadData("line\nrest");
    EXPECT_EQ(StreamGetc(s.stream), -1);
    ASSERT_TRUE(StreamError(s.stream));
    char buffer[16];
    // The flag of the failed StreamGetc is still set. Were it taken as a failure of this call, the
    // l of "line" could be read and dropped.
    EXPECT_EQ(StreamGets(s.stream, buffer, sizeof(buffer)), buffer);
    EXPECT_STREQ(buffer, "line\n");
    s.script.ReadFails(EIO);
    // The text so far comes back even though the read after it failed with EIO, so a short line
    // does not prove the end of data.
    EXPECT_EQ(StreamGets(s.stream, buffer, sizeof(buffer)), buffer);
    EXPECT_STREQ(buffer, "rest") << "a failed read ends the text";
}

// ---------------------------------------------------------------------------------------
// Seeking and closing

TEST(StreamSeek, DropsBufferedState)
{
    TempDir dir;
    std::string path = dir.Join("f");
    ASSERT_TRUE(WriteFile(path, "0123456789"));
    Stream *stream = StreamOpen(path.c_str(), "r+");
    ASSERT_NE(stream, nullptr);
    EXPECT_GE(StreamFileno(stream), 0);
    EXPECT_EQ(StreamGetc(stream), '0');
    EXPECT_EQ(StreamGetc(stream), '1');
    // Leaves both kinds of state behind, a pushed-back byte and buffered bytes from position 2 on,
    // and the seek has to drop both.
    EXPECT_EQ(StreamUngetc(stream, 'x'), 'x');
    EXPECT_EQ(StreamSeek(stream, 0, SEEK_SET), 0);
    EXPECT_EQ(StreamGetc(stream), '0') << "no pushed-back byte, no stale buffer";
    // Two before the end of ten bytes is position 8, the new position being the result.
    EXPECT_EQ(StreamSeek(stream, -2, SEEK_END), 8);
    EXPECT_EQ(ReadAll(stream), "89");
    EXPECT_TRUE(StreamEof(stream));
    // The flags survive a seek: end of data stays.
    EXPECT_EQ(StreamSeek(stream, 0, SEEK_SET), 0);
    EXPECT_TRUE(StreamEof(stream));
    // The data is there again, but the end flag still holds and StreamGetc answers from it.
    EXPECT_EQ(StreamGetc(stream), -1);
    EXPECT_EQ(StreamClose(stream), 0);
}

TEST(StreamSeek, DiscardsWaitingOutputOnlyWhenTheSeekSucceeds)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    // The backend refuses the first seek and accepts the second. "kept" has to outlive the
    // refusal, because the stream's position has not changed.
    s.script.seekResult = -1;
    EXPECT_EQ(StreamPuts(s.stream, "kept"), 0);
    EXPECT_EQ(StreamSeek(s.stream, 3, SEEK_CUR), -1);
    s.script.seekResult = 12;
    EXPECT_EQ(StreamFlush(s.stream), 0);
    EXPECT_EQ(s.script.Written(), "kept");
    // A successful seek throws waiting output away without writing it. Code that wants these bytes
    // stored has to flush before it seeks.
    EXPECT_EQ(StreamPuts(s.stream, "dropped"), 0);
    EXPECT_EQ(StreamSeek(s.stream, 12, SEEK_SET), 12);
    EXPECT_EQ(StreamFlush(s.stream), 0);
    EXPECT_EQ(s.script.Written(), "kept");
    ASSERT_EQ(s.script.seeks.size(), 2u);
    EXPECT_EQ(s.script.seeks[0], std::make_pair(int64_t{3}, SEEK_CUR));
}

TEST(StreamClose, WritesWaitingOutputBeforeClosing)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    s.script.closeResult = 7;
    EXPECT_EQ(StreamPuts(s.stream, "bye"), 0);
    EXPECT_TRUE(s.script.writes.empty());
    // When the waiting output was written, the backend's own closing result is passed on, here 7.
    EXPECT_EQ(s.Close(), 7);
    EXPECT_EQ(s.script.Written(), "bye");
    EXPECT_TRUE(s.script.closed);
}

TEST(StreamClose, ReportsOutputThatCouldNotBeWritten)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    EXPECT_EQ(StreamPuts(s.stream, "lost"), 0);
    s.script.Write(IoStep::Fail(ENOSPC));
    errno = 0;
    EXPECT_EQ(s.Close(), -1);
    // The errno of the failed write has to survive the closing of the backend that follows it.
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(s.script.closed) << "the backend is closed and the stream released anyway";
}

// ---------------------------------------------------------------------------------------
// StreamCopy

TEST(StreamCopy, CopiesEverythingAndFlushes)
{
    std::string bytes = Pattern(3 * kBlock + 123);
    std::string captured;
    Stream *in = MemoryReader(bytes, 1000);
    Stream *out = MemoryWriter(&captured);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    // Counts as one copied byte, so 12411 bytes of pattern give a result of 12412, and it must
    // arrive first.
    EXPECT_EQ(StreamUngetc(in, '>'), '>');
    EXPECT_EQ(StreamCopy(in, out), static_cast<ssize_t>(bytes.size() + 1));
    // Compared before out is closed, so bytes still in its buffer would be missed.
    EXPECT_EQ(captured, ">" + bytes) << "flushed before returning";
    EXPECT_TRUE(StreamEof(in));
    EXPECT_EQ(StreamClose(in), 0);
    EXPECT_EQ(StreamClose(out), 0);
}

TEST(StreamCopy, WaitsForASourceThatIsNotReady)
{
    // An EAGAIN before the first byte is waited out; after data it ends the copy, and its flag is
    // cleared. Other errors end the copy and keep the flag. In the first case nine failures, the
    // data and the end make 11 calls. In the second the copy stops at the third call and "def"
    // stays unread.
    struct Case {
        const char *name;
        std::vector<IoStep> reads;
        ssize_t copied;
        size_t readCalls;
        bool errorLeft;
    } cases[] = {
        {"nine waits, then data",
         {IoStep::Fail(EAGAIN), IoStep::Fail(EAGAIN), IoStep::Fail(EAGAIN), IoStep::Fail(EAGAIN),
          IoStep::Fail(EAGAIN), IoStep::Fail(EAGAIN), IoStep::Fail(EAGAIN), IoStep::Fail(EAGAIN),
          IoStep::Fail(EAGAIN), IoStep::Data("abc")},
         3, 11, false},
        {"once data flowed, the next EAGAIN ends the copy",
         {IoStep::Fail(EAGAIN), IoStep::Data("abc"), IoStep::Fail(EAGAIN), IoStep::Data("def")},
         3, 3, false},
        {"data after each wait keeps the copy going",
         {IoStep::Data("ab"), IoStep::Data("cd"), IoStep::Fail(EAGAIN)}, 4, 3, false},
        {"another error ends the copy and stays",
         {IoStep::Data("abc"), IoStep::Fail(ECONNRESET), IoStep::Data("def")}, 3, 2, true},
    };
    for (const Case &c : cases) {
        Scripted in;
        ASSERT_NE(in.stream, nullptr);
        for (const IoStep &step : c.reads) {
            in.script.Read(step);
        }
        std::string captured;
        Stream *out = MemoryWriter(&captured);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(StreamCopy(in.stream, out), c.copied) << c.name;
        EXPECT_EQ(captured.size(), static_cast<size_t>(c.copied)) << c.name;
        EXPECT_EQ(in.script.readSizes.size(), c.readCalls) << c.name;
        EXPECT_EQ(StreamError(in.stream), c.errorLeft) << c.name;
        EXPECT_EQ(StreamClose(out), 0);
    }
}

TEST(StreamCopy, GivesUpAfterTenEagainsBeforeAnyByte)
{
    Scripted in;
    ASSERT_NE(in.stream, nullptr);
    // The tenth failure ends the copy, so "late" is not reached.
    in.script.ReadFails(EAGAIN, 10).ReadData("late");
    std::string captured;
    Stream *out = MemoryWriter(&captured);
    ASSERT_NE(out, nullptr);
    auto start = std::chrono::steady_clock::now();
    // Giving up looks like copying an empty source: the result is 0 and the error flag is clear.
    EXPECT_EQ(StreamCopy(in.stream, out), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(in.script.readSizes.size(), 10u);
    // Ten tries have nine pauses between them, 9 * 2 = 18 ms. The steady clock keeps a change of
    // the system time out of the measurement.
    EXPECT_GE(waited, std::chrono::milliseconds(18)) << "nine waits of 2 ms";
    EXPECT_FALSE(StreamError(in.stream));
    EXPECT_EQ(captured, "");
    EXPECT_EQ(StreamClose(out), 0);
}

TEST(StreamCopy, StopsWhenTheDestinationFails)
{
    std::string bytes = Pattern(2 * kBlock);
    Stream *in = MemoryReader(bytes);
    ASSERT_NE(in, nullptr);
    Scripted out;
    ASSERT_NE(out.stream, nullptr);
    // Two failures, so that a further try to write within the copy fails as well and the block
    // stays in out.
    out.script.Write(IoStep::Fail(EPIPE)).Write(IoStep::Fail(EPIPE));
    // The first 4096 bytes fit the buffer of out and count as copied although the backend took
    // none of them. The next byte needs the write that fails.
    EXPECT_EQ(StreamCopy(in, out.stream), static_cast<ssize_t>(kBlock));
    EXPECT_TRUE(StreamError(out.stream));
    // A byte may leave in only once out has taken it. Consuming first would lose this one.
    EXPECT_EQ(StreamGetc(in), static_cast<unsigned char>(bytes[kBlock]))
        << "what out did not take stays unread";
    EXPECT_EQ(StreamClose(in), 0);
}

// ---------------------------------------------------------------------------------------
// Standard streams

TEST(StreamStandard, OneStreamPerDescriptor)
{
    Stream *streams[] = {StreamStdin(), StreamStdout(), StreamStderr()};
    for (int fd = 0; fd < 3; fd++) {
        ASSERT_NE(streams[fd], nullptr);
        EXPECT_EQ(StreamFileno(streams[fd]), fd);
    }
    // Asking again gives the same stream, so output through different callers shares one buffer
    // and keeps its order.
    EXPECT_EQ(StreamStdin(), streams[0]);
    EXPECT_EQ(StreamStdout(), streams[1]);
    EXPECT_EQ(StreamStderr(), streams[2]);
}

// Outside the test because a thread function gets a single pointer, and that one is used for the
// racer's result slots.
pthread_barrier_t raceStart;

// Each racer asks for the three streams in its own order and keeps what it got.
void *TakeStandardStreams(void *context)
{
    auto *seen = static_cast<Stream **>(context);
    // Holds the racers until all have arrived, so that their first calls really fall together.
    // Without it the first thread could finish before the last one starts.
    pthread_barrier_wait(&raceStart);
    seen[1] = StreamStdout();
    seen[0] = StreamStdin();
    seen[2] = StreamStderr();
    return nullptr;
}

TEST(StreamStandard, MadeOnceUnderConcurrentFirstUse)
{
    // Runs in a child process, because it releases the standard streams of the whole process. The
    // exit code tells which check failed, 10 to 14, and 0 means none did.
    ChildResult result = RunInChild([] {
        StreamPuts(StreamStdout(), "before");
        // Back to a process that has not made them yet; the release flushes.
        fendralix::internal::StreamReleaseStandard();
        // After the release the three calls give null until StreamAllowStandardAgain is called, so
        // late code can't make the streams anew by accident.
        if (StreamStdout() || StreamStdin() || StreamStderr()) {
            return 10;
        }
        for (int fd = 0; fd < 3; fd++) {
            // Releasing gives up the streams but leaves descriptors 0 to 2 open.
            if (!DescriptorOpen(fd)) {
                return 11;
            }
        }
        fendralix::internal::StreamAllowStandardAgain();

        constexpr int kThreads = 16;
        // Counted while no standard stream exists, so the growth below belongs to the race alone.
        size_t blocks = MemoryLiveBlocks();
        Stream *seen[kThreads][3] = {};
        pthread_t threads[kThreads];
        pthread_barrier_init(&raceStart, nullptr, kThreads);
        for (int i = 0; i < kThreads; i++) {
            pthread_create(&threads[i], nullptr, TakeStandardStreams, seen[i]);
        }
        for (pthread_t thread : threads) {
            pthread_join(thread, nullptr);
        }
        pthread_barrier_destroy(&raceStart);
        for (auto &streams : seen) {
            for (int fd = 0; fd < 3; fd++) {
                // The slots start as null and are compared with those of the first racer. A second
                // stream for the same descriptor, made by a racer that lost, would differ here.
                if (!streams[fd] || streams[fd] != seen[0][fd] ||
                    StreamFileno(streams[fd]) != fd) {
                    return 12;
                }
            }
        }
        // A stream, its Io and the descriptor cell, once per descriptor.
        if (MemoryLiveBlocks() != blocks + 9) {
            return 13;
        }
        // Relies on the release below to flush. Together with "before" the captured output shows
        // that each text was written once.
        StreamPuts(StreamStdout(), " after\n");
        fendralix::internal::StreamReleaseStandard();
        return MemoryLiveBlocks() == blocks ? 0 : 14;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "before after\n");
}

// ---------------------------------------------------------------------------------------
// Block reads and writes

// Reads in steps of a given size until end of data: every read but the last is whole.
TEST(StreamBlockRead, WholeReadsUntilTheEndOfData)
{
    std::string bytes = Pattern(3 * kBlock + 17);  // zero bytes included
    ASSERT_NE(bytes.find('\0'), std::string::npos);
    // The steps lie around the block size and the chunks split the backend's data unevenly, so
    // calls are served from the buffer, directly, and from both.
    const struct {
        size_t step;
        size_t chunk;  // what one backend read hands out at most
    } cases[] = {{1, 0}, {100, 0}, {kBlock - 1, 0}, {kBlock, 0}, {kBlock + 1, 0},
                 {10000, 0}, {100, 7}, {kBlock, 1000}, {20000, 333}, {bytes.size(), 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step) + ", chunk " + std::to_string(c.chunk));
        Stream *stream = MemoryReader(bytes, c.chunk);
        ASSERT_NE(stream, nullptr);
        std::string read;
        std::vector<char> buffer(c.step);
        for (;;) {
            ssize_t n = StreamRead(stream, buffer.data(), c.step);
            ASSERT_GE(n, 0);
            read.append(buffer.data(), static_cast<size_t>(n));
            // A short count marks the end here, as this reader does not fail. For a step equal to
            // the whole size the first read is full, and it takes a second one with 0 bytes to
            // leave the loop.
            if (static_cast<size_t>(n) < c.step) {
                break;
            }
        }
        EXPECT_EQ(read, bytes);
        EXPECT_TRUE(StreamEof(stream));
        EXPECT_FALSE(StreamError(stream));
        EXPECT_EQ(StreamRead(stream, buffer.data(), c.step), 0) << "the end stays";
        EXPECT_EQ(StreamClose(stream), 0);
    }
}

TEST(StreamBlockRead, PushedBackAndBufferedBytesComeFirst)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    std::string rest = Pattern(3 * kBlock);
    s.script.ReadData("abcdef").ReadData(rest);
    EXPECT_EQ(StreamGetc(s.stream), 'a');
    EXPECT_EQ(StreamUngetc(s.stream, 0xFF), 0xFF);
    EXPECT_EQ(StreamUngetc(s.stream, 'x'), 'x');
    char buffer[5];
    // Two pushed-back bytes and b, c, d from the buffer fill the five places without a backend
    // call.
    ASSERT_EQ(StreamRead(s.stream, buffer, sizeof(buffer)), 5);
    EXPECT_EQ(std::string(buffer, 5), "x\xff" "bcd") << "a pushed-back 0xFF is a byte";
    // Two bytes are still buffered; after them a large read goes straight to the caller.
    std::string big(2 + rest.size(), '\0');
    ASSERT_EQ(StreamRead(s.stream, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    EXPECT_EQ(big, "ef" + rest);
    // The second call asks for 12288 bytes at once, what is still missing after "ef". Going
    // through the buffer would show as further calls of 4096.
    EXPECT_EQ(s.script.readSizes, (std::vector<size_t>{kBlock, rest.size()}));
}

// A failed read keeps every byte: the count before it comes back, the failure comes with
// the next call if nothing can be read then, and after it reading goes on where it stopped.
TEST(StreamBlockRead, FailedReadsLoseNoByte)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    s.script.ReadData("abc").ReadFails(EAGAIN, 2).ReadData("defgh");
    char buffer[10];
    errno = 0;
    // Three bytes and then the failure give the count 3, with errno and the flag set. A caller
    // that looks at the count alone would take the short read for the end.
    EXPECT_EQ(StreamRead(s.stream, buffer, sizeof(buffer)), 3);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(StreamError(s.stream));
    EXPECT_FALSE(StreamEof(s.stream));
    EXPECT_EQ(std::string(buffer, 3), "abc");
    StreamClearError(s.stream);
    errno = 0;
    // The second failure comes before a byte was read, so there is no count to give and the result
    // is -1.
    EXPECT_EQ(StreamRead(s.stream, buffer, sizeof(buffer)), -1) << "nothing ready: it does not wait";
    EXPECT_EQ(errno, EAGAIN);
    StreamClearError(s.stream);
    // Five bytes and then the end of the script. The count is short again, but this time StreamEof
    // tells why.
    EXPECT_EQ(StreamRead(s.stream, buffer, sizeof(buffer)), 5);
    EXPECT_EQ(std::string(buffer, 5), "defgh");
    EXPECT_TRUE(StreamEof(s.stream));
    EXPECT_FALSE(StreamError(s.stream));
}

TEST(StreamBlockWrite, BuffersLikeSingleBytesWithZeroBytes)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    std::string bytes = Pattern(2 * kBlock + 1);
    ASSERT_NE(bytes.find('\0'), std::string::npos);
    EXPECT_EQ(StreamWrite(s.stream, bytes.data(), 10), 10);
    EXPECT_TRUE(s.script.writes.empty());
    EXPECT_EQ(StreamWrite(s.stream, bytes.data() + 10, bytes.size() - 10),
              static_cast<ssize_t>(bytes.size() - 10));
    // 8193 bytes in two calls fill two blocks, and the last byte waits. The contents are compared
    // as strings with lengths, since the zero bytes in them must not end a write.
    ASSERT_EQ(s.script.writes.size(), 2u);
    EXPECT_EQ(s.script.writes[0], bytes.substr(0, kBlock));
    EXPECT_EQ(s.script.writes[1], bytes.substr(kBlock, kBlock));
    // Writing nothing succeeds with 0 and leaves the waiting byte where it is.
    EXPECT_EQ(StreamWrite(s.stream, "", 0), 0);
    EXPECT_EQ(StreamFlush(s.stream), 0);
    EXPECT_EQ(s.script.Written(), bytes);
}

// A backend that takes nothing more now (EAGAIN on a non-blocking socket): the count says what
// the stream took, and writing the rest from there after clearing the error sends every byte
// once, in order.
TEST(StreamBlockWrite, FailedWriteTellsHowMuchWasTaken)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    std::string bytes = Pattern(3 * kBlock);
    s.script.Write(IoStep::Take(100)).Write(IoStep::Fail(EAGAIN));
    errno = 0;
    ssize_t taken = StreamWrite(s.stream, bytes.data(), bytes.size());
    // The buffer took 4096 bytes and the backend 100 of those, which leaves 3996 waiting. The
    // count covers what the stream has taken over, not what was written, so the caller must not
    // send these bytes again.
    EXPECT_EQ(taken, static_cast<ssize_t>(kBlock)) << "the first block, 100 bytes of it written";
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(StreamError(s.stream));
    StreamClearError(s.stream);
    // Goes on at offset 4096; starting at 100 would send 3996 bytes twice.
    ssize_t more = StreamWrite(s.stream, bytes.data() + taken, bytes.size() - taken);
    EXPECT_EQ(more, static_cast<ssize_t>(bytes.size()) - taken);
    EXPECT_EQ(StreamFlush(s.stream), 0);
    EXPECT_EQ(s.script.Written(), bytes);
    EXPECT_FALSE(StreamError(s.stream));

    // A full buffer that cannot be written takes nothing at all.
    EXPECT_EQ(StreamWrite(s.stream, bytes.data(), kBlock), static_cast<ssize_t>(kBlock));
    s.script.Write(IoStep::Fail(EIO));
    errno = 0;
    // Had a byte been taken, the result would be a count. With none taken it is -1, and the caller
    // still has the byte.
    EXPECT_EQ(StreamWrite(s.stream, "z", 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(StreamFlush(s.stream), 0);
    EXPECT_EQ(s.script.Written(), bytes + bytes.substr(0, kBlock)) << "the byte was not taken";
}

TEST(StreamBlock, NullArgumentsAndSizes)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    char buffer[4];
    // SSIZE_MAX + 1 is the smallest size whose count would not fit the result type, so it is
    // refused before the buffer is touched, which is far smaller here.
    struct Case {
        const char *name;
        ssize_t (*call)(Stream *, char *);
        int error;
    } cases[] = {
        {"StreamRead null stream", [](Stream *, char *b) { return StreamRead(nullptr, b, 4); },
         EBADF},
        {"StreamRead null buffer", [](Stream *t, char *) { return StreamRead(t, nullptr, 4); },
         EINVAL},
        {"StreamRead huge size",
         [](Stream *t, char *b) { return StreamRead(t, b, size_t{SSIZE_MAX} + 1); }, EINVAL},
        {"StreamWrite null stream",
         [](Stream *, char *b) { return StreamWrite(nullptr, b, 4); }, EBADF},
        {"StreamWrite null buffer",
         [](Stream *t, char *) { return StreamWrite(t, nullptr, 4); }, EINVAL},
        {"StreamWrite huge size",
         [](Stream *t, char *b) { return StreamWrite(t, b, size_t{SSIZE_MAX} + 1); }, EINVAL},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(s.stream, buffer), -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
    // A null buffer is fine as long as the size is 0, and the call neither reads nor sets an
    // error.
    EXPECT_EQ(StreamRead(s.stream, nullptr, 0), 0);
    EXPECT_EQ(StreamWrite(s.stream, nullptr, 0), 0);
    EXPECT_TRUE(s.script.writes.empty());
    EXPECT_TRUE(s.script.readSizes.empty());
    EXPECT_FALSE(StreamError(s.stream));
}

// ---------------------------------------------------------------------------------------
// Streams over memory

TEST(StreamMemory, ReaderReadsTheBorrowedBytes)
{
    std::string bytes = "line one\n" + std::string(1, '\0') + Pattern(2 * kBlock) + "\nend";
    // The stream reads from the string itself, so bytes has to stay alive and unchanged until the
    // stream is closed.
    Stream *stream = StreamMemoryReader(bytes.data(), bytes.size());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(StreamFileno(stream), -1);
    char line[32];
    EXPECT_STREQ(StreamGets(stream, line, sizeof(line)), "line one\n");
    // The zero byte comes as 0 and does not end the data; the length decides where the end is.
    EXPECT_EQ(StreamGetc(stream), 0);
    // Seeking moves within the bytes: back to the start, and to three before the end.
    EXPECT_EQ(StreamSeek(stream, 0, SEEK_SET), 0);
    EXPECT_EQ(StreamGetc(stream), 'l');
    EXPECT_EQ(StreamSeek(stream, -3, SEEK_END), static_cast<int64_t>(bytes.size() - 3));
    EXPECT_EQ(ReadAll(stream), "end");
    EXPECT_TRUE(StreamEof(stream));
    errno = 0;
    // The byte goes into the buffer without complaint. The reader's refusal shows first when
    // closing tries to write it.
    EXPECT_EQ(StreamPutc(stream, 'w'), 'w');
    EXPECT_EQ(StreamClose(stream), -1) << "the byte written has nowhere to go";
    EXPECT_EQ(errno, EBADF);

    stream = StreamMemoryReader(bytes.data(), bytes.size());
    ASSERT_NE(stream, nullptr);
    std::string all(bytes.size(), 'x');
    EXPECT_EQ(StreamRead(stream, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    EXPECT_EQ(all, bytes);
    // A position before the start is refused.
    EXPECT_EQ(StreamSeek(stream, -1, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    // Going past the end is allowed, as with lseek on a file, and the reads there find the end.
    EXPECT_EQ(StreamSeek(stream, 10, SEEK_END), static_cast<int64_t>(bytes.size() + 10));
    EXPECT_EQ(StreamGetc(stream), -1) << "past the end is the end";
    EXPECT_EQ(StreamClose(stream), 0);
}

TEST(StreamMemory, EmptyAndNullReaders)
{
    Stream *stream = StreamMemoryReader(nullptr, 0);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(StreamGetc(stream), -1);
    EXPECT_TRUE(StreamEof(stream));
    EXPECT_EQ(StreamClose(stream), 0);
    errno = 0;
    // A null pointer needs size 0; with a size above it there would be nothing to read from.
    EXPECT_EQ(StreamMemoryReader(nullptr, 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(StreamMemory, WriterHandsOverWhatWasWritten)
{
    Stream *stream = StreamMemoryWriter();
    ASSERT_NE(stream, nullptr);
    std::string bytes = Pattern(5 * kBlock + 3);
    EXPECT_EQ(StreamPuts(stream, "head "), 0);
    EXPECT_EQ(StreamWrite(stream, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(StreamPrintf(stream, " %d", 42), 3);
    size_t length = 0;
    // Of 5 + 20483 + 3 = 20491 bytes five blocks have reached the backend and 11 still wait. The
    // taking has to include these, as no flush was called.
    char *text = StreamMemoryTake(stream, &length);
    ASSERT_NE(text, nullptr);
    std::string expected = "head " + bytes + " 42";
    EXPECT_EQ(std::string(text, length), expected);
    // The terminator lies behind the bytes and is not counted in length, so a text without zero
    // bytes can be used as a C string.
    EXPECT_EQ(text[length], '\0');
    EXPECT_GE(MemoryInfoGetSize(MemoryInfoGet(text)), length + 1) << "a block of its own";
    FX_FREE(text);
    // Taken bytes are gone: the stream collects anew.
    text = StreamMemoryTake(stream, &length);
    // With nothing collected the result is an empty text to be freed, so null is left to mean
    // failure.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(text, "");
    FX_FREE(text);
    EXPECT_EQ(StreamPutc(stream, 'z'), 'z');
    // The length may be left out when the text is known to hold no zero byte.
    text = StreamMemoryTake(stream, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "z");
    FX_FREE(text);
    // Exactly a block, so the collection has no room for the zero byte until it grows.
    EXPECT_EQ(StreamWrite(stream, bytes.data(), kBlock), static_cast<ssize_t>(kBlock));
    text = StreamMemoryTake(stream, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, length), bytes.substr(0, kBlock));
    EXPECT_EQ(text[length], '\0');
    FX_FREE(text);
    errno = 0;
    EXPECT_EQ(StreamGetc(stream), -1) << "a writer cannot be read";
    EXPECT_TRUE(StreamError(stream));
    // Closing with bytes not taken is no error; the stream still owns them and gives them back.
    EXPECT_EQ(StreamPuts(stream, "never taken"), 0);
    EXPECT_EQ(StreamClose(stream), 0) << "what was not taken is released";
}

TEST(StreamMemory, TakeRefusesOtherStreams)
{
    Stream *reader = StreamMemoryReader("ab", 2);
    ASSERT_NE(reader, nullptr);
    size_t length = 7;
    errno = 0;
    EXPECT_EQ(StreamMemoryTake(reader, &length), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // A refused call leaves length alone, so the old value 7 is still there.
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(StreamClose(reader), 0);
    std::string captured;
    // Another writer that is not made by StreamMemoryWriter is refused too, since it has no
    // collection to hand over.
    Stream *other = MemoryWriter(&captured);
    ASSERT_NE(other, nullptr);
    errno = 0;
    EXPECT_EQ(StreamMemoryTake(other, &length), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(StreamClose(other), 0);
    errno = 0;
    EXPECT_EQ(StreamMemoryTake(nullptr, &length), nullptr);
    EXPECT_EQ(errno, EBADF);
}

// ---------------------------------------------------------------------------------------
// Allocation failures

TEST(StreamChaos, Constructors)
{
    TempDir dir;
    std::string path = dir.Join("f");
    ASSERT_TRUE(WriteFile(path, "abc"));

    // The function is run with allocations failing in turn. It returns true if the work was
    // completed and false if a failure cut it short, and in both cases must have released what it
    // made. The other Chaos tests follow the same contract.
    ExpectAllocationFailuresHandled([] {
        Io *io = MemoryReaderIo("abc");
        if (!io) {
            return false;
        }
        Stream *stream = StreamIo(io);
        if (!stream) {
            // A failed StreamIo has not taken over the Io, so it would leak without this.
            IoClose(io);  // still the caller's
            return false;
        }
        EXPECT_EQ(StreamClose(stream), 0);
        return true;
    });
    ExpectAllocationFailuresHandled([&] {
        int fd = open(path.c_str(), O_RDONLY);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't stand
        // in a function that returns bool.
        EXPECT_GE(fd, 0);
        Stream *stream = StreamFd(fd);
        if (!stream) {
            EXPECT_TRUE(DescriptorOpen(fd)) << "the descriptor stays the caller's";
            close(fd);
            return false;
        }
        EXPECT_EQ(StreamClose(stream), 0);
        EXPECT_FALSE(DescriptorOpen(fd));
        return true;
    });
    ExpectAllocationFailuresHandled([&] {
        FILE *file = fopen(path.c_str(), "r");
        EXPECT_NE(file, nullptr);
        Stream *stream = StreamFile(file);
        if (!stream) {
            // Reading the first byte shows that the FILE was neither closed nor read ahead.
            EXPECT_EQ(fgetc(file), 'a') << "the FILE stays the caller's";
            fclose(file);
            return false;
        }
        EXPECT_EQ(StreamClose(stream), 0);
        return true;
    });
    // Finds out which number the next open will get: the system gives the lowest free one, so
    // opening and closing a file shows it. Nothing else may be left open between here and the
    // check.
    int next = open("/dev/null", O_RDONLY);
    ASSERT_GE(next, 0);
    close(next);
    ExpectAllocationFailuresHandled([&] {
        Stream *stream = StreamOpen(path.c_str(), "r");
        if (!stream) {
            EXPECT_FALSE(DescriptorOpen(next)) << "StreamOpen closes what it opened";
            return false;
        }
        int first = StreamGetc(stream);  // the read buffer is one more allocation
        // Making the read buffer can fail after the stream was made. The flag has to be set
        // exactly when no byte came.
        EXPECT_EQ(first == -1, StreamError(stream) == 1);
        EXPECT_EQ(StreamClose(stream), 0);
        return first == 'a';
    });
}

TEST(StreamChaos, FirstBuffersSetTheErrorFlag)
{
    ExpectAllocationFailuresHandled([] {
        Stream *stream = MemoryReader("ab");
        if (!stream) {
            return false;
        }
        // StreamGetc needs the read buffer and StreamUngetc the push-back block, so each branch
        // handles the failure of one of them and then the case in which both were made.
        bool completed = true;
        if (StreamGetc(stream) != 'a') {
            EXPECT_TRUE(StreamError(stream));
            EXPECT_FALSE(StreamEof(stream));
            completed = false;
        } else if (StreamUngetc(stream, 'u') != 'u') {
            EXPECT_TRUE(StreamError(stream));
            // The refused push-back has not disturbed the buffer, and the next byte is still b.
            EXPECT_EQ(StreamGetc(stream), 'b');
            completed = false;
        } else {
            EXPECT_EQ(StreamGetc(stream), 'u');
        }
        EXPECT_EQ(StreamClose(stream), 0);
        return completed;
    });
    ExpectAllocationFailuresHandled([] {
        std::string captured;
        Stream *stream = MemoryWriter(&captured);
        if (!stream) {
            return false;
        }
        int result = StreamPutc(stream, 'w');
        EXPECT_EQ(StreamError(stream), result == -1);
        // Closes with 0 even after a failure, because the refused byte was not stored and nothing
        // is waiting.
        EXPECT_EQ(StreamClose(stream), 0);
        EXPECT_EQ(captured, result == -1 ? "" : "w");
        return result == 'w';
    });
}

// Memory streams made, used and emptied with each allocation failing in turn: a failed
// constructor says ENOMEM, a failed collection keeps its bytes for the next try.
TEST(StreamChaos, MemoryStreams)
{
    std::string bytes = Pattern(3 * kBlock + 5);
    ExpectAllocationFailuresHandled([&] {
        errno = 0;
        Stream *stream = StreamMemoryReader(bytes.data(), bytes.size());
        if (!stream) {
            EXPECT_EQ(errno, ENOMEM);
            return false;
        }
        std::string read(bytes.size(), '\0');
        ssize_t n = StreamRead(stream, read.data(), read.size());
        EXPECT_EQ(n == -1, StreamError(stream) == 1);
        EXPECT_EQ(StreamClose(stream), 0);
        return n == static_cast<ssize_t>(bytes.size()) && read == bytes;
    });
    ExpectAllocationFailuresHandled([&] {
        errno = 0;
        Stream *stream = StreamMemoryWriter();
        if (!stream) {
            EXPECT_EQ(errno, ENOMEM);
            return false;
        }
        // Can stop part way when the collection can't grow. Then taken is the count so far, or -1
        // if not even the first buffer could be made.
        ssize_t taken = StreamWrite(stream, bytes.data(), bytes.size());
        bool completed = taken == static_cast<ssize_t>(bytes.size());
        EXPECT_EQ(!completed, StreamError(stream) == 1);
        size_t length = 0;
        char *text = StreamMemoryTake(stream, &length);
        if (text) {
            // Whatever was taken has to come out complete and in order after an earlier failure;
            // -1 counts as no bytes.
            EXPECT_EQ(std::string(text, length),
                      bytes.substr(0, taken > 0 ? static_cast<size_t>(taken) : 0));
            FX_FREE(text);
        } else {
            EXPECT_EQ(errno, ENOMEM);
            completed = false;
        }
        EXPECT_EQ(StreamClose(stream), 0);
        return completed && text;
    });
}

TEST(StreamChaos, PushBackThatCannotGrowKeepsItsBytes)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    // 4096 bytes fill the push-back block, so the next one needs it to grow.
    for (size_t i = 0; i < kBlock; i++) {
        ASSERT_EQ(StreamUngetc(s.stream, 'p'), 'p');
    }
    fendralix::internal::MemoryFailAfter(1);
    EXPECT_EQ(StreamUngetc(s.stream, 'q'), -1);
    // Disarmed before reading on, because ReadAll needs a read buffer once the pushed-back bytes
    // are used up.
    fendralix::internal::MemoryFailAfter(0);
    EXPECT_TRUE(StreamError(s.stream));
    EXPECT_EQ(ReadAll(s.stream), std::string(kBlock, 'p'));
}

// ---------------------------------------------------------------------------------------
// UtilGetLine and UtilGetDelim

// Records the sizes of the blocks the line readers allocate and grow.
class LineAllocations {
public:
    // The hook keeps a pointer to this object, so the destructor has to put the default back
    // before the object is gone.
    LineAllocations() { MemoryHook(Record, this); }
    ~LineAllocations() { MemoryHook(MemoryDefaultHook, nullptr); }
    std::vector<size_t> sizes;

private:
    static void Record(MemoryAction action, MemoryInfo *info, void *data)
    {
        // The stream's own buffers pass through the same hook; the file name keeps them out of the
        // list. For a grown block the size noted is the new one.
        if ((action == MEMORY_ALLOCATE || action == MEMORY_REALLOCATE) &&
            std::string(MemoryInfoGetFile(info)) == "src/Util.cpp") {
            static_cast<LineAllocations *>(data)->sizes.push_back(MemoryInfoGetSize(info));
        }
    }
};

TEST(UtilGetLine, ReadsLinesIntoAGrowingBuffer)
{
    Stream *stream = MemoryReader("abcde\nfghij");
    ASSERT_NE(stream, nullptr);
    // Null and 0 ask the reader to make the buffer. It passes to the caller, who hands it in again
    // for further lines and frees it at the end.
    char *line = nullptr;
    size_t capacity = 0;
    EXPECT_EQ(UtilGetLine(&line, &capacity, stream), 6);
    EXPECT_STREQ(line, "abcde\n");
    EXPECT_EQ(capacity, 128u);
    EXPECT_EQ(UtilGetLine(&line, &capacity, stream), 5);
    EXPECT_STREQ(line, "fghij");
    // The earlier line stays readable after -1, so a caller has to look at the result and not at
    // the text.
    EXPECT_EQ(UtilGetLine(&line, &capacity, stream), -1);
    EXPECT_STREQ(line, "fghij") << "nothing stored at end of data";
    EXPECT_TRUE(StreamEof(stream));
    FX_FREE(line);
    EXPECT_EQ(StreamClose(stream), 0);
}

TEST(UtilGetLine, GrowsByDoubling)
{
    for (size_t chunk : {size_t{0}, size_t{7}}) {
        std::string longLine(300, 'l');
        Stream *stream = MemoryReader(longLine + "\nshort\n", chunk);
        ASSERT_NE(stream, nullptr);
        char *line = nullptr;
        size_t capacity = 0;
        LineAllocations allocations;
        EXPECT_EQ(UtilGetLine(&line, &capacity, stream), 301);
        EXPECT_EQ(std::string(line), longLine + "\n");
        // 301 bytes and the terminator need 302, and doubling from 128 passes 256 and arrives at
        // 512.
        EXPECT_EQ(capacity, 512u);
        // The buffer does not shrink for a short line and is not made anew, so the list of sizes
        // ends with 512.
        EXPECT_EQ(UtilGetLine(&line, &capacity, stream), 6);
        EXPECT_STREQ(line, "short\n");
        EXPECT_EQ(allocations.sizes, (std::vector<size_t>{128, 256, 512})) << "chunk " << chunk;
        FX_FREE(line);
        EXPECT_EQ(StreamClose(stream), 0);
    }
}

TEST(UtilGetLine, LineFillingTheBufferExactlyGrows)
{
    // 127 bytes and the terminator fill 128; one more byte needs 256.
    for (size_t length : {size_t{126}, size_t{127}, size_t{128}}) {
        // Without a newline the end of the data ends the line, so the result is the plain length.
        Stream *stream = MemoryReader(std::string(length, 'x'));
        ASSERT_NE(stream, nullptr);
        char *line = nullptr;
        size_t capacity = 0;
        EXPECT_EQ(UtilGetLine(&line, &capacity, stream), static_cast<ssize_t>(length));
        EXPECT_EQ(strlen(line), length);
        EXPECT_EQ(capacity, length < 128 ? 128u : 256u) << length;
        FX_FREE(line);
        EXPECT_EQ(StreamClose(stream), 0);
    }
}

TEST(UtilGetLine, KeepsEveryByteValue)
{
    std::string text = "\xff\x80 \x01";
    text += '\0';
    text += "z\n";
    Stream *stream = MemoryReader(text + "next");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(StreamUngetc(stream, 0xFF), 0xFF);
    char *line = nullptr;
    size_t capacity = 0;
    // The text has seven bytes, and the pushed-back one makes eight. The zero in the middle means
    // that only the result, and not strlen, gives the length.
    ASSERT_EQ(UtilGetLine(&line, &capacity, stream), static_cast<ssize_t>(text.size() + 1));
    EXPECT_EQ(std::string(line, text.size() + 1), "\xff" + text)
        << "a pushed-back 0xFF is a byte, not the end";
    FX_FREE(line);
    EXPECT_EQ(StreamClose(stream), 0);
}

TEST(UtilGetDelim, SplitsAtTheDelimiter)
{
    // The delimiter is compared as an int with byte values 0 to 255: 0xE9 matches its byte, while
    // 300 is not cut to 44 and -1 is not taken for 0xFF. The delimiter stays at the end of its
    // piece, and the last piece may lack it.
    struct Case {
        int delimiter;
        std::string input;
        std::vector<std::string> pieces;
    } cases[] = {
        {',', "a,b,,c", {"a,", "b,", ",", "c"}},
        {'\0', std::string("ab\0cd", 5), {std::string("ab\0", 3), "cd"}},
        {0xE9, "x\xe9y", {"x\xe9", "y"}},
        {300, "a\nb", {"a\nb"}},  // no byte equals it
        {-1, "a\xff" "b", {"a\xff" "b"}},
    };
    for (const Case &c : cases) {
        Stream *stream = MemoryReader(c.input, 2);
        ASSERT_NE(stream, nullptr);
        char *line = nullptr;
        size_t capacity = 0;
        std::vector<std::string> pieces;
        for (ssize_t n; (n = UtilGetDelim(&line, &capacity, c.delimiter, stream)) != -1;) {
            pieces.emplace_back(line, static_cast<size_t>(n));
        }
        EXPECT_EQ(pieces, c.pieces) << "delimiter " << c.delimiter;
        FX_FREE(line);
        EXPECT_EQ(StreamClose(stream), 0);
    }
}

TEST(UtilGetDelim, UsesTheCallersBuffer)
{
    Stream *stream = MemoryReader("hi\nthere\n");
    ASSERT_NE(stream, nullptr);
    size_t capacity = 4;
    // The reader may have to grow this block, so it has to come from the tracked allocator and not
    // from malloc or the stack.
    auto *line = static_cast<char *>(FX_ALLOC(capacity));
    ASSERT_NE(line, nullptr);
    char *original = line;
    // Three bytes and the terminator fit the four places exactly, so the block stays where it is.
    // "there\n" needs seven and doubles it to eight.
    EXPECT_EQ(UtilGetLine(&line, &capacity, stream), 3);
    EXPECT_EQ(line, original);
    EXPECT_EQ(capacity, 4u);
    EXPECT_EQ(UtilGetLine(&line, &capacity, stream), 6);
    EXPECT_STREQ(line, "there\n");
    EXPECT_EQ(capacity, 8u);
    // Growing may have moved the block, so original must not be used or freed after the second
    // line.
    FX_FREE(line);
    EXPECT_EQ(StreamClose(stream), 0);
}

TEST(UtilGetDelim, NullArguments)
{
    Stream *stream = MemoryReader("x\n");
    ASSERT_NE(stream, nullptr);
    char *line = nullptr;
    size_t capacity = 0;
    struct Case {
        char **line;
        size_t *capacity;
        Stream *stream;
    } cases[] = {{nullptr, &capacity, stream}, {&line, nullptr, stream}, {&line, &capacity, nullptr}};
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(UtilGetDelim(c.line, c.capacity, '\n', c.stream), -1);
        // A null stream gives EINVAL here, like the other two arguments, and not EBADF as the
        // Stream functions do.
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(UtilGetLine(c.line, c.capacity, c.stream), -1);
    }
    EXPECT_EQ(line, nullptr);
    EXPECT_EQ(StreamClose(stream), 0);
}

TEST(UtilGetDelim, FailedReads)
{
    Scripted s;
    ASSERT_NE(s.stream, nullptr);
    // The EIO falls in the middle of the second line: "par" is read and lost with the failed call,
    // so the next line is just "t\n".
    s.script.ReadFails(EAGAIN).ReadData("whole\npar").ReadFails(EIO).ReadData("t\n");
    EXPECT_EQ(StreamGetc(s.stream), -1);
    ASSERT_TRUE(StreamError(s.stream));
    char *line = nullptr;
    size_t capacity = 0;
    // An error left from an earlier read costs no byte.
    EXPECT_EQ(UtilGetLine(&line, &capacity, s.stream), 6);
    EXPECT_STREQ(line, "whole\n");
    errno = 0;
    EXPECT_EQ(UtilGetLine(&line, &capacity, s.stream), -1);
    EXPECT_EQ(errno, EIO);
    // The bytes of the failed call are gone; reading goes on after them.
    EXPECT_EQ(UtilGetLine(&line, &capacity, s.stream), 2);
    EXPECT_STREQ(line, "t\n");
    FX_FREE(line);
}

TEST(UtilGetDelim, AllocationFailureGivesEnomem)
{
    // 1001 bytes and the terminator need 1002, which takes the sizes 128, 256, 512 and 1024 and so
    // gives several allocations that can fail.
    std::string text = std::string(1000, 'g') + "\n";
    ExpectAllocationFailuresHandled([&] {
        Stream *stream = MemoryReader(text, 100);
        if (!stream) {
            return false;
        }
        char *line = nullptr;
        size_t capacity = 0;
        errno = 0;
        ssize_t n = UtilGetLine(&line, &capacity, stream);
        if (n == -1) {
            // Either the stream's read buffer or the line could not be made.
            EXPECT_TRUE(errno == ENOMEM || StreamError(stream));
            if (line) {
                EXPECT_GE(capacity, 128u);
            }
        } else {
            EXPECT_EQ(std::string(line), text);
        }
        // After a failure the buffer still belongs to the caller. It is null if the failure came
        // before the line was first made.
        FX_FREE(line);
        EXPECT_EQ(StreamClose(stream), 0);
        return n == static_cast<ssize_t>(text.size());
    });
}

// ---------------------------------------------------------------------------------------
// The bounded, resumable line reader under UtilGetDelim and the HTTP readers

using fendralix::internal::LineBuffer;
using fendralix::internal::LineRead;
using fendralix::internal::StreamReadLine;

// Grows a line by doubling, refusing to go beyond refuseAbove bytes.
size_t refuseAbove = SIZE_MAX;
// Used by StreamReadLine to get room. From 16 bytes a need of 33 leads over 32 to 64. On success
// *capacity is at least needed; on failure the result is false with ENOMEM, and line and capacity
// still describe the old block, so nothing read so far is lost.
bool ReserveUpTo(char **line, size_t *capacity, size_t needed)
{
    size_t grown = *capacity ? *capacity : 16;
    while (grown < needed) {
        grown *= 2;
    }
    if (grown > refuseAbove) {
        errno = ENOMEM;
        return false;
    }
    auto *larger = static_cast<char *>(FX_REALLOC(*line, grown));
    if (!larger) {
        errno = ENOMEM;
        return false;
    }
    *line = larger;
    *capacity = grown;
    return true;
}

// Frees the text at the end of the scope, however the test leaves it. Text() goes by length and so
// keeps zero bytes inside a line.
struct OwnedLine : LineBuffer {
    ~OwnedLine() { FX_FREE(text); }
    std::string Text() const { return text ? std::string(text, length) : std::string(); }
};

TEST(StreamReadLine, StopsAtTheLimit)
{
    // The limit counts the delimiter: "abcd\n" fits 5, while with 4 the newline stays in the
    // stream and the result is kTooLong. A line that fills the limit is a whole line if the data
    // ends there, so the reader has to look for a further byte without taking it.
    struct Case {
        const char *name;
        std::string input;
        size_t limit;
        LineRead result;
        std::string line;
        std::string rest;
    };
    const Case cases[] = {
        {"shorter", "abc\nrest", 4, LineRead::kLine, "abc\n", "rest"},
        {"delimiter on the limit", "abcd\nrest", 5, LineRead::kLine, "abcd\n", "rest"},
        {"delimiter just beyond", "abcd\nrest", 4, LineRead::kTooLong, "abcd", "\nrest"},
        {"far beyond", "abcdefgh\n", 3, LineRead::kTooLong, "abc", "defgh\n"},
        {"full line at the end of data", "abcd", 4, LineRead::kLine, "abcd", ""},
        {"shorter line at the end of data", "ab", 4, LineRead::kLine, "ab", ""},
        {"nothing left", "", 4, LineRead::kEnd, "", ""},
        {"limit 0 with bytes", "x", 0, LineRead::kTooLong, "", "x"},
        {"limit 0 at the end", "", 0, LineRead::kEnd, "", ""},
        {"zero bytes are bytes", std::string("a\0b\nc", 5), 8, LineRead::kLine,
         std::string("a\0b\n", 4), "c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t chunk : {0, 1, 2}) {
            Stream *stream = MemoryReader(c.input, chunk);
            OwnedLine line;
            EXPECT_EQ(StreamReadLine(stream, '\n', c.limit, &line, ReserveUpTo), c.result);
            EXPECT_EQ(line.Text(), c.line) << "chunk " << chunk;
            // Bytes beyond the limit or the delimiter must still be in the stream, whatever pieces
            // the backend delivered them in.
            EXPECT_EQ(ReadAll(stream), c.rest) << "chunk " << chunk;
            StreamClose(stream);
        }
    }
}

TEST(StreamReadLine, GoesOnAfterAFailedReadWithoutLosingBytes)
{
    Scripted s;
    s.script.ReadData("GET /pa").ReadFails(EAGAIN, 2).ReadData("th HTTP/1.0\r\nHost");
    OwnedLine line;
    std::vector<LineRead> results;
    LineRead result;
    // Calls again with the same line, and the reader appends to what is there. Two scripted
    // failures mean two rounds before the third call completes the request line.
    while ((result = StreamReadLine(s.stream, '\n', 100, &line, ReserveUpTo)) ==
           LineRead::kFailed) {
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_TRUE(StreamError(s.stream));
        EXPECT_STREQ(line.text, "GET /pa") << "the bytes so far stay, terminated";
        StreamClearError(s.stream);
        results.push_back(result);
    }
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(result, LineRead::kLine);
    EXPECT_EQ(line.Text(), "GET /path HTTP/1.0\r\n");
    // A finished line is not reset by the reader. Setting the length to 0 starts the next one in
    // the same block; without it "Host" would be appended.
    line.length = 0;
    EXPECT_EQ(StreamReadLine(s.stream, '\n', 100, &line, ReserveUpTo), LineRead::kLine);
    EXPECT_EQ(line.Text(), "Host");
    // The limit counts the whole line, across the calls that read it.
    Scripted t;
    // Three bytes come before the failure and count towards the limit of 5, so the second call may
    // add two more and stops at "abcde".
    t.script.ReadData("abc").ReadFails(EAGAIN).ReadData("def\n");
    OwnedLine limited;
    EXPECT_EQ(StreamReadLine(t.stream, '\n', 5, &limited, ReserveUpTo), LineRead::kFailed);
    StreamClearError(t.stream);
    EXPECT_EQ(StreamReadLine(t.stream, '\n', 5, &limited, ReserveUpTo), LineRead::kTooLong);
    EXPECT_EQ(limited.Text(), "abcde");
}

TEST(StreamReadLine, LosesNoByteWhenTheBufferCannotGrow)
{
    std::string text = std::string(40, 'a') + "\n";
    Stream *stream = MemoryReader(text + "next\n", 7);
    OwnedLine line;
    // Allows the growth from 16 to 32 and refuses 64. The line of 41 bytes and its terminator need
    // 42.
    refuseAbove = 32;
    EXPECT_EQ(StreamReadLine(stream, '\n', SIZE_MAX, &line, ReserveUpTo), LineRead::kNoMemory);
    EXPECT_EQ(errno, ENOMEM);
    // One of the 32 places belongs to the terminator. The bytes that did not fit remain in the
    // stream for the next call.
    EXPECT_LE(line.length, 31u);
    // The variable is shared by the tests here, so it is set back, and the same call then carries
    // on with 64 bytes.
    refuseAbove = SIZE_MAX;
    EXPECT_EQ(StreamReadLine(stream, '\n', SIZE_MAX, &line, ReserveUpTo), LineRead::kLine);
    EXPECT_EQ(line.Text(), text);
    StreamClose(stream);
}

TEST(StreamReadLine, ReportsAReadBufferThatCannotBeMadeAsMemory)
{
    Stream *stream = MemoryReader("line\n");
    OwnedLine line;
    // Armed after the stream was made, so the failure hits its read buffer and not the stream.
    fendralix::internal::MemoryFailAfter(1);
    errno = 0;
    // The result is kFailed and not kNoMemory, as the read failed and not the growing of the line;
    // errno tells that memory was the cause.
    EXPECT_EQ(StreamReadLine(stream, '\n', 100, &line, ReserveUpTo), LineRead::kFailed);
    fendralix::internal::MemoryFailAfter(0);
    EXPECT_EQ(errno, ENOMEM);
    StreamClearError(stream);
    EXPECT_EQ(StreamReadLine(stream, '\n', 100, &line, ReserveUpTo), LineRead::kLine);
    EXPECT_EQ(line.Text(), "line\n");
    StreamClose(stream);
}

}  // namespace
