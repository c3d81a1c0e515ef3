/* Fendralix: single-letter command-line options, one at a time.
 *
 * ArgParse reads options the way POSIX getopt does, over an Array of argument texts whose
 * element 0 is the program name (as Main receives them), and keeps its whole position in an
 * ArgParseState of the caller's, so parsers are independent of each other and of threads.
 * Arguments are never reordered: parsing stops at the first operand or after "--". There
 * are no long options.
 *
 * The option string lists the accepted characters; one followed by ':' takes an argument,
 * either the rest of its own argument ("-ovalue") or the next one ("-o value"). Options
 * without arguments may be grouped ("-abc"). ':' itself is never an option. When the option
 * string begins with ':', nothing is logged and a missing argument is reported as ':'
 * rather than '?'. Otherwise, unless optErr is 0, an unknown option logs
 * "Illegal option: <c>" and a missing argument "Option requires an argument: <c>", both at
 * LOG_ERR through Log. */
#ifndef FENDRALIX_ARGS_H
#define FENDRALIX_ARGS_H

#include <Fendralix/Api.h>

FX_BEGIN_DECLS

typedef struct Array Array;

/* One pass over one argument array; the caller owns it, typically on the stack. */
typedef struct ArgParseState {
    int optInd;   /* index of the next argument to examine; after the pass, of the first
                     operand */
    int optErr;   /* non-zero: log unknown options and missing arguments */
    int optOpt;   /* the option character examined last, also when it was refused */
    char *optArg; /* the argument of the option just returned, pointing into the argument's
                     own text */
    int optPos;   /* index within the current argument of the next option character (1:
                     just after the '-'); out of range, the argument is read from 1 */
} ArgParseState;

/* Prepares state for a new pass: optInd 1, optErr 1, optOpt 0, optArg null, optPos 1. Null
 * does nothing. */
FX_API void ArgParseStateInit(ArgParseState *state);
/* Returns the next option character; '?' for an unknown option or a missing argument (':'
 * for the latter when options begins with ':'), with optOpt telling which; -1 when no
 * options are left, and for a null state, args or options. Parsing may go on after '?'. */
FX_API int ArgParse(ArgParseState *state, const Array *args, const char *options);

FX_END_DECLS

#endif
