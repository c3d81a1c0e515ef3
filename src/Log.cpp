// Levelled logging to a stream or to the system log, and the process-wide configuration.
#include <Fendralix/Log.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Util.h>

#include "internal/Format.hpp"
#include "internal/Mutex.hpp"

#include <atomic>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

struct LogConfig {
    int level;
    uint64_t indent;
    Stream *output;
    int flags;
    const char *timeStampFormat;
    pthread_mutex_t lock;
};

namespace {

using fendralix::internal::CLocaleScope;
using fendralix::internal::FormatC;
using fendralix::internal::MutexGuard;

static_assert(LOG_EMERG == 0 && LOG_ERR == 3 && LOG_DEBUG == 7,
              "the levels are the system log's priorities");

constexpr const char *kDefaultTimeStampFormat = "%y-%m-%d %H:%M:%S";
constexpr size_t kTimeStampCapacity = 64;

constexpr const char *kRed = "\033[1;31m";
constexpr const char *kYellow = "\033[1;33m";
constexpr const char *kMagenta = "\033[1;35m";
constexpr const char *kGreen = "\033[1;32m";
constexpr const char *kBlue = "\033[1;34m";
constexpr const char *kReset = "\033[0m";

struct LevelStyle {
    char mark;
    const char *colour;
};

constexpr LevelStyle kLevelStyles[] = {
    {'#', kRed}, {'@', kRed}, {'X', kRed}, {'x', kRed},
    {'!', kYellow}, {'~', kMagenta}, {'>', kGreen}, {'*', kBlue},
};
static_assert(sizeof(kLevelStyles) / sizeof(kLevelStyles[0]) == LOG_DEBUG + 1);
constexpr LevelStyle kUnknownLevel = {'?', ""};

const LevelStyle &StyleOf(int level)
{
    return level >= LOG_EMERG && level <= LOG_DEBUG ? kLevelStyles[level] : kUnknownLevel;
}

// Colour, "[", time stamp and its space, "(thread) ", the level and "]", the reset and one
// space.
constexpr size_t kPrefixCapacity = 16 + kTimeStampCapacity + 16 + 8 + 8;

// Appends text to the prefix being built; the capacity above leaves room for every part.
void Append(char *prefix, size_t *length, const char *text)
{
    size_t n = strlen(text);
    memcpy(prefix + *length, text, n);
    *length += n;
}

void AppendTimeStamp(char *prefix, size_t *length, const char *format)
{
    time_t now = time(nullptr);
    struct tm local;
    // localtime_r: other threads may be logging (or converting times) at the same moment.
    if (!localtime_r(&now, &local)) {
        return;
    }
    char stamp[kTimeStampCapacity];
    size_t n;
    {
        CLocaleScope scope;  // month and day names stay the same whatever setlocale chose
        n = strftime(stamp, sizeof(stamp), format, &local);
    }
    if (n == 0) {
        return;  // empty, or too long for the buffer
    }
    memcpy(prefix + *length, stamp, n);
    *length += n;
    unsigned char last = static_cast<unsigned char>(stamp[n - 1]);
    if (!(last == ' ' || (last >= '\t' && last <= '\r'))) {
        prefix[(*length)++] = ' ';
    }
}

// Writes count spaces; stops early once the stream refuses bytes.
void WriteSpaces(Stream *stream, uint64_t count)
{
    static constexpr char kSpaces[] = "                                ";
    constexpr uint64_t kChunk = sizeof(kSpaces) - 1;
    while (count > 0) {
        uint64_t n = count < kChunk ? count : kChunk;
        if (StreamPuts(stream, kSpaces + (kChunk - n)) != 0) {
            return;
        }
        count -= n;
    }
}

std::atomic_ref<LogConfig *> Global() { return std::atomic_ref<LogConfig *>(globalConfig); }

// Serialises installing and clearing the global configuration; readers take the fast path.
pthread_mutex_t globalLock = PTHREAD_MUTEX_INITIALIZER;
// Set while this thread makes a global configuration.
thread_local bool makingGlobal = false;
// The configuration whose message this thread is writing.
thread_local LogConfig *writingConfig = nullptr;

class WritingScope {
public:
    explicit WritingScope(LogConfig *config) : previous_(writingConfig) { writingConfig = config; }
    ~WritingScope() { writingConfig = previous_; }
    WritingScope(const WritingScope &) = delete;
    WritingScope &operator=(const WritingScope &) = delete;

private:
    LogConfig *previous_;
};

}  // namespace

