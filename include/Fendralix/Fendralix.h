/* Fendralix: a runtime library for long-running network services.
 *
 * Conventions shared by every family:
 *
 * 1. Objects are opaque handles. Each is made by a ...Create (or ...Open, ...Parse) call and
 *    ended by the matching ...Free (or ...Close); whoever creates an object ends it.
 * 2. Memory comes from the tracked allocator (Memory.h). Texts and buffers returned to the
 *    caller are new blocks that the caller releases with MemoryFree (FX_FREE); constant
 *    texts (version, status phrases, messages) are never released. Containers never own
 *    their elements.
 * 3. Nearly every function accepts a null object: it then does nothing and returns its
 *    failure value. Each declaration says what null does where it matters.
 * 4. Booleans are returned as int, 1 for true and 0 for false.
 * 5. Failures are results: null for functions returning objects or texts, 0 for booleans,
 *    -1 for counts. errno is set where a function documents it (EBADF for a null handle,
 *    EINVAL for a bad argument, ENOMEM when a buffer cannot grow) and is otherwise what the
 *    failing system call left.
 * 6. Sizes, counts and indices are size_t; times are uint64_t milliseconds since the Unix
 *    epoch.
 * 7. Nothing throws. The library logs only its own infrastructure failures, at LOG_ERR.
 */
#ifndef FENDRALIX_FENDRALIX_H
#define FENDRALIX_FENDRALIX_H

#include <Fendralix/Args.h>
#include <Fendralix/Array.h>
#include <Fendralix/Base64.h>
#include <Fendralix/Cron.h>
#include <Fendralix/Db.h>
#include <Fendralix/DbBackend.h>
#include <Fendralix/Graph.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/HeaderParser.h>
#include <Fendralix/Http.h>
#include <Fendralix/HttpClient.h>
#include <Fendralix/HttpRouter.h>
#include <Fendralix/HttpServer.h>
#include <Fendralix/Io.h>
#include <Fendralix/Json.h>
#include <Fendralix/Log.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Queue.h>
#include <Fendralix/Rand.h>
#include <Fendralix/Runtime.h>
#include <Fendralix/Sha.h>
#include <Fendralix/Str.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Tls.h>
#include <Fendralix/Uri.h>
#include <Fendralix/Util.h>

#endif
