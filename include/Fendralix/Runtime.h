/* Fendralix: the process entry and the library's version.
 *
 * The library supplies main. An application defines Main instead; the library runs it on a
 * thread of its own with the program's arguments and environment, and tears the runtime
 * down when it returns: the argument and environment copies, the global log configuration
 * and the standard streams are released, whatever is still allocated is appended to
 * "<program>-leaked.txt", and Main's result becomes the exit status. */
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
