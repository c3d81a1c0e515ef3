// An Io backend whose every call has a chosen result: bytes or end of data for reads, a
// count taken or an error for writes. It records what the stream above it asked for.
#pragma once

#include <Fendralix/Io.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace fendralix::test {

// The result of one backend call.
struct IoStep {
    enum class Kind { kBytes, kCount, kError, kEnd };
    Kind kind;
    std::string bytes;  // kBytes
    size_t count = 0;   // kCount
    int error = 0;      // kError

    // A read delivering bytes: as many as asked for, the rest on the next read.
    static IoStep Data(std::string bytes) { return {Kind::kBytes, std::move(bytes)}; }
    // A read reporting end of data (0).
    static IoStep End() { return {Kind::kEnd, {}}; }
    // A write taking at most count bytes (a short write when fewer than offered).
    static IoStep Take(size_t count) { return {Kind::kCount, {}, count}; }
    // A read or write failing with -1 and errno.
    static IoStep Fail(int error) { return {Kind::kError, {}, 0, error}; }
};

class ScriptedIo {
public:
    // Steps are used in order. Reads past the script report end of data; writes past it take
    // everything offered.
    ScriptedIo &Read(IoStep step);
    ScriptedIo &Write(IoStep step);
    // Shorthands: a read delivering bytes, and n reads failing with error.
    ScriptedIo &ReadData(std::string bytes) { return Read(IoStep::Data(std::move(bytes))); }
    ScriptedIo &ReadFails(int error, int n = 1);

    // A new handle over this script, which must outlive it; its close slot only marks the
    // script closed. Null when the handle cannot be allocated.
    Io *Open();

    // Everything the writes took, in order.
    std::string Written() const;

    std::vector<size_t> readSizes;      // the size asked for by each read call
    std::vector<std::string> writes;    // what each write call was offered
    std::vector<std::pair<int64_t, int>> seeks;  // offset and whence of each seek call
    int64_t seekResult = 0;             // what seek returns
    int closeResult = 0;                // what close returns
    bool closed = false;

private:
    static ssize_t ReadSlot(void *cookie, void *buffer, size_t size);
    static ssize_t WriteSlot(void *cookie, const void *buffer, size_t size);
    static int64_t SeekSlot(void *cookie, int64_t offset, int whence);
    static int CloseSlot(void *cookie);

    std::deque<IoStep> reads_;
    std::deque<IoStep> writeSteps_;
    std::string written_;
};

}  // namespace fendralix::test
