// Time stamps, directory creation, sleeping, per-thread numbers and line reading.
#include <Fendralix/Memory.h>
#include <Fendralix/Util.h>

#include "internal/Stream.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>

namespace {

constexpr size_t kPathMax = 4096;

bool IsDirectory(const char *path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates one directory. Someone else creating it first (EEXIST, and it is a directory) is
// as good as creating it ourselves; something else in its place is ENOTDIR, as when it was
// there from the start.
int MakeOne(const char *path, int mode)
{
    if (mkdir(path, static_cast<mode_t>(mode)) == 0) {
        return 0;
    }
    if (errno != EEXIST) {
        return -1;
    }
    struct stat info;
    if (stat(path, &info) != 0) {
        errno = EEXIST;  // it went again; report what mkdir met
        return -1;
    }
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

// 0: made or already a directory; -1 with errno otherwise.
int EnsureDirectory(const char *path, int mode)
{
    struct stat info;
    if (stat(path, &info) != 0) {
        return MakeOne(path, mode);
    }
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

pthread_key_t threadKey;
pthread_once_t threadKeyOnce = PTHREAD_ONCE_INIT;
bool threadKeyCreated = false;
std::atomic<uint64_t> nextThreadNo{0};

void CreateThreadKey() { threadKeyCreated = pthread_key_create(&threadKey, free) == 0; }

constexpr size_t kFirstLineCapacity = 128;
constexpr size_t kLargestDoubledCapacity = (size_t{1} << 62) - 1;

// Grows *line by doubling until it holds needed bytes, one doubling at a time as a byte-wise
// reader would, so the sizes a caller sees do not depend on how the input arrived.
bool ReserveLine(char **line, size_t *capacity, size_t needed)
{
    while (*capacity < needed) {
        if (*capacity > kLargestDoubledCapacity) {
            errno = EOVERFLOW;
            return false;
        }
        size_t grown = *capacity ? *capacity * 2 : kFirstLineCapacity;
        auto *larger = static_cast<char *>(FX_REALLOC(*line, grown));
        if (!larger) {
            errno = ENOMEM;
            return false;
        }
        *line = larger;
        *capacity = grown;
    }
    return true;
}

}  // namespace

extern "C" {

uint64_t UtilTsMillis(void)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}

uint64_t UtilLastModified(const char *path)
{
    struct stat info;
    if (!path || stat(path, &info) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000 +
           static_cast<uint64_t>(info.st_mtim.tv_nsec) / 1000000;
}

int UtilMkdir(const char *path, int mode)
{
    size_t length = path ? strnlen(path, kPathMax) : 0;
    if (length == 0 || length >= kPathMax) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char working[kPathMax];
    memcpy(working, path, length + 1);
    if (working[length - 1] == '/') {
        working[length - 1] = '\0';
    }
    if (IsDirectory(working)) {
        return 0;
    }
    // From the second character, so the root of an absolute path is no empty component.
    for (char *at = working + 1; *at; at++) {
        if (*at != '/') {
            continue;
        }
        *at = '\0';
        int result = EnsureDirectory(working, mode);
        *at = '/';
        if (result != 0) {
            return -1;
        }
    }
    return EnsureDirectory(working, mode);
}

int UtilSleepMillis(uint64_t millis)
{
    struct timespec span;
    span.tv_sec = static_cast<time_t>(millis / 1000);
    span.tv_nsec = static_cast<long>((millis % 1000) * 1000000);
    return nanosleep(&span, &span);
}

uint32_t UtilThreadNo(void)
{
    pthread_once(&threadKeyOnce, CreateThreadKey);
    if (!threadKeyCreated) {
        return UINT32_MAX;
    }
    auto *cell = static_cast<uint32_t *>(pthread_getspecific(threadKey));
    if (cell) {
        return *cell;
    }
    // The system allocator: the cell outlives the tracked allocator at process exit.
    cell = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (!cell) {
        return UINT32_MAX;
    }
    *cell = static_cast<uint32_t>(nextThreadNo.fetch_add(1));
    if (pthread_setspecific(threadKey, cell) != 0) {
        free(cell);
        return UINT32_MAX;
    }
    return *cell;
}

ssize_t UtilGetDelim(char **line, size_t *capacity, int delimiter, Stream *stream)
{
    if (!line || !capacity || !stream) {
        errno = EINVAL;
        return -1;
    }
    if (!*line) {
        *line = static_cast<char *>(FX_ALLOC(kFirstLineCapacity));
        if (!*line) {
            errno = ENOMEM;
            return -1;
        }
        *capacity = kFirstLineCapacity;
    }
    fendralix::internal::LineBuffer buffer{*line, *capacity, 0};
    auto read = fendralix::internal::StreamReadLine(stream, delimiter, SIZE_MAX, &buffer,
                                                    ReserveLine);
    *line = buffer.text;
    *capacity = buffer.capacity;
    return read == fendralix::internal::LineRead::kLine ? static_cast<ssize_t>(buffer.length)
                                                        : -1;
}

ssize_t UtilGetLine(char **line, size_t *capacity, Stream *stream)
{
    return UtilGetDelim(line, capacity, '\n', stream);
}

}  // extern "C"
