/* Fendralix: levelled one-line logging.
 *
 * A LogConfig says where and how messages go: to a Stream as decorated lines, or to the
 * system log. A text line is
 *
 *     [<time stamp> (<thread number>) <level character>] <indentation><message>
 *
 * for instance "[24-05-01 12:00:00 (0) >] Starting.", always ended by a newline and flushed
 * at once. The time stamp is the local time formatted with the configuration's strftime
 * format into at most 63 characters (a longer one is left out); one space follows it unless
 * it already ends in white space. The thread number is UtilThreadNo's. On a terminal, with
 * LOG_FLAG_COLOR, the part from "[" to "]" is coloured by level. Numbers, the message and
 * the time stamp are formatted in the C locale, whatever setlocale chose.
 *
 * One process-wide configuration, globalConfig, serves Log and the library's own messages.
 * It is made on first use and released by the process entry at exit; after LogConfigFree of
 * it, the next Log makes a fresh one with the defaults.
 *
 * Any thread may log: each configuration has a lock held for the whole of one message, so
 * lines through one configuration never interleave. Streams have no lock of their own, so
 * configurations that share an output stream must not be used by two threads at once. The
 * setters take no lock: set a configuration up before other threads log through it. */
#ifndef FENDRALIX_LOG_H
#define FENDRALIX_LOG_H

#include <Fendralix/Api.h>

#include <stdarg.h>
#include <stdint.h>

FX_BEGIN_DECLS

typedef struct Stream Stream;
typedef struct LogConfig LogConfig;

/* The levels are the system log's priorities (the same values as <syslog.h>, which may be
 * included beside this header). A lower number is more severe; a configuration writes the
 * messages whose level is at most its own. */
#define LOG_EMERG 0   /* '#' */
#define LOG_ALERT 1   /* '@' */
#define LOG_CRIT 2    /* 'X' */
#define LOG_ERR 3     /* 'x' */
#define LOG_WARNING 4 /* '!' */
#define LOG_NOTICE 5  /* '~' */
#define LOG_INFO 6    /* '>' */
#define LOG_DEBUG 7   /* '*'; any other level shows '?' */

/* A configuration's flags. */
enum {
    LOG_FLAG_COLOR = 1, /* colour the prefix when the output is a terminal */
    LOG_FLAG_SYSLOG = 2 /* send messages to the system log (vsyslog) instead of the output */
};

/* The global configuration, or null while there is none. Prefer LogConfigGlobal, which
 * makes it when needed. */
FX_API extern LogConfig *globalConfig;

/* Returns a new configuration: level LOG_INFO, indent 0, output StreamStdout(), flags
 * LOG_FLAG_COLOR and the time stamp format "%y-%m-%d %H:%M:%S". Null when memory is
 * exhausted. Free it with LogConfigFree. */
FX_API LogConfig *LogConfigCreate(void);
/* Releases config (never its output stream); if it is the global configuration,
 * globalConfig becomes null. Null does nothing. No thread may be logging through it. */
FX_API void LogConfigFree(LogConfig *config);
/* The global configuration, made with LogConfigCreate when there is none (once, also when
 * several threads ask at the same moment). Null when it cannot be made; the next call tries
 * again. */
FX_API LogConfig *LogConfigGlobal(void);

/* Sets the level if it is LOG_ERR, LOG_WARNING, LOG_INFO or LOG_DEBUG; any other value is
 * ignored. Null does nothing. */
FX_API void LogConfigLevelSet(LogConfig *config, int level);
/* The level; -1 for null. */
FX_API int LogConfigLevelGet(LogConfig *config);
/* Adds 2 to the indentation. Null does nothing. */
FX_API void LogConfigIndent(LogConfig *config);
/* Takes 2 from the indentation when it is at least 2, else leaves it. Null does nothing. */
FX_API void LogConfigUnindent(LogConfig *config);
/* Sets the indentation, the number of spaces between the prefix and the message; one more
 * space always follows the prefix. Null does nothing. */
FX_API void LogConfigIndentSet(LogConfig *config, uint64_t indent);
/* Sets the output stream (not owned: freeing the configuration leaves it open); null selects
 * StreamStdout(). The output must be set even in system-log mode. Null config does nothing. */
FX_API void LogConfigOutputSet(LogConfig *config, Stream *stream);
/* Keeps the pointer to a strftime format for the time stamp (not a copy: it must outlive
 * its use); null leaves the time stamp out. Null config does nothing. */
FX_API void LogConfigTimeStampFormatSet(LogConfig *config, const char *format);
/* Sets the given flag bits. Null does nothing. */
FX_API void LogConfigFlagSet(LogConfig *config, int flags);
/* Clears the given flag bits. Null does nothing. */
FX_API void LogConfigFlagClear(LogConfig *config, int flags);

/* Writes one message through config, printf-style; a newline is added, so do not end the
 * format with one. Nothing is written for a null config, format or output, or a level above
 * the configuration's. Logging reports no failure: a failing output only sets its error
 * flag. */
FX_API void Logv(LogConfig *config, int level, const char *format, va_list args)
    FX_PRINTF(3, 0);
/* Logv with variable arguments. */
FX_API void LogTo(LogConfig *config, int level, const char *format, ...) FX_PRINTF(3, 4);
/* Logv through LogConfigGlobal(); writes nothing when there is none. */
FX_API void Log(int level, const char *format, ...) FX_PRINTF(2, 3);

FX_END_DECLS

#endif
