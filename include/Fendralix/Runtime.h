/* Fendralix: the process entry and the library's version.
 *
 * The library supplies main. An application defines Main instead; the library runs it on a
 * thread of its own with the program's arguments and environment, and tears the runtime
 * down when it returns: the argument and environment copies, the global log configuration
 * and the standard streams are released, whatever is still allocated is appended to
 * "<program>-leaked.txt", and Main's result becomes the exit status. Every thread Main
 * started must be done with the library by then.
 *
 * The environment is split at the first "=" of each entry (A=b=c gives A the value "b=c";
 * an entry without "=" is a name with an empty value); a name given twice keeps the later
 * value. The standard streams are flushed and released at exit but descriptors 0, 1 and 2
 * stay open, so stdio output still pending is written when the process exits.
 *
 * If the runtime cannot be set up, one line beginning "Fatal: " goes straight to
 * descriptor 2, Main is not called and the exit status is 1. */
#ifndef FENDRALIX_RUNTIME_H
#define FENDRALIX_RUNTIME_H

#include <Fendralix/Api.h>

FX_BEGIN_DECLS

typedef struct Array Array;
typedef struct HashMap HashMap;

/* Supplied by the application. args holds a copy of every argument, the program name first;
 * env maps each environment variable's name to a copy of its value. Both belong to the
 * library: read them, change them if you like, but do not free them. */
extern int Main(Array *args, HashMap *env);

/* The version as major * 10000 + minor * 100 + patch. */
FX_API int FendralixGetVersion(void);
/* The version text; static, never freed. */
FX_API const char *FendralixGetVersionStr(void);

FX_END_DECLS

#endif