extern "C" {

LogConfig *globalConfig = nullptr;

LogConfig *LogConfigCreate(void)
{
    auto *config = static_cast<LogConfig *>(FX_ALLOC(sizeof(LogConfig)));
    if (!config) {
        return nullptr;
    }
    if (pthread_mutex_init(&config->lock, nullptr) != 0) {
        FX_FREE(config);
        return nullptr;
    }
    config->level = LOG_INFO;
    config->indent = 0;
    config->output = StreamStdout();
    config->flags = LOG_FLAG_COLOR;
    config->timeStampFormat = kDefaultTimeStampFormat;
    return config;
}

void LogConfigFree(LogConfig *config)
{
    if (!config) {
        return;
    }
    {
        MutexGuard guard(globalLock);
        LogConfig *expected = config;
        Global().compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
    pthread_mutex_destroy(&config->lock);
    FX_FREE(config);
}

LogConfig *LogConfigGlobal(void)
{
    if (LogConfig *config = Global().load(std::memory_order_acquire)) {
        return config;
    }
    // The configuration is made outside any lock, since a memory hook hears of its
    // allocations and may log itself: on this thread that finds no configuration yet and
    // writes nothing, on another it waits for no lock that this one holds.
    if (makingGlobal) {
        return nullptr;
    }
    makingGlobal = true;
    LogConfig *made = LogConfigCreate();
    makingGlobal = false;
    if (!made) {
        return Global().load(std::memory_order_acquire);
    }
    LogConfig *expected = nullptr;
    {
        MutexGuard guard(globalLock);
        if (Global().compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
            return made;
        }
    }
    // Another thread got there first: its configuration is the one.
    pthread_mutex_destroy(&made->lock);
    FX_FREE(made);
    return expected;
}

void LogConfigLevelSet(LogConfig *config, int level)
{
    if (config && (level == LOG_ERR || level == LOG_WARNING || level == LOG_INFO ||
                   level == LOG_DEBUG)) {
        config->level = level;
    }
}

int LogConfigLevelGet(LogConfig *config) { return config ? config->level : -1; }

void LogConfigIndent(LogConfig *config)
{
    if (config) {
        config->indent += 2;
    }
}

void LogConfigUnindent(LogConfig *config)
{
    if (config && config->indent >= 2) {
        config->indent -= 2;
    }
}

void LogConfigIndentSet(LogConfig *config, uint64_t indent)
{
    if (config) {
        config->indent = indent;
    }
}

void LogConfigOutputSet(LogConfig *config, Stream *stream)
{
    if (config) {
        config->output = stream ? stream : StreamStdout();
    }
}

void LogConfigTimeStampFormatSet(LogConfig *config, const char *format)
{
    if (config) {
        config->timeStampFormat = format;
    }
}

void LogConfigFlagSet(LogConfig *config, int flags)
{
    if (config) {
        config->flags |= flags;
    }
}

void LogConfigFlagClear(LogConfig *config, int flags)
{
    if (config) {
        config->flags &= ~flags;
    }
}

void Logv(LogConfig *config, int level, const char *format, va_list args)
{
    if (!config || !format || level > config->level || !config->output) {
        return;
    }
    // A message written from inside this one (by a memory hook that hears of an allocation
    // the output makes) would wait for the lock this thread holds: it is left out.
    if (writingConfig == config) {
        return;
    }
    MutexGuard guard(config->lock);
    WritingScope writing(config);
    if (config->flags & LOG_FLAG_SYSLOG) {
        CLocaleScope scope;
        vsyslog(level, format, args);
        return;
    }
    Stream *output = config->output;
    const LevelStyle &style = StyleOf(level);
    // Asked anew each time: the output may have been redirected since the last message.
    bool coloured = (config->flags & LOG_FLAG_COLOR) && isatty(StreamFileno(output)) == 1;

    char prefix[kPrefixCapacity];
    size_t length = 0;
    if (coloured) {
        Append(prefix, &length, style.colour);
    }
    prefix[length++] = '[';
    if (config->timeStampFormat) {
        AppendTimeStamp(prefix, &length, config->timeStampFormat);
    }
    length += static_cast<size_t>(FormatC(prefix + length, kPrefixCapacity - length, "(%lu) %c]",
                                          static_cast<unsigned long>(UtilThreadNo()), style.mark));
    if (coloured) {
        Append(prefix, &length, kReset);
    }
    prefix[length++] = ' ';
    prefix[length] = '\0';

    StreamPuts(output, prefix);
    WriteSpaces(output, config->indent);
    StreamVprintf(output, format, args);
    StreamPutc(output, '\n');
    StreamFlush(output);
}

void LogTo(LogConfig *config, int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Logv(config, level, format, args);
    va_end(args);
}

void Log(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Logv(LogConfigGlobal(), level, format, args);
    va_end(args);
}

}  // extern "C"
