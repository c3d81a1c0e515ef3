// Streams beside stdio on a 64 MiB file in the page cache: StreamGetc against getc and
// StreamPutc against putc, one byte per call, and UtilGetLine against glibc getline over
// 80-byte lines. Both sides open, run through and close the file in every iteration.
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Util.h>

#include "support/Compare.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t kLineLength = 80;
// The division rounds down: 67,108,864 / 80 gives 838,860 lines, so the file holds 67,108,800
// bytes, 64 short of 64 MiB.
constexpr size_t kLines = (size_t{64} << 20) / kLineLength;
constexpr size_t kFileSize = kLines * kLineLength;  // just under 64 MiB, whole lines

// A scratch file removed when the program ends.
class ScratchFile {
public:
    explicit ScratchFile(const char *name)
    {
        const char *dir = getenv("TMPDIR");
        // An empty TMPDIR counts as unset. The six X's must stay at the end, because mkstemp
        // replaces them in place to make the name unique.
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/fendralix-" + name + "-XXXXXX";
        int fd = mkstemp(path_.data());
        if (fd >= 0) {
            // Only the unique name is kept; the users open the file again by its path, each in its
            // own mode.
            close(fd);
        }
    }
    ~ScratchFile() { unlink(path_.c_str()); }

    const char *Path() const { return path_.c_str(); }

private:
    std::string path_;
};

// Lines of 79 printable bytes and a newline.
const char *InputFile()
{
    static ScratchFile file("lines");
    // Runs once, on the first call, and the result is remembered: later callers share the file,
    // and a failure is not tried again. Callers ask for the path before they start comparing, so
    // the writing is not timed.
    static bool written = [] {
        FILE *out = fopen(file.Path(), "w");
        if (!out) {
            return false;
        }
        for (size_t i = 0; i < kFileSize; i++) {
            // Position 79 of each line is the newline. The letters follow the offset in the whole
            // file, so the first line starts with 'a' and the second, at offset 80, with 'c' (80 %
            // 26 = 2).
            putc(i % kLineLength == kLineLength - 1 ? '\n' : 'a' + static_cast<int>(i % 26), out);
        }
        // fclose writes out what is still buffered, so a failure of that last write shows up here.
        return fclose(out) == 0;
    }();
    return written ? file.Path() : nullptr;
}

void Bytes(benchmark::State &state)
{
    state.counters["bytes"] = static_cast<double>(kFileSize);
}

void StreamGetcVsGetc(benchmark::State &state)
{
    const char *path = InputFile();
    if (!path) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    size_t oursSum = 0;
    size_t peerSum = 0;
    fendralix::bench::Side ours{nullptr, [&] {
                                    Stream *in = StreamFd(open(path, O_RDONLY));
                                    size_t sum = 0;
                                    // c is an int so that the end mark -1 stays distinct from
                                    // every byte value, 255 included.
                                    for (int c; (c = StreamGetc(in)) != -1;) {
                                        sum += static_cast<size_t>(c);
                                    }
                                    StreamClose(in);
                                    // The total is gathered in a local and stored once at the end,
                                    // so the loop does not write through the captured reference
                                    // for every byte. After the comparison, oursSum holds the last
                                    // run's total.
                                    oursSum = sum;
                                }};
    fendralix::bench::Side peer{nullptr, [&] {
                                    FILE *in = fopen(path, "r");
                                    size_t sum = 0;
                                    for (int c; (c = getc(in)) != EOF;) {
                                        sum += static_cast<size_t>(c);
                                    }
                                    fclose(in);
                                    peerSum = sum;
                                }};
    fendralix::bench::CompareWithPeer(state, ours, peer, 1);
    if (oursSum != peerSum) {
        state.SkipWithError("the two readers saw different bytes");
    }
    Bytes(state);
}
// With UseManualTime the reported time is the one set by hand for each iteration, not the length
// of the whole loop pass.
BENCHMARK(StreamGetcVsGetc)->UseManualTime()->Unit(benchmark::kMillisecond);

void StreamPutcVsPutc(benchmark::State &state)
{
    // Both sides write to this one path. O_TRUNC here and "w" in the peer empty it at each open,
    // so every run starts from a file of length zero.
    static ScratchFile file("out");
    const char *path = file.Path();
    fendralix::bench::Side ours{nullptr, [&] {
                                    Stream *out =
                                        StreamFd(open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
                                    for (size_t i = 0; i < kFileSize; i++) {
                                        // The cast keeps the low eight bits, so the values run
                                        // from 0 to 255 and start again: i = 256 writes 0.
                                        StreamPutc(out, static_cast<unsigned char>(i));
                                    }
                                    StreamClose(out);
                                }};
    fendralix::bench::Side peer{nullptr, [&] {
                                    FILE *out = fopen(path, "w");
                                    for (size_t i = 0; i < kFileSize; i++) {
                                        putc(static_cast<unsigned char>(i), out);
                                    }
                                    // stdio may hold the last bytes in its buffer until fclose, so
                                    // closing belongs to the work being compared.
                                    fclose(out);
                                }};
    fendralix::bench::CompareWithPeer(state, ours, peer, 1);
    Bytes(state);
}
BENCHMARK(StreamPutcVsPutc)->UseManualTime()->Unit(benchmark::kMillisecond);

void UtilGetLineVsGetline(benchmark::State &state)
{
    const char *path = InputFile();
    if (!path) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    size_t oursLines = 0;
    size_t peerLines = 0;
    fendralix::bench::Side ours{nullptr, [&] {
                                    Stream *in = StreamFd(open(path, O_RDONLY));
                                    // Starting from null and 0 leaves the allocation to the
                                    // reader. The same buffer then serves every line and is freed
                                    // once after the loop.
                                    char *line = nullptr;
                                    size_t capacity = 0;
                                    size_t lines = 0;
                                    while (UtilGetLine(&line, &capacity, in) > 0) {
                                        // Reads the first byte of each line so that the buffer is
                                        // really used. That byte is a letter in the input file, so
                                        // each line adds one.
                                        lines += static_cast<unsigned char>(line[0]) > 0;
                                    }
                                    MemoryFree(line, __FILE__, __LINE__);
                                    StreamClose(in);
                                    oursLines = lines;
                                }};
    fendralix::bench::Side peer{nullptr, [&] {
                                    FILE *in = fopen(path, "r");
                                    char *line = nullptr;
                                    size_t capacity = 0;
                                    size_t lines = 0;
                                    while (getline(&line, &capacity, in) > 0) {
                                        lines += static_cast<unsigned char>(line[0]) > 0;
                                    }
                                    // getline allocates with malloc, so this buffer goes to free,
                                    // while the one from UtilGetLine goes to MemoryFree. The two
                                    // must not be swapped.
                                    free(line);
                                    fclose(in);
                                    peerLines = lines;
                                }};
    fendralix::bench::CompareWithPeer(state, ours, peer, static_cast<double>(kLines));
    // Comparing with kLines as well catches the case where both readers stop early at the same
    // place and so agree on a wrong count.
    if (oursLines != peerLines || oursLines != kLines) {
        state.SkipWithError("the two readers saw different lines");
    }
    Bytes(state);
}
BENCHMARK(UtilGetLineVsGetline)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
