/*
 * Checks the Io handle from both ends: what a caller sees from IoRead, IoWrite, IoSeek, IoClose,
 * IoPrintf and IoCopy, and what the functions or files behind the handle are asked to do. Most
 * tests run the same way: a source is built, a handle is opened over it, calls go through, and
 * results, errno and the recorded bytes are compared. The sources are in-memory readers and
 * writers, scripted ones that replay short or failing calls, plain descriptors and stdio files.
 * Closing a handle ends its descriptor or FILE too, so these are closed by hand only where no
 * handle could be made.
 */
#include <Fendralix/Io.h>
#include <gtest/gtest.h>

#include "internal/Format.hpp"
#include "support/Chaos.hpp"
#include "support/CommaLocale.hpp"
#include "support/MemoryStream.hpp"
#include "support/ScriptedIo.hpp"
#include "support/TempDir.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using fendralix::test::CommaLocale;
using fendralix::test::ExpectAllocationFailuresHandled;
using fendralix::test::IoStep;
using fendralix::test::MemoryReaderIo;
using fendralix::test::MemoryWriterIo;
using fendralix::test::ReadFile;
using fendralix::test::ScriptedIo;
using fendralix::test::TempDir;
using fendralix::test::WriteFile;

namespace {

// F_GETFD reads the descriptor's flags and changes nothing; it gives -1 for a number that is not
// open. The answer is about the number, so a number reused by a later open counts as open again.
bool DescriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Answers 0, which readers take as end of data. It exists to fill the read slot so that a handle
// can be made without a write function.
ssize_t NoRead(void *, void *, size_t) { return 0; }

TEST(IoCreate, NeedsReadOrWrite)
{
    // Errno is zeroed before each failing call, here and below, so that a code left over from an
    // earlier call cannot satisfy the check that follows.
    errno = 0;
    EXPECT_EQ(IoCreate(nullptr, IoFunctions{}), nullptr);
    EXPECT_EQ(errno, EINVAL);

    std::string captured;
    // This handle has neither a read nor a seek function. The two gaps are reported differently: a
    // missing read gives EBADF and a missing seek gives EINVAL.
    Io *writeOnly = MemoryWriterIo(&captured);
    ASSERT_NE(writeOnly, nullptr);
    char byte;
    errno = 0;
    EXPECT_EQ(IoRead(writeOnly, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(IoSeek(writeOnly, 0, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(IoWrite(writeOnly, "ok", 2), 2);
    // An empty close slot counts as success; the handle is released all the same.
    EXPECT_EQ(IoClose(writeOnly), 0);
    EXPECT_EQ(captured, "ok");

    // Only the first slot, the read function, is filled. That is enough for IoCreate to accept the
    // set, and a write then fails with EBADF just as the read did above.
    Io *readOnly = IoCreate(nullptr, IoFunctions{NoRead, nullptr, nullptr, nullptr});
    ASSERT_NE(readOnly, nullptr);
    errno = 0;
    EXPECT_EQ(IoWrite(readOnly, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(IoClose(readOnly), 0);
}

TEST(IoCreate, NullHandleFailsWithEbadf)
{
    char byte = 0;
    // The wrapped calls return different integer types. Lambdas without captures convert to one
    // plain function pointer type, and widening to long long lets a single table compare each
    // result with -1.
    struct Case {
        const char *name;
        long long (*call)(char *);
    } cases[] = {
        {"IoRead", [](char *b) -> long long { return IoRead(nullptr, b, 1); }},
        {"IoWrite", [](char *b) -> long long { return IoWrite(nullptr, b, 1); }},
        {"IoSeek", [](char *) -> long long { return IoSeek(nullptr, 0, SEEK_SET); }},
        {"IoClose", [](char *) -> long long { return IoClose(nullptr); }},
        {"IoCopy", [](char *) -> long long { return IoCopy(nullptr, nullptr); }},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(&byte), -1) << c.name;
        EXPECT_EQ(errno, EBADF) << c.name;
    }
}

TEST(IoCreate, PassesCallsAndResultsThrough)
{
    ScriptedIo script;
    // Steps are used up in order, one per call, and data larger than the request is split: six
    // bytes read four at a time give 4, then 2, then the EIO failure. With the script exhausted,
    // the next read gives 0.
    script.ReadData("abcdef").ReadFails(EIO);
    script.Write(IoStep::Take(2)).Write(IoStep::Fail(EPIPE));
    // Neither result could come from working the operation out: 77 has nothing to do with an
    // offset of -5 from the end. Seeing both values return shows that the handle passes them on
    // unchanged.
    script.seekResult = 77;
    script.closeResult = -1;
    Io *io = script.Open();
    ASSERT_NE(io, nullptr);

    char buffer[4];
    EXPECT_EQ(IoRead(io, buffer, 4), 4);  // the rest of the data waits for the next read
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(IoRead(io, buffer, 4), 2);  // short reads come back as they are
    errno = 0;
    EXPECT_EQ(IoRead(io, buffer, 4), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(IoRead(io, buffer, 4), 0);

    // The script takes two of the four bytes, and IoWrite reports that as it is. Finishing the
    // rest is the caller's job, unlike with IoPrintf and IoCopy, which are tested further down.
    EXPECT_EQ(IoWrite(io, "wxyz", 4), 2);  // a short write is not completed
    errno = 0;
    EXPECT_EQ(IoWrite(io, "yz", 2), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(script.Written(), "wx");

    EXPECT_EQ(IoSeek(io, -5, SEEK_END), 77);
    // This has to be an ASSERT, because the next line indexes the list and would read past its end
    // if no seek had been recorded.
    ASSERT_EQ(script.seeks.size(), 1u);
    EXPECT_EQ(script.seeks[0], std::make_pair(int64_t{-5}, SEEK_END));

    // The close function's -1 is passed on, yet the handle is finished: it must not be used or
    // closed again after a failed close.
    EXPECT_EQ(IoClose(io), -1);
    EXPECT_TRUE(script.closed);
}

TEST(IoPrintf, WholeTextInOneWrite)
{
    ScriptedIo script;
    Io *io = script.Open();
    ASSERT_NE(io, nullptr);
    std::string longText(5000, 'q');
    // 5000 letters plus the two brackets and the two digits of 42 make 5004. A single recorded
    // write shows that the text is formatted in full before anything is sent. With no step
    // scripted, a write takes everything it is offered.
    EXPECT_EQ(IoPrintf(io, "<%s>%d", longText.c_str(), 42), 5004);
    ASSERT_EQ(script.writes.size(), 1u);
    EXPECT_EQ(script.writes[0], "<" + longText + ">42");
    EXPECT_EQ(IoClose(io), 0);
}

TEST(IoPrintf, CompletesShortWritesOrFails)
{
    // The formatted text is the ten bytes abcdefghi0. In the first case the steps take 1 and 3
    // bytes, and an unscripted write takes the other 6, so the result is the whole length and not
    // that of the last write. In the failing cases, bytes already written stay written.
    struct Case {
        const char *name;
        std::vector<IoStep> steps;
        int result;
        std::string written;
        int error;  // errno after a failure
    } cases[] = {
        {"short writes completed", {IoStep::Take(1), IoStep::Take(3)}, 10, "abcdefghi0", 0},
        {"a failure after a short write", {IoStep::Take(4), IoStep::Fail(EPIPE)}, -1, "abcd",
         EPIPE},
        {"a failure at once", {IoStep::Fail(EIO)}, -1, "", EIO},
        {"a write storing nothing", {IoStep::Take(2), IoStep::Take(0)}, -1, "ab", 0},
    };
    for (const Case &c : cases) {
        ScriptedIo script;
        for (const IoStep &step : c.steps) {
            script.Write(step);
        }
        Io *io = script.Open();
        ASSERT_NE(io, nullptr);
        errno = 0;
        EXPECT_EQ(IoPrintf(io, "%s%d", "abcdefghi", 0), c.result) << c.name;
        EXPECT_EQ(script.Written(), c.written) << c.name;
        // Errno means something only after a failure. The case that stores nothing expects 0,
        // because a write returning 0 sets no code and IoPrintf adds none.
        if (c.result < 0) {
            EXPECT_EQ(errno, c.error) << c.name;
        }
        EXPECT_EQ(IoClose(io), 0);
    }
}

TEST(IoPrintf, NullArgumentsLeaveErrnoAlone)
{
    ScriptedIo script;
    Io *io = script.Open();
    ASSERT_NE(io, nullptr);
    const char *noFormat = nullptr;
    // Starting from an odd value rather than 0 shows that errno is left untouched, and not merely
    // that it ends up clear.
    errno = 1234;
    EXPECT_EQ(IoPrintf(nullptr, "x"), -1);
    EXPECT_EQ(IoPrintf(io, noFormat, 1), -1);
    EXPECT_EQ(errno, 1234);
    EXPECT_TRUE(script.writes.empty());
    EXPECT_EQ(IoClose(io), 0);
}

TEST(IoPrintf, IgnoresTheProcessLocale)
{
    CommaLocale locale;
    // Without a comma locale the last check, which expects 2,5 from plain snprintf, could not
    // hold, so the test is skipped rather than failed.
    if (!locale.Active()) {
        GTEST_SKIP() << "no locale with a decimal comma can be built here";
    }
    std::string captured;
    Io *io = MemoryWriterIo(&captured);
    ASSERT_NE(io, nullptr);
    // "3.25" is 4 characters, the space 1 and "0.001" 5, which makes 10.
    EXPECT_EQ(IoPrintf(io, "%.2f %g", 3.25, 1e-3), 10);
    EXPECT_EQ(IoClose(io), 0);
    EXPECT_EQ(captured, "3.25 0.001");

    char buffer[32];
    // The result is the text's length without its terminator, as with snprintf.
    EXPECT_EQ(fendralix::internal::FormatC(buffer, sizeof(buffer), "%.1f", 2.5), 3);
    EXPECT_STREQ(buffer, "2.5");
    // The thread's locale is back once the call is over.
    snprintf(buffer, sizeof(buffer), "%.1f", 2.5);
    EXPECT_STREQ(buffer, "2,5");
}

TEST(IoCopy, CopiesUntilEndOfData)
{
    std::string captured;
    // An empty source gives a count of 0, which is success and must stay distinct from -1. IoCopy
    // closes neither handle, so the sink can serve the second copy as well.
    Io *empty = MemoryReaderIo("");
    Io *sink = MemoryWriterIo(&captured);
    ASSERT_NE(empty, nullptr);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(IoCopy(empty, sink), 0);
    EXPECT_EQ(captured, "");
    EXPECT_EQ(IoClose(empty), 0);

    std::string data(10000, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        // The cast keeps the low eight bits. As 7 and 256 share no factor, each run of 256 bytes
        // holds every byte value once, zero included, so a copy that treated the data as text
        // would be caught.
        data[i] = static_cast<char>(i * 7);
    }
    // 3000 does not divide 10000, so the source runs dry on a short piece and the copy has to go
    // on after reads of different sizes.
    Io *source = MemoryReaderIo(data, 3000);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(IoCopy(source, sink), 10000);
    EXPECT_EQ(captured, data);
    EXPECT_EQ(IoClose(source), 0);
    EXPECT_EQ(IoClose(sink), 0);
}

TEST(IoCopy, CompletesShortWrites)
{
    ScriptedIo out;
    // The eight bytes go out as "a", then "bc", then "defgh": each new write must start where the
    // last one stopped. The third write has no step and takes all that is left.
    out.Write(IoStep::Take(1)).Write(IoStep::Take(2));
    Io *in = MemoryReaderIo("abcdefgh");
    Io *outIo = out.Open();
    ASSERT_NE(in, nullptr);
    ASSERT_NE(outIo, nullptr);
    EXPECT_EQ(IoCopy(in, outIo), 8);
    EXPECT_EQ(out.Written(), "abcdefgh");
    ASSERT_EQ(out.writes.size(), 3u);
    EXPECT_EQ(out.writes[2], "defgh");
    EXPECT_EQ(IoClose(in), 0);
    EXPECT_EQ(IoClose(outIo), 0);
}

TEST(IoCopy, FailsWithTheFailingCall)
{
    struct Case {
        const char *name;
        IoStep read;
        IoStep write;
        int error;
    } cases[] = {
        {"read fails", IoStep::Fail(ECONNRESET), IoStep::Take(100), ECONNRESET},
        {"write fails", IoStep::Data("abc"), IoStep::Fail(ENOSPC), ENOSPC},
        // A write storing nothing would otherwise be retried for ever.
        {"write stores nothing", IoStep::Data("abc"), IoStep::Take(0), 0},
    };
    for (const Case &c : cases) {
        ScriptedIo in;
        ScriptedIo out;
        in.Read(c.read);
        out.Write(c.write);
        Io *inIo = in.Open();
        Io *outIo = out.Open();
        ASSERT_NE(inIo, nullptr);
        ASSERT_NE(outIo, nullptr);
        errno = 0;
        EXPECT_EQ(IoCopy(inIo, outIo), -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
        EXPECT_EQ(IoClose(inIo), 0);
        EXPECT_EQ(IoClose(outIo), 0);
    }
}

TEST(IoFd, ReadsWritesSeeksAndCloses)
{
    TempDir dir;
    std::string path = dir.Join("data");
    Io *io = IoOpen(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(IoWrite(io, "hello world", 11), 11);
    // The write left the position at 11, the end of the file, so without this seek the read would
    // find nothing.
    EXPECT_EQ(IoSeek(io, 6, SEEK_SET), 6);
    // Zeroed and larger than the data: the five bytes of "world" are followed by a zero, which
    // EXPECT_STREQ needs because IoRead adds no terminator.
    char buffer[16] = {};
    EXPECT_EQ(IoRead(io, buffer, sizeof(buffer)), 5);
    EXPECT_STREQ(buffer, "world");
    EXPECT_EQ(IoRead(io, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(IoSeek(io, 0, SEEK_END), 11);
    errno = 0;
    EXPECT_EQ(IoSeek(io, -100, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(IoClose(io), 0);
    EXPECT_EQ(ReadFile(path), "hello world");
}

TEST(IoFd, CloseClosesTheDescriptor)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Io *reader = IoFd(fds[0]);
    Io *writer = IoFd(fds[1]);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(IoWrite(writer, "ab", 2), 2);
    // The write end must be closed before the second read below. While it was open an empty pipe
    // would make that read wait; once closed, it reads the two stored bytes and then 0.
    EXPECT_EQ(IoClose(writer), 0);
    EXPECT_FALSE(DescriptorOpen(fds[1]));
    char buffer[4];
    EXPECT_EQ(IoRead(reader, buffer, sizeof(buffer)), 2);
    EXPECT_EQ(IoRead(reader, buffer, sizeof(buffer)), 0);
    errno = 0;
    EXPECT_EQ(IoSeek(reader, 0, SEEK_SET), -1);
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_EQ(IoClose(reader), 0);
    EXPECT_FALSE(DescriptorOpen(fds[0]));
}

TEST(IoFd, RefusesBadArguments)
{
    errno = 0;
    EXPECT_EQ(IoFd(-1), nullptr);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(IoOpen(nullptr, O_RDONLY, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    TempDir dir;
    errno = 0;
    EXPECT_EQ(IoOpen(dir.Join("missing").c_str(), O_RDONLY, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(IoFd, AllocationFailureLeavesTheDescriptorOpen)
{
    TempDir dir;
    std::string path = dir.Join("file");
    ASSERT_TRUE(WriteFile(path, "x"));
    // The callback returns true when the whole operation went through and false when an allocation
    // failed. It is run repeatedly, so it must release what it acquired on either way out.
    ExpectAllocationFailuresHandled([&] {
        int fd = open(path.c_str(), O_RDONLY);
        // The ASSERT macros return from a function of type void, so they cannot be used in a
        // lambda that returns bool; EXPECT is used instead.
        EXPECT_GE(fd, 0);
        Io *io = IoFd(fd);
        if (!io) {
            EXPECT_TRUE(DescriptorOpen(fd));
            close(fd);
            return false;
        }
        EXPECT_EQ(IoClose(io), 0);
        EXPECT_FALSE(DescriptorOpen(fd));
        return true;
    });

    // IoOpen made the descriptor, so it closes it when the handle cannot be made.
    int before = open("/dev/null", O_RDONLY);
    ASSERT_GE(before, 0);
    // A new descriptor gets the lowest free number, so once this one is closed IoOpen is given the
    // same number. Finding that number open after a failed IoOpen therefore means a descriptor was
    // left behind. The check relies on nothing else opening files meanwhile.
    close(before);
    ExpectAllocationFailuresHandled([&] {
        Io *io = IoOpen(path.c_str(), O_RDONLY, 0);
        if (!io) {
            EXPECT_FALSE(DescriptorOpen(before)) << "IoOpen leaked its descriptor";
            return false;
        }
        EXPECT_EQ(IoClose(io), 0);
        return true;
    });
}

TEST(IoFile, ReadsToEndOfFileAndSeeks)
{
    TempDir dir;
    std::string path = dir.Join("data");
    ASSERT_TRUE(WriteFile(path, "0123456789"));
    FILE *file = fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    // From here the FILE belongs to the handle, and IoClose below is its only close; an fclose as
    // well would close it twice.
    Io *io = IoFile(file);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(IoSeek(io, 0, SEEK_END), 10);
    EXPECT_EQ(IoSeek(io, 4, SEEK_SET), 4);
    char buffer[16] = {};
    EXPECT_EQ(IoRead(io, buffer, sizeof(buffer)), 6);
    EXPECT_STREQ(buffer, "456789");
    EXPECT_EQ(IoRead(io, buffer, sizeof(buffer)), 0);
    EXPECT_LT(IoSeek(io, -1, SEEK_SET), 0);
    EXPECT_EQ(IoClose(io), 0);
}

TEST(IoFile, ReadErrorIsNoEndOfFile)
{
    TempDir dir;
    FILE *file = fopen(dir.Path().c_str(), "r");  // a directory opens, but cannot be read
    ASSERT_NE(file, nullptr);
    Io *io = IoFile(file);
    ASSERT_NE(io, nullptr);
    char buffer[16];
    errno = 0;
    // fread gives a short count both at end of file and on an error, so the handle has to tell the
    // two apart: 0 here would make a failed read look like an empty file.
    EXPECT_EQ(IoRead(io, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(IoClose(io), 0);
}

TEST(IoFile, WritesReachTheFileAtOnce)
{
    TempDir dir;
    std::string path = dir.Join("out");
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    Io *io = IoFile(file);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(IoPrintf(io, "%d lines", 3), 7);
    // The file is read by its path while the handle is still open. Text still sitting in the stdio
    // buffer would not show up, so IoPrintf must have flushed before it returned.
    EXPECT_EQ(ReadFile(path), "3 lines");
    EXPECT_EQ(IoClose(io), 0);

    FILE *readOnly = fopen(path.c_str(), "r");
    ASSERT_NE(readOnly, nullptr);
    io = IoFile(readOnly);
    ASSERT_NE(io, nullptr);
    errno = 0;
    EXPECT_EQ(IoWrite(io, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(IoClose(io), 0);
}

TEST(IoFile, NullFileAndAllocationFailure)
{
    errno = 0;
    EXPECT_EQ(IoFile(nullptr), nullptr);
    EXPECT_EQ(errno, EBADF);

    TempDir dir;
    std::string path = dir.Join("f");
    ASSERT_TRUE(WriteFile(path, "abc"));
    ExpectAllocationFailuresHandled([&] {
        FILE *file = fopen(path.c_str(), "r");
        EXPECT_NE(file, nullptr);
        Io *io = IoFile(file);
        if (!io) {
            // The FILE is still the caller's and still usable.
            EXPECT_EQ(fgetc(file), 'a');
            fclose(file);
            return false;
        }
        char buffer[3];
        // Reading all three bytes shows that the handle works once it could be made. IoClose then
        // closes the FILE, so this branch has no fclose.
        EXPECT_EQ(IoRead(io, buffer, 3), 3);
        EXPECT_EQ(IoClose(io), 0);
        return true;
    });
}

}  // namespace
